// The link protocol with the S-COMM unit, as octets: link frames and the
// command packet they carry. Pure functions on caller buffers, no state.
//
//   link frame:   sync EB 90 | type | length hi lo | data ... | sum
//
// The sum is the 8-bit additive checksum of type, length and data. There is
// no escaping: every octet value, EB and 90 included, may occur in the data.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t SCOMM_BUFFER_SIZE = 512;  // the frame buffers on both sides of the link
constexpr size_t SCOMM_TELE_SIZE = 40;     // the unit's housekeeping snapshot

constexpr uint8_t SCOMM_SYNC1 = 0xEB;
constexpr uint8_t SCOMM_SYNC2 = 0x90;
constexpr size_t SCOMM_FRAME_OVERHEAD = 6;
constexpr uint16_t SCOMM_MAX_TX_DATA = SCOMM_BUFFER_SIZE - SCOMM_FRAME_OVERHEAD;  // 506
constexpr uint16_t SCOMM_MAX_RX_DATA = 500;

// Frame types, service to unit.
constexpr uint8_t SCOMM_TYPE_COMMAND = 0x1E;
constexpr uint8_t SCOMM_TYPE_TELEMETRY_QUERY = 0x0F;
constexpr uint8_t SCOMM_TYPE_UPLINK_QUERY = 0x4B;
constexpr uint8_t SCOMM_TYPE_DOWNLINK_TELEMETRY = 0x5A;
// Frame types, unit to service: the request type with its nibbles swapped.
constexpr uint8_t SCOMM_TYPE_TELEMETRY_ACK = 0xA5;
constexpr uint8_t SCOMM_TYPE_UPLINKED_COMMAND = 0xB4;
constexpr uint8_t SCOMM_TYPE_EXECUTION_REPORT = 0xE1;
constexpr uint8_t SCOMM_TYPE_UNIT_TELEMETRY = 0xF0;

// Command packet: CCSDS space packet primary header (6 octets), the command
// octets, and a 2-octet packet error control.
constexpr size_t SCOMM_PACKET_SIZE = 64;
constexpr size_t SCOMM_PACKET_OVERHEAD = 8;
constexpr uint16_t SCOMM_MAX_COMMAND = SCOMM_PACKET_SIZE - SCOMM_PACKET_OVERHEAD;  // 56
constexpr uint16_t SCOMM_TELEMETRY_FRAME_DATA = 252;
constexpr int SCOMM_REPLY_TIMEOUT_MS = 100;

// Additive checksum: sum of n octets modulo 256.
uint8_t scomm_checksum(const uint8_t* data, size_t n);

// CRC-16/CCITT (polynomial 0x1021, initial value 0xFFFF, no reflection).
uint16_t scomm_crc16_ccitt(const uint8_t* data, size_t n);

// Encodes one link frame at the start of `out` (the first length + 6 octets;
// the rest of its `capacity` set to 0) and returns its size, length + 6.
// Returns 0 and writes nothing when the frame does not fit.
size_t scomm_encode_frame_into(uint8_t* out, size_t capacity, uint8_t type, uint16_t length, const uint8_t* data);

// Builds the command packet for n command octets into a zeroed packet
// buffer and returns its size, n + 8; returns 0 when n is above 56.
size_t scomm_build_command_packet(uint8_t (&packet)[SCOMM_PACKET_SIZE], const uint8_t* command, uint16_t n);

// Position of the first sync pair EB 90 in `count` octets, or `count` if none.
size_t scomm_find_header(const uint8_t* held, size_t count);

// Verdict on the octets held from a sync pair on.
enum class ScommFrameCheck {
    detected,      // a whole frame with a good checksum
    need_more,     // header or data not all held yet
    too_long,      // whole frame held, but more data than a reply may carry
    bad_checksum,  // whole frame held, sum does not match
};
struct ScommFrameInfo {
    uint8_t type = 0;
    uint16_t length = 0;
    uint8_t calculated_sum = 0;
    uint8_t received_sum = 0;
};
// `frame` starts with the sync octets; `held` octets of it are present.
ScommFrameCheck scomm_check_frame(const uint8_t* frame, size_t held, ScommFrameInfo& info);
