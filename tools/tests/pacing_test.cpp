// The pacing arithmetic of scomm-sim --pace: when each octet is through on a
// line of a given speed, and how a burst is cut into timed groups.
#include "Pacing.h"

#include <gtest/gtest.h>

#include <time.h>

namespace {

using namespace std::chrono_literals;
using scomm_sim::Burst;
using scomm_sim::Clock;
using scomm_sim::LineTime;
using scomm_sim::ReleasePlan;

constexpr int kBauds[] = {9600, 19200, 38400, 57600, 115200};

TEST(Pacing, TenBitTimesAnOctetRoundedUp)
{
    struct Case {
        int baud;
        uint64_t octets;
        int64_t ns;
    };
    const Case cases[] = {
        {115200, 0, 0},
        {115200, 1, 86806},       // 86805.55... ns
        {115200, 63, 5468750},    // telemetry query and its reply: exact
        {115200, 266, 23090278},  // downlink frame and its acknowledgement
        {57600, 1, 173612},       // 173611.11...
        {38400, 3, 781250},
        {19200, 1, 520834},                    // 520833.33...
        {9600, 1, 1041667},                    // 1041666.66...
        {9600, 18, 18750000},                  // uplink query and a 5-octet telecommand
        {9600, 1000000000, 1041666666666667},  // no overflow for long runs
    };
    for (const Case& c : cases) {
        EXPECT_EQ(LineTime(c.baud).of(c.octets).count(), c.ns) << c.octets << " octets at " << c.baud;
    }
}

TEST(Pacing, NoOctetIsThroughBeforeItsTime)
{
    for (const int baud : kBauds) {
        const LineTime line(baud);
        EXPECT_EQ(line.through(0ns), 0U);
        EXPECT_EQ(line.through(-5ms), 0U);
        for (uint64_t k = 1; k <= 5000; ++k) {
            const auto t = line.of(k);
            ASSERT_EQ(line.through(t), k) << k << " octets at " << baud;
            ASSERT_EQ(line.through(t - 1ns), k - 1) << k << " octets at " << baud;
        }
    }
}

TEST(Pacing, BurstOctetsLeaveOneAfterAnother)
{
    const LineTime line(115200);
    const Burst burst{Clock::time_point(10s), 56};
    EXPECT_EQ(burst.leaves(line, 0), burst.start + line.of(1));
    EXPECT_EQ(burst.leaves(line, 55), burst.end(line));
    EXPECT_EQ(burst.due(line, burst.start - 1ms), 0U);  // a start in the future
    EXPECT_EQ(burst.due(line, burst.start), 0U);
    EXPECT_EQ(burst.due(line, burst.leaves(line, 9) - 1ns), 9U);
    EXPECT_EQ(burst.due(line, burst.leaves(line, 9)), 10U);
    EXPECT_EQ(burst.due(line, burst.end(line) + 1s), 56U);  // never more than the burst
}

TEST(Pacing, GroupsAreWhatTheLineCarriesInATick)
{
    struct Case {
        int baud;
        size_t group;
    };
    const Case cases[] = {{115200, 11}, {57600, 5}, {38400, 3}, {19200, 1}, {9600, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ReleasePlan(LineTime(c.baud), 1ms).group(), c.group) << c.baud;
    }
}

// Following the plan from the first write to the last, each release finds
// exactly its group due and no octet more, and the last comes when the
// burst's last octet is through.
TEST(Pacing, EachReleaseIsTheDeadlineOfItsGroupsLastOctet)
{
    for (const int baud : kBauds) {
        const LineTime line(baud);
        const ReleasePlan plan(line, 1ms);
        for (const size_t count : {size_t{1}, size_t{8}, size_t{11}, size_t{12}, size_t{56}, size_t{258}}) {
            const Burst burst{Clock::time_point(7s), count};
            size_t sent = 0;
            size_t releases = 0;
            Clock::time_point at;
            while (sent < count) {
                at = plan.next(burst, sent);
                const size_t due = burst.due(line, at);
                ASSERT_EQ(due, std::min(count, sent + plan.group())) << count << " octets at " << baud;
                ASSERT_EQ(burst.due(line, at - 1ns), due - 1) << "released before its last octet was through";
                sent = due;
                ++releases;
            }
            EXPECT_EQ(at, burst.end(line)) << count << " octets at " << baud;
            EXPECT_EQ(releases, (count + plan.group() - 1) / plan.group()) << count << " octets at " << baud;
            EXPECT_EQ(plan.next(burst, count), burst.end(line));
        }
    }
}

// The simulator arms its timerfd on CLOCK_MONOTONIC with time points of
// steady_clock: they must be one clock.
TEST(Pacing, SteadyClockIsTheMonotonicClock)
{
    for (int i = 0; i < 100; ++i) {
        timespec before{};
        timespec after{};
        ::clock_gettime(CLOCK_MONOTONIC, &before);
        const auto now = Clock::now().time_since_epoch();
        ::clock_gettime(CLOCK_MONOTONIC, &after);
        const auto ns = [](const timespec& t) {
            return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
        };
        ASSERT_LE(ns(before), now);
        ASSERT_LE(now, ns(after));
    }
}

}  // namespace
