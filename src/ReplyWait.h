// The reply wait and the frame parser: after each request frame, the unit's
// answer is read from the telecontrol line, the first frame in it judged and
// handed to the reply dispatch (ReplyDispatch.h).
#pragma once

#include "ReplyDispatch.h"

#include <cstdint>

namespace tavik_detail {

// How a reply wait ended.
enum class WaitOutcome {
    reply_taken,  // the parser took a frame and acted on it
    rejected,     // octets came, but no frame was taken (rejected, noise)
    incomplete,   // octets came, and the parser wanted more when the wait ended (reported)
    timed_out,    // nothing within the time-out for the first octet
    stopped,      // the orderly stop ended it before anything came
    line_closed,  // the telecontrol line is not open (reported)
    io_error,     // a call on the line failed (reported)
};

struct WaitResult {
    WaitOutcome outcome = WaitOutcome::timed_out;
    int octets = 0;  // read in this wait
};

// Waits up to timeout_ms for the first octet, counted from when the request
// frame has left the line (reply_window_opens_ms), then reads until the
// parser takes a frame, the line is silent for 0.5 s, 512 octets are held, or the
// whole wait reaches its bound (the time-out, 512 octets on the wire and the
// silence). Reports its own failures. What a frame passes on goes to `sink`
// (without one: to the bus).
WaitResult reply_wait(int timeout_ms, ReplySink& sink);
WaitResult reply_wait(int timeout_ms);

// The wait read nothing from the line: timed out, stopped, closed, failed.
bool wait_failed(const WaitResult& result);
// Octets came: whether or not the parser took a frame from them.
bool octets_came(const WaitResult& result);

// What scomm_read_with_select returns for it: -1 when nothing came (or the
// line is closed, or a call failed), else the octets read.
int wait_result_value(const WaitResult& result);

// Judges the first frame in the held octets and acts on it (see ReplyWait.cpp),
// passing on what it carries to `sink` (without one: to the bus).
ParseResult process_received_data(const uint8_t* held, uint16_t count, ReplySink& sink);
ParseResult process_received_data(const uint8_t* held, uint16_t count);

}  // namespace tavik_detail
