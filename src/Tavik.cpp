// Tavik service unit: the S-COMM serial link and the bus bridge. This file
// holds the unit's state and its start and stop; each concern has a source
// of its own:
//   LinkCodec      link frames and the command packet, as octets (no state)
//   SerialLines    the lines: set-up, bounded waits, frame writes, line loss
//   ReplyWait      the reply wait, the frame parser and the reply dispatch
//   Transactions   the four device transactions
//   BusEndpoint    the bus participant and the two publications
//   Handlers       the two request handlers
//   FailureLines   failure lines on standard error, throttled
#include "Tavik.h"

#include "FailureLines.h"
#include "Handlers.h"
#include "Krellix.h"
#include "LinkState.h"
#include "LinkStatistics.h"
#include "SerialLines.h"

#include <cstdio>
#include <string>

#include <time.h>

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
const std::string servername = "Vorhal_Node";
const std::string topic_name_cmd = "Command";
const std::string topic_name_tlm = "Telemetry";

namespace tavik_detail {

int fd_telecontrol = -1;
int fd_telemetry = -1;
std::mutex scomm_mutex;

int64_t monotonic_ms()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace tavik_detail

using namespace tavik_detail;

// ------------------------------------------------------ lifecycle

void start_scomm_service(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate)
{
    remember_lines(telecontrol_port, telemetry_port, baudrate);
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
        std::lock_guard<std::mutex> lock(scomm_mutex);
        close_lines();
    }
    // Endpoint teardown. The library's destructor waits for running handler
    // calls, which may still publish through Tavik_part until it returns.
    if (Tavik_part != nullptr) {
        delete Tavik_part;
        Tavik_part = nullptr;
    }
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
    std::lock_guard<std::mutex> lock(scomm_mutex);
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
