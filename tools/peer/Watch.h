// tavik-peer watch: the link as an operator wants to see it, updated in
// place on a terminal (or one JSON object a refresh with --json).
#pragma once

#include "Options.h"

#include <atomic>

namespace tavik_peer {

// Until `stop` is set (by a signal handler); the exit status.
int run_watch(const Options& o, const std::atomic<int>& stop);

}  // namespace tavik_peer
