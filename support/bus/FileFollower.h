// Follows a text file that grows (a journal, an uplink list), a FIFO or
// standard input without blocking: each read hands over the octets that
// came since the last. A regular file that is replaced (another file at its
// path: an editor's save, a rotation) or cut (shorter than what was read) is
// read again from its start; one that is removed is read on as it was.
#pragma once

#include <cstdint>
#include <string>

namespace tavik_tools {

class FileFollower {
public:
    // With `dash_is_stdin`, "-" is standard input (made non-blocking).
    FileFollower(std::string path, bool dash_is_stdin);
    ~FileFollower();
    FileFollower(const FileFollower&) = delete;
    FileFollower& operator=(const FileFollower&) = delete;

    struct Read {
        std::string octets;       // what came since the last read, up to 1 MiB
        bool from_start = false;  // (re)opened or cut: `octets` begin at the file's start
        bool at_end = false;      // no more for now; for a FIFO or standard input: no writer has it open
        int open_error = 0;       // it could not be opened (errno; tried again at the next read)
        int read_error = 0;       // a read failed (errno)
    };
    Read read();

    const std::string& path() const { return path_; }
    bool is_fifo() const { return fifo_; }

private:
    bool open(Read& r);

    std::string path_;
    bool stdin_ = false;
    int fd_ = -1;
    bool fifo_ = false;
    uint64_t dev_ = 0;
    uint64_t ino_ = 0;
    int64_t offset_ = 0;
};

}  // namespace tavik_tools
