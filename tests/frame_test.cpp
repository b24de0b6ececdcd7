// Link frames and command packets against octet strings of the protocol.
#include "Tavik.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using tavik_test::Octets;

// The encoder leaves its frame in the global S_Telem_Data; copying it keeps a result valid when
// the next call encodes over the buffer. A refused frame has size 0 and gives empty Octets.
Octets encoded(uint8_t type, const Octets& data)
{
    const size_t n = scomm_encode_frame(type, static_cast<uint16_t>(data.size()), data.data());
    return Octets(S_Telem_Data, S_Telem_Data + n);
}

TEST(LinkFrame, QueryFramesAreTheKnownOctets)
{
    const Octets telemetry_query = {
        0xEB, 0x90,  // sync
        0x0F,        // type: unit telemetry query
        0x00, 0x01,  // length
        0xA5,        // data: cmderPadding
        0xB5,        // sum: 0F + 00 + 01 + A5
    };
    const Octets uplink_query = {
        0xEB, 0x90,  // sync
        0x4B,        // type: uplink-command query
        0x00, 0x01,  // length
        0xA5,        // data
        0xF1,        // sum
    };
    EXPECT_EQ(encoded(0x0F, {cmderPadding}), telemetry_query);
    EXPECT_EQ(encoded(0x4B, {cmderPadding}), uplink_query);
}

TEST(LinkFrame, ChecksumCoversTypeLengthAndDataAndWraps)
{
    // sync | type | length | data | sum
    EXPECT_EQ(encoded(0x3C, {}), (Octets{0xEB, 0x90, 0x3C, 0x00, 0x00, 0x3C}));
    // E1 + 00 + 02 + AA + 8C is 0x219, of which the sum octet keeps the low eight bits, 0x19. The
    // next case wraps too, the last one does not.
    EXPECT_EQ(encoded(0xE1, {0xAA, 0x8C}), (Octets{0xEB, 0x90, 0xE1, 0x00, 0x02, 0xAA, 0x8C, 0x19}));
    EXPECT_EQ(encoded(0xA5, {0xAA, 0x50}), (Octets{0xEB, 0x90, 0xA5, 0x00, 0x02, 0xAA, 0x50, 0xA1}));
    EXPECT_EQ(encoded(0xB4, {1, 2, 3, 4, 5}),
              (Octets{0xEB, 0x90, 0xB4, 0x00, 0x05, 0x01, 0x02, 0x03, 0x04, 0x05, 0xC8}));
}

TEST(LinkFrame, LengthIsBigEndianAndTakesPartInTheSum)
{
    // 300 is 0x012C, so both length octets are nonzero and a swapped order shows. Type and data
    // are zero, which leaves the length alone to make up the sum.
    const Octets data(300, 0x00);
    const Octets f = encoded(0x00, data);
    ASSERT_EQ(f.size(), 306u);
    EXPECT_EQ(f[3], 0x01);
    EXPECT_EQ(f[4], 0x2C);
    EXPECT_EQ(f[305], 0x2D);  // 00 + 01 + 2C
}

TEST(LinkFrame, DownlinkTelemetryFrameAndZeroedRestOfBuffer)
{
    // Dirties the whole buffer first, so that the zeros found behind the 258 frame octets must
    // come from the encoder.
    std::memset(S_Telem_Data, 0x77, sizeof S_Telem_Data);
    const Octets data(252, 0x11);
    const Octets f = encoded(0x5A, data);
    ASSERT_EQ(f.size(), 258u);
    EXPECT_EQ(f[3], 0x00);
    EXPECT_EQ(f[4], 0xFC);
    for (size_t i = f.size(); i < sizeof S_Telem_Data; ++i) {
        ASSERT_EQ(S_Telem_Data[i], 0x00) << "octet " << i;
    }
}

TEST(LinkFrame, DataThatDoesNotFitTheBufferIsNotEncoded)
{
    // Five header octets and the sum add 6 to the data: 507 would need 513 octets and is refused
    // with size 0, while 506 gives exactly 512.
    const Octets data(507, 0);
    EXPECT_EQ(scomm_encode_frame(0x5A, 507, data.data()), 0u);
    EXPECT_EQ(scomm_encode_frame(0x5A, 506, data.data()), 512u);
}

struct CheckCase {
    const char* name;
    Octets held;
    ScommFrameCheck verdict;
    friend void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.name; }
};

class FrameCheck : public ::testing::TestWithParam<CheckCase> { };

TEST_P(FrameCheck, JudgesTheHeldOctets)
{
    ScommFrameInfo info;
    EXPECT_EQ(scomm_check_frame(GetParam().held.data(), GetParam().held.size(), info), GetParam().verdict);
}

// A frame with d data octets, or the same frame without its last octet, the sum: for d = 501 that
// is 507 or 506 octets.
Octets long_frame(uint16_t d, bool whole)
{
    Octets f = tavik_test::frame(0xB4, Octets(d, 0x01));
    if (!whole) {
        f.pop_back();
    }
    return f;
}

// The length limit lies between 500 and 501 data octets, but it is judged only once the whole
// frame is held: 501 gives too_long when complete and need_more while the sum is still to come.
INSTANTIATE_TEST_SUITE_P(
    Cases, FrameCheck,
    ::testing::Values(CheckCase{"header_only", {0xEB, 0x90, 0xA5, 0x00, 0x02}, ScommFrameCheck::need_more},
                      CheckCase{"sum_missing", {0xEB, 0x90, 0xA5, 0x00, 0x02, 0xAA, 0x50}, ScommFrameCheck::need_more},
                      CheckCase{"good", {0xEB, 0x90, 0xA5, 0x00, 0x02, 0xAA, 0x50, 0xA1}, ScommFrameCheck::detected},
                      CheckCase{
                          "bad_sum", {0xEB, 0x90, 0xA5, 0x00, 0x02, 0xAA, 0x50, 0xA2}, ScommFrameCheck::bad_checksum},
                      CheckCase{"length_500", long_frame(500, true), ScommFrameCheck::detected},
                      CheckCase{"length_501", long_frame(501, true), ScommFrameCheck::too_long},
                      CheckCase{"length_501_incomplete", long_frame(501, false), ScommFrameCheck::need_more}),
    [](const auto& info) { return std::string(info.param.name); });

// ------------------------------------------------------------ command packet

Octets packet_for(const Octets& command)
{
    uint8_t packet[SCOMM_PACKET_SIZE];
    const size_t n = scomm_build_command_packet(packet, command.data(), static_cast<uint16_t>(command.size()));
    return Octets(packet, packet + n);
}

TEST(CommandPacket, LayoutAndLengthForTheKnownSizes)
{
    const Octets two = packet_for({0xC1, 0xC2});
    ASSERT_EQ(two.size(), 10u);
    const Octets head = {
        0x11, 0x1A,  // version 0 | type 1 | no sec. header | APID 0x11A
        0xC0, 0x00,  // unsegmented | count 0
        0x00, 0x03,  // packet data length: 2 command + 2 trailer - 1
    };
    EXPECT_EQ(Octets(two.begin(), two.begin() + 6), head);
    EXPECT_EQ(two[6], 0xC1);
    EXPECT_EQ(two[7], 0xC2);

    const Octets one = packet_for({0x01});
    ASSERT_EQ(one.size(), 9u);
    EXPECT_EQ(one[4], 0x00);
    EXPECT_EQ(one[5], 0x02);

    // The largest command: 6 header + 56 command + 2 trailer octets make 64, and the length field
    // holds 56 + 2 - 1 = 57, which is 0x39.
    const Octets full = packet_for(Octets(56, 0x5E));
    ASSERT_EQ(full.size(), 64u);
    EXPECT_EQ(full[4], 0x00);
    EXPECT_EQ(full[5], 0x39);
}

TEST(CommandPacket, TrailerIsCrc16CcittOverHeaderAndCommand)
{
    // Pins the CRC variant: a start value of 0xFFFF gives 0x29B1 for these nine digits, a start
    // value of 0 would give 0x31C3.
    const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(scomm_crc16_ccitt(check, sizeof check), 0x29B1);  // the CRC's check value

    const Octets command = {0x10, 0x20, 0x30};
    const Octets p = packet_for(command);
    // The expected value comes from the same function, so this part proves which octets are
    // covered (6 + 3 = 9) and that the high octet goes first, at index 9.
    const uint16_t crc = scomm_crc16_ccitt(p.data(), 6 + command.size());
    EXPECT_EQ(p[9], crc >> 8);
    EXPECT_EQ(p[10], crc & 0xFF);
}

TEST(CommandPacket, MoreThan56OctetsIsRefused)
{
    uint8_t packet[SCOMM_PACKET_SIZE];
    const Octets command(57, 1);
    EXPECT_EQ(scomm_build_command_packet(packet, command.data(), 57), 0u);
}

// Reads `width` bits from bit `first` on, bit 0 being the MSB of octet 0.
uint32_t bits(const Octets& o, int first, int width)
{
    // Shifts the bits in one by one, so a field may cross octets: bits(p, 5, 11) on 11 1A takes
    // 001 from the first octet and all of the second, giving 0x11A. The width may be at most 32,
    // and the field must end inside o, as the index is not checked.
    uint32_t v = 0;
    for (int b = first; b < first + width; ++b) {
        v = (v << 1) | ((o[static_cast<size_t>(b / 8)] >> (7 - b % 8)) & 1u);
    }
    return v;
}

TEST(CommandPacket, PrimaryHeaderFieldsBitByBit)
{
    // Shortest, longest and an odd size, each with other contents: of the header, just the length
    // field may change, to 2, 57 and 8.
    for (const Octets& command : {Octets{0x00}, Octets(56, 0xFF), Octets(7, 0xA5)}) {
        const Octets p = packet_for(command);
        EXPECT_EQ(bits(p, 0, 3), 0u) << "version";
        EXPECT_EQ(bits(p, 3, 1), 1u) << "packet type: telecommand";
        EXPECT_EQ(bits(p, 4, 1), 0u) << "secondary header flag";
        EXPECT_EQ(bits(p, 5, 11), 0x11Au) << "APID";
        EXPECT_EQ(bits(p, 16, 2), 3u) << "sequence flags: unsegmented";
        EXPECT_EQ(bits(p, 18, 14), 0u) << "sequence count";
        EXPECT_EQ(bits(p, 32, 16), command.size() + 1) << "data field octets minus one";
        EXPECT_EQ(p.size() - 6, bits(p, 32, 16) + 1) << "length field agrees with the packet";
    }
}

}  // namespace
