// The device transactions' inner layer: a request frame and its reply wait,
// with the outcome typed.
#pragma once

#include "ReplyWait.h"

#include <cstddef>
#include <cstdint>

namespace tavik_detail {

// Why a send-and-wait did not get to its wait, or how its wait ended.
enum class Exchange {
    unavailable,   // the unit may not be addressed (reported)
    lines_closed,  // a line is not open (reported)
    waited,        // the frame went out (or its write failed, reported) and the wait ran
};
struct ExchangeResult {
    Exchange exchange = Exchange::waited;
    WaitResult wait;
};

// Discards stale input on the telecontrol line, writes one frame, waits;
// what the reply passes on goes to `sink`.
ExchangeResult send_and_wait(uint8_t type, uint16_t length, const uint8_t* data, int timeout_ms, ReplySink& sink);

// Octets came in its wait; the wait did not get to the line, or read nothing.
bool octets_came(const ExchangeResult& result);
bool wait_failed(const ExchangeResult& result);

// The value S_UART_SEND_AND_WAIT returns for it.
int exchange_value(const ExchangeResult& result);

// A command that would not fit the command packet (more than 56 octets) is
// refused as a whole, with one line, before anything is counted or written.
bool command_fits(size_t n);

}  // namespace tavik_detail
