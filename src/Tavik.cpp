// Tavik service unit: the S-COMM serial link and the bus bridge. This file
// holds the unit's state and its start and stop; each concern has a source
// of its own:
//   LinkCodec      link frames and the command packet, as octets (no state)
//   SerialLines    the lines: set-up, bounded waits, frame writes, line loss
//   ReplyWait      the reply wait and the frame parser
//   ReplyDispatch  what a whole reply does, passed on through a sink
//   Transactions   the four device transactions
//   BusEndpoint    the bus participant and the two publications
//   Handlers       the two request handlers
//   FailureLines   failure lines on standard error, throttled
#include "Tavik.h"

#include "FailureLines.h"
#include "Handlers.h"
#include "Krellix.h"
#include "LinkStatistics.h"
#include "SerialLines.h"

#include <cstdio>
#include <memory>
#include <string>

// ------------------------------------------------------------- link state

std::atomic<uint8_t> S_COMM_ON_OFF{0};
std::atomic<int32_t> g_running{1};
const uint8_t cmderPadding = 0xA5;
const char* fastdds_dest = "Quenta_Node";

uint8_t S_Telem_Data[SCOMM_BUFFER_SIZE] = {};
uint8_t S_Telec1_Data[SCOMM_BUFFER_SIZE] = {};
uint8_t S_TELE[SCOMM_TELE_SIZE] = {};

uint8_t sendCmderCnt = 0;
uint8_t sendCmderSuccessCnt = 0;
uint8_t sendCmderErrCnt = 0;
uint8_t sendTelemCnt = 0;
uint8_t sendTelemSuccessCnt = 0;
uint8_t sendGetSelfTelemCmderCnt = 0;
uint8_t scommHeaderErrCnt = 0;
uint8_t scommCheckErrCnt = 0;
uint8_t scommResIDErrCnt = 0;

Krellix* Tavik_part = nullptr;
// The interface's names as strings (Tavik.h); each short enough for the
// string's own storage, so making them allocates nothing and cannot throw.
// NOLINTBEGIN(cert-err58-cpp)
const std::string servername = "Vorhal_Node";
const std::string topic_name_cmd = "Command";
const std::string topic_name_tlm = "Telemetry";
// NOLINTEND(cert-err58-cpp)

namespace tavik_detail {

namespace {

// The link to the unit from start to stop (SerialLines.h).
std::unique_ptr<SerialLink> the_link;

}  // namespace

SerialLink* serial_link()
{
    return the_link.get();
}

SerialLink& begin_link(LineConfiguration configuration)
{
    the_link.reset();  // a link of a start before, its lines closed first
    the_link = std::make_unique<SerialLink>(std::move(configuration));
    return *the_link;
}

void end_link()
{
    the_link.reset();
}

}  // namespace tavik_detail

using namespace tavik_detail;

// ------------------------------------------------------ lifecycle

void start_scomm_service(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    // The link is made before its lines are opened, and kept when they cannot
    // be: requests are then answered "S_COMM not available" until the stop.
    begin_link({telecontrol_port, telemetry_port, baudrate});
    if (scomm_uart_init(telecontrol_port, telemetry_port, baudrate) < 0) {
        S_COMM_ON_OFF = 0;
        report("S_COMM UART init failed");
        return;
    }
    S_COMM_ON_OFF = 1;
    // The lines are ready before the endpoint exists: no request comes earlier.
    // "S_Vorhal_Station" is the participant's name on the bus; the identity in
    // the messages is servername.
    Tavik_init(0, "S_Vorhal_Station");
}

void stop_scomm_service()
{
    g_running = 0;
    // Every wait on the lines ends within the grace, no publish waits any
    // more, and no request that has not begun is served.
    request_stop();
    if (Tavik_part != nullptr) {
        Tavik_part->begin_shutdown();
    }
    {
        // A handler may be inside a transaction on a delivery thread: let it
        // finish before its descriptors are closed (and their numbers reused).
        // Nothing opens them again after this: a request that tries checks
        // the stop under this lock.
        const RequestLock lock;
        close_lines();
    }
    // Endpoint teardown. The library's destructor waits for running handler
    // calls, which may still publish through Tavik_part until it returns.
    if (Tavik_part != nullptr) {
        delete Tavik_part;
        Tavik_part = nullptr;
    }
    // No handler runs any more: the link is gone with its stop event.
    end_link();
    // No handler runs any more. Requests cut off by the stop are no fault,
    // but none goes unmentioned.
    const unsigned not_served = take_requests_not_served();
    if (not_served > 0) {
        std::printf("S_COMM stopped: %u requests that came during the stop were not served\n", not_served);
        std::fflush(stdout);
    }
    flush_failure_lines();
}

// ---------------------------------------------------------- supervision

void print_link_statistics()
{
    const RequestLock lock;
    std::string line = "Link statistics:";
    for (const LinkCounter& c : link_counters()) {
        line += std::string(" ") + c.name + "=" + std::to_string(static_cast<unsigned>(*c.value));
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

void scomm_flush_repeated_lines()
{
    flush_failure_lines();
}
