// tavik-peer's command line: what to do, and the payload it sends.
#pragma once

#include "Hex.h"

#include <string>
#include <vector>

namespace tavik_peer {

using tavik_tools::Octets;

struct Options {
    std::string command;            // request-telemetry, request-command, command, telemetry, echo, watch, stream
    std::vector<std::string> args;  // of command and telemetry
    int timeout_ms = 3000;
    int count = 1;
    bool json = false;
    bool probe = true;  // wait for the service's subscription before sending
    bool pattern = false;
    std::string follow;      // watch: the service's journal ("-": standard input)
    int interval_ms = 1000;  // watch: refresh period
    // stream: how long, each kind's rate a second (0: none), the report file.
    static constexpr double kFullRate = -1;
    double stream_seconds = 10;
    double stream_commands = 50;
    double stream_queries = 10;
    double stream_uplinks = 0;
    double stream_downlinks = 0;
    std::string report;
};

enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kQueueEmpty = 3, kInterrupted = 130 };

// kOk to go on; kUsage after a reported usage error; -1 after --help.
int parse_options(int argc, char** argv, Options& o);

// Payload of command and telemetry (with --pattern: 252 octets, filled per
// send); false after a reported usage error.
bool payload_of(const Options& o, Octets& payload);

// Says something on standard error as "tavik-peer: TEXT".
void say(const std::string& text);

}  // namespace tavik_peer
