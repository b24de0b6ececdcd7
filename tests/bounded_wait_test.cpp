// Nothing on the lines waits without bound: a line that takes no octets, a
// "line" that is no terminal, a unit that trickles octets, and the stop.
#include "LinkFixture.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using tavik_test::Capture;
using tavik_test::frame;
using tavik_test::Octets;
using tavik_test::Pty;

using Clock = std::chrono::steady_clock;

int64_t ms_since(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs `call` on a thread of its own; true if it returned within the bound.
// One that does not is left behind (detached): the test has failed by then,
// and the process ends with it.
bool returns_within(const std::function<void()>& call, int bound_ms)
{
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread t([call, done] {
        call();
        *done = true;
    });
    const bool finished = tavik_test::eventually([&] { return done->load(); }, bound_ms);
    if (finished) {
        t.join();
    } else {
        t.detach();
    }
    return finished;
}

// Fills what the line can queue, as a unit that stopped reading leaves it.
// A pseudo-terminal moves queued octets on to its master side in the
// background, making room again: fill until a while brings no more room.
size_t fill_line(const Pty& line)
{
    const int filler = ::open(line.path().c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
    if (filler < 0) {
        return 0;
    }
    const uint8_t junk[256] = {};
    size_t filled = 0;
    for (size_t before = SIZE_MAX; filled != before;) {
        before = filled;
        for (ssize_t n; (n = ::write(filler, junk, sizeof junk)) > 0;) {
            filled += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::close(filler);
    return filled;
}

class BoundedLine : public tavik_test::LinkTest { };

TEST_F(BoundedLine, WriteOnALineThatTakesNothingFailsAtItsDeadline)
{
    const size_t filled = fill_line(telemetry);
    ASSERT_GT(filled, 0u);
    const Octets data(252, 0x5D);
    Capture err(2);
    const auto start = Clock::now();
    ASSERT_TRUE(returns_within([&] { S_UART_TELEMETRY_SEND(0x5A, 252, data.data()); }, 10000))
        << "the frame write blocks while the line takes nothing";
    std::printf("write on a full line (%zu octets queued ahead) failed after %lld ms\n", filled,
                static_cast<long long>(ms_since(start)));
    EXPECT_EQ(err.text(), "S_COMM write failed: Connection timed out\n");
    // The unit reads again: the next frame goes out whole (what went before
    // it on a pseudo-terminal is already on the other side, unlike a UART's
    // transmit queue, which the failed write discards).
    while (!telemetry.read_master(200).empty()) { }
    Capture quiet(2);
    S_UART_TELEMETRY_SEND(0x0F, 1, &cmderPadding);
    EXPECT_EQ(telemetry.read_master(100), frame(0x0F, {0xA5}));
    EXPECT_EQ(quiet.text(), "");
}

TEST_F(BoundedLine, ReplyLineThatIsNoTerminalStillEndsTheWaitOnSilence)
{
    // A FIFO in place of the telecontrol terminal: no VTIME to end a read.
    tavik_test::TempDir dir;
    const std::string fifo = dir.path() + "/telecontrol";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    stop_scomm_service();
    {
        Capture out(1);
        Capture err(2);
        ASSERT_EQ(scomm_uart_init(fifo.c_str(), telemetry.path().c_str(), 115200), 0);
        EXPECT_EQ(err.text(), "tcgetattr failed: Inappropriate ioctl for device\n");
    }
    const int unit = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(unit, 0);
    const uint8_t noise[3] = {0x01, 0x02, 0x03};
    ASSERT_EQ(::write(unit, noise, sizeof noise), 3);
    int result = 0;
    const auto start = Clock::now();
    EXPECT_TRUE(returns_within([&] { result = scomm_read_with_select(100); }, 5000))
        << "a read on a line without VTIME blocks for good";
    EXPECT_EQ(result, 3);
    EXPECT_GE(ms_since(start), 500) << "the wait ends on 0.5 s of silence, not sooner";
    ::close(unit);
}

struct TrickleCase {
    int32_t baud;
    int64_t bound_ms;  // 100 ms for the first octet + 512 octets on the wire + 0.5 s of silence
    friend void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.baud; }
};

class TricklingUnit : public tavik_test::LinkTest, public ::testing::WithParamInterface<TrickleCase> { };

TEST_P(TricklingUnit, WaitEndsAtItsBoundWithOneLine)
{
    stop_scomm_service();
    {
        Capture out(1);
        ASSERT_EQ(scomm_uart_init(telecontrol.path().c_str(), telemetry.path().c_str(), GetParam().baud), 0);
    }
    // A frame that announces 500 data octets, then one octet every 50 ms:
    // never complete, never 0.5 s silent (a loaded machine may be late by
    // far more than a few milliseconds, and not by nearly half a second).
    std::atomic<bool> trickling{true};
    std::thread unit([&] {
        telecontrol.write_master({0xEB, 0x90, 0xB4, 0x01, 0xF4});
        while (trickling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            telecontrol.write_master({0x00});
        }
    });
    Capture err(2);
    int result = 0;
    const auto start = Clock::now();
    const bool returned = returns_within([&] { result = scomm_read_with_select(100); }, 20000);
    const int64_t took = ms_since(start);
    trickling = false;
    unit.join();
    ASSERT_TRUE(returned);
    std::printf("trickling unit at %d: the wait ended after %lld ms\n", GetParam().baud, static_cast<long long>(took));
    EXPECT_GT(result, 5) << "the octets read are counted";
    const std::string octets = std::to_string(result);
    const std::string line = "Reply wait cut off after " + std::to_string(GetParam().bound_ms) + " ms: " + octets +
        " octets without a frame taken, " + octets +
        " of the 506 octets of a frame of type 0xb4 (500 data octets announced)\n";
    EXPECT_EQ(err.text(), line);
}

INSTANTIATE_TEST_SUITE_P(Speeds, TricklingUnit,
                         ::testing::Values(TrickleCase{115200, 100 + 45 + 500}, TrickleCase{9600, 100 + 534 + 500}),
                         [](const auto& info) { return std::to_string(info.param.baud); });

TEST_F(BoundedLine, StopCutsTheWaitOfARequestInProgressWithoutAFailureLine)
{
    // The unit trickles octets: the wait would run to its bound (645 ms).
    std::atomic<bool> trickling{true};
    std::atomic<int> trickled{0};
    std::thread unit([&] {
        Octets request = telemetry.read_master(2000, 7);
        telecontrol.write_master({0xEB, 0x90, 0xB4, 0x01, 0xF4});
        while (trickling) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            telecontrol.write_master({0x00});
            ++trickled;
        }
    });
    Capture err(2);
    std::atomic<bool> handled{false};
    std::thread handler([&] {
        Octets payload = {0xFF};
        telemetry_callback("Quenta_Node", "Vorhal_Node", "request_telemetry", "", "", payload);
        handled = true;
    });
    ASSERT_TRUE(
        tavik_test::eventually([] { return sendGetSelfTelemCmderCnt == 0 && scomm_request_age_ms() > 0; }, 2000));
    // Octets are coming in: the reply wait is under way, well inside its bound.
    ASSERT_TRUE(tavik_test::eventually([&] { return trickled >= 2; }, 2000));
    const auto stop = Clock::now();
    stop_scomm_service();
    const int64_t took = ms_since(stop);
    handler.join();
    trickling = false;
    unit.join();
    std::printf("stop during a trickling reply took %lld ms\n", static_cast<long long>(took));
    EXPECT_EQ(err.text(), "") << "a wait cut short by the stop is no failure";
}

TEST(StopOfTheLink, LostLinesAreNeverOpenedAgainOnceTheStopHasBegun)
{
    // The unit behind links, as udev names a device: plugged out and in again.
    tavik_test::TempDir dir;
    const std::string tc = dir.path() + "/tc";
    const std::string tm = dir.path() + "/tm";
    auto telecontrol = std::make_unique<Pty>();
    auto telemetry = std::make_unique<Pty>();
    ASSERT_EQ(::symlink(telecontrol->path().c_str(), tc.c_str()), 0);
    ASSERT_EQ(::symlink(telemetry->path().c_str(), tm.c_str()), 0);
    {
        // Start keeps the lines it opened, for a reopen after a loss.
        Capture out(1);
        start_scomm_service(tc.c_str(), tm.c_str(), 115200);
        ASSERT_EQ(S_COMM_ON_OFF.load(), 1);
        stop_scomm_service();
        ASSERT_EQ(scomm_uart_init(tc.c_str(), tm.c_str(), 115200), 0);  // the lines, without a bus endpoint
    }
    S_COMM_ON_OFF = 1;

    // Unplugged: the next request finds the line gone and takes both down.
    telecontrol->close_master();
    telemetry->close_master();
    Capture err(2);
    Octets payload = {0xFF};
    telemetry_callback("Quenta_Node", "Vorhal_Node", "request_telemetry", "", "", payload);
    EXPECT_NE(err.text().find("S_COMM telemetry line lost (" + tm + ")"), std::string::npos);

    // Plugged back in, then the stop; a request a second later must not
    // bring the lines back.
    auto telecontrol2 = std::make_unique<Pty>();
    auto telemetry2 = std::make_unique<Pty>();
    ASSERT_EQ(::unlink(tc.c_str()), 0);
    ASSERT_EQ(::unlink(tm.c_str()), 0);
    ASSERT_EQ(::symlink(telecontrol2->path().c_str(), tc.c_str()), 0);
    ASSERT_EQ(::symlink(telemetry2->path().c_str(), tm.c_str()), 0);
    stop_scomm_service();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // past the reopen spacing
    Capture out(1);
    telemetry_callback("Quenta_Node", "Vorhal_Node", "request_telemetry", "", "", payload);
    EXPECT_EQ(out.text().find("S_COMM lines restored"), std::string::npos) << out.text();
    EXPECT_TRUE(telemetry2->read_master(100).empty()) << "a frame went out after the stop";
    EXPECT_EQ(scomm_read_with_select(0), -1) << "the lines stay closed";
}

}  // namespace
