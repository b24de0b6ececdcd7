// Invariant checks of the fuzz targets. A broken invariant is named on the
// sanitizer report stream, which libFuzzer keeps open under -close_fd_mask=2,
// and aborts, so that libFuzzer saves the input as a crash.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void fuzz_fail(const char* what, const char* file, int line)
{
    char text[512];
    std::snprintf(text, sizeof text, "invariant broken at %s:%d: %s", file, line, what);
    __sanitizer_report_error_summary(text);
    std::abort();
}

#define FUZZ_REQUIRE(condition) ((condition) ? static_cast<void>(0) : fuzz_fail(#condition, __FILE__, __LINE__))
