// Further readers of what the service publishes, each a process of its own
// as a ground console would be (tavik-bench reader).
#pragma once

#include "Peer.h"
#include "Process.h"

#include <string>

namespace bench {

// Starts a reader on `domain` and asks through `peer` (the service, or the
// floor's far end on that domain) until the reader has taken a reply on both
// topics: matched to the replying writers, and served.
tavik_tools::Process* start_reader(Peer& peer, const std::string& dir, long take_every_ms, bool print_each,
                                   long domain = 0);

}  // namespace bench
