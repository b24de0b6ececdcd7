/*
 * Writes the timed log lines and the error messages; a Log stays silent until to() gives it a
 * file.
 */
#include "Log.h"

#include <cstdarg>

namespace scomm_sim {

Log::~Log()
{
    if (out_ != nullptr && out_ != stdout) {
        std::fclose(out_);
    }
}

// The caller's text carries no line feed, since one is added here, and each call costs a flush.
void Log::line(const char* fmt, ...)
{
    if (out_ == nullptr) {
        return;
    }
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(out_, "%10.3f ", s);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(out_, fmt, ap);
    va_end(ap);
    std::fputc('\n', out_);
    std::fflush(out_);
}

void fail(const char* fmt, ...)
{
    std::fputs("scomm-sim: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
}

}  // namespace scomm_sim
