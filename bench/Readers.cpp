// A reader of the service's publications, and the fan-out figures: the peer's
// round trips and the throughput of telemetry forwardings with 1, 10, ...
// further readers, and with one slow reader, against none in the same run;
// with --blocks, then in rounds that alternate the three, each ratio the
// median of the rounds' ratios with their range.
#include "Readers.h"

#include "BusConsole.h"
#include "Children.h"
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

tavik_tools::Process* start_reader(Peer& peer, const std::string& dir, long take_every_ms, bool print_each)
{
    std::vector<std::string> argv{self_exe(), "reader", "--take-every-ms", std::to_string(take_every_ms)};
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

bool measure_block(Peer& peer, LineWorker& unit, const Options& a, const std::string& key, Block& b)
{
    const Measured m = measure_requests(peer, &unit, "", "", key + ".", a.block_n, a.block_n, 1000, false);
    for (int k = 0; k < 4; ++k) {
        b.median_us[k] = m.stats[k].median_us;
        b.p99_us[k] = m.stats[k].p99_us;
    }
    b.tput = a.block_seconds > 0 ? throughput(peer, unit, a.block_seconds) : 0;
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

// Rounds of three blocks: no further reader, the most further readers of the
// steps, the slow reader. A machine that drifts over the run moves the three
// of a round alike, so a round's ratio holds where the steps' single
// reference does not.
bool alternating_blocks(Peer& peer, LineWorker& unit, const Options& a, int& rc)
{
    const long most = a.readers.empty() ? 0 : a.readers.back();
    const std::string many = "readers" + std::to_string(most);
    std::vector<double> med[2][4], p99[2][4], tput[2];
    for (long round = 0; round < a.fan_blocks && rc == 0; ++round) {
        Block none, with[2];
        if (!measure_block(peer, unit, a, "fanblocks.none", none)) {
            return false;
        }
        for (int c = 0; c < 2 && rc == 0; ++c) {
            std::vector<tavik_tools::Process*> readers;
            const long count = c == 0 ? most : 1;
            while (rc == 0 && static_cast<long>(readers.size()) < count) {
                tavik_tools::Process* r = start_reader(peer, a.dir, c == 0 ? 0 : a.slow_ms, false);
                rc = r == nullptr ? 1 : 0;
                readers.push_back(r);
            }
            const bool answered =
                rc == 0 && measure_block(peer, unit, a, c == 0 ? "fanblocks." + many : "fanblocks.slow", with[c]);
            for (tavik_tools::Process* r : readers) {
                if (r != nullptr) {
                    stop(*r);
                }
            }
            if (rc == 0 && !answered) {
                return false;
            }
        }
        for (int c = 0; c < 2 && rc == 0; ++c) {
            for (int k = 0; k < 4; ++k) {
                med[c][k].push_back(with[c].median_us[k] / none.median_us[k]);
                p99[c][k].push_back(with[c].p99_us[k] / none.p99_us[k]);
            }
            if (none.tput > 0) {
                tput[c].push_back(with[c].tput / none.tput);
            }
        }
    }
    for (int c = 0; c < 2; ++c) {
        const std::string key = "fanblocks." + (c == 0 ? many : std::string("slow"));
        for (int k = 0; k < 4; ++k) {
            put_ratio(a.out, key + "." + requests()[k].name + ".median_ratio", med[c][k]);
            put_ratio(a.out, key + "." + requests()[k].name + ".p99_ratio", p99[c][k]);
        }
        put_ratio(a.out, key + ".tput_ratio", tput[c]);
    }
    put(a.out, "fanblocks.rounds", static_cast<double>(a.fan_blocks));
    return true;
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
