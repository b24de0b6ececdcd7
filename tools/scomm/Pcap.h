// Capture of both serial lines in pcap format, one record per frame (or per
// run of noise), for Wireshark with tools/wireshark/scomm-link.lua.
//
// Link type USER0 (147). Each record: one direction octet, then the octets
// as they crossed the line:
//   0x00  telemetry line, service -> unit
//   0x01  telecontrol line, unit -> service
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sys/time.h>

namespace scomm {

class PcapWriter {
public:
    enum Direction : uint8_t { to_unit = 0, from_unit = 1 };

    // False when the file cannot be written; the writer then stays closed.
    bool open(const std::string& path)
    {
        out_ = std::fopen(path.c_str(), "wb");
        if (out_ == nullptr) {
            return false;
        }
        // Magic, version 2.4, zone 0, accuracy 0, snap length, link type.
        const uint32_t head[6] = {0xA1B2C3D4u, 0x00040002u, 0, 0, 65535, 147};
        put(head, sizeof head);
        return true;
    }
    ~PcapWriter()
    {
        if (out_ != nullptr) {
            std::fclose(out_);
        }
    }
    void record(Direction direction, const std::vector<uint8_t>& octets)
    {
        if (out_ == nullptr) {
            return;
        }
        timeval now{};
        ::gettimeofday(&now, nullptr);
        const uint32_t length = static_cast<uint32_t>(octets.size() + 1);
        const uint32_t head[4] = {static_cast<uint32_t>(now.tv_sec), static_cast<uint32_t>(now.tv_usec), length,
                                  length};
        put(head, sizeof head);
        const uint8_t d = direction;
        put(&d, 1);
        put(octets.data(), octets.size());
        std::fflush(out_);  // a capture stays readable if the simulator is killed
    }

private:
    void put(const void* p, size_t n) { std::fwrite(p, 1, n, out_); }
    FILE* out_ = nullptr;
};

}  // namespace scomm
