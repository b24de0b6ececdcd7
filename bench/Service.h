// What the measurements through the service share.
#pragma once

#include "Options.h"
#include "Peer.h"
#include "Process.h"

#include <memory>

namespace bench {

// Telemetry forwardings per second: the peer publishes downlink frames as
// fast as the bus lets it for `seconds`, the line counts the unit's
// acknowledgements; then the backlog drains.
double throughput(Peer& peer, LineWorker& line, long seconds);

// The four requests' round trips under `prefix` (samples into `samples`,
// "" none), then, for a.seconds > 0, the throughput as `tput_key`. False
// when the service stopped answering (no throughput then).
bool round_trips_and_throughput(Peer& peer, LineWorker& line, const Options& a, const std::string& prefix,
                                const std::string& tput_key, const std::string& samples, int timeout_ms);

// tavik-service in `dir` on two pseudo-terminals, a unit answering at once
// on their other ends.
struct ServiceAtOnce {
    Pty telemetry, telecontrol;
    std::unique_ptr<LineWorker> unit;
    tavik_tools::Process* service = nullptr;  // once it has opened its lines

    // False (and said why) when the service did not come up.
    bool start(const std::string& service_path, const std::string& dir);
};

}  // namespace bench
