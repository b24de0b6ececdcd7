// scomm-sim: the S-COMM unit on two serial lines (pseudo-terminals by default),
// for running tavik-service without the radio.
//
// The service writes requests on the telemetry line and reads the replies on
// the telecontrol line, so the simulator reads the telemetry line and writes
// the telecontrol line.
#include "Codec.h"
#include "Pcap.h"
#include "Unit.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using scomm::Frame;
using scomm::Octets;
using scomm::RxEvent;
using tavik_tools::to_hex;

// Stop request from SIGTERM/SIGINT; the handler does nothing else.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

extern "C" void on_stop_signal(int) { g_stop.store(1); }

// A frame start the line goes silent on for this long is given up.
constexpr auto kSilence = std::chrono::milliseconds(200);
// Paced output goes out in groups, one write a millisecond at most: an octet
// takes 87 us at 115200 baud, and a wake-up for each would be wasted.
constexpr auto kPaceTick = std::chrono::milliseconds(1);

const char* const kUsage = R"(usage: scomm-sim [options]

Simulates the S-COMM unit for tavik-service. By default opens a pseudo-terminal
pair for each serial line, writes a Tavik.json naming the two slave sides, prints
  scomm-sim: ready telecontrol=PATH telemetry=PATH baud=N
and answers the service's link frames until SIGINT/SIGTERM (exit status 0).

Lines:
  --config FILE             Tavik.json to write (default: Tavik.json here)
  --no-config               write no Tavik.json
  --telemetry-link PATH     also make PATH a symbolic link to the telemetry slave
  --telecontrol-link PATH   same for the telecontrol slave; Tavik.json then names
                            the links (removed again at exit)
  --telemetry-device PATH   use this serial device instead of a pseudo-terminal
  --telecontrol-device PATH (both or neither; raw 8N1 at --baud; no Tavik.json)
  --baud N                  9600, 19200, 38400, 57600 or 115200 (default 115200)
  --pace                    keep to that line speed, 10 bit times an octet, both ways

Uplink queue (answers to the uplink-command query 0x4B, in order):
  --uplink HEX              a telecommand, e.g. "18 01 C0 2A 00" (repeatable)
  --uplink-file PATH        one hex telecommand per line, '#' comments and blank
                            lines skipped; lines appended later (or written to a
                            FIFO) are taken at the next query
  The service passes on only telecommands of 5 octets or more; an empty queue is
  answered with EB 90 B4 00 00 B4.

Faults (applied to every reply, or with --fault-rate to that share of replies):
  --no-answer               do not answer
  --delay MS                answer MS ms late (the service waits 100 ms)
  --corrupt-checksum        wrong sum octet
  --unknown-type            answer with frame type 0x3C
  --garbage N               N noise octets (no sync pair) before the frame
  --split PARTS:MS          write the reply in PARTS pieces, MS ms apart
  --fault-rate R            fault a share R (0..1) of replies, each with one fault
                            drawn from those given (all, with defaults, if none)
  --seed S                  seed of the draw and of the noise octets (default 1)

Log (one line per frame received or sent, noise, and faults applied):
  --log FILE                to FILE instead of standard output
  --pcap FILE               also record both lines to a pcap capture (link type
                            USER0; one record per frame, direction marked;
                            decoded by tools/wireshark/scomm-link.lua)
  --quiet                   no log
  --help                    this text

Replies: 0F -> F0 unit telemetry (50 octets), 4B -> B4 next telecommand,
1E -> E1 AA code, 5A -> A5 AA code. Codes: 8C executed, 50 accepted (252-octet
downlink frame), 01 packet header (version, type, secondary header flag,
sequence flags), 02 length (packet under 9 octets, packet data length not
d - 7, or downlink frame not 252 octets), 03 packet CRC, 04 APID not 0x11A.
A frame with a bad sum or an unknown type gets no answer.

Unit telemetry data (big-endian; the service publishes octets 8..47):
   0 unit id 5C   1 format 01   2 reply seq (u16)   4 uptime ms (u32)
   8 uptime s (u32)  12 frames rx  14 frames tx  16 frames rejected
  18 TCs executed  20 TCs rejected  22 downlink frames  24 TCs uplinked
  26 queue depth  28 RSSI dBm (i8)  29 status  30 Doppler Hz (i32)
  34 bus mV  36 bus mA  38 PA 0.1C (i16)  40 board 0.1C (i16)
  42 last TC first 2 octets  44 last E1 code (u8)  45 TX dBm (u8)
  46 noise octets  48 CRC-16/CCITT of 0..47      (all u16 unless marked)
  status: 0 carrier lock, 1 bit sync, 2 frame sync, 3 TX on, 4 queue not
  empty, 5 coherent, 6 PA over 60 C, 7 previous reply faulted
)";

struct Options {
    std::string config = "Tavik.json";
    bool config_given = false;
    bool no_config = false;
    std::string telemetry_link, telecontrol_link;
    std::string telemetry_device, telecontrol_device;
    int baud = 115200;
    bool pace = false;
    std::vector<Octets> uplinks;
    std::string uplink_file;
    scomm::FaultOptions faults;
    std::string log_file;
    std::string pcap_file;
    bool quiet = false;
};

// ---------------------------------------------------------------- logging

class Log {
public:
    explicit Log(Clock::time_point start) : start_(start) {}
    ~Log()
    {
        if (out_ != nullptr && out_ != stdout) {
            std::fclose(out_);
        }
    }
    void to(FILE* f) { out_ = f; }

    void line(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (out_ == nullptr) {
            return;
        }
        const double s = std::chrono::duration<double>(Clock::now() - start_).count();
        std::fprintf(out_, "%10.3f ", s);
        va_list ap;
        va_start(ap, fmt);
        std::vfprintf(out_, fmt, ap);
        va_end(ap);
        std::fputc('\n', out_);
        std::fflush(out_);  // readable while the simulator runs (tail -f, tests)
    }

private:
    Clock::time_point start_;
    FILE* out_ = nullptr;
};

void fail(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void fail(const char* fmt, ...)
{
    std::fputs("scomm-sim: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

// ---------------------------------------------------------------- options

bool parse_int(const char* text, long lo, long hi, long& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// 0 go on, 1 done (help printed), 2 usage error (reported).
int parse_options(int argc, char** argv, Options& o)
{
    enum {
        kConfig = 1000, kNoConfig, kTmLink, kTcLink, kTmDev, kTcDev, kBaud, kPace, kUplink, kUplinkFile,
        kNoAnswer, kDelay, kCorrupt, kUnknown, kGarbage, kSplit, kRate, kSeed, kLog, kPcap, kQuiet, kHelp
    };
    static const option longopts[] = {
        {"config", required_argument, nullptr, kConfig},
        {"no-config", no_argument, nullptr, kNoConfig},
        {"telemetry-link", required_argument, nullptr, kTmLink},
        {"telecontrol-link", required_argument, nullptr, kTcLink},
        {"telemetry-device", required_argument, nullptr, kTmDev},
        {"telecontrol-device", required_argument, nullptr, kTcDev},
        {"baud", required_argument, nullptr, kBaud},
        {"pace", no_argument, nullptr, kPace},
        {"uplink", required_argument, nullptr, kUplink},
        {"uplink-file", required_argument, nullptr, kUplinkFile},
        {"no-answer", no_argument, nullptr, kNoAnswer},
        {"delay", required_argument, nullptr, kDelay},
        {"corrupt-checksum", no_argument, nullptr, kCorrupt},
        {"unknown-type", no_argument, nullptr, kUnknown},
        {"garbage", required_argument, nullptr, kGarbage},
        {"split", required_argument, nullptr, kSplit},
        {"fault-rate", required_argument, nullptr, kRate},
        {"seed", required_argument, nullptr, kSeed},
        {"log", required_argument, nullptr, kLog},
        {"quiet", no_argument, nullptr, kQuiet},
        {"pcap", required_argument, nullptr, kPcap},
        {"help", no_argument, nullptr, kHelp},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    long v = 0;
    for (int c; (c = getopt_long(argc, argv, "", longopts, nullptr)) != -1;) {
        switch (c) {
        case kConfig: o.config = optarg; o.config_given = true; break;
        case kNoConfig: o.no_config = true; break;
        case kTmLink: o.telemetry_link = optarg; break;
        case kTcLink: o.telecontrol_link = optarg; break;
        case kTmDev: o.telemetry_device = optarg; break;
        case kTcDev: o.telecontrol_device = optarg; break;
        case kBaud:
            if (!parse_int(optarg, 1, 1000000, v) ||
                (v != 9600 && v != 19200 && v != 38400 && v != 57600 && v != 115200)) {
                fail("--baud: 9600, 19200, 38400, 57600 or 115200, not \"%s\"", optarg);
                return 2;
            }
            o.baud = static_cast<int>(v);
            break;
        case kPace: o.pace = true; break;
        case kUplink: {
            Octets tc;
            std::string error;
            if (!tavik_tools::parse_hex(optarg, tc, error) || tc.empty()) {
                fail("--uplink \"%s\": %s", optarg, tc.empty() && error.empty() ? "no octets" : error.c_str());
                return 2;
            }
            o.uplinks.push_back(tc);
            break;
        }
        case kUplinkFile: o.uplink_file = optarg; break;
        case kNoAnswer: o.faults.no_answer = true; break;
        case kDelay:
            if (!parse_int(optarg, 0, 600000, v)) {
                fail("--delay: milliseconds, 0..600000, not \"%s\"", optarg);
                return 2;
            }
            o.faults.delay_ms = static_cast<int>(v);
            break;
        case kCorrupt: o.faults.corrupt_checksum = true; break;
        case kUnknown: o.faults.unknown_type = true; break;
        case kGarbage:
            if (!parse_int(optarg, 0, 4096, v)) {
                fail("--garbage: octets, 0..4096, not \"%s\"", optarg);
                return 2;
            }
            o.faults.garbage = static_cast<int>(v);
            break;
        case kSplit: {
            const std::string s = optarg;
            const size_t colon = s.find(':');
            long parts = 0;
            long ms = 0;
            if (colon == std::string::npos || !parse_int(s.substr(0, colon).c_str(), 1, 512, parts) ||
                !parse_int(s.substr(colon + 1).c_str(), 0, 60000, ms)) {
                fail("--split: PARTS:MS, e.g. 3:20, not \"%s\"", optarg);
                return 2;
            }
            o.faults.split_parts = static_cast<int>(parts);
            o.faults.split_ms = static_cast<int>(ms);
            break;
        }
        case kRate: {
            char* end = nullptr;
            const double r = std::strtod(optarg, &end);
            if (end == optarg || *end != '\0' || !(r >= 0.0 && r <= 1.0)) {
                fail("--fault-rate: a share from 0 to 1, not \"%s\"", optarg);
                return 2;
            }
            o.faults.rate = r;
            break;
        }
        case kSeed: {
            char* end = nullptr;
            errno = 0;
            const unsigned long long s = std::strtoull(optarg, &end, 0);
            if (errno != 0 || end == optarg || *end != '\0') {
                fail("--seed: a number, not \"%s\"", optarg);
                return 2;
            }
            o.faults.seed = s;
            break;
        }
        case kLog: o.log_file = optarg; break;
        case kQuiet: o.quiet = true; break;
        case kPcap: o.pcap_file = optarg; break;
        case kHelp: std::fputs(kUsage, stdout); return 1;
        default:
            fail("unknown or incomplete option \"%s\" (see --help)", argv[optind - 1]);
            return 2;
        }
    }
    if (optind < argc) {
        fail("unexpected argument \"%s\" (see --help)", argv[optind]);
        return 2;
    }
    const bool devices = !o.telemetry_device.empty() || !o.telecontrol_device.empty();
    if (devices && (o.telemetry_device.empty() || o.telecontrol_device.empty())) {
        fail("--telemetry-device and --telecontrol-device go together");
        return 2;
    }
    if (devices && (!o.telemetry_link.empty() || !o.telecontrol_link.empty() || o.config_given)) {
        fail("--*-link and --config name pseudo-terminals: not with --*-device");
        return 2;
    }
    if (o.no_config && o.config_given) {
        fail("--config and --no-config exclude each other");
        return 2;
    }
    if (o.quiet && !o.log_file.empty()) {
        fail("--log and --quiet exclude each other");
        return 2;
    }
    return 0;
}

// ------------------------------------------------------------------ lines

speed_t speed_of(int baud)
{
    switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;
    }
}

struct Line {
    int fd = -1;     // pty master or device
    int slave = -1;  // pty slave, held open for the whole run
    std::string device;  // slave path or device path
    std::string link;
    bool link_made = false;

    // What the service is to open.
    const std::string& name() const { return link.empty() ? device : link; }
};

bool open_pty(Line& line, int baud)
{
    char name[128] = {};
    if (::openpty(&line.fd, &line.slave, name, nullptr, nullptr) != 0) {
        fail("openpty: %s", std::strerror(errno));
        return false;
    }
    line.device = name;
    // Raw from the start, so that nothing is echoed back or translated before
    // the service opens the line and sets it up itself.
    termios tio{};
    ::tcgetattr(line.slave, &tio);
    ::cfmakeraw(&tio);
    ::cfsetspeed(&tio, speed_of(baud));
    ::tcsetattr(line.slave, TCSANOW, &tio);
    ::fcntl(line.fd, F_SETFL, ::fcntl(line.fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(line.fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(line.slave, F_SETFD, FD_CLOEXEC);
    return true;
}

bool open_device(Line& line, const std::string& path, int baud)
{
    line.device = path;
    line.fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (line.fd < 0) {
        fail("%s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    termios tio{};
    if (::tcgetattr(line.fd, &tio) != 0) {
        fail("%s: not a serial line (%s)", path.c_str(), std::strerror(errno));
        return false;
    }
    ::cfmakeraw(&tio);  // 8 data bits, no parity, no translation, no echo
    tio.c_cflag &= ~(CSTOPB | CRTSCTS);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    // Reads are non-blocking and driven by poll(): no minimum count and no
    // inter-octet timer (VMIN 0, VTIME 0).
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetspeed(&tio, speed_of(baud));
    if (::tcsetattr(line.fd, TCSANOW, &tio) != 0) {
        fail("%s: tcsetattr: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    ::tcflush(line.fd, TCIOFLUSH);
    return true;
}

// Points `link` at `target`, replacing what was there in one rename.
bool make_link(Line& line)
{
    const std::string tmp = line.link + ".tmp." + std::to_string(::getpid());
    ::unlink(tmp.c_str());
    if (::symlink(line.device.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), line.link.c_str()) != 0) {
        fail("link %s -> %s: %s", line.link.c_str(), line.device.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    line.link_made = true;
    return true;
}

// Removes the link only while it still points at this run's line.
void remove_link(const Line& line)
{
    if (!line.link_made) {
        return;
    }
    char target[512] = {};
    const ssize_t n = ::readlink(line.link.c_str(), target, sizeof target - 1);
    if (n > 0 && line.device == std::string(target, static_cast<size_t>(n))) {
        ::unlink(line.link.c_str());
    }
}

// The service's reader takes the text between the first two double quotes
// after the colon, with no unescaping: such names cannot be written.
bool config_safe(const std::string& s)
{
    return std::none_of(s.begin(), s.end(), [](char c) {
        return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20;
    });
}

bool write_config(const std::string& path, const Line& tc, const Line& tm, int baud)
{
    if (!config_safe(tc.name()) || !config_safe(tm.name())) {
        fail("line names with '\"', '\\' or control characters cannot go into %s", path.c_str());
        return false;
    }
    // Written beside and renamed over, so the service never reads half a file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (f == nullptr) {
        fail("%s: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    std::fprintf(f, "{\n  \"telecontrol_port\": \"%s\",\n  \"telemetry_port\": \"%s\",\n  \"baudrate\": %d\n}\n",
                 tc.name().c_str(), tm.name().c_str(), baud);
    const bool written = std::fclose(f) == 0;
    if (!written || std::rename(tmp.c_str(), path.c_str()) != 0) {
        fail("%s: %s", path.c_str(), std::strerror(errno));
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// ---------------------------------------------------------------- the unit

// Octets on their way out. With pacing, octet k leaves once it has had its
// wire time: at start + (k + 1) octet times.
struct TxItem {
    Octets octets;
    size_t sent = 0;
    Clock::time_point start;
    std::string log;  // written when the last octet has gone
};

// A received event waits until the line would have delivered its last octet.
struct Pending {
    RxEvent event;
    Clock::time_point due;
};

// Stream offsets of octets read together, and when the first of them began
// arriving (pacing).
struct RxGroup {
    uint64_t first;
    size_t count;
    Clock::time_point start;
};

class Simulator {
public:
    Simulator(const Options& o, Line& rx, Line& tx, Log& log, scomm::PcapWriter& pcap)
        : o_(o), rx_(rx), tx_(tx), log_(log), pcap_(pcap), unit_(static_cast<uint32_t>(o.faults.seed)), plan_(o.faults),
          octet_time_(std::chrono::nanoseconds(10'000'000'000LL / o.baud)), start_(Clock::now())
    {
        for (const Octets& tc : o.uplinks) {
            enqueue(tc, "--uplink");
        }
        if (!o.uplink_file.empty()) {
            uplink_file_ = std::make_unique<scomm::UplinkFile>(o.uplink_file);
            refill(true);
        }
    }

    // 0 after a stop request, 1 when a line failed.
    int run();

private:
    uint64_t now_ms() const
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
    }
    void enqueue(const Octets& tc, const std::string& from);
    void refill(bool at_start);
    bool read_line(Clock::time_point now);
    void take(std::vector<RxEvent>& events, Clock::time_point now);
    void handle(const RxEvent& e, Clock::time_point at);
    void reply(Frame reply, Clock::time_point at);
    void schedule(Octets octets, Clock::time_point due, std::string log);
    bool write_due(Clock::time_point now, bool& blocked);
    Clock::time_point next_release(const TxItem& it) const
    {
        return o_.pace ? it.start + octet_time_ * static_cast<long>(it.sent + 1) : it.start;
    }

    const Options& o_;
    Line& rx_;
    Line& tx_;
    Log& log_;
    scomm::PcapWriter& pcap_;
    scomm::Unit unit_;
    scomm::FaultPlan plan_;
    std::unique_ptr<scomm::UplinkFile> uplink_file_;
    scomm::FrameReceiver receiver_;
    const std::chrono::nanoseconds octet_time_;  // 8N1: start bit, 8 data bits, stop bit
    const Clock::time_point start_;

    uint64_t rx_offset_ = 0;
    std::deque<RxGroup> rx_groups_;
    Clock::time_point rx_line_free_{};  // pacing: the line has delivered all read so far
    Clock::time_point last_read_{};
    std::deque<Pending> pending_;
    std::deque<TxItem> tx_queue_;
    Clock::time_point tx_line_free_{};
};

void Simulator::enqueue(const Octets& tc, const std::string& from)
{
    if (tc.size() > 0xFFFF) {
        log_.line("UPLINK refused (%s): %zu octets do not fit a frame", from.c_str(), tc.size());
        return;
    }
    unit_.enqueue(tc);
    const char* note = tc.size() < scomm::kMinPassedOnTelecommand
                           ? " (shorter than 5 octets: the service will not pass it on)"
                           : tc.size() > scomm::kMaxServiceReplyData
                                 ? " (more than 500 octets: the service refuses the frame)"
                                 : "";
    log_.line("UPLINK queued %zu octets from %s, %zu in queue%s: %s", tc.size(), from.c_str(), unit_.queued(),
              note, to_hex(tc).c_str());
}

void Simulator::refill(bool at_start)
{
    std::string error;
    const auto lines = uplink_file_->poll(error, at_start);
    if (!error.empty()) {
        log_.line("UPLINK %s", error.c_str());
    }
    for (const auto& l : lines) {
        const std::string from = uplink_file_->path() + ":" + std::to_string(l.number);
        if (l.ok) {
            enqueue(l.octets, from);
        } else {
            log_.line("UPLINK skipped %s: %s", from.c_str(), l.error.c_str());
        }
    }
}

// Reads what the service wrote. False when the line failed.
bool Simulator::read_line(Clock::time_point now)
{
    uint8_t buf[4096];
    const ssize_t n = ::read(rx_.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        fail("reading %s: %s", rx_.device.c_str(), n == 0 ? "line closed" : std::strerror(errno));
        return false;
    }
    last_read_ = now;
    if (o_.pace) {
        // A real line hands these over one octet time after another, from now
        // or from when the octets before them are through, whichever is later.
        const Clock::time_point begin = std::max(now, rx_line_free_);
        rx_groups_.push_back({rx_offset_, static_cast<size_t>(n), begin});
        rx_line_free_ = begin + octet_time_ * n;
    }
    rx_offset_ += static_cast<uint64_t>(n);
    std::vector<RxEvent> events;
    receiver_.push(buf, static_cast<size_t>(n), events);
    take(events, now);
    return true;
}

void Simulator::take(std::vector<RxEvent>& events, Clock::time_point now)
{
    for (RxEvent& e : events) {
        Clock::time_point due = now;
        if (o_.pace) {
            // Arrival of the event's last octet on a line of this speed.
            for (const RxGroup& g : rx_groups_) {
                if (e.end > g.first && e.end <= g.first + g.count) {
                    due = std::max(now, g.start + octet_time_ * static_cast<long>(e.end - g.first));
                    break;
                }
            }
            while (!rx_groups_.empty() && rx_groups_.front().first + rx_groups_.front().count <= e.end) {
                rx_groups_.pop_front();
            }
        }
        pending_.push_back({std::move(e), due});
    }
}

void Simulator::handle(const RxEvent& e, Clock::time_point at)
{
    pcap_.record(scomm::PcapWriter::to_unit, e.octets);
    const std::string hex = to_hex(e.octets);
    switch (e.kind) {
    case RxEvent::Kind::frame: {
        const Frame& f = e.frame;
        const std::string fields = scomm::describe(f);
        log_.line("RX %s 0x%02X len=%u%s%s | %s", scomm::type_name(f.type), f.type, e.length,
                  fields.empty() ? "" : " ", fields.c_str(), hex.c_str());
        if (f.type == scomm::type::uplink_query && uplink_file_) {
            refill(false);
        }
        Frame answer;
        if (!unit_.answer(f, now_ms(), answer)) {
            log_.line("NO-REPLY unknown request type 0x%02X", f.type);
            return;
        }
        reply(std::move(answer), at);
        return;
    }
    case RxEvent::Kind::noise:
        unit_.note_noise(e.octets.size());
        log_.line("RX noise %zu octets | %s", e.octets.size(), hex.c_str());
        return;
    case RxEvent::Kind::bad_checksum:
        unit_.note_rejected_frame();
        log_.line("RX bad-checksum %s 0x%02X len=%u sum=%02X expected=%02X, no reply | %s",
                  scomm::type_name(e.frame.type), e.frame.type, e.length, e.received_sum, e.expected_sum,
                  hex.c_str());
        return;
    case RxEvent::Kind::bad_length:
        unit_.note_rejected_frame();
        log_.line("RX bad-length len=%u (at most %zu), sync dropped | %s", e.length, scomm::kMaxRequestData,
                  hex.c_str());
        return;
    case RxEvent::Kind::truncated:
        unit_.note_rejected_frame();
        log_.line("RX truncated frame, %zu octets then %lld ms of silence | %s", e.octets.size(),
                  static_cast<long long>(kSilence.count()), hex.c_str());
        return;
    }
}

void Simulator::reply(Frame answer, Clock::time_point at)
{
    const scomm::Faults f = plan_.next();
    const char* name = scomm::type_name(answer.type);
    if (f.any()) {
        log_.line("FAULT %s on %s", f.text().c_str(), name);
    }
    if (f.no_answer) {
        return;
    }
    unit_.note_sent(f.any());
    if (f.unknown_type) {
        answer.type = scomm::type::unknown_reply;
    }
    Octets frame = scomm::encode_frame(answer.type, answer.data);
    if (f.corrupt_checksum) {
        frame.back() = static_cast<uint8_t>(~frame.back());
    }
    char head[64];
    std::snprintf(head, sizeof head, "TX %s 0x%02X len=%zu", scomm::type_name(answer.type), answer.type,
                  answer.data.size());
    const std::string fields = scomm::describe(answer);
    const std::string line = head + (fields.empty() ? "" : " " + fields) + (f.any() ? " [" + f.text() + "]" : "") +
                             " | " + to_hex(frame);
    Clock::time_point due = at + std::chrono::milliseconds(f.delay_ms);
    if (f.garbage > 0) {
        Octets g = plan_.garbage(static_cast<size_t>(f.garbage));
        pcap_.record(scomm::PcapWriter::from_unit, g);
        const std::string glog = "TX noise " + std::to_string(g.size()) + " octets | " + to_hex(g);
        schedule(std::move(g), due, glog);
    }
    pcap_.record(scomm::PcapWriter::from_unit, frame);
    const size_t parts = static_cast<size_t>(std::max(1, std::min<int>(f.split_parts, static_cast<int>(frame.size()))));
    size_t from = 0;
    for (size_t i = 0; i < parts; ++i) {
        const size_t to = frame.size() * (i + 1) / parts;
        schedule(Octets(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to)),
                 due + std::chrono::milliseconds(static_cast<long>(i) * f.split_ms), i + 1 == parts ? line : "");
        from = to;
    }
}

void Simulator::schedule(Octets octets, Clock::time_point due, std::string log)
{
    TxItem it;
    it.start = due;
    if (o_.pace) {
        // One line: an item starts when the one before it has left.
        it.start = std::max(due, tx_line_free_);
        tx_line_free_ = it.start + octet_time_ * static_cast<long>(octets.size());
    }
    it.octets = std::move(octets);
    it.log = std::move(log);
    tx_queue_.push_back(std::move(it));
}

// Writes what is due. False when the line failed; `blocked` when it is full.
bool Simulator::write_due(Clock::time_point now, bool& blocked)
{
    blocked = false;
    while (!tx_queue_.empty()) {
        TxItem& it = tx_queue_.front();
        if (now < next_release(it)) {
            return true;
        }
        size_t due = it.octets.size();
        if (o_.pace) {
            due = std::min<size_t>(due, static_cast<size_t>((now - it.start) / octet_time_));
        }
        const ssize_t n = ::write(tx_.fd, it.octets.data() + it.sent, due - it.sent);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                blocked = errno == EAGAIN;
                return true;
            }
            fail("writing %s: %s", tx_.device.c_str(), std::strerror(errno));
            return false;
        }
        it.sent += static_cast<size_t>(n);
        if (it.sent < it.octets.size()) {
            blocked = !o_.pace || it.sent < due;
            return true;
        }
        if (!it.log.empty()) {
            log_.line("%s", it.log.c_str());
        }
        tx_queue_.pop_front();
    }
    return true;
}

int Simulator::run()
{
    // SIGINT/SIGTERM stay blocked except inside ppoll(), so a stop request
    // cannot slip in between the flag test and the wait.
    sigset_t stop_signals;
    sigset_t wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);

    while (g_stop.load() == 0) {
        Clock::time_point now = Clock::now();
        while (!pending_.empty() && pending_.front().due <= now) {
            const Pending p = std::move(pending_.front());
            pending_.pop_front();
            handle(p.event, p.due);
        }
        bool blocked = false;
        if (!write_due(now, blocked)) {
            return 1;
        }
        const Clock::time_point quiet_since = std::max(last_read_, rx_line_free_);
        if (receiver_.holding() && now - quiet_since >= kSilence) {
            std::vector<RxEvent> events;
            receiver_.flush(events);
            take(events, now);
            continue;
        }

        Clock::time_point wake = now + std::chrono::milliseconds(200);
        if (!pending_.empty()) {
            wake = std::min(wake, pending_.front().due);
        }
        if (!tx_queue_.empty() && !blocked) {
            // Octets go out in groups a tick apart, but the last one leaves
            // exactly when its wire time is over.
            const TxItem& it = tx_queue_.front();
            const Clock::time_point last_due = it.start + octet_time_ * static_cast<long>(it.octets.size());
            wake = std::min(wake, std::max(next_release(it), std::min(now + kPaceTick, last_due)));
        }
        if (receiver_.holding()) {
            wake = std::min(wake, quiet_since + kSilence);
        }
        pollfd fds[2] = {{rx_.fd, POLLIN, 0}, {tx_.fd, POLLOUT, 0}};
        nfds_t nfds = 1;
        if (blocked) {
            if (tx_.fd == rx_.fd) {
                fds[0].events |= POLLOUT;
            } else {
                nfds = 2;
            }
        }
        const auto wait = std::max(std::chrono::nanoseconds(0), wake - now);
        const timespec ts{static_cast<time_t>(wait.count() / 1000000000), static_cast<long>(wait.count() % 1000000000)};
        const int r = ::ppoll(fds, nfds, &ts, &wait_mask);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("ppoll: %s", std::strerror(errno));
            return 1;
        }
        if (r > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            if (!read_line(Clock::now())) {
                return 1;
            }
        }
    }
    log_.line("STOP on signal");
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const Clock::time_point start = Clock::now();
    // Pacing wakes at octet boundaries (87 us at 115200 bit/s): no 50 us
    // default timer slack on top.
    prctl(PR_SET_TIMERSLACK, 1UL);
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a closed log pipe is reported by write, not fatal

    Options o;
    if (const int r = parse_options(argc, argv, o); r != 0) {
        return r == 1 ? 0 : 2;
    }

    Log log(start);
    if (!o.log_file.empty()) {
        FILE* f = std::fopen(o.log_file.c_str(), "a");
        if (f == nullptr) {
            fail("--log %s: %s", o.log_file.c_str(), std::strerror(errno));
            return 1;
        }
        log.to(f);
    } else if (!o.quiet) {
        log.to(stdout);
    }

    scomm::PcapWriter pcap;
    if (!o.pcap_file.empty() && !pcap.open(o.pcap_file)) {
        fail("--pcap %s: %s", o.pcap_file.c_str(), std::strerror(errno));
        return 1;
    }

    Line telemetry;    // the simulator reads requests here
    Line telecontrol;  // and writes replies here
    telemetry.link = o.telemetry_link;
    telecontrol.link = o.telecontrol_link;
    const bool devices = !o.telemetry_device.empty();
    int status = 1;
    if (devices) {
        if (!open_device(telemetry, o.telemetry_device, o.baud)) {
            return 1;
        }
        if (o.telecontrol_device == o.telemetry_device) {
            telecontrol.fd = telemetry.fd;
            telecontrol.device = telemetry.device;
        } else if (!open_device(telecontrol, o.telecontrol_device, o.baud)) {
            return 1;
        }
    } else if (!open_pty(telemetry, o.baud) || !open_pty(telecontrol, o.baud)) {
        return 1;
    }

    bool ready = (telemetry.link.empty() || make_link(telemetry)) &&
                 (telecontrol.link.empty() || make_link(telecontrol));
    if (ready && !devices && !o.no_config) {
        ready = write_config(o.config, telecontrol, telemetry, o.baud);
    }
    if (ready) {
        std::string faults = scomm::FaultPlan(o.faults).next().text();
        if (o.faults.rate >= 0) {
            char rate[96];
            std::snprintf(rate, sizeof rate, "share %.3f, seed %llu", o.faults.rate,
                          static_cast<unsigned long long>(o.faults.seed));
            faults = rate;
        }
        log.line("START telemetry line %s%s%s (requests in), telecontrol line %s%s%s (replies out), baud %d%s, "
                 "config %s, faults: %s",
                 telemetry.device.c_str(), telemetry.link.empty() ? "" : " as ", telemetry.link.c_str(),
                 telecontrol.device.c_str(), telecontrol.link.empty() ? "" : " as ", telecontrol.link.c_str(),
                 o.baud, o.pace ? " paced" : "", devices || o.no_config ? "none" : o.config.c_str(),
                 faults.empty() ? "none" : faults.c_str());
        Simulator sim(o, telemetry, telecontrol, log, pcap);
        std::printf("scomm-sim: ready telecontrol=%s telemetry=%s baud=%d\n", telecontrol.name().c_str(),
                    telemetry.name().c_str(), o.baud);
        std::fflush(stdout);
        status = sim.run();
    }
    remove_link(telemetry);
    remove_link(telecontrol);
    for (Line* l : {&telemetry, &telecontrol}) {
        if (l->slave >= 0) {
            ::close(l->slave);
        }
    }
    if (telemetry.fd >= 0) {
        ::close(telemetry.fd);
    }
    if (telecontrol.fd >= 0 && telecontrol.fd != telemetry.fd) {
        ::close(telecontrol.fd);
    }
    return status;
}
