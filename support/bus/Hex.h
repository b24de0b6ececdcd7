// Hex text of octet strings, shared by the two operator tools.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tavik_tools {

using Octets = std::vector<uint8_t>;

// Parses hex octets. Blanks, ',', ':' and '-' separate groups; a group may
// carry a 0x prefix and holds an even number of digits ("0A0B" is two octets).
// False, with `error` set, on anything else.
bool parse_hex(const std::string& text, Octets& out, std::string& error);

// "0A 0B 0C" (separator " "), or "0a0b0c" with an empty separator and lower case.
std::string to_hex(const uint8_t* p, size_t n, const char* separator = " ", bool upper = true);
inline std::string to_hex(const Octets& o, const char* separator = " ", bool upper = true)
{
    return to_hex(o.data(), o.size(), separator, upper);
}

}  // namespace tavik_tools
