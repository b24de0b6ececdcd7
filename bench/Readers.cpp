// A reader of the service's publications, and the fan-out figures: the peer's
// round trips and the throughput of telemetry forwardings with 1, 10, ...
// further readers, and with one slow reader, against none in the same run.
#include "Readers.h"

#include "BusConsole.h"
#include "Children.h"
#include "Modes.h"
#include "Service.h"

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
