/*
 * Turns the traffic on the bus into a live view, drawn as text or printed as one JSON object a
 * refresh. Messages reach a LinkView through the peer's callback and journal lines reach it from
 * the loop in run_watch, which takes a snapshot at each refresh and hands it to text_view or
 * json_view. Both views read the unit's telemetry through one field table, so a field added there
 * appears in both. Log lines go through Notes, which on a terminal holds them back for the next
 * drawing. The peer's callbacks keep references to the notes and the view, so both must outlive
 * the peer.
 */
#include "Watch.h"

#include "BusPeer.h"
#include "Housekeeping.h"
#include "LinkView.h"
#include "Text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/ioctl.h>
#include <unistd.h>

namespace tavik_peer {

namespace {

using Clock = LinkView::Clock;
using tavik_tools::format;
using tavik_tools::json_string;

// Wording for the terminal only; the JSON view takes its direction from LinkView::name().
const char* direction_text(LinkView::Direction d)
{
    switch (d) {
    case LinkView::Direction::to_service:
        return "to Vorhal_Node";
    case LinkView::Direction::from_service:
        return "from Vorhal_Node";
    default:
        return "other";
    }
}

// The unit's housekeeping as the simulator lays it out (support/bus/Housekeeping.h);
// the real unit's layout is not known to this project.
const char* const kStatusBits[8] = {"carrier_lock",  "bit_sync",      "frame_sync",          "transmitter_on",
                                    "uplink_queued", "coherent_mode", "pa_over_temperature", "fault_injected"};

struct Field {
    const char* name;  // JSON key
    long long value;
    const char* label;  // on the terminal
    const char* unit;
    // Negative values are not scales but pick a hex form in shown(): -1 for two separate octets,
    // -2 for one 0x number. Only 1 is divided, so a new scale needs its own branch there.
    int decimals;  // value / 10^decimals
};

// Decodes without looking at the length of hk, so both views call it only once has_telemetry is
// set. The status entry must stay last, because both views take the status octet from
// fields.back().
std::vector<Field> fields_of(const std::vector<uint8_t>& hk)
{
    const tavik_protocol::Housekeeping h = tavik_protocol::decode_housekeeping(hk.data());
    return {
        {"uptime_s", h.uptime_s, "uptime", "s", 0},
        {"frames_received", h.frames_received, "frames received", "", 0},
        {"frames_sent", h.frames_sent, "frames sent", "", 0},
        {"frames_rejected", h.frames_rejected, "frames rejected", "", 0},
        {"commands_executed", h.commands_executed, "commands executed", "", 0},
        {"commands_rejected", h.commands_rejected, "commands rejected", "", 0},
        {"downlink_frames", h.downlink_frames, "downlink frames", "", 0},
        {"uplink_delivered", h.uplink_delivered, "uplink delivered", "", 0},
        {"uplink_queued", h.uplink_queued, "uplink queued", "", 0},
        {"rssi_dbm", h.rssi_dbm, "RSSI", "dBm", 0},
        {"doppler_hz", h.doppler_hz, "Doppler", "Hz", 0},
        {"bus_mv", h.bus_mv, "bus voltage", "mV", 0},
        {"bus_ma", h.bus_ma, "bus current", "mA", 0},
        {"pa_temperature_decic", h.pa_decic, "PA temperature", "C", 1},
        {"board_temperature_decic", h.board_decic, "board temperature", "C", 1},
        {"tx_dbm", h.tx_dbm, "transmitter", "dBm", 0},
        {"last_command", h.last_command, "last command", "", -1},  // shown in hex
        {"last_code", h.last_code, "last report code", "", -2},    // shown in hex
        {"noise_octets", h.noise_octets, "noise octets", "", 0},
        {"status", h.status, "status", "", -2},
    };
}

// Formats a value for the terminal only; JSON carries the raw integer.
std::string shown(const Field& f)
{
    // High octet first: 7820, which is 0x1E8C, shows as "1E 8C".
    if (f.decimals == -1) {
        return format("%02llX %02llX", (f.value >> 8) & 0xFF, f.value & 0xFF);
    }
    if (f.decimals == -2) {
        return format("0x%02llX", f.value);
    }
    // Tenths to a decimal: 253 shows as "25.3 C".
    if (f.decimals == 1) {
        return format("%.1f %s", static_cast<double>(f.value) / 10.0, f.unit);
    }
    // The name is wrapped in std::string so that the text is compared, not the pointer. Doppler
    // gets an explicit sign, as in "+1200 Hz", and a field without a unit gets no trailing space.
    return format(f.name == std::string("doppler_hz") ? "%+lld%s%s" : "%lld%s%s", f.value, *f.unit ? " " : "", f.unit);
}

// Bit b names entry b of kStatusBits, lowest bit first: 0x05 gives carrier_lock and frame_sync.
std::vector<std::string> status_bits(uint8_t status)
{
    std::vector<std::string> on;
    for (int b = 0; b < 8; ++b) {
        if (status & (1u << b)) {
            on.push_back(kStatusBits[b]);
        }
    }
    return on;
}

// --------------------------------------------------------------- the text

std::vector<std::string> text_view(const LinkView::Snapshot& s, const std::deque<std::string>& notes, int width,
                                   int interval_ms)
{
    std::vector<std::string> out;
    out.push_back(format("tavik-peer watch: Command and Telemetry on the bus, %.0f s, refreshed every %.1f s",
                         s.seconds, interval_ms / 1000.0));
    out.push_back("");
    out.push_back(format("%-11s %-19s %-17s %9s %10s", "MESSAGES", "type", "direction", "per s", "total"));
    for (const LinkView::Row& r : s.rows) {
        out.push_back(format("  %-9s %-19s %-17s %9.1f %10llu", tavik_tools::printable(r.key.topic).c_str(),
                             tavik_tools::printable(r.key.type).c_str(), direction_text(r.key.direction), r.per_second,
                             static_cast<unsigned long long>(r.total)));
    }
    out.push_back("");
    out.push_back(format("%-11s %-31s %9s %9s %9s %9s %10s", "ROUND TRIPS", "request -> reply", "last", "median", "max",
                         "answered", "unanswered"));
    for (const LinkView::RoundTrips& t : s.round_trips) {
        // The names are joined first so that the pair pads as one column: two spaces and 41
        // characters match the header's 11, a space and 31. Each "%6.1f ms" is 9 wide, like the
        // headings above it. A change to one width needs the same change in the header.
        out.push_back(format("  %-41s %6.1f ms %6.1f ms %6.1f ms %9llu %10llu", (t.request + " -> " + t.reply).c_str(),
                             t.last_ms, t.median_ms, t.max_ms, static_cast<unsigned long long>(t.answered),
                             static_cast<unsigned long long>(t.unanswered)));
    }
    out.push_back("");
    if (!s.has_telemetry) {
        out.push_back("UNIT TELEMETRY  none yet");
    } else {
        out.push_back(format("UNIT TELEMETRY  %.1f s old (the housekeeping layout of scomm-sim)", s.telemetry_age_s));
        const std::vector<Field> fields = fields_of(s.telemetry);
        std::string line;
        for (const Field& f : fields) {
            std::string cell = format("%-18s %-13s", f.label, shown(f).c_str());
            // A cell is padded to 32 characters and needs two more for the gap. At width 100 two
            // cells take 68, a third would make 102, so the line is closed after two. The floor of
            // 40 leaves room for one padded cell even on a very narrow terminal.
            if (line.size() + cell.size() + 2 > static_cast<size_t>(std::max(width, 40))) {
                out.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "  " : "  ") + cell;
        }
        if (!line.empty()) {
            out.push_back(line);
        }
        std::string bits;
        // The last field is the status octet, widened to long long in the table and narrowed again
        // here.
        for (const std::string& b : status_bits(static_cast<uint8_t>(fields.back().value))) {
            bits += " " + b;
        }
        out.push_back("  status bits:" + (bits.empty() ? std::string(" none") : bits));
    }
    out.push_back("");
    if (s.statistics_lines == 0) {
        out.push_back("LINK STATISTICS  none yet (--follow the service's journal, then kill -USR1 the service)");
    } else {
        out.push_back(format("LINK STATISTICS  %.1f s old, line %llu of the journal", s.statistics_age_s,
                             static_cast<unsigned long long>(s.statistics_lines)));
        std::string line;
        for (const auto& [name, value] : s.statistics) {
            const std::string cell = tavik_tools::printable(name) + "=" + tavik_tools::printable(value);
            // The check for an empty line lets a cell wider than the screen have a line to itself
            // instead of pushing out a blank one first. Cells here vary in length, so the sum uses
            // the actual size plus one separating space.
            if (!line.empty() && line.size() + cell.size() + 1 > static_cast<size_t>(std::max(width, 40))) {
                out.push_back(line);
                line.clear();
            }
            line += (line.empty() ? "  " : " ") + cell;
        }
        out.push_back(line);
    }
    // The notes bring their own blank line at the front, so nothing is added when there are none.
    for (const std::string& n : notes) {
        out.push_back(n);
    }
    return out;
}

// --------------------------------------------------------------- JSON

std::string number_or_string(const std::string& v)
{
    // Plain runs of 1 to 18 digits go out bare, which keeps them below 10^18 and so inside a
    // signed 64-bit integer. Anything else, such as "-5", "1.5" or an empty value, becomes a JSON
    // string.
    const bool digits =
        !v.empty() && v.size() < 19 && std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; });
    return digits ? v : json_string(v);
}

// Builds the object by hand on a single line. The top-level keys are present in every refresh:
// without telemetry or statistics their value is null, so a reader need not test for a missing
// key.
std::string json_view(const LinkView::Snapshot& s)
{
    std::string j = format("{\"seconds\":%.3f,\"messages\":[", s.seconds);
    for (size_t i = 0; i < s.rows.size(); ++i) {
        const LinkView::Row& r = s.rows[i];
        j += format("%s{\"topic\":%s,\"type\":%s,\"direction\":\"%s\",\"per_second\":%.3f,\"total\":%llu}",
                    i ? "," : "", json_string(r.key.topic).c_str(), json_string(r.key.type).c_str(),
                    LinkView::name(r.key.direction), r.per_second, static_cast<unsigned long long>(r.total));
    }
    j += "],\"round_trips\":[";
    for (size_t i = 0; i < s.round_trips.size(); ++i) {
        const LinkView::RoundTrips& t = s.round_trips[i];
        j += format("%s{\"request\":\"%s\",\"reply\":\"%s\",\"answered\":%llu,\"unanswered\":%llu,\"last_ms\":%.3f,"
                    "\"median_ms\":%.3f,\"max_ms\":%.3f}",
                    i ? "," : "", t.request.c_str(), t.reply.c_str(), static_cast<unsigned long long>(t.answered),
                    static_cast<unsigned long long>(t.unanswered), t.last_ms, t.median_ms, t.max_ms);
    }
    j += "],\"unit_telemetry\":";
    if (!s.has_telemetry) {
        j += "null";
    } else {
        j += format("{\"age_s\":%.3f", s.telemetry_age_s);
        const std::vector<Field> fields = fields_of(s.telemetry);
        // Values are neither scaled nor put in hex: a PA temperature of 25.3 C goes out as 253
        // under a key ending in decic. The status number is written here too, besides the named
        // bits that follow.
        for (const Field& f : fields) {
            j += format(",\"%s\":%lld", f.name, f.value);
        }
        j += ",\"status_bits\":[";
        const std::vector<std::string> bits = status_bits(static_cast<uint8_t>(fields.back().value));
        for (size_t i = 0; i < bits.size(); ++i) {
            j += (i ? ",\"" : "\"") + bits[i] + "\"";
        }
        j += "]}";
    }
    j += ",\"link_statistics\":";
    if (s.statistics_lines == 0) {
        j += "null";
    } else {
        j += format("{\"lines\":%llu,\"age_s\":%.3f,\"values\":{", static_cast<unsigned long long>(s.statistics_lines),
                    s.statistics_age_s);
        for (size_t i = 0; i < s.statistics.size(); ++i) {
            j += (i ? "," : "") + json_string(s.statistics[i].first) + ":" + number_or_string(s.statistics[i].second);
        }
        j += "}}";
    }
    return j + "}";
}

// --------------------------------------------------------------- the screen

// In place on a terminal: the alternate screen, each refresh drawn from
// the top, lines cut at the width, what is left below cleared.
class Screen {
public:
    explicit Screen(bool terminal) : terminal_(terminal)
    {
        // Switches to the alternate screen and hides the cursor; the destructor undoes both in
        // reverse order, which brings back what the terminal showed before.
        if (terminal_) {
            std::fputs("\x1b[?1049h\x1b[?25l", stdout);
            std::fflush(stdout);
        }
    }
    ~Screen()
    {
        if (terminal_) {
            std::fputs("\x1b[?25h\x1b[?1049l", stdout);
            std::fflush(stdout);
        }
    }
    // Asked afresh on each call, so a resized window is picked up at the next refresh. Falls back
    // to 100 columns when output is no terminal or the size is unknown.
    int width() const
    {
        winsize ws{};
        return terminal_ && ::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 ? ws.ws_col : 100;
    }
    int height() const
    {
        winsize ws{};
        // The fallback of 1000 rows in effect means no cut.
        return terminal_ && ::ioctl(1, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 ? ws.ws_row : 1000;
    }
    void draw(const std::vector<std::string>& lines)
    {
        std::string out;
        if (terminal_) {
            out = "\x1b[H";
            const size_t w = static_cast<size_t>(width());
            const size_t rows = std::min(lines.size(), static_cast<size_t>(height()));
            for (size_t i = 0; i < rows; ++i) {
                // Clearing to the end of the line removes what a longer line left there in the
                // last refresh. The last row gets no newline, since one on the bottom row would
                // scroll the whole view up.
                out += lines[i].substr(0, w) + "\x1b[K" + (i + 1 < rows ? "\n" : "");
            }
            // Clears the rows below, left over when the previous view was longer.
            out += "\x1b[J";
        } else {
            // Into a file or pipe the views follow one another uncut, with a blank line after
            // each.
            for (const std::string& l : lines) {
                out += l + "\n";
            }
            out += "\n";
        }
        std::fputs(out.c_str(), stdout);
        std::fflush(stdout);
    }

private:
    const bool terminal_;
};

// Library lines: on a terminal they would tear the view, so the last few
// are shown in it instead.
class Notes {
public:
    explicit Notes(bool keep) : keep_(keep) { }
    void add(const std::string& text)
    {
        // With no view to protect, the text goes out at once and nothing is stored.
        if (!keep_) {
            say(text);
            return;
        }
        // Both the peer's log callback and the watch loop add notes, so lines_ is touched only
        // under the lock.
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back("tavik-peer: " + text);
        // A fourth note pushes out the oldest.
        if (lines_.size() > 3) {
            lines_.pop_front();
        }
    }
    std::deque<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The blank line goes into the copy, so it neither piles up in lines_ nor counts towards
        // the three kept.
        std::deque<std::string> l = lines_;
        if (!l.empty()) {
            l.push_front("");
        }
        return l;
    }

private:
    const bool keep_;
    std::mutex mutex_;
    std::deque<std::string> lines_;
};

}  // namespace

int run_watch(const Options& o, const std::atomic<int>& stop)
{
    // JSON output never counts as a terminal, even on one, so no escape sequences mix with the
    // objects.
    const bool terminal = !o.json && ::isatty(1) == 1;
    // Declared before the peer, as is the view: locals are destroyed in reverse order, so the peer
    // and its callbacks go first.
    Notes notes(terminal);
    LinkView view;
    tavik_tools::BusPeer::Options po;
    po.participant = "tavik-peer-watch";
    po.identity = "";  // every message on both topics, whoever it is for
    po.publish_topics.clear();
    po.log = [&notes](const std::string& text) { notes.add(text); };
    po.on_message = [&view](tavik_tools::BusPeer&, tavik_tools::BusMessage& m) { view.note(m); };
    tavik_tools::BusPeer peer(po);
    // Checked before the Screen exists, so the message is not lost with the alternate screen.
    if (!peer.failure().empty()) {
        say("bus endpoint could not be set up");
        return kFailed;
    }
    // Stays null without --follow, and the loop then skips the journal.
    std::unique_ptr<JournalFollower> journal;
    if (!o.follow.empty()) {
        journal = std::make_unique<JournalFollower>(o.follow);
    }
    if (!terminal) {
        say("watching Command and Telemetry until SIGINT/SIGTERM");
    }
    Screen screen(terminal);
    const auto interval = std::chrono::milliseconds(o.interval_ms);
    // The first view comes one interval after the start, not at once.
    auto next_draw = Clock::now() + interval;
    while (stop.load() == 0) {
        if (journal) {
            // Polled on every pass rather than at each refresh, so lines are taken in soon after
            // they appear even with a long interval.
            for (const std::string& line : journal->poll()) {
                view.journal_line(line);
            }
            const std::string problem = journal->problem();
            if (!problem.empty()) {
                notes.add(problem);
            }
        }
        const auto now = Clock::now();
        if (now >= next_draw) {
            const LinkView::Snapshot s = view.snapshot(now);
            if (o.json) {
                std::printf("%s\n", json_view(s).c_str());
                // Flushed each time, because output to a pipe is otherwise buffered and a reader
                // would get the objects late.
                std::fflush(stdout);
            } else {
                screen.draw(text_view(s, notes.lines(), screen.width(), o.interval_ms));
            }
            // Steps from the due time, not from now, so small delays do not add up: with 1000 ms,
            // a view due at 1000 and drawn at 1010 is followed by one at 2000. After a long stall,
            // say until 3500, the next is due at 3500 at once and the missed ones are not made up.
            next_draw = std::max(next_draw + interval, now);
        }
        // Sleeps until the next refresh but at most 50 ms, which bounds how long a stop request or
        // a journal line waits. If the refresh is already due the duration is zero or negative and
        // the call does not wait.
        std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(50), next_draw - Clock::now()));
    }
    return kOk;
}

}  // namespace tavik_peer
