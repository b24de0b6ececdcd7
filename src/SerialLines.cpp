#include "SerialLines.h"

#include "ErrorText.h"
#include "FailureLines.h"
#include "MonotonicClock.h"
#include "StageStamps.h"
#include "Tavik.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace tavik_detail {

namespace {

// The stop waits for an exchange in progress no longer than this.
constexpr int64_t kStopGraceMs = 250;

// A frame is written without blocking and must have left the line by a
// deadline: twice its wire time, and this margin for a USB adapter's latency
// or, on a pseudo-terminal, a reader that a loaded machine schedules late.
constexpr int64_t kWriteMarginMs = 500;

bool means_device_gone(int error)
{
    return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

void close_line(int& fd)
{
    if (fd >= 0) {
        ::close(fd);  // the line is given up whatever close says
        fd = -1;
    }
}

speed_t line_speed(int32_t baudrate)
{
    switch (baudrate) {
    case 9600:
        return B9600;
    case 19200:
        return B19200;
    case 38400:
        return B38400;
    case 57600:
        return B57600;
    default:
        return B115200;  // 115200 and every value the unit does not run at
    }
}

int64_t bits_per_second(int32_t baudrate)
{
    switch (baudrate) {
    case 9600:
    case 19200:
    case 38400:
    case 57600:
        return baudrate;
    default:
        return 115200;
    }
}

int64_t wire_ms_at(size_t n, int64_t bits_per_second)
{
    return (static_cast<int64_t>(n) * 10 * 1000 + bits_per_second - 1) / bits_per_second;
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
    // after 0.5 s without data. The reply wait also bounds its silence with
    // poll, which holds for a "line" that is no terminal too.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;

    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        report_errno("tcsetattr failed", errno);
    }
    ::tcflush(fd, TCIOFLUSH);
}

// Whether two descriptors are open on the same file (one device for both
// lines: a unit on one port, frames out on its TX and replies in on its RX).
bool same_file(int a, int b)
{
    struct stat sa { };
    struct stat sb { };
    return ::fstat(a, &sa) == 0 && ::fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Opens a line read-write, not as controlling terminal, without waiting for
// carrier (O_NONBLOCK), holds it exclusively, then switches the descriptor
// back to blocking. -1 with errno set when it cannot be had.
//
// One service per unit: a second tavik-service on the same lines (an
// operator starting one by hand beside the systemd unit) would drive the
// unit too, every command executed twice, and each would take the other's
// replies. So the line is locked with flock(), and one that another holds
// fails to open with EBUSY, the error of a busy device ("Device or resource
// busy"; flock's own EWOULDBLOCK reads "Resource temporarily unavailable").
// flock rather than TIOCEXCL: TIOCEXCL does not hold against root, who runs
// that second service by hand, and it stays set on a terminal while any
// other descriptor keeps it open after ours is closed (a pseudo-terminal's
// far end), so a service restarted after a crash would be refused its own
// line. The kernel drops the lock with the descriptor however the process
// ends, and it is on the device node, whatever path (a /dev/serial/by-id
// link) names it. A program that takes no lock (a terminal program) is not
// kept out: the lock is between services. `held` is a line this service
// already holds: the same file is not locked twice.
int open_line(const char* path, int held = -1)
{
    const int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        return -1;
    }
    // A file system without flock (error other than EWOULDBLOCK) leaves the
    // line usable, unguarded, as before.
    if ((held < 0 || !same_file(fd, held)) && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
        ::close(fd);
        errno = EBUSY;
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    return fd;
}

}  // namespace

// ------------------------------------------------------------- the link

SerialLink::SerialLink(LineConfiguration configuration)
    : configuration_(std::move(configuration)), stop_event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    // Made with the link, at start, not as the program loads: main opens
    // the standard descriptors that are missing first, which this one would
    // otherwise take.
    if (stop_event_ < 0) {
        report_errno("eventfd failed", errno);
    }
}

SerialLink::~SerialLink()
{
    close_lines();
    close_line(stop_event_);
}

// ------------------------------------------------------------- set-up

int SerialLink::open_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    telecontrol_ = open_line(telecontrol_port);
    if (telecontrol_ < 0) {
        report_errno("Open telecontrol serial failed", errno);
        return -1;
    }
    telemetry_ = open_line(telemetry_port, telecontrol_);
    if (telemetry_ < 0) {
        report_errno("Open telemetry serial failed", errno);
        close_line(telecontrol_);
        return -1;
    }
    configure_line(telecontrol_, baudrate);
    configure_line(telemetry_, baudrate);
    // Frames are written without blocking, each within a deadline: a unit or
    // adapter that stops taking octets must not hold a write (and the lock
    // with it) for good.
    ::fcntl(telemetry_, F_SETFL, O_NONBLOCK);
    line_bits_per_second_ = bits_per_second(baudrate);

    std::printf("S_COMM UART initialized: telec=%s telem=%s baud=%d\n", telecontrol_port, telemetry_port,
                static_cast<int>(baudrate));
    std::fflush(stdout);
    return 0;
}

void SerialLink::close_lines()
{
    close_line(telecontrol_);
    close_line(telemetry_);
}

int64_t SerialLink::wire_ms(size_t n) const
{
    return wire_ms_at(n, line_bits_per_second_);
}

// ------------------------------------------------------------- waits

// The stop's deadline, if it has begun, or `deadline`.
int64_t SerialLink::within_stop(int64_t deadline) const
{
    return std::min(deadline, stop_deadline_ms_.load());
}

LineWait SerialLink::wait_line(int fd, short events, int64_t deadline)
{
    for (;;) {
        const bool stopping = stop_begun_;
        const int64_t left = std::max<int64_t>(within_stop(deadline) - monotonic_ms(), 0);
        // The stop event only until the stop has begun: it stays readable.
        pollfd fds[2] = {{fd, events, 0}, {stopping ? -1 : stop_event_, POLLIN, 0}};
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

void SerialLink::request_stop()
{
    stop_deadline_ms_ = monotonic_ms() + kStopGraceMs;
    stop_begun_ = true;
    const uint64_t one = 1;
    if (stop_event_ >= 0 && ::write(stop_event_, &one, sizeof one) < 0) {
        // Only a wait that began before the flag can miss it, and that one
        // still ends by the stop's deadline.
    }
}

void SerialLink::cancel_stop()
{
    uint64_t drained = 0;
    if (stop_event_ >= 0 && ::read(stop_event_, &drained, sizeof drained) < 0) {
        // nothing was pending
    }
    stop_begun_ = false;
    stop_deadline_ms_ = INT64_MAX;
}

// ------------------------------------------------------------- writing

// Waits until the telemetry line has sent everything written to it: its
// output queue empty (TIOCOUTQ), and, where the UART's driver tells
// (TIOCSERGETLSR, the 8250 family), its transmitter's FIFO and shift
// register too. This is what tcdrain() waits for, with a deadline: tcdrain
// has none, and an adapter that stopped sending would hold the lock for
// good. No event tells that the queue ran empty (POLLOUT only says there is
// room), so it is asked again after the wire time of what it still holds.
// A pseudo-terminal or a "line" that is no terminal holds nothing: empty at
// once (a pseudo-terminal's TIOCOUTQ is always 0).
SerialLink::Drain SerialLink::drain_telemetry_line(int64_t deadline)
{
    for (;;) {
        int queued = 0;
        if (::ioctl(telemetry_, TIOCOUTQ, &queued) != 0 || queued < 0) {
            queued = 0;
        }
        unsigned int lsr = 0;
        const bool sending = queued > 0 || (::ioctl(telemetry_, TIOCSERGETLSR, &lsr) == 0 && (lsr & TIOCSER_TEMT) == 0);
        if (!sending) {
            return Drain::empty;
        }
        const int64_t now = monotonic_ms();
        if (now >= deadline) {
            return Drain::timed_out;
        }
        const int64_t again = now + std::max<int64_t>(1, wire_ms(static_cast<size_t>(queued)));
        if (wait_line(-1, 0, std::min(again, deadline)) == LineWait::stopped) {
            return Drain::stopped;
        }
    }
}

// The line takes nothing by the deadline (a wedged adapter, a unit that
// stopped reading). What is still queued would reach the unit whenever the
// line comes back, long after its request ended: dropped.
void SerialLink::give_up_frame(bool timed_out)
{
    ::tcflush(telemetry_, TCOFLUSH);
    if (timed_out) {
        report_errno("S_COMM write failed", ETIMEDOUT);
    }
}

void SerialLink::write_frame(const uint8_t* frame, size_t size)
{
    // Every frame before this one has left the line or was dropped at its
    // deadline (below): nothing is queued ahead of it.
    const int64_t start = monotonic_ms();
    const int64_t deadline = start + 2 * wire_ms(size) + kWriteMarginMs;
    // Its last octet is through its wire time after it begins to go out: now,
    // or once the frame before it is through, which may still be going out
    // if a reply ended that one's wait early (a UART's driver does not count
    // what a USB adapter holds).
    const int64_t wire_end = std::max(start, last_frame_.wire_end_ms) + wire_ms(size);
    last_frame_ = {start + wire_ms(size), start};  // not on its way: nothing to wait for
    size_t sent = 0;
    while (sent < size) {
        const ssize_t n = ::write(telemetry_, frame + sent, size - sent);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        int error = n < 0 ? errno : EIO;
        if (error == EAGAIN) {
            const LineWait room = wait_line(telemetry_, POLLOUT, deadline);
            if (room == LineWait::ready) {
                continue;
            }
            if (room == LineWait::timed_out || room == LineWait::stopped) {
                give_up_frame(room == LineWait::timed_out);
                return;
            }
            error = errno;
        }
        report_errno("S_COMM write failed", error);
        note_line_failure("telemetry", error);
        return;
    }
    KRELLIX_STAGE(frame_on_line);
    switch (drain_telemetry_line(deadline)) {
    case Drain::empty:
        last_frame_.left_ms = std::max(monotonic_ms(), wire_end);
        break;
    case Drain::timed_out:
        give_up_frame(true);
        break;
    case Drain::stopped:
        break;
    }
}

// ------------------------------------------------------------- line loss

void SerialLink::note_line_failure(const char* line, int error)
{
    if ((error == 0 || means_device_gone(error)) && pending_loss_.line == nullptr) {
        pending_loss_.line = line;
        pending_loss_.error = error;
    }
}

void SerialLink::act_on_line_loss()
{
    if (pending_loss_.line == nullptr) {
        return;
    }
    const bool telecontrol = std::strcmp(pending_loss_.line, "telecontrol") == 0;
    report_as("S_COMM line lost", "S_COMM %s line lost (%s): %s", pending_loss_.line,
              (telecontrol ? configuration_.telecontrol_port : configuration_.telemetry_port).c_str(),
              pending_loss_.error == 0 ? "hung up" : error_text(pending_loss_.error).c_str());
    close_lines();
    S_COMM_ON_OFF = 0;
    lines_lost_ = true;
    pending_loss_ = LineLoss{};
    last_reopen_ms_ = monotonic_ms();  // the loss counts as the first try
}

void SerialLink::try_reopen_lines()
{
    // The stop closes the lines under the lock that the caller holds, after
    // it began: a reopen that checks it here can never follow the stop.
    if (!lines_lost_ || stop_begun_ || monotonic_ms() - last_reopen_ms_ < 1000) {
        return;
    }
    last_reopen_ms_ = monotonic_ms();
    const LineConfiguration& c = configuration_;
    if (open_lines(c.telecontrol_port.c_str(), c.telemetry_port.c_str(), c.baudrate) < 0) {
        return;
    }
    lines_lost_ = false;
    S_COMM_ON_OFF = 1;
    std::printf("S_COMM lines restored: telec=%s telem=%s\n", c.telecontrol_port.c_str(), c.telemetry_port.c_str());
    std::fflush(stdout);
}

// ------------------------------------------------------------- the link of the moment

RequestLock::RequestLock()
{
    if (SerialLink* link = serial_link()) {
        held_ = &link->request_lock();
        held_->lock();
    }
}

RequestLock::~RequestLock()
{
    if (held_ != nullptr) {
        held_->unlock();
    }
}

int open_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    SerialLink* link = serial_link();
    return link != nullptr ? link->open_lines(telecontrol_port, telemetry_port, baudrate) : -1;
}

void close_lines()
{
    if (SerialLink* link = serial_link()) {
        link->close_lines();
    }
}

int telecontrol_fd()
{
    const SerialLink* link = serial_link();
    return link != nullptr ? link->telecontrol() : -1;
}

int telemetry_fd()
{
    const SerialLink* link = serial_link();
    return link != nullptr ? link->telemetry() : -1;
}

int64_t wire_ms(size_t n)
{
    const SerialLink* link = serial_link();
    return link != nullptr ? link->wire_ms(n) : wire_ms_at(n, bits_per_second(LineConfiguration{}.baudrate));
}

// Without a link, as after the stop: no wait, no write, no reopen.

LineWait wait_line(int fd, short events, int64_t deadline)
{
    SerialLink* link = serial_link();
    return link != nullptr ? link->wait_line(fd, events, deadline) : LineWait::stopped;
}

void request_stop()
{
    if (SerialLink* link = serial_link()) {
        link->request_stop();
    }
}

bool stop_requested()
{
    const SerialLink* link = serial_link();
    return link == nullptr || link->stop_requested();
}

void write_frame(const uint8_t* frame, size_t size)
{
    if (SerialLink* link = serial_link()) {
        link->write_frame(frame, size);
    }
}

int64_t reply_window_opens_ms()
{
    const SerialLink* link = serial_link();
    return link != nullptr ? link->reply_window_opens_ms() : 0;
}

void note_line_failure(const char* line, int error)
{
    if (SerialLink* link = serial_link()) {
        link->note_line_failure(line, error);
    }
}

void act_on_line_loss()
{
    if (SerialLink* link = serial_link()) {
        link->act_on_line_loss();
    }
}

void try_reopen_lines()
{
    if (SerialLink* link = serial_link()) {
        link->try_reopen_lines();
    }
}

}  // namespace tavik_detail

int scomm_uart_init(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    using namespace tavik_detail;
    // A set-up is a new start: a stop before it no longer holds. Without a
    // start before it (the service unit driven alone), the lines it opens are
    // the ones a loss brings back.
    SerialLink* link = serial_link();
    if (link == nullptr) {
        link = &begin_link({telecontrol_port, telemetry_port, baudrate});
    }
    link->cancel_stop();
    link->close_lines();
    return link->open_lines(telecontrol_port, telemetry_port, baudrate);
}
