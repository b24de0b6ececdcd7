// The measurements of tavik-bench, one a subcommand (see Options.h).
#pragma once

#include "Options.h"

namespace bench {

// Entry points, one a subcommand, that take the already parsed options by const reference and
// return an int; run_misaddressed, for one, returns 0 only when the service stopped with status 0
// and lost is 0.
int run_pong(const Options& o);
int run_floor(const Options& o);
int run_pty_floor(const Options& o);
int run_service(const Options& o);
int run_blocks(const Options& o);
int run_ddsperf(const Options& o);
int run_paced(const Options& o);
int run_fanout(const Options& o);
int run_reader(const Options& o);
int run_stalled(const Options& o);
int run_misaddressed(const Options& o);
int run_idle(const Options& o);
int run_report(const Options& o);
int run_releases(const Options& o);
int run_plot(const Options& o);

}  // namespace bench
