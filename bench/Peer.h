// The benchmark's four requests and the peer that sends them (the shared bus
// peer of support/bus), with the round trip of each.
#pragma once

#include "BenchCommon.h"
#include "BusPeer.h"
#include "Protocol.h"

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace bench {

// One of the four requests of the protocol's table, with the benchmark's payload.
struct Request {
    const char* name;
    int topic;  // 0 Command, 1 Telemetry
    const char* type;
    Octets payload;
    bool bus_reply;
    tavik_protocol::RequestKind kind;
};
extern const char* const kTopics[2];
// request_telemetry, request_command, command, telemetry.
const std::vector<Request>& requests();
// The link frame the service writes for a request.
Octets request_frame(const Request& q);

// The library's lines, but for Fast DDS's own chatter.
void quiet_sink(const std::string& text);
// The topics the floor without a filter answers on: its far end cannot tell
// replies from requests on one topic without reading them.
std::vector<std::string> topics(bool own_reply_topics);

// Quenta_Node on the bus: publishes requests, stamps what comes back.
class Peer {
public:
    // On DDS domain `domain`: a floor measured beside the service (domain 0)
    // neither hears it nor is heard.
    Peer(const std::string& participant, bool filter, bool own_reply_topics, uint32_t domain = 0);
    // False when the bus did not take it.
    bool send(const Request& r);
    bool send(const std::string& topic, const std::string& type, const Octets& payload);
    uint64_t count();
    // Stamp of the first reply after the `seen`th (one of the last 64), or -1.
    int64_t wait_beyond(uint64_t seen, int timeout_ms);
    int64_t created_ns() const { return created_ns_; }
    // Requests telemetry until one is answered (both ways discovered), then
    // waits out the library's settling window: measured in steady state.
    bool connect(int ms);
    tavik_tools::BusPeer& bus() { return bus_; }

private:
    tavik_tools::BusPeer::Options options(const std::string& participant, bool filter, bool own_reply_topics,
                                          uint32_t domain);

    std::mutex mutex_;
    std::condition_variable cv_;
    std::array<int64_t, 64> stamps_{};  // of reply k at k % 64
    uint64_t count_ = 0;
    const int64_t created_ns_;
    tavik_tools::BusPeer bus_;  // last: its handlers use the members above
};

// One request's round trip: to the bus reply, or (no bus reply) to the
// unit's reply frame written on the service's line. -1 when nothing came.
int64_t round_trip(Peer& peer, LineWorker* line, const Request& r, int timeout_ms);

struct Measured {
    Stats stats[4];
    long lost[4] = {0, 0, 0, 0};
    bool stopped_answering = false;  // given up: see kGivenUpAfter
};
// Requests in a row without an answer after which the far end is taken to
// have stopped answering: the figure ends there, with a "fail." key.
constexpr long kGivenUpAfter = 5;
// Each request n times after a warm-up of 20; figures under prefix + name,
// samples into samples_dir; the other requests are skipped once one was
// given up. halve_no_reply: the echo of the floor, whose
// half is the one-way figure.
Measured measure_requests(Peer& peer, LineWorker* line, const std::string& out, const std::string& samples_dir,
                          const std::string& prefix, long n, long n_telemetry, int timeout_ms, bool halve_no_reply);

// One request's round trips, n after `warm_up` more, into `into` (appended);
// halve_no_reply as above. False once kGivenUpAfter in a row went
// unanswered; *lost counts every unanswered one.
bool round_trips(Peer& peer, LineWorker* line, const Request& r, long n, long warm_up, int timeout_ms,
                 bool halve_no_reply, std::vector<int64_t>& into, long* lost);

}  // namespace bench
