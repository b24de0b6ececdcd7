// scomm-sim's --pcap capture when it cannot be written: said, once.
#include "SimRig.h"

#include <gtest/gtest.h>

#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using scomm_test::SimRig;

// Known at start: the header is flushed at once, and the simulator ends
// as for a capture file it cannot open.
TEST(Capture, AFileThatTakesNothingIsSaidAtStart)
{
    tavik_test::TempDir dir;
    tavik_test::Child sim(SCOMM_SIM_PATH, {"--no-config", "--quiet", "--pcap", "/dev/full"}, dir.path());
    EXPECT_EQ(sim.wait_exit(10000), 1);
    EXPECT_EQ(sim.err(), "scomm-sim: --pcap /dev/full: No space left on device\n");
    EXPECT_EQ(sim.out(), "");
}

// During the run (a disk that fills, here the reader of a pipe that left):
// said once, and the unit goes on answering.
TEST(Capture, ACaptureThatCannotBeWrittenAnyMoreIsSaidOnceAndTheUnitGoesOn)
{
    tavik_test::TempDir dir;
    const std::string fifo = dir.path() + "/lines.pcap";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    SimRig sim(SCOMM_SIM_PATH, {"--pcap", fifo});
    ASSERT_TRUE(sim.ready()) << sim.error();
    uint8_t header[24];
    size_t got = 0;
    ASSERT_TRUE(tavik_test::eventually(
        [&] {
            const ssize_t n = ::read(reader, header + got, sizeof header - got);
            got += n > 0 ? static_cast<size_t>(n) : 0;
            return got == sizeof header;
        },
        10000));
    ::close(reader);  // the capture's reader is gone
    for (int i = 0; i < 3; ++i) {
        const scomm_test::Exchange x = sim.exchange(scomm_test::requests()[0].frame, 5000);
        EXPECT_TRUE(x.ok) << x.error;
    }
    EXPECT_EQ(sim.process().err(), "scomm-sim: --pcap " + fifo + ": Broken pipe: the capture ends after 0 records\n");
}

}  // namespace
