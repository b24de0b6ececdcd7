// A termination signal ends the service with status 0 within 1.5 s, in every
// state it can be in: idle, under a flood, with a silent unit, on a
// telemetry line that takes nothing, with a reader of its replies that
// stopped taking them, with its lines lost, and while its bus participant
// is slow to come up.
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <sys/stat.h>

namespace {

using tavik_test::Child;
using tavik_test::Chunk;
using tavik_test::FakeUnit;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;

enum class State { idle, flood, unit_silent, telemetry_stalled, reader_stopped, lines_lost, slow_start };

struct StopCase {
    const char* name;
    State state;
    friend void PrintTo(const StopCase& c, std::ostream* os) { *os << c.name; }
};

constexpr int kExitBoundMs = 1500;

class StopIn : public ::testing::TestWithParam<StopCase> {
protected:
    TempDir dir;
    Pty telecontrol, telemetry;
    std::unique_ptr<FakeUnit> unit;
    std::vector<std::unique_ptr<Child>> peers;

    Child& peer(const std::vector<std::string>& args)
    {
        peers.push_back(std::make_unique<Child>(BUS_PROBE_PATH, args, dir.path()));
        return *peers.back();
    }
    void healthy_unit()
    {
        unit = std::make_unique<FakeUnit>(telemetry, telecontrol,
                                          [](const Octets& r) { return tavik_test::healthy_unit_answer(r); });
    }
};

TEST_P(StopIn, TerminationEndsTheServiceWithStatusZeroWithinItsBound)
{
    const State state = GetParam().state;
    dir.write_file("Tavik.json",
                   "\"telecontrol_port\": \"" + telecontrol.path() + "\"\n\"telemetry_port\": \"" + telemetry.path() +
                       "\"\n");
    std::vector<std::string> env;
    if (state == State::slow_start) {
        // Fast DDS reads its profiles file as the participant is made: a FIFO
        // that nobody writes holds it there, as a hung mount would.
        const std::string fifo = dir.path() + "/profiles.xml";
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        env = tavik_test::profiles_file_environment(fifo);
    }
    if (state == State::unit_silent) {
        unit = std::make_unique<FakeUnit>(telemetry, telecontrol, [](const Octets&) { return std::vector<Chunk>{}; });
    } else if (state != State::telemetry_stalled) {
        healthy_unit();
    }
    Child service(TAVIK_SERVICE_PATH, {}, dir.path(), env);
    ASSERT_TRUE(service.wait_output("S_COMM UART initialized", 5000)) << service.err();

    switch (state) {
    case State::slow_start:
        ASSERT_FALSE(service.wait_output("krellix", 300)) << "the participant came up: " << service.out();
        break;
    case State::idle:
        ASSERT_EQ(peer({"probe", "20"}).wait_exit(30000), 0) << "the service never answered";
        break;
    case State::flood:
    case State::unit_silent:
        peer({"flood", "1000000000"});
        ASSERT_TRUE(unit->wait_requests(20, 20000)) << "the flood did not reach the unit";
        break;
    case State::telemetry_stalled:
        // Nobody reads the telemetry line: each frame write waits for its deadline.
        peer({"telemetry", "400"});
        ASSERT_TRUE(service.wait_output("S_COMM write failed: Connection timed out", 20000, true)) << service.err();
        break;
    case State::reader_stopped: {
        // A reader of the replies that stops taking them while they flow.
        Child& console = peer({"listen", "120"});
        peer({"flood", "1000000000"});
        ASSERT_TRUE(unit->wait_requests(100, 20000));
        console.signal(SIGSTOP);
        const size_t seen = unit->request_count();
        ASSERT_TRUE(unit->wait_requests(seen + 600, 20000)) << "the service stopped serving";
        break;
    }
    case State::lines_lost:
        ASSERT_EQ(peer({"probe", "20"}).wait_exit(30000), 0) << "the service never answered";
        unit.reset();
        telecontrol.close_master();
        telemetry.close_master();
        peer({"flood", "1000000000"});
        ASSERT_TRUE(service.wait_output("line lost", 20000, true)) << service.err();
        break;
    }

    const auto start = std::chrono::steady_clock::now();
    service.signal(SIGTERM);
    const int status = service.wait_exit(10000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    std::printf("stop %s: status %d after %lld ms\n", GetParam().name, status, static_cast<long long>(took.count()));
    EXPECT_EQ(status, 0) << service.err();
    EXPECT_LE(took.count(), kExitBoundMs);
    for (const char* mark : {"Sanitizer", "runtime error:", "==ERROR"}) {
        EXPECT_EQ(service.err().find(mark), std::string::npos) << service.err();
    }
    // An orderly stop is no failure: a healthy unit's exchanges cut short by
    // it leave no line behind (the requests it did not serve are counted on
    // standard output instead).
    if (state == State::idle || state == State::flood || state == State::reader_stopped) {
        EXPECT_EQ(service.err(), "");
    }
}

INSTANTIATE_TEST_SUITE_P(States, StopIn,
                         ::testing::Values(StopCase{"idle", State::idle}, StopCase{"flood", State::flood},
                                           StopCase{"unit_silent", State::unit_silent},
                                           StopCase{"telemetry_stalled", State::telemetry_stalled},
                                           StopCase{"reader_stopped", State::reader_stopped},
                                           StopCase{"lines_lost", State::lines_lost},
                                           StopCase{"slow_start", State::slow_start}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
