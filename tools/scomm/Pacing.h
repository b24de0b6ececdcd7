// Line time for --pace: when each octet may be taken as received or may leave,
// on a serial line of a given speed. Pure arithmetic, no clock read here.
//
// 8N1 framing: a start bit, 8 data bits, a stop bit, so an octet takes ten
// bit times. Times are whole nanoseconds rounded so that an octet is never
// taken as through before its ten bit times are over: durations round up,
// counts of octets through round down.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace scomm_sim {

// CLOCK_MONOTONIC (what libstdc++'s steady_clock reads): the clock the
// simulator's timerfd is armed on with absolute deadlines.
using Clock = std::chrono::steady_clock;

class LineTime {
public:
    explicit LineTime(int baud) : baud_(baud) { }
    int baud() const { return baud_; }

    // Time n octets take on the line.
    std::chrono::nanoseconds of(uint64_t n) const;
    // Octets wholly through `elapsed` after the first one began.
    uint64_t through(std::chrono::nanoseconds elapsed) const;

private:
    int baud_;
};

// Octets sent back to back from `start`: octet k (0-based) has left once its
// ten bit times are over, at start + of(k + 1).
struct Burst {
    Clock::time_point start;
    size_t count = 0;

    Clock::time_point leaves(const LineTime& line, size_t k) const { return start + line.of(k + 1); }
    Clock::time_point end(const LineTime& line) const { return start + line.of(count); }
    // Octets that may have left by `now`.
    size_t due(const LineTime& line, Clock::time_point now) const;
};

// Paced octets go out in groups, so that a reply at 115200 baud costs a few
// wake-ups rather than one an octet (87 us): a group is what the line carries
// in `tick`, at least one octet. Each group is released at the deadline of
// its last octet, and the burst's last octet always at its own deadline.
class ReleasePlan {
public:
    ReleasePlan(const LineTime& line, std::chrono::nanoseconds tick);
    size_t group() const { return group_; }
    // When to write next, with `sent` octets of `burst` written: the deadline
    // of the last octet of the next group.
    Clock::time_point next(const Burst& burst, size_t sent) const;

private:
    LineTime line_;
    size_t group_;
};

}  // namespace scomm_sim
