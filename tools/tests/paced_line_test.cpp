// scomm-sim --pace on real pseudo-terminals, driven from the service's side:
// no reply octet comes before the line could have carried it. Only lower
// bounds are checked; how close the simulator keeps to the wire is measured
// by scomm-sim-alone, not asserted.
#include "SimRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace {

using scomm_test::Exchange;
using scomm_test::SimRig;
using scomm_test::wire_time;

// Every read of the reply: by then the line has carried the request and the
// octets read, one after another.
void expect_never_early(const Exchange& x, size_t request_octets, int baud, std::chrono::nanoseconds extra,
                        const std::string& what)
{
    ASSERT_TRUE(x.ok) << what << ": " << x.error;
    for (const auto& [at, octets] : x.reads) {
        ASSERT_GE(at - x.written, wire_time(request_octets + octets, baud) + extra)
            << what << ": " << octets << " reply octets read after " << (at - x.written).count() << " ns";
    }
    EXPECT_GE(x.last - x.written, wire_time(request_octets + x.reply_octets, baud) + extra) << what;
}

TEST(PacedLine, NoReplyOctetBeforeItsWireTime)
{
    struct Case {
        int baud;
        int rounds;
    };
    for (const Case c : {Case{115200, 5}, Case{9600, 1}}) {
        SimRig sim(SCOMM_SIM_PATH, {"--pace", "--baud", std::to_string(c.baud)}, 10);
        ASSERT_TRUE(sim.ready()) << sim.error();
        for (const scomm_test::Request& q : scomm_test::requests()) {
            for (int i = 0; i < c.rounds; ++i) {
                const Exchange x = sim.exchange(q.frame, 5000);
                expect_never_early(x, q.frame.size(), c.baud, {},
                                   std::string(q.name) + " at " + std::to_string(c.baud));
            }
        }
    }
}

// Faults under pacing: a delay adds to the deadline, injected noise takes
// its own time on the line before the frame, and a split reply's pieces
// still keep to the line rate.
TEST(PacedLine, FaultsKeepToTheLine)
{
    using namespace std::chrono_literals;
    struct Case {
        std::vector<std::string> args;
        std::chrono::nanoseconds extra;
    };
    const Case cases[] = {
        {{"--delay", "20"}, 20ms},
        {{"--garbage", "16"}, 0ns},
        {{"--split", "4:0"}, 0ns},
    };
    const scomm_test::Request& query = scomm_test::requests()[0];
    for (const Case& c : cases) {
        std::vector<std::string> args = {"--pace", "--baud", "115200"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SimRig sim(SCOMM_SIM_PATH, args);
        ASSERT_TRUE(sim.ready()) << sim.error();
        for (int i = 0; i < 3; ++i) {
            expect_never_early(sim.exchange(query.frame, 5000), query.frame.size(), 115200, c.extra, c.args.front());
        }
    }
}

// At 9600 baud a command frame is 23 ms on the wire. The service's side
// closed 5 ms into it (a service killed) cuts it: the unit gets its
// beginning only, executes nothing, and takes the next frame, a query from
// the service back 200 ms later (a restart takes seconds), by its sync pair.
TEST(PacedLine, AFrameCutByTheClosingServiceIsNotExecuted)
{
    const scomm::Octets& command = scomm_test::requests()[2].frame;
    const scomm::Octets& query = scomm_test::requests()[0].frame;
    ASSERT_EQ(command[2], scomm::type::command);
    for (const bool cut : {false, true}) {
        std::vector<std::string> args = {"--pace", "--baud", "9600"};
        if (cut) {
            args.push_back("--cut-on-close");
        }
        SimRig sim(SCOMM_SIM_PATH, args);
        ASSERT_TRUE(sim.ready()) << sim.error();
        ASSERT_TRUE(sim.write_request(command));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(sim.reopen_telemetry()) << sim.error();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        // Without the cut the whole command arrives and is answered first.
        const scomm_test::Exchange e = sim.exchange(query, 5000, cut ? 1 : 2);
        ASSERT_TRUE(e.ok) << e.error;
        const size_t telemetry_reply = 56;  // 50 data octets
        const size_t execution_report = 8;
        EXPECT_EQ(e.reply_octets, cut ? telemetry_reply : execution_report + telemetry_reply)
            << (cut ? "with" : "without") << " --cut-on-close";
    }
}

// Two requests written at once: the second is received only after the first
// has come in, and the second reply goes out only after the first has gone.
TEST(PacedLine, BackToBackRequestsShareTheLine)
{
    SimRig sim(SCOMM_SIM_PATH, {"--pace", "--baud", "115200"}, 10);
    ASSERT_TRUE(sim.ready()) << sim.error();
    const scomm_test::Request& query = scomm_test::requests()[0];
    scomm::Octets two = query.frame;
    two.insert(two.end(), query.frame.begin(), query.frame.end());
    const Exchange x = sim.exchange(two, 5000, 2);
    ASSERT_TRUE(x.ok) << x.error;
    EXPECT_EQ(x.reply_octets, 2 * 56U);
    // The second reply cannot start before the second request is in, nor
    // before the first reply has left: the later of the two bounds.
    const auto second_in = wire_time(2 * query.frame.size(), 115200);
    const auto first_out = wire_time(query.frame.size() + 56, 115200);
    EXPECT_GE(x.last - x.written, std::max(second_in, first_out) + wire_time(56, 115200));
    expect_never_early(x, query.frame.size(), 115200, {}, "two queries");
}

}  // namespace
