/*
 * Converts between octet counts and line time in integers, and from that tells how much of a burst
 * may be written and when to write next.
 */
#include "Pacing.h"

#include <algorithm>

namespace scomm_sim {

namespace {
constexpr unsigned __int128 kBitsNs = 10ULL * 1'000'000'000ULL;  // ten bit times, in ns per baud
}

// At 115200 baud, of(1) is 86806 ns; through(86806) gives 1, through(86805) gives 0.
std::chrono::nanoseconds LineTime::of(uint64_t n) const
{
    // n * 10 s / baud, rounded up; 128 bits so that no count can overflow.
    const unsigned __int128 ns =
        (static_cast<unsigned __int128>(n) * kBitsNs + static_cast<unsigned>(baud_) - 1) / static_cast<unsigned>(baud_);
    return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

uint64_t LineTime::through(std::chrono::nanoseconds elapsed) const
{
    // Before a burst starts the time is negative; cast to unsigned it would become a huge count.
    if (elapsed.count() <= 0) {
        return 0;
    }
    return static_cast<uint64_t>(static_cast<unsigned __int128>(elapsed.count()) * static_cast<unsigned>(baud_) /
                                 kBitsNs);
}

size_t Burst::due(const LineTime& line, Clock::time_point now) const
{
    return static_cast<size_t>(std::min<uint64_t>(count, line.through(now - start)));
}

// At 115200 baud a 1 ms tick carries 11.52 octets, so groups are 11.
ReleasePlan::ReleasePlan(const LineTime& line, std::chrono::nanoseconds tick)
    : line_(line), group_(static_cast<size_t>(std::max<uint64_t>(1, line.through(tick))))
{
}

Clock::time_point ReleasePlan::next(const Burst& burst, size_t sent) const
{
    // Also keeps an empty burst from wrapping at the - 1 below.
    if (sent >= burst.count) {
        return burst.end(line_);
    }
    return burst.leaves(line_, std::min(burst.count, sent + group_) - 1);
}

}  // namespace scomm_sim
