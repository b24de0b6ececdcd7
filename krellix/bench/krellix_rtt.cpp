// krellix-rtt [N]: round trip of a 252-octet message through a second process.
// This process publishes to Vorhal_Node; a copy of itself started with --echo
// answers to Quenta_Node; both subscribe through the SQL content filter on dest.
// Own topic name, so that a service running on the machine never sees the load.
// Prints median and p99 over N round trips (default 1000), after discovery and
// after the writer's settling window, i.e. in steady state.
#include "BusPeer.h"
#include "Process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kTopic = "KrellixRtt";
constexpr uint16_t kSettleMs = 3000;

void print_line(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

// Both ends on the topic of their own; the echo takes the service's part.
tavik_tools::BusPeer::Options end_options(const char* participant, bool echo)
{
    tavik_tools::BusPeer::Options o;
    o.participant = participant;
    o.settle_ms = kSettleMs;
    o.publish_topics = o.subscribe_topics = {kTopic};
    if (echo) {
        o.identity = tavik_protocol::kService;
        o.counterpart = tavik_protocol::kPeer;
    }
    o.log = print_line;
    return o;
}

int run_echo()
{
    tavik_tools::TerminationSignals signals;
    {
        tavik_tools::BusPeer::Options o = end_options("krellix-rtt-echo", true);
        o.on_message = [](tavik_tools::BusPeer& self, tavik_tools::BusMessage& m) {
            self.send(kTopic, m.type, m.payload, tavik_protocol::kService, tavik_protocol::kPeer, m.extra1, m.extra2);
        };
        tavik_tools::BusPeer bus(o);
        signals.wait();
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "--echo") == 0) {
        return run_echo();
    }
    const int n = argc > 1 ? std::atoi(argv[1]) : 1000;
    if (n <= 0) {
        std::fprintf(stderr, "usage: %s [N]\n", argv[0]);
        return 2;
    }

    tavik_tools::Process echo("/proc/self/exe", {"--echo"}, {"", {}, tavik_tools::Process::Streams::inherit, "", ""});
    if (!echo.start_error().empty()) {
        std::fprintf(stderr, "krellix-rtt: %s\n", echo.start_error().c_str());
        return 1;
    }

    std::mutex mutex;
    std::condition_variable cv;
    long last_seq = -1;  // guarded by mutex
    int status = 0;
    std::vector<double> rtt_ms;
    {
        tavik_tools::BusPeer::Options o = end_options("krellix-rtt", false);
        o.on_message = [&](tavik_tools::BusPeer&, tavik_tools::BusMessage& m) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                last_seq = std::max(last_seq, std::stol(m.extra1));
            }
            cv.notify_all();
        };
        const auto pub_created = std::chrono::steady_clock::now();
        tavik_tools::BusPeer bus(o);

        std::vector<uint8_t> payload(252);
        for (size_t i = 0; i < payload.size(); ++i) {
            payload[i] = static_cast<uint8_t>(i);
        }
        // seq 0 is repeated until the echo is discovered and answers.
        auto round_trip = [&](long seq, std::chrono::milliseconds timeout) {
            bus.send(kTopic, "rtt", payload, tavik_protocol::kPeer, tavik_protocol::kService, std::to_string(seq));
            std::unique_lock<std::mutex> lock(mutex);
            return cv.wait_for(lock, timeout, [&] { return last_seq >= seq; });
        };
        bool linked = false;
        for (int attempt = 0; attempt < 30 && !linked; ++attempt) {
            linked = round_trip(0, std::chrono::milliseconds(1000));
        }
        if (!linked) {
            std::fprintf(stderr, "krellix-rtt: echo never answered\n");
        } else {
            std::this_thread::sleep_until(pub_created + std::chrono::milliseconds(kSettleMs));
            for (long seq = 1; seq <= n; ++seq) {
                const auto t0 = std::chrono::steady_clock::now();
                if (!round_trip(seq, std::chrono::seconds(10))) {
                    std::fprintf(stderr, "krellix-rtt: no answer to %ld\n", seq);
                    break;
                }
                rtt_ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
            }
        }
        status = echo.stop(10000);
    }
    if (rtt_ms.size() != static_cast<size_t>(n)) {
        return 1;
    }
    std::sort(rtt_ms.begin(), rtt_ms.end());
    const double median = rtt_ms[rtt_ms.size() / 2];
    const double p99 = rtt_ms[std::min(rtt_ms.size() - 1, rtt_ms.size() * 99 / 100)];
    std::printf("krellix-rtt: %d round trips of 252 octets, filter on: median %.3f ms, p99 %.3f ms, max %.3f ms\n", n,
                median, p99, rtt_ms.back());
    return status == 0 ? 0 : 1;
}
