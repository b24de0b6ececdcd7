// The four device transactions, each one request frame and one reply wait
// of 100 ms. They do not read the replies themselves: the reply dispatch
// acts on whatever frame comes; they look at how the wait ended and keep
// their share of the link statistics.
#include "Transactions.h"

#include "FailureLines.h"
#include "SerialLines.h"
#include "Tavik.h"

#include <termios.h>

namespace tavik_detail {

namespace {

// A wait that the orderly stop ended before anything came is no failure of
// the unit: the transaction ends without counting it or saying so.
bool cut_short_by_stop(const ExchangeResult& r)
{
    return r.exchange == Exchange::waited && r.wait.outcome == WaitOutcome::stopped;
}

}  // namespace

// Octets came: what the transactions count as a reply, whether or not the
// parser took a frame from them (a rejected reply counts too).
bool octets_came(const ExchangeResult& result)
{
    return result.exchange == Exchange::waited && octets_came(result.wait);
}

bool wait_failed(const ExchangeResult& result)
{
    return result.exchange != Exchange::waited || wait_failed(result.wait);
}

ExchangeResult send_and_wait(uint8_t type, uint16_t length, const uint8_t* data, int timeout_ms, ReplySink& sink)
{
    if (S_COMM_ON_OFF != 1) {
        report("S_COMM is not available");
        return {Exchange::unavailable, {}};
    }
    if (telemetry_fd() < 0 || telecontrol_fd() < 0) {
        report("Serial ports not initialized");
        return {Exchange::lines_closed, {}};
    }
    // Whatever the unit sent before this request does not answer it.
    ::tcflush(telecontrol_fd(), TCIFLUSH);
    S_UART_TELEMETRY_SEND(type, length, data);
    return {Exchange::waited, reply_wait(timeout_ms, sink)};
}

int exchange_value(const ExchangeResult& result)
{
    return wait_failed(result) ? -1 : result.wait.octets;
}

bool command_fits(size_t n)
{
    if (n <= SCOMM_MAX_COMMAND) {
        return true;
    }
    report_as("Command too long", "Command too long: %zu octets (at most %u)", n,
              static_cast<unsigned>(SCOMM_MAX_COMMAND));
    return false;
}

}  // namespace tavik_detail

using namespace tavik_detail;

size_t scomm_encode_frame(uint8_t type, uint16_t length, const uint8_t* data)
{
    return scomm_encode_frame_into(S_Telem_Data, sizeof S_Telem_Data, type, length, data);
}

void S_UART_TELEMETRY_SEND(uint8_t type, uint16_t length, const uint8_t* data)
{
    const size_t frame_size = scomm_encode_frame(type, length, data);
    if (frame_size == 0) {
        report_as("Frame too long", "Frame too long: %u data octets (at most %u)", static_cast<unsigned>(length),
                  static_cast<unsigned>(SCOMM_MAX_TX_DATA));
        return;
    }
    if (telemetry_fd() < 0) {
        return;
    }
    write_frame(S_Telem_Data, frame_size);
}

int S_UART_SEND_AND_WAIT(uint8_t type, uint16_t length, const uint8_t* data, int timeout_ms)
{
    return exchange_value(send_and_wait(type, length, data, timeout_ms, bus_replies()));
}

void send_S_COMM_Cmder(const uint8_t* data, uint16_t n)
{
    if (S_COMM_ON_OFF != 1) {
        report("S_COMM is not available");
        return;
    }
    if (!command_fits(n)) {
        return;
    }
    ++sendCmderCnt;
    uint8_t packet[SCOMM_PACKET_SIZE];
    const size_t packet_size = scomm_build_command_packet(packet, data, n);
    const ExchangeResult r = send_and_wait(SCOMM_TYPE_COMMAND, static_cast<uint16_t>(packet_size), packet,
                                           SCOMM_REPLY_TIMEOUT_MS, bus_replies());
    if (cut_short_by_stop(r)) {
        return;
    }
    if (octets_came(r)) {
        ++sendCmderSuccessCnt;  // the execution report, if it says executed, adds one more
    } else {
        ++sendCmderErrCnt;
        report("Command timeout (100ms)");
    }
}

void Get_S_COMM_Telemetry_Data()
{
    if (S_COMM_ON_OFF != 1) {
        return;
    }
    const ExchangeResult r =
        send_and_wait(SCOMM_TYPE_TELEMETRY_QUERY, 1, &cmderPadding, SCOMM_REPLY_TIMEOUT_MS, bus_replies());
    if (cut_short_by_stop(r)) {
        return;
    }
    if (octets_came(r)) {
        sendGetSelfTelemCmderCnt = 0;
        return;
    }
    // The streak wraps at 256 like every counter: three more failures are
    // then silent before the line comes again.
    ++sendGetSelfTelemCmderCnt;
    if (sendGetSelfTelemCmderCnt > 2) {
        report("Multiple telemetry queries failed");
    }
}

void Get_S_COMM_UP_CMD()
{
    if (S_COMM_ON_OFF != 1) {
        return;
    }
    const ExchangeResult r =
        send_and_wait(SCOMM_TYPE_UPLINK_QUERY, 1, &cmderPadding, SCOMM_REPLY_TIMEOUT_MS, bus_replies());
    // Unlike the telemetry query, a wait that read nothing (0) is no failure.
    if (wait_failed(r) && !cut_short_by_stop(r)) {
        report("Uplink command query timeout");
    }
}

void Send_Telemetry_From_S(const uint8_t* data, uint16_t length)
{
    if (S_COMM_ON_OFF != 1) {
        return;
    }
    ++sendTelemCnt;
    // No flush of pending input: acknowledgements that came late are
    // dispatched in this wait.
    S_UART_TELEMETRY_SEND(SCOMM_TYPE_DOWNLINK_TELEMETRY, length, data);
    reply_wait(SCOMM_REPLY_TIMEOUT_MS, bus_replies());
}
