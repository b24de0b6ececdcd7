/*
 * Sends the benchmark's requests over the bus and times each until its answer arrives. Peer's
 * message handler stamps every incoming message and counts it; a caller notes the count, sends,
 * and waits for the count to pass it, so the count, the stamps and the condition variable under
 * one mutex link the handler to the waiting caller. round_trip does this once, round_trips repeats
 * it with a warm-up, and measure_requests runs it over the whole request table and writes the
 * figures. connect must have succeeded before the timings mean anything.
 */
#include "Peer.h"

#include "LinkCodec.h"
#include "Protocol.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace bench {

const char* const kTopics[2] = {tavik_protocol::kCommandTopic, tavik_protocol::kTelemetryTopic};

const std::vector<Request>& requests()
{
    // Built on first use and kept for the whole run, so references callers take to its entries
    // stay valid. The order is that of the protocol's table, and callers rely on entry 0 being one
    // that gets a bus reply.
    static const std::vector<Request> all = [] {
        using namespace tavik_protocol;
        std::vector<Request> table;
        for (const tavik_protocol::Request& r : kRequests) {
            const size_t octets = r.kind == RequestKind::command ? kCommandOctets : kTelemetryOctets;
            const int topic = std::strcmp(r.topic, kCommandTopic) == 0 ? 0 : 1;
            table.push_back({r.type, topic, r.type, request_payload(r, octets), r.bus_reply, r.kind});
        }
        return table;
    }();
    return all;
}

Octets request_frame(const Request& q)
{
    // Only the downlink frame carries the request's own payload; a command gets a freshly built
    // packet and both queries a single octet. uplink_query leaves the switch for the return at the
    // end.
    switch (q.kind) {
    case tavik_protocol::RequestKind::command:
        return frame(SCOMM_TYPE_COMMAND, command_packet(kCommandOctets));
    case tavik_protocol::RequestKind::downlink:
        return frame(SCOMM_TYPE_DOWNLINK_TELEMETRY, q.payload);
    case tavik_protocol::RequestKind::telemetry_query:
        return frame(SCOMM_TYPE_TELEMETRY_QUERY, {0xA5});
    case tavik_protocol::RequestKind::uplink_query:
        break;
    }
    return frame(SCOMM_TYPE_UPLINK_QUERY, {0xA5});
}

void quiet_sink(const std::string& text)
{
    if (text.find("fastdds") == std::string::npos) {
        std::fprintf(stderr, "bench: %s\n", text.c_str());
    }
}

std::vector<std::string> topics(bool own_reply_topics)
{
    std::vector<std::string> t;
    for (const char* topic : kTopics) {
        t.push_back(own_reply_topics ? std::string(topic) + "_Reply" : topic);
    }
    return t;
}

Peer::Peer(const std::string& participant, bool filter, bool own_reply_topics, uint32_t domain)
    : created_ns_(now_ns()), bus_(options(participant, filter, own_reply_topics, domain))
{
}

bool Peer::send(const Request& r)
{
    return send(kTopics[r.topic], r.type, r.payload);
}

bool Peer::send(const std::string& topic, const std::string& type, const Octets& payload)
{
    return bus_.send(topic, type, payload) == Krellix::Published::written;
}

uint64_t Peer::count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
}

int64_t Peer::wait_beyond(uint64_t seen, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate covers a reply that came before the wait began, as well as spurious wake-ups.
    if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ > seen; })) {
        return -1;
    }
    // The stamp of the first reply past seen, not of the latest: with seen = 70 it is slot 70 % 64
    // = 6. The slot is reused once 64 more replies have come, so callers must not wait on an old
    // count.
    return stamps_[seen % stamps_.size()];
}

bool Peer::connect(int ms)
{
    const Request& probe = requests()[0];
    // The limit covers the probing only; the settling wait after an answer may run past it.
    const int64_t end = now_ns() + static_cast<int64_t>(ms) * 1000000LL;
    while (now_ns() < end) {
        const uint64_t seen = count();
        send(probe);
        // A short wait for each probe, then another is sent, since one published before discovery
        // may reach nobody.
        if (wait_beyond(seen, 200) >= 0) {
            // Writes within the library's settling window (3 s after the
            // writer's creation) also wait for acknowledgement.
            const int64_t settled = created_ns_ + 3'500'000'000LL;
            while (now_ns() < settled) {
                ::usleep(50000);
            }
            return true;
        }
    }
    return false;
}

tavik_tools::BusPeer::Options Peer::options(const std::string& participant, bool filter, bool own_reply_topics,
                                            uint32_t domain)
{
    tavik_tools::BusPeer::Options o;
    o.participant = participant;
    o.domain = domain;
    o.content_filter = filter;
    o.subscribe_topics = topics(own_reply_topics);
    o.log = quiet_sink;
    o.on_message = [this](tavik_tools::BusPeer&, tavik_tools::BusMessage&) {
        // Taken before the lock, so waiting for the mutex does not lengthen the measured time.
        const int64_t t = now_ns();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The count before the increment is this reply's index, which is the slot wait_beyond
            // reads.
            stamps_[count_ % stamps_.size()] = t;
            ++count_;
        }
        cv_.notify_all();
    };
    return o;
}

int64_t round_trip(Peer& peer, LineWorker* line, const Request& r, int timeout_ms)
{
    // Without a line there is no frame to watch, so even a request with no bus reply is timed to a
    // message on the bus, as with an echoing far end.
    if (r.bus_reply || line == nullptr) {
        // Read before sending; a fast answer would otherwise already be in the count and the wait
        // would miss it.
        const uint64_t seen = peer.count();
        const int64_t t0 = now_ns();
        peer.send(r);
        const int64_t t1 = peer.wait_beyond(seen, timeout_ms);
        return t1 < 0 ? -1 : t1 - t0;
    }
    const uint64_t seen = line->frames();
    const int64_t t0 = now_ns();
    peer.send(r);
    if (!line->wait_beyond(seen, timeout_ms)) {
        return -1;
    }
    return line->last_stamp() - t0;
}

bool round_trips(Peer& peer, LineWorker* line, const Request& r, long n, long warm_up, int timeout_ms,
                 bool halve_no_reply, std::vector<int64_t>& into, long* lost)
{
    long in_a_row = 0;
    // With n = 1000 and a warm-up of 20, i runs to 1019 and the first 20 times are dropped.
    // Unanswered requests use up their turn and are not repeated, so into may gain fewer than n.
    for (long i = 0; i < n + warm_up && in_a_row < kGivenUpAfter; ++i) {
        const int64_t d = round_trip(peer, line, r, timeout_ms);
        if (d < 0) {
            // Losses during the warm-up count as well.
            ++*lost;
            ++in_a_row;
            continue;
        }
        in_a_row = 0;
        if (i >= warm_up) {
            into.push_back(halve_no_reply && !r.bus_reply ? d / 2 : d);
        }
    }
    return in_a_row < kGivenUpAfter;
}

Measured measure_requests(Peer& peer, LineWorker* line, const std::string& out, const std::string& samples_dir,
                          const std::string& prefix, long n, long n_telemetry, int timeout_ms, bool halve_no_reply)
{
    Measured m;
    for (size_t k = 0; k < requests().size(); ++k) {
        const Request& r = requests()[k];
        const long count = r.name == std::string("telemetry") ? n_telemetry : n;
        std::vector<int64_t> rt;
        long lost = 0;
        if (!round_trips(peer, line, r, count, 20, timeout_ms, halve_no_reply, rt, &lost)) {
            // Nothing answers any more: said, not waited out request by request.
            m.stopped_answering = true;
            put(out, "fail." + prefix + r.name, 1);
            std::fprintf(stderr, "bench: %s%s: %ld requests in a row unanswered: given up\n", prefix.c_str(), r.name,
                         kGivenUpAfter);
        }
        // Also reached after giving up, so the samples gathered until then are still written
        // before the loop ends.
        m.stats[k] = stats_of(rt);
        m.lost[k] = lost;
        put_stats(out, prefix + r.name, m.stats[k]);
        put(out, prefix + r.name + ".lost", static_cast<double>(lost));
        put_samples(samples_dir, prefix + r.name, rt);
        std::fprintf(stderr, "bench: %s%s median %.1f us p99 %.1f us (n %zu, lost %ld)\n", prefix.c_str(), r.name,
                     m.stats[k].median_us, m.stats[k].p99_us, rt.size(), lost);
        if (m.stopped_answering) {
            break;
        }
    }
    return m;
}

}  // namespace bench
