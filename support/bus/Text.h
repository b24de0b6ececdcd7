// Showing text that came from other processes (bus names and types).
#pragma once

#include <cstdio>
#include <string>

namespace tavik_tools {

// Printable ASCII as it is; backslash, double quote and everything else as \xHH.
std::string printable(const std::string& s);

// A JSON string literal, quotes included. Valid UTF-8 passes through; '"'
// and '\' are escaped; control characters and octets that are not valid
// UTF-8 become \u00XX, so the output is valid JSON whatever came in.
std::string json_string(const std::string& s);

// The system's text for an error number, as strerror gives it, but safe on
// any thread (strerror may keep its text in one buffer for all of them).
std::string error_text(int error);

// The value of KEY=VALUE in a line of such words ("" when it has none): up
// to the next blank or line end.
std::string key_value(const std::string& line, const std::string& key);

// printf into a string, of any length.
template <class... Args>
std::string format(const char* pattern, Args... args)
{
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    if (n <= 0) {
        return "";
    }
    std::string s(static_cast<size_t>(n), '\0');
    std::snprintf(s.data(), s.size() + 1, pattern, args...);
    return s;
}

}  // namespace tavik_tools
