// Any reply type is acted on in any wait: the protocol does not tie a reply
// to the request before it.
#include "ReplyDispatch.h"

#include "FailureLines.h"
#include "Tavik.h"

#include <algorithm>
#include <cstring>

namespace tavik_detail {

namespace {

// Reports of the unit carry a two-octet status code in data octets 0 and 1.
// A shorter report would have the checksum or stale octets there: it is not
// read as a status.
bool status_is(const ScommFrameInfo& frame, uint8_t first, uint8_t second)
{
    return frame.length >= 2 && S_Telec1_Data[5] == first && S_Telec1_Data[6] == second;
}

void dispatch_unit_telemetry(const ScommFrameInfo& frame, ReplySink& sink)
{
    // Data octets 0..7 and the last two are the unit's framing; the
    // housekeeping values in between go to the snapshot, at most 40 octets
    // (a longer frame fills it and no more).
    const bool has_telemetry = frame.length > 10;
    if (has_telemetry) {
        const size_t n = std::min<size_t>(frame.length - 10u, SCOMM_TELE_SIZE);
        std::memcpy(S_TELE, S_Telec1_Data + 13, n);
    }
    // A unit telemetry frame in any wait lowers the failed-query streak.
    if (sendGetSelfTelemCmderCnt != 0) {
        --sendGetSelfTelemCmderCnt;
    }
    if (has_telemetry) {
        sink.unit_telemetry(S_TELE, SCOMM_TELE_SIZE);
    }
}

}  // namespace

ParseResult dispatch_reply(const ScommFrameInfo& frame, size_t held, ReplySink& sink)
{
    switch (frame.type) {
    case SCOMM_TYPE_TELEMETRY_ACK:
        if (status_is(frame, 0xAA, 0x50)) {
            sendTelemSuccessCnt = 1;  // set, not counted: "the unit has accepted one"
        }
        return ParseResult::handled;
    case SCOMM_TYPE_UPLINKED_COMMAND:
        // Shorter frames are the unit's "nothing uplinked" answer.
        if (held > 8 && frame.length >= 5) {
            sink.uplinked_command(S_Telec1_Data + 5, frame.length);
        }
        return ParseResult::handled;
    case SCOMM_TYPE_EXECUTION_REPORT:
        // On top of the command transaction's own count: an executed command
        // raises the success counter twice (its wait got octets, and the
        // report says executed), a failed one counts a success and a failure.
        if (status_is(frame, 0xAA, 0x8C)) {
            ++sendCmderSuccessCnt;
        } else {
            ++sendCmderErrCnt;
            report("Command execution failed");
        }
        return ParseResult::handled;
    case SCOMM_TYPE_UNIT_TELEMETRY:
        dispatch_unit_telemetry(frame, sink);
        return ParseResult::handled;
    default:
        ++scommResIDErrCnt;
        report_as("Unknown command ID", "Unknown command ID: 0x%x", frame.type);
        return ParseResult::rejected;
    }
}

}  // namespace tavik_detail
