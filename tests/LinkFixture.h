// Two pseudo-terminal lines set up as the service's telecontrol and telemetry
// ports, the unit available, counters at zero.
#pragma once

#include "LinkStatistics.h"
#include "Tavik.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

namespace tavik_test {

inline void reset_link_statistics()
{
    for (const LinkCounter& c : link_counters()) {
        *c.value = 0;
    }
    std::memset(S_TELE, 0, sizeof S_TELE);
}

class LinkTest : public ::testing::Test {
protected:
    Pty telecontrol;
    Pty telemetry;

    void SetUp() override
    {
        Capture out(1);
        ASSERT_EQ(scomm_uart_init(telecontrol.path().c_str(), telemetry.path().c_str(), 115200), 0);
        S_COMM_ON_OFF = 1;
        reset_link_statistics();
    }
    void TearDown() override
    {
        stop_scomm_service();
        S_COMM_ON_OFF = 0;
    }

    // Runs one reply wait while `chunks` arrive on the telecontrol line.
    int reply_wait(const std::vector<Chunk>& chunks, int timeout_ms = SCOMM_REPLY_TIMEOUT_MS)
    {
        std::thread unit([&] {
            for (const Chunk& c : chunks) {
                std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
                telecontrol.write_master(c.octets);
            }
        });
        const int result = scomm_read_with_select(timeout_ms);
        unit.join();
        return result;
    }
};

}  // namespace tavik_test
