/*
 * Frames replies, recovers requests from an octet stream that arrives in pieces, and judges the
 * command packet a request may carry. FrameReceiver keeps undecided octets in held_ and rejected
 * ones in noise_: push() appends and lets scan() consume what it can, and flush() gives up the
 * rest once the line is silent. Events leave in stream order, with end offsets counted from
 * held_at_. The command packet is a separate layer with its own CRC, so a frame with a good sum
 * can still hold a packet that check_command_packet() refuses.
 */
#include "Codec.h"

#include <algorithm>

namespace scomm {

const char* type_name(uint8_t t)
{
    switch (t) {
    case type::telemetry_query:
        return "telemetry-query";
    case type::uplink_query:
        return "uplink-query";
    case type::command:
        return "command";
    case type::downlink_telemetry:
        return "downlink-telemetry";
    case type::unit_telemetry:
        return "unit-telemetry";
    case type::uplinked_command:
        return "uplinked-command";
    case type::execution_report:
        return "execution-report";
    case type::downlink_ack:
        return "downlink-ack";
    default:
        return "unknown-type";
    }
}

const char* code_name(uint8_t c)
{
    switch (c) {
    case code::executed:
        return "executed";
    case code::accepted:
        return "accepted";
    case code::header_fault:
        return "header fault";
    case code::length_fault:
        return "length fault";
    case code::crc_fault:
        return "CRC fault";
    case code::apid_fault:
        return "APID fault";
    default:
        return "unknown code";
    }
}

uint8_t checksum(const uint8_t* p, size_t n)
{
    unsigned sum = 0;
    for (size_t i = 0; i < n; ++i) {
        sum += p[i];
    }
    return static_cast<uint8_t>(sum & 0xFF);
}

uint16_t crc16_ccitt(const uint8_t* p, size_t n)
{
    // Each octet enters at the high end and is shifted out high bit first. With n = 0 the result
    // is the start value, 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint16_t>(p[i] << 8);
        for (int bit = 0; bit < 8; ++bit) {
            crc = static_cast<uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
        }
    }
    return crc;
}

Octets encode_frame(uint8_t t, const Octets& data)
{
    Octets f{kSync1, kSync2, t, static_cast<uint8_t>(data.size() >> 8), static_cast<uint8_t>(data.size() & 0xFF)};
    f.insert(f.end(), data.begin(), data.end());
    // The sum starts at the type and leaves out the two sync octets. Type E1 with data AA 8C adds
    // up to 0x219, so the frame is EB 90 E1 00 02 AA 8C 19.
    f.push_back(checksum(f.data() + 2, f.size() - 2));
    return f;
}

// ------------------------------------------------------------------ receiver

namespace {

// Tested only after the octets just searched have joined noise_, so an event can be longer: 200
// octets of noise followed by a push of 100 more make one event of 300.
constexpr size_t kNoiseBurst = 256;

// Index of the first sync pair in v, or v.size() when there is none.
size_t find_sync(const Octets& v)
{
    for (size_t i = 0; i + 1 < v.size(); ++i) {
        if (v[i] == kSync1 && v[i + 1] == kSync2) {
            return i;
        }
    }
    return v.size();
}

}  // namespace

void FrameReceiver::push(const uint8_t* p, size_t n, std::vector<RxEvent>& out)
{
    held_.insert(held_.end(), p, p + n);
    scan(out);
}

void FrameReceiver::drop_held(size_t n)
{
    // Erasing and advancing held_at_ must stay together, or the end offsets of later events would
    // drift. n must not exceed held_.size().
    held_.erase(held_.begin(), held_.begin() + static_cast<long>(n));
    held_at_ += n;
}

void FrameReceiver::emit_noise(std::vector<RxEvent>& out)
{
    if (noise_.empty()) {
        return;
    }
    RxEvent e;
    e.kind = RxEvent::Kind::noise;
    e.octets.swap(noise_);
    e.end = held_at_;  // noise always lies just before the held octets
    out.push_back(std::move(e));
}

void FrameReceiver::scan(std::vector<RxEvent>& out)
{
    // Each pass either returns to wait for more octets or drops at least one from held_, so the
    // loop ends. One push can therefore yield several events.
    for (;;) {
        const size_t sync = find_sync(held_);
        if (sync == held_.size()) {
            // A last EB may be the first half of a sync pair still to come.
            const size_t keep = (!held_.empty() && held_.back() == kSync1) ? 1 : 0;
            noise_.insert(noise_.end(), held_.begin(), held_.end() - static_cast<long>(keep));
            drop_held(held_.size() - keep);
            if (noise_.size() >= kNoiseBurst) {
                emit_noise(out);
            }
            return;
        }
        noise_.insert(noise_.end(), held_.begin(), held_.begin() + static_cast<long>(sync));
        drop_held(sync);
        // Noise goes out before the frame is examined, so from here held_ starts with the sync
        // pair and noise_ is empty while the rest of the frame is awaited.
        emit_noise(out);

        // Sync pair, type and both length octets must be present before the length can be read.
        if (held_.size() < 5) {
            return;
        }
        const uint16_t length = static_cast<uint16_t>(held_[3] << 8 | held_[4]);
        if (length > kMaxRequestData) {
            RxEvent e;
            e.kind = RxEvent::Kind::bad_length;
            e.length = length;
            e.octets.assign(held_.begin(), held_.begin() + 5);
            // The event shows five octets for the log but uses up only one, so its end is one past
            // the EB. The remaining four are searched again and may appear in a later event too.
            e.end = held_at_ + 1;
            out.push_back(std::move(e));
            drop_held(1);  // only the EB: a real frame may start inside what follows
            continue;
        }
        // A length of 3 gives 9 octets in all: data at index 5 to 7 and the sum at index 8.
        const size_t total = length + kFrameOverhead;
        if (held_.size() < total) {
            return;
        }
        RxEvent e;
        e.length = length;
        e.octets.assign(held_.begin(), held_.begin() + static_cast<long>(total));
        e.frame.type = held_[2];
        e.frame.data.assign(held_.begin() + 5, held_.begin() + 5 + length);
        // The count of 3 + length takes in the type, the two length octets and the data, the same
        // span encode_frame() sums.
        e.expected_sum = checksum(held_.data() + 2, 3 + length);
        e.received_sum = held_[total - 1];
        e.kind = e.expected_sum == e.received_sum ? RxEvent::Kind::frame : RxEvent::Kind::bad_checksum;
        e.end = held_at_ + total;
        out.push_back(std::move(e));
        drop_held(total);
    }
}

void FrameReceiver::flush(std::vector<RxEvent>& out)
{
    // After a scan, held_ is empty, a lone EB or the start of a frame. The lone EB can no longer
    // become a sync pair, so it joins the noise.
    const bool frame_start = held_.size() >= 2 && held_[0] == kSync1 && held_[1] == kSync2;
    if (!frame_start) {
        noise_.insert(noise_.end(), held_.begin(), held_.end());
        drop_held(held_.size());
        emit_noise(out);
        return;
    }
    emit_noise(out);
    RxEvent e;
    e.kind = RxEvent::Kind::truncated;
    // Only fields that arrived whole are filled in; a frame cut after its type keeps length 0.
    if (held_.size() >= 3) {
        e.frame.type = held_[2];
    }
    if (held_.size() >= 5) {
        e.length = static_cast<uint16_t>(held_[3] << 8 | held_[4]);
    }
    e.octets = held_;
    e.end = held_at_ + held_.size();
    out.push_back(std::move(e));
    drop_held(held_.size());
}

// ------------------------------------------------------------ command packet

PacketCheck check_command_packet(const Octets& p)
{
    PacketCheck c;
    // Too short to hold a header, one command octet and the CRC, so no field is decoded and
    // has_header stays false. Past this point the indexes up to 5 and n - 2 are in range.
    if (p.size() < kMinCommandPacket) {
        c.code = code::length_fault;
        return c;
    }
    c.has_header = true;
    c.version = static_cast<uint8_t>(p[0] >> 5);
    c.packet_type = static_cast<uint8_t>((p[0] >> 4) & 1);
    c.secondary_header = static_cast<uint8_t>((p[0] >> 3) & 1);
    c.apid = static_cast<uint16_t>((p[0] & 0x07) << 8 | p[1]);
    c.sequence_flags = static_cast<uint8_t>(p[2] >> 6);
    c.sequence_count = static_cast<uint16_t>((p[2] & 0x3F) << 8 | p[3]);
    c.data_length = static_cast<uint16_t>(p[4] << 8 | p[5]);
    const size_t n = p.size();
    c.crc_received = static_cast<uint16_t>(p[n - 2] << 8 | p[n - 1]);
    c.crc_computed = crc16_ccitt(p.data(), n - 2);

    // The first failing test decides the code, so a packet with both a foreign APID and a bad CRC
    // reports the APID. The fields above are decoded beforehand and are there even for a refused
    // packet.
    if (c.version != 0 || c.packet_type != 1 || c.secondary_header != 0 || c.sequence_flags != 3) {
        c.code = code::header_fault;
    } else if (c.apid != kCommandApid) {
        c.code = code::apid_fault;
    } else if (c.data_length != n - 7) {
        // A packet of n octets carries N = n - 8 command octets and announces N + 1, which is n -
        // 7. The shortest packet, 9 octets, must announce 2.
        c.code = code::length_fault;
    } else if (c.crc_received != c.crc_computed) {
        c.code = code::crc_fault;
    } else {
        c.code = code::executed;
        c.command.assign(p.begin() + 6, p.end() - 2);
    }
    return c;
}

Octets build_command_packet(const Octets& command, uint16_t sequence_count)
{
    // Five command octets announce 6 and make a packet of 13. An empty command would make 8
    // octets, which check_command_packet() refuses as too short.
    const size_t data_length = command.size() + 1;
    Octets p{static_cast<uint8_t>(0x10 | (kCommandApid >> 8)),
             static_cast<uint8_t>(kCommandApid & 0xFF),
             static_cast<uint8_t>(0xC0 | ((sequence_count >> 8) & 0x3F)),
             static_cast<uint8_t>(sequence_count & 0xFF),
             static_cast<uint8_t>(data_length >> 8),
             static_cast<uint8_t>(data_length & 0xFF)};
    p.insert(p.end(), command.begin(), command.end());
    const uint16_t crc = crc16_ccitt(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc >> 8));
    p.push_back(static_cast<uint8_t>(crc & 0xFF));
    return p;
}

}  // namespace scomm
