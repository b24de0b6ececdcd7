// tavik-peer's requests to the service: request-telemetry, request-command,
// command, telemetry, and echo, which only listens; how it joins the bus
// and finds the service.
#pragma once

#include "BusPeer.h"
#include "Options.h"

#include <atomic>
#include <chrono>

namespace tavik_peer {

// How often a wait looks at the stop flag.
constexpr auto kSlice = std::chrono::milliseconds(100);
// After a stop request, what was sent gets at most this long to be
// acknowledged, and replies to come: many heartbeats of the writer (50 ms).
constexpr auto kAfterStop = std::chrono::milliseconds(1000);

// The exit status. `stop` is set by a signal handler.
int run_session(const Options& o, const Octets& payload, const std::atomic<int>& stop);

// The bus peer as tavik-peer joins: participant "tavik-peer", its library
// lines said on standard error.
tavik_tools::BusPeer::Options peer_options();

// Until the service's reader of `topic` is matched and discovery has
// settled, or `until` (false then, or on a stop request). Without `probe`,
// a fixed second instead.
bool wait_for_service(tavik_tools::BusPeer& peer, const char* topic, std::chrono::steady_clock::time_point until,
                      bool probe, const std::atomic<int>& stop);

}  // namespace tavik_peer
