// The command line of tavik-bench: one subcommand a measurement, each with
// the options it takes (CLI11, one table for parsing, checks and --help).
#pragma once

#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string mode;
    std::string out;      // the results file, "key value" lines, appended
    std::string dir;      // working folder: configuration, logs of the children
    std::string samples;  // folder for every sample of each figure (pictures); "" none
    long n = 1000;
    long n_telemetry = -1;  // -1: as n
    long seconds = 10;
    std::string filter = "none";
    long domain = 0;     // floor, pong: the DDS domain of the floor
    long blocks = 10;    // blocks: floor and service alternating, n each
    long port_base = 0;  // ddsperf: Cyclone DDS's port base
    std::string service, sim, bare;
    long baud = 115200;
    std::vector<long> readers{1, 10};  // fan-out: further readers, in steps
    long slow_ms = 100;                // the slow reader takes one sample this often
    long fan_blocks = 0;               // fan-out: alternating blocks after the steps, 0 none
    long block_n = 200;                // fan-out: round trips per request in a block
    long block_seconds = 2;            // fan-out: throughput run in a block
    long take_every_ms = 0;            // reader: 0 takes as fast as it comes
    bool print_each = false;           // reader: a line for every sample taken
    long queries = 200, pairs = 3;     // stalled reader
    std::vector<std::string> results;  // report: all cores [, two cores]; releases: A, B [, A two, B two]
    std::string two_cores;             // report, plot: the two cores' names
    std::vector<std::string> labels;   // releases: what A and B are
    std::string picture;               // plot: the image to write
};

// 0: parsed, run; otherwise the exit status (0 after --help, 2 on a mistake).
int parse(int argc, char** argv, Options& options, bool& run);

}  // namespace bench
