#include "ReplyWait.h"

#include "FailureLines.h"
#include "MonotonicClock.h"
#include "SerialLines.h"
#include "StageStamps.h"
#include "Tavik.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <poll.h>
#include <unistd.h>

namespace tavik_detail {

namespace {

// Up to this many octets without a sync pair may still be the start of a
// reply; beyond it the line is carrying noise.
constexpr uint16_t kHeaderSearchSlack = 10;

// A read that finds the line silent this long ends the wait.
constexpr int64_t kSilenceMs = 500;

WaitResult failed_wait()
{
    const int error = errno;
    report_errno("select failed", error);  // the wait for the line to become readable
    note_line_failure("telecontrol", error);
    return {WaitOutcome::io_error, 0};
}

// What came of a frame begun but not whole: how many of its octets, and
// what its header announced. Empty when no sync pair came.
std::string frame_begun(const uint8_t* held, size_t count)
{
    const size_t start = scomm_find_header(held, count);
    if (start >= count) {
        return "";
    }
    const size_t have = count - start;
    char text[128];
    if (have < SCOMM_FRAME_OVERHEAD - 1) {
        std::snprintf(text, sizeof text, "%zu octets of a frame whose header is not whole", have);
    } else {
        const unsigned length = (static_cast<unsigned>(held[start + 3]) << 8) | held[start + 4];
        std::snprintf(text, sizeof text, "%zu of the %u octets of a frame of type 0x%x (%u data octets announced)",
                      have, length + static_cast<unsigned>(SCOMM_FRAME_OVERHEAD), held[start + 2], length);
    }
    return text;
}

enum class WaitEnd {
    quiet,  // a read found nothing (the line silent, or hung up), or 512 octets are held
    bound,  // the whole wait reached its bound
    stop,   // the orderly stop ended it
};

// The end of a wait in which octets came and no frame was taken. A reply
// that the parser still wanted more of was cut off, or lost octets on the
// way (a unit telecommand it dequeued among them, maybe): said in one line,
// with what came and what its header announced. The transactions count it
// as they count any octets that came. Not when the stop cut it short: that
// is no failure of the unit.
WaitResult no_frame_taken(const uint8_t* received, size_t held, ParseResult parsed, WaitEnd end, int64_t bound_ms)
{
    const bool incomplete = held > 0 && parsed == ParseResult::incomplete;
    const WaitResult result{incomplete ? WaitOutcome::incomplete : WaitOutcome::rejected, static_cast<int>(held)};
    const std::string begun = incomplete ? frame_begun(received, held) : std::string();
    if (end == WaitEnd::bound) {
        report_as("Reply wait cut off", "Reply wait cut off after %lld ms: %zu octets without a frame taken%s%s",
                  static_cast<long long>(bound_ms), held, begun.empty() ? "" : ", ", begun.c_str());
    } else if (end == WaitEnd::quiet && incomplete) {
        const std::string what = begun.empty()
            ? std::to_string(held) + (held == 1 ? " octet" : " octets") + " without a frame header"
            : begun;
        report_as("Reply incomplete", "Reply incomplete: %s", what.c_str());
    }
    return result;
}

}  // namespace

// Stateless: every call starts again at the first octet, so a rejected first
// frame is judged (and reported, and counted) again after each further read
// of the same wait, and a good frame behind it is never acted on. The wait
// then ends on silence with every octet counted, which the transactions take
// as "octets came".
ParseResult process_received_data(const uint8_t* held, uint16_t count, ReplySink& sink)
{
    if (count < 2) {
        return ParseResult::incomplete;
    }
    const size_t start = scomm_find_header(held, count);
    if (start >= count) {
        if (count <= kHeaderSearchSlack) {
            return ParseResult::incomplete;
        }
        ++scommHeaderErrCnt;
        report("Frame header not found");
        return ParseResult::rejected;
    }
    const size_t from_header = count - start;
    std::memcpy(S_Telec1_Data, held + start, from_header);

    ScommFrameInfo frame;
    switch (scomm_check_frame(S_Telec1_Data, from_header, frame)) {
    case ScommFrameCheck::need_more:
        return ParseResult::incomplete;
    case ScommFrameCheck::too_long:
        report_as("Frame length too large", "Frame length too large: %u", static_cast<unsigned>(frame.length));
        return ParseResult::rejected;
    case ScommFrameCheck::bad_checksum:
        ++scommCheckErrCnt;
        report_as("Checksum error", "Checksum error: calc=0x%x recv=0x%x", frame.calculated_sum, frame.received_sum);
        return ParseResult::rejected;
    case ScommFrameCheck::detected:
        break;
    }
    KRELLIX_STAGE(reply_read);
    return dispatch_reply(frame, from_header, sink);
}

ParseResult process_received_data(const uint8_t* held, uint16_t count)
{
    return process_received_data(held, count, bus_replies());
}

WaitResult reply_wait(int timeout_ms, ReplySink& sink)
{
    const int line = telecontrol_fd();
    if (line < 0) {
        report("S_COMM telecontrol port not opened");
        return {WaitOutcome::line_closed, 0};
    }
    const int64_t first_octet_ms = std::max(timeout_ms, 0);
    // The time-out counts from when the request frame has left the line: at
    // 9600 baud a downlink frame is 269 ms on the wire, and the unit cannot
    // answer before it has all of it. Octets that come sooner are read all
    // the same (a unit on a pseudo-terminal answers at once).
    const int64_t start = std::max(monotonic_ms(), reply_window_opens_ms());
    switch (wait_line(line, POLLIN, start + first_octet_ms)) {
    case LineWait::ready:
        break;
    case LineWait::timed_out:
        return {WaitOutcome::timed_out, 0};
    case LineWait::stopped:
        return {WaitOutcome::stopped, 0};
    case LineWait::failed:
        return failed_wait();
    }
    // The whole wait, bounded: a unit that trickles octets can hold the lock
    // no longer than the first octet's time-out, 512 octets on the wire and
    // the silence that ends a wait on a reply the parser does not take.
    const int64_t bound = first_octet_ms + wire_ms(SCOMM_BUFFER_SIZE) + kSilenceMs;
    const int64_t end = start + bound;
    uint8_t received[SCOMM_BUFFER_SIZE];
    size_t held = 0;
    ParseResult parsed = ParseResult::incomplete;
    while (held < sizeof received) {
        // The line is readable: a read returns at once with what is there.
        const ssize_t n = ::read(line, received + held, sizeof received - held);
        if (n > 0) {
            held += static_cast<size_t>(n);
            parsed = process_received_data(received, static_cast<uint16_t>(held), sink);
            if (parsed == ParseResult::handled) {
                return {WaitOutcome::reply_taken, static_cast<int>(held)};
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n == 0 || errno == EAGAIN) {
            // Readable, yet nothing to read: a hang-up, which only poll tells
            // apart from a line that went quiet.
            pollfd hangup{line, POLLIN, 0};
            if (n == 0 && ::poll(&hangup, 1, 0) == 1 && (hangup.revents & POLLHUP) != 0) {
                note_line_failure("telecontrol", 0);
            }
            return no_frame_taken(received, held, parsed, WaitEnd::quiet, bound);
        } else {
            const int error = errno;
            report_errno("S_COMM read error", error);
            note_line_failure("telecontrol", error);
            return {WaitOutcome::io_error, 0};
        }
        // More octets within 0.5 s of silence (VTIME on a terminal; poll holds
        // it for any descriptor), and within the bound of the whole wait.
        const int64_t now = monotonic_ms();
        const bool at_bound = end < now + kSilenceMs;
        switch (wait_line(line, POLLIN, std::min(now + kSilenceMs, end))) {
        case LineWait::ready:
            break;
        case LineWait::stopped:
            return no_frame_taken(received, held, parsed, WaitEnd::stop, bound);
        case LineWait::timed_out:
            return no_frame_taken(received, held, parsed, at_bound ? WaitEnd::bound : WaitEnd::quiet, bound);
        case LineWait::failed:
            return failed_wait();
        }
    }
    return no_frame_taken(received, held, parsed, WaitEnd::quiet, bound);
}

WaitResult reply_wait(int timeout_ms)
{
    return reply_wait(timeout_ms, bus_replies());
}

bool wait_failed(const WaitResult& result)
{
    switch (result.outcome) {
    case WaitOutcome::reply_taken:
    case WaitOutcome::rejected:
    case WaitOutcome::incomplete:
        return false;
    case WaitOutcome::timed_out:
    case WaitOutcome::stopped:
    case WaitOutcome::line_closed:
    case WaitOutcome::io_error:
        break;
    }
    return true;
}

bool octets_came(const WaitResult& result)
{
    return !wait_failed(result) && result.octets > 0;
}

int wait_result_value(const WaitResult& result)
{
    return wait_failed(result) ? -1 : result.octets;
}

}  // namespace tavik_detail

int scomm_read_with_select(int timeout_ms)
{
    return tavik_detail::wait_result_value(tavik_detail::reply_wait(timeout_ms));
}
