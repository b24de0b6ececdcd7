// The program as a process: configuration, start failures, orderly stop.
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using tavik_test::Child;
using tavik_test::Pty;
using tavik_test::TempDir;

const std::string SERVICE = TAVIK_SERVICE_PATH;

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

class Defaults : public ::testing::TestWithParam<DefaultsCase> {};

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
    Child service(PTS_SANDBOX_PATH, {std::to_string(c.terminals), SERVICE}, dir.path());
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
        EXPECT_EQ(service.err(), "Open telecontrol serial failed: No such file or directory\n"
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

TEST(ServiceProcess, LineThatCannotBeOpenedEndsWithStatus255)
{
    TempDir dir;
    Pty telecontrol;
    dir.write_file("Tavik.json", config_for(telecontrol.path(), "/nonexistent/telemetry", 115200));
    Child service(SERVICE, {}, dir.path());
    EXPECT_EQ(service.wait_exit(5000), 255);
    EXPECT_EQ(service.out(), "[INFO] Loaded config from Tavik.json\n");
    EXPECT_EQ(service.err(), "Open telemetry serial failed: No such file or directory\n"
                             "S_COMM UART init failed\n");
}

class OrderlyStop : public ::testing::TestWithParam<int> {};

TEST_P(OrderlyStop, TerminationSignalEndsWithStatusZeroAndArgumentsChangeNothing)
{
    TempDir dir;
    Pty telecontrol, telemetry;
    dir.write_file("Tavik.json", config_for(telecontrol.path(), telemetry.path(), 9600));
    Child service(SERVICE, {"--help", "-x", "Tavik.json", "/dev/null"}, dir.path());
    const std::string ready = "S_COMM UART initialized: telec=" + telecontrol.path() +
                              " telem=" + telemetry.path() + " baud=9600\n";
    ASSERT_TRUE(service.wait_output(ready, 5000)) << service.out() << service.err();
    service.signal(GetParam());
    EXPECT_EQ(service.wait_exit(3000), 0);
    EXPECT_EQ(service.out(), "[INFO] Loaded config from Tavik.json\n" + ready);
    EXPECT_EQ(service.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, OrderlyStop, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return std::string(info.param == SIGTERM ? "SIGTERM" : "SIGINT"); });

}  // namespace
