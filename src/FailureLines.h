// Failure lines on standard error, one each. A unit or a peer can provoke one
// on every request or every read: each kind is throttled (KrellixLineThrottle),
// so that none of them can flood the journal.
#pragma once

namespace tavik_detail {

void report(const char* message);
// One line whose details vary; `kind` names it for the throttle.
void report_as(const char* kind, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The message, ": " and the system's text for `error`, as perror prints them.
void report_errno(const char* message, int error);
// Summaries of repeated lines whose window has ended; never waits.
void flush_failure_lines();

}  // namespace tavik_detail
