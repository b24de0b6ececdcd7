// Serial lines for the rig: pseudo-terminal pairs, the service's side of a
// line opened as a program on that side would, and writes that finish.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tavik_tools {

// A pseudo-terminal pair, raw from the start (nothing written before a
// program sets the line up is echoed or translated), neither end inherited
// by children (one holding the master would keep the line from hanging up).
// False with errno set.
bool open_raw_pty(int& master, int& slave, std::string& path);

// How the service's side of a line is opened.
enum class LineReads {
    nonblocking,  // a read returns at once
    as_service,   // blocking, a read returns after 0.5 s without octets (VMIN 0, VTIME 5), as the service sets it
};
// Opens the service's side of a line: read and write, no controlling
// terminal, raw 8N1. -1 with `error` (if given) naming the path and why.
int open_service_side(const std::string& path, LineReads reads, std::string* error = nullptr);

// Writes all n octets (waiting for room on a non-blocking descriptor); false
// when the line fails.
bool write_all(int fd, const uint8_t* octets, size_t n);

}  // namespace tavik_tools
