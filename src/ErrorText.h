// The system's text for an error number, as strerror gives it, but safe on
// any thread (strerror may keep its text in one buffer for all of them).
#pragma once

#include <cstring>
#include <string>

namespace tavik_detail {

inline std::string error_text(int error)
{
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // GNU: the text, in buffer or static
}

}  // namespace tavik_detail
