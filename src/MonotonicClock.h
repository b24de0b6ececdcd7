// Milliseconds on the monotonic clock: time-outs and spacing do not jump
// with the wall clock.
#pragma once

#include <cstdint>

#include <time.h>

namespace tavik_detail {

inline int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace tavik_detail
