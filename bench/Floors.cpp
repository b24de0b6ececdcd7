// The floors: the DDS ping-pong without the service, and the link's octets
// through a pseudo-terminal pair without the service.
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
    const bool filter = a.filter != "none";
    tavik_tools::TerminationSignals signals;
    {
        // The service's side: takes what goes to Vorhal_Node, answers Quenta_Node.
        tavik_tools::BusPeer::Options o;
        o.participant = "bench-pong";
        o.identity = tavik_protocol::kService;
        o.counterpart = tavik_protocol::kPeer;
        o.content_filter = filter;
        o.publish_topics = topics(!filter);
        o.log = quiet_sink;
        const Octets tele(tavik_protocol::kHousekeeping, 0);
        o.on_message = [filter, &tele](tavik_tools::BusPeer& self, tavik_tools::BusMessage& m) {
            const std::string reply_topic = filter ? m.topic : m.topic + "_Reply";
            if (m.type == tavik_protocol::kRequestTelemetry) {
                self.send(reply_topic, tavik_protocol::kTelemetry, tele);
            } else if (m.type == tavik_protocol::kRequestCommand) {
                self.send(reply_topic, tavik_protocol::kCommand, kUplinked);
            } else {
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
    tavik_tools::Process& pong = spawn({self_exe(), "pong", "--filter", a.filter}, a.dir, "pong-" + a.filter);
    int rc = 0;
    {
        Peer peer("bench-ping", a.filter != "none", a.filter == "none");
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: floor (%s): no answer from the far end\n", a.filter.c_str());
            rc = 1;
        } else {
            // The far end echoes what gets no reply from the service: half the
            // round trip is the one-way figure.
            measure_requests(peer, nullptr, a.out, a.samples, "dds." + a.filter + ".", a.n, a.n, 1000, true);
        }
    }
    stop(pong);
    return rc;
}

// The same octets through a pseudo-terminal pair, the service's end set up as
// the service sets it up: write the request, select, read to the reply's end.
int run_pty_floor(const Options& a)
{
    Pty tm, tc;
    if (!tm.open() || !tc.open()) {
        return 1;
    }
    const int w = tavik_tools::open_service_side(tm.path, tavik_tools::LineReads::as_service);
    const int r = tavik_tools::open_service_side(tc.path, tavik_tools::LineReads::as_service);
    if (w < 0 || r < 0) {
        return 1;
    }
    LineWorker unit(tm.master, tc.master, LineWorker::Mode::answer);
    for (const Request& q : requests()) {
        const Octets req = request_frame(q);
        const size_t reply_size = unit_reply_for(req[2]).size();
        std::vector<int64_t> full, half;
        for (long i = 0; i < a.n + 20; ++i) {
            const uint64_t seen = unit.frames();
            const int64_t t0 = now_ns();
            tavik_tools::write_all(w, req.data(), req.size());
            size_t held = 0;
            uint8_t buf[512];
            while (held < reply_size) {
                fd_set rs;
                FD_ZERO(&rs);
                FD_SET(r, &rs);
                timeval tv{0, 100000};
                if (::select(r + 1, &rs, nullptr, nullptr, &tv) <= 0) {
                    break;
                }
                const ssize_t got = ::read(r, buf + held, sizeof buf - held);
                if (got <= 0) {
                    break;
                }
                held += static_cast<size_t>(got);
            }
            const int64_t t2 = now_ns();
            if (held < reply_size || !unit.wait_beyond(seen, 100)) {
                continue;
            }
            if (i >= 20) {
                full.push_back(t2 - t0);
                half.push_back(unit.last_stamp() - t0);
            }
        }
        put_stats(a.out, std::string("pty.") + q.name, stats_of(full));
        put_stats(a.out, std::string("pty_to_reply.") + q.name, stats_of(half));
        put_samples(a.samples, std::string("pty.") + q.name, full);
        put_samples(a.samples, std::string("pty_to_reply.") + q.name, half);
        std::fprintf(stderr, "bench: pty %s median %.1f us (to reply written %.1f us)\n", q.name,
                     stats_of(full).median_us, stats_of(half).median_us);
    }
    ::close(w);
    ::close(r);
    return 0;
}

}  // namespace bench
