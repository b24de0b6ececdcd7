/*
 * Models a small radio unit: it takes a request frame and the caller's time in milliseconds,
 * updates its counters, PA heat and command queue, and fills in the reply. No clock is read here,
 * so the simulated sensor values follow from the seed, the time passed in and the requests seen so
 * far. A free function puts frames into words for a log without touching the unit's state. The
 * follower of the uplink file turns appended text into numbered telecommand lines, carrying an
 * unfinished last line from one poll to the next. The fault plan draws from seeded generators
 * which faults a reply gets; applying them is left to the caller.
 */
#include "Unit.h"

#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace scomm {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kOrbitS = 5400.0;  // thermal and power cycle
constexpr double kPassS = 600.0;    // RSSI and Doppler cycle
constexpr int64_t kTransmitterHoldMs = 10000;
// At one frame per second, heat settles where a frame's gain equals a second's cooling: 0.4 / (1 -
// exp(-1/120)), about 48 C. On the 21 C base that passes the 60 C limit for status bit 0x40.
constexpr double kPaHeatPerFrameC = 0.4;
constexpr double kPaCoolingTauMs = 120000.0;

// Caps instead of wrapping: 70000 becomes 65535, where a plain cast would give 4464.
uint16_t saturate16(size_t v)
{
    return static_cast<uint16_t>(std::min<size_t>(v, 0xFFFF));
}

}  // namespace

// Heat decays exponentially, so cooling in several short steps gives the same result as one long
// one, and it may be called at any moment. After 120 s, 10 C of heat has fallen to about 3.7 C.
void Unit::cool_down(uint64_t now_ms)
{
    // The difference is unsigned: with an earlier now_ms it would wrap to a huge interval and wipe
    // out the heat.
    if (now_ms > heat_at_ms_) {
        pa_heat_ *= std::exp(-static_cast<double>(now_ms - heat_at_ms_) / kPaCoolingTauMs);
        heat_at_ms_ = now_ms;
    }
}

Housekeeping Unit::housekeeping(uint64_t now_ms)
{
    cool_down(now_ms);
    const double t = static_cast<double>(now_ms) / 1000.0;
    // Measurement noise that is the same for a given seed and second.
    Random jitter(seed_ * 0x9E3779B97F4A7C15ULL + now_ms / 1000);
    // Gives a whole number from -span to span. The calls below share one generator, so reordering
    // or adding a call changes the later values for the same seed.
    auto noise = [&](int span) { return static_cast<int>(jitter.below(2 * span + 1)) - span; };

    // A negative last_downlink_ms_ means no whole downlink frame has come yet. The limit is
    // inclusive: a frame at 5000 ms keeps the transmitter on through 15000 ms.
    const bool transmitting =
        last_downlink_ms_ >= 0 && static_cast<int64_t>(now_ms) - last_downlink_ms_ <= kTransmitterHoldMs;
    // Runs from 0 up to 1 every 600 s. RSSI follows a full sine, peaking near -70 dBm at 150 s;
    // Doppler follows half a cosine, from +45000 Hz through 0 at 300 s towards -45000 Hz, then
    // jumps back.
    const double pass = std::fmod(t, kPassS) / kPassS;
    const double orbit = std::sin(2 * kPi * t / kOrbitS);

    Housekeeping h;
    h.uptime_s = static_cast<uint32_t>(now_ms / 1000);
    h.frames_received = frames_received_;
    h.frames_sent = frames_sent_;
    h.frames_rejected = frames_rejected_;
    h.commands_executed = commands_executed_;
    h.commands_rejected = commands_rejected_;
    h.downlink_frames = downlink_frames_;
    h.uplink_delivered = uplink_delivered_;
    h.uplink_queued = saturate16(queue_.size());
    h.rssi_dbm = static_cast<int8_t>(std::lround(-78.0 + 8.0 * std::sin(2 * kPi * pass)) + noise(2));
    h.doppler_hz = static_cast<int32_t>(std::lround(45000.0 * std::cos(kPi * pass)) + noise(20));
    h.bus_mv = static_cast<uint16_t>(std::lround(28000.0 + 150.0 * orbit) - (transmitting ? 40 : 0) + noise(10));
    h.bus_ma = static_cast<uint16_t>(310 + (transmitting ? 450 : 0) + noise(5));
    const double pa_c = 21.0 + 3.0 * orbit + pa_heat_;
    // Temperatures travel in tenths of a degree: 21.0 C is sent as 210.
    h.pa_decic = static_cast<int16_t>(std::lround(pa_c * 10.0));
    h.board_decic = static_cast<int16_t>(std::lround((24.0 + 4.0 * std::sin(2 * kPi * t / kOrbitS + 1.0)) * 10.0));
    h.last_command = last_command_;
    h.last_code = last_code_;
    h.tx_dbm = transmitting ? 33 : 0;
    h.noise_octets = noise_octets_;
    h.status = 0x01 | 0x02 | 0x20;  // carrier and bit sync locked, coherent mode
    if (frame_seen_) {
        h.status |= 0x04;
    }
    if (transmitting) {
        h.status |= 0x08;
    }
    if (!queue_.empty()) {
        h.status |= 0x10;
    }
    if (pa_c > 60.0) {
        h.status |= 0x40;
    }
    if (last_faulted_) {
        h.status |= 0x80;
    }
    return h;
}

// The checksum goes in last because it covers the 48 octets before it, housekeeping included.
Octets Unit::unit_telemetry(uint64_t now_ms)
{
    const Housekeeping h = housekeeping(now_ms);
    Octets d(kUnitTelemetryData, 0);
    d[0] = kUnitId;
    d[1] = 1;
    tavik_protocol::put_be16(&d[2], reply_sequence_);
    // The millisecond count wraps after about 49.7 days; uptime_s, counted in seconds, runs on
    // much longer.
    tavik_protocol::put_be32(&d[4], static_cast<uint32_t>(now_ms));
    encode_housekeeping(h, &d[kHousekeepingOffset]);
    tavik_protocol::put_be16(&d[48], crc16_ccitt(d.data(), 48));
    return d;
}

// ------------------------------------------------------------------ answers

bool Unit::answer(const Frame& request, uint64_t now_ms, Frame& reply)
{
    // Counted before the reply is built, so a telemetry reply already includes the query that
    // asked for it.
    ++frames_received_;
    frame_seen_ = true;
    // An uplink query on an empty queue leaves this empty, and empty data is how the reply says
    // that nothing is waiting.
    reply.data.clear();
    switch (request.type) {
    case type::telemetry_query:
        reply.type = type::unit_telemetry;
        reply.data = unit_telemetry(now_ms);
        return true;
    case type::uplink_query:
        reply.type = type::uplinked_command;
        if (!queue_.empty()) {
            // The telecommand leaves the queue as the reply is built; nothing here puts it back if
            // that reply is later lost.
            reply.data = std::move(queue_.front());
            queue_.pop_front();
            ++uplink_delivered_;
        }
        return true;
    case type::command: {
        const PacketCheck check = check_command_packet(request.data);
        if (check.code == code::executed) {
            ++commands_executed_;
            // The first two command octets, high octet first; a command of the single octet 0x12
            // is recorded as 0x1200. This needs the packet check to report executed only when the
            // command has at least one octet.
            last_command_ =
                static_cast<uint16_t>(check.command[0] << 8 | (check.command.size() > 1 ? check.command[1] : 0));
        } else {
            ++commands_rejected_;
        }
        // Set for refused packets too, while last_command_ keeps the last executed one, so the two
        // can belong to different packets.
        last_code_ = check.code;
        reply.type = type::execution_report;
        reply.data = {kReportLead, check.code};
        return true;
    }
    case type::downlink_telemetry: {
        const bool whole = request.data.size() == 252;
        if (whole) {
            ++downlink_frames_;
            // Old heat must be cooled before the new is added, or this frame's 0.4 C would be
            // decayed over the time before it arrived.
            cool_down(now_ms);
            pa_heat_ += kPaHeatPerFrameC;
            last_downlink_ms_ = static_cast<int64_t>(now_ms);
        }
        reply.type = type::downlink_ack;
        // A frame of the wrong length is still answered, but it neither heats the PA nor turns the
        // transmitter on.
        reply.data = {kReportLead, whole ? code::accepted : code::length_fault};
        return true;
    }
    default:
        // An unknown type counts as both received and rejected, and false tells the caller there
        // is no reply to send.
        ++frames_rejected_;
        return false;
    }
}

// --------------------------------------------------------------- describing

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    // Longer text is cut at 511 characters, which is why the command's hex dump is appended
    // outside this function.
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

std::string describe_report(const Frame& f)
{
    if (f.data.size() == 2 && f.data[0] == kReportLead) {
        return format("code=0x%02X (%s)", f.data[1], code_name(f.data[1]));
    }
    return format("%zu octets, not AA code", f.data.size());
}

}  // namespace

std::string describe(const Frame& f)
{
    using tavik_tools::to_hex;
    switch (f.type) {
    case type::telemetry_query:
    case type::uplink_query:
        return f.data.size() == 1 && f.data[0] == 0xA5 ? "query" : "unexpected query data (not A5)";
    case type::command: {
        // Runs the same check as the unit's answer, but changes no counters.
        const PacketCheck c = check_command_packet(f.data);
        if (!c.has_header) {
            return format("packet of %zu octets, fewer than 9: %s", f.data.size(), code_name(c.code));
        }
        std::string s =
            format("v=%u type=%u sec=%u apid=0x%03X flags=%u seq=%u pdl=%u crc=%04X%s -> %s", c.version, c.packet_type,
                   c.secondary_header, c.apid, c.sequence_flags, c.sequence_count, c.data_length, c.crc_received,
                   c.crc_received == c.crc_computed ? " ok" : format(" (expected %04X)", c.crc_computed).c_str(),
                   code_name(c.code));
        if (c.code == code::executed) {
            s += " cmd=" + to_hex(c.command);
        }
        return s;
    }
    case type::downlink_telemetry:
        return f.data.size() == 252 ? "252 octets" : format("%zu octets, not 252", f.data.size());
    case type::unit_telemetry: {
        // The fixed offsets below reach up to octet 49, so any other size must be turned away
        // first.
        if (f.data.size() != kUnitTelemetryData) {
            return format("%zu octets, not 50", f.data.size());
        }
        const Housekeeping h = decode_housekeeping(&f.data[kHousekeepingOffset]);
        const bool crc_ok = tavik_protocol::get_be16(&f.data[48]) == crc16_ccitt(f.data.data(), 48);
        return format("seq=%u uptime=%us rx=%u tx=%u rssi=%ddBm doppler=%+dHz bus=%umV/%umA "
                      "pa=%.1fC board=%.1fC status=0x%02X queue=%u crc=%s",
                      tavik_protocol::get_be16(&f.data[2]), h.uptime_s, h.frames_received, h.frames_sent, h.rssi_dbm,
                      h.doppler_hz, h.bus_mv, h.bus_ma, h.pa_decic / 10.0, h.board_decic / 10.0, h.status,
                      h.uplink_queued, crc_ok ? "ok" : "bad");
    }
    case type::uplinked_command:
        if (f.data.empty()) {
            return "queue empty";
        }
        if (f.data.size() < kMinPassedOnTelecommand) {
            return format("telecommand of %zu octets: shorter than 5, the service does not pass it on", f.data.size());
        }
        if (f.data.size() > kMaxServiceReplyData) {
            return format("telecommand of %zu octets: more than 500, the service refuses the frame", f.data.size());
        }
        return format("telecommand of %zu octets", f.data.size());
    case type::execution_report:
    case type::downlink_ack:
        return describe_report(f);
    default:
        return "";
    }
}

// ------------------------------------------------------------- uplink file

void UplinkFile::take_line(std::string text, std::vector<Line>& out)
{
    // Counted before blank and comment lines are dropped, so the number matches the line in the
    // file.
    ++line_number_;
    const size_t hash = text.find('#');
    if (hash != std::string::npos) {
        text.erase(hash);
    }
    // The \r covers files with CRLF line ends.
    if (text.find_first_not_of(" \t\r") == std::string::npos) {
        return;
    }
    Line line;
    line.number = line_number_;
    line.ok = tavik_tools::parse_hex(text, line.octets, line.error);
    if (line.ok && line.octets.empty()) {
        line.ok = false;
        line.error = "no octets";
    }
    out.push_back(std::move(line));
}

std::vector<UplinkFile::Line> UplinkFile::poll(std::string& error, bool take_partial)
{
    std::vector<Line> lines;
    const tavik_tools::FileFollower::Read r = file_.read();
    if (r.open_error != 0) {
        // A file that cannot be opened is reported once; the flag is cleared when reading starts
        // from the top again.
        if (!reported_missing_) {
            error =
                "cannot open " + path() + ": " + tavik_tools::error_text(r.open_error) + " (tried again at each query)";
            reported_missing_ = true;
        }
        return lines;
    }
    if (r.from_start) {
        // Opened, replaced (editor, rename) or truncated: from its top.
        partial_.clear();
        line_number_ = 0;
        reported_missing_ = false;
    }
    // No return here: octets read before the failure are still split into lines.
    if (r.read_error != 0) {
        error = "reading " + path() + ": " + tavik_tools::error_text(r.read_error);
    }
    const bool got_new = !r.octets.empty();
    const bool writer_gone = r.at_end;  // end of file; for a FIFO: no writer has it open
    partial_ += r.octets;
    size_t from = 0;
    for (size_t nl; (nl = partial_.find('\n', from)) != std::string::npos; from = nl + 1) {
        take_line(partial_.substr(from, nl - from), lines);
    }
    partial_.erase(0, from);
    // A last line without a newline counts as finished in a regular file once a poll brings
    // nothing new, and in a FIFO once no writer has it open.
    const bool line_complete = file_.is_fifo() ? writer_gone : !got_new;
    if (!partial_.empty() && (take_partial || line_complete)) {
        take_line(std::move(partial_), lines);
        // A moved-from string has unspecified contents, so it is emptied before the next poll
        // appends to it.
        partial_.clear();
    }
    return lines;
}

// ------------------------------------------------------------------ faults

std::string Faults::text() const
{
    std::string s;
    auto add = [&](const std::string& part) { s += (s.empty() ? "" : ", ") + part; };
    if (no_answer) {
        add("no-answer");
    }
    if (delay_ms > 0) {
        add("delay " + std::to_string(delay_ms) + " ms");
    }
    if (corrupt_checksum) {
        add("corrupt-checksum");
    }
    if (unknown_type) {
        add("unknown-type");
    }
    if (garbage > 0) {
        add("garbage " + std::to_string(garbage));
    }
    if (split_parts > 1) {
        add("split " + std::to_string(split_parts) + ":" + std::to_string(split_ms));
    }
    return s;
}

// SplitMix64: the state advances by an odd constant and wraps, so it passes through all 2^64
// values before repeating; the shifts and multiplications scramble the result.
uint64_t Random::next()
{
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Garbage has its own generator, so the amount of it drawn does not shift which replies get
// faults. A negative rate leaves the mix empty, as the options then apply to each reply directly.
FaultPlan::FaultPlan(const FaultOptions& o) : options_(o), draw_(o.seed), noise_(o.seed ^ 0xA5A5A5A5A5A5A5A5ULL)
{
    if (o.rate < 0) {
        return;
    }
    const bool chosen =
        o.no_answer || o.delay_ms >= 0 || o.corrupt_checksum || o.unknown_type || o.garbage > 0 || o.split_parts > 1;
    Faults f;
    // Each entry in the mix holds a single fault, so a drawn reply never combines two. With no
    // fault chosen all six kinds go in; with only delay and garbage chosen, the mix has those two.
    if (!chosen || o.no_answer) {
        f = {};
        f.no_answer = true;
        mix_.push_back(f);
    }
    if (!chosen || o.delay_ms >= 0) {
        f = {};
        f.delay_ms = o.delay_ms >= 0 ? o.delay_ms : 150;  // past the service's 100 ms wait
        mix_.push_back(f);
    }
    if (!chosen || o.corrupt_checksum) {
        f = {};
        f.corrupt_checksum = true;
        mix_.push_back(f);
    }
    if (!chosen || o.unknown_type) {
        f = {};
        f.unknown_type = true;
        mix_.push_back(f);
    }
    if (!chosen || o.garbage > 0) {
        f = {};
        f.garbage = o.garbage > 0 ? o.garbage : 16;
        mix_.push_back(f);
    }
    if (!chosen || o.split_parts > 1) {
        f = {};
        f.split_parts = o.split_parts > 1 ? o.split_parts : 3;
        f.split_ms = o.split_parts > 1 ? o.split_ms : 20;
        mix_.push_back(f);
    }
}

Faults FaultPlan::next()
{
    if (options_.rate < 0) {
        Faults f;
        f.no_answer = options_.no_answer;
        // A negative delay means that none was given, so it becomes 0.
        f.delay_ms = std::max(options_.delay_ms, 0);
        f.corrupt_checksum = options_.corrupt_checksum;
        f.unknown_type = options_.unknown_type;
        f.garbage = options_.garbage;
        f.split_parts = options_.split_parts;
        f.split_ms = options_.split_ms;
        return f;
    }
    // With a rate of 0.1, a draw of 0.37 leaves the reply alone and 0.05 goes on to pick a fault.
    // The second draw is made only then, so the order of calls decides the sequence for a seed.
    if (draw_.unit() >= options_.rate) {
        return {};
    }
    // The mix has at least one entry here, since the constructor puts in either the chosen faults
    // or all of them.
    return mix_[draw_.below(static_cast<uint32_t>(mix_.size()))];
}

Octets FaultPlan::garbage(size_t n)
{
    Octets g(n);
    for (auto& o : g) {
        o = static_cast<uint8_t>(noise_.next());
        // Replaced so that no garbage octet can be taken for the first half of a sync pair.
        if (o == kSync1) {
            o = 0xEA;
        }
    }
    return g;
}

}  // namespace scomm
