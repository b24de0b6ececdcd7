// How tavik-peer prints a message it received.
#pragma once

#include "BusPeer.h"

namespace tavik_peer {

// One line (a hex dump below it when the payload is longer than 16 octets),
// or one JSON object a line; flushed.
void print_message(const tavik_tools::BusMessage& m, bool json);

}  // namespace tavik_peer
