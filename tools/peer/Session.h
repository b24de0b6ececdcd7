// tavik-peer's requests to the service: request-telemetry, request-command,
// command, telemetry, and echo, which only listens.
#pragma once

#include "Options.h"

#include <atomic>

namespace tavik_peer {

// The exit status. `stop` is set by a signal handler.
int run_session(const Options& o, const Octets& payload, const std::atomic<int>& stop);

}  // namespace tavik_peer
