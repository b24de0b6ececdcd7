// Bus request handlers: the decision table, the sender check, the lock.
#include "LinkFixture.h"

namespace {

using tavik_test::Capture;
using tavik_test::Chunk;
using tavik_test::FakeUnit;
using tavik_test::frame;
using tavik_test::Octets;

enum class Topic { command, telemetry };

// One row of the decision table: the request handed to a handler, and the two effects checked
// afterwards, namely the frame on the line and the text on stderr.
struct HandlerCase {
    // Also becomes the suffix of the generated test's name, so it must be unique in the table and
    // hold only letters, digits and underscores.
    const char* name;
    Topic topic;
    // Copied into S_COMM_ON_OFF before the call. Rows with 1 get past the availability check,
    // while both 0 and 2 are refused, so the handlers do not merely test for nonzero.
    uint8_t available;
    const char* source;
    const char* type;
    // One row holds 65536 + 3 octets: a length cut to 16 bits would read as 3 and slip under the
    // limit of 56, so the expected message must name 65539.
    Octets payload;
    int frame_type;  // type of the frame written, -1 for none
    // Compared with the whole captured text, so an empty string demands that the handler print
    // nothing.
    const char* err;
    // GoogleTest finds this by argument-dependent lookup and prints the row's name instead of
    // dumping the bytes of the struct.
    friend void PrintTo(const HandlerCase& c, std::ostream* os) { *os << c.name; }
};

const char* const kPeer = "Quenta_Node";
const Octets kTelemetry252(252, 0x42);
const Octets kTelemetry300(300, 0x42);

// Serves both the table test and the plain TEST_F cases below; those have no parameter, so
// GetParam() must not be called in them.
class Handlers : public tavik_test::LinkTest, public ::testing::WithParamInterface<HandlerCase> { };

TEST_P(Handlers, DecideByTypeAndPayload)
{
    const HandlerCase& c = GetParam();
    S_COMM_ON_OFF = c.available;
    // The parameter is const and belongs to the test framework, so the handler gets a copy of its
    // own.
    Octets payload = c.payload;
    Capture err(2);
    if (c.topic == Topic::command) {
        command_callback(c.source, "Vorhal_Node", c.type, "", "", payload);
    } else {
        telemetry_callback(c.source, "Vorhal_Node", c.type, "", "", payload);
    }
    // Frames for both topics are looked for on the telemetry line, commands included. No simulated
    // unit answers here, which is why the accepted command rows expect a time-out message.
    const Octets written = telemetry.read_master(50);
    if (c.frame_type < 0) {
        EXPECT_TRUE(written.empty()) << tavik_test::hex(written);
    } else {
        // Must be an ASSERT: it ends the test before written[2], the type octet, is read from a
        // frame that is too short.
        ASSERT_GE(written.size(), 6u);
        EXPECT_EQ(written[2], c.frame_type);
    }
    EXPECT_EQ(err.text(), c.err);
}

// Rows that break two rules at once pin the order of the checks. A foreign sender with
// availability 0 is reported as a foreign sender, an empty payload while unavailable as
// unavailable, and an empty payload of unknown type as missing data. Only then do type and payload
// decide, and a type that does not fit the topic is dropped without a message.
INSTANTIATE_TEST_SUITE_P(
    Table, Handlers,
    ::testing::Values(
        HandlerCase{"cmd_unavailable", Topic::command, 0, kPeer, "command", {1}, -1, "S_COMM not available\n"},
        HandlerCase{"cmd_unavailable_empty", Topic::command, 0, kPeer, "command", {}, -1, "S_COMM not available\n"},
        HandlerCase{
            "tlm_unavailable", Topic::telemetry, 2, kPeer, "request_telemetry", {0xFF}, -1, "S_COMM not available\n"},
        HandlerCase{"cmd_empty", Topic::command, 1, kPeer, "request_command", {}, -1, "No command data provided\n"},
        HandlerCase{"cmd_empty_foreign_type", Topic::command, 1, kPeer, "x", {}, -1, "No command data provided\n"},
        HandlerCase{"tlm_empty", Topic::telemetry, 1, kPeer, "telemetry", {}, -1, "No telemetry data provided\n"},
        HandlerCase{"request_command",
                    Topic::command,
                    1,
                    kPeer,
                    "request_command",
                    {0x00},
                    0x4B,
                    "Uplink command query timeout\n"},
        HandlerCase{"request_command_other_octet", Topic::command, 1, kPeer, "request_command", {0x01}, -1, ""},
        HandlerCase{"request_command_two_octets", Topic::command, 1, kPeer, "request_command", {0, 0}, -1, ""},
        HandlerCase{"command", Topic::command, 1, kPeer, "command", {1, 2, 3}, 0x1E, "Command timeout (100ms)\n"},
        HandlerCase{"command_in_other_case", Topic::command, 1, kPeer, "Command", {1}, -1, ""},
        HandlerCase{"command_trailing_blank", Topic::command, 1, kPeer, "command ", {1}, -1, ""},
        HandlerCase{"telemetry_on_command_topic", Topic::command, 1, kPeer, "telemetry", kTelemetry252, -1, ""},
        HandlerCase{"request_telemetry", Topic::telemetry, 1, kPeer, "request_telemetry", {0xFF}, 0x0F, ""},
        HandlerCase{"request_telemetry_two_octets", Topic::telemetry, 1, kPeer, "request_telemetry", {0xFF, 0}, -1, ""},
        HandlerCase{"request_command_on_telemetry", Topic::telemetry, 1, kPeer, "request_command", {0x00}, -1, ""},
        HandlerCase{"command_on_telemetry_topic", Topic::telemetry, 1, kPeer, "command", {1}, -1, ""},
        HandlerCase{"telemetry_251", Topic::telemetry, 1, kPeer, "telemetry", Octets(251, 1), -1,
                    "Telemetry data too small\n"},
        HandlerCase{"telemetry_252", Topic::telemetry, 1, kPeer, "telemetry", kTelemetry252, 0x5A, ""},
        HandlerCase{"telemetry_300", Topic::telemetry, 1, kPeer, "telemetry", kTelemetry300, 0x5A, ""},
        HandlerCase{"command_57_octets", Topic::command, 1, kPeer, "command", Octets(57, 1), -1,
                    "Command too long: 57 octets (at most 56)\n"},
        HandlerCase{"command_wrapping_16_bits", Topic::command, 1, kPeer, "command", Octets(65536 + 3, 1), -1,
                    "Command too long: 65539 octets (at most 56)\n"},
        HandlerCase{"foreign_sender",
                    Topic::command,
                    1,
                    "Intruder",
                    "command",
                    {1},
                    -1,
                    "Request refused: sender \"Intruder\" is not the peer\n"},
        HandlerCase{"foreign_sender_unavailable",
                    Topic::telemetry,
                    0,
                    "",
                    "request_telemetry",
                    {0xFF},
                    -1,
                    "Request refused: sender \"\" is not the peer\n"},
        HandlerCase{"foreign_sender_escaped", Topic::telemetry, 1, "Quenta_Node\n\x1b[2J\"", "telemetry", kTelemetry252,
                    -1, "Request refused: sender \"Quenta_Node\\x0a\\x1b[2J\\x22\" is not the peer\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Handlers, LongForeignSenderIsShortened)
{
    // A payload that would be accepted from the peer, so only the sender can cause the refusal.
    Octets payload = {1};
    Capture err(2);
    command_callback(std::string(500, 'A'), "Vorhal_Node", "command", "", "", payload);
    EXPECT_EQ(err.text(), "Request refused: sender \"" + std::string(64, 'A') + "...\" is not the peer\n");
}

TEST_F(Handlers, TelemetryForwardingSendsOnlyTheFirst252Octets)
{
    Octets payload(300);
    for (size_t i = 0; i < payload.size(); ++i) {
        // Values wrap after 255, so octet 256 is 0 again. The first 252 octets run from 0 to 251,
        // whereas the last 252 would start at 48, so a wrong offset shows up.
        payload[i] = static_cast<uint8_t>(i);
    }
    telemetry_callback(kPeer, "Vorhal_Node", "telemetry", "", "", payload);
    EXPECT_EQ(telemetry.read_master(50), frame(0x5A, Octets(payload.begin(), payload.begin() + 252)));
}

// Taken from the steady clock, so differences are unaffected by changes to the system time; the
// absolute value has no meaning.
int64_t now_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

TEST_F(Handlers, RequestsOnBothTopicsRunOneAfterTheOther)
{
    // The unit answers each request after 60 ms; the second request frame
    // may reach the line only once the first handler's wait has ended.
    std::vector<int64_t> arrivals;
    std::mutex arrivals_mutex;
    // Declared after the vector and mutex its callback uses, so it is destroyed before them.
    FakeUnit unit(telemetry, telecontrol, [&](const Octets& request) {
        {
            std::lock_guard<std::mutex> lock(arrivals_mutex);
            arrivals.push_back(now_us());
        }
        // The reply type follows the request type: 0xF0 answers 0x0F, and 0xB4 answers the other
        // request.
        return std::vector<Chunk>{{frame(static_cast<uint8_t>(request[2] == 0x0F ? 0xF0 : 0xB4), Octets(50, 7)), 60}};
    });
    auto run = [&](bool command_topic) {
        Octets payload = {static_cast<uint8_t>(command_topic ? 0x00 : 0xFF)};
        if (command_topic) {
            command_callback(kPeer, "Vorhal_Node", "request_command", "", "", payload);
        } else {
            telemetry_callback(kPeer, "Vorhal_Node", "request_telemetry", "", "", payload);
        }
    };
    // Either thread may get in first; the check uses only the gap between arrivals. Its 40 ms
    // bound leaves 20 ms of scheduling slack below the 60 ms reply delay.
    std::thread a(run, true);
    std::thread b(run, false);
    // Both joins come before the first ASSERT, since returning with a joinable std::thread would
    // terminate the program.
    a.join();
    b.join();
    ASSERT_TRUE(unit.wait_requests(2, 1000));
    std::lock_guard<std::mutex> lock(arrivals_mutex);
    ASSERT_EQ(arrivals.size(), 2u);
    // The first wait ends with the reply, 60 ms after its request (or at its
    // 100 ms time-out): interleaved requests would follow each other at once.
    EXPECT_GE(arrivals[1] - arrivals[0], 40000) << "second frame written before the first request ended";
}

TEST_F(Handlers, StopWaitsForARunningTransactionBeforeClosingTheLines)
{
    // The unit answers late; stop arrives while the handler is in its wait.
    FakeUnit unit(telemetry, telecontrol, [](const Octets&) {
        // The 80 ms delay keeps the handler waiting when stop is called, yet stays inside the 100
        // ms command time-out.
        return std::vector<Chunk>{{frame(0xE1, {0xAA, 0x8C}), 80}};
    });
    Capture err(2);
    std::thread handler([] {
        Octets payload = {0x10, 0x20};
        command_callback(kPeer, "Vorhal_Node", "command", "", "", payload);
    });
    // Without this wait, stop could run before the handler had sent its command, and the overlap
    // would not be tested.
    ASSERT_TRUE(unit.wait_requests(1, 1000));
    stop_scomm_service();
    // The captured text and the counter are read only once the handler has finished with them.
    handler.join();
    EXPECT_EQ(err.text(), "") << "the transaction ran to its end on open lines";
    EXPECT_EQ(sendCmderSuccessCnt, 2);
    EXPECT_EQ(scomm_read_with_select(0), -1) << "lines are closed after stop";
}

}  // namespace
