/*
 * Opens both ends of a pseudo-terminal line in raw mode and writes whole buffers to a descriptor,
 * resuming after short writes, full buffers and interrupted calls.
 */
#include "LineEnds.h"

#include "Text.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace tavik_tools {

bool open_raw_pty(int& master, int& slave, std::string& path)
{
    char name[128] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        return false;
    }
    path = name;
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios tio{};
    ::tcgetattr(slave, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave, TCSANOW, &tio);
    return true;
}

int open_service_side(const std::string& path, LineReads reads, std::string* error)
{
    // Without waiting for carrier; blocking again afterwards if asked.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (error != nullptr) {
            *error = path + ": " + tavik_tools::error_text(errno);
        }
        return -1;
    }
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    // Clearing the status flags drops O_NONBLOCK, without which VMIN and VTIME would not govern
    // reads; VTIME counts tenths of a second.
    if (reads == LineReads::as_service) {
        ::fcntl(fd, F_SETFL, 0);
        tio.c_cflag |= CLOCAL | CREAD;
        tio.c_cc[VMIN] = 0;
        tio.c_cc[VTIME] = 5;
    }
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

bool write_all(int fd, const uint8_t* octets, size_t n)
{
    size_t sent = 0;
    // With n = 10 and a first write of 4, the next starts at octets + 4 and asks for 6.
    while (sent < n) {
        const ssize_t w = ::write(fd, octets + sent, n - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            // The poll only paces the loop: whatever it returns, after at most 100 ms the write is
            // tried again.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace tavik_tools
