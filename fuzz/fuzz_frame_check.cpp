// Fuzz target: link frames encoded and checked again, one octet altered on
// the way, and command packets checked by their own CRC.
//
// Input: type, length (hi, lo; taken modulo 1024), position of the altered
// octet (hi, lo), xor mask of the alteration (0: none), data octets (padded
// with zeros to the length).
#include "Tavik.h"

#include "FuzzCheck.h"

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

void check_frame_round_trip(uint8_t type, uint16_t length, const std::vector<uint8_t>& payload, size_t altered_at,
                            uint8_t mask)
{
    std::memset(S_Telem_Data, 0x77, sizeof S_Telem_Data);
    const size_t size = scomm_encode_frame(type, length, payload.data());
    if (length > SCOMM_MAX_TX_DATA) {
        FUZZ_REQUIRE(size == 0);
        for (uint8_t octet : S_Telem_Data) {
            FUZZ_REQUIRE(octet == 0x77);
        }
        return;
    }
    FUZZ_REQUIRE(size == length + SCOMM_FRAME_OVERHEAD);
    FUZZ_REQUIRE(S_Telem_Data[0] == SCOMM_SYNC1 && S_Telem_Data[1] == SCOMM_SYNC2);

    // An exact-size copy: the check may not look past the octets held.
    std::vector<uint8_t> frame(S_Telem_Data, S_Telem_Data + size);
    const ScommFrameCheck whole = length <= SCOMM_MAX_RX_DATA ? ScommFrameCheck::detected : ScommFrameCheck::too_long;

    ScommFrameInfo info;
    FUZZ_REQUIRE(scomm_check_frame(frame.data(), size, info) == whole);
    FUZZ_REQUIRE(info.type == type && info.length == length);
    if (whole == ScommFrameCheck::detected) {
        FUZZ_REQUIRE(info.calculated_sum == info.received_sum);
        FUZZ_REQUIRE(std::memcmp(frame.data() + 5, payload.data(), length) == 0);
    }

    // Until its last octet is held, a frame is never judged.
    for (size_t held = 0; held < size; ++held) {
        ASAN_POISON_MEMORY_REGION(frame.data() + held, size - held);
        ScommFrameInfo partial;
        const ScommFrameCheck verdict = scomm_check_frame(frame.data(), held, partial);
        ASAN_UNPOISON_MEMORY_REGION(frame.data(), size);
        FUZZ_REQUIRE(verdict == ScommFrameCheck::need_more);
    }

    if (mask == 0) {
        return;
    }
    // The sync octets are found before the check; any other octet may be hit.
    const size_t at = 2 + altered_at % (size - 2);
    frame[at] ^= mask;
    ScommFrameInfo hit;
    const ScommFrameCheck verdict = scomm_check_frame(frame.data(), size, hit);
    if (at == 3 || at == 4) {
        // Another length: another frame, detected only where its own sum fits.
        if (verdict == ScommFrameCheck::detected) {
            FUZZ_REQUIRE(hit.length < length);
            FUZZ_REQUIRE(scomm_checksum(frame.data() + 2, 3u + hit.length) == frame[5 + hit.length]);
        }
    } else if (whole == ScommFrameCheck::detected) {
        // An additive sum catches every error confined to one octet.
        FUZZ_REQUIRE(verdict == ScommFrameCheck::bad_checksum);
        FUZZ_REQUIRE(hit.calculated_sum != hit.received_sum);
    } else {
        FUZZ_REQUIRE(verdict == ScommFrameCheck::too_long);
    }
}

void check_command_packet(const std::vector<uint8_t>& payload, uint16_t n)
{
    uint8_t packet[SCOMM_PACKET_SIZE];
    std::memset(packet, 0x77, sizeof packet);
    const size_t size = scomm_build_command_packet(packet, payload.data(), n);
    if (n > SCOMM_MAX_COMMAND) {
        FUZZ_REQUIRE(size == 0);
        return;
    }
    FUZZ_REQUIRE(size == n + SCOMM_PACKET_OVERHEAD);
    FUZZ_REQUIRE(std::memcmp(packet + 6, payload.data(), n) == 0);
    // The error control closes the packet big-endian: the CRC over all of it is 0.
    FUZZ_REQUIRE(scomm_crc16_ccitt(packet, size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 6) {
        return 0;
    }
    const uint8_t type = data[0];
    const uint16_t length = static_cast<uint16_t>(((data[1] << 8) | data[2]) % 1024);
    const size_t altered_at = static_cast<size_t>((data[3] << 8) | data[4]);
    const uint8_t mask = data[5];

    std::vector<uint8_t> payload(data + 6, data + size);
    payload.resize(std::max<size_t>({payload.size(), length, SCOMM_PACKET_SIZE}), 0);

    check_frame_round_trip(type, length, payload, altered_at, mask);
    check_command_packet(payload, length % SCOMM_PACKET_SIZE);
    return 0;
}
