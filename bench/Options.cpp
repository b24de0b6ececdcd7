/*
 * Turns the command line into one filled Options and tells the caller whether there is a
 * measurement to run. parse registers each subcommand with options bound by reference to fields of
 * the same Options, so CLI11 writes the values straight into it. Several subcommands share a field
 * such as n or seconds, which does not clash because exactly one subcommand is accepted a run.
 * After parsing come the steps CLI11's checks do not cover: program paths made absolute, dependent
 * defaults filled in, and the order of the fan-out steps checked.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>

namespace bench {

namespace {

void add_common(CLI::App* c, Options& o)
{
    // Required, so a subcommand that goes through this helper cannot start without a results file;
    // pong, reader, report, releases and plot do not use it.
    c->add_option("--out", o.out, "results file (\"key value\" lines, appended)")->required();
    // The folder must already exist when given. When left out, the field stays empty and parse
    // turns it into the current folder at the end.
    c->add_option("--dir", o.dir, "working folder for the children's files")->check(CLI::ExistingDirectory);
}

void add_samples(CLI::App* c, Options& o)
{
    c->add_option("--samples", o.samples, "folder for every round trip, one file a figure")
        ->check(CLI::ExistingDirectory);
}

void add_domain(CLI::App* c, Options& o)
{
    // capture_default_str copies the field's present value into the help text, so the Options
    // passed in must hold its defaults before parse is called.
    c->add_option("--domain", o.domain, "DDS domain")->check(CLI::Range(0L, 200L))->capture_default_str();
}

CLI::Option* add_count(CLI::App* c, const std::string& name, long& value, const std::string& what)
{
    // Zero is refused here. Options where 0 means none, such as the throughput --seconds of
    // service or --blocks of fanout, are therefore registered with a Range of their own instead of
    // through this helper.
    return c->add_option(name, value, what)->check(CLI::Range(1L, 10000000L))->capture_default_str();
}

}  // namespace

int parse(int argc, char** argv, Options& o, bool& run)
{
    // Cleared first, so that every early return leaves the caller with nothing to run. The status
    // alone cannot tell: --help and a good command line both return 0.
    run = false;
    CLI::App app{"tavik-bench: round trips, floors, throughput, fan-out and idle cost of tavik-service. "
                 "Run by scripts/bench, which prints the table."};
    // Exactly one subcommand, which is what makes taking the front of the parsed list further down
    // valid.
    app.require_subcommand(1);

    auto* floor = app.add_subcommand("floor", "DDS ping-pong without the service (spawns its far end)");
    add_common(floor, o);
    add_count(floor, "--n", o.n, "round trips per request");
    floor->add_option("--filter", o.filter, "content filter on dest")
        ->check(CLI::IsMember({"none", "krellix"}))
        ->capture_default_str();
    add_domain(floor, o);
    add_samples(floor, o);

    auto* pong = app.add_subcommand("pong", "the far end of the DDS floor");
    pong->add_option("--filter", o.filter, "content filter on dest")->check(CLI::IsMember({"none", "krellix"}));
    add_domain(pong, o);

    auto* pty = app.add_subcommand("pty-floor", "the request and reply octets through a pseudo-terminal pair");
    add_common(pty, o);
    add_count(pty, "--n", o.n, "round trips per request");
    add_samples(pty, o);

    auto* service = app.add_subcommand("service", "round trips and throughput through tavik-service, unit at once");
    add_common(service, o);
    service->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    add_count(service, "--n", o.n, "round trips per request");
    service->add_option("--seconds", o.seconds, "throughput run, 0 for none")->check(CLI::Range(0L, 3600L));
    add_samples(service, o);

    auto* blocks = app.add_subcommand(
        "blocks",
        "the floors (DDS without and with the filter, pty pair) and the service in alternating blocks, "
        "then the service's throughput");
    add_common(blocks, o);
    blocks->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    add_count(blocks, "--blocks", o.blocks, "blocks, each with n round trips of every request on every path");
    add_count(blocks, "--n", o.n, "round trips per request, path and block");
    blocks->add_option("--seconds", o.seconds, "throughput run, 0 for none")->check(CLI::Range(0L, 3600L));
    add_samples(blocks, o);

    auto* ddsperf = app.add_subcommand("ddsperf", "Cyclone DDS's ddsperf ping-pong (reliable, keep-last-1)");
    add_common(ddsperf, o);
    // Unlike the throughput runs, this duration goes through add_count and so is at least 1; idle
    // does the same.
    add_count(ddsperf, "--seconds", o.seconds, "pinging time");
    ddsperf->add_option("--port-base", o.port_base, "Cyclone DDS's port base, loopback only")
        ->required()
        ->check(CLI::Range(1024L, 65000L));

    auto* paced = app.add_subcommand("paced", "the same against scomm-sim --pace at a line rate");
    add_common(paced, o);
    paced->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    paced->add_option("--sim", o.sim, "scomm-sim")->required()->check(CLI::ExistingFile);
    paced->add_option("--baud", o.baud, "line rate")->check(CLI::Range(300L, 4000000L));
    add_count(paced, "--n", o.n, "round trips per request");
    add_count(paced, "--n-telemetry", o.n_telemetry, "round trips of telemetry forwarding");
    paced->add_option("--seconds", o.seconds, "throughput run, 0 for none")->check(CLI::Range(0L, 3600L));

    auto* fanout = app.add_subcommand(
        "fanout", "round trips and throughput with further readers of the service's publications, and one slow one");
    add_common(fanout, o);
    fanout->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    add_count(fanout, "--n", o.n, "round trips per request and step");
    fanout->add_option("--seconds", o.seconds, "throughput run of each step, 0 for none")->check(CLI::Range(0L, 3600L));
    // The comma splits one argument into steps: --readers 1,5,10 gives three. Values given replace
    // the default 1,10 and do not add to it.
    fanout->add_option("--readers", o.readers, "further readers, one step each (ascending)")
        ->delimiter(',')
        ->check(CLI::Range(1L, 100L))
        ->capture_default_str();
    fanout->add_option("--slow-ms", o.slow_ms, "the slow reader takes one sample this often")
        ->check(CLI::Range(1L, 10000L))
        ->capture_default_str();
    // The same option name as in the blocks subcommand but another field: fan_blocks defaults to
    // 0, so a plain fanout runs no alternating rounds, whereas blocks defaults to 10.
    fanout
        ->add_option("--blocks", o.fan_blocks,
                     "then this many rounds of blocks alternating none / the most further readers / the slow "
                     "reader; ratios are the medians of the rounds' ratios (0: none)")
        ->check(CLI::Range(0L, 100L))
        ->capture_default_str();
    add_count(fanout, "--block-n", o.block_n, "round trips per request in a block");
    fanout->add_option("--block-seconds", o.block_seconds, "throughput run in a block, 0 for none")
        ->check(CLI::Range(0L, 60L))
        ->capture_default_str();

    add_samples(fanout, o);

    auto* reader = app.add_subcommand("reader", "a reader of what the service publishes (a ground console)");
    reader->add_option("--take-every-ms", o.take_every_ms, "one sample this often; 0: as they come")
        ->check(CLI::Range(0L, 10000L));
    reader->add_flag("--print-each", o.print_each, "a line for every sample taken, not only the first");
    // Registered directly and not through add_domain, since the range here is wider: up to 232
    // instead of 200.
    reader->add_option("--domain", o.domain, "the DDS domain it reads: the service's, or a floor's")
        ->check(CLI::Range(0L, 232L));

    auto* stalled = app.add_subcommand("stalled", "what a stopped reader costs the peer's telemetry queries");
    add_common(stalled, o);
    stalled->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    add_count(stalled, "--queries", o.queries, "queries one after another in each half of a pair");
    add_count(stalled, "--pairs", o.pairs, "pairs without and with the stopped reader");

    auto* misaddressed = app.add_subcommand(
        "misaddressed", "a telemetry query right after a message to a destination nobody reads, and alone");
    add_common(misaddressed, o);
    misaddressed->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    add_count(misaddressed, "--pairs", o.pairs, "queries alone and after such a message, one pair each");

    auto* idle = app.add_subcommand("idle", "the service's and a bare participant's idle cost");
    add_common(idle, o);
    idle->add_option("--service", o.service, "tavik-service")->required()->check(CLI::ExistingFile);
    idle->add_option("--bare", o.bare, "tavik-bench-bare")->required()->check(CLI::ExistingFile);
    add_count(idle, "--seconds", o.seconds, "idle time measured");

    auto* report = app.add_subcommand("report", "prints the table of one run");
    // Positional, so the order matters: the first file is the run on all cores, the second the one
    // on two cores. releases and plot fill the same results vector, plot with folders instead of
    // files.
    report->add_option("results", o.results, "results of all cores [and of two cores]")
        ->required()
        ->expected(1, 2)
        ->check(CLI::ExistingFile);
    report->add_option("--two-cores", o.two_cores, "the two cores of the second results, as taskset names them");

    auto* releases = app.add_subcommand("releases", "prints the figures of two runs (two releases) side by side");
    releases->add_option("results", o.results, "results of A and B [and of A and B on two cores]")
        ->required()
        ->expected(2, 4)
        ->check(CLI::ExistingFile);
    // Split at semicolons, so a label may itself contain commas or spaces. Exactly two are
    // expected once the option is given; without it the vector stays empty.
    releases->add_option("--labels", o.labels, "what A and B are")->delimiter(';')->expected(2);
    releases->add_option("--two-cores", o.two_cores, "the two cores, as taskset names them");

    auto* plot = app.add_subcommand("plot", "writes the round-trip CDFs as gnuplot data and script");
    plot->add_option("samples", o.results, "samples folders: all cores [, two cores]")
        ->required()
        ->expected(1, 2)
        ->check(CLI::ExistingDirectory);
    plot->add_option("--picture", o.picture, "the image gnuplot is to write (PNG)")->required();
    plot->add_option("--two-cores", o.two_cores, "the two cores of the second folder");

    try {
        // CLI11 reports --help by an exception derived from ParseError as well, so the handler
        // below serves both cases: app.exit prints the help or the error and returns the matching
        // status, 0 for help.
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    // The subcommand's name, as registered above, becomes the mode; renaming a subcommand changes
    // this string too.
    o.mode = app.get_subcommands().front()->get_name();
    // The children run in --dir: programs by absolute path.
    for (std::string* program : {&o.service, &o.sim, &o.bare}) {
        // A subcommand that does not take this program leaves its path empty, and there is nothing
        // to resolve.
        if (program->empty()) {
            continue;
        }
        // Resolved against the folder the benchmark was started in, so a relative path such as
        // build/tavik-service still names the same file after a change of folder. It also follows
        // symbolic links.
        char* absolute = ::realpath(program->c_str(), nullptr);
        // Null means the path could not be resolved; the path then stays as typed.
        if (absolute != nullptr) {
            *program = absolute;
            // realpath allocated the result with malloc because it was given no buffer, so it is
            // released here once the string has its own copy.
            std::free(absolute);
        }
    }
    // A negative count can only be the default -1, since add_count accepts nothing below 1. This
    // has to follow the parsing, when n is final: --n 500 without --n-telemetry gives 500 for
    // both.
    if (o.n_telemetry < 0) {
        o.n_telemetry = o.n;
    }
    // Children's file paths are built from this folder, so an empty value becomes the current one.
    if (o.dir.empty()) {
        o.dir = ".";
    }
    // Compares each step with the one before, hence the start at 1; a single step always passes.
    // Equal steps are refused too: 1,10,10 stops at i = 2 because 10 is not above 10.
    for (size_t i = 1; i < o.readers.size(); ++i) {
        if (o.readers[i] <= o.readers[i - 1]) {
            std::fprintf(stderr, "--readers: each step above the one before\n");
            // The same kind of return as a parse error: nonzero, with run still false.
            return 2;
        }
    }
    // Set only here, after the last check, so a true value means that every field has been parsed
    // and adjusted.
    run = true;
    return 0;
}

}  // namespace bench
