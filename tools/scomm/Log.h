// scomm-sim's event log (one line per frame, noise and fault) and its
// error lines on standard error.
#pragma once

#include "Pacing.h"

#include <cstdio>

namespace scomm_sim {

class Log {
public:
    explicit Log(Clock::time_point start) : start_(start) { }
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Where the lines go: nullptr for none; a file other than stdout is closed with the log.
    void to(FILE* f) { out_ = f; }
    // "%10.3f " seconds since start, the line, a line feed; flushed at once,
    // so that the log is readable while the simulator runs (tail -f, tests).
    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

private:
    Clock::time_point start_;
    FILE* out_ = nullptr;
};

// "scomm-sim: ..." and a line feed on standard error.
void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

}  // namespace scomm_sim
