/*
 * Finds a request's row in kRequests and builds the payload sent with it.
 */
#include "Protocol.h"

namespace tavik_protocol {

const Request& request(RequestKind kind)
{
    for (const Request& r : kRequests) {
        if (r.kind == kind) {
            return r;
        }
    }
    // A kind without a row gets the first one, so the reference is valid for any value.
    return kRequests[0];
}

std::vector<uint8_t> request_payload(const Request& r, size_t octets)
{
    switch (r.kind) {
    case RequestKind::telemetry_query:
        return {kTelemetryQuery};
    case RequestKind::uplink_query:
        return {kCommandQuery};
    case RequestKind::command:
    case RequestKind::downlink:
        break;
    }
    std::vector<uint8_t> payload(octets);
    for (size_t i = 0; i < payload.size(); ++i) {
        // The pattern wraps: octet 256 is 0 again.
        payload[i] = static_cast<uint8_t>(i);
    }
    return payload;
}

}  // namespace tavik_protocol
