// The reply dispatch: what a whole frame from the unit does (counters, the
// housekeeping snapshot, what is passed on). What is passed on goes through
// a sink the caller gives: the bus endpoint in the service.
#pragma once

#include "LinkCodec.h"

#include <cstddef>
#include <cstdint>

namespace tavik_detail {

// What the frame parser made of the octets held.
enum class ParseResult {
    handled,     // a frame was taken and acted on
    rejected,    // no frame can be taken from them (reported, counted)
    incomplete,  // a frame may still come with more octets
};

// Where what the unit sends is passed on.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    // The housekeeping snapshot (S_TELE), after a unit telemetry frame.
    virtual void unit_telemetry(const uint8_t* snapshot, uint16_t length) = 0;
    // An uplinked telecommand, as the unit sent it.
    virtual void uplinked_command(const uint8_t* telecommand, uint16_t length) = 0;
};

// The service's sink: both published to the peer on the bus (BusEndpoint.cpp).
ReplySink& bus_replies();

// Acts on a frame the checksum says is whole, at the start of S_Telec1_Data;
// `held` octets of it and after it are there. Handled, or rejected for a
// type the service does not handle.
ParseResult dispatch_reply(const ScommFrameInfo& frame, size_t held, ReplySink& sink);

}  // namespace tavik_detail
