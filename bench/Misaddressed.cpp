// What a message to a destination nobody reads costs the request after it.
// The peer, long on the bus, sends a telemetry query; then, each time to a
// destination of its own that no participant reads (so its first message
// makes a writer of its own), one message and right after it the same query.
// The query's round trip is timed from the misaddressed message's publish,
// so a publish that waits for a reader shows in it.
#include "Children.h"
#include "Modes.h"
#include "Service.h"

#include <cstdio>
#include <string>
#include <vector>

namespace bench {

int run_misaddressed(const Options& a)
{
    ServiceAtOnce rig;
    if (!rig.start(a.service, a.dir)) {
        return 1;
    }
    std::vector<int64_t> plain, after;
    long lost = 0;
    {
        Peer peer("bench-misaddressed-peer", true, false);
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: tavik-service does not answer\n");
            stop(*rig.service);
            return 1;
        }
        const Request& query = requests()[0];
        for (long i = 0; i < a.pairs; ++i) {
            const int64_t alone = round_trip(peer, nullptr, query, 10000);
            const uint64_t seen = peer.count();
            const int64_t t0 = now_ns();
            peer.bus().send(kTopics[query.topic], "misaddressed", {0x01}, "Quenta_Node",
                            "Nobody_Node_" + std::to_string(i));
            peer.send(query);
            const int64_t t1 = peer.wait_beyond(seen, 10000);
            lost += (alone < 0 ? 1 : 0) + (t1 < 0 ? 1 : 0);
            if (alone >= 0) {
                plain.push_back(alone);
            }
            if (t1 >= 0) {
                after.push_back(t1 - t0);
            }
        }
    }
    const int status = stop(*rig.service);
    const Stats p = stats_of(plain), m = stats_of(after);
    put(a.out, "misaddr.pairs", static_cast<double>(a.pairs));
    put_stats(a.out, "misaddr.plain", p);
    put_stats(a.out, "misaddr.after", m);
    put(a.out, "misaddr.lost", static_cast<double>(lost));
    std::fprintf(stderr,
                 "bench: request_telemetry alone %.1f us (p99 %.1f), right after a message to nobody %.1f us (p99 "
                 "%.1f), %ld lost\n",
                 p.median_us, p.p99_us, m.median_us, m.p99_us, lost);
    return status == 0 && lost == 0 ? 0 : 1;
}

}  // namespace bench
