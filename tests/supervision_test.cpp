// What systemd is told: ready only when the service can hear its peer and
// answer it, and watchdog pings only while no request hangs.
#include "BusPeer.h"
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using tavik_test::Child;
using tavik_test::FakeUnit;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;
using Clock = std::chrono::steady_clock;

// What the service sends to $NOTIFY_SOCKET, one notice at a time.
class NotifySocket {
public:
    explicit NotifySocket(const std::string& path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& path() const { return path_; }

    // The next notice within timeout_ms, or "".
    std::string next(int timeout_ms)
    {
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[256] = {};
        const ssize_t n = ::recv(fd_, buf, sizeof buf - 1, 0);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
    }

private:
    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
};

std::string lines_config(const Pty& telecontrol, const Pty& telemetry)
{
    return "\"telecontrol_port\": \"" + telecontrol.path() + "\"\n\"telemetry_port\": \"" + telemetry.path() + "\"\n";
}

struct DeafCase {
    const char* name;
    const char* failure;  // what the service says failed
    friend void PrintTo(const DeafCase& c, std::ostream* os) { *os << c.name; }
};

class DeafService : public ::testing::TestWithParam<DeafCase> { };

TEST_P(DeafService, IsNeverReportedReadyAndEndsWithAFailure)
{
    TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json", lines_config(telecontrol, telemetry));
    std::string profile = dir.path() + "/profile.xml";
    if (std::string(GetParam().name) == "no_participant") {
        // RTPS ports above 65535: the participant cannot be made.
        dir.write_file("profile.xml",
                       "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n"
                       "<profiles xmlns=\"http://www.eprosima.com/XMLSchemas/fastRTPS_Profiles\">\n"
                       "  <participant profile_name=\"high\" is_default_profile=\"true\">\n"
                       "    <rtps><port><portBase>65530</portBase></port></rtps>\n"
                       "  </participant>\n"
                       "</profiles>\n");
    } else {
        // The peer's credentials: the service may neither publish its replies
        // nor subscribe to its requests.
        const std::string creds = dir.path() + "/credentials";
        ASSERT_EQ(std::system((std::string(TAVIK_MAKE_CREDENTIALS) + " '" + creds + "' 2 >/dev/null").c_str()), 0);
        tavik_test::write_isolated_profile(creds + "/peer.xml", profile);
    }
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.bound());
    Child service(TAVIK_SERVICE_PATH, {}, dir.path(),
                  tavik_test::profiles_file_environment(profile, {"NOTIFY_SOCKET=" + notify.path()}));
    EXPECT_EQ(service.wait_exit(20000), 1);
    EXPECT_EQ(notify.next(100), "") << "a deaf service told systemd it was ready";
    const std::string line = std::string("S_COMM bus endpoint failed: ") + GetParam().failure + "\n";
    EXPECT_NE(service.err().find(line), std::string::npos) << service.err();
}

INSTANTIATE_TEST_SUITE_P(
    Endpoints, DeafService,
    ::testing::Values(DeafCase{"no_participant",
                               "krellix: create_participant refused: domain 0 maps to RTPS ports above 65535"},
                      DeafCase{"writers_denied", "krellix: create_datawriter failed for topic Command"}),
    [](const auto& info) { return std::string(info.param.name); });

// Standard error on a pipe that nobody reads, as a journal that has stopped
// taking lines leaves it: the next failure line blocks the request that
// prints it.
class StuckStderr {
public:
    explicit StuckStderr(const std::string& path) : path_(path)
    {
        ::mkfifo(path.c_str(), 0600);
        read_end_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int write_end = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        ::fcntl(read_end_, F_SETPIPE_SZ, 4096);
        const char junk[512] = {};
        while (::write(write_end, junk, sizeof junk) > 0) { }
        ::close(write_end);
    }
    ~StuckStderr() { ::close(read_end_); }
    const std::string& path() const { return path_; }
    // Takes everything there is, unsticking the writer.
    std::string drain()
    {
        std::string all;
        char buf[4096];
        for (ssize_t n; (n = ::read(read_end_, buf, sizeof buf)) > 0;) {
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }

private:
    std::string path_;
    int read_end_ = -1;
};

TEST(Watchdog, PingsStopWhileARequestHangsAndComeBackAfterIt)
{
    TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json", lines_config(telecontrol, telemetry));
    FakeUnit unit(telemetry, telecontrol, [](const Octets& r) { return tavik_test::healthy_unit_answer(r); });
    NotifySocket notify(dir.path() + "/notify");
    ASSERT_TRUE(notify.bound());
    StuckStderr err(dir.path() + "/stderr");
    // A 3 s watchdog: a request counts as hung after 1.5 s.
    Child service("/bin/sh", {"-c", "exec \"$0\" 2>\"$1\"", TAVIK_SERVICE_PATH, err.path()}, dir.path(),
                  {"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=3000000"});
    ASSERT_EQ(notify.next(10000), "READY=1") << service.out();
    EXPECT_EQ(notify.next(5000), "WATCHDOG=1");  // one a second; a loaded machine may be late

    tavik_tools::BusPeer peer;
    ASSERT_TRUE(peer.connect());
    peer.send("Telemetry", "telemetry", Octets(10, 0x01));  // "Telemetry data too small": blocks on stderr
    // Pings until the request is 1.5 s old, then none.
    const auto sent = Clock::now();
    auto last_ping = sent;
    for (std::string n; !(n = notify.next(3000)).empty();) {
        EXPECT_EQ(n, "WATCHDOG=1");
        last_ping = Clock::now();
        ASSERT_LT(last_ping - sent, std::chrono::seconds(10)) << "the pings never stopped";
    }
    std::printf(
        "watchdog: last ping %lld ms after the request hung\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(last_ping - sent).count()));

    // The journal takes lines again: the request ends and the pings come back.
    err.drain();
    EXPECT_EQ(notify.next(5000), "WATCHDOG=1");
    service.signal(SIGTERM);
    int status = -1;
    for (int i = 0; i < 50 && (status = service.wait_exit(100)) == -1; ++i) {
        err.drain();
    }
    EXPECT_EQ(status, 0);
}

}  // namespace
