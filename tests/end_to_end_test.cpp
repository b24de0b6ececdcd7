// End to end: the real service process, a scripted unit on pseudo-terminals
// and the peer on the bus.
#include "BusPeer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <vector>

namespace {

using tavik_test::Child;
using tavik_test::Chunk;
using tavik_test::FakeUnit;
using tavik_test::frame;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;
using tavik_tools::BusMessage;
using tavik_tools::BusPeer;

const Octets kUplinked = {0x18, 0x01, 0xC0, 0x2A, 0x00};

Octets unit_telemetry_data()
{
    Octets data(50, 0xEE);
    for (size_t i = 8; i < 48; ++i) {
        data[i] = static_cast<uint8_t>(0x40 + i);
    }
    return data;
}

std::vector<Chunk> unit_answer(const Octets& request)
{
    switch (request[2]) {
    case 0x0F:
        return {{frame(0xF0, unit_telemetry_data()), 2}};
    case 0x4B:
        return {{frame(0xB4, kUplinked), 2}};
    case 0x1E:
        return {{frame(0xE1, {0xAA, 0x8C}), 2}};
    case 0x5A:
        return {{frame(0xA5, {0xAA, 0x50}), 2}};
    default:
        return {};
    }
}

class EndToEnd : public ::testing::Test {
protected:
    TempDir dir;
    Pty telecontrol, telemetry;
    std::unique_ptr<FakeUnit> unit;
    std::unique_ptr<Child> service;
    std::unique_ptr<BusPeer> peer;

    void SetUp() override
    {
        dir.write_file("Tavik.json",
                       "{\n\"telecontrol_port\": \"" + telecontrol.path() + "\",\n\"telemetry_port\": \"" +
                           telemetry.path() + "\"\n}\n");
        unit = std::make_unique<FakeUnit>(telemetry, telecontrol, unit_answer);
        service = std::make_unique<Child>(TAVIK_SERVICE_PATH, std::vector<std::string>{}, dir.path());
        ASSERT_TRUE(service->wait_output("S_COMM UART initialized", 5000)) << service->err();
        peer = std::make_unique<BusPeer>();
        ASSERT_TRUE(peer->connect()) << "no reply from the service on the bus";
    }

    void TearDown() override
    {
        peer.reset();
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait_exit(3000), 0);
    }

    Octets last_request()
    {
        const auto requests = unit->requests();
        return requests.empty() ? Octets{} : requests.back();
    }
};

void expect_from_service(const BusMessage& m, const char* topic, const char* type, const Octets& payload)
{
    EXPECT_EQ(m.topic, topic);
    EXPECT_EQ(m.source, "Vorhal_Node");
    EXPECT_EQ(m.dest, "Quenta_Node");
    EXPECT_EQ(m.type, type);
    EXPECT_EQ(m.extra1, "");
    EXPECT_EQ(m.extra2, "");
    EXPECT_EQ(m.payload, payload);
}

TEST_F(EndToEnd, FourExchangesReachTheUnitAndTheAnswersComeBack)
{
    BusMessage m;
    const size_t before = unit->requests().size();

    peer->send("Telemetry", "request_telemetry", {0xFF});
    ASSERT_TRUE(peer->next(m, 3000));
    const Octets data = unit_telemetry_data();
    expect_from_service(m, "Telemetry", "telemetry", Octets(data.begin() + 8, data.begin() + 48));
    EXPECT_EQ(last_request(), (Octets{0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}));

    peer->send("Command", "request_command", {0x00});
    ASSERT_TRUE(peer->next(m, 3000));
    expect_from_service(m, "Command", "command", kUplinked);
    EXPECT_EQ(last_request(), (Octets{0xEB, 0x90, 0x4B, 0x00, 0x01, 0xA5, 0xF1}));

    peer->send("Command", "command", {0x0A, 0x0B, 0x0C});
    ASSERT_TRUE(unit->wait_requests(before + 3, 3000));
    const Octets command_frame = last_request();
    ASSERT_EQ(command_frame.size(), 3u + 14u);
    EXPECT_EQ(command_frame[2], 0x1E);
    EXPECT_EQ(Octets(command_frame.begin() + 11, command_frame.begin() + 14), (Octets{0x0A, 0x0B, 0x0C}));

    const Octets downlink(300, 0x5D);
    peer->send("Telemetry", "telemetry", downlink);
    ASSERT_TRUE(unit->wait_requests(before + 4, 3000));
    EXPECT_EQ(last_request(), frame(0x5A, Octets(252, 0x5D)));

    EXPECT_FALSE(peer->next(m, 300)) << "commands and downlink telemetry are not answered on the bus";
    EXPECT_EQ(service->err(), "");
}

TEST_F(EndToEnd, OnlyThePeerAddressingTheServiceIsServed)
{
    const size_t before = unit->requests().size();
    // Addressed to someone else: filtered out before any handler.
    peer->send("Telemetry", "request_telemetry", {0xFF}, "Quenta_Node", "Other_Node");
    // Addressed to the service, but not from the peer: refused with a line.
    peer->send("Command", "command", {0x01}, "Mallory_Node", "Vorhal_Node");
    ASSERT_TRUE(service->wait_output("Request refused: sender \"Mallory_Node\" is not the peer", 3000, true));
    // A request published after both: when it is served, the others have been judged.
    peer->send("Command", "command", {0x02});
    ASSERT_TRUE(unit->wait_requests(before + 1, 3000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(unit->requests().size(), before + 1);
    EXPECT_EQ(last_request()[11], 0x02);
}

// A peer that provokes a failure line on every request cannot flood the
// journal: ten lines of a kind in ten seconds, then one that sums up the rest.
TEST_F(EndToEnd, RepeatedFailureLinesAreThrottledAndSummedUp)
{
    for (int i = 0; i < 30; ++i) {
        peer->send("Command", "command", {0x01}, "Mallory_Node", "Vorhal_Node");
    }
    const std::string summary = "(20 more lines like \"Request refused\" in 10 s, not shown)\n";
    ASSERT_TRUE(service->wait_output(summary, 20000, true)) << service->err();
    const std::string err = service->err();
    size_t refusals = 0;
    for (size_t at = err.find("Request refused: sender"); at != std::string::npos;
         at = err.find("Request refused: sender", at + 1)) {
        ++refusals;
    }
    EXPECT_EQ(refusals, 10u) << err;
}

}  // namespace

namespace {

// With nobody on the bus who reads the service's replies, a reply goes out
// at once: the next request's frame reaches the unit right after the
// previous exchange, also while the service is new to the bus (its first
// seconds, when a writer used to wait for a reader).
TEST(EndToEndNobodyListening, RepliesToNobodyDoNotHoldUpTheNextRequest)
{
    TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json",
                   "{\n\"telecontrol_port\": \"" + telecontrol.path() + "\",\n\"telemetry_port\": \"" +
                       telemetry.path() + "\"\n}\n");
    std::mutex mutex;
    std::vector<std::chrono::steady_clock::time_point> seen;
    FakeUnit unit(telemetry, telecontrol, [&](const Octets& request) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            seen.push_back(std::chrono::steady_clock::now());
        }
        return unit_answer(request);
    });
    // A peer that sends requests and reads no replies, on the bus before the service.
    BusPeer::Options o;
    o.participant = "tavik-test-deaf-peer";
    o.subscribe_topics = {};
    BusPeer peer(o);
    Child service(TAVIK_SERVICE_PATH, std::vector<std::string>{}, dir.path());
    ASSERT_TRUE(service.wait_output("S_COMM UART initialized", 5000)) << service.err();
    ASSERT_TRUE(peer.wait_for_reader("Telemetry", 20000));
    ASSERT_TRUE(peer.wait_for_reader("Command", 20000));
    peer.send("Telemetry", "request_telemetry", {0xFF});
    peer.send("Command", "request_command", {0x00});
    ASSERT_TRUE(unit.wait_requests(2, 20000)) << service.err();
    std::chrono::steady_clock::time_point first, second;
    {
        std::lock_guard<std::mutex> lock(mutex);
        first = seen[0];
        second = seen[1];
    }
    const long long gap_ms = std::chrono::duration_cast<std::chrono::milliseconds>(second - first).count();
    std::printf("replies to nobody: next request's frame %lld ms after the previous one\n", gap_ms);
    // The service's settling window is 3 s: a reply that waited in it for a
    // reader would hold the next frame back by most of that.
    EXPECT_LT(gap_ms, 1500) << service.out();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(3000), 0);
}

}  // namespace
