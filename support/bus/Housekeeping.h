// The unit's 40 housekeeping octets, as the simulated unit lays them out and
// the live view of tavik-peer reads them (the real unit's layout is not
// known to this project; the service passes the octets on unread). All
// fields big-endian:
//
//   hk  size  field
//    0   4    uptime, s
//    4   2    link frames received with a good sum
//    6   2    link frames sent
//    8   2    link frames rejected (bad sum, bad length, truncated, unknown type)
//   10   2    telecommands executed (E1 AA 8C)
//   12   2    telecommands rejected (E1 AA 01..04)
//   14   2    downlink telemetry frames accepted (A5 AA 50)
//   16   2    uplinked telecommands delivered (B4 with data)
//   18   2    uplink queue depth
//   20   1    RSSI, dBm (signed)
//   21   1    status bits: 0 carrier lock, 1 bit sync, 2 frame sync (a good frame
//             seen), 3 transmitter on (downlink within 10 s), 4 uplink queue not
//             empty, 5 coherent mode, 6 PA over temperature (> 60.0 C), 7 the
//             previous reply carried an injected fault
//   22   4    Doppler offset, Hz (signed)
//   26   2    bus voltage, mV
//   28   2    bus current, mA
//   30   2    PA temperature, 0.1 C (signed)
//   32   2    board temperature, 0.1 C (signed)
//   34   2    first two octets of the last executed telecommand (0 before any)
//   36   1    code of the last execution report
//   37   1    transmitter output, dBm (0 when off)
//   38   2    noise octets received (outside any frame)
#pragma once

#include "Protocol.h"

#include <cstdint>

namespace tavik_protocol {

struct Housekeeping {
    uint32_t uptime_s = 0;
    uint16_t frames_received = 0, frames_sent = 0, frames_rejected = 0;
    uint16_t commands_executed = 0, commands_rejected = 0;
    uint16_t downlink_frames = 0, uplink_delivered = 0, uplink_queued = 0;
    int8_t rssi_dbm = 0;
    uint8_t status = 0;
    int32_t doppler_hz = 0;
    uint16_t bus_mv = 0, bus_ma = 0;
    int16_t pa_decic = 0, board_decic = 0;
    uint16_t last_command = 0;
    uint8_t last_code = 0, tx_dbm = 0;
    uint16_t noise_octets = 0;
};

// Big-endian fields.
inline void put_be16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void put_be32(uint8_t* p, uint32_t v)
{
    put_be16(p, static_cast<uint16_t>(v >> 16));
    put_be16(p + 2, static_cast<uint16_t>(v));
}
inline uint16_t get_be16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t get_be32(const uint8_t* p)
{
    return static_cast<uint32_t>(get_be16(p)) << 16 | get_be16(p + 2);
}

// Writes the fields into kHousekeeping octets at `hk`.
void encode_housekeeping(const Housekeeping& h, uint8_t* hk);
// Reads them back from kHousekeeping octets (the live view, logs, tests).
Housekeeping decode_housekeeping(const uint8_t* hk);

}  // namespace tavik_protocol
