// The two bus request handlers: the only way work reaches the unit. Each
// holds the lock for the whole request and runs at most one transaction.
#include "Handlers.h"

#include "FailureLines.h"
#include "MonotonicClock.h"
#include "SerialLines.h"
#include "Tavik.h"
#include "Transactions.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

namespace tavik_detail {

namespace {

// Monotonic time at which the request in progress took the lock; 0: none.
std::atomic<int64_t> request_started_ms{0};

// Under the request lock.
unsigned requests_not_served_at_stop = 0;

// The request in progress, for the run loop's watchdog, from taking the lock
// to its end; at its end, a line found gone during it takes the lines down.
struct Request {
    Request() { request_started_ms = std::max<int64_t>(monotonic_ms(), 1); }
    ~Request()
    {
        act_on_line_loss();
        request_started_ms = 0;
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
};

// Requests are served for the peer only. The sender's name is outside text:
// it is shown escaped and shortened, never as it came.
bool sender_is_peer(const std::string& source)
{
    if (source == fastdds_dest) {
        return true;
    }
    constexpr size_t shown = 64;
    std::string escaped;
    for (size_t i = 0; i < source.size() && i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(source[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            escaped += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            escaped += hex;
        }
    }
    report_as("Request refused", "Request refused: sender \"%s%s\" is not the peer", escaped.c_str(),
              source.size() > shown ? "..." : "");
    return false;
}

// Common head of both handlers: not stopping, sender, availability (lost
// lines tried again first), payload present.
bool request_admissible(const std::string& source, const std::vector<uint8_t>& payload, const char* empty_line)
{
    if (stop_requested()) {
        ++requests_not_served_at_stop;
        return false;
    }
    if (!sender_is_peer(source)) {
        return false;
    }
    try_reopen_lines();
    if (S_COMM_ON_OFF != 1) {
        report("S_COMM not available");
        return false;
    }
    if (payload.empty()) {
        report(empty_line);
        return false;
    }
    return true;
}

bool is_single_octet(const std::vector<uint8_t>& payload, uint8_t value)
{
    return payload.size() == 1 && payload[0] == value;
}

}  // namespace

unsigned take_requests_not_served()
{
    return std::exchange(requests_not_served_at_stop, 0u);
}

}  // namespace tavik_detail

using namespace tavik_detail;

// The interface's signature (Tavik.h): the strings by value, as the bus library hands them over.
// NOLINTBEGIN(performance-unnecessary-value-param)
void command_callback(std::string source, std::string /*dest*/, std::string message_type, std::string /*extra1*/,
                      std::string /*extra2*/, std::vector<uint8_t>& payload)
// NOLINTEND(performance-unnecessary-value-param)
{
    const RequestLock lock;
    const Request request;
    if (!request_admissible(source, payload, "No command data provided")) {
        return;
    }
    if (message_type == "request_command") {
        if (is_single_octet(payload, 0x00)) {
            Get_S_COMM_UP_CMD();
        }
    } else if (message_type == "command") {
        // Checked before the size is narrowed to 16 bits, where 65,536 octets
        // or more would wrap to a small count.
        if (command_fits(payload.size())) {
            send_S_COMM_Cmder(payload.data(), static_cast<uint16_t>(payload.size()));
        }
    }
}

// The interface's signature (Tavik.h): the strings by value, as the bus library hands them over.
// NOLINTBEGIN(performance-unnecessary-value-param)
void telemetry_callback(std::string source, std::string /*dest*/, std::string message_type, std::string /*extra1*/,
                        std::string /*extra2*/, std::vector<uint8_t>& payload)
// NOLINTEND(performance-unnecessary-value-param)
{
    const RequestLock lock;
    const Request request;
    if (!request_admissible(source, payload, "No telemetry data provided")) {
        return;
    }
    if (message_type == "request_telemetry") {
        if (is_single_octet(payload, 0xFF)) {
            Get_S_COMM_Telemetry_Data();
        }
    } else if (message_type == "telemetry") {
        if (payload.size() >= SCOMM_TELEMETRY_FRAME_DATA) {
            Send_Telemetry_From_S(payload.data(), SCOMM_TELEMETRY_FRAME_DATA);  // the rest is dropped
        } else {
            report("Telemetry data too small");
        }
    }
}

int64_t scomm_request_age_ms()
{
    const int64_t started = request_started_ms;
    return started == 0 ? 0 : std::max<int64_t>(monotonic_ms() - started, 0);
}
