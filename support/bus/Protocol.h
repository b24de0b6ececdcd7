// The bus protocol between tavik-service and its peer, as the tools, the
// tests and the benchmark speak it. The service keeps its own names for
// these (src/Tavik.h): it is the part under test and does not share them.
#pragma once

#include <cstddef>
#include <cstdint>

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

}  // namespace tavik_protocol
