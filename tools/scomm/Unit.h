// The simulated S-COMM unit: its answers, its housekeeping, its uplink queue.
#pragma once

#include "Codec.h"
#include "FileFollower.h"
#include "Housekeeping.h"

#include <cstdint>
#include <deque>
#include <string>
#include <sys/types.h>

namespace scomm {

// Unit telemetry frame (0xF0), 50 data octets, all fields big-endian: the
// unit's own framing around the 40 housekeeping octets that the service
// publishes as its telemetry (their layout: Housekeeping.h, shared with the
// live view of tavik-peer).
//
//   data  size  field
//    0     1    unit id (0x5C)
//    1     1    format version (1)
//    2     2    reply sequence number (every reply the unit sends)
//    4     4    uptime, ms (wraps)
//    8    40    housekeeping (Housekeeping.h)
//   48     2    CRC-16/CCITT of data octets 0..47
constexpr size_t kUnitTelemetryData = 50;
constexpr size_t kHousekeepingOffset = 8;
constexpr size_t kHousekeepingSize = tavik_protocol::kHousekeeping;
constexpr uint8_t kUnitId = 0x5C;
// The service publishes an uplinked telecommand only when it has 5 octets or more.
constexpr size_t kMinPassedOnTelecommand = 5;
// Longest 0xB4 data the service takes in.
constexpr size_t kMaxServiceReplyData = 500;

using tavik_protocol::decode_housekeeping;
using tavik_protocol::encode_housekeeping;
using tavik_protocol::Housekeeping;

class Unit {
public:
    explicit Unit(uint32_t seed = 1) : seed_(seed) { }

    // Answers a request with a good sum. False: no answer (unknown type).
    // `now_ms` is time since the unit started.
    bool answer(const Frame& request, uint64_t now_ms, Frame& reply);

    void enqueue(Octets telecommand) { queue_.push_back(std::move(telecommand)); }
    size_t queued() const { return queue_.size(); }

    // Bookkeeping by the line around answer().
    void note_rejected_frame() { ++frames_rejected_; }
    void note_noise(size_t n) { noise_octets_ += static_cast<uint16_t>(n); }
    void note_sent(bool faulted)
    {
        ++frames_sent_;
        ++reply_sequence_;
        last_faulted_ = faulted;
    }

    Octets unit_telemetry(uint64_t now_ms);

private:
    Housekeeping housekeeping(uint64_t now_ms);
    void cool_down(uint64_t now_ms);

    uint32_t seed_;
    std::deque<Octets> queue_;
    uint16_t reply_sequence_ = 0;
    uint16_t frames_received_ = 0, frames_sent_ = 0, frames_rejected_ = 0;
    uint16_t commands_executed_ = 0, commands_rejected_ = 0;
    uint16_t downlink_frames_ = 0, uplink_delivered_ = 0, noise_octets_ = 0;
    uint16_t last_command_ = 0;
    uint8_t last_code_ = 0;
    bool last_faulted_ = false;
    bool frame_seen_ = false;
    int64_t last_downlink_ms_ = -1;
    double pa_heat_ = 0.0;  // C above the PA's resting temperature
    uint64_t heat_at_ms_ = 0;
};

// Decoded fields of a frame for the log, e.g. "apid=0x11A ... crc=ok".
std::string describe(const Frame& f);

// Telecommands for the uplink queue from a file or FIFO, one hex telecommand
// per line; blank lines and lines starting with '#' are skipped. What is
// appended while the simulator runs is taken at the next poll().
class UplinkFile {
public:
    explicit UplinkFile(std::string path) : file_(std::move(path), false) { }

    struct Line {
        size_t number = 0;
        bool ok = false;
        Octets octets;
        std::string error;
    };
    // Reads what has come since the last call. A last line without its line
    // feed is taken once a call finds nothing new after it (for a FIFO: once
    // its writer closed). Problems opening are in `error`.
    // take_partial: take a last line without its line feed at once (start-up).
    std::vector<Line> poll(std::string& error, bool take_partial = false);
    const std::string& path() const { return file_.path(); }

private:
    void take_line(std::string text, std::vector<Line>& out);

    tavik_tools::FileFollower file_;
    std::string partial_;
    size_t line_number_ = 0;
    bool reported_missing_ = false;
};

// Faults applied to replies.
struct FaultOptions {
    bool no_answer = false;
    int delay_ms = -1;  // -1: not chosen
    bool corrupt_checksum = false;
    bool unknown_type = false;
    int garbage = 0;
    int split_parts = 0;
    int split_ms = 0;
    double rate = -1.0;  // < 0: every reply gets the faults chosen
    uint64_t seed = 1;
};

struct Faults {
    bool no_answer = false;
    int delay_ms = 0;
    bool corrupt_checksum = false;
    bool unknown_type = false;
    int garbage = 0;
    int split_parts = 0;
    int split_ms = 0;
    bool any() const
    {
        return no_answer || delay_ms > 0 || corrupt_checksum || unknown_type || garbage > 0 || split_parts > 1;
    }
    std::string text() const;  // "delay 150 ms, garbage 16", or "" when none
};

// Small deterministic generator (splitmix64): the same seed gives the same
// faults and noise on every machine and library.
class Random {
public:
    explicit Random(uint64_t seed) : state_(seed) { }
    uint64_t next();
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    uint32_t below(uint32_t n) { return static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

// With a rate, each reply is faulted with that probability, by one fault drawn
// from those chosen (all of them, with default settings, when none was chosen).
class FaultPlan {
public:
    explicit FaultPlan(const FaultOptions& options);
    Faults next();
    // Noise octets for --garbage, without 0xEB so that no sync pair can form.
    Octets garbage(size_t n);

private:
    FaultOptions options_;
    std::vector<Faults> mix_;
    Random draw_;
    Random noise_;
};

}  // namespace scomm
