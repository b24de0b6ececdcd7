// Device transactions against a scripted unit on pseudo-terminals.
#include "LinkFixture.h"

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace {

using tavik_test::Capture;
using tavik_test::Chunk;
using tavik_test::FakeUnit;
using tavik_test::frame;
using tavik_test::Octets;

// Transactions in this suite send on the telemetry line, and a unit's answers arrive on the
// telecontrol line. The tests therefore read requests from telemetry's master side and put replies
// on telecontrol's.
class Transaction : public tavik_test::LinkTest {
protected:
    // What the service wrote on the telemetry line in one transaction.
    Octets run_silent(const std::function<void()>& transaction)
    {
        // No unit is attached here, so the transaction goes through its whole unanswered wait
        // before the line is read.
        transaction();
        return telemetry.read_master(50);
    }
    // The responder ignores the request it is given and sends one chunk after delay_ms. It
    // captures by value, so it stays valid after the arguments are gone.
    FakeUnit::Responder answer(const Octets& reply, int delay_ms = 0)
    {
        return [reply, delay_ms](const Octets&) { return std::vector<Chunk>{{reply, delay_ms}}; };
    }
};

TEST_F(Transaction, QueriesWriteTheKnownFrames)
{
    Capture err(2);
    // The last octet is the low octet of the sum from the frame type on, without the sync: 0x0F +
    // 0x00 + 0x01 + 0xA5 = 0xB5, and for the second query 0x4B + 0x00 + 0x01 + 0xA5 = 0xF1.
    EXPECT_EQ(run_silent(Get_S_COMM_Telemetry_Data), (Octets{0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}));
    EXPECT_EQ(run_silent(Get_S_COMM_UP_CMD), (Octets{0xEB, 0x90, 0x4B, 0x00, 0x01, 0xA5, 0xF1}));
}

TEST_F(Transaction, TelemetryForwardingWritesOneFrameOf258Octets)
{
    // A frame adds six octets to its data (two sync, one type, two length, one sum), so 252 become
    // 258. The values 0 to 251 are all different, which makes a lost or swapped octet visible.
    Octets data(252);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<uint8_t>(i);
    }
    const Octets sent = run_silent([&] { Send_Telemetry_From_S(data.data(), 252); });
    EXPECT_EQ(sent, frame(0x5A, data));
    EXPECT_EQ(sendTelemCnt, 1);
}

TEST_F(Transaction, CommandFrameCarriesTheCommandPacket)
{
    const Octets command = {0xC1, 0xC2, 0xC3};
    Capture err(2);
    const Octets sent = run_silent([&] { send_S_COMM_Cmder(command.data(), 3); });
    // The 14 extra octets are five of frame header, six of packet header, two of CRC and one of
    // sum. The frame's length field counts what lies between itself and the sum: 6 + 3 + 2 = 11,
    // or 0x0B.
    ASSERT_EQ(sent.size(), 3u + 14u);
    const Octets head = {
        0xEB, 0x90,                          // sync
        0x1E,                                // command frame
        0x00, 0x0B,                          // length N + 8
        0x11, 0x1A, 0xC0, 0x00, 0x00, 0x04,  // packet header, data length N + 1
        0xC1, 0xC2, 0xC3,                    // the command
    };
    EXPECT_EQ(Octets(sent.begin(), sent.begin() + 14), head);
    // The CRC starts at the packet header, offset 5, and covers its six octets and the three of
    // the command. It is sent high octet first.
    const uint16_t crc = scomm_crc16_ccitt(sent.data() + 5, 9);
    EXPECT_EQ(sent[14], crc >> 8);
    EXPECT_EQ(sent[15], crc & 0xFF);
    // The sum runs from the type at offset 2 through the CRC's second octet at 15, which is 14
    // octets, and so is computed after the CRC.
    EXPECT_EQ(sent[16], scomm_checksum(sent.data() + 2, 14));
    EXPECT_EQ(err.text(), "Command timeout (100ms)\n");
    EXPECT_EQ(sendCmderCnt, 1);
    EXPECT_EQ(sendCmderErrCnt, 1);
}

TEST_F(Transaction, FiftySixOctetsFillThePacketAndMoreAreRefusedUncounted)
{
    // One buffer serves both calls: the first sends 56 of its octets, which gives 56 + 14 = 70 on
    // the line, and the second offers all 57.
    const Octets command(57, 0x33);
    Capture err(2);
    EXPECT_EQ(run_silent([&] { send_S_COMM_Cmder(command.data(), 56); }).size(), 70u);
    EXPECT_EQ(run_silent([&] { send_S_COMM_Cmder(command.data(), 57); }).size(), 0u);
    EXPECT_EQ(err.text(), "Command timeout (100ms)\nCommand too long: 57 octets (at most 56)\n");
    // Both counts come from the first call, which timed out. The refused one moves neither the
    // sent nor the error counter.
    EXPECT_EQ(sendCmderCnt, 1);
    EXPECT_EQ(sendCmderErrCnt, 1);
}

// One scripted reply to a single command, with the counter values and the error text expected
// afterwards. PrintTo makes GoogleTest show the case's name in place of its raw bytes.
struct CommandCase {
    const char* name;
    std::vector<Chunk> reply;
    uint8_t success, errors;
    const char* err;
    friend void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }
};

class CommandOutcome : public Transaction, public ::testing::WithParamInterface<CommandCase> { };

TEST_P(CommandOutcome, CountsTheWaitAndTheReport)
{
    const CommandCase& c = GetParam();
    FakeUnit unit(telemetry, telecontrol, [&](const Octets&) { return c.reply; });
    const Octets command = {0x01, 0x02};
    Capture err(2);
    send_S_COMM_Cmder(command.data(), 2);
    EXPECT_EQ(sendCmderCnt, 1);
    EXPECT_EQ(sendCmderSuccessCnt, c.success);
    EXPECT_EQ(sendCmderErrCnt, c.errors);
    EXPECT_EQ(err.text(), c.err);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, CommandOutcome,
    ::testing::Values(CommandCase{"no_reply", {}, 0, 1, "Command timeout (100ms)\n"},
                      CommandCase{"executed", {{frame(0xE1, {0xAA, 0x8C}), 10}}, 2, 0, ""},
                      CommandCase{"failed", {{frame(0xE1, {0x00, 0x01}), 10}}, 1, 1, "Command execution failed\n"},
                      CommandCase{"octets_without_report", {{frame(0xA5, {0xAA, 0x50}), 10}}, 1, 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A unit that drops one octet of its reply: the wait ends on the silence
// after it with the frame not whole, which is said once, with what came and
// what the header announced. The transaction counts as it counts any octets
// that came (a command a success, a query no failure), and nothing of the
// frame is acted on: no snapshot, no telecommand published.
struct ShortReplyCase {
    const char* name;
    uint8_t request;  // frame type of the transaction
    Octets reply;     // what the unit sends: its answer short of one octet
    const char* err;
    friend void PrintTo(const ShortReplyCase& c, std::ostream* os) { *os << c.name; }
};

// Works on its own copy, so the caller's frame stays whole. The index must be below the size,
// because erasing at the end is undefined.
Octets without(Octets octets, size_t at)
{
    octets.erase(octets.begin() + static_cast<long>(at));
    return octets;
}

class ShortReply : public Transaction, public ::testing::WithParamInterface<ShortReplyCase> { };

TEST_P(ShortReply, IsSaidOnceAndCountedAsOctetsThatCame)
{
    const ShortReplyCase& c = GetParam();
    FakeUnit unit(telemetry, telecontrol, answer(c.reply));
    const Octets command = {0x0A, 0x0B};
    const Octets downlink(252, 0x5D);
    Capture err(2);
    // The request type picks the transaction under test; the default branch stands for the
    // forwarding, type 0x5A.
    switch (c.request) {
    case 0x1E:
        send_S_COMM_Cmder(command.data(), 2);
        break;
    case 0x0F:
        Get_S_COMM_Telemetry_Data();
        break;
    case 0x4B:
        Get_S_COMM_UP_CMD();
        break;
    default:
        Send_Telemetry_From_S(downlink.data(), 252);
        break;
    }
    EXPECT_EQ(err.text(), std::string(c.err) + "\n");
    EXPECT_EQ(sendCmderSuccessCnt, c.request == 0x1E ? 1 : 0) << "octets came: a success, the report not taken";
    EXPECT_EQ(sendCmderErrCnt, 0);
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 0);
    EXPECT_EQ(sendTelemSuccessCnt, 0);
    // The fixture's snapshot must still be all zero, which shows that data of a frame that is not
    // whole is never copied into it.
    EXPECT_EQ(Octets(S_TELE, S_TELE + sizeof S_TELE), Octets(sizeof S_TELE, 0)) << "no snapshot from a short frame";
    EXPECT_EQ(scommHeaderErrCnt + scommCheckErrCnt + scommResIDErrCnt, 0);
}

INSTANTIATE_TEST_SUITE_P(
    DroppedOctet, ShortReply,
    ::testing::Values(
        ShortReplyCase{"execution_report_without_its_sum", 0x1E, without(frame(0xE1, {0xAA, 0x8C}), 7),
                       "Reply incomplete: 7 of the 8 octets of a frame of type 0xe1 (2 data octets announced)"},
        ShortReplyCase{"execution_report_without_its_first_octet", 0x1E, without(frame(0xE1, {0xAA, 0x8C}), 0),
                       "Reply incomplete: 7 octets without a frame header"},
        ShortReplyCase{"unit_telemetry_without_a_data_octet", 0x0F, without(frame(0xF0, Octets(50, 0x44)), 30),
                       "Reply incomplete: 55 of the 56 octets of a frame of type 0xf0 (50 data octets announced)"},
        ShortReplyCase{"uplinked_telecommand_without_its_sum", 0x4B, without(frame(0xB4, {1, 2, 3, 4, 5}), 10),
                       "Reply incomplete: 10 of the 11 octets of a frame of type 0xb4 (5 data octets announced)"},
        ShortReplyCase{"uplinked_telecommand_without_a_length_octet", 0x4B, without(frame(0xB4, {1, 2, 3, 4, 5}), 3),
                       "Reply incomplete: 10 of the 1287 octets of a frame of type 0xb4 (1281 data octets announced)"},
        ShortReplyCase{"acknowledgement_without_its_sum", 0x5A, without(frame(0xA5, {0xAA, 0x50}), 7),
                       "Reply incomplete: 7 of the 8 octets of a frame of type 0xa5 (2 data octets announced)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Transaction, PendingInputIsDiscardedBeforeAQueryButDispatchedDuringForwarding)
{
    // A well-formed execution report is used as the stale input because dispatching it leaves a
    // trace: it raises sendCmderSuccessCnt.
    const Octets stale = frame(0xE1, {0xAA, 0x8C});
    telecontrol.write_master(stale);
    // Gives the octets time to reach the service's side of the line before the query begins.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Capture err(2);
    Get_S_COMM_Telemetry_Data();
    EXPECT_EQ(sendCmderSuccessCnt, 0) << "discarded before the query";
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 1);

    telecontrol.write_master(stale);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Octets data(252, 0);
    Send_Telemetry_From_S(data.data(), 252);
    // The count is 1 and not 2, since no command was waiting: only the report itself adds to it.
    EXPECT_EQ(sendCmderSuccessCnt, 1) << "dispatched during the forwarding's wait";
    EXPECT_EQ(err.text(), "");
}

TEST_F(Transaction, ThirdFailedTelemetryQueryIsReportedAndAReplyStartsAgain)
{
    Capture err(2);
    Get_S_COMM_Telemetry_Data();
    Get_S_COMM_Telemetry_Data();
    EXPECT_EQ(err.text(), "");
    // A capture of its own for the third query, so that its text is compared apart from the
    // silence of the first two.
    Capture third(2);
    Get_S_COMM_Telemetry_Data();
    EXPECT_EQ(third.text(), "Multiple telemetry queries failed\n");
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 3);
    {
        // The unit lives only in this block and is gone before the count is checked. One whole
        // reply is enough to set the count back to 0.
        FakeUnit unit(telemetry, telecontrol, answer(frame(0xF0, Octets(50, 1))));
        Get_S_COMM_Telemetry_Data();
    }
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 0);
}

TEST_F(Transaction, FailureCountWrapsAndItsMessageFallsSilent)
{
    // Starting at 254, the three failures give 255, 0 and 1. Only the first of these is reported,
    // so the message depends on the count's present value and not on how many queries have failed
    // in a row.
    sendGetSelfTelemCmderCnt = 254;
    Capture err(2);
    Get_S_COMM_Telemetry_Data();  // 255
    Get_S_COMM_Telemetry_Data();  // 0
    Get_S_COMM_Telemetry_Data();  // 1
    EXPECT_EQ(err.text(), "Multiple telemetry queries failed\n");
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 1);
}

TEST_F(Transaction, CountersWrapFrom255ToZero)
{
    // Nothing answers here, so the one command raises both the sent and the error counter, and
    // each must step from 255 to 0.
    sendCmderCnt = 255;
    sendCmderErrCnt = 255;
    sendTelemCnt = 255;
    const Octets command = {1};
    Capture err(2);
    send_S_COMM_Cmder(command.data(), 1);
    const Octets data(252, 0);
    Send_Telemetry_From_S(data.data(), 252);
    EXPECT_EQ(sendCmderCnt, 0);
    EXPECT_EQ(sendCmderErrCnt, 0);
    EXPECT_EQ(sendTelemCnt, 0);
}

TEST_F(Transaction, UplinkQueryReportsOnlyAWaitThatFailed)
{
    Capture silent(2);
    Get_S_COMM_UP_CMD();
    EXPECT_EQ(silent.text(), "Uplink command query timeout\n");
    // The unit is attached only after the unanswered query. Its frame has no data octets at all,
    // yet it counts as an answer and keeps the timeout message away.
    FakeUnit unit(telemetry, telecontrol, answer(frame(0xB4, {}), 5));
    Capture answered(2);
    Get_S_COMM_UP_CMD();
    EXPECT_EQ(answered.text(), "");
}

TEST_F(Transaction, UnavailableUnitIsNeitherAddressedNorCounted)
{
    S_COMM_ON_OFF = 0;
    const Octets data(252, 0);
    Capture err(2);
    send_S_COMM_Cmder(data.data(), 3);
    Get_S_COMM_Telemetry_Data();
    Get_S_COMM_UP_CMD();
    Send_Telemetry_From_S(data.data(), 252);
    // Four transactions are tried, but the line appears only once.
    EXPECT_EQ(err.text(), "S_COMM is not available\n");
    EXPECT_EQ(telemetry.read_master(50).size(), 0u);
    EXPECT_EQ(sendCmderCnt + sendTelemCnt + sendGetSelfTelemCmderCnt, 0);
}

TEST_F(Transaction, ClosedLinesWithTheUnitMarkedAvailable)
{
    stop_scomm_service();
    // Raised again after the stop, so that the transactions get past the availability check and
    // meet the closed lines themselves.
    S_COMM_ON_OFF = 1;
    const Octets data(252, 0);
    Capture err(2);
    send_S_COMM_Cmder(data.data(), 3);
    Send_Telemetry_From_S(data.data(), 252);
    EXPECT_EQ(err.text(),
              "Serial ports not initialized\nCommand timeout (100ms)\n"
              "S_COMM telecontrol port not opened\n");
    // Closed lines do not keep the counters still: the command ends as an error and the forwarding
    // counts as sent.
    EXPECT_EQ(sendCmderErrCnt, 1);
    EXPECT_EQ(sendTelemCnt, 1);
}

// Opens its own lines instead of using the fixture: every write to /dev/full fails with ENOSPC,
// while telecontrol is a real pseudo-terminal on which a reply can still arrive.
TEST(TransactionWrite, FailedWriteIsReportedAndTheWaitStillRuns)
{
    tavik_test::Pty telecontrol;
    {
        Capture quiet(1);
        Capture setup_err(2);  // /dev/full is no terminal
        ASSERT_EQ(scomm_uart_init(telecontrol.path().c_str(), "/dev/full", 115200), 0);
    }
    S_COMM_ON_OFF = 1;
    tavik_test::reset_link_statistics();
    // The reply comes after 30 ms, well within the command's wait of 100 ms.
    std::thread unit([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        telecontrol.write_master(frame(0xE1, {0xAA, 0x8C}));
    });
    Capture err(2);
    const Octets command = {1};
    send_S_COMM_Cmder(command.data(), 1);
    unit.join();
    EXPECT_EQ(err.text(), "S_COMM write failed: No space left on device\n");
    // Two successes: one for the octets that ended the wait, one for the report they carried.
    EXPECT_EQ(sendCmderSuccessCnt, 2) << "the reply wait ran after the failed write";
    stop_scomm_service();
}

// Does nothing, but has to exist: the default action of SIGUSR2 would end the process, and an
// ignored signal would not interrupt a blocked write.
extern "C" void interrupt_write(int) { }

TEST_F(Transaction, InterruptedWriteStillPutsTheWholeFrameOnTheLine)
{
    // Fill the line's buffer so that the frame write blocks, then interrupt
    // it with signals before draining: the whole frame must still arrive.
    struct sigaction action { };
    // The structure is zeroed, so SA_RESTART is not set and a blocked write returns early instead
    // of being resumed by the kernel.
    action.sa_handler = interrupt_write;
    sigaction(SIGUSR2, &action, nullptr);
    // Opened separately so that O_NONBLOCK applies to this descriptor alone. The filling then
    // stops with an error when the buffer is full, while the service's own write still blocks.
    const int filler = ::open(telemetry.path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    ASSERT_GE(filler, 0);
    const uint8_t junk[256] = {};
    size_t filled = 0;
    for (ssize_t n; (n = ::write(filler, junk, sizeof junk)) > 0;) {
        filled += static_cast<size_t>(n);
    }
    ::close(filler);
    Octets data(252);
    for (size_t i = 0; i < data.size(); ++i) {
        // Runs down from 0xFF to 0x04, never zero, so the frame's data cannot be mistaken for the
        // zero filler ahead of it.
        data[i] = static_cast<uint8_t>(0xFF - i);
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        S_UART_TELEMETRY_SEND(0x5A, 252, data.data());
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < 3; ++i) {
        // Aimed at the writer thread, not at the process, whose other threads could otherwise take
        // the signal. The pauses give the write time to block again between signals.
        pthread_kill(writer.native_handle(), SIGUSR2);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Octets line;
    // Reading makes the room the writer needs, so it goes on until the writer is done and
    // everything has come. An empty read after that ends the loop, so a lost octet fails the size
    // check instead of hanging the test.
    while (!done || line.size() < filled + 258) {
        const Octets got = telemetry.read_master(200);
        if (got.empty() && done) {
            break;
        }
        line.insert(line.end(), got.begin(), got.end());
    }
    writer.join();
    signal(SIGUSR2, SIG_DFL);
    // Must hold before the next line, which steps back 258 octets from the end.
    ASSERT_EQ(line.size(), filled + 258);
    EXPECT_EQ(Octets(line.end() - 258, line.end()), frame(0x5A, data));
}

}  // namespace
