// The service and its floors measured in alternating blocks: the service on
// DDS domain 0, the DDS floor's two far ends on domains 1 and 2 (so that no
// peer hears another's requests), the pseudo-terminal floor in this process.
// Each block takes n round trips of every request on every path, the order
// of the paths reversed every other block; a machine that drifts during the
// run moves floor and service alike, and the spread of the blocks' ratios
// says how far it moved.
#include "Children.h"
#include "Floors.h"
#include "Modes.h"
#include "Service.h"

#include <cstdio>
#include <functional>
#include <map>

namespace bench {

namespace {

constexpr long kWarmUp = 10;  // each path's first round trips in a block, not counted

double median_us(const std::vector<int64_t>& ns)
{
    return stats_of(ns).median_us;
}

}  // namespace

int run_blocks(const Options& a)
{
    ServiceAtOnce rig;
    if (!rig.start(a.service, a.dir)) {
        return 1;
    }
    spawn_pong("none", kFloorDomain, a.dir);
    spawn_pong("krellix", kFilteredFloorDomain, a.dir);
    PtyFloor pty;
    if (!pty.open()) {
        return 1;
    }
    {
        // Created together, so their settling windows pass together.
        Peer service_peer("bench-peer", true, false);
        Peer floor_peer("bench-ping", false, true, kFloorDomain);
        Peer filtered_peer("bench-ping-filter", true, false, kFilteredFloorDomain);
        const struct {
            Peer* peer;
            const char* what;
        } ends[] = {{&service_peer, "tavik-service"},
                    {&floor_peer, "the floor's far end"},
                    {&filtered_peer, "the filtered floor's far end"}};
        for (const auto& e : ends) {
            if (!e.peer->connect(20000)) {
                std::fprintf(stderr, "bench: blocks: %s does not answer\n", e.what);
                return 1;
            }
        }
        LineWorker& unit = *rig.unit;
        // Every sample of the run under the keys of the separate figures
        // (svc., dds.none., dds.krellix., pty., pty_to_reply.), for the
        // table and the pictures.
        std::map<std::string, std::vector<int64_t>> pooled;
        std::map<std::string, long> lost;
        std::map<std::string, std::vector<double>> ratios;
        bool given_up = false;
        for (long b = 0; b < a.blocks && !given_up; ++b) {
            for (const Request& r : requests()) {
                const std::string name = r.name;
                std::vector<int64_t> svc, none, filtered, pty_full, pty_half;
                const std::vector<std::function<bool()>> paths = {
                    [&] {
                        return round_trips(floor_peer, nullptr, r, a.n, kWarmUp, 1000, true, none,
                                           &lost["dds.none." + name]);
                    },
                    [&] {
                        return round_trips(filtered_peer, nullptr, r, a.n, kWarmUp, 1000, true, filtered,
                                           &lost["dds.krellix." + name]);
                    },
                    [&] {
                        pty.measure(r, a.n, kWarmUp, pty_full, pty_half);
                        return true;
                    },
                    [&] {
                        return round_trips(service_peer, &unit, r, a.n, kWarmUp, 1000, false, svc,
                                           &lost["svc." + name]);
                    },
                };
                for (size_t i = 0; i < paths.size() && !given_up; ++i) {
                    const size_t at = b % 2 == 0 ? i : paths.size() - 1 - i;
                    if (!paths[at]()) {
                        const char* key = at == 3 ? "svc." : at == 0 ? "dds.none." : "dds.krellix.";
                        put(a.out, std::string("fail.") + key + name, 1);
                        std::fprintf(stderr, "bench: blocks: %s%s: %ld requests in a row unanswered: given up\n", key,
                                     name.c_str(), kGivenUpAfter);
                        given_up = true;
                    }
                }
                if (given_up) {
                    break;
                }
                const std::vector<int64_t>& pty_part = r.bus_reply ? pty_full : pty_half;
                const double floor_median = median_us(none) + median_us(pty_part);
                ratios["ratio." + name].push_back(median_us(svc) / floor_median);
                ratios["ratio_filter." + name].push_back(median_us(svc) / (median_us(filtered) + median_us(pty_part)));
                for (const auto& [key, part] : {std::pair<std::string, const std::vector<int64_t>*>{"svc.", &svc},
                                                {"dds.none.", &none},
                                                {"dds.krellix.", &filtered},
                                                {"pty.", &pty_full},
                                                {"pty_to_reply.", &pty_half}}) {
                    auto& all = pooled[key + name];
                    all.insert(all.end(), part->begin(), part->end());
                }
            }
            std::fprintf(stderr, "bench: block %ld of %ld: request_telemetry ratio %.2f\n", b + 1, a.blocks,
                         ratios["ratio.request_telemetry"].empty() ? 0.0 : ratios["ratio.request_telemetry"].back());
        }
        for (const auto& [key, ns] : pooled) {
            put_stats(a.out, key, stats_of(ns));
            put_samples(a.samples, key, ns);
        }
        for (const auto& [key, n] : lost) {
            put(a.out, key + ".lost", static_cast<double>(n));
        }
        for (const auto& [key, v] : ratios) {
            put_spread(a.out, key, v);
        }
        put(a.out, "blocks.count", static_cast<double>(a.blocks));
        put(a.out, "blocks.n", static_cast<double>(a.n));
        // Given up: said in the table (the fail. key), no throughput.
        if (!given_up && a.seconds > 0) {
            const double tp = throughput(service_peer, unit, a.seconds);
            put(a.out, "tput.unpaced", tp);
            std::fprintf(stderr, "bench: tput.unpaced %.1f /s\n", tp);
        }
    }
    stop_all();
    return 0;
}

}  // namespace bench
