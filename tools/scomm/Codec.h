// The S-COMM link as the unit sees it: link frames, the receiver that finds
// them in the octet stream, and the check of command packets.
//
// Kept apart from the service's own codec on purpose: the simulator is the
// other end of the line and must not share that end's mistakes.
#pragma once

#include "Hex.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace scomm {

using tavik_tools::Octets;

//   EB 90 | type | length hi lo | data (length octets) | sum
// sum = type + both length octets + all data octets, modulo 256.
constexpr uint8_t kSync1 = 0xEB;
constexpr uint8_t kSync2 = 0x90;
constexpr size_t kFrameOverhead = 6;
// The unit's receive buffer holds 512 octets, so a request carries at most
// 506 data octets; a longer announced length is taken for a false sync pair.
constexpr size_t kMaxRequestData = 506;

namespace type {
// Requests, service to unit.
constexpr uint8_t telemetry_query = 0x0F;
constexpr uint8_t uplink_query = 0x4B;
constexpr uint8_t command = 0x1E;
constexpr uint8_t downlink_telemetry = 0x5A;
// Replies, unit to service: the request type with its nibbles swapped.
constexpr uint8_t unit_telemetry = 0xF0;
constexpr uint8_t uplinked_command = 0xB4;
constexpr uint8_t execution_report = 0xE1;
constexpr uint8_t downlink_ack = 0xA5;
// What --unknown-type answers with: a type the service has no handler for.
constexpr uint8_t unknown_reply = 0x3C;
}  // namespace type

const char* type_name(uint8_t type);

uint8_t checksum(const uint8_t* p, size_t n);
// CRC-16/CCITT: polynomial 0x1021, initial 0xFFFF, no reflection, no final xor.
uint16_t crc16_ccitt(const uint8_t* p, size_t n);

// Data longer than 65535 octets cannot be framed; the caller keeps within it.
Octets encode_frame(uint8_t type, const Octets& data);

struct Frame {
    uint8_t type = 0;
    Octets data;
};

// What the receiver made of the octets it was given.
struct RxEvent {
    enum class Kind {
        frame,         // a whole frame with a good sum
        noise,         // octets outside any frame
        bad_checksum,  // a whole frame whose sum does not match: dropped
        bad_length,    // sync pair with a length above kMaxRequestData: sync dropped, rescanned
        truncated,     // a frame start the line went silent on: dropped
    };
    Kind kind = Kind::noise;
    Frame frame;          // type and data, for frame and bad_checksum
    uint16_t length = 0;  // announced data length (frame, bad_checksum, bad_length)
    uint8_t received_sum = 0;
    uint8_t expected_sum = 0;
    Octets octets;     // the octets as they came on the line
    uint64_t end = 0;  // stream offset just past the event's last octet
};

// Finds frames in a byte stream fed in arbitrary pieces. Octets before a sync
// pair are noise; noise is held until a sync pair, flush() or 256 octets, so
// one burst of noise is one event.
class FrameReceiver {
public:
    void push(const uint8_t* p, size_t n, std::vector<RxEvent>& out);
    // The line went silent: whatever is held is given up (noise or truncated).
    void flush(std::vector<RxEvent>& out);
    bool holding() const { return !held_.empty() || !noise_.empty(); }

private:
    void scan(std::vector<RxEvent>& out);
    void emit_noise(std::vector<RxEvent>& out);
    void drop_held(size_t n);

    Octets noise_;
    Octets held_;
    uint64_t held_at_ = 0;  // stream offset of held_[0]
};

// Command packet in a 0x1E frame: CCSDS primary header (6 octets: version 0,
// type 1, no secondary header, APID 0x11A, sequence flags 0b11, packet data
// length = N + 1), N command octets, CRC-16/CCITT over all before it.
constexpr uint16_t kCommandApid = 0x11A;
constexpr size_t kMinCommandPacket = 9;  // one command octet at least

// Second octet of an execution report (0xE1, data AA code) and of a downlink
// acknowledgement (0xA5, data AA code).
namespace code {
constexpr uint8_t executed = 0x8C;
constexpr uint8_t accepted = 0x50;
constexpr uint8_t header_fault = 0x01;  // version, type, secondary header flag or sequence flags
constexpr uint8_t length_fault = 0x02;  // fewer than 9 octets, or packet data length != d - 7
constexpr uint8_t crc_fault = 0x03;     // trailer is not the CRC of the packet
constexpr uint8_t apid_fault = 0x04;    // APID is not 0x11A
}  // namespace code
constexpr uint8_t kReportLead = 0xAA;
const char* code_name(uint8_t code);

struct PacketCheck {
    uint8_t code = code::length_fault;  // code::executed when good
    // Decoded fields, as far as the packet is long enough to hold them.
    bool has_header = false;
    uint8_t version = 0;
    uint8_t packet_type = 0;
    uint8_t secondary_header = 0;
    uint16_t apid = 0;
    uint8_t sequence_flags = 0;
    uint16_t sequence_count = 0;
    uint16_t data_length = 0;  // packet data length field
    uint16_t crc_received = 0;
    uint16_t crc_computed = 0;
    Octets command;  // the N command octets when the packet is well formed
};
PacketCheck check_command_packet(const Octets& packet);

// Builds a well-formed command packet (tests and --help examples).
Octets build_command_packet(const Octets& command, uint16_t sequence_count = 0);

}  // namespace scomm
