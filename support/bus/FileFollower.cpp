#include "FileFollower.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik_tools {

FileFollower::FileFollower(std::string path, bool dash_is_stdin)
    : path_(std::move(path)), stdin_(dash_is_stdin && path_ == "-")
{
    if (stdin_) {
        fd_ = STDIN_FILENO;
        fifo_ = true;  // read as it comes, never from an offset
        ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);
    }
}

FileFollower::~FileFollower()
{
    if (fd_ >= 0 && !stdin_) {
        ::close(fd_);
    }
}

bool FileFollower::open(Read& r)
{
    // O_NONBLOCK: a FIFO opens at once without a writer, and reads of it
    // return what is there instead of waiting.
    fd_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        r.open_error = errno;
        return false;
    }
    struct stat st { };
    ::fstat(fd_, &st);
    fifo_ = S_ISFIFO(st.st_mode);
    dev_ = st.st_dev;
    ino_ = st.st_ino;
    offset_ = 0;
    r.from_start = true;
    return true;
}

FileFollower::Read FileFollower::read()
{
    Read r;
    if (!stdin_) {
        struct stat st { };
        if (fd_ >= 0 && !fifo_ && ::stat(path_.c_str(), &st) == 0 &&
            (static_cast<uint64_t>(st.st_dev) != dev_ || static_cast<uint64_t>(st.st_ino) != ino_)) {
            ::close(fd_);  // replaced: the new file from its start
            fd_ = -1;
        } else if (fd_ >= 0 && !fifo_ && ::fstat(fd_, &st) == 0 && st.st_size < offset_) {
            offset_ = 0;  // cut: from its start again
            r.from_start = true;
        }
        if (fd_ < 0 && !open(r)) {
            return r;
        }
    }
    char buf[65536];
    for (int rounds = 0; rounds < 16; ++rounds) {
        const ssize_t n = fifo_ ? ::read(fd_, buf, sizeof buf) : ::pread(fd_, buf, sizeof buf, offset_);
        if (n > 0) {
            offset_ += n;
            r.octets.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        r.at_end = n == 0;
        if (n < 0 && errno != EAGAIN) {
            r.read_error = errno;
        }
        break;
    }
    return r;
}

}  // namespace tavik_tools
