// What a reader that stops taking costs everyone else. A ground console
// subscribed to the service's publications is stopped (SIGSTOP) while the
// peer sends telemetry queries, one after the other, to a unit that answers
// at once; the same queries without that console, in the same run,
// alternating, are the reference. Then the console is let go on and must
// take new publications again. Last, a console is stopped past what the
// writer keeps for it: the service says so in a line, and the console is
// served again once it goes on.
#include "Children.h"
#include "Modes.h"
#include "Service.h"
#include "Readers.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

namespace bench {

namespace {

struct Run {
    double total_ms = 0;
    long unanswered = 0;
};

Run queries(Peer& peer, long n)
{
    Run r;
    const int64_t start = now_ns();
    for (long i = 0; i < n; ++i) {
        r.unanswered += round_trip(peer, nullptr, requests()[0], 3000) < 0 ? 1 : 0;
    }
    r.total_ms = static_cast<double>(now_ns() - start) / 1e6;
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Asks until the console has taken something new (it was let go on).
bool served_again(Peer& peer, tavik_tools::Process& console, size_t before)
{
    const int64_t until = now_ns() + 10'000'000'000LL;
    while (now_ns() < until) {
        round_trip(peer, nullptr, requests()[0], 200);
        if (console.out().size() > before) {
            return true;
        }
    }
    return false;
}

}  // namespace

int run_stalled(const Options& a)
{
    ServiceAtOnce rig;
    if (!rig.start(a.service, a.dir)) {
        return 1;
    }
    tavik_tools::Process* svc = rig.service;
    std::vector<double> alone, stalled;
    long lost_alone = 0, lost_stalled = 0, resumed = 0;
    bool long_stop_served = false;
    int rc = 0;
    {
        Peer peer("bench-stalled-peer", true, false);
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: tavik-service does not answer\n");
            stop(*svc);
            return 1;
        }
        queries(peer, a.queries);  // warm-up: every path taken once
        for (long p = 0; p < a.pairs && rc == 0; ++p) {
            const Run without = queries(peer, a.queries);
            alone.push_back(without.total_ms);
            lost_alone += without.unanswered;
            tavik_tools::Process* console = start_reader(peer, a.dir, 0, true);
            if (console == nullptr) {
                rc = 1;
                break;
            }
            console->signal(SIGSTOP);
            const Run with = queries(peer, a.queries);
            stalled.push_back(with.total_ms);
            lost_stalled += with.unanswered;
            const size_t before = console->out().size();
            console->signal(SIGCONT);
            resumed += served_again(peer, *console, before) ? 1 : 0;
            stop(*console);
        }
        // A longer stop, past what the writer keeps for it.
        tavik_tools::Process* console = rc == 0 ? start_reader(peer, a.dir, 0, true) : nullptr;
        if (console != nullptr) {
            console->signal(SIGSTOP);
            const int64_t from = now_ns();
            for (int i = 0; i < Krellix::kLatestDepth + 100 || now_ns() - from < 1'500'000'000LL; ++i) {
                round_trip(peer, nullptr, requests()[0], 3000);
            }
            const size_t before = console->out().size();
            console->signal(SIGCONT);
            long_stop_served = served_again(peer, *console, before);
            stop(*console);
        } else {
            rc = 1;
        }
    }
    const int status = stop(*svc);
    // The library's lines are on the service's standard output.
    std::string lag;
    wait_for_text(a.dir + "/service.out", "does not keep up", 0, &lag);

    const double ma = median(alone), ms = median(stalled);
    put(a.out, "stalled.queries", static_cast<double>(a.queries));
    put(a.out, "stalled.pairs", static_cast<double>(a.pairs));
    put(a.out, "stalled.alone_ms", ma);
    put(a.out, "stalled.stopped_ms", ms);
    put(a.out, "stalled.lost_alone", static_cast<double>(lost_alone));
    put(a.out, "stalled.lost_stopped", static_cast<double>(lost_stalled));
    put(a.out, "stalled.resumed", static_cast<double>(resumed));
    put(a.out, "stalled.depth", Krellix::kLatestDepth);
    put(a.out, "stalled.long_stop_served", long_stop_served ? 1 : 0);
    put(a.out, "stalled.lag_line", lag.empty() ? 0 : 1);
    put(a.out, "stalled.service_exit", status);
    std::fprintf(stderr, "bench: stalled reader: %ld queries, alone %.1f ms, stopped reader %.1f ms (ratio %.3f)\n",
                 a.queries, ma, ms, ma > 0 ? ms / ma : 0.0);
    std::fprintf(stderr, "bench: the service's line: %s\n", lag.empty() ? "(none)" : lag.c_str());
    return rc == 0 && status == 0 && lost_alone == 0 && lost_stalled == 0 && resumed == a.pairs && long_stop_served ? 0
                                                                                                                    : 1;
}

}  // namespace bench
