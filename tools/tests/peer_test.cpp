// tavik-peer as an operator runs it, against the real service and a scripted
// unit on pseudo-terminals: what it claims against what reached the unit.
#include "BusPeer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

using tavik_test::Child;
using tavik_test::Octets;

constexpr uint8_t kTelemetryQuery = 0x0F;
constexpr uint8_t kCommandFrame = 0x1E;

struct PeerRun {
    int status = -1;
    std::string out, err;
};

class PeerAgainstService : public ::testing::Test {
protected:
    // The unit answers each command `command_delay_ms` late, the rest at once.
    void start(int command_delay_ms)
    {
        dir_.write_file("Tavik.json",
                        "{\n\"telecontrol_port\": \"" + telecontrol_.path() + "\",\n\"telemetry_port\": \"" +
                            telemetry_.path() + "\"\n}\n");
        unit_ =
            std::make_unique<tavik_test::FakeUnit>(telemetry_, telecontrol_, [command_delay_ms](const Octets& request) {
                std::vector<tavik_test::Chunk> answer = tavik_test::healthy_unit_answer(request);
                if (request.size() > 2 && request[2] == kCommandFrame) {
                    for (tavik_test::Chunk& c : answer) {
                        c.delay_ms = command_delay_ms;
                    }
                }
                return answer;
            });
        service_ = std::make_unique<Child>(TAVIK_SERVICE_PATH, std::vector<std::string>{}, dir_.path());
        ASSERT_TRUE(service_->wait_output("S_COMM UART initialized", 10000)) << service_->err();
    }

    std::unique_ptr<Child> peer(const std::vector<std::string>& args)
    {
        return std::make_unique<Child>(TAVIK_PEER_PATH, args, dir_.path());
    }

    static PeerRun finish(Child& c, int wait_ms)
    {
        PeerRun r;
        r.status = c.wait_exit(wait_ms);
        r.out = c.out();
        r.err = c.err();
        return r;
    }

    size_t seen(uint8_t type)
    {
        size_t n = 0;
        for (const Octets& r : unit_->requests()) {
            n += r.size() > 2 && r[2] == type ? 1 : 0;
        }
        return n;
    }

    // Once the unit has seen `at_least` of `type`, the service is stopped:
    // nothing can reach the unit after that, so the count is final.
    size_t final_count(uint8_t type, size_t at_least)
    {
        tavik_test::eventually([&] { return seen(type) >= at_least; }, 60000);
        service_->signal(SIGTERM);
        EXPECT_EQ(service_->wait_exit(10000), 0) << service_->err();
        return seen(type);
    }

    Child& service() { return *service_; }

private:
    tavik_test::TempDir dir_;
    tavik_test::Pty telecontrol_, telemetry_;
    std::unique_ptr<tavik_test::FakeUnit> unit_;
    std::unique_ptr<Child> service_;
};

int number_in(const std::string& text, const std::string& pattern)
{
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::stoi(m[1].str()) : -1;
}

int lines_with(const std::string& text, const std::string& part)
{
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
        ++n;
    }
    return n;
}

// A unit 10 ms slow on each command: the peer leaves only once the service
// has acknowledged all 200, and says so; the unit gets exactly those. The
// service was found by discovery: no telemetry query reached the unit.
TEST_F(PeerAgainstService, ClaimsExactlyWhatReachesASlowUnit)
{
    start(10);
    const auto t0 = std::chrono::steady_clock::now();
    auto p = peer({"--count", "200", "command", "0A", "0B", "5D"});
    const PeerRun r = finish(*p, 60000);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("tavik-peer: command of 3 octets delivered 200 times on Command to Vorhal_Node "
                         "(acknowledged by the service's reader)\n"),
              std::string::npos)
        << r.err;
    const size_t arrived = final_count(kCommandFrame, 200);
    std::printf("slow unit: claimed 200 delivered, %zu reached the unit; the peer took %.1f s\n", arrived, seconds);
    EXPECT_EQ(arrived, 200u);
    EXPECT_EQ(seen(kTelemetryQuery), 0u) << "no query was sent to find the service";
}

// The service stops taking while the peer sends (SIGSTOP): the peer claims
// only what was acknowledged, says how many were not and were not sent,
// exits 1; once the service resumes, what it acknowledged reaches the unit.
// What it had received without acknowledging yet may reach it too.
TEST_F(PeerAgainstService, SaysHowManyWereNotAcknowledgedWhenTheServiceStopsTaking)
{
    start(10);
    auto p = peer({"--count", "300", "--timeout", "1000", "command", "0A", "0B", "5D"});
    ASSERT_TRUE(tavik_test::eventually([&] { return seen(kCommandFrame) >= 20; }, 30000)) << p->err();
    service().signal(SIGSTOP);
    const PeerRun r = finish(*p, 60000);
    service().signal(SIGCONT);
    EXPECT_EQ(r.status, 1) << r.err;
    const int claimed = number_in(r.err, "delivered ([0-9]+) of 300 times on Command to Vorhal_Node");
    const int unacknowledged = number_in(r.err, "; ([0-9]+) not acknowledged within 1000 ms");
    const int not_sent = number_in(r.err, "; ([0-9]+) not sent: ");
    // Acknowledgments follow the writer's heartbeat: some of the 20 the unit
    // saw may not have been acknowledged when the service stopped.
    ASSERT_GT(claimed, 0) << r.err;
    ASSERT_GT(unacknowledged, 0) << r.err;
    ASSERT_GT(not_sent, 0) << r.err;
    EXPECT_EQ(claimed + unacknowledged + not_sent, 300) << r.err;
    const size_t arrived = final_count(kCommandFrame, static_cast<size_t>(claimed));
    std::printf("stopped service: claimed %d delivered, %d not acknowledged, %d not sent; %zu reached the unit\n",
                claimed, unacknowledged, not_sent, arrived);
    EXPECT_GE(arrived, static_cast<size_t>(claimed));
    EXPECT_LE(arrived, static_cast<size_t>(claimed + unacknowledged));
}

// Five peers at once, as in the field report: each says once that replies
// cannot be attributed and gives the three numbers; none loses a request of
// its own by leaving: the unit gets all 1000.
TEST_F(PeerAgainstService, ParallelPeersSayRepliesCannotBeAttributedAndLoseNoRequest)
{
    start(0);
    std::vector<std::unique_ptr<Child>> peers;
    for (int i = 0; i < 5; ++i) {
        peers.push_back(peer({"--count", "200", "--timeout", "20000", "request-telemetry"}));
    }
    int acknowledged = 0;
    for (auto& p : peers) {
        const PeerRun r = finish(*p, 120000);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_with(r.err, "tavik-peer: replies cannot be attributed: "), 1) << r.err;
        EXPECT_TRUE(std::regex_search(r.err,
                                      std::regex("tavik-peer: replies cannot be attributed: [1-4] other "
                                                 "readers? of Quenta_Node\n")))
            << r.err;
        const int replies = number_in(r.err,
                                      "tavik-peer: request-telemetry: 200 requests sent, 200 acknowledged, "
                                      "([0-9]+) replies seen\n");
        EXPECT_GE(replies, 200) << r.err;
        acknowledged += replies >= 0 ? 200 : 0;
        std::smatch m;
        if (std::regex_search(r.err, m, std::regex("tavik-peer: replies cannot[^\n]*\n"))) {
            std::printf("five peers: %s", m.str().c_str());
        }
        if (std::regex_search(r.err, m, std::regex("tavik-peer: request-telemetry: [^\n]*\n"))) {
            std::printf("five peers: %s", m.str().c_str());
        }
    }
    EXPECT_EQ(acknowledged, 1000);
    const size_t arrived = final_count(kTelemetryQuery, 1000);
    std::printf("five peers: 1000 requests acknowledged, %zu reached the unit\n", arrived);
    EXPECT_EQ(arrived, 1000u);
}

// A second service on the bus, on lines and a unit of its own (another
// computer, a test rig left running): every request is served by each, a
// command runs at both units. tavik-peer says so once; with one service,
// nothing. It can say so only once it has discovered both, and a new
// participant may find an existing one only at that one's next periodic
// announcement (measured: a second and more under ASan on a loaded
// machine): each run lasts some seconds (units 30 ms slow on each of 200
// commands), and the peer looks again at its end. A run in which it found
// one service, sent to it alone and rightly said nothing is made again, as
// the fault tests send again what a unit never saw.
TEST_F(PeerAgainstService, SaysWhenMoreThanOneServiceServesTheRequests)
{
    constexpr int kSlowMs = 30;
    start(kSlowMs);
    const PeerRun alone = finish(*peer({"command", "0A"}), 30000);
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_EQ(lines_with(alone.err, "more than one service"), 0) << alone.err;

    tavik_test::TempDir dir;
    tavik_test::Pty telecontrol, telemetry;
    tavik_test::FakeUnit unit(telemetry, telecontrol, [](const Octets& request) {
        std::vector<tavik_test::Chunk> answer = tavik_test::healthy_unit_answer(request);
        for (tavik_test::Chunk& c : answer) {
            c.delay_ms = kSlowMs;
        }
        return answer;
    });
    dir.write_file("Tavik.json",
                   "{\n\"telecontrol_port\": \"" + telecontrol.path() + "\",\n\"telemetry_port\": \"" +
                       telemetry.path() + "\"\n}\n");
    Child second(TAVIK_SERVICE_PATH, {}, dir.path());
    ASSERT_TRUE(second.wait_output("S_COMM UART initialized", 10000)) << second.err();
    {
        // Both services' readers are on the bus before tavik-peer starts.
        tavik_tools::BusPeer::Options o;
        o.participant = "tavik-test-probe";
        o.subscribe_topics = {};
        tavik_tools::BusPeer probe(o);
        ASSERT_TRUE(tavik_test::eventually(
            [&] { return probe.readers("Command", "Vorhal_Node") - probe.readers("Command", "") == 2; }, 20000));
    }
    const std::string line = "tavik-peer: more than one service: 2 readers of Command take what goes to "
                             "Vorhal_Node, and each serves every request\n";
    bool said = false;
    for (int run = 0; run < 3 && !said; ++run) {
        const size_t first_before = seen(kCommandFrame);
        const size_t second_before = unit.request_count();
        const PeerRun both = finish(*peer({"--timeout", "20000", "--count", "200", "command", "0B"}), 90000);
        EXPECT_EQ(both.status, 0) << both.err;
        EXPECT_LE(lines_with(both.err, line), 1) << both.err;
        said = lines_with(both.err, line) == 1;
        if (said) {
            EXPECT_TRUE(unit.wait_requests(second_before + 1, 20000)) << "the second service served too";
            EXPECT_TRUE(tavik_test::eventually([&] { return seen(kCommandFrame) > first_before; }, 20000))
                << "the first service served too";
        }
        std::printf("two services, run %d: said %s; the units got %zu and %zu commands so far\n", run + 1,
                    said ? "yes" : "no", seen(kCommandFrame), unit.request_count());
    }
    EXPECT_TRUE(said) << "never said in three runs";
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait_exit(10000), 0);
}

}  // namespace
