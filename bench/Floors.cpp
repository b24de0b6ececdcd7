// The floors: the DDS ping-pong without the service, and the link's octets
// through a pseudo-terminal pair without the service.
#include "Floors.h"

#include "Children.h"
#include "LineEnds.h"
#include "Modes.h"
#include "Peer.h"

#include <cstdio>

#include <sys/select.h>
#include <unistd.h>

namespace bench {

// The far end of the DDS floor: answers each request as the service would,
// with no link in between.
int run_pong(const Options& a)
{
    // Any value but "none" turns the content filter on, and with it the choice of reply topic
    // below.
    const bool filter = a.filter != "none";
    tavik_tools::TerminationSignals signals;
    {
        // The service's side: takes what goes to Vorhal_Node, answers Quenta_Node.
        tavik_tools::BusPeer::Options o;
        o.participant = "bench-pong";
        o.domain = static_cast<uint32_t>(a.domain);
        o.identity = tavik_protocol::kService;
        o.counterpart = tavik_protocol::kPeer;
        o.content_filter = filter;
        o.publish_topics = topics(!filter);
        o.flow = Krellix::Flow::latest;
        o.log = quiet_sink;
        // Captured by reference in on_message, so it is declared before `bus` and outlives it.
        const Octets tele(tavik_protocol::kHousekeeping, 0);
        o.on_message = [filter, &tele](tavik_tools::BusPeer& self, tavik_tools::BusMessage& m) {
            // With the filter, the answer goes out on the request's own topic; without it, on a
            // second one: a request on topic T is answered on T_Reply.
            const std::string reply_topic = filter ? m.topic : m.topic + "_Reply";
            if (m.type == tavik_protocol::kRequestTelemetry) {
                self.send(reply_topic, tavik_protocol::kTelemetry, tele);
            } else if (m.type == tavik_protocol::kRequestCommand) {
                self.send(reply_topic, tavik_protocol::kCommand, kUplinked);
            } else {
                // Other types come back with their own type and payload, which gives the echo that
                // run_floor halves into a one-way figure.
                self.send(reply_topic, m.type, m.payload);
            }
        };
        tavik_tools::BusPeer bus(o);
        signals.wait();
    }
    return 0;
}

int run_floor(const Options& a)
{
    tavik_tools::Process& pong = spawn_pong(a.filter, a.domain, a.dir);
    int rc = 0;
    {
        // The inner scope ends the peer before its far end is stopped. Exactly one of the two
        // flags is true, matching the topic choice in run_pong.
        Peer peer("bench-ping", a.filter != "none", a.filter == "none", static_cast<uint32_t>(a.domain));
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: floor (%s): no answer from the far end\n", a.filter.c_str());
            rc = 1;
        } else {
            // The far end echoes what gets no reply from the service: half the
            // round trip is the one-way figure.
            measure_requests(peer, nullptr, a.out, a.samples, "dds." + a.filter + ".", a.n, a.n, 1000, true);
        }
    }
    // Reached on the failed connect as well, so the child does not outlive the measurement.
    stop(pong);
    return rc;
}

// Runs the benchmark's own executable again in its pong mode. The filter is part of the output
// files' name, so the two far ends of run_blocks write to different files.
tavik_tools::Process& spawn_pong(const std::string& filter, long domain, const std::string& dir)
{
    return spawn({self_exe(), "pong", "--filter", filter, "--domain", std::to_string(domain)}, dir, "pong-" + filter);
}

PtyFloor::~PtyFloor()
{
    // Joins the worker's thread before any descriptor of the pairs is closed.
    unit_.reset();
    for (const int fd : {write_fd_, read_fd_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Requests travel over the telemetry pair and replies over the telecontrol pair. On failure, what
// was already opened is left to the destructors.
bool PtyFloor::open()
{
    if (!telemetry_.open() || !telecontrol_.open()) {
        return false;
    }
    write_fd_ = tavik_tools::open_service_side(telemetry_.path, tavik_tools::LineReads::as_service);
    read_fd_ = tavik_tools::open_service_side(telecontrol_.path, tavik_tools::LineReads::as_service);
    if (write_fd_ < 0 || read_fd_ < 0) {
        std::fprintf(stderr, "bench: pty floor: the service's side of a pseudo-terminal did not open\n");
        return false;
    }
    // The worker holds the master ends: it reads requests from the first and writes replies to the
    // second.
    unit_ = std::make_unique<LineWorker>(telemetry_.master, telecontrol_.master, LineWorker::Mode::answer);
    return true;
}

// A round trip that times out leaves no sample, so the vectors may grow by fewer than n. Both grow
// together, so equal indexes belong to the same round trip.
void PtyFloor::measure(const Request& q, long n, long warm_up, std::vector<int64_t>& full,
                       std::vector<int64_t>& to_reply)
{
    const Octets req = request_frame(q);
    // Octet 2 of a frame is its type. The known reply length marks the end of the read, so no
    // parsing falls into the measured time.
    const size_t reply_size = unit_reply_for(req[2]).size();
    for (long i = 0; i < n + warm_up; ++i) {
        // Taken before the write; read later, the count could already include this reply, and
        // wait_beyond would wait for another.
        const uint64_t seen = unit_->frames();
        const int64_t t0 = now_ns();
        tavik_tools::write_all(write_fd_, req.data(), req.size());
        size_t held = 0;
        uint8_t buf[512];
        while (held < reply_size) {
            // select changes the set and, on Linux, the timeout, so both are built anew for each
            // pass. The 100 ms therefore limit each wait for octets, not the whole reply.
            fd_set rs;
            FD_ZERO(&rs);
            FD_SET(read_fd_, &rs);
            timeval tv{0, 100000};
            if (::select(read_fd_ + 1, &rs, nullptr, nullptr, &tv) <= 0) {
                break;
            }
            const ssize_t got = ::read(read_fd_, buf + held, sizeof buf - held);
            if (got <= 0) {
                break;
            }
            held += static_cast<size_t>(got);
        }
        const int64_t t2 = now_ns();
        // The worker stamps after it has written, so the reply can be read in full before its
        // stamp exists; this waits for the stamp.
        if (held < reply_size || !unit_->wait_beyond(seen, 100)) {
            continue;
        }
        if (i >= warm_up) {
            // With t0 at 0, the stamp at 30 us and the last octet read at 45 us, `full` gets 45 us
            // and `to_reply` 30 us, both stored in ns.
            full.push_back(t2 - t0);
            to_reply.push_back(unit_->last_stamp() - t0);
        }
    }
}

int run_pty_floor(const Options& a)
{
    PtyFloor floor;
    if (!floor.open()) {
        return 1;
    }
    for (const Request& q : requests()) {
        std::vector<int64_t> full, half;
        // The first 20 round trips of each request are run but not kept; with n = 100, 120 are
        // made.
        floor.measure(q, a.n, 20, full, half);
        put_stats(a.out, std::string("pty.") + q.name, stats_of(full));
        put_stats(a.out, std::string("pty_to_reply.") + q.name, stats_of(half));
        put_samples(a.samples, std::string("pty.") + q.name, full);
        put_samples(a.samples, std::string("pty_to_reply.") + q.name, half);
        std::fprintf(stderr, "bench: pty %s median %.1f us (to reply written %.1f us)\n", q.name,
                     stats_of(full).median_us, stats_of(half).median_us);
    }
    return 0;
}

}  // namespace bench
