// bus-stress: readers of the service's publications stall, leave, die and
// join while a peer floods the service with requests. Every round checks
// that the service still answers within 2 s, that every reader present at
// the end gets new publications, and that SIGTERM ends the service with
// status 0 within 1.5 s. A failed round leaves every thread's stack of the
// service (gdb) in a file and says where.
//
//   bus-stress --service PATH [--variant NAME]... [--rounds N] [--out DIR]
//   bus-stress console         a reader of the service's publications, as a
//                              ground console is; prints what it takes
//   bus-stress flooder MS      the peer: request_telemetry every MS ms
//
// One line per round, one line per variant (rounds, failures, median round
// time), then "N passed, M failed". Exit status 0 when none failed.
#include "BusConsole.h"
#include "BusPeer.h"
#include "Process.h"
#include "Protocol.h"
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using tavik_test::Child;
using tavik_test::Chunk;
using tavik_test::FakeUnit;
using tavik_test::frame;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace protocol = tavik_protocol;

// Set once in main, before any mode runs. Round starts its consoles and the flooder from this
// path, because those children run in the round's own directory, where a relative argv[0] might
// not resolve.
std::string self_path;

// Bus log lines go to standard error, so standard output carries only what is matched or parsed: a
// console's message lines and the driver's results.
void quiet_sink(const std::string& line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
}

// One of the bus's parties for this run: the peer by default.
tavik_tools::BusPeer::Options party(const char* participant, std::vector<std::string> publish,
                                    std::vector<std::string> subscribe)
{
    tavik_tools::BusPeer::Options o;
    o.participant = participant;
    o.publish_topics = std::move(publish);
    o.subscribe_topics = std::move(subscribe);
    o.log = quiet_sink;
    return o;
}

// ------------------------------------------------------------ the children

// A console; a slow one holds each message `take_every` on its delivery
// thread, so that its reader falls behind, rejects, and asks for resends.
int run_console(std::chrono::milliseconds take_every)
{
    tavik_tools::ConsoleOptions o;
    o.participant = "bus-stress-console";
    o.log = quiet_sink;
    o.hold = take_every;
    o.take = [](const tavik_tools::BusMessage& m) {
        const Octets first(m.payload.begin(), m.payload.begin() + std::min<size_t>(m.payload.size(), 3));
        std::printf("%s %s %s\n", m.topic.c_str(), m.type.c_str(), tavik_test::hex(first).c_str());
        std::fflush(stdout);
    };
    return tavik_tools::run_console(o);
}

int run_flooder(int period_ms)
{
    tavik_tools::TerminationSignals signals;
    std::atomic<bool> stop{false};
    tavik_tools::BusPeer bus(party("bus-stress-flooder", {protocol::kTelemetryTopic}, {}));
    std::thread flood([&] {
        while (!stop) {
            bus.send(protocol::kTelemetryTopic, protocol::kRequestTelemetry, {protocol::kTelemetryQuery});
            std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
        }
    });
    signals.wait();
    stop = true;
    flood.join();
    return 0;
}

// ------------------------------------------------------------ one round

// The checker: the peer's requests whose answers can be told apart. Each
// uplink-command query is answered with the unit's running number in the
// telecommand, so a reply names the query it answers.
class Checker {
public:
    Checker() : bus_(options()) { }
    int latest()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return latest_;
    }
    // Sends one query; true when a reply newer than `after` comes in time.
    bool ask(int after, std::chrono::milliseconds within)
    {
        bus_.send(protocol::kCommandTopic, protocol::kRequestCommand, {protocol::kCommandQuery});
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, within, [&] { return latest_ > after; });
    }

private:
    tavik_tools::BusPeer::Options options()
    {
        tavik_tools::BusPeer::Options o =
            party("bus-stress-checker", {protocol::kCommandTopic}, {protocol::kCommandTopic});
        o.on_message = [this](tavik_tools::BusPeer&, tavik_tools::BusMessage& m) {
            if (m.type == protocol::kCommand && m.payload.size() >= 3) {
                std::lock_guard<std::mutex> lock(mutex_);
                latest_ = std::max(latest_, (m.payload[1] << 8) | m.payload[2]);
                cv_.notify_all();
            }
        };
        return o;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int latest_ = 0;
    tavik_tools::BusPeer bus_;  // last: its handler uses the members above
};

// `stopped` means held by SIGSTOP, `gone` means ended through Round::end. finish resumes the
// stopped ones and expects new publications at each one not gone.
struct Console {
    std::unique_ptr<Child> child;
    bool stopped = false;
    bool gone = false;
};

class Round {
public:
    Round(const std::string& service_path, int seed) : rng_(seed)
    {
        dir_.write_file("Tavik.json",
                        "\"telecontrol_port\": \"" + telecontrol_.path() + "\"\n\"telemetry_port\": \"" +
                            telemetry_.path() + "\"\n");
        unit_ = std::make_unique<FakeUnit>(telemetry_, telecontrol_, [this](const Octets& request) {
            if (request.size() > 2 && request[2] == protocol::link_frame::kUplinkQuery) {
                const int n = ++uplinks_;
                return std::vector<Chunk>{
                    {frame(protocol::link_frame::kUplinkedCommand,
                           {0xAA, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n & 0xFF), 0x00, 0x00}),
                     0}};
            }
            return tavik_test::healthy_unit_answer(request);
        });
        service_ = std::make_unique<Child>(service_path, std::vector<std::string>{}, dir_.path());
    }

    ~Round()
    {
        // SIGKILL also ends a console that is still held by SIGSTOP; SIGTERM would stay pending
        // until the console was continued.
        for (Console& c : consoles_) {
            if (c.child) {
                c.child->signal(SIGKILL);
            }
        }
    }

    std::string failure;

    bool start()
    {
        if (!service_->wait_output("S_COMM UART initialized", 10000)) {
            return fail("the service did not open its lines: " + service_->err());
        }
        checker_ = std::make_unique<Checker>();
        // Up to 50 tries of 200 ms, about 10 s in all. Early queries may go out before the two
        // participants have discovered each other, so a single unanswered one proves nothing.
        for (int i = 0; i < 50; ++i) {
            if (checker_->ask(checker_->latest(), 200ms)) {
                // The flood begins only after a first answer, so a service that never came up is
                // not mistaken for one that failed under load.
                flooder_ = std::make_unique<Child>(self_path, std::vector<std::string>{"flooder", "1"}, dir_.path());
                return true;
            }
        }
        return fail("the service never answered the checker");
    }

    // A new console, returned once it takes the flood's replies.
    Console& console(bool wait_taking = true, const char* kind = "console")
    {
        consoles_.push_back({std::make_unique<Child>(self_path, std::vector<std::string>{kind}, dir_.path())});
        Console& c = consoles_.back();
        // "Telemetry telemetry" is topic and type as run_console prints them, so a match proves
        // that this reader is being served. On a time-out the console is still returned and the
        // variant carries on; the recorded failure decides the round afterwards.
        if (wait_taking && !c.child->wait_output("Telemetry telemetry", 10000)) {
            fail("a new console took nothing within 10 s");
        }
        return c;
    }
    // SIGSTOP freezes the whole process: the reader does not leave the bus, it just stops taking
    // and acknowledging messages.
    void stall(Console& c)
    {
        c.child->signal(SIGSTOP);
        c.stopped = true;
    }
    void resume(Console& c)
    {
        c.child->signal(SIGCONT);
        c.stopped = false;
    }
    // A stopped process acts on SIGTERM only once it is continued, so it is resumed first. SIGKILL
    // needs no resume and takes the reader away in the middle of its stall, without a goodbye on
    // the bus.
    void end(Console& c, int signum)
    {
        if (c.stopped && signum != SIGKILL) {
            resume(c);
        }
        c.child->signal(signum);
        c.child->wait_exit(5000);
        c.gone = true;
    }
    void kill_flooder()
    {
        flooder_->signal(SIGKILL);
        flooder_->wait_exit(5000);
    }
    // Both bounds are included. The generator is seeded per round, so the timing differs from
    // round to round.
    int jitter(int from_ms, int to_ms) { return std::uniform_int_distribution<int>(from_ms, to_ms)(rng_); }

    // The round's verdict: answered, every reader present served, stopped in time.
    bool finish(const std::string& stacks_file)
    {
        // Stalled consoles count as present at the end: they are woken here and have to catch up
        // before the deadline below.
        for (Console& c : consoles_) {
            if (!c.gone && c.stopped) {
                resume(c);
            }
        }
        const int before = checker_->latest();
        const auto asked = Clock::now();
        if (!checker_->ask(before, 2000ms)) {
            return stacks(stacks_file, "the peer's request was not answered within 2 s");
        }
        answer_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - asked).count();
        // A reply numbered after `before` must reach every console still
        // there; a new one may need a moment to be discovered.
        char wanted[8];
        // One deadline shared by all consoles, not 10 s for each.
        const auto deadline = Clock::now() + 10s;
        for (Console& c : consoles_) {
            if (c.gone) {
                continue;
            }
            bool served = false;
            while (!served && Clock::now() < deadline) {
                // Read afresh on each pass, because the query below may have raised it. It is
                // already above `before`, so a match cannot be a publication from before this
                // check.
                const int latest = checker_->latest();
                std::snprintf(wanted, sizeof wanted, "%02X %02X", latest >> 8, latest & 0xFF);
                served = c.child->wait_output(std::string("Command command AA ") + wanted, 300);
                if (!served) {
                    // The result is not needed. The query only causes another publication, for a
                    // console that was not yet discovered when the last one went out.
                    checker_->ask(latest, 300ms);
                }
            }
            if (!served) {
                return stacks(stacks_file, "a console present at the end got no new publication within 10 s");
            }
        }
        const auto stop = Clock::now();
        // The consoles still present, and the flooder unless the variant killed it, keep running,
        // so the service has to stop under load.
        service_->signal(SIGTERM);
        const int status = service_->wait_exit(1500);
        stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop).count();
        if (status != 0) {
            return stacks(stacks_file,
                          "SIGTERM did not end the service with status 0 within 1.5 s (status " +
                              std::to_string(status) + ")");
        }
        // Checked even after status 0, since a sanitizer can be set to report an error and let the
        // program go on.
        for (const char* mark : {"Sanitizer", "runtime error:", "==ERROR"}) {
            if (service_->err().find(mark) != std::string::npos) {
                return fail("sanitizer report:\n" + service_->err());
            }
        }
        return true;
    }

    long long answer_ms = 0;
    long long stop_ms = 0;

private:
    // Keeps the first reason, as later failures are often its consequences. The constant false
    // lets a caller record and return in one statement.
    bool fail(const std::string& why)
    {
        if (failure.empty()) {
            failure = why;
        }
        return false;
    }
    bool stacks(const std::string& file, const std::string& why)
    {
        // Has to run while the service process still exists, hence before the round is destroyed.
        // The shell redirection starts the file anew, and the service's standard error is appended
        // after gdb has finished.
        const std::string cmd =
            "gdb -p " + std::to_string(service_->pid()) + " -batch -ex 'thread apply all bt' > '" + file + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        std::ofstream(file, std::ios::app) << "\n--- service stderr\n" << service_->err();
        return fail(why + (rc == 0 ? "; stacks in " : "; gdb failed, see ") + file);
    }

    // Members are destroyed in reverse order: consoles, flooder, checker and service go before the
    // unit, the pseudo-terminals and the directory they use. The counter stands before the unit,
    // whose answer function increments it.
    std::mt19937 rng_;
    TempDir dir_;
    Pty telecontrol_, telemetry_;
    std::atomic<int> uplinks_{0};
    std::unique_ptr<FakeUnit> unit_;
    std::unique_ptr<Child> service_;
    std::unique_ptr<Checker> checker_;
    std::unique_ptr<Child> flooder_;
    std::deque<Console> consoles_;  // references to its elements stay valid as it grows
};

// What happens to the readers in a round, after the flood has begun.
const std::map<std::string, std::function<void(Round&)>> VARIANTS = {
    {"stall_then_exit",
     [](Round& r) {
         Console& c = r.console();
         r.stall(c);
         std::this_thread::sleep_for(1s);
         // end resumes the console first, so it wakes with a backlog and is told to quit at once.
         r.end(c, SIGTERM);
     }},
    {"slow_then_exit",
     [](Round& r) {
         // A console that takes a message every 100 ms while the flood goes
         // on, so resends to it are queued, then quits.
         Console& c = r.console(true, "slow-console");
         std::this_thread::sleep_for(std::chrono::milliseconds(r.jitter(1000, 2500)));
         r.end(c, SIGTERM);
     }},
    {"leave_while_blocked",
     [](Round& r) {
         Console& c = r.console();
         r.stall(c);
         std::this_thread::sleep_for(std::chrono::milliseconds(r.jitter(200, 600)));
         r.end(c, SIGKILL);
     }},
    {"leave_at_timeout",
     [](Round& r) {
         Console& c = r.console();
         r.stall(c);
         // The spread puts the kill just before 3 s of stall in some rounds and just after it in
         // others.
         std::this_thread::sleep_for(std::chrono::milliseconds(r.jitter(2900, 3100)));
         r.end(c, SIGKILL);
     }},
    {"killed",
     [](Round& r) {
         Console& c = r.console();
         // No stall here: the reader dies while it is taking messages.
         std::this_thread::sleep_for(std::chrono::milliseconds(r.jitter(50, 300)));
         r.end(c, SIGKILL);
     }},
    {"killed_after_stall",
     [](Round& r) {
         Console& c = r.console();
         r.stall(c);
         std::this_thread::sleep_for(1s);
         r.end(c, SIGKILL);
     }},
    {"several_stalled",
     [](Round& r) {
         std::vector<Console*> all;
         for (int i = 0; i < 3; ++i) {
             all.push_back(&r.console());
         }
         // A second loop, so that all three are known to be taking messages before the first is
         // stalled. The pointers stay valid because the deque only grows at its end.
         for (Console* c : all) {
             r.stall(*c);
         }
         std::this_thread::sleep_for(1500ms);  // resumed at the end, then must be served
     }},
    {"killed_then_new",
     [](Round& r) {
         Console& c = r.console();
         r.stall(c);
         std::this_thread::sleep_for(500ms);
         r.end(c, SIGKILL);
         // The newcomer has to be served although its predecessor died with messages outstanding.
         // It stays, so finish checks it as well.
         r.console();
     }},
    {"kill_rejoin_cycles",
     [](Round& r) {
         for (int i = 0; i < 5; ++i) {
             Console& c = r.console();
             r.stall(c);
             std::this_thread::sleep_for(200ms);
             r.end(c, SIGKILL);
         }
         r.console();
     }},
    {"churn",
     [](Round& r) {
         const auto until = Clock::now() + 3s;
         while (Clock::now() < until) {
             // Not waiting for a first message lets the signal hit consoles that are still
             // starting up or being discovered.
             Console& c = r.console(false);
             std::this_thread::sleep_for(std::chrono::milliseconds(r.jitter(20, 300)));
             r.end(c, r.jitter(0, 1) == 0 ? SIGTERM : SIGKILL);
         }
         r.console();
     }},
    {"peer_killed",
     [](Round& r) {
         r.console();
         std::this_thread::sleep_for(std::chrono::milliseconds(r.jitter(100, 800)));
         // The console stays; from here on the checker's queries are the only requests, and their
         // answers must still reach it.
         r.kill_flooder();
     }},
};

// Returns 0 when every round passed, 1 when one failed, and 2 for arguments it cannot use, in
// which case no round is run.
int run_driver(int argc, char** argv)
{
    std::string service;
    std::vector<std::string> variants;
    int rounds = 10;
    std::string out = "/tmp";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--service" && i + 1 < argc) {
            char* absolute = ::realpath(argv[++i], nullptr);  // the rounds run in directories of their own
            // A path that cannot be resolved is kept as given. Freeing the null pointer is then a
            // no-op.
            service = absolute != nullptr ? absolute : argv[i];
            std::free(absolute);
        } else if (a == "--variant" && i + 1 < argc) {
            variants.push_back(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            const char* text = argv[++i];
            const auto [end, ec] = std::from_chars(text, text + std::strlen(text), rounds);
            // from_chars stops at the first character that does not fit, so "10x" yields 10 with
            // `end` at the x; the test for the terminator refuses it.
            if (ec != std::errc() || *end != '\0' || rounds < 1) {
                std::fprintf(stderr, "bus-stress: --rounds takes a whole number above 0, not %s\n", text);
                return 2;
            }
        } else if (a == "--out" && i + 1 < argc) {
            out = argv[++i];
        } else if (a == "--list") {
            for (const auto& v : VARIANTS) {
                std::printf("%s\n", v.first.c_str());
            }
            return 0;
        } else {
            std::fprintf(stderr,
                         "usage: bus-stress --service PATH [--variant NAME]... [--rounds N] [--out DIR] | --list\n");
            return 2;
        }
    }
    if (service.empty()) {
        std::fprintf(stderr, "bus-stress: --service PATH is needed\n");
        return 2;
    }
    if (variants.empty()) {
        for (const auto& v : VARIANTS) {
            variants.push_back(v.first);
        }
    }
    // Checked before the first round, so a misspelt name does not surface after minutes of work,
    // and VARIANTS.at below cannot throw.
    for (const std::string& v : variants) {
        if (VARIANTS.count(v) == 0) {
            std::fprintf(stderr, "bus-stress: no variant %s (--list)\n", v.c_str());
            return 2;
        }
    }
    int passed = 0;
    int failed = 0;
    struct Tally {
        int rounds = 0;
        int failed = 0;
        std::vector<long long> ms;
    };
    std::vector<std::pair<std::string, Tally>> tallies;
    for (const std::string& v : variants) {
        tallies.push_back({v, {}});
        // Valid until the next push_back, which comes only with the next variant.
        Tally& tally = tallies.back().second;
        for (int n = 1; n <= rounds; ++n) {
            const auto start = Clock::now();
            // A new Round for each pass, so nothing carries over. With process id 1000, round 2
            // gets the seed 2 * 7919 + 1000 = 16838.
            Round round(service, n * 7919 + static_cast<int>(::getpid()));
            const std::string stacks =
                out + "/bus-stress-" + v + "-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".stacks";
            bool ok = round.start();
            if (ok) {
                VARIANTS.at(v)(round);
                // A variant can only record its failure, so that is tested first; finish is then
                // skipped.
                ok = round.failure.empty() && round.finish(stacks);
            }
            // Covers construction, start, variant and verdict. The teardown comes at the end of
            // the loop body and is not counted.
            const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            ++tally.rounds;
            tally.failed += ok ? 0 : 1;
            tally.ms.push_back(ms);
            if (ok) {
                ++passed;
                std::printf("%s round %d: pass in %lld ms (answer %lld ms, stop %lld ms)\n", v.c_str(), n, ms,
                            round.answer_ms, round.stop_ms);
            } else {
                ++failed;
                std::printf("%s round %d: FAIL in %lld ms: %s\n", v.c_str(), n, ms, round.failure.c_str());
            }
            std::fflush(stdout);
        }
    }
    // The table: one line a variant, parsed by scripts/stress.
    for (auto& [name, tally] : tallies) {
        std::sort(tally.ms.begin(), tally.ms.end());
        // Failed rounds count in the median too. With an even number it is the upper of the middle
        // two: of 10 rounds, the sixth fastest.
        std::printf("variant %s: %d rounds, %d failed, median round %lld ms\n", name.c_str(), tally.rounds,
                    tally.failed, tally.ms.empty() ? 0 : tally.ms[tally.ms.size() / 2]);
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    char path[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    // readlink does not terminate the string, so its length is taken from n. If the link cannot be
    // read, argv[0] has to do.
    self_path = n > 0 ? std::string(path, static_cast<size_t>(n)) : argv[0];
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "console") {
        return run_console(std::chrono::milliseconds(0));
    }
    if (mode == "slow-console") {
        return run_console(std::chrono::milliseconds(100));
    }
    // Without a period the word falls through to the driver, which prints the usage and returns 2.
    if (mode == "flooder" && argc > 2) {
        int period_ms = 0;
        const auto [end, ec] = std::from_chars(argv[2], argv[2] + std::strlen(argv[2]), period_ms);
        if (ec != std::errc() || *end != '\0' || period_ms < 0) {
            std::fprintf(stderr, "bus-stress flooder: a period in ms, not %s\n", argv[2]);
            return 2;
        }
        return run_flooder(period_ms);
    }
    // Only the driver gets here, before it creates its first child or bus participant.
    tavik_test::isolate_process_bus();
    return run_driver(argc, argv);
}
