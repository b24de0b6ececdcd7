// The simulated unit: answers, the documented telemetry layout, the uplink
// file and the fault draw.
#include "Unit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using scomm::Frame;
using scomm::Octets;

const Octets kQuery = {0xA5};

// A missing answer is recorded as a failure but does not stop the test, and the caller then gets a
// default Frame. The time is passed in, so uptime does not depend on a clock.
Frame ask(scomm::Unit& unit, uint8_t type, const Octets& data, uint64_t now_ms = 0)
{
    Frame reply;
    EXPECT_TRUE(unit.answer({type, data}, now_ms, reply)) << "type " << int(type);
    return reply;
}

// High octet first: 0x0A, 0x0B gives 0x0A0B. There is no bounds check, so d must hold at least at
// + 2 octets.
uint16_t u16(const Octets& d, size_t at)
{
    return static_cast<uint16_t>(d[at] << 8 | d[at + 1]);
}

// The reply type is the request type with its two hex digits exchanged, as 0x1E becomes 0xE1 and
// 0x4B becomes 0xB4.
TEST(Unit, AnswersEachRequestWithTheSwappedType)
{
    scomm::Unit unit;
    struct Case {
        uint8_t request;
        Octets data;
        uint8_t reply;
        Octets reply_data;  // empty: not compared
    };
    // The pairs sit on both sides of a length rule: 252 octets of 0x5A data are accepted with
    // 0x50, while 251 are refused with 0x02. A refusal is still a reply, not silence.
    const Case cases[] = {
        {0x1E, scomm::build_command_packet({0x01}), 0xE1, {0xAA, 0x8C}},
        {0x1E, {0x11, 0x1A, 0xC0}, 0xE1, {0xAA, 0x02}},
        {0x5A, Octets(252, 0x5D), 0xA5, {0xAA, 0x50}},
        {0x5A, Octets(251, 0x5D), 0xA5, {0xAA, 0x02}},
        {0x4B, kQuery, 0xB4, {}},
        {0x0F, kQuery, 0xF0, {}},
    };
    for (const Case& c : cases) {
        const Frame r = ask(unit, c.request, c.data);
        EXPECT_EQ(r.type, c.reply) << "request " << int(c.request);
        if (!c.reply_data.empty()) {
            EXPECT_EQ(r.data, c.reply_data) << "request " << int(c.request);
        }
    }
    // Called directly because ask() expects an answer, and an unknown type must get none.
    Frame none;
    EXPECT_FALSE(unit.answer({0x77, {0x01}}, 0, none));
}

TEST(Unit, UplinkQueueIsServedInOrderThenAnsweredEmpty)
{
    scomm::Unit unit;
    unit.enqueue({0x18, 0x01, 0xC0, 0x2A, 0x00});
    unit.enqueue({0x01, 0x02});
    EXPECT_EQ(ask(unit, 0x4B, kQuery).data, (Octets{0x18, 0x01, 0xC0, 0x2A, 0x00}));
    EXPECT_EQ(ask(unit, 0x4B, kQuery).data, (Octets{0x01, 0x02}));
    // With the queue drained the unit still replies, and the frame carries no data.
    const Frame empty = ask(unit, 0x4B, kQuery);
    EXPECT_EQ(scomm::encode_frame(empty.type, empty.data), (Octets{0xEB, 0x90, 0xB4, 0x00, 0x00, 0xB4}));
}

// Offsets as documented in Unit.h, README.md and --help: operators read them.
TEST(Unit, TelemetryFrameFollowsTheDocumentedLayout)
{
    // The calls below build up the counters read back later. Sent replies are reported through
    // note_sent(), so the two command replies count and the telemetry reply being built does not,
    // while its query already counts as received.
    scomm::Unit unit;
    ask(unit, 0x1E, scomm::build_command_packet({0x0A, 0x0B, 0x0C}));
    unit.note_sent(false);
    ask(unit, 0x1E, {0x11, 0x1A, 0xC0});  // too short: rejected
    unit.note_sent(false);
    unit.note_noise(3);
    unit.enqueue({0x01, 0x02, 0x03, 0x04, 0x05});
    // 65432 ms fits in 16 bits, so the high word is zero, and the seconds field is rounded down:
    // 65432 / 1000 gives 65.
    const Frame f = ask(unit, 0x0F, kQuery, 65432);
    const Octets& d = f.data;

    // Must stop the test on a mismatch, since the checks below index up to octet 49.
    ASSERT_EQ(d.size(), 50u);
    EXPECT_EQ(d[0], 0x5C);                          // unit id
    EXPECT_EQ(u16(d, 2), 2);                        // replies sent before this one
    EXPECT_EQ(u16(d, 4) << 16 | u16(d, 6), 65432);  // uptime, ms
    EXPECT_EQ(u16(d, 8) << 16 | u16(d, 10), 65);    // uptime, s
    EXPECT_EQ(u16(d, 12), 3);                       // frames received, this query included
    EXPECT_EQ(u16(d, 14), 2);                       // frames sent
    EXPECT_EQ(u16(d, 18), 1);                       // telecommands executed
    EXPECT_EQ(u16(d, 20), 1);                       // telecommands rejected
    EXPECT_EQ(u16(d, 26), 1);                       // queue depth
    EXPECT_EQ(d[29] & 0x14, 0x14);                  // frame sync seen, queue not empty
    // The rejected command leaves this field alone, so it keeps the first two octets of the
    // earlier one, while the report code after it comes from the rejection.
    EXPECT_EQ(u16(d, 42), 0x0A0B);                  // last executed telecommand
    EXPECT_EQ(d[44], 0x02);                         // last execution report code
    EXPECT_EQ(u16(d, 46), 3);                       // noise octets
    // The checksum takes the last two octets and covers the 48 before it.
    EXPECT_EQ(u16(d, 48), scomm::crc16_ccitt(d.data(), 48));

    // The housekeeping block starts at octet 8 of the frame. Its readings are checked against
    // ranges, not exact values.
    const scomm::Housekeeping hk = scomm::decode_housekeeping(&d[8]);
    EXPECT_LT(hk.rssi_dbm, -60);
    EXPECT_GT(hk.rssi_dbm, -100);
    EXPECT_NEAR(hk.bus_mv, 28000, 300);
}

// Gives each test its own directory and a path where nothing exists yet, so the test decides
// whether a regular file or a FIFO appears there. error_ is shared by the polls of a test and
// checked at its end.
class UplinkFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() overwrites the X's in place, so this has to be a writable array.
        char name[] = "/tmp/scomm-uplink-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        dir_ = name;
        path_ = dir_ + "/uplink";
    }
    void TearDown() override
    {
        ::unlink(path_.c_str());
        ::rmdir(dir_.c_str());
    }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the next poll.
    void append(const std::string& text) { std::ofstream(path_, std::ios::app) << text; }
    // Drops lines that did not parse, so a test that cares about them must look at the lines
    // themselves.
    std::vector<Octets> octets(const std::vector<scomm::UplinkFile::Line>& lines)
    {
        std::vector<Octets> out;
        for (const auto& l : lines) {
            if (l.ok) {
                out.push_back(l.octets);
            }
        }
        return out;
    }

    std::string dir_, path_;
    std::string error_;
};

TEST_F(UplinkFileTest, TakesHexLinesAndWhatIsAppendedLater)
{
    append("# pass 42\n\n18 01 C0 2A 00\n0x01,0x02  # trailing note\nzz\n");
    scomm::UplinkFile file(path_);
    const auto first = file.poll(error_, true);
    EXPECT_EQ(octets(first), (std::vector<Octets>{{0x18, 0x01, 0xC0, 0x2A, 0x00}, {0x01, 0x02}}));
    ASSERT_EQ(first.size(), 3u);
    EXPECT_FALSE(first[2].ok);
    // Comment and blank lines count too: "zz" is the fifth line though only the third one
    // returned.
    EXPECT_EQ(first[2].number, 5u);  // reported by line number

    EXPECT_TRUE(file.poll(error_).empty());
    append("AABBCCDDEE\n0102");
    // The unterminated line may still be being written: taken one poll later
    // if it has not grown.
    EXPECT_EQ(octets(file.poll(error_)), (std::vector<Octets>{{0xAA, 0xBB, 0xCC, 0xDD, 0xEE}}));
    EXPECT_EQ(octets(file.poll(error_)), (std::vector<Octets>{{0x01, 0x02}}));
    EXPECT_TRUE(error_.empty()) << error_;
}

TEST_F(UplinkFileTest, ReadsAFifoWithoutWaitingForAWriter)
{
    ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
    scomm::UplinkFile file(path_);
    EXPECT_TRUE(file.poll(error_, true).empty());  // no writer yet: must not block

    // A non-blocking open for writing fails on a FIFO without a reader, so success also shows that
    // the UplinkFile keeps its end open between polls.
    const int w = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(w, 0);
    const std::string text = "0A 0B 0C 0D 0E\n0F";
    ASSERT_EQ(::write(w, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    EXPECT_EQ(octets(file.poll(error_)), (std::vector<Octets>{{0x0A, 0x0B, 0x0C, 0x0D, 0x0E}}));
    EXPECT_TRUE(file.poll(error_).empty());  // writer still open: "0F" may go on
    ::close(w);
    // Closing the writer ends the input, which completes "0F" without a newline.
    EXPECT_EQ(octets(file.poll(error_)), (std::vector<Octets>{{0x0F}}));
    EXPECT_TRUE(error_.empty()) << error_;
}

// Builds a new plan each time, so equal options start the same sequence again. An empty string
// stands for a reply without a fault.
std::vector<std::string> draws(scomm::FaultOptions o, int n)
{
    scomm::FaultPlan plan(o);
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
        out.push_back(plan.next().text());
    }
    return out;
}

TEST(FaultPlan, SeededDrawRepeatsAndHitsTheShare)
{
    scomm::FaultOptions o;
    o.rate = 0.25;
    o.seed = 7;
    const auto a = draws(o, 4000);
    EXPECT_EQ(draws(o, 4000), a);
    o.seed = 8;
    EXPECT_NE(draws(o, 4000), a);

    // A rate of 0.25 over 4000 draws gives 1000 expected faults. The standard deviation is about
    // 27, so 150 is a wide margin, and the fixed seed keeps the result repeatable.
    const long faulted = std::count_if(a.begin(), a.end(), [](const std::string& t) { return !t.empty(); });
    EXPECT_NEAR(faulted, 1000, 150);
    for (const char* kind : {"no-answer", "delay", "corrupt-checksum", "unknown-type", "garbage", "split"}) {
        // Compares only the start of the text, as some faults carry a value after their name, like
        // "delay 300 ms".
        EXPECT_TRUE(std::any_of(a.begin(), a.end(), [&](const std::string& t) { return t.rfind(kind, 0) == 0; }))
            << kind << " never drawn";
    }
}

TEST(FaultPlan, DrawsOnlyAmongTheFaultsGiven)
{
    scomm::FaultOptions o;
    o.rate = 1.0;
    o.delay_ms = 300;
    o.corrupt_checksum = true;
    // At rate 1.0 an empty text would fail here too, so every reply has exactly one of the two
    // faults.
    for (const std::string& t : draws(o, 200)) {
        EXPECT_TRUE(t == "delay 300 ms" || t == "corrupt-checksum") << t;
    }
    o.rate = -1.0;  // no rate: every reply gets all of them
    EXPECT_EQ(draws(o, 1).front(), "delay 300 ms, corrupt-checksum");
}

TEST(FaultPlan, GarbageCannotFormASyncPair)
{
    scomm::FaultOptions o;
    scomm::FaultPlan plan(o);
    // Frames open with EB 90, so garbage without any 0xEB cannot start a pair, not even together
    // with the octet that follows it.
    const Octets g = plan.garbage(4096);
    EXPECT_EQ(std::count(g.begin(), g.end(), 0xEB), 0);
}

}  // namespace
