/*
 * Converts between hex text and octets. parse_hex() walks the text group by group, checking each
 * group whole before appending its octets; to_hex() writes two digits per octet with the separator
 * between them.
 */
#include "Hex.h"

namespace tavik_tools {

namespace {

int digit_value(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool is_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ':' || c == '-';
}

}  // namespace

// On false, `out` still holds the octets of the groups before the bad one.
bool parse_hex(const std::string& text, Octets& out, std::string& error)
{
    out.clear();
    size_t i = 0;
    while (i < text.size()) {
        if (is_separator(text[i])) {
            ++i;
            continue;
        }
        // The prefix counts only at the start of a group: "0A0x0B" fails at the x.
        if (text[i] == '0' && i + 1 < text.size() && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
            i += 2;
        }
        const size_t start = i;
        while (i < text.size() && digit_value(text[i]) >= 0) {
            ++i;
        }
        if (i < text.size() && !is_separator(text[i])) {
            error = std::string("not a hex digit: '") + text[i] + "'";
            return false;
        }
        const size_t digits = i - start;
        // Reached only after a 0x followed by a separator or the end of the text.
        if (digits == 0) {
            error = "0x without digits";
            return false;
        }
        // Groups are never joined, so "A B" is refused and not read as AB.
        if (digits % 2 != 0) {
            error = "odd number of hex digits in \"" + text.substr(start, digits) + "\"";
            return false;
        }
        for (size_t k = start; k < i; k += 2) {
            // "A5" gives 10 << 4 | 5 = 165.
            out.push_back(static_cast<uint8_t>(digit_value(text[k]) << 4 | digit_value(text[k + 1])));
        }
    }
    return true;
}

std::string to_hex(const uint8_t* p, size_t n, const char* separator, bool upper)
{
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string s;
    s.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) {
            s += separator;
        }
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

}  // namespace tavik_tools
