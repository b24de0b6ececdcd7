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
    friend void PrintTo(const DefaultsCase& c, std::ostream* os) { *os << c.name; }
};

class Defaults : public ::testing::TestWithParam<DefaultsCase> {};

TEST_P(Defaults, StartOnTheBuiltInLines)
{
    TempDir dir;
    if (GetParam().write_empty_file) {
        dir.write_file("Tavik.json", "");
    }
    Child service(SERVICE, {}, dir.path());
    // The default lines are ordinary pseudo-terminal numbers: they may exist
    // here or not. Either way the service must have tried exactly them.
    const bool exists = ::access("/dev/pts/10", F_OK) == 0 && ::access("/dev/pts/12", F_OK) == 0;
    if (exists) {
        ASSERT_TRUE(service.wait_output("telec=/dev/pts/10 telem=/dev/pts/12 baud=115200", 5000));
        service.signal(SIGTERM);
        EXPECT_EQ(service.wait_exit(5000), 0);
    } else {
        EXPECT_EQ(service.wait_exit(5000), 255);
        EXPECT_EQ(service.err(), "Open telecontrol serial failed: No such file or directory\n"
                                 "S_COMM UART init failed\n");
    }
    EXPECT_EQ(service.out().rfind(GetParam().info_line, 0), 0u) << service.out();
}

INSTANTIATE_TEST_SUITE_P(
    Files, Defaults,
    ::testing::Values(DefaultsCase{"no_file", false, "[INFO] Using default configuration\n"},
                      DefaultsCase{"empty_file", true, "[INFO] Loaded config from Tavik.json\n"}),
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
