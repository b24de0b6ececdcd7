// State of the service unit that its sources share and nothing outside it
// sees: the lines' descriptors and the lock every request holds.
#pragma once

#include <cstdint>
#include <mutex>

namespace tavik_detail {

extern int fd_telecontrol;  // the line the unit answers on; -1: closed
extern int fd_telemetry;    // the line frames are written on; -1: closed
// Held by each request from start to end, so that one exchange at a time
// runs on the lines; every change of a link buffer or counter happens under it.
extern std::mutex scomm_mutex;

// Milliseconds on the monotonic clock: time-outs and spacing do not jump
// with the wall clock.
int64_t monotonic_ms();

}  // namespace tavik_detail
