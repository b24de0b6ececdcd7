// The two serial lines to the S-COMM unit: their set-up, the waits on them
// (every one bounded, every one cut short by the orderly stop), the frame
// write with its deadline, and what happens when a line is lost.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tavik_detail {

// ------------------------------------------------------------- set-up

// Opens and sets up both lines (fd_telecontrol, fd_telemetry): at start, and
// when lost lines come back. 0, or -1 with nothing left open.
int open_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate);
// Closes both; each descriptor is -1 afterwards.
void close_lines();
// What start opened, so that lost lines are opened again alike.
void remember_lines(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate);

// Time that n octets take on the line at the speed set up: ten bit times
// each (start bit, eight data bits, stop bit).
int64_t wire_ms(size_t n);

// ------------------------------------------------------------- waits

enum class LineWait {
    ready,      // ready for the events asked for, or something happened on the line
    timed_out,  // the deadline passed
    stopped,    // the stop's deadline came before the wait's own
    failed,     // poll failed (errno set)
};

// Waits until `fd` is ready for `events` or something happened on it (a
// hang-up or an error: the call that follows finds out which), or until
// `deadline` (monotonic ms). A signal taken meanwhile is no failure. With
// `fd` -1, a pause until the deadline that the stop cuts short.
LineWait wait_line(int fd, short events, int64_t deadline);

// The orderly stop: from now on nothing opens the lines again and every wait
// ends within a grace (an exchange in progress may still take a reply that
// is on its way). cancel_stop() belongs to a new set-up.
void request_stop();
void cancel_stop();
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
