// Tavik: hardware service between the on-board bus and the S-COMM unit.
//
// The S-COMM unit hangs on two serial lines: link frames go out on the
// telemetry port, the unit's replies come back on the telecontrol port.
// Every exchange is one request frame and one reply wait, serialized by one
// lock held by the bus request handlers for the whole request.
#pragma once

#include "LinkCodec.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Krellix;

// ---------------------------------------------------------------- entry unit

// Line scanner for Tavik.json: one key per line, not a JSON parser.
// Always sets the three outputs (defaults first); false when the file could
// not be opened.
bool read_config_simple(const char* path, std::string& telecontrol_port, std::string& telemetry_port,
                        int32_t& baudrate);

// Termination handler: stores 0 into g_running and nothing else.
void signal_handler(int signum);

// ------------------------------------------------------------- link state

// 1: both lines are open and the unit may be addressed; anything else: not.
// Written under the handlers' lock (a lost line clears it) and read by main
// once after start, while requests may already run: an atomic octet.
extern std::atomic<uint8_t> S_COMM_ON_OFF;
static_assert(std::atomic<uint8_t>::is_always_lock_free, "the availability flag is one plain octet");

// Run flag of the main loop. Stored into from a signal handler on any thread
// and read afresh on every test of the loop, hence a lock-free atomic.
extern std::atomic<int32_t> g_running;
static_assert(std::atomic<int32_t>::is_always_lock_free, "the run flag must be safe to store from a signal handler");

// Single data octet of the two query frames.
extern const uint8_t cmderPadding;

// The peer's identity ("Quenta_Node"), named for where it is used: the
// destination of everything this service publishes, and the only sender
// whose requests are served.
extern const char* fastdds_dest;

// The link's buffers, by their names of the interface:
extern uint8_t S_Telem_Data[SCOMM_BUFFER_SIZE];   // the outbound frame buffer, every frame the service writes
extern uint8_t S_Telec1_Data[SCOMM_BUFFER_SIZE];  // the inbound frame working buffer, from a header on
extern uint8_t S_TELE[SCOMM_TELE_SIZE];           // the unit's housekeeping snapshot, the last one received

// Link statistics: one octet each, wrapping from 255 to 0.
extern uint8_t sendCmderCnt;
extern uint8_t sendCmderSuccessCnt;
extern uint8_t sendCmderErrCnt;
extern uint8_t sendTelemCnt;
extern uint8_t sendTelemSuccessCnt;
extern uint8_t sendGetSelfTelemCmderCnt;
extern uint8_t scommHeaderErrCnt;
extern uint8_t scommCheckErrCnt;
extern uint8_t scommResIDErrCnt;

// ------------------------------------------------------ lifecycle and lines

void start_scomm_service(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate);
void stop_scomm_service();
// 0 when both lines are open (attribute failures included), -1 otherwise.
int scomm_uart_init(const char* telecontrol_port, const char* telemetry_port, int32_t baudrate);

// ------------------------------------------------------------ link frames
//
// The codec itself (LinkCodec.h) keeps no state; this one writes the frame
// into the outbound frame buffer, as the frame writer sends it.

// Encodes one link frame at the start of S_Telem_Data (zeroed first) and
// returns its size, length + 6. Returns 0 and encodes nothing when the data
// would not fit the buffer (more than 506 octets).
size_t scomm_encode_frame(uint8_t type, uint16_t length, const uint8_t* data);

// ---------------------------------------------------- reply wait, transactions

// Waits up to timeout_ms for the first reply octet (counted from when the
// last frame written has left the line), then reads until a frame
// is taken, the line is silent for 0.5 s or 512 octets are held.
// -1 on time-out, closed port or system error; otherwise the octets read.
int scomm_read_with_select(int timeout_ms);

// Writes one frame on the telemetry line and returns once it has left the
// line (or at the write's deadline, with a failure line).
void S_UART_TELEMETRY_SEND(uint8_t type, uint16_t length, const uint8_t* data);
int S_UART_SEND_AND_WAIT(uint8_t type, uint16_t length, const uint8_t* data, int timeout_ms);

void send_S_COMM_Cmder(const uint8_t* data, uint16_t n);
void Get_S_COMM_Telemetry_Data();
void Get_S_COMM_UP_CMD();
void Send_Telemetry_From_S(const uint8_t* data, uint16_t length);

// ------------------------------------------------------------ bus endpoint

// The one bus participant (its name on the bus is "S_Vorhal_Station"; the
// identity in the messages is servername).
extern Krellix* Tavik_part;
extern const std::string servername;      // "Vorhal_Node": this service's identity on the bus
extern const std::string topic_name_cmd;  // "Command"
extern const std::string topic_name_tlm;  // "Telemetry"

void Tavik_init(uint8_t domain, std::string participant_name);
void Tavik_command_Pub(const uint8_t* data, std::string dest, uint16_t length);
void Tavik_telemetry_Pub(const uint8_t* data, std::string dest, uint16_t length);
void TavikWriteLog(const std::string& text);

// ---------------------------------------------------------- request handlers
//
// A request from anyone but the peer is refused. A line found gone during a
// request (EIO, ENXIO, ENODEV, EBADF) takes both lines down at its end; later
// requests try to open them again, at most once per second.

void command_callback(std::string source, std::string dest, std::string message_type, std::string extra1,
                      std::string extra2, std::vector<uint8_t>& payload);
void telemetry_callback(std::string source, std::string dest, std::string message_type, std::string extra1,
                        std::string extra2, std::vector<uint8_t>& payload);

// One line on standard output with every link statistics counter by name,
// read under the lock that the handlers hold.
void print_link_statistics();

// ------------------------------------------------------------ supervision

// How long the request in progress has been running (from taking the lock),
// in milliseconds; 0 when none is. The run loop's watchdog reads it.
int64_t scomm_request_age_ms();

// Whether the bus endpoint is whole: the participant, both writers and both
// filtered readers. If not, `failure` (if given) gets the first failure.
bool Tavik_ready(std::string* failure = nullptr);

// Prints the summaries of repeated failure lines whose window has ended.
void scomm_flush_repeated_lines();
