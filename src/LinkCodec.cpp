/*
 * Builds and checks the octets exchanged with the unit. A command is wrapped in a packet with its
 * own CRC, which a link frame can carry as data under an additive sum. For received octets, the
 * search for the sync pair comes first, since the frame check takes its first two octets as sync
 * without looking at them.
 */
#include "LinkCodec.h"

#include <cstring>

uint8_t scomm_checksum(const uint8_t* data, size_t n)
{
    uint8_t sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum = static_cast<uint8_t>(sum + data[i]);
    }
    return sum;
}

uint16_t scomm_crc16_ccitt(const uint8_t* data, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

size_t scomm_encode_frame_into(uint8_t* out, size_t capacity, uint8_t type, uint16_t length, const uint8_t* data)
{
    const size_t size = length + SCOMM_FRAME_OVERHEAD;
    if (size > capacity) {
        return 0;
    }
    // Cleared before the copy, so data must not point into out.
    std::memset(out, 0, capacity);
    out[0] = SCOMM_SYNC1;
    out[1] = SCOMM_SYNC2;
    out[2] = type;
    out[3] = static_cast<uint8_t>(length >> 8);
    out[4] = static_cast<uint8_t>(length & 0xFF);
    if (length > 0) {
        std::memcpy(out + 5, data, length);
    }
    // The sum leaves out the sync pair: with length 2 it covers out[2] to out[6] and goes into
    // out[7].
    out[5 + length] = scomm_checksum(out + 2, 3u + length);
    return size;
}

size_t scomm_build_command_packet(uint8_t (&packet)[SCOMM_PACKET_SIZE], const uint8_t* command, uint16_t n)
{
    std::memset(packet, 0, sizeof packet);
    if (n > SCOMM_MAX_COMMAND) {
        return 0;
    }
    // Primary header: version 0, type 1 (telecommand), no secondary header,
    // APID 0x11A; sequence flags 0b11 (unsegmented), sequence count 0.
    packet[0] = 0x11;
    packet[1] = 0x1A;
    packet[2] = 0xC0;
    packet[3] = 0x00;
    // Packet data length: octets in the data field minus one (n + 2 - 1).
    const uint16_t data_length = static_cast<uint16_t>(n + 1);
    // For 56 command octets this is 57, sent as 00 39, and the packet fills all 64 octets.
    packet[4] = static_cast<uint8_t>(data_length >> 8);
    packet[5] = static_cast<uint8_t>(data_length & 0xFF);
    if (n > 0) {
        std::memcpy(packet + 6, command, n);
    }
    // Packet error control, as telecommand packets conventionally carry it:
    // CRC-16/CCITT over header and command, big-endian.
    const uint16_t crc = scomm_crc16_ccitt(packet, 6u + n);
    packet[6 + n] = static_cast<uint8_t>(crc >> 8);
    packet[7 + n] = static_cast<uint8_t>(crc & 0xFF);
    return n + SCOMM_PACKET_OVERHEAD;
}

size_t scomm_find_header(const uint8_t* held, size_t count)
{
    // A lone first sync octet at the end does not count; the caller has to search again once more
    // octets are held.
    for (size_t p = 0; p + 1 < count; ++p) {
        if (held[p] == SCOMM_SYNC1 && held[p + 1] == SCOMM_SYNC2) {
            return p;
        }
    }
    return count;
}

ScommFrameCheck scomm_check_frame(const uint8_t* frame, size_t held, ScommFrameInfo& info)
{
    if (held < SCOMM_FRAME_OVERHEAD) {
        return ScommFrameCheck::need_more;
    }
    // Type and length are set even when the data is still incomplete; the sums only for a whole
    // frame of allowed length.
    info.type = frame[2];
    info.length = static_cast<uint16_t>((frame[3] << 8) | frame[4]);
    // Completeness first: a frame that announces more than the receive buffer
    // can hold simply never completes.
    if (static_cast<size_t>(info.length) + SCOMM_FRAME_OVERHEAD > held) {
        return ScommFrameCheck::need_more;
    }
    // With 512 octets held at most, only lengths 501 to 506 are refused here: 506 + 6 just fits,
    // 507 stays at need_more.
    if (info.length > SCOMM_MAX_RX_DATA) {
        return ScommFrameCheck::too_long;
    }
    info.calculated_sum = scomm_checksum(frame + 2, 3u + info.length);
    info.received_sum = frame[5 + info.length];
    return info.calculated_sum == info.received_sum ? ScommFrameCheck::detected : ScommFrameCheck::bad_checksum;
}
