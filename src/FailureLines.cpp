#include "FailureLines.h"

#include "ErrorText.h"
#include "KrellixLineThrottle.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

namespace tavik_detail {

namespace {

KrellixLineThrottle& failure_lines()
{
    static KrellixLineThrottle throttle([](const std::string& line) {
        std::fputs(line.c_str(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    });
    return throttle;
}

}  // namespace

void report(const char* message)
{
    failure_lines().line(message);
}

// printf-style, so that the compiler checks every format against its arguments (the
// format attribute in FailureLines.h).
// NOLINTNEXTLINE(cert-dcl50-cpp)
void report_as(const char* kind, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    // The first pass only measures and uses up args, so the second needs the copy. A formatting
    // error gives a negative count, taken as 0: an empty line.
    std::string line(static_cast<size_t>(std::max(std::vsnprintf(nullptr, 0, format, args), 0)), '\0');
    std::vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    va_end(args);
    failure_lines().line(line, kind);
}

void report_errno(const char* message, int error)
{
    report_as(message, "%s: %s", message, error_text(error).c_str());
}

void flush_failure_lines()
{
    failure_lines().flush();
}

}  // namespace tavik_detail
