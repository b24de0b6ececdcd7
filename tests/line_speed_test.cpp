// The service unit against scomm-sim keeping to the line speed (--pace), on
// its pseudo-terminals: the unit's time to answer counts from when a frame
// has left the line, so that an exchange means the same at every speed.
#include "FaultRig.h"
#include "LinkStatistics.h"
#include "Tavik.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using tavik_faults::occurrences;
using tavik_test::Capture;
using tavik_test::Child;
using tavik_test::Octets;
using tavik_test::TempDir;

// scomm-sim paced at `baud`, and the service unit's lines open on the
// Tavik.json it wrote, as the service reads it.
class PacedUnit {
public:
    explicit PacedUnit(int baud)
        : sim_(SCOMM_SIM_PATH, {"--pace", "--baud", std::to_string(baud), "--log", "sim.log"}, dir_.path())
    {
        std::string telecontrol, telemetry;
        int32_t configured = 0;
        if (!sim_.wait_output("scomm-sim: ready", 10000) ||
            !read_config_simple((dir_.path() + "/Tavik.json").c_str(), telecontrol, telemetry, configured)) {
            return;
        }
        Capture out(1);
        opened_ = configured == baud && scomm_uart_init(telecontrol.c_str(), telemetry.c_str(), baud) == 0;
        S_COMM_ON_OFF = 1;
        for (const LinkCounter& c : link_counters()) {
            *c.value = 0;
        }
        std::memset(S_TELE, 0, sizeof S_TELE);
    }
    ~PacedUnit()
    {
        stop_scomm_service();
        S_COMM_ON_OFF = 0;
    }
    bool opened() const { return opened_; }
    std::string log() const { return tavik_test::file_text(dir_.path() + "/sim.log"); }

private:
    TempDir dir_;
    Child sim_;
    bool opened_ = false;
};

class AtEverySpeed : public ::testing::TestWithParam<int> { };

// A burst of downlink frames, then a device command and a telemetry query,
// one after the other as the handlers run them. At 9600 baud a downlink
// frame is 269 ms on the wire: a reply window that opened when the write
// returned ended before the unit had the frame, the next frame queued
// behind it, and the command's execution report came after its window.
TEST_P(AtEverySpeed, DownlinkFramesThenACommandEachAnsweredInItsOwnWindow)
{
    const int baud = GetParam();
    constexpr int kFrames = 10;
    PacedUnit unit(baud);
    ASSERT_TRUE(unit.opened()) << unit.log();

    Capture err(2);
    for (int k = 0; k < kFrames; ++k) {
        Octets frame(SCOMM_TELEMETRY_FRAME_DATA);
        for (size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i + static_cast<size_t>(k));
        }
        Send_Telemetry_From_S(frame.data(), SCOMM_TELEMETRY_FRAME_DATA);
    }
    const Octets command = {0xC0, 0x01};
    send_S_COMM_Cmder(command.data(), static_cast<uint16_t>(command.size()));
    Get_S_COMM_Telemetry_Data();
    const std::string lines = err.text();
    const std::string log = unit.log();

    const int timeouts = occurrences(lines, "Command timeout (100ms)\n");
    const int executed = occurrences(log, "-> executed cmd=C0 01");
    std::printf("%6d baud: %d downlink frames, then 1 command: %d \"Command timeout\" lines, %d executed by the "
                "unit; success %d, errors %d\n",
                baud, kFrames, timeouts, executed, sendCmderSuccessCnt, sendCmderErrCnt);
    SCOPED_TRACE("stderr:\n" + lines + "scomm-sim:\n" + log);
    EXPECT_EQ(occurrences(log, " RX downlink-telemetry "), kFrames);
    EXPECT_EQ(executed, 1);
    EXPECT_EQ(timeouts, 0);
    EXPECT_EQ(lines, "");
    // Counted as the unit reported it: octets came, and the report is the
    // frame taken (a downlink frame's acknowledgement taken in its place
    // would leave one success).
    EXPECT_EQ(sendCmderCnt, 1);
    EXPECT_EQ(sendCmderSuccessCnt, 2);
    EXPECT_EQ(sendCmderErrCnt, 0);
    EXPECT_EQ(sendTelemCnt, kFrames);
    EXPECT_EQ(sendTelemSuccessCnt, 1);
    // The query behind them is answered in its window too: the snapshot
    // is the unit's (its uptime in seconds and frame counters are not all 0).
    EXPECT_EQ(sendGetSelfTelemCmderCnt, 0);
    EXPECT_NE(Octets(S_TELE, S_TELE + sizeof S_TELE), Octets(sizeof S_TELE, 0));
}

INSTANTIATE_TEST_SUITE_P(Paced, AtEverySpeed, ::testing::Values(9600, 19200, 38400, 57600, 115200),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
