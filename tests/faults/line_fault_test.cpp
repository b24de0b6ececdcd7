// Faults at the line, end to end: scomm-sim injects them into its replies,
// the real tavik-service handles them, tavik-peer sends the requests. What
// is checked: the service stays up, prints one line per rejected reply,
// counts what it saw, and no request waits longer than the reply wait allows.
#include "FaultRig.h"
#include "RtpsIsolation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace {

using tavik_faults::occurrences;
using tavik_faults::PeerRun;
using tavik_faults::Received;
using tavik_faults::Rig;

// Added to every bound taken from the wait logic: a loaded machine
// schedules the service, the simulator and the bus late.
constexpr int kSlackMs = 400;

enum class Outcome {
    answered,  // a good frame comes within the wait: the request is served
    silent,    // nothing within the 100 ms wait for the first octet
    rejected,  // octets come, but no frame the service takes
};

struct LineFault {
    const char* name;
    std::vector<std::string> sim_args;
    Outcome outcome;
    const char* report = "";     // stderr line of each rejected reply
    const char* counter = "";    // the counter of those lines
    bool once_per_reply = true;  // else at least once per reply
    int queries = 3;             // telemetry queries: three unanswered ones give the streak line
    int commands = 2;
    int handling_ms = 0;  // longest handling of a request by the wait logic; 0: not measured
    bool spaced = false;  // one request at a time (late replies)
    bool noise = false;   // noise before the frame: "Frame header not found" at most once a reply
    bool cut = false;     // the reply trickles slower than the line: each wait ends at its bound
};

// The whole reply wait at 115200: 100 ms for the first octet, 512 octets on
// the wire (45 ms), 0.5 s of silence.
constexpr int kWaitBoundMs = 100 + 45 + 500;

std::ostream& operator<<(std::ostream& os, const LineFault& c)
{
    return os << c.name;
}

const LineFault kCases[] = {
    // Nothing comes: the wait ends at the 100 ms for the first octet.
    {"NoAnswer", {"--no-answer"}, Outcome::silent, "", "", true, 3, 2, 100},
    // Within the wait: served as usual.
    {"DelayWithinWait", {"--delay", "40"}, Outcome::answered, "", "", true, 3, 2, 100 + 40},
    // Past the wait. One request at a time: a late reply would be taken as
    // the answer to a request already waiting. 150 ms alone is past the
    // 100 ms only if the service is never 50 ms late: a service the machine
    // schedules late finds the reply there when it looks and takes it, as
    // it should. So the unit holds each reply until the service has ended
    // its wait (the test lets it out then); the late reply then lies in the
    // service's input until the next request discards it.
    {"DelayPastWait", {"--delay", "150", "--hold-replies"}, Outcome::silent, "", "", true, 1, 1, 0, true},
    // A rejected frame: reading goes on until 0.5 s of silence.
    {"CorruptChecksum",
     {"--corrupt-checksum"},
     Outcome::rejected,
     "Checksum error: calc=0x",
     "scommCheckErrCnt",
     true,
     3,
     2,
     100 + 500},
    // Judged once the last piece is in (each piece before is incomplete).
    // Pieces 150 ms apart come slower than the line carries octets: the wait
    // ends at its bound, not after the silence that would follow.
    {"CorruptChecksumSplit",
     {"--corrupt-checksum", "--split", "3:150"},
     Outcome::rejected,
     "Checksum error: calc=0x",
     "scommCheckErrCnt",
     true,
     3,
     2,
     kWaitBoundMs,
     false,
     false,
     true},
    {"UnknownType",
     {"--unknown-type"},
     Outcome::rejected,
     "Unknown command ID: 0x3c\n",
     "scommResIDErrCnt",
     true,
     3,
     2,
     100 + 500},
    // Short noise: the frame behind it is found.
    {"ShortGarbage", {"--garbage", "16"}, Outcome::answered, "", "", true, 3, 2, 100, false, true},
    // Noise that fills the 512-octet buffer: the frame never fits. The noise
    // may come in one read or several, each judged.
    {"GarbageFillsBuffer",
     {"--garbage", "600"},
     Outcome::rejected,
     "Frame header not found\n",
     "scommHeaderErrCnt",
     false,
     3,
     2,
     100 + 500,
     false,
     true},
    {"Split", {"--split", "4:100"}, Outcome::answered, "", "", true, 3, 2, 100 + 3 * 100},
    // The second half comes after the 0.5 s of silence that ends the wait: a
    // reply cut off, said once. One request at a time: the late half is
    // discarded before the next request (it is still in the simulator's
    // queue for 0.9 s, shorter than the quiet that spaces the requests).
    {"SplitPastSilence", {"--split", "2:900"}, Outcome::rejected, "Reply incomplete: ", "", true, 2, 1, 0, true},
};

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

// What a peer run says it sent: "request-telemetry: 2 requests sent (1
// repeat ...)" (a query unanswered for 2 s is asked again); a command is
// sent once.
int requests_sent(const PeerRun& r)
{
    const std::string said = "request-telemetry: ";
    const size_t at = r.err.find(said);
    return at == std::string::npos ? 1 : std::max(1, std::atoi(r.err.c_str() + at + said.size()));
}

class LineFaults : public ::testing::TestWithParam<LineFault> { };

TEST_P(LineFaults, ServiceStaysUpReportsAndCountsEachReply)
{
    const LineFault& c = GetParam();
    Rig rig(c.sim_args);

    const std::vector<std::string> query = {"--json", "--no-probe", "--timeout",
                                            c.outcome == Outcome::answered ? "3000" : "1200", "request-telemetry"};
    const std::vector<std::string> command = {"--no-probe", "command", "0A", "0B", "0C"};
    // --no-probe sends once after 1 s. On a loaded machine discovery can take
    // longer: a request is then lost, or delivered late. What the unit saw
    // decides what is due; a kind the unit never saw is sent again.
    int replies = 0;
    int sent = 0;            // requests the peers sent
    std::string peer_lines;  // what they said (other services, other readers)
    for (int round = 0; round < 3; ++round) {
        std::vector<std::vector<std::string>> runs;
        if (rig.received_count("telemetry-query") == 0) {
            runs.insert(runs.end(), c.queries, query);
        }
        if (rig.received_count("command") == 0) {
            runs.insert(runs.end(), c.commands, command);
        }
        if (runs.empty()) {
            break;
        }
        // Without late replies, requests may come together: the service
        // ends each one before it takes the next.
        std::vector<PeerRun> results;
        if (c.spaced) {
            for (const auto& run : runs) {
                results.push_back(rig.peer(run, 20000));
                rig.wait_quiet();
                // A held reply goes out once the service has ended the wait
                // of its request: the statistics line is printed under the
                // request lock, so after the request the unit got.
                if (rig.held_replies() > 0) {
                    ASSERT_FALSE(rig.statistics().empty()) << rig.service().out();
                    ASSERT_TRUE(rig.release_held_replies(5000)) << rig.sim_log();
                }
            }
        } else {
            results = rig.peers(runs, 20000);
        }
        for (const PeerRun& r : results) {
            replies += r.replies;
            sent += requests_sent(r);
            peer_lines += r.err;
        }
        rig.wait_quiet();
    }
    const int q = rig.received_count("telemetry-query");
    const int n = rig.received_count("command");
    ASSERT_GE(q, 1) << rig.sim_log();
    ASSERT_GE(n, 1) << rig.sim_log();
    // Each run sends its request once: more at the unit came from a peer of
    // another bus, which every count below would then blame on the service.
    const int at_unit = static_cast<int>(rig.received().size());
    ASSERT_LE(at_unit, sent) << "requests this test did not send reached the service: another bus on port base "
                             << tavik_test::rtps_port_base() << "?\n"
                             << rig.sim_log() << "peers:\n"
                             << peer_lines;

    const auto stats = rig.statistics();
    ASSERT_FALSE(stats.empty()) << rig.service().out();
    const std::string err = rig.service().err();
    // Every request and reply with its time, as the unit saw them.
    SCOPED_TRACE("stderr:\n" + err + "stdout:\n" + rig.service().out() + "unit:\n" + rig.sim_log() + "peers:\n" +
                 peer_lines);
    std::printf("%s: unit saw %d queries and %d commands, %d telemetry replies on the bus, %d stderr lines\n", c.name,
                q, n, replies, static_cast<int>(lines_of(err).size()));

    EXPECT_EQ(stats.at("sendCmderCnt"), n);
    EXPECT_EQ(stats.at("sendTelemCnt"), 0);
    EXPECT_EQ(occurrences(err, "Command execution failed"), 0) << "the unit executed every command";

    switch (c.outcome) {
    case Outcome::answered:
        // Every peer is Quenta_Node and takes any reply addressed to it, so
        // only "some came" holds across peers running together.
        EXPECT_GE(replies, 1);
        EXPECT_EQ(stats.at("sendGetSelfTelemCmderCnt"), 0);
        EXPECT_EQ(occurrences(err, "Multiple telemetry queries failed"), 0);
        EXPECT_EQ(stats.at("sendCmderErrCnt"), 0);
        EXPECT_GE(stats.at("sendCmderSuccessCnt"), n);
        break;
    case Outcome::silent:
        EXPECT_EQ(replies, 0);
        EXPECT_EQ(stats.at("sendGetSelfTelemCmderCnt"), q) << "queries in a row without reply";
        EXPECT_EQ(occurrences(err, "Multiple telemetry queries failed\n"), std::max(0, q - 2));
        EXPECT_EQ(stats.at("sendCmderErrCnt"), n);
        EXPECT_EQ(stats.at("sendCmderSuccessCnt"), 0);
        EXPECT_EQ(occurrences(err, "Command timeout (100ms)\n"), n);
        break;
    case Outcome::rejected:
        EXPECT_EQ(replies, 0);
        // Octets came in every wait: commands count as succeeded, queries
        // not as failed.
        EXPECT_EQ(stats.at("sendCmderSuccessCnt"), n);
        EXPECT_EQ(stats.at("sendCmderErrCnt"), 0);
        EXPECT_EQ(stats.at("sendGetSelfTelemCmderCnt"), 0);
        EXPECT_EQ(occurrences(err, "Multiple telemetry queries failed"), 0);
        if (c.once_per_reply) {
            EXPECT_EQ(occurrences(err, c.report), q + n);
        } else {
            EXPECT_GE(occurrences(err, c.report), q + n);
        }
        break;
    }
    const std::string cut_line = "Reply wait cut off after " + std::to_string(kWaitBoundMs) + " ms: ";
    EXPECT_EQ(occurrences(err, cut_line), c.cut ? q + n : 0);

    // Each rejection counter matches its lines; only the case's own moves
    // (noise ahead of a frame may be judged once before the frame is in).
    const std::pair<const char*, const char*> rejections[] = {{"scommHeaderErrCnt", "Frame header not found\n"},
                                                              {"scommCheckErrCnt", "Checksum error: calc=0x"},
                                                              {"scommResIDErrCnt", "Unknown command ID: 0x"}};
    for (const auto& [counter, line] : rejections) {
        EXPECT_TRUE(tavik_faults::lines_fit_count(occurrences(err, line), stats.at(counter)))
            << counter << " " << stats.at(counter) << ", lines " << occurrences(err, line);
        if (std::string(counter) == c.counter) {
            continue;
        }
        if (c.noise && std::string(counter) == "scommHeaderErrCnt") {
            EXPECT_LE(stats.at(counter), q + n) << counter;
        } else {
            EXPECT_EQ(stats.at(counter), 0) << counter;
        }
    }

    // Nothing else on stderr.
    for (const std::string& line : lines_of(err)) {
        const bool known = line == "Command timeout (100ms)" || line == "Multiple telemetry queries failed" ||
            (*c.report != '\0' && (line + "\n").rfind(c.report, 0) == 0) ||
            (c.noise && line == "Frame header not found") || (c.cut && line.rfind(cut_line, 0) == 0);
        EXPECT_TRUE(known) << "unexpected: " << line;
    }

    // The requests were sent together, so some waited while another was
    // handled: the shortest step between two requests the unit saw bounds
    // the handling of one (a request delivered late makes a step longer,
    // never shorter).
    if (c.handling_ms > 0) {
        const std::vector<Received> rx = rig.received();
        ASSERT_GE(rx.size(), 2u);
        double shortest_ms = 1e9;
        for (size_t i = 0; i + 1 < rx.size(); ++i) {
            shortest_ms = std::min(shortest_ms, (rx[i + 1].at - rx[i].at) * 1000.0);
        }
        EXPECT_LE(shortest_ms, c.handling_ms + kSlackMs) << rig.sim_log();
    }

    EXPECT_EQ(rig.stop_service(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sim, LineFaults, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LineFault>& info) { return info.param.name; });

// Continuous noise: the wait ends at a full buffer or after 0.5 s of
// silence, whichever comes first, however long the unit goes on.
TEST(LineWait, ContinuousNoiseEndsTheWaitAtAFullBuffer)
{
    Rig rig({"--garbage", "1500"});
    const std::vector<std::string> command = {"--no-probe", "command", "01"};
    for (int round = 0; round < 3 && rig.received_count("command") < 3; ++round) {
        rig.peers(std::vector<std::vector<std::string>>(3 - rig.received_count("command"), command), 20000);
        rig.wait_quiet();
    }
    const std::vector<Received> rx = rig.received();
    ASSERT_EQ(rx.size(), 3u) << rig.sim_log();
    // Sent together: see LineFaults for why the shortest step is the measure.
    const double shortest_ms = std::min(rx[1].at - rx[0].at, rx[2].at - rx[1].at) * 1000.0;
    EXPECT_LE(shortest_ms, 100 + 500 + kSlackMs) << rig.sim_log();
    const auto stats = rig.statistics();
    ASSERT_FALSE(stats.empty());
    EXPECT_GE(stats.at("scommHeaderErrCnt"), 3) << rig.service().err() << rig.sim_log();
    EXPECT_TRUE(tavik_faults::lines_fit_count(occurrences(rig.service().err(), "Frame header not found\n"),
                                              stats.at("scommHeaderErrCnt")))
        << rig.service().err();
    EXPECT_EQ(rig.stop_service(), 0);
}

// A seeded mix of faults over many requests: every one reaches the unit,
// and the counters add up with what the simulator says it injected. Delay
// is left out: a late reply lands in the next request's wait, and what that
// request then counts depends on timing.
TEST(FaultMix, SeededFaultsAddUpWithTheSimulatorLog)
{
    constexpr int N = 20;
    Rig rig({"--fault-rate", "0.5", "--seed", "7", "--no-answer", "--corrupt-checksum", "--unknown-type", "--garbage",
             "16", "--split", "3:20"});
    for (int round = 0; round < 3 && rig.received_count("command") == 0; ++round) {
        rig.peer({"--no-probe", "--count", std::to_string(N), "command", "0A", "0B"}, 30000);
        rig.wait_quiet();
    }
    const int n = rig.received_count("command");
    ASSERT_EQ(n, N) << rig.sim_log();

    // "FAULT <fault> on execution-report", one per faulted reply.
    std::map<std::string, int> injected;
    std::istringstream log(rig.sim_log());
    std::string line;
    while (std::getline(log, line)) {
        const size_t at = line.find(" FAULT ");
        const size_t on = line.find(" on ");
        if (at != std::string::npos && on != std::string::npos) {
            const std::string fault = line.substr(at + 7, on - at - 7);
            ++injected[fault.substr(0, fault.find(' '))];
        }
    }
    int total = 0;
    for (const auto& [fault, count] : injected) {
        total += count;
    }
    ASSERT_GT(total, 0) << rig.sim_log();
    ASSERT_LT(total, N) << "some replies are not faulted at rate 0.5";

    const auto stats = rig.statistics();
    ASSERT_FALSE(stats.empty());
    const std::string err = rig.service().err();
    SCOPED_TRACE("stderr:\n" + err);
    std::printf("mix: %d commands,", n);
    for (const auto& [fault, count] : injected) {
        std::printf(" %s=%d", fault.c_str(), count);
    }
    std::printf("\n");
    EXPECT_EQ(stats.at("sendCmderCnt"), N);
    EXPECT_EQ(stats.at("sendCmderErrCnt"), injected["no-answer"]);
    EXPECT_EQ(occurrences(err, "Command timeout (100ms)\n"), injected["no-answer"]);
    EXPECT_EQ(stats.at("scommCheckErrCnt"), injected["corrupt-checksum"]);
    EXPECT_EQ(occurrences(err, "Checksum error: calc=0x"), injected["corrupt-checksum"]);
    EXPECT_EQ(stats.at("scommResIDErrCnt"), injected["unknown-type"]);
    EXPECT_EQ(occurrences(err, "Unknown command ID: 0x3c\n"), injected["unknown-type"]);
    EXPECT_LE(stats.at("scommHeaderErrCnt"), injected["garbage"]);
    EXPECT_EQ(occurrences(err, "Command execution failed"), 0);

    // Still serving: a good request is answered. The seeded mix faults the
    // following replies too: a faulted query is asked again, by a new run
    // (the peer sends each request once).
    PeerRun after;
    for (int run = 0; run < 10 && after.status != 0; ++run) {
        after = rig.peer({"--json", "--timeout", "5000", "request-telemetry"}, 30000);
    }
    EXPECT_EQ(after.status, 0) << after.err;
    EXPECT_EQ(after.replies, 1);
    EXPECT_EQ(rig.stop_service(), 0);
}

}  // namespace
