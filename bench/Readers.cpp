// A reader of the service's publications, and the fan-out figures: the peer's
// round trips and the throughput of telemetry forwardings with 1, 10, ...
// further readers, and with one slow reader, against none in the same run;
// with --blocks, then in rounds that alternate the three, each ratio the
// median of the rounds' ratios with their range, and the same three through
// the filtered DDS floor (the far end replies as the service would, on the
// service's topics, with readers of its own): what the bus costs without the
// service on the same machine.
#include "Readers.h"

#include "BusConsole.h"
#include "Children.h"
#include "Floors.h"
#include "Modes.h"
#include "Service.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

namespace bench {

int run_reader(const Options& a)
{
    std::set<std::string> seen;
    tavik_tools::ConsoleOptions o;
    o.participant = "bench-reader";
    o.domain = static_cast<uint32_t>(a.domain);
    o.log = quiet_sink;
    // The slow reader: the delivery thread holds each sample this long.
    o.hold = std::chrono::milliseconds(a.take_every_ms);
    o.take = [&](const tavik_tools::BusMessage& m) {
        if (seen.insert(m.topic).second || a.print_each) {
            std::printf("took %s %s\n", m.topic.c_str(), m.type.c_str());
            std::fflush(stdout);
        }
    };
    return tavik_tools::run_console(o);
}

tavik_tools::Process* start_reader(Peer& peer, const std::string& dir, long take_every_ms, bool print_each, long domain)
{
    std::vector<std::string> argv{
        self_exe(), "reader", "--take-every-ms", std::to_string(take_every_ms), "--domain", std::to_string(domain)};
    if (print_each) {
        argv.push_back("--print-each");
    }
    tavik_tools::Process& r = spawn_captured(argv, dir);
    const std::string topic_line[2] = {std::string("took ") + kTopics[0], std::string("took ") + kTopics[1]};
    const int64_t end = now_ns() + 20'000'000'000LL;
    bool both = false;
    while (!both && now_ns() < end) {
        for (int k = 0; k < 2; ++k) {
            round_trip(peer, nullptr, requests()[k], 200);
        }
        both = r.wait_output(topic_line[0], 20) && r.wait_output(topic_line[1], 20);
    }
    if (!both) {
        std::fprintf(stderr, "bench: a reader took nothing within 20 s: %s\n", r.err().c_str());
        stop(r);
        return nullptr;
    }
    return &r;
}

namespace {

struct Block {
    double median_us[4] = {0, 0, 0, 0};
    double p99_us[4] = {0, 0, 0, 0};
    double tput = 0;
};

// Where a block's round trips go: the service with its unit, or the filtered
// floor's far end (no unit, no throughput run).
struct Path {
    Peer* peer;
    LineWorker* unit;
    long domain;
    std::string key;  // "fanblocks" or "fanblocks.floor"
};

bool measure_block(const Path& p, const Options& a, const std::string& key, Block& b)
{
    const Measured m = measure_requests(*p.peer, p.unit, "", "", key + ".", a.block_n, a.block_n, 1000, false);
    for (int k = 0; k < 4; ++k) {
        b.median_us[k] = m.stats[k].median_us;
        b.p99_us[k] = m.stats[k].p99_us;
    }
    b.tput = a.block_seconds > 0 && p.unit != nullptr ? throughput(*p.peer, *p.unit, a.block_seconds) : 0;
    return !m.stopped_answering;
}

// The median of the rounds' ratios and their spread (KEY.median, .min, ...).
void put_ratio(const std::string& out, const std::string& key, const std::vector<double>& r)
{
    if (r.empty()) {
        return;
    }
    put_spread(out, key, r);
    std::fprintf(stderr, "bench: %s %.3f (%.3f to %.3f over %zu rounds)\n", key.c_str(), quantile(r, 0.5),
                 quantile(r, 0.0), quantile(r, 1.0), r.size());
}

// One path's ratios over the rounds: [0] the most further readers, [1] the
// slow reader, each against the round's block without further readers.
// added: the median's growth in microseconds, which compares paths whose
// round trips without further readers differ.
struct Ratios {
    std::vector<double> med[2][4], p99[2][4], added_us[2][4], tput[2];
};

// One round on one path: no further reader, the most further readers, the
// slow reader. False when the far end stopped answering.
bool round_on(const Path& p, const Options& a, long most, Ratios& r, int& rc)
{
    const std::string many = "readers" + std::to_string(most);
    Block none, with[2];
    if (!measure_block(p, a, p.key + ".none", none)) {
        return false;
    }
    for (int c = 0; c < 2 && rc == 0; ++c) {
        std::vector<tavik_tools::Process*> readers;
        const long count = c == 0 ? most : 1;
        while (rc == 0 && static_cast<long>(readers.size()) < count) {
            tavik_tools::Process* reader = start_reader(*p.peer, a.dir, c == 0 ? 0 : a.slow_ms, false, p.domain);
            rc = reader == nullptr ? 1 : 0;
            readers.push_back(reader);
        }
        const bool answered = rc == 0 && measure_block(p, a, p.key + (c == 0 ? "." + many : ".slow"), with[c]);
        for (tavik_tools::Process* reader : readers) {
            if (reader != nullptr) {
                stop(*reader);
            }
        }
        if (rc == 0 && !answered) {
            return false;
        }
    }
    for (int c = 0; c < 2 && rc == 0; ++c) {
        for (int k = 0; k < 4; ++k) {
            r.med[c][k].push_back(with[c].median_us[k] / none.median_us[k]);
            r.added_us[c][k].push_back(with[c].median_us[k] - none.median_us[k]);
            r.p99[c][k].push_back(with[c].p99_us[k] / none.p99_us[k]);
        }
        if (none.tput > 0) {
            r.tput[c].push_back(with[c].tput / none.tput);
        }
    }
    return true;
}

void put_ratios(const Options& a, const Path& p, long most, const Ratios& r)
{
    for (int c = 0; c < 2; ++c) {
        const std::string key = p.key + "." + (c == 0 ? "readers" + std::to_string(most) : std::string("slow"));
        for (int k = 0; k < 4; ++k) {
            put_ratio(a.out, key + "." + requests()[k].name + ".median_ratio", r.med[c][k]);
            put_ratio(a.out, key + "." + requests()[k].name + ".p99_ratio", r.p99[c][k]);
            put_ratio(a.out, key + "." + requests()[k].name + ".added_us", r.added_us[c][k]);
        }
        put_ratio(a.out, key + ".tput_ratio", r.tput[c]);
    }
}

// Rounds of the service's three blocks, then the floor's three. A machine
// that drifts over the run moves the blocks of a round alike, so a round's
// ratio holds where the steps' single reference does not.
bool alternating_blocks(Peer& peer, LineWorker& unit, const Options& a, int& rc)
{
    const long most = a.readers.empty() ? 0 : a.readers.back();
    tavik_tools::Process& pong = spawn_pong("krellix", kFilteredFloorDomain, a.dir);
    Peer floor_peer("bench-ping-filter", true, false, kFilteredFloorDomain);
    if (!floor_peer.connect(20000)) {
        std::fprintf(stderr, "bench: fanout: the filtered floor's far end does not answer\n");
        rc = 1;
        stop(pong);
        return true;
    }
    const Path paths[2] = {{&peer, &unit, 0, "fanblocks"},
                           {&floor_peer, nullptr, kFilteredFloorDomain, "fanblocks.floor"}};
    Ratios ratios[2];
    bool answered = true;
    long rounds = 0;  // done on both paths
    while (rounds < a.fan_blocks) {
        answered = round_on(paths[0], a, most, ratios[0], rc);
        if (!answered || rc != 0) {
            break;
        }
        if (!round_on(paths[1], a, most, ratios[1], rc)) {
            std::fprintf(stderr, "bench: fanout: the filtered floor's far end stopped answering\n");
            rc = 1;
        }
        if (rc != 0) {
            break;
        }
        ++rounds;
    }
    for (int k = 0; k < 2; ++k) {
        put_ratios(a, paths[k], most, ratios[k]);
    }
    put(a.out, "fanblocks.rounds", static_cast<double>(rounds));
    put(a.out, "fanblocks.floor_exit", stop(pong));
    return answered;
}

}  // namespace

int run_fanout(const Options& a)
{
    ServiceAtOnce rig;
    if (!rig.start(a.service, a.dir)) {
        return 1;
    }
    tavik_tools::Process* svc = rig.service;
    LineWorker& unit = *rig.unit;
    // rc: the benchmark could not do its part; a service that stopped
    // answering is a figure ("fail." keys), and the steps after it are skipped.
    int rc = 0;
    bool answering = true;
    {
        Peer peer("bench-peer", true, false);
        std::vector<tavik_tools::Process*> readers;
        const auto go_on = [&] { return rc == 0 && answering; };
        const auto step = [&](const std::string& key) {
            answering = round_trips_and_throughput(peer, unit, a, key + ".", key + ".tput", a.samples, 1000);
        };
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: tavik-service does not answer\n");
            rc = 1;
        }
        if (go_on()) {
            step("fan0");
        }
        for (const long k : a.readers) {
            while (go_on() && static_cast<long>(readers.size()) < k) {
                tavik_tools::Process* r = start_reader(peer, a.dir, 0, false);
                rc = r == nullptr ? 1 : 0;
                readers.push_back(r);
            }
            if (go_on()) {
                step("fan" + std::to_string(k));
            }
        }
        for (tavik_tools::Process* r : readers) {
            if (r != nullptr) {
                stop(*r);
            }
        }
        if (go_on()) {
            tavik_tools::Process* slow = start_reader(peer, a.dir, a.slow_ms, false);
            rc = slow == nullptr ? 1 : 0;
            if (rc == 0) {
                step("slow");
                put(a.out, "slow.reader_exit", stop(*slow));
            }
        }
        if (go_on()) {
            step("fan0_end");  // the reference again, after the slow reader left: drift
        }
        if (go_on() && a.fan_blocks > 0) {
            answering = alternating_blocks(peer, unit, a, rc);
        }
    }
    put(a.out, "fan.slow_ms", static_cast<double>(a.slow_ms));
    put(a.out, "fan.seconds", static_cast<double>(a.seconds));
    const int status = stop(*svc);
    put(a.out, "fan.service_exit", status);
    if (status != 0) {
        put(a.out, "fail.fan.service_exit", 1);
    }
    return rc;
}

}  // namespace bench
