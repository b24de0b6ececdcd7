// The text of tavik-peer --help.
#pragma once

namespace tavik_peer {

extern const char* const kUsageText;

}  // namespace tavik_peer
