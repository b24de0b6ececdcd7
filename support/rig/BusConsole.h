// A reader of the service's publications, as a ground console is: a child
// of the benchmark and of the stress command that takes what the service
// publishes on both topics, publishes nothing, and runs until SIGTERM or
// SIGINT.
#pragma once

#include "BusPeer.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace tavik_tools {

struct ConsoleOptions {
    std::string participant;
    uint32_t domain = 0;
    // Each message taken, on the delivery thread; one at a time.
    std::function<void(const BusMessage&)> take;
    // A slow console: the delivery thread holds each message this long, so
    // that its reader falls behind, rejects, and asks for resends.
    std::chrono::milliseconds hold{0};
    BusPeer::LogSink log;
};

// Made first in main (it blocks the termination signals for every thread);
// returns 0 once a termination signal came.
int run_console(const ConsoleOptions& options);

}  // namespace tavik_tools
