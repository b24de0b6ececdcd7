// The unit lost and plugged back in, link statistics on demand, and the
// readiness notification to systemd: the service process end to end.
#include "BusPeer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using tavik_test::Child;
using tavik_test::FakeUnit;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;
using tavik_tools::BusMessage;
using tavik_tools::BusPeer;

// A unit on two pseudo-terminals, reached through symbolic links that stay
// in place when the unit is replaced (pseudo-terminal numbers change).
class PluggableUnit {
public:
    explicit PluggableUnit(const TempDir& dir)
        : telecontrol_link_(dir.path() + "/telecontrol"), telemetry_link_(dir.path() + "/telemetry")
    {
        plug_in();
    }
    void plug_in()
    {
        telecontrol_ = std::make_unique<Pty>();
        telemetry_ = std::make_unique<Pty>();
        relink(telecontrol_->path(), telecontrol_link_);
        relink(telemetry_->path(), telemetry_link_);
        unit_ = std::make_unique<FakeUnit>(*telemetry_, *telecontrol_,
                                           [](const Octets& r) { return tavik_test::healthy_unit_answer(r); });
    }
    // The links go with the device, as udev removes the nodes of one that
    // vanished: otherwise they would point at released pseudo-terminal
    // numbers that another process may get next.
    void unplug()
    {
        unit_.reset();
        telecontrol_->close_master();
        telemetry_->close_master();
        ::unlink(telecontrol_link_.c_str());
        ::unlink(telemetry_link_.c_str());
    }
    void unplug_telecontrol_only()
    {
        unit_.reset();
        telecontrol_->close_master();
        ::unlink(telecontrol_link_.c_str());
    }
    std::string config() const
    {
        return "\"telecontrol_port\": \"" + telecontrol_link_ + "\"\n\"telemetry_port\": \"" + telemetry_link_ + "\"\n";
    }
    FakeUnit& unit() { return *unit_; }
    const std::string& telemetry_link() const { return telemetry_link_; }
    const std::string& telecontrol_link() const { return telecontrol_link_; }

private:
    static void relink(const std::string& target, const std::string& link)
    {
        const std::string tmp = link + ".new";
        ::unlink(tmp.c_str());
        ASSERT_EQ(::symlink(target.c_str(), tmp.c_str()), 0);
        ASSERT_EQ(::rename(tmp.c_str(), link.c_str()), 0);
    }
    std::string telecontrol_link_, telemetry_link_;
    std::unique_ptr<Pty> telecontrol_, telemetry_;
    std::unique_ptr<FakeUnit> unit_;
};

// The service process on a pluggable unit, up and reached by a peer.
class ServiceOnUnit : public ::testing::Test {
protected:
    TempDir dir;
    PluggableUnit unit{dir};
    std::unique_ptr<Child> service;

    void SetUp() override
    {
        dir.write_file("Tavik.json", unit.config());
        service = std::make_unique<Child>(TAVIK_SERVICE_PATH, std::vector<std::string>{}, dir.path());
        ASSERT_TRUE(service->wait_output("S_COMM UART initialized", 5000));
    }
    void stop()
    {
        service->signal(SIGTERM);
        EXPECT_EQ(service->wait_exit(3000), 0);
    }
};

using LineLoss = ServiceOnUnit;

TEST_F(LineLoss, LostUnitIsRefusedUntilItIsBackAndTheNextRequestRestoresTheLines)
{
    Child& service = *this->service;
    BusPeer peer;
    ASSERT_TRUE(peer.connect());

    unit.unplug();
    peer.send("Telemetry", "request_telemetry", {0xFF});
    const std::string lost = "S_COMM telemetry line lost (" + unit.telemetry_link() + "): Input/output error\n";
    ASSERT_TRUE(service.wait_output(lost, 3000, true)) << "stderr: " << service.err() << "stdout: " << service.out();
    // The write fails; the wait then finds the telecontrol line hung up.
    EXPECT_EQ(service.err(), "S_COMM write failed: Input/output error\n" + lost);

    // Refused while the unit is away. A request more than a second after the
    // loss tries to reopen first and prints that open's failure before.
    peer.send("Command", "command", {0x01});
    ASSERT_TRUE(service.wait_output("S_COMM not available\n", 3000, true)) << service.err();
    EXPECT_LT(service.err().find(lost), service.err().find("S_COMM not available\n"));

    // Plugged back in: served once a request comes after the reopen spacing
    // (one try a second).
    unit.plug_in();
    BusMessage m;
    bool served = false;
    for (int i = 0; i < 10 && !served; ++i) {
        peer.drain();
        peer.send("Telemetry", "request_telemetry", {0xFF});
        served = peer.next(m, 1000);
    }
    ASSERT_TRUE(served) << service.err();
    EXPECT_EQ(m.payload, Octets(40, 0x44));
    EXPECT_NE(service.out().find("S_COMM lines restored: telec="), std::string::npos) << service.out();

    stop();
}

TEST_F(LineLoss, HangUpOfTheReplyLineAloneIsALossToo)
{
    Child& service = *this->service;
    BusPeer peer;
    ASSERT_TRUE(peer.connect());

    // Frames still go out; the reply line reads nothing, as a silent line
    // does, but reports the hang-up.
    unit.unplug_telecontrol_only();
    peer.send("Command", "command", {0x01});
    const std::string lost = "S_COMM telecontrol line lost (" + unit.telecontrol_link() + "): hung up\n";
    ASSERT_TRUE(service.wait_output(lost, 3000, true)) << service.err();
    EXPECT_EQ(service.err(), "Command timeout (100ms)\n" + lost);
    stop();
}

using LinkStatistics = ServiceOnUnit;

TEST_F(LinkStatistics, SignalPrintsEveryCounterByName)
{
    Child& service = *this->service;
    {
        BusPeer peer;
        ASSERT_TRUE(peer.connect());  // request_telemetry, answered: failure count 0
        peer.send("Command", "command", {0x01, 0x02});
        ASSERT_TRUE(unit.unit().wait_requests(2, 3000));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    service.signal(SIGUSR1);
    EXPECT_TRUE(
        service.wait_output("Link statistics: sendCmderCnt=1 sendCmderSuccessCnt=2 sendCmderErrCnt=0 sendTelemCnt=0 "
                            "sendTelemSuccessCnt=0 sendGetSelfTelemCmderCnt=0 scommHeaderErrCnt=0 scommCheckErrCnt=0 "
                            "scommResIDErrCnt=0\n",
                            3000))
        << service.out();
    stop();
}

TEST(Readiness, SystemdHearsReadyAfterStartAndStoppingAtStop)
{
    TempDir dir;
    PluggableUnit unit(dir);
    dir.write_file("Tavik.json", unit.config());
    const std::string socket_path = dir.path() + "/notify";
    const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket_path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{5, 0};
    ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto next_notice = [&] {
        char buf[256] = {};
        const ssize_t n = ::recv(listener, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    };

    Child service(TAVIK_SERVICE_PATH, {}, dir.path(), {"NOTIFY_SOCKET=" + socket_path});
    EXPECT_EQ(next_notice(), "READY=1");
    // The line was written before the notice; the pipe's reader thread may
    // not have taken it yet.
    EXPECT_TRUE(service.wait_output("S_COMM UART initialized", 3000)) << "ready only once the lines are up";
    service.signal(SIGTERM);
    EXPECT_EQ(next_notice(), "STOPPING=1");
    EXPECT_EQ(service.wait_exit(3000), 0);
    ::close(listener);
}

}  // namespace
