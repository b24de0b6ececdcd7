// Capture of both serial lines in pcap format, one record per frame (or per
// run of noise), for Wireshark with tools/wireshark/scomm-link.lua.
//
// Link type USER0 (147). Each record: one direction octet, then the octets
// as they crossed the line:
//   0x00  telemetry line, service -> unit
//   0x01  telecontrol line, unit -> service
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/time.h>

namespace scomm {

class PcapWriter {
public:
    enum Direction : uint8_t { to_unit = 0, from_unit = 1 };

    // False (errno set) when the file cannot be opened or its header not
    // written: the header is flushed at once, so that a capture that cannot
    // be written (/dev/full) is known before the run. The writer then stays
    // closed.
    bool open(const std::string& path)
    {
        out_ = std::fopen(path.c_str(), "wb");
        if (out_ == nullptr) {
            return false;
        }
        // Magic, version 2.4, zone 0, accuracy 0, snap length, link type.
        const uint32_t head[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 147};
        if (!put(head, sizeof head) || std::fflush(out_) != 0) {
            const int error = errno;
            close();
            errno = error;
            return false;
        }
        return true;
    }
    ~PcapWriter() { close(); }

    // One record, flushed, so that a capture stays readable if the simulator
    // is killed. False the one time a write fails (a disk that filled, the
    // reader of a pipe gone): the writer closes, error() says why, and no
    // later record is written. True otherwise, also once closed.
    bool record(Direction direction, const std::vector<uint8_t>& octets)
    {
        if (out_ == nullptr) {
            return true;
        }
        timeval now{};
        ::gettimeofday(&now, nullptr);
        const uint32_t length = static_cast<uint32_t>(octets.size() + 1);
        const uint32_t head[4] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec), length,
                                  length};
        const uint8_t d = direction;
        if (put(head, sizeof head) && put(&d, 1) && put(octets.data(), octets.size()) && std::fflush(out_) == 0) {
            ++records_;
            return true;
        }
        error_ = errno;
        close();
        return false;
    }
    int error() const { return error_; }
    size_t records() const { return records_; }

private:
    bool put(const void* p, size_t n) { return n == 0 || std::fwrite(p, 1, n, out_) == n; }
    void close()
    {
        if (out_ != nullptr) {
            std::fclose(out_);  // what could not be written is given up
            out_ = nullptr;
        }
    }
    FILE* out_ = nullptr;
    int error_ = 0;
    size_t records_ = 0;
};

}  // namespace scomm
