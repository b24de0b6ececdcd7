// The two serial lines to the S-COMM unit: their set-up, the waits on them
// (every one bounded, every one cut short by the orderly stop), the frame
// write with its deadline, and what happens when a line is lost.
//
// All of it is one object, the link (as a UART driver keeps a port's state
// in one structure): the descriptors, the request lock, the stop, a pending
// loss and what start configured. Start makes it, stop ends it; before start
// and after stop there is none, the lines count as closed and the stop as
// begun. The functions below act on the link of the moment.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace tavik_detail {

// What start opened, so that lost lines are opened again alike.
struct LineConfiguration {
    std::string telecontrol_port;
    std::string telemetry_port;
    int32_t baudrate = 115200;
};

enum class LineWait {
    ready,      // ready for the events asked for, or something happened on the line
    timed_out,  // the deadline passed
    stopped,    // the stop's deadline came before the wait's own
    failed,     // poll failed (errno set)
};

class SerialLink {
public:
    // Makes the stop's event (reported if the system refuses one: the waits
    // then end at their own deadlines only); opens nothing.
    explicit SerialLink(LineConfiguration configuration);
    // Closes the lines and the stop's event.
    ~SerialLink();
    SerialLink(const SerialLink&) = delete;
    SerialLink& operator=(const SerialLink&) = delete;

    const LineConfiguration& configuration() const { return configuration_; }
    int telecontrol() const { return telecontrol_; }  // the line the unit answers on; -1: closed
    int telemetry() const { return telemetry_; }      // the line frames are written on; -1: closed
    // Held by each request from start to end, so that one exchange at a time
    // runs on the lines; every change of a link buffer or counter happens under it.
    std::mutex& request_lock() { return request_lock_; }

    int open_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate);
    void close_lines();
    int64_t wire_ms(size_t n) const;

    LineWait wait_line(int fd, short events, int64_t deadline);
    void request_stop();
    void cancel_stop();
    bool stop_requested() const { return stop_begun_; }

    void write_frame(const uint8_t* frame, size_t size);
    int64_t reply_window_opens_ms() const { return last_frame_.left_ms; }

    void note_line_failure(const char* line, int error);
    void act_on_line_loss();
    void try_reopen_lines();

private:
    enum class Drain { empty, timed_out, stopped };
    Drain drain_telemetry_line(int64_t deadline);
    void give_up_frame(bool timed_out);
    int64_t within_stop(int64_t deadline) const;

    const LineConfiguration configuration_;
    int telecontrol_ = -1;
    int telemetry_ = -1;
    int64_t line_bits_per_second_ = 115200;  // the line speed set up
    std::mutex request_lock_;

    // The orderly stop: set by the stop, read by every wait.
    std::atomic<bool> stop_begun_{false};
    std::atomic<int64_t> stop_deadline_ms_{INT64_MAX};
    // Readable once the stop begins, so that a wait in poll() wakes at once.
    int stop_event_ = -1;

    // The frame written last, for its reply window. Under the request lock.
    struct LastFrame {
        int64_t wire_end_ms = 0;  // its write's start and its wire time at the line's speed
        int64_t left_ms = 0;      // when it had left the line: its reply window opens
    };
    LastFrame last_frame_;

    // A line failed in a way that means the device is gone (unit powered off,
    // adapter unplugged, pseudo-terminal master closed). Recorded where the
    // failure is seen, acted on when the request ends. Under the request lock.
    struct LineLoss {
        const char* line = nullptr;  // "telecontrol" or "telemetry"; null: none pending
        int error = 0;
    };
    LineLoss pending_loss_;
    bool lines_lost_ = false;     // unavailable because a line was lost, not because start failed
    int64_t last_reopen_ms_ = 0;  // the last reopen attempt
};

// ------------------------------------------------------------- the link

// The link of the moment; null before start and after stop. Made and ended
// by the unit's start and stop (Tavik.cpp), on the thread that runs them,
// while no request handler can run.
SerialLink* serial_link();
// A new link for `configuration`, in place of any before it.
SerialLink& begin_link(LineConfiguration configuration);
// The link gone: its lines and its stop event closed.
void end_link();

// A request's hold on the link's request lock, for its whole length. With
// no link there are no lines to share and nothing is held.
class RequestLock {
public:
    RequestLock();
    ~RequestLock();
    RequestLock(const RequestLock&) = delete;
    RequestLock& operator=(const RequestLock&) = delete;

private:
    std::mutex* held_ = nullptr;
};

// ------------------------------------------------------------- set-up

// Opens and sets up both lines: at start, and when lost lines come back.
// 0, or -1 with nothing left open (no link: -1).
int open_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate);
// Closes both.
void close_lines();
// The descriptors; -1 when closed or when there is no link.
int telecontrol_fd();
int telemetry_fd();

// Time that n octets take on the line at the speed set up: ten bit times
// each (start bit, eight data bits, stop bit).
int64_t wire_ms(size_t n);

// ------------------------------------------------------------- waits

// Waits until `fd` is ready for `events` or something happened on it (a
// hang-up or an error: the call that follows finds out which), or until
// `deadline` (monotonic ms). A signal taken meanwhile is no failure. With
// `fd` -1, a pause until the deadline that the stop cuts short.
LineWait wait_line(int fd, short events, int64_t deadline);

// The orderly stop: from now on nothing opens the lines again and every wait
// ends within a grace (an exchange in progress may still take a reply that
// is on its way). A new set-up (scomm_uart_init) cancels it.
void request_stop();
bool stop_requested();

// ------------------------------------------------------------- writing

// Writes the frame on the telemetry line without blocking and returns once
// it has left the line, all by its deadline (twice the frame's wire time and
// a margin); a line that has not sent it by then fails the write (reported
// in the words of any failed write) and what it still holds is discarded.
void write_frame(const uint8_t* frame, size_t size);

// When the reply to the frame written last may begin: once the frame has
// left the line, and never before its last octet could have been through
// at the line's speed. The unit's time to answer counts from here, so that
// it means the same at every speed.
int64_t reply_window_opens_ms();

// ------------------------------------------------------------- line loss

// A failure on a line ("telecontrol" or "telemetry"; error 0: a hang-up seen
// without a failing call). Kept if it means the device is gone (EIO, ENXIO,
// ENODEV, EBADF, a hang-up), and acted on when the request ends.
void note_line_failure(const char* line, int error);
// At the end of a request: a line found gone takes both lines down, and the
// unit is unavailable until they are back.
void act_on_line_loss();
// At the start of a request: after a loss, bring the lines back as start
// opened them, at most once per second, never once the stop has begun.
void try_reopen_lines();

}  // namespace tavik_detail
