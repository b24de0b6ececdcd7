/*
 * Text helpers: two escape arbitrary octets for display or JSON, one picks a value out of a
 * key=value line, and one words an errno.
 */
#include "Text.h"

#include <cstdio>
#include <cstring>

namespace tavik_tools {

std::string printable(const std::string& s)
{
    std::string out;
    // As unsigned char, octets from 0x80 up compare above 0x7F and are escaped; a signed char
    // would be negative.
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7F && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            char b[8];
            std::snprintf(b, sizeof b, "\\x%02x", c);
            out += b;
        }
    }
    return out;
}

std::string json_string(const std::string& s)
{
    std::string out = "\"";
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        if (c >= 0x20 && c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // Length of the sequence a lead octet starts; 0 for octets no sequence starts with.
        const size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        // The length check comes first and keeps the loop below inside the string when a sequence
        // is cut off at its end.
        bool valid = n > 0 && i + n <= s.size();
        for (size_t k = 1; valid && k < n; ++k) {
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        }
        if (valid && n == 3) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);  // overlong, surrogates
        }
        // F0 followed by less than 90 is overlong; F4 followed by 90 or more lies beyond U+10FFFF.
        if (valid && n == 4) {
            const unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            valid = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(s, i, n);
            i += n;
            continue;
        }
        char b[8];
        std::snprintf(b, sizeof b, "\\u%04x", c);
        out += b;
        ++i;
    }
    return out + "\"";
}

std::string key_value(const std::string& line, const std::string& key)
{
    const size_t at = line.find(key + "=");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size() + 1;
    // The value ends at a space or newline. Without either, the count is still larger than what
    // remains, and substr takes the rest: key "b" in "a=1 b=22" gives "22".
    return line.substr(from, line.find_first_of(" \n", from) - from);
}

std::string error_text(int error)
{
    char buffer[256];
    // The returned std::string copies the text before `buffer` goes out of scope.
    return ::strerror_r(error, buffer, sizeof buffer);  // GNU: the text, in buffer or static
}

}  // namespace tavik_tools
