// Tavik service unit: the S-COMM serial link and the bus bridge.
#include "Tavik.h"

#include "Krellix.h"
#include "KrellixLineThrottle.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

// ------------------------------------------------------------- link state

std::atomic<uint8_t> S_COMM_ON_OFF{0};
std::atomic<int32_t> g_running{1};
const uint8_t cmderPadding = 0xA5;
const char* fastdds_dest = "Quenta_Node";

uint8_t S_Telem_Data[SCOMM_BUFFER_SIZE] = {};
uint8_t S_Telec1_Data[SCOMM_BUFFER_SIZE] = {};
uint8_t S_TELE[SCOMM_TELE_SIZE] = {};

uint8_t sendCmderCnt = 0;
uint8_t sendCmderSuccessCnt = 0;
uint8_t sendCmderErrCnt = 0;
uint8_t sendTelemCnt = 0;
uint8_t sendTelemSuccessCnt = 0;
uint8_t sendGetSelfTelemCmderCnt = 0;
uint8_t scommHeaderErrCnt = 0;
uint8_t scommCheckErrCnt = 0;
uint8_t scommResIDErrCnt = 0;

Krellix* Tavik_part = nullptr;
const std::string servername = "Vorhal_Node";
const std::string topic_name_cmd = "Command";
const std::string topic_name_tlm = "Telemetry";

namespace {

int fd_telecontrol = -1;
int fd_telemetry = -1;
std::mutex scomm_mutex;

// The line speed set up, in bits per second: bounds of the waits on the
// lines follow from how long octets take on the wire.
int64_t line_bits_per_second = 115200;

// The orderly stop. Once it begins, nothing opens the lines again, a request
// that has not begun is not served, and every wait on the lines ends by
// stop_deadline_ms at the latest: the exchange in progress may still take a
// reply that is on its way, but the stop never waits longer than the grace.
constexpr int64_t kStopGraceMs = 250;
std::atomic<bool> stop_requested{false};
std::atomic<int64_t> stop_deadline_ms{INT64_MAX};
// Readable once the stop begins, so that a wait in poll() wakes at once.
const int stop_event = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);

// Requests that arrived once the stop had begun; they are not served, and
// the stop says how many there were. Under scomm_mutex.
unsigned requests_not_served_at_stop = 0;

// The last reply wait ended for the stop before anything came. Under scomm_mutex.
bool wait_cut_by_stop = false;

// Monotonic time at which the request in progress took the lock; 0: none.
std::atomic<int64_t> request_started_ms{0};

// What start opened, so that lines lost later can be opened again alike.
std::string configured_telecontrol;
std::string configured_telemetry;
int32_t configured_baudrate = 115200;

// A line failed in a way that means the device is gone (unit powered off,
// adapter unplugged, pseudo-terminal master closed). Recorded where the
// failure is seen, acted on when the request ends. All under scomm_mutex.
struct LineLoss {
    const char* line = nullptr;  // "telecontrol" or "telemetry"; null: none pending
    int error = 0;
};
LineLoss pending_loss;
bool lines_lost = false;  // the flag is 0 because a line was lost, not because start failed
int64_t last_reopen_ms = 0;  // monotonic time of the last reopen attempt

bool means_device_gone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

// error 0: the line hung up without a failing call (a read that finds the
// line closed at the far end returns 0, as a silent line does).
void note_line_failure(const char* line, int error)
{
    if ((error == 0 || means_device_gone(error)) && pending_loss.line == nullptr) {
        pending_loss.line = line;
        pending_loss.error = error;
    }
}

// Failure lines. A unit or a peer can provoke one on every request or read:
// each kind of line is throttled, so that none of them can flood the journal.
KrellixLineThrottle& failure_lines()
{
    static KrellixLineThrottle throttle([](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    });
    return throttle;
}

// One failure line whose details vary; `kind` names it for the throttle.
void report_as(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report_as(const char* kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    std::string line(static_cast<size_t>(std::max(std::vsnprintf(nullptr, 0, format, args), 0)), '\0');
    std::vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    va_end(args);
    failure_lines().line(line, kind);
}

void report(const char* message)
{
    failure_lines().line(message);
}

// The message, ": " and the system's text, as perror prints them.
void report_errno(const char* message, int error)
{
    report_as(message, "%s: %s", message, std::strerror(error));
}

void close_line(int& fd)
{
    if (fd >= 0) {
        ::close(fd);  // the line is given up whatever close says
        fd = -1;
    }
}

// Milliseconds on the monotonic clock: time-outs and retry spacing do not
// jump with the wall clock.
int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

speed_t line_speed(int32_t baudrate)
{
    switch (baudrate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    default: return B115200;  // 115200 and every value the unit does not run at
    }
}

int64_t bits_per_second(int32_t baudrate)
{
    switch (baudrate) {
    case 9600:
    case 19200:
    case 38400:
    case 57600: return baudrate;
    default: return 115200;
    }
}

// Time that n octets take on the line: ten bit times each (start, 8 data, stop).
int64_t wire_ms(size_t n)
{
    return (static_cast<int64_t>(n) * 10 * 1000 + line_bits_per_second - 1) / line_bits_per_second;
}

// The stop's deadline, if it has begun, or `deadline`.
int64_t within_stop(int64_t deadline)
{
    return std::min(deadline, stop_deadline_ms.load());
}

enum class LineWait { ready, timed_out, stopped, failed };

// Waits until `fd` is ready for `events`, something happened on it (a
// hang-up or an error: the call that follows finds out which), or `deadline`
// (monotonic ms) has passed: timed_out, or stopped when the stop's deadline
// came first. A signal taken meanwhile is no failure: the wait goes on for
// the time left. On failure errno is set.
LineWait wait_line(int fd, short events, int64_t deadline)
{
    for (;;) {
        const bool stopping = stop_requested;
        const int64_t left = std::max<int64_t>(within_stop(deadline) - monotonic_ms(), 0);
        // The stop event only until the stop has begun: it stays readable.
        pollfd fds[2] = {{fd, events, 0}, {stopping ? -1 : stop_event, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
        if (ready < 0 && errno != EINTR) {
            return LineWait::failed;
        }
        if (ready > 0 && fds[0].revents != 0) {
            if ((fds[0].revents & POLLNVAL) != 0) {
                errno = EBADF;
                return LineWait::failed;
            }
            return LineWait::ready;
        }
        if (ready == 0 && left == 0) {
            return within_stop(deadline) < deadline ? LineWait::stopped : LineWait::timed_out;
        }
        // Interrupted, or the stop began: look again with what is left.
    }
}

void configure_line(int fd, int32_t baudrate)
{
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        report_errno("tcgetattr failed", errno);
        return;  // not a terminal: keep its settings, do not flush
    }
    const speed_t speed = line_speed(baudrate);
    ::cfsetospeed(&tio, speed);
    ::cfsetispeed(&tio, speed);

    // 8N1, receiver on, modem lines ignored, no RTS/CTS.
    tio.c_cflag &= ~(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    // Raw input: no line editing, no echo, no signals from the line.
    tio.c_lflag &= ~(ICANON | ECHO | ECHOE | ISIG);
    // No XON/XOFF and no CR/LF or case translation: frames are binary.
    tio.c_iflag &= ~(IXON | IXOFF | IXANY | INLCR | IGNCR | ICRNL | IUCLC);
    tio.c_oflag &= ~(OPOST | ONLCR);
    // Non-canonical read with VMIN 0, VTIME 5: read() returns as soon as at
    // least one octet is there (up to the amount asked for), or returns 0
    // after 0.5 s without data. The reply wait depends on this bound.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;

    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        report_errno("tcsetattr failed", errno);
    }
    ::tcflush(fd, TCIOFLUSH);
}

// Opens a line read-write, not as controlling terminal, without waiting for
// carrier (O_NONBLOCK), then switches the descriptor back to blocking so that
// VMIN/VTIME govern reads.
int open_line(const char* path)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFL, 0);
    }
    return fd;
}

// Opens and sets up both lines: at start, and when lost lines come back.
int open_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    fd_telecontrol = open_line(telecontrol_port);
    if (fd_telecontrol < 0) {
        report_errno("Open telecontrol serial failed", errno);
        return -1;
    }
    fd_telemetry = open_line(telemetry_port);
    if (fd_telemetry < 0) {
        report_errno("Open telemetry serial failed", errno);
        close_line(fd_telecontrol);
        return -1;
    }
    configure_line(fd_telecontrol, baudrate);
    configure_line(fd_telemetry, baudrate);
    // Frames are written without blocking, each within a deadline: a unit or
    // adapter that stops taking octets must not hold a write (and the lock
    // with it) for good.
    ::fcntl(fd_telemetry, F_SETFL, O_NONBLOCK);
    line_bits_per_second = bits_per_second(baudrate);

    std::printf("S_COMM UART initialized: telec=%s telem=%s baud=%d\n", telecontrol_port,
                telemetry_port, static_cast<int>(baudrate));
    std::fflush(stdout);
    return 0;
}

void request_stop()
{
    stop_deadline_ms = monotonic_ms() + kStopGraceMs;
    stop_requested = true;
    const uint64_t one = 1;
    if (::write(stop_event, &one, sizeof one) < 0) {
        // Only a wait that began before the flag can miss it, and that one
        // still ends by the stop's deadline.
    }
}

}  // namespace

// ------------------------------------------------------ lifecycle and lines

int scomm_uart_init(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    // A set-up is a new start: a stop before it no longer holds.
    uint64_t drained = 0;
    if (::read(stop_event, &drained, sizeof drained) < 0) {
        // nothing was pending
    }
    stop_requested = false;
    stop_deadline_ms = INT64_MAX;
    return open_lines(telecontrol_port, telemetry_port, baudrate);
}

void start_scomm_service(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    configured_telecontrol = telecontrol_port;
    configured_telemetry = telemetry_port;
    configured_baudrate = baudrate;
    if (scomm_uart_init(telecontrol_port, telemetry_port, baudrate) < 0) {
        S_COMM_ON_OFF = 0;
        report("S_COMM UART init failed");
        return;
    }
    S_COMM_ON_OFF = 1;
    // The lines are ready before the endpoint exists: no request comes earlier.
    Tavik_init(0, "S_Vorhal_Station");
}

void stop_scomm_service()
{
    g_running = 0;
    // Every wait on the lines ends within the grace, no publish waits any
    // more, and no request that has not begun is served.
    request_stop();
    if (Tavik_part != nullptr) {
        Tavik_part->begin_shutdown();
    }
    {
        // A handler may be inside a transaction on a delivery thread: let it
        // finish before its descriptors are closed (and their numbers reused).
        // Nothing opens them again after this: a request that tries checks
        // the stop under this lock.
        std::lock_guard<std::mutex> lock(scomm_mutex);
        close_line(fd_telecontrol);
        close_line(fd_telemetry);
    }
    // Endpoint teardown. The library's destructor waits for running handler
    // calls, which may still publish through Tavik_part until it returns.
    if (Tavik_part != nullptr) {
        delete Tavik_part;
        Tavik_part = nullptr;
    }
    // No handler runs any more. Requests cut off by the stop are no fault,
    // but none goes unmentioned.
    if (requests_not_served_at_stop > 0) {
        std::printf("S_COMM stopped: %u requests that came during the stop were not served\n",
                    requests_not_served_at_stop);
        std::fflush(stdout);
        requests_not_served_at_stop = 0;
    }
    failure_lines().flush();
}

// ------------------------------------------------------------ link frames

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
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                                 : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

size_t scomm_encode_frame(uint8_t type, uint16_t length, const uint8_t* data)
{
    if (length > SCOMM_MAX_TX_DATA) {
        return 0;
    }
    std::memset(S_Telem_Data, 0, sizeof S_Telem_Data);
    S_Telem_Data[0] = SCOMM_SYNC1;
    S_Telem_Data[1] = SCOMM_SYNC2;
    S_Telem_Data[2] = type;
    S_Telem_Data[3] = static_cast<uint8_t>(length >> 8);
    S_Telem_Data[4] = static_cast<uint8_t>(length & 0xFF);
    if (length > 0) {
        std::memcpy(S_Telem_Data + 5, data, length);
    }
    S_Telem_Data[5 + length] = scomm_checksum(S_Telem_Data + 2, 3u + length);
    return length + SCOMM_FRAME_OVERHEAD;
}

size_t scomm_build_command_packet(uint8_t (&packet)[SCOMM_PACKET_SIZE], const uint8_t* command,
                                  uint16_t n)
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

ScommFrameCheck scomm_check_frame(const uint8_t* frame, size_t held, ScommFrameInfo& info)
{
    if (held < SCOMM_FRAME_OVERHEAD) {
        return ScommFrameCheck::need_more;
    }
    info.type = frame[2];
    info.length = static_cast<uint16_t>((frame[3] << 8) | frame[4]);
    // Completeness first: a frame that announces more than the receive buffer
    // can hold simply never completes.
    if (static_cast<size_t>(info.length) + SCOMM_FRAME_OVERHEAD > held) {
        return ScommFrameCheck::need_more;
    }
    if (info.length > SCOMM_MAX_RX_DATA) {
        return ScommFrameCheck::too_long;
    }
    info.calculated_sum = scomm_checksum(frame + 2, 3u + info.length);
    info.received_sum = frame[5 + info.length];
    return info.calculated_sum == info.received_sum ? ScommFrameCheck::detected
                                                    : ScommFrameCheck::bad_checksum;
}

// ------------------------------------------------------------ reply dispatch

namespace {

constexpr int PARSE_HANDLED = 0;
constexpr int PARSE_REJECTED = -1;
constexpr int PARSE_INCOMPLETE = -2;
// Up to this many octets without a sync pair may still be the start of a
// reply; beyond it the line is carrying noise.
constexpr uint16_t HEADER_SEARCH_SLACK = 10;

// Reports of the unit carry a two-octet status code in data octets 0 and 1.
bool status_is(const ScommFrameInfo& frame, uint8_t first, uint8_t second)
{
    return frame.length >= 2 && S_Telec1_Data[5] == first && S_Telec1_Data[6] == second;
}

void dispatch_unit_telemetry(const ScommFrameInfo& frame)
{
    // Data octets 0..7 and the last two are the unit's framing; the
    // housekeeping values in between go to the snapshot, at most 40 octets.
    const bool has_telemetry = frame.length > 10;
    if (has_telemetry) {
        const size_t n = std::min<size_t>(frame.length - 10u, SCOMM_TELE_SIZE);
        std::memcpy(S_TELE, S_Telec1_Data + 13, n);
    }
    if (sendGetSelfTelemCmderCnt != 0) {
        --sendGetSelfTelemCmderCnt;
    }
    if (has_telemetry) {
        Tavik_telemetry_Pub(S_TELE, fastdds_dest, SCOMM_TELE_SIZE);
    }
}

int dispatch_reply(const ScommFrameInfo& frame, size_t held)
{
    switch (frame.type) {
    case SCOMM_TYPE_TELEMETRY_ACK:
        if (status_is(frame, 0xAA, 0x50)) {
            sendTelemSuccessCnt = 1;
        }
        return PARSE_HANDLED;
    case SCOMM_TYPE_UPLINKED_COMMAND:
        // Shorter frames are the unit's "nothing uplinked" answer.
        if (held > 8 && frame.length >= 5) {
            Tavik_command_Pub(S_Telec1_Data + 5, fastdds_dest, frame.length);
        }
        return PARSE_HANDLED;
    case SCOMM_TYPE_EXECUTION_REPORT:
        if (status_is(frame, 0xAA, 0x8C)) {
            ++sendCmderSuccessCnt;
        } else {
            ++sendCmderErrCnt;
            report("Command execution failed");
        }
        return PARSE_HANDLED;
    case SCOMM_TYPE_UNIT_TELEMETRY:
        dispatch_unit_telemetry(frame);
        return PARSE_HANDLED;
    default:
        ++scommResIDErrCnt;
        report_as("Unknown command ID", "Unknown command ID: 0x%x", frame.type);
        return PARSE_REJECTED;
    }
}

// Judges the first frame in the held octets and acts on it. Stateless: every
// call starts again at the first octet, so a rejected first frame is judged
// (and reported) again after each further read of the same wait.
int process_received_data(const uint8_t* held, uint16_t count)
{
    if (count < 2) {
        return PARSE_INCOMPLETE;
    }
    size_t start = 0;
    while (start + 1 < count && !(held[start] == SCOMM_SYNC1 && held[start + 1] == SCOMM_SYNC2)) {
        ++start;
    }
    if (start + 1 >= count) {
        if (count <= HEADER_SEARCH_SLACK) {
            return PARSE_INCOMPLETE;
        }
        ++scommHeaderErrCnt;
        report("Frame header not found");
        return PARSE_REJECTED;
    }
    const size_t from_header = count - start;
    std::memcpy(S_Telec1_Data, held + start, from_header);

    ScommFrameInfo frame;
    switch (scomm_check_frame(S_Telec1_Data, from_header, frame)) {
    case ScommFrameCheck::need_more:
        return PARSE_INCOMPLETE;
    case ScommFrameCheck::too_long:
        report_as("Frame length too large", "Frame length too large: %u", static_cast<unsigned>(frame.length));
        return PARSE_REJECTED;
    case ScommFrameCheck::bad_checksum:
        ++scommCheckErrCnt;
        report_as("Checksum error", "Checksum error: calc=0x%x recv=0x%x", frame.calculated_sum,
                     frame.received_sum);
        return PARSE_REJECTED;
    case ScommFrameCheck::detected:
        break;
    }
    return dispatch_reply(frame, from_header);
}

// The reply wait, bounded as a whole: the first octet within the time-out,
// then as long as 512 octets take on the wire, and the 0.5 s of silence that
// ends a wait on a reply the parser does not take. A unit that trickles
// octets can hold the lock no longer than that.
constexpr int64_t kSilenceMs = 500;

int64_t reply_wait_bound_ms(int timeout_ms)
{
    return std::max(timeout_ms, 0) + wire_ms(SCOMM_BUFFER_SIZE) + kSilenceMs;
}

int report_wait_failure()
{
    const int error = errno;
    report_errno("select failed", error);
    note_line_failure("telecontrol", error);
    return -1;
}

// A frame is written without blocking and must be on its way by a deadline:
// twice the wire time of what a UART still holds to send ahead of it and of
// the frame itself, and this margin for a USB adapter's latency or, on a
// pseudo-terminal, a reader that a loaded machine schedules late.
constexpr int64_t kWriteMarginMs = 500;

void write_frame(size_t frame_size)
{
    int queued = 0;
    if (::ioctl(fd_telemetry, TIOCOUTQ, &queued) != 0 || queued < 0) {
        queued = 0;  // not a terminal: nothing is queued ahead
    }
    const int64_t deadline = monotonic_ms() + 2 * wire_ms(static_cast<size_t>(queued) + frame_size) + kWriteMarginMs;
    size_t sent = 0;
    while (sent < frame_size) {
        const ssize_t n = ::write(fd_telemetry, S_Telem_Data + sent, frame_size - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EAGAIN) {
            const LineWait room = wait_line(fd_telemetry, POLLOUT, deadline);
            if (room == LineWait::ready) {
                continue;
            }
            if (room == LineWait::timed_out || room == LineWait::stopped) {
                // The line takes nothing (a wedged adapter, a unit that stopped
                // reading). What is still queued would reach the unit whenever
                // the line comes back, long after its request ended: drop it.
                ::tcflush(fd_telemetry, TCOFLUSH);
                if (room == LineWait::timed_out) {
                    report_errno("S_COMM write failed", ETIMEDOUT);
                }
                return;
            }
            error = errno;
        }
        report_errno("S_COMM write failed", error);
        note_line_failure("telemetry", error);
        return;
    }
}

}  // namespace

int scomm_read_with_select(int timeout_ms)
{
    if (fd_telecontrol < 0) {
        report("S_COMM telecontrol port not opened");
        return -1;
    }
    const int64_t start = monotonic_ms();
    wait_cut_by_stop = false;
    switch (wait_line(fd_telecontrol, POLLIN, start + std::max(timeout_ms, 0))) {
    case LineWait::ready: break;
    case LineWait::timed_out: return -1;
    case LineWait::stopped: wait_cut_by_stop = true; return -1;
    case LineWait::failed: return report_wait_failure();
    }
    const int64_t bound = reply_wait_bound_ms(timeout_ms);
    const int64_t end = start + bound;
    uint8_t received[SCOMM_BUFFER_SIZE];
    size_t held = 0;
    while (held < sizeof received) {
        // The line is readable: a read returns at once with what is there.
        const ssize_t n = ::read(fd_telecontrol, received + held, sizeof received - held);
        if (n > 0) {
            held += static_cast<size_t>(n);
            if (process_received_data(received, static_cast<uint16_t>(held)) == PARSE_HANDLED) {
                return static_cast<int>(held);
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN) {
            // Readable, yet nothing to read: a hang-up, which only poll tells
            // apart from a line that went quiet.
            pollfd line{fd_telecontrol, POLLIN, 0};
            if (n == 0 && ::poll(&line, 1, 0) == 1 && (line.revents & POLLHUP) != 0) {
                note_line_failure("telecontrol", 0);
            }
            return static_cast<int>(held);
        } else {
            const int error = errno;
            report_errno("S_COMM read error", error);
            note_line_failure("telecontrol", error);
            return -1;
        }
        // More octets within 0.5 s of silence (VTIME on a terminal; poll holds
        // it for any descriptor), and within the bound of the whole wait.
        const int64_t now = monotonic_ms();
        const bool at_bound = end < now + kSilenceMs;
        switch (wait_line(fd_telecontrol, POLLIN, std::min(now + kSilenceMs, end))) {
        case LineWait::ready: break;
        case LineWait::stopped: return static_cast<int>(held);
        case LineWait::timed_out:
            if (at_bound) {
                report_as("Reply wait cut off", "Reply wait cut off after %lld ms: %zu octets without a frame taken",
                          static_cast<long long>(bound), held);
            }
            return static_cast<int>(held);
        case LineWait::failed: return report_wait_failure();
        }
    }
    return static_cast<int>(held);
}

// ------------------------------------------------------------ transactions

void S_UART_TELEMETRY_SEND(uint8_t type, uint16_t length, const uint8_t* data)
{
    const size_t frame_size = scomm_encode_frame(type, length, data);
    if (frame_size == 0) {
        report_as("Frame too long", "Frame too long: %u data octets (at most %u)", static_cast<unsigned>(length),
                  static_cast<unsigned>(SCOMM_MAX_TX_DATA));
        return;
    }
    if (fd_telemetry < 0) {
        return;
    }
    write_frame(frame_size);
}

int S_UART_SEND_AND_WAIT(uint8_t type, uint16_t length, const uint8_t* data, int timeout_ms)
{
    if (S_COMM_ON_OFF != 1) {
        report("S_COMM is not available");
        return -1;
    }
    if (fd_telemetry < 0 || fd_telecontrol < 0) {
        report("Serial ports not initialized");
        return -1;
    }
    // Whatever the unit sent before this request does not answer it.
    ::tcflush(fd_telecontrol, TCIFLUSH);
    S_UART_TELEMETRY_SEND(type, length, data);
    return scomm_read_with_select(timeout_ms);
}

namespace {

// A wait that the orderly stop cut short is no failure of the unit: the
// transaction ends without counting it or saying so.
bool cut_short_by_stop(int wait_result)
{
    return wait_result <= 0 && wait_cut_by_stop;
}

// A command that would not fit the command packet is refused as a whole,
// before anything is counted or written.
bool command_fits(size_t n)
{
    if (n <= SCOMM_MAX_COMMAND) {
        return true;
    }
    report_as("Command too long", "Command too long: %zu octets (at most %u)", n,
                 static_cast<unsigned>(SCOMM_MAX_COMMAND));
    return false;
}

}  // namespace

void send_S_COMM_Cmder(const uint8_t* data, uint16_t n)
{
    if (S_COMM_ON_OFF != 1) {
        report("S_COMM is not available");
        return;
    }
    if (!command_fits(n)) {
        return;
    }
    ++sendCmderCnt;
    uint8_t packet[SCOMM_PACKET_SIZE];
    const size_t packet_size = scomm_build_command_packet(packet, data, n);
    const int result = S_UART_SEND_AND_WAIT(SCOMM_TYPE_COMMAND, static_cast<uint16_t>(packet_size),
                                            packet, SCOMM_REPLY_TIMEOUT_MS);
    if (cut_short_by_stop(result)) {
        return;
    }
    if (result > 0) {
        ++sendCmderSuccessCnt;
    } else {
        ++sendCmderErrCnt;
        report("Command timeout (100ms)");
    }
}

void Get_S_COMM_Telemetry_Data()
{
    if (S_COMM_ON_OFF != 1) {
        return;
    }
    const int result = S_UART_SEND_AND_WAIT(SCOMM_TYPE_TELEMETRY_QUERY, 1, &cmderPadding,
                                            SCOMM_REPLY_TIMEOUT_MS);
    if (cut_short_by_stop(result)) {
        return;
    }
    if (result > 0) {
        sendGetSelfTelemCmderCnt = 0;
        return;
    }
    ++sendGetSelfTelemCmderCnt;
    if (sendGetSelfTelemCmderCnt > 2) {
        report("Multiple telemetry queries failed");
    }
}

void Get_S_COMM_UP_CMD()
{
    if (S_COMM_ON_OFF != 1) {
        return;
    }
    const int result =
        S_UART_SEND_AND_WAIT(SCOMM_TYPE_UPLINK_QUERY, 1, &cmderPadding, SCOMM_REPLY_TIMEOUT_MS);
    if (result < 0 && !cut_short_by_stop(result)) {
        report("Uplink command query timeout");
    }
}

void Send_Telemetry_From_S(const uint8_t* data, uint16_t length)
{
    if (S_COMM_ON_OFF != 1) {
        return;
    }
    ++sendTelemCnt;
    // No flush of pending input: acknowledgements that came late are
    // dispatched in this wait.
    S_UART_TELEMETRY_SEND(SCOMM_TYPE_DOWNLINK_TELEMETRY, length, data);
    scomm_read_with_select(SCOMM_REPLY_TIMEOUT_MS);
}

// ------------------------------------------------------------ bus endpoint

void TavikWriteLog(const std::string& text)
{
    std::fprintf(stdout, "%s\n", text.c_str());
    std::fflush(stdout);
}

void Tavik_init(uint8_t domain, std::string participant_name)
{
    if (Tavik_part != nullptr) {
        return;
    }
    const std::string filter = "dest = '" + servername + "'";
    const std::vector<std::string> no_parameters;
    Tavik_part = new Krellix(domain, 3000, std::move(participant_name), TavikWriteLog);
    // Both publishers exist before the first subscription, so a handler that
    // publishes always finds its writer.
    // Replies go to whoever listens as the peer: ground consoles as well.
    // One that stops taking must not hold up the others, so the writers keep
    // the latest messages instead of waiting for the slowest reader.
    Tavik_part->create_pub(topic_name_cmd, Krellix::Flow::latest, fastdds_dest);
    Tavik_part->create_pub(topic_name_tlm, Krellix::Flow::latest, fastdds_dest);
    Tavik_part->create_sub(topic_name_cmd, command_callback, filter, no_parameters);
    Tavik_part->create_sub(topic_name_tlm, telemetry_callback, filter, no_parameters);
}

namespace {

void publish(const std::string& topic, const char* message_type, const uint8_t* data,
             std::string dest, uint16_t length)
{
    if (Tavik_part == nullptr) {
        return;
    }
    Tavik_part->publish(topic, servername, std::move(dest), message_type, data,
                        static_cast<uint64_t>(length), "", "");
}

}  // namespace

void Tavik_command_Pub(const uint8_t* data, std::string dest, uint16_t length)
{
    publish(topic_name_cmd, "command", data, std::move(dest), length);
}

void Tavik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t length)
{
    publish(topic_name_tlm, "telemetry", data, std::move(dest), length);
}

// ---------------------------------------------------------- request handlers

namespace {

// Ends every request: a line that was found gone during it takes both lines
// down, and the unit may not be addressed until they are back.
struct LineLossCheck {
    ~LineLossCheck()
    {
        if (pending_loss.line == nullptr) {
            return;
        }
        const bool telecontrol = std::strcmp(pending_loss.line, "telecontrol") == 0;
        report_as("S_COMM line lost", "S_COMM %s line lost (%s): %s", pending_loss.line,
                     (telecontrol ? configured_telecontrol : configured_telemetry).c_str(),
                     pending_loss.error == 0 ? "hung up" : std::strerror(pending_loss.error));
        close_line(fd_telecontrol);
        close_line(fd_telemetry);
        S_COMM_ON_OFF = 0;
        lines_lost = true;
        pending_loss = LineLoss{};
        last_reopen_ms = monotonic_ms();  // the loss counts as the first try
    }
};

// After a loss, a request first tries to bring the lines back, as start
// opened them, at most once per second; never once the stop has begun (the
// stop closes the lines under the lock that the caller holds).
void try_reopen_lines()
{
    if (!lines_lost || stop_requested || monotonic_ms() - last_reopen_ms < 1000) {
        return;
    }
    last_reopen_ms = monotonic_ms();
    if (open_lines(configured_telecontrol.c_str(), configured_telemetry.c_str(), configured_baudrate) < 0) {
        return;
    }
    lines_lost = false;
    S_COMM_ON_OFF = 1;
    std::printf("S_COMM lines restored: telec=%s telem=%s\n", configured_telecontrol.c_str(),
                configured_telemetry.c_str());
    std::fflush(stdout);
}

// Requests are served for the peer only. The sender's name is outside text:
// it is shown escaped and shortened, never as it came.
bool sender_is_peer(const std::string& source)
{
    if (source == fastdds_dest) {
        return true;
    }
    constexpr size_t shown = 64;
    std::string escaped;
    for (size_t i = 0; i < source.size() && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            escaped += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += hex;
        }
    }
    report_as("Request refused", "Request refused: sender \"%s%s\" is not the peer", escaped.c_str(),
                 source.size() > shown ? "..." : "");
    return false;
}

// The request in progress, for the run loop's watchdog: from taking the lock
// to the end of the request.
struct RequestInProgress {
    RequestInProgress() { request_started_ms = std::max<int64_t>(monotonic_ms(), 1); }
    ~RequestInProgress() { request_started_ms = 0; }
};

// Common head of both handlers: not stopping, sender, availability, payload present.
bool request_admissible(const std::string& source, const std::vector<uint8_t>& payload,
                        const char* empty_line)
{
    if (stop_requested) {
        ++requests_not_served_at_stop;
        return false;
    }
    if (!sender_is_peer(source)) {
        return false;
    }
    try_reopen_lines();
    if (S_COMM_ON_OFF != 1) {
        report("S_COMM not available");
        return false;
    }
    if (payload.empty()) {
        report(empty_line);
        return false;
    }
    return true;
}

bool is_single_octet(const std::vector<uint8_t>& payload, uint8_t value)
{
    return payload.size() == 1 && payload[0] == value;
}

}  // namespace

void command_callback(std::string source, std::string /*dest*/, std::string message_type,
                      std::string /*extra1*/, std::string /*extra2*/, std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(scomm_mutex);
    const RequestInProgress in_progress;
    LineLossCheck loss_check;
    if (!request_admissible(source, payload, "No command data provided")) {
        return;
    }
    if (message_type == "request_command") {
        if (is_single_octet(payload, 0x00)) {
            Get_S_COMM_UP_CMD();
        }
    } else if (message_type == "command") {
        // Checked before the size is narrowed to 16 bits, where 65,536 octets
        // or more would wrap to a small count.
        if (command_fits(payload.size())) {
            send_S_COMM_Cmder(payload.data(), static_cast<uint16_t>(payload.size()));
        }
    }
}

void telemetry_callback(std::string source, std::string /*dest*/, std::string message_type,
                        std::string /*extra1*/, std::string /*extra2*/, std::vector<uint8_t>& payload)
{
    std::lock_guard<std::mutex> lock(scomm_mutex);
    const RequestInProgress in_progress;
    LineLossCheck loss_check;
    if (!request_admissible(source, payload, "No telemetry data provided")) {
        return;
    }
    if (message_type == "request_telemetry") {
        if (is_single_octet(payload, 0xFF)) {
            Get_S_COMM_Telemetry_Data();
        }
    } else if (message_type == "telemetry") {
        if (payload.size() >= SCOMM_TELEMETRY_FRAME_DATA) {
            Send_Telemetry_From_S(payload.data(), SCOMM_TELEMETRY_FRAME_DATA);  // the rest is dropped
        } else {
            report("Telemetry data too small");
        }
    }
}

// ---------------------------------------------------------- link statistics

void print_link_statistics()
{
    std::lock_guard<std::mutex> lock(scomm_mutex);
    std::printf("Link statistics: sendCmderCnt=%u sendCmderSuccessCnt=%u sendCmderErrCnt=%u sendTelemCnt=%u "
                "sendTelemSuccessCnt=%u sendGetSelfTelemCmderCnt=%u scommHeaderErrCnt=%u scommCheckErrCnt=%u "
                "scommResIDErrCnt=%u\n",
                sendCmderCnt, sendCmderSuccessCnt, sendCmderErrCnt, sendTelemCnt, sendTelemSuccessCnt,
                sendGetSelfTelemCmderCnt, scommHeaderErrCnt, scommCheckErrCnt, scommResIDErrCnt);
    std::fflush(stdout);
}

int64_t scomm_request_age_ms()
{
    const int64_t started = request_started_ms;
    return started == 0 ? 0 : std::max<int64_t>(monotonic_ms() - started, 0);
}

bool Tavik_ready(std::string* failure)
{
    if (Tavik_part == nullptr) {
        if (failure != nullptr) {
            *failure = "no bus endpoint";
        }
        return false;
    }
    const std::string first = Tavik_part->failure();
    if (failure != nullptr) {
        *failure = first;
    }
    return first.empty();
}

void scomm_flush_repeated_lines()
{
    failure_lines().flush();
}
