// The program as a process: configuration, start failures, orderly stop.
#include "BusPeer.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using tavik_test::Child;
using tavik_test::Pty;
using tavik_test::TempDir;

const std::string kService = TAVIK_SERVICE_PATH;

std::string config_for(const std::string& telecontrol, const std::string& telemetry, int baud)
{
    return "{\n  \"telecontrol_port\": \"" + telecontrol + "\",\n  \"telemetry_port\": \"" + telemetry +
        "\",\n  \"baudrate\": " + std::to_string(baud) + "\n}\n";
}

struct DefaultsCase {
    const char* name;
    bool write_empty_file;
    const char* info_line;
    int terminals;  // pseudo-terminals open in the service's own /dev/pts: 13 makes 10 and 12 exist
    friend void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }
};

class Defaults : public ::testing::TestWithParam<DefaultsCase> { };

// The built-in lines are ordinary pseudo-terminal names. The service runs
// with a /dev/pts of its own, so that it never opens (and sets up) a
// terminal of another process, and the names exist or not as the case says.
TEST_P(Defaults, StartOnTheBuiltInLines)
{
    const DefaultsCase& c = GetParam();
    TempDir dir;
    if (c.write_empty_file) {
        dir.write_file("Tavik.json", "");
    }
    Child service(PTS_SANDBOX_PATH, {std::to_string(c.terminals), kService}, dir.path());
    if (c.terminals > 12) {
        if (!service.wait_output("telec=/dev/pts/10 telem=/dev/pts/12 baud=115200", 5000)) {
            if (service.wait_exit(1000) == 77) {
                GTEST_SKIP() << service.err();
            }
            FAIL() << service.out() << service.err();
        }
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(5000), 0);
        EXPECT_EQ(service.err(), "");
    } else {
        const int status = service.wait_exit(5000);
        if (status == 77) {
            GTEST_SKIP() << service.err();
        }
        EXPECT_EQ(status, 255);
        EXPECT_EQ(service.err(),
                  "Open telecontrol serial failed: No such file or directory\n"
                  "S_COMM UART init failed\n");
    }
    EXPECT_EQ(service.out().rfind(c.info_line, 0), 0u) << service.out();
}

INSTANTIATE_TEST_SUITE_P(
    Files, Defaults,
    ::testing::Values(DefaultsCase{"no_file", false, "[INFO] Using default configuration\n", 13},
                      DefaultsCase{"empty_file", true, "[INFO] Loaded config from Tavik.json\n", 13},
                      DefaultsCase{"no_file_no_lines", false, "[INFO] Using default configuration\n", 0},
                      DefaultsCase{"empty_file_no_lines", true, "[INFO] Loaded config from Tavik.json\n", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// A Tavik.json that is no configuration file: said in one line, the defaults
// apply, at once and without filling the memory. The built-in lines do not
// exist in the service's own /dev/pts, so it then ends with status 255.
struct HostileFile {
    const char* name;
    const char* target;  // what Tavik.json is a link to; empty: a FIFO
    friend void PrintTo(const HostileFile& f, std::ostream* os) { *os << f.name; }
};

class HostileTavikJson : public ::testing::TestWithParam<HostileFile> { };

TEST_P(HostileTavikJson, IsSaidUnusableAndTheDefaultsApplyAtOnce)
{
    TempDir dir;
    const std::string path = dir.path() + "/Tavik.json";
    if (*GetParam().target == '\0') {
        ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    } else {
        ASSERT_EQ(::symlink(GetParam().target, path.c_str()), 0);
    }
    Child service(PTS_SANDBOX_PATH, {"0", kService}, dir.path());
    const int status = service.wait_exit(5000);
    if (status == 77) {
        GTEST_SKIP() << service.err();
    }
    std::printf("Tavik.json as %s: status %d, peak resident memory %ld KiB\n", GetParam().name, status,
                service.max_rss_kib());
    EXPECT_EQ(status, 255);
    EXPECT_EQ(service.out(), "[INFO] Using default configuration\n");
    EXPECT_EQ(service.err(),
              "Tavik.json not used: not a regular file\n"
              "Open telecontrol serial failed: No such file or directory\n"
              "S_COMM UART init failed\n");
}

INSTANTIATE_TEST_SUITE_P(Files, HostileTavikJson,
                         ::testing::Values(HostileFile{"fifo", ""}, HostileFile{"dev_zero", "/dev/zero"},
                                           HostileFile{"dev_urandom", "/dev/urandom"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServiceProcess, LineThatCannotBeOpenedEndsWithStatus255)
{
    TempDir dir;
    Pty telecontrol;
    dir.write_file("Tavik.json", config_for(telecontrol.path(), "/nonexistent/telemetry", 115200));
    Child service(kService, {}, dir.path());
    EXPECT_EQ(service.wait_exit(5000), 255);
    EXPECT_EQ(service.out(), "[INFO] Loaded config from Tavik.json\n");
    EXPECT_EQ(service.err(),
              "Open telemetry serial failed: No such file or directory\n"
              "S_COMM UART init failed\n");
}

// One service per unit: a second service on lines that a running one holds
// (an operator starting it by hand beside the systemd unit) says so and
// ends as for any line it cannot open, and the first goes on serving. The
// lines are free again once the first is gone, however it ended.
struct SecondService {
    const char* name;
    bool same_telecontrol;
    const char* err;
    friend void PrintTo(const SecondService& c, std::ostream* os) { *os << c.name; }
};

class OneServicePerUnit : public ::testing::TestWithParam<SecondService> { };

TEST_P(OneServicePerUnit, ASecondServiceFindsTheLinesHeldAndEndsWithStatus255)
{
    const SecondService& c = GetParam();
    TempDir first_dir, second_dir;
    Pty telecontrol, telemetry, other_telecontrol;
    tavik_test::FakeUnit unit(telemetry, telecontrol, [](const tavik_test::Octets& request) {
        return tavik_test::healthy_unit_answer(request);
    });
    first_dir.write_file("Tavik.json", config_for(telecontrol.path(), telemetry.path(), 115200));
    Child first(kService, {}, first_dir.path());
    ASSERT_TRUE(first.wait_output("S_COMM UART initialized", 5000)) << first.err();

    second_dir.write_file(
        "Tavik.json",
        config_for((c.same_telecontrol ? telecontrol : other_telecontrol).path(), telemetry.path(), 115200));
    Child second(kService, {}, second_dir.path());
    EXPECT_EQ(second.wait_exit(5000), 255) << "a second service drives the unit too";
    EXPECT_EQ(second.err(), c.err);
    EXPECT_EQ(second.out(), "[INFO] Loaded config from Tavik.json\n");

    tavik_tools::BusPeer peer;
    EXPECT_TRUE(peer.connect()) << "the first service no longer serves: " << first.err();
    EXPECT_EQ(first.err(), "");

    first.signal(SIGKILL);  // no orderly stop: the kernel drops the lock
    ASSERT_EQ(first.wait_exit(5000), 128 + SIGKILL);
    Child after(kService, {}, second_dir.path());
    EXPECT_TRUE(after.wait_output("S_COMM UART initialized", 5000)) << after.err();
    after.signal(SIGTERM);
    EXPECT_EQ(after.wait_exit(3000), 0);
}

INSTANTIATE_TEST_SUITE_P(Lines, OneServicePerUnit,
                         ::testing::Values(SecondService{"both_lines", true,
                                                         "Open telecontrol serial failed: Device or resource busy\n"
                                                         "S_COMM UART init failed\n"},
                                           SecondService{"the_telemetry_line", false,
                                                         "Open telemetry serial failed: Device or resource busy\n"
                                                         "S_COMM UART init failed\n"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A unit on one port: frames out on its TX, replies in on its RX, the same
// device for both lines. The service does not lock itself out of it.
TEST(ServiceProcess, OneDeviceForBothLinesStarts)
{
    TempDir dir;
    Pty line;
    dir.write_file("Tavik.json", config_for(line.path(), line.path(), 115200));
    Child service(kService, {}, dir.path());
    ASSERT_TRUE(service.wait_output("S_COMM UART initialized", 5000)) << service.err();
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(3000), 0);
    EXPECT_EQ(service.err(), "");
}

// Started with standard input, output or error closed: each is opened on
// /dev/null before anything else takes its number. Otherwise the stop's
// eventfd became descriptor 1 (or a line, 0 or 2), the service's lines were
// written into it, and the run loop's waits woke on what came. The service
// serves and stops in order.
struct ClosedStreams {
    const char* name;
    const char* redirections;
    std::vector<int> closed;
    friend void PrintTo(const ClosedStreams& c, std::ostream* os) { *os << c.name; }
};

class StartedWithoutStreams : public ::testing::TestWithParam<ClosedStreams> { };

std::string link_of(pid_t pid, int fd)
{
    char target[512];
    const std::string path = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

TEST_P(StartedWithoutStreams, TheyAreOpenedOnDevNullAndTheServiceServes)
{
    const ClosedStreams& c = GetParam();
    TempDir dir;
    Pty telecontrol, telemetry;
    tavik_test::FakeUnit unit(telemetry, telecontrol, [](const tavik_test::Octets& request) {
        return tavik_test::healthy_unit_answer(request);
    });
    dir.write_file("Tavik.json", config_for(telecontrol.path(), telemetry.path(), 115200));
    Child service("/bin/sh", {"-c", std::string("exec \"$0\" ") + c.redirections, kService}, dir.path());
    // Started once both lines are open.
    ASSERT_TRUE(tavik_test::eventually(
        [&] {
            int lines = 0;
            for (int fd = 0; fd < 64; ++fd) {
                const std::string target = link_of(service.pid(), fd);
                lines += target == telecontrol.path() || target == telemetry.path() ? 1 : 0;
            }
            return lines == 2;
        },
        10000))
        << service.err();
    for (int fd : c.closed) {
        EXPECT_EQ(link_of(service.pid(), fd), "/dev/null") << "descriptor " << fd;
    }
    tavik_tools::BusPeer peer;
    EXPECT_TRUE(peer.connect()) << "the service does not serve";
    service.signal(SIGUSR1);  // a line to write on standard output
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(5000), 0);
}

INSTANTIATE_TEST_SUITE_P(Streams, StartedWithoutStreams,
                         ::testing::Values(ClosedStreams{"stdout", ">&-", {1}}, ClosedStreams{"stdin", "<&-", {0}},
                                           ClosedStreams{"stderr", "2>&-", {2}},
                                           ClosedStreams{"all_three", "<&- >&- 2>&-", {0, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

class OrderlyStop : public ::testing::TestWithParam<int> { };

TEST_P(OrderlyStop, TerminationSignalEndsWithStatusZeroAndArgumentsChangeNothing)
{
    TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json", config_for(telecontrol.path(), telemetry.path(), 9600));
    Child service(kService, {"--help", "-x", "Tavik.json", "/dev/null"}, dir.path());
    const std::string ready =
        "S_COMM UART initialized: telec=" + telecontrol.path() + " telem=" + telemetry.path() + " baud=9600\n";
    ASSERT_TRUE(service.wait_output(ready, 5000)) << service.out() << service.err();
    service.signal(GetParam());
    EXPECT_EQ(service.wait_exit(3000), 0);
    EXPECT_EQ(service.out(), "[INFO] Loaded config from Tavik.json\n" + ready);
    EXPECT_EQ(service.err(), "");
}

// SIGHUP too: a daemon has no terminal whose hang-up should end it without
// its stop (and systemd would count such a death as clean, and not restart).
INSTANTIATE_TEST_SUITE_P(Signals, OrderlyStop, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& info) { return std::string("SIG") + sigabbrev_np(info.param); });

// Standard output to a reader that went away: the write fails with EPIPE
// like any other, and the service lives on (SIGPIPE would have ended it).
TEST(ServiceProcess, BrokenPipeOnStandardOutputEndsNothing)
{
    TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json", config_for(telecontrol.path(), telemetry.path(), 115200));
    const std::string fifo = dir.path() + "/stdout";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Child service("/bin/sh", {"-c", "exec \"$0\" >\"$1\"", kService, fifo}, dir.path());
    std::string out;
    ASSERT_TRUE(tavik_test::eventually(
        [&] {
            char buf[512];
            const ssize_t n = ::read(reader, buf, sizeof buf);
            out.append(buf, n > 0 ? static_cast<size_t>(n) : 0);
            return out.find("S_COMM UART initialized") != std::string::npos;
        },
        10000))
        << out << service.err();
    ::close(reader);          // the journal is gone
    service.signal(SIGUSR1);  // a line to write
    EXPECT_EQ(service.wait_exit(1000), -1) << "the service died on the broken pipe";
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(3000), 0);
}

}  // namespace
