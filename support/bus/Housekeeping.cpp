/*
 * Packs the housekeeping fields into their octets and reads them back, through the big-endian
 * helpers of the header. The two functions mirror each other offset by offset, so a change to one
 * needs the same change in the other.
 */
#include "Housekeeping.h"

namespace tavik_protocol {

// `hk` needs room for all 40 octets: the last field fills 38 and 39. Writing octet by octet means
// it needs no alignment.
void encode_housekeeping(const Housekeeping& h, uint8_t* hk)
{
    put_be32(hk + 0, h.uptime_s);
    put_be16(hk + 4, h.frames_received);
    put_be16(hk + 6, h.frames_sent);
    put_be16(hk + 8, h.frames_rejected);
    put_be16(hk + 10, h.commands_executed);
    put_be16(hk + 12, h.commands_rejected);
    put_be16(hk + 14, h.downlink_frames);
    put_be16(hk + 16, h.uplink_delivered);
    put_be16(hk + 18, h.uplink_queued);
    // Signed fields travel as two's complement: -90 dBm is written as 0xA6.
    hk[20] = static_cast<uint8_t>(h.rssi_dbm);
    hk[21] = h.status;
    put_be32(hk + 22, static_cast<uint32_t>(h.doppler_hz));
    put_be16(hk + 26, h.bus_mv);
    put_be16(hk + 28, h.bus_ma);
    put_be16(hk + 30, static_cast<uint16_t>(h.pa_decic));
    put_be16(hk + 32, static_cast<uint16_t>(h.board_decic));
    put_be16(hk + 34, h.last_command);
    hk[36] = h.last_code;
    hk[37] = h.tx_dbm;
    put_be16(hk + 38, h.noise_octets);
}

Housekeeping decode_housekeeping(const uint8_t* hk)
{
    Housekeeping h;
    h.uptime_s = get_be32(hk + 0);
    h.frames_received = get_be16(hk + 4);
    h.frames_sent = get_be16(hk + 6);
    h.frames_rejected = get_be16(hk + 8);
    h.commands_executed = get_be16(hk + 10);
    h.commands_rejected = get_be16(hk + 12);
    h.downlink_frames = get_be16(hk + 14);
    h.uplink_delivered = get_be16(hk + 16);
    h.uplink_queued = get_be16(hk + 18);
    h.rssi_dbm = static_cast<int8_t>(hk[20]);
    h.status = hk[21];
    h.doppler_hz = static_cast<int32_t>(get_be32(hk + 22));
    h.bus_mv = get_be16(hk + 26);
    h.bus_ma = get_be16(hk + 28);
    // The cast to int16_t restores the sign: 0xFF83 becomes -125, that is -12.5 C.
    h.pa_decic = static_cast<int16_t>(get_be16(hk + 30));
    h.board_decic = static_cast<int16_t>(get_be16(hk + 32));
    h.last_command = get_be16(hk + 34);
    h.last_code = hk[36];
    h.tx_dbm = hk[37];
    h.noise_octets = get_be16(hk + 38);
    return h;
}

}  // namespace tavik_protocol
