// The bus protocol between tavik-service and its peer, as the tools, the
// tests and the benchmark speak it, and the types of the link frames on the
// lines to the unit. The service keeps its own names for these (src/Tavik.h,
// src/LinkCodec.h): it is the part under test and does not share them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavik_protocol {

// Identities carried in a message's source and dest.
constexpr const char* kService = "Vorhal_Node";  // tavik-service: takes the requests
constexpr const char* kPeer = "Quenta_Node";     // its peer: sends them, takes every reply

// Topics. Each carries requests to the service and its replies to the peer.
constexpr const char* kCommandTopic = "Command";
constexpr const char* kTelemetryTopic = "Telemetry";

// Message types. Peer to service:
constexpr const char* kRequestTelemetry = "request_telemetry";  // Telemetry, payload kTelemetryQuery
constexpr const char* kRequestCommand = "request_command";      // Command, payload kCommandQuery
constexpr const char* kCommand = "command";                     // Command: a device command
constexpr const char* kTelemetry = "telemetry";                 // Telemetry: a downlink frame
// Service to peer: "telemetry" on Telemetry (the unit's housekeeping) and
// "command" on Command (an uplinked telecommand), the same two names.

constexpr uint8_t kTelemetryQuery = 0xFF;
constexpr uint8_t kCommandQuery = 0x00;

constexpr size_t kDownlinkFrame = 252;  // octets of downlink telemetry the service forwards
constexpr size_t kMaxCommand = 56;      // most octets of a device command
constexpr size_t kHousekeeping = 40;    // octets of unit telemetry in a telemetry reply
constexpr size_t kMinTelecommand = 5;   // shortest uplinked telecommand the service passes on

// The four requests of the peer, one table: the two queries (answered on the
// bus) and the two that carry octets to the unit.
enum class RequestKind { telemetry_query, uplink_query, command, downlink };
struct Request {
    RequestKind kind;
    const char* type;   // message type, also the request's name
    const char* topic;  // where it goes and, for a query, where its reply comes
    bool bus_reply;     // answered on the bus (the queries)
};
constexpr Request kRequests[4] = {
    {RequestKind::telemetry_query, kRequestTelemetry, kTelemetryTopic, true},
    {RequestKind::uplink_query, kRequestCommand, kCommandTopic, true},
    {RequestKind::command, kCommand, kCommandTopic, false},
    {RequestKind::downlink, kTelemetry, kTelemetryTopic, false},
};
const Request& request(RequestKind kind);
// Its payload: the query octet of a query, else `octets` octets 0, 1, 2, ...
std::vector<uint8_t> request_payload(const Request& r, size_t octets);

// Link frame types on the lines, service to unit and unit to service.
namespace link_frame {
constexpr uint8_t kTelemetryQuery = 0x0F;     // unit telemetry, please
constexpr uint8_t kUplinkQuery = 0x4B;        // the next uplinked telecommand, please
constexpr uint8_t kCommand = 0x1E;            // a device command in a command packet
constexpr uint8_t kDownlinkTelemetry = 0x5A;  // a downlink telemetry frame
constexpr uint8_t kUnitTelemetry = 0xF0;      // reply: unit telemetry
constexpr uint8_t kUplinkedCommand = 0xB4;    // reply: an uplinked telecommand (or none)
constexpr uint8_t kExecutionReport = 0xE1;    // reply: a command executed or not
constexpr uint8_t kTelemetryAccepted = 0xA5;  // reply: a downlink frame accepted
// The frame the service writes for a request, and what a healthy unit answers.
constexpr uint8_t frame_type(RequestKind kind)
{
    switch (kind) {
    case RequestKind::telemetry_query:
        return kTelemetryQuery;
    case RequestKind::uplink_query:
        return kUplinkQuery;
    case RequestKind::command:
        return kCommand;
    case RequestKind::downlink:
        break;
    }
    return kDownlinkTelemetry;
}
}  // namespace link_frame

}  // namespace tavik_protocol
