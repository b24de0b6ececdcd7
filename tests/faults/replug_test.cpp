// The unit unplugged mid-run and plugged back in: scomm-sim killed (its
// pseudo-terminal masters close as on an unplugged unit), then a new one on
// the same link paths with new pseudo-terminal numbers.
#include "FaultRig.h"

#include <gtest/gtest.h>

namespace {

using tavik_faults::occurrences;
using tavik_faults::PeerRun;
using tavik_faults::Rig;

const std::vector<std::string> kLinks = {"--telemetry-link", "{dir}/tm", "--telecontrol-link", "{dir}/tc"};

TEST(Replug, LossIsReportedOnceRefusedUntilBackThenServedAgain)
{
    Rig rig(kLinks);
    const std::string tm = rig.dir() + "/tm";
    const std::string tc = rig.dir() + "/tc";
    ASSERT_NE(rig.service().out().find("S_COMM UART initialized: telec=" + tc + " telem=" + tm), std::string::npos)
        << "the service opens the links, not the pseudo-terminals behind them";

    // Served while plugged in: a query, then a command.
    PeerRun r = rig.peer({"--json", "--timeout", "20000", "request-telemetry"}, 30000);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.replies, 1);
    r = rig.peer({"--timeout", "20000", "command", "0A", "0B", "0C"}, 30000);
    ASSERT_EQ(r.status, 0) << r.err;
    rig.wait_quiet(300);
    const int queries_before = rig.received_count("telemetry-query");
    ASSERT_EQ(rig.received_count("command"), 1);
    EXPECT_EQ(rig.service().err(), "");

    rig.kill_sim();

    // The next request finds the line gone: one loss line. Retried only if
    // the peer's request was lost on the bus (fixed 1 s discovery).
    const std::string lost = "S_COMM telemetry line lost (" + tm + "): ";
    for (int i = 0; i < 3 && occurrences(rig.service().err(), lost) == 0; ++i) {
        r = rig.peer({"--no-probe", "--timeout", "1000", "request-telemetry"}, 20000);
        EXPECT_NE(r.status, 0) << "no reply without the unit";
        rig.service().wait_output(lost, 1000, true);
    }
    ASSERT_EQ(occurrences(rig.service().err(), lost), 1) << rig.service().err();

    // Further requests are refused, the loss is not reported again.
    for (int i = 0; i < 3 && occurrences(rig.service().err(), "S_COMM not available\n") < 2; ++i) {
        rig.peers({{"--no-probe", "command", "01"}, {"--no-probe", "--timeout", "1000", "request-telemetry"}}, 20000);
        rig.service().wait_output("S_COMM not available\n", 1000, true);
    }
    EXPECT_GE(occurrences(rig.service().err(), "S_COMM not available\n"), 2) << rig.service().err();
    EXPECT_EQ(occurrences(rig.service().err(), "line lost"), 1) << rig.service().err();
    EXPECT_EQ(rig.service().out().find("S_COMM lines restored"), std::string::npos);

    // Plugged back in: new pseudo-terminals behind the same links.
    // Requests coming sooner than a second after the last reopen try are
    // refused; the peer sends each request once, so it is asked again.
    rig.start_sim(kLinks, "sim2.log");
    r = PeerRun{};
    for (int run = 0; run < 5 && r.status != 0; ++run) {
        r = rig.peer({"--json", "--timeout", "5000", "request-telemetry"}, 30000);
    }
    ASSERT_EQ(r.status, 0) << r.err << rig.service().err();
    EXPECT_EQ(r.replies, 1);
    EXPECT_EQ(occurrences(rig.service().out(), "S_COMM lines restored: telec=" + tc + " telem=" + tm + "\n"), 1)
        << rig.service().out();
    EXPECT_NE(rig.sim_log("sim2.log").find("TX unit-telemetry 0xF0"), std::string::npos)
        << "the reply came from the new unit";
    r = rig.peer({"--timeout", "20000", "command", "0D"}, 30000);
    EXPECT_EQ(r.status, 0) << r.err;
    rig.wait_quiet(300, "sim2.log");
    EXPECT_EQ(rig.received_count("command", "sim2.log"), 1);

    // Two commands executed, the failed query at the loss later followed by
    // answered ones, nothing rejected.
    const auto stats = rig.statistics();
    ASSERT_FALSE(stats.empty()) << rig.service().out();
    SCOPED_TRACE(rig.service().err());
    EXPECT_EQ(stats.at("sendCmderCnt"), 2);
    EXPECT_EQ(stats.at("sendCmderErrCnt"), 0);
    EXPECT_GE(stats.at("sendCmderSuccessCnt"), 2);
    EXPECT_EQ(stats.at("sendGetSelfTelemCmderCnt"), 0);
    EXPECT_EQ(stats.at("sendTelemCnt"), 0);
    EXPECT_EQ(stats.at("scommHeaderErrCnt"), 0);
    EXPECT_EQ(stats.at("scommCheckErrCnt"), 0);
    EXPECT_EQ(stats.at("scommResIDErrCnt"), 0);
    EXPECT_GE(queries_before, 1);

    EXPECT_EQ(rig.stop_service(), 0);
}

}  // namespace
