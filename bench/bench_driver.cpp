// tavik-bench: round trips, floors, throughput, fan-out and idle cost of
// tavik-service, one measurement a subcommand (tavik-bench --help). Every
// figure goes to the results file as "key value"; `report` prints the table.
#include "Children.h"
#include "Modes.h"

int main(int argc, char** argv)
{
    bench::Options o;
    bool run = false;
    const int status = bench::parse(argc, argv, o, run);
    if (!run) {
        return status;
    }
    using Mode = int (*)(const bench::Options&);
    const struct {
        const char* name;
        Mode run;
        bool owns_children;
    } modes[] = {
        {"report", bench::run_report, false},      {"releases", bench::run_releases, false},
        {"plot", bench::run_plot, false},          {"pong", bench::run_pong, false},
        {"reader", bench::run_reader, false},      {"floor", bench::run_floor, true},
        {"pty-floor", bench::run_pty_floor, true}, {"service", bench::run_service, true},
        {"blocks", bench::run_blocks, true},       {"ddsperf", bench::run_ddsperf, true},
        {"paced", bench::run_paced, true},         {"fanout", bench::run_fanout, true},
        {"stalled", bench::run_stalled, true},     {"misaddressed", bench::run_misaddressed, true},
        {"idle", bench::run_idle, true},
    };
    for (const auto& m : modes) {
        if (o.mode != m.name) {
            continue;
        }
        if (m.owns_children) {
            bench::end_children_on_signal();
        }
        const int rc = m.run(o);
        bench::stop_all();
        return rc;
    }
    return 2;
}
