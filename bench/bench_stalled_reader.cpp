// What a reader that stops taking costs everyone else. A ground console
// subscribed to the service's publications is stopped (SIGSTOP) while the
// peer sends 200 telemetry queries, one after the other, to a unit that
// answers at once; the same 200 without that console, in the same run,
// alternating, are the reference. Then the console is let go on and must
// get new publications again. Prints the medians and their ratio, then
// stops a console past what the writer keeps for it and shows the line the
// service writes about that reader.
//
//   tavik-bench-stalled-reader --service PATH [--queries N] [--pairs N]
//   tavik-bench-stalled-reader console     (the console: prints what it takes)
#include "Krellix.h"
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <pthread.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using tavik_test::Child;
using tavik_test::Pty;

void to_stderr(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

int run_console()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    {
        Krellix bus(0, 3000, "stalled-reader-console", to_stderr);
        bus.create_sub("Telemetry",
                       [](std::string, std::string, std::string type, std::string, std::string, std::vector<uint8_t>&) {
                           std::printf("took %s\n", type.c_str());
                           std::fflush(stdout);
                       },
                       "dest = 'Quenta_Node'", {});
        int signum = 0;
        sigwait(&set, &signum);
    }
    return 0;
}

// The peer: one telemetry query at a time, each waited for.
class Peer {
public:
    Peer() : bus_(0, 3000, "stalled-reader-peer", to_stderr)
    {
        bus_.create_pub("Telemetry");
        bus_.create_sub(
            "Telemetry",
            [this](std::string, std::string, std::string type, std::string, std::string, std::vector<uint8_t>&) {
                if (type == "telemetry") {
                    std::lock_guard<std::mutex> lock(mutex_);
                    ++replies_;
                    cv_.notify_all();
                }
            },
            "dest = 'Quenta_Node'", {});
    }
    // One query; true when its reply came within `within`.
    bool ask(std::chrono::milliseconds within)
    {
        size_t before;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            before = replies_;
        }
        const uint8_t query = 0xFF;
        bus_.publish("Telemetry", "Quenta_Node", "Vorhal_Node", "request_telemetry", &query, 1, "", "");
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] { return replies_ > before; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    size_t replies_ = 0;
    Krellix bus_;
};

struct Run {
    double total_ms = 0;
    int unanswered = 0;
};

Run queries(Peer& peer, int n)
{
    Run r;
    const auto start = Clock::now();
    for (int i = 0; i < n; ++i) {
        r.unanswered += peer.ask(3000ms) ? 0 : 1;
    }
    r.total_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

bool parse_count(const char* text, int& out)
{
    const auto [end, ec] = std::from_chars(text, text + std::strlen(text), out);
    return ec == std::errc() && *end == '\0' && out > 0;
}

int run_figure(const std::string& service_path, const std::string& self, int n, int pairs)
{
    tavik_test::TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json",
                   "\"telecontrol_port\": \"" + telecontrol.path() + "\"\n\"telemetry_port\": \"" + telemetry.path() +
                       "\"\n");
    tavik_test::FakeUnit unit(telemetry, telecontrol, [](const tavik_test::Octets& request) {
        return tavik_test::healthy_unit_answer(request);
    });
    Child service(service_path, {}, dir.path());
    if (!service.wait_output("S_COMM UART initialized", 10000)) {
        std::fprintf(stderr, "the service did not open its lines:\n%s", service.err().c_str());
        return 1;
    }
    Peer peer;
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        answered = peer.ask(200ms);
    }
    if (!answered) {
        std::fprintf(stderr, "the service never answered:\n%s", service.err().c_str());
        return 1;
    }
    queries(peer, n);  // warm-up: every path taken once

    std::vector<double> alone, stalled;
    int lost_alone = 0, lost_stalled = 0, resumed = 0;
    for (int p = 0; p < pairs; ++p) {
        const Run a = queries(peer, n);
        alone.push_back(a.total_ms);
        lost_alone += a.unanswered;

        Child console(self, {"console"}, dir.path());
        bool taking = false;
        for (int i = 0; i < 100 && !taking; ++i) {
            peer.ask(200ms);
            taking = console.wait_output("took telemetry", 50);
        }
        if (!taking) {
            std::fprintf(stderr, "the console took nothing\n");
            return 1;
        }
        console.signal(SIGSTOP);
        const Run s = queries(peer, n);
        stalled.push_back(s.total_ms);
        lost_stalled += s.unanswered;

        // Let go on: it must take new publications again.
        const size_t before = console.out().size();
        console.signal(SIGCONT);
        bool again = false;
        const auto until = Clock::now() + 10s;
        while (!again && Clock::now() < until) {
            peer.ask(200ms);
            again = console.out().size() > before;
        }
        resumed += again ? 1 : 0;
        console.signal(SIGTERM);
        console.wait_exit(5000);
    }
    // A longer stop, past what the writer keeps for it: the service says
    // once that the reader loses messages, and the reader is served again.
    bool long_stop_served = false;
    {
        Child console(self, {"console"}, dir.path());
        for (int i = 0; i < 100 && !console.wait_output("took telemetry", 50); ++i) {
            peer.ask(200ms);
        }
        console.signal(SIGSTOP);
        const auto from = Clock::now();
        for (int i = 0; i < Krellix::kLatestDepth + 100 || Clock::now() - from < 1500ms; ++i) {
            peer.ask(3000ms);
        }
        const size_t before = console.out().size();
        console.signal(SIGCONT);
        const auto until = Clock::now() + 10s;
        while (!long_stop_served && Clock::now() < until) {
            peer.ask(200ms);
            long_stop_served = console.out().size() > before;
        }
        console.signal(SIGTERM);
        console.wait_exit(5000);
    }
    service.signal(SIGTERM);
    const int status = service.wait_exit(5000);

    const double ma = median(alone), ms = median(stalled);
    std::printf("%d telemetry queries one after another, %d pairs, unit answering at once\n", n, pairs);
    std::printf("  without a stopped reader: median %.1f ms (%.3f ms a query), %d unanswered\n", ma, ma / n,
                lost_alone);
    std::printf("  with a stopped reader:    median %.1f ms (%.3f ms a query), %d unanswered\n", ms, ms / n,
                lost_stalled);
    std::printf("  ratio %.3f (goal <= 1.10); stopped reader served again after it resumed: %d of %d\n",
                ma > 0 ? ms / ma : 0.0, resumed, pairs);
    // The library's lines are on the service's standard output.
    const std::string err = service.out();
    const size_t lag = err.find("does not keep up");
    std::printf("  a stop past %d messages and 1.5 s: served again after it resumed: %s\n", Krellix::kLatestDepth,
                long_stop_served ? "yes" : "no");
    std::printf("  the service's line: %s\n",
                lag == std::string::npos
                    ? "(none)"
                    : err.substr(err.rfind('\n', lag) + 1, err.find('\n', lag) - err.rfind('\n', lag) - 1).c_str());
    std::printf("  service exit status %d\n", status);
    return status == 0 && lost_alone == 0 && lost_stalled == 0 && resumed == pairs && long_stop_served ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::string(argv[1]) == "console") {
        return run_console();
    }
    std::string service;
    int n = 200, pairs = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--service" && i + 1 < argc) {
            char* absolute = ::realpath(argv[++i], nullptr);
            service = absolute != nullptr ? absolute : argv[i];
            std::free(absolute);
        } else if ((a == "--queries" || a == "--pairs") && i + 1 < argc) {
            if (!parse_count(argv[++i], a == "--queries" ? n : pairs)) {
                std::fprintf(stderr, "%s takes a whole number above 0, not %s\n", a.c_str(), argv[i]);
                return 2;
            }
        } else {
            std::fprintf(stderr, "usage: tavik-bench-stalled-reader --service PATH [--queries N] [--pairs N]\n");
            return 2;
        }
    }
    if (service.empty()) {
        std::fprintf(stderr, "tavik-bench-stalled-reader: --service PATH is needed\n");
        return 2;
    }
    char self[4096] = {};
    const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
    tavik_test::isolate_process_bus();
    return run_figure(service, len > 0 ? std::string(self, static_cast<size_t>(len)) : argv[0], n, pairs);
}
