// The simulator's end of the link: frames, the receiver, the command packet check.
#include "Codec.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using scomm::Octets;
using scomm::RxEvent;
using Kind = RxEvent::Kind;

TEST(LinkFrame, EncodesSyncTypeLengthDataAndSum)
{
    struct Case {
        uint8_t type;
        Octets data;
        Octets frame;
    };
    // The sum is the low octet of type, length and data added up, without the sync pair. First
    // row: 0F + 00 + 01 + A5 = B5. Third row: E1 + 00 + 02 + AA + 8C = 0x219, which leaves 19.
    // With no data, as in the second row, it is the type itself.
    const Case cases[] = {
        // sync | type | length | data | sum
        {0x0F, {0xA5}, {0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}},
        {0xB4, {}, {0xEB, 0x90, 0xB4, 0x00, 0x00, 0xB4}},
        {0xE1, {0xAA, 0x8C}, {0xEB, 0x90, 0xE1, 0x00, 0x02, 0xAA, 0x8C, 0x19}},
        // The high length octet counts, and the sum wraps: 01 + 01 + 00 + 256 x 01 = 0x102.
        {0x01, Octets(256, 0x01),
         [] {
             Octets f{0xEB, 0x90, 0x01, 0x01, 0x00};
             f.insert(f.end(), 256, 0x01);
             f.push_back(0x02);
             return f;
         }()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scomm::encode_frame(c.type, c.data), c.frame) << "type " << int(c.type);
    }
}

TEST(LinkFrame, CrcIsCcittFalse)
{
    // The catalogued check value of CRC-16/CCITT-FALSE over "123456789".
    const char* text = "123456789";
    EXPECT_EQ(scomm::crc16_ccitt(reinterpret_cast<const uint8_t*>(text), 9), 0x29B1);
}

struct Expected {
    Kind kind;
    size_t octets;  // octets the event covers
};

std::vector<RxEvent> receive(const std::vector<Octets>& pieces, bool flush = false)
{
    // One receiver takes all the pieces, so a frame or sync pair cut between two of them has to be
    // joined from what it kept. The flush stands for silence on the line and forces out what is
    // still held.
    scomm::FrameReceiver rx;
    std::vector<RxEvent> events;
    for (const Octets& p : pieces) {
        rx.push(p.data(), p.size(), events);
    }
    if (flush) {
        rx.flush(events);
    }
    return events;
}

TEST(FrameReceiver, SortsTheStreamIntoFramesNoiseAndRejects)
{
    struct Case {
        const char* name;
        std::vector<Octets> pieces;
        bool flush;
        std::vector<Expected> events;
    };
    // An EB at the end of a read stays undecided until the next octet comes, so it is not in the
    // noise count of the split case; a flush settles it as noise, which makes 3 in the last row.
    // In the length case 0x01FB is 507, one above the limit. Its events cover 5 + 4 + 7 = 16
    // octets of a stream of 12, because the last four octets of the refused header (90 0F 01 FB)
    // are scanned again and come out as noise.
    const Case cases[] = {
        {"frame",
         // sync | type | length | data | sum
         {{0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}},
         false,
         {{Kind::frame, 7}}},
        {"noise before the sync pair",
         {{0x00, 0x11, 0x22, /**/ 0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}},
         false,
         {{Kind::noise, 3}, {Kind::frame, 7}}},
        {"a sync octet split from its pair by a read",
         {{0x11, 0xEB}, {0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}},
         false,
         {{Kind::noise, 1}, {Kind::frame, 7}}},
        {"a lone EB before the sync pair",
         {{0xEB, /**/ 0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}},
         false,
         {{Kind::noise, 1}, {Kind::frame, 7}}},
        {"bad sum, then a good frame",
         {{0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB6, /**/ 0xEB, 0x90, 0x4B, 0x00, 0x01, 0xA5, 0xF1}},
         false,
         {{Kind::bad_checksum, 7}, {Kind::frame, 7}}},
        {"length above 506 is a false sync: the frame after it is still found",
         {{0xEB, 0x90, 0x0F, 0x01, 0xFB, /**/ 0xEB, 0x90, 0x0F, 0x00, 0x01, 0xA5, 0xB5}},
         false,
         {{Kind::bad_length, 5}, {Kind::noise, 4}, {Kind::frame, 7}}},
        {"silence inside a frame", {{0xEB, 0x90, 0x0F, 0x00}}, true, {{Kind::truncated, 4}}},
        {"silence after noise", {{0x01, 0x02, 0xEB}}, true, {{Kind::noise, 3}}},
    };
    for (const Case& c : cases) {
        const auto events = receive(c.pieces, c.flush);
        // Has to stop the test on a mismatch, since the loop below indexes both lists by the same
        // i.
        ASSERT_EQ(events.size(), c.events.size()) << c.name;
        for (size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, c.events[i].kind) << c.name << ", event " << i;
            EXPECT_EQ(events[i].octets.size(), c.events[i].octets) << c.name << ", event " << i;
        }
    }
}

TEST(FrameReceiver, FrameFedOctetByOctetIsTakenOnceAtItsLastOctet)
{
    const Octets stream = {0x55, /**/ 0xEB, 0x90, 0x1E, 0x00, 0x02, 0x01, 0x02, 0x23};
    scomm::FrameReceiver rx;
    std::vector<RxEvent> events;
    for (size_t i = 0; i < stream.size(); ++i) {
        rx.push(&stream[i], 1, events);
        // The events are not cleared between octets, so this is a running total: it must stay 0 up
        // to the last octet and be 1 there, which rules out both an early frame and a second one.
        const size_t frames =
            std::count_if(events.begin(), events.end(), [](const RxEvent& e) { return e.kind == Kind::frame; });
        EXPECT_EQ(frames, i + 1 == stream.size() ? 1u : 0u) << "after octet " << i;
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, Kind::noise);
    // `end` is a position in the whole stream, not in the event: 1 after the noise octet, 9 after
    // the frame's 8 octets.
    EXPECT_EQ(events[0].end, 1u);
    EXPECT_EQ(events[1].frame.type, 0x1E);
    EXPECT_EQ(events[1].frame.data, (Octets{0x01, 0x02}));
    EXPECT_EQ(events[1].end, stream.size());  // the pacing clock keys on this
    EXPECT_FALSE(rx.holding());
}

// Command packet octets: header 11 1A C0 00, packet data length N + 1, N
// command octets, CRC-16 of all before it.
Octets with_crc(Octets p)
{
    // Computed before anything is appended, so that it covers the header and command octets alone;
    // it then goes out high octet first.
    const uint16_t crc = scomm::crc16_ccitt(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc >> 8));
    p.push_back(static_cast<uint8_t>(crc));
    return p;
}

TEST(CommandPacket, VerdictNamesTheFault)
{
    // Flipping the lowest bit of the last octet spoils the CRC while header and length stay right,
    // so no other check can be the one that refuses the packet.
    Octets bad_crc = with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x04, 0x0A, 0x0B, 0x0C});
    bad_crc.back() ^= 0x01;
    struct Case {
        const char* name;
        Octets packet;
        uint8_t code;
    };
    // The other rows get a matching CRC, or are too short to have one, so the verdict must come
    // from the header or the length. The first octet 0x11 is version 0, type bit 0x10 and the high
    // APID bits 001; 0x31 changes the version, 0x01 clears the type bit and 0x19 sets the
    // secondary header flag. The length field is command octets plus two CRC octets minus one: 3 +
    // 2 - 1 = 4 in the good row. A length of 1 agrees with an empty command and is refused all the
    // same.
    const Case cases[] = {
        // header (version/type/flags, APID, sequence) | data length | command | CRC
        {"good", with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x04, 0x0A, 0x0B, 0x0C}), 0x8C},
        {"one command octet", with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x02, 0x7F}), 0x8C},
        {"sequence count is not checked", with_crc({0x11, 0x1A, 0xC0, 0x2A, 0x00, 0x02, 0x7F}), 0x8C},
        {"version 1", with_crc({0x31, 0x1A, 0xC0, 0x00, 0x00, 0x02, 0x7F}), 0x01},
        {"telemetry packet type", with_crc({0x01, 0x1A, 0xC0, 0x00, 0x00, 0x02, 0x7F}), 0x01},
        {"secondary header flag", with_crc({0x19, 0x1A, 0xC0, 0x00, 0x00, 0x02, 0x7F}), 0x01},
        {"first segment, not unsegmented", with_crc({0x11, 0x1A, 0x40, 0x00, 0x00, 0x02, 0x7F}), 0x01},
        {"another APID", with_crc({0x11, 0x1B, 0xC0, 0x00, 0x00, 0x02, 0x7F}), 0x04},
        {"data length one too many", with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x03, 0x7F}), 0x02},
        {"data length one too few", with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x01, 0x7F}), 0x02},
        {"no command octet", with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x01}), 0x02},
        {"header only", {0x11, 0x1A, 0xC0, 0x00, 0x00, 0x01}, 0x02},
        {"CRC off by one bit", bad_crc, 0x03},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(scomm::check_command_packet(c.packet).code, c.code) << c.name;
    }
}

TEST(CommandPacket, GoodPacketYieldsItsCommandOctets)
{
    const Octets packet = scomm::build_command_packet({0x0A, 0x0B, 0x0C});
    EXPECT_EQ(packet, with_crc({0x11, 0x1A, 0xC0, 0x00, 0x00, 0x04, 0x0A, 0x0B, 0x0C}));
    const scomm::PacketCheck c = scomm::check_command_packet(packet);
    // The APID is 11 bits across two octets: the low three bits of 0x11 and all of 0x1A make
    // 0x11A. Header and CRC must be gone from the command octets.
    EXPECT_EQ(c.apid, 0x11A);
    EXPECT_EQ(c.command, (Octets{0x0A, 0x0B, 0x0C}));
}

}  // namespace
