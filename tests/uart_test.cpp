// Serial line set-up against real pseudo-terminals.
#include "Tavik.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <termios.h>

namespace {

using tavik_test::Capture;
using tavik_test::Pty;

// The count includes the entries "." and ".." and the descriptor of the directory being read.
// These are the same on each call, so only the difference between two counts means anything.
size_t open_descriptors()
{
    size_t n = 0;
    DIR* d = ::opendir("/proc/self/fd");
    while (::readdir(d) != nullptr) {
        ++n;
    }
    ::closedir(d);
    return n;
}

// The number given to the set-up and the termios constant that the line must end up with.
struct SpeedCase {
    int32_t configured;
    speed_t applied;
    friend void PrintTo(const SpeedCase& c, std::ostream* os) { *os << c.configured; }
};

class LineSpeed : public ::testing::TestWithParam<SpeedCase> { };

TEST_P(LineSpeed, FollowsTheSpeedTableAndReportsTheConfiguredNumber)
{
    Pty telecontrol, telemetry;
    Capture out(1);
    ASSERT_EQ(scomm_uart_init(telecontrol.path().c_str(), telemetry.path().c_str(), GetParam().configured), 0);
    const std::string line = out.text();
    // Terminal settings belong to the terminal and not to a descriptor, so the test's own slave
    // descriptor shows what the service set through its own.
    for (const Pty* pty : {&telecontrol, &telemetry}) {
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty->slave(), &tio), 0);
        EXPECT_EQ(::cfgetospeed(&tio), GetParam().applied);
        EXPECT_EQ(::cfgetispeed(&tio), GetParam().applied);
    }
    // The message repeats the configured number even where another speed was applied: 4800 is
    // printed as baud=4800 while the line runs at B115200.
    EXPECT_EQ(line,
              "S_COMM UART initialized: telec=" + telecontrol.path() + " telem=" + telemetry.path() +
                  " baud=" + std::to_string(GetParam().configured) + "\n");
    stop_scomm_service();
}

// The last four cases lie outside the table and fall back to B115200. 4800 and 230400 do so
// although termios has constants for them, as do zero and a negative number.
INSTANTIATE_TEST_SUITE_P(Table, LineSpeed,
                         ::testing::Values(SpeedCase{9600, B9600}, SpeedCase{19200, B19200}, SpeedCase{38400, B38400},
                                           SpeedCase{57600, B57600}, SpeedCase{115200, B115200},
                                           SpeedCase{4800, B115200}, SpeedCase{230400, B115200}, SpeedCase{0, B115200},
                                           SpeedCase{-9600, B115200}));

TEST(LineSetUp, RawEightNOneWithHalfSecondReadTimeout)
{
    Pty telecontrol, telemetry;
    // Start from a line with every flag the set-up must clear switched on.
    for (const Pty* pty : {&telecontrol, &telemetry}) {
        termios tio{};
        ::tcgetattr(pty->slave(), &tio);
        // Without this, a flag that happened to be clear on a new pseudo-terminal would pass the
        // checks below even if the set-up never touched it.
        tio.c_cflag |= PARENB | CSTOPB | CRTSCTS;
        tio.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
        tio.c_iflag |= IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL;
        tio.c_oflag |= OPOST | ONLCR;
        ::tcsetattr(pty->slave(), TCSANOW, &tio);
    }
    {
        Capture out(1);
        ASSERT_EQ(scomm_uart_init(telecontrol.path().c_str(), telemetry.path().c_str(), 115200), 0);
    }
    for (const Pty* pty : {&telecontrol, &telemetry}) {
        termios tio{};
        ASSERT_EQ(::tcgetattr(pty->slave(), &tio), 0);
        EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
        EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
        EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
        EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ECHOE | ISIG), 0u);
        EXPECT_EQ(tio.c_iflag & (IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL), 0u);
        EXPECT_EQ(tio.c_oflag & (OPOST | ONLCR), 0u);
        // With VMIN 0 and VTIME 5, a read returns as soon as an octet is there, or with nothing
        // after five tenths of a second.
        EXPECT_EQ(tio.c_cc[VMIN], 0);
        EXPECT_EQ(tio.c_cc[VTIME], 5);
    }
    stop_scomm_service();
}

// A path that opens but is no terminal gives one error line and no failure: the set-up returns 0,
// prints its usual message and still configures the other line.
TEST(LineSetUp, RegularFileInPlaceOfATerminalStillSucceeds)
{
    tavik_test::TempDir dir;
    dir.write_file("not-a-tty", "");
    Pty telecontrol;
    Capture err(2);
    Capture out(1);
    const std::string file = dir.path() + "/not-a-tty";
    EXPECT_EQ(scomm_uart_init(telecontrol.path().c_str(), file.c_str(), 9600), 0);
    EXPECT_EQ(err.text(), "tcgetattr failed: Inappropriate ioctl for device\n");
    EXPECT_NE(out.text().find("S_COMM UART initialized: telec="), std::string::npos);
    termios tio{};
    ::tcgetattr(telecontrol.slave(), &tio);
    EXPECT_EQ(::cfgetospeed(&tio), static_cast<speed_t>(B9600)) << "the terminal is still configured";
    stop_scomm_service();
}

TEST(LineSetUp, MissingTelemetryPathClosesTelecontrolAgain)
{
    Pty telecontrol;
    {
        // The set-up makes the stop's eventfd the first time it runs: the
        // count starts after one that opens nothing.
        Capture first(2);
        ASSERT_EQ(scomm_uart_init("/nonexistent/telecontrol", "/nonexistent/telemetry", 115200), -1);
    }
    Capture err(2);
    const size_t before = open_descriptors();
    EXPECT_EQ(scomm_uart_init(telecontrol.path().c_str(), "/nonexistent/telemetry", 115200), -1);
    EXPECT_EQ(open_descriptors(), before) << "the telecontrol line must be closed again";
    // The failed set-up must also leave the service without a telecontrol line, so a read is
    // refused with -1 at once.
    EXPECT_EQ(scomm_read_with_select(10), -1);
    EXPECT_EQ(err.text(),
              "Open telemetry serial failed: No such file or directory\n"
              "S_COMM telecontrol port not opened\n");
}

TEST(ServiceStart, FailedOpenLeavesServiceUnavailableWithTheLinesInOrder)
{
    Pty telemetry;
    Capture err(2);
    // The telemetry path is good here, so the only open error is telecontrol's. The start itself
    // returns nothing; its failure shows in the flag, the null participant and the two lines.
    start_scomm_service("/nonexistent/telecontrol", telemetry.path().c_str(), 115200);
    EXPECT_EQ(S_COMM_ON_OFF.load(), 0);
    EXPECT_EQ(Tavik_part, nullptr);
    EXPECT_EQ(err.text(),
              "Open telecontrol serial failed: No such file or directory\n"
              "S_COMM UART init failed\n");
}

}  // namespace
