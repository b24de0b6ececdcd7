// tavik-peer stream: a numbered stream of requests at given rates, for
// faults between hosts, soaks and restarts. Every device command carries its
// number, so the unit's log shows which arrived and how often; what the peer
// claims of each (acknowledged by the service's reader or not) goes to a
// report, one JSON object a request.
#pragma once

#include "Options.h"

#include <atomic>

namespace tavik_peer {

// Device commands of a stream: "TK" and the number, big-endian, which the
// simulator logs as cmd=54 4B NN NN NN NN.
constexpr uint8_t kStreamMark0 = 0x54;
constexpr uint8_t kStreamMark1 = 0x4B;

// The exit status: kOk when every request sent was acknowledged and every
// query answered.
int run_stream(const Options& o, const std::atomic<int>& stop);

}  // namespace tavik_peer
