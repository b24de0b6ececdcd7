// Reply wait and frame parser, driven through the telecontrol line.
#include "LinkFixture.h"
#include "ReplyWait.h"
#include "SerialLines.h"

#include <csignal>
#include <pthread.h>

namespace {

using tavik_test::Capture;
using tavik_test::Chunk;
using tavik_test::frame;
using tavik_test::Octets;

// These tests feed octets into the telecontrol line and check what the reply wait makes of them:
// the octet count it returns, the lines it prints on stderr, the counters it changes and the
// telemetry snapshot in S_TELE. Most pass a list of chunks, each with the delay in milliseconds
// before it is written, so one case can spread a reply over several reads. Counters and snapshot
// are globals that accumulate over the waits of one test. A frame is EB 90, type, two length
// octets, data and a sum, so d data octets make d + 6 in all.
class ReplyWait : public tavik_test::LinkTest { };

// The first operand is taken by value, so the caller's octets stay as they were, and join(x, x)
// never inserts a vector's own range into itself.
Octets join(Octets a, const Octets& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The wait prints nothing when it times out; a timeout message has to come from its caller.
TEST_F(ReplyWait, NoOctetWithinTheTimeoutGivesMinusOneSilently)
{
    Capture err(2);
    EXPECT_EQ(scomm_read_with_select(100), -1);
    EXPECT_EQ(err.text(), "");
}

// The cut falls inside the length field (EB 90 E1 00 and then the rest), so after the first read
// the frame's size is still unknown. The success count of 1 shows that the partial read was not
// acted on.
TEST_F(ReplyWait, SplitReplyIsTakenOnceAfterTheSecondRead)
{
    const Octets ack = frame(0xE1, {0xAA, 0x8C});
    Capture err(2);
    const int n = reply_wait({{Octets(ack.begin(), ack.begin() + 4), 0}, {Octets(ack.begin() + 4, ack.end()), 150}});
    EXPECT_EQ(n, static_cast<int>(ack.size()));
    EXPECT_EQ(sendCmderSuccessCnt, 1);
    EXPECT_EQ(err.text(), "");
}

// The count covers the noise too: 3 octets skipped plus a frame of 8 gives 11.
TEST_F(ReplyWait, OctetsBeforeTheHeaderAreSkipped)
{
    const Octets held = {
        0x00, 0x11, 0x22,              // noise
        0xEB, 0x90, 0xA5, 0x00, 0x02,  // sync | ack | length 2
        0xAA, 0x50, 0xA1,              // accepted | sum
    };
    EXPECT_EQ(reply_wait({{held, 0}}), 11);
    EXPECT_EQ(sendTelemSuccessCnt, 1);
}

// Exactly 10 octets without a header are still tolerated in silence; the 11th brings the first
// report. Octets already read are kept, so the final count is 10 + 1 + 2 + 8 = 21.
TEST_F(ReplyWait, NoHeaderInMoreThanTenOctetsIsReportedPerReadUntilOneArrives)
{
    Capture err(2);
    const int n = reply_wait({{Octets(10, 0x55), 0},
                              {Octets(1, 0x55), 100},  // 11 octets, no header: reported
                              {Octets(2, 0x55), 100},  // 13: reported again
                              {frame(0xA5, {0xAA, 0x50}), 100}});
    EXPECT_EQ(n, 13 + 8);
    EXPECT_EQ(err.text(), "Frame header not found\nFrame header not found\n");
    EXPECT_EQ(scommHeaderErrCnt, 2);
    EXPECT_EQ(sendTelemSuccessCnt, 1) << "the late header is still found";
}

// The sum runs over type, length and data: A5 + 00 + 02 + AA + 50 = 1A1, of which the low octet A1
// is kept. After the second read the buffer holds 16 octets, but parsing starts again at the first
// header, so the same bad frame is reported twice.
TEST_F(ReplyWait, RejectedFirstFrameHidesAGoodOneAndIsReportedAfterEachRead)
{
    Octets bad = frame(0xA5, {0xAA, 0x50});
    bad.back() = 0x00;
    Capture err(2);
    const int n = reply_wait({{bad, 0}, {frame(0xA5, {0xAA, 0x50}), 100}});
    EXPECT_EQ(n, 16) << "the wait ends on 0.5 s of silence with every octet counted";
    EXPECT_EQ(sendTelemSuccessCnt, 0) << "only the first header is examined";
    EXPECT_EQ(scommCheckErrCnt, 2);
    EXPECT_EQ(err.text(), "Checksum error: calc=0xa1 recv=0x0\nChecksum error: calc=0xa1 recv=0x0\n");
}

TEST_F(ReplyWait, GoodFrameFollowedByMoreOctetsEndsTheWaitWithTheFullCount)
{
    const Octets held = join(frame(0xE1, {0xAA, 0x8C}), {0x01, 0x02, 0x03});
    EXPECT_EQ(reply_wait({{held, 0}}), static_cast<int>(held.size()));
    EXPECT_EQ(sendCmderSuccessCnt, 1);
}

TEST_F(ReplyWait, DataLengthThresholds)
{
    {
        Capture err(2);
        EXPECT_EQ(reply_wait({{frame(0xB4, Octets(500, 0x01)), 0}}), 506);
        EXPECT_EQ(err.text(), "") << "500 data octets are taken";
    }
    {
        // A checksum report first: the length that follows is still decimal.
        Octets bad = frame(0x0F, {0xA5});
        // The right sum here is B5 (0F + 00 + 01 + A5), so zero is sure to be rejected and to
        // print hexadecimal values.
        bad.back() = 0x00;
        Capture err(2);
        reply_wait({{bad, 0}});
        reply_wait({{frame(0xB4, Octets(501, 0x01)), 0}});
        EXPECT_EQ(err.text(), "Checksum error: calc=0xb5 recv=0x0\nFrame length too large: 501\n");
        EXPECT_EQ(scommCheckErrCnt, 1);
    }
    {
        // 600 data octets can never be complete within 512: incomplete to
        // the end, which is said once, as for any reply cut off.
        Octets huge = frame(0xB4, Octets(600, 0x01));
        // Framing and 600 data octets make 606; only the first 512 are sent, so the sum never
        // arrives.
        huge.resize(512);
        Capture err(2);
        EXPECT_EQ(reply_wait({{huge, 0}}), 512);
        EXPECT_EQ(err.text(),
                  "Reply incomplete: 512 of the 606 octets of a frame of type 0xb4 (600 data octets announced)\n");
    }
}

struct DispatchCase {
    const char* name;
    Octets reply;
    const char* err;
    uint8_t telem_success, cmd_success, cmd_err, res_id_err;
    friend void PrintTo(const DispatchCase& c, std::ostream* os) { *os << c.name; }
};

class Dispatch : public tavik_test::LinkTest, public ::testing::WithParamInterface<DispatchCase> { };

TEST_P(Dispatch, CountsAndReportsByFrameType)
{
    const DispatchCase& c = GetParam();
    Capture err(2);
    reply_wait({{c.reply, 0}});
    EXPECT_EQ(err.text(), c.err);
    EXPECT_EQ(sendTelemSuccessCnt, c.telem_success);
    EXPECT_EQ(sendCmderSuccessCnt, c.cmd_success);
    EXPECT_EQ(sendCmderErrCnt, c.cmd_err);
    EXPECT_EQ(scommResIDErrCnt, c.res_id_err);
}

// The four numbers in each row are telemetry success, command success, command errors and unknown
// types. The two reply types differ in strictness: an A5 frame other than AA 50 is passed over
// without a count, while an E1 frame that does not begin with AA 8C counts as a failed command.
// Octets after AA 8C do no harm.
INSTANTIATE_TEST_SUITE_P(
    Types, Dispatch,
    ::testing::Values(
        DispatchCase{"ack_accepted", frame(0xA5, {0xAA, 0x50}), "", 1, 0, 0, 0},
        DispatchCase{"ack_other_code", frame(0xA5, {0xAA, 0x51}), "", 0, 0, 0, 0},
        // EB 90 A5 00 01 AA 50: the sum itself is 0x50, so a reader of two
        // data octets would see AA 50 and take it for an acceptance.
        DispatchCase{"ack_with_one_octet_is_not_acted_on", frame(0xA5, {0xAA}), "", 0, 0, 0, 0},
        DispatchCase{"report_executed", frame(0xE1, {0xAA, 0x8C, 0x07}), "", 0, 1, 0, 0},
        DispatchCase{"report_failed", frame(0xE1, {0xAA, 0x8D}), "Command execution failed\n", 0, 0, 1, 0},
        // EB 90 E1 00 01 AA 8C: again the sum looks like the second status octet.
        DispatchCase{"report_with_one_octet_is_a_failure", frame(0xE1, {0xAA}), "Command execution failed\n", 0, 0, 1,
                     0},
        DispatchCase{"report_without_data_is_a_failure", frame(0xE1, {}), "Command execution failed\n", 0, 0, 1, 0},
        // Rejected frames are judged again after the wait's further reads;
        // here there is only one read before the silence.
        DispatchCase{"request_type_from_the_unit", frame(0x0F, {0xA5}), "Unknown command ID: 0xf\n", 0, 0, 0, 1},
        DispatchCase{"unknown_type", frame(0x3C, {}), "Unknown command ID: 0x3c\n", 0, 0, 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The value is set, not added to: two acknowledgements still give 1.
TEST_F(ReplyWait, SecondAcknowledgementLeavesTheFlagAtOne)
{
    reply_wait({{frame(0xA5, {0xAA, 0x50}), 0}});
    reply_wait({{frame(0xA5, {0xAA, 0x50}), 0}});
    EXPECT_EQ(sendTelemSuccessCnt, 1);
}

TEST_F(ReplyWait, UplinkedCommandFramesAreTakenWhateverTheirLength)
{
    EXPECT_EQ(reply_wait({{frame(0xB4, {1, 2, 3, 4}), 0}}), 10);
    EXPECT_EQ(reply_wait({{frame(0xB4, {1, 2, 3, 4, 5}), 0}}), 11);
}

// Unit telemetry frame of d data octets: 8 framing octets, the telemetry, 2 more.
Octets unit_telemetry(size_t d, uint8_t first)
{
    Octets data(d, 0xEE);
    // For d = 50 this fills octets 8 to 47 with 40 consecutive values; for d = 10 it fills none.
    // Writing i + 2 < d rather than i < d - 2 keeps a d below 2 from wrapping round.
    for (size_t i = 8; i + 2 < d; ++i) {
        data[i] = static_cast<uint8_t>(first + i - 8);
    }
    return frame(0xF0, data);
}

TEST_F(ReplyWait, UnitTelemetryFillsTheSnapshotFromDataOctetEight)
{
    reply_wait({{unit_telemetry(50, 1), 0}});
    for (size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(S_TELE[i], 1 + i) << i;
    }
    // d = 30: the first 20 octets are replaced, the other 20 stay.
    reply_wait({{unit_telemetry(30, 101), 0}});
    for (size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(S_TELE[i], i < 20 ? 101 + i : 1 + i) << i;
    }
}

// Of the 110 telemetry octets sent, the snapshot must hold the first 40, not later ones.
TEST_F(ReplyWait, LongUnitTelemetryFrameFillsOnlyTheFortyOctets)
{
    reply_wait({{unit_telemetry(120, 1), 0}});
    for (size_t i = 0; i < 40; ++i) {
        ASSERT_EQ(S_TELE[i], 1 + i) << i;
    }
}

TEST_F(ReplyWait, ShortUnitTelemetryFrameCopiesNothingButLowersTheFailureCount)
{
    sendGetSelfTelemCmderCnt = 2;
    // A marker unlike the EE filler, so a wrongly copied octet would show.
    S_TELE[0] = 0x42;
    reply_wait({{unit_telemetry(10, 1), 0}});
    EXPECT_EQ(S_TELE[0], 0x42);
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 1);
    sendGetSelfTelemCmderCnt = 0;
    reply_wait({{unit_telemetry(50, 1), 0}});
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 0) << "never below 0";
}

// An empty handler is needed: an ignored signal would not interrupt the wait, and the default
// action of SIGUSR2 ends the process.
extern "C" void ignore_signal(int) { }

TEST_F(ReplyWait, SignalDuringTheWaitIsNoFailure)
{
    struct sigaction action { };
    action.sa_handler = ignore_signal;  // no SA_RESTART: select and read see EINTR
    sigaction(SIGUSR2, &action, nullptr);
    // Taken on the test's own thread, so that pthread_kill interrupts the thread that waits and
    // not one of the helpers.
    const pthread_t waiter = pthread_self();
    // Signals go out about every 30 ms, so the first ones land before the reply, which is written
    // after 80 ms.
    std::thread poke([&] {
        for (int i = 0; i < 5; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            pthread_kill(waiter, SIGUSR2);
        }
    });
    Capture err(2);
    const int n = reply_wait({{frame(0xA5, {0xAA, 0x50}), 80}}, 300);
    // All signals must have been sent before the default action is restored below, or a late one
    // would end the test process.
    poke.join();
    EXPECT_EQ(n, 8);
    EXPECT_EQ(err.text(), "");
    signal(SIGUSR2, SIG_DFL);
}

}  // namespace

namespace {

using tavik_detail::WaitOutcome;

// Here octets is the count carried in the wait's result, which is 0 for a timeout; the -1 appears
// only once that result is converted.
struct OutcomeCase {
    const char* name;
    std::vector<Chunk> reply;
    WaitOutcome outcome;
    int octets;
    friend void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }
};

// Flipping every bit of the sum makes it wrong whatever it was, for example A1 becomes 5E. The
// frame must not be empty.
Octets corrupted(Octets f)
{
    f.back() ^= 0xFF;
    return f;
}

class WaitOutcomes : public tavik_test::LinkTest, public ::testing::WithParamInterface<OutcomeCase> { };

// How a wait ended, as the transactions see it, beside the count that
// scomm_read_with_select gives for it.
TEST_P(WaitOutcomes, EachEndOfAWaitHasItsOutcome)
{
    const OutcomeCase& c = GetParam();
    Capture err(2);
    // The chunks are written from a second thread because the wait blocks this one. It refers to
    // the case and the fixture, so it is joined before either is used further.
    std::thread unit([&] {
        for (const Chunk& chunk : c.reply) {
            std::this_thread::sleep_for(std::chrono::milliseconds(chunk.delay_ms));
            telecontrol.write_master(chunk.octets);
        }
    });
    const tavik_detail::WaitResult r = tavik_detail::reply_wait(SCOMM_REPLY_TIMEOUT_MS);
    unit.join();
    EXPECT_EQ(static_cast<int>(r.outcome), static_cast<int>(c.outcome));
    EXPECT_EQ(r.octets, c.octets);
    // Only a timeout becomes -1; rejected and incomplete replies keep their octet count, so a
    // caller that sees the number alone cannot tell them from a reply taken.
    EXPECT_EQ(tavik_detail::wait_result_value(r), c.outcome == WaitOutcome::timed_out ? -1 : c.octets);
}

// Twenty octets of noise are past the ten allowed without a header, hence rejected. The cut-off
// reply announces 2 data octets, 8 in all, but stops after 6, hence incomplete.
INSTANTIATE_TEST_SUITE_P(
    Ends, WaitOutcomes,
    ::testing::Values(
        OutcomeCase{"nothing", {}, WaitOutcome::timed_out, 0},
        OutcomeCase{"a_reply", {{frame(0xA5, {0xAA, 0x50}), 0}}, WaitOutcome::reply_taken, 8},
        OutcomeCase{"a_rejected_reply", {{corrupted(frame(0xA5, {0xAA, 0x50})), 0}}, WaitOutcome::rejected, 8},
        OutcomeCase{"noise", {{Octets(20, 0x55), 0}}, WaitOutcome::rejected, 20},
        OutcomeCase{"a_cut_off_reply", {{Octets{0xEB, 0x90, 0xA5, 0x00, 0x02, 0xAA}, 0}}, WaitOutcome::incomplete, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ReplyWait, ClosedLineAndTheStopHaveOutcomesOfTheirOwn)
{
    // The stop comes from another thread while this one is blocked, so it has to wake a wait
    // already under way.
    std::thread stopper([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        tavik_detail::request_stop();
    });
    // A long wait: only the stop can end it, however late the stopper runs.
    EXPECT_EQ(static_cast<int>(tavik_detail::reply_wait(20000).outcome), static_cast<int>(WaitOutcome::stopped));
    stopper.join();
    // This closes the lines, so the next wait reports line_closed and no longer stopped, even
    // though a stop was requested before.
    stop_scomm_service();
    Capture err(2);
    EXPECT_EQ(static_cast<int>(tavik_detail::reply_wait(10).outcome), static_cast<int>(WaitOutcome::line_closed));
    EXPECT_EQ(err.text(), "S_COMM telecontrol port not opened\n");
}

}  // namespace
