// scomm-sim's command line: what each option means, its check, and the
// --help text, all from one table of options (CLI11).
#pragma once

#include "Unit.h"

#include <string>
#include <vector>

namespace scomm_sim {

struct Options {
    std::string config = "Tavik.json";
    bool config_given = false;
    bool no_config = false;
    std::string telemetry_link, telecontrol_link;
    std::string telemetry_device, telecontrol_device;
    int baud = 115200;
    bool pace = false;
    // Paced: what of a frame is not yet through when the service closes the
    // telemetry line (killed, stopped, reopening) never arrives.
    bool cut_on_close = false;
    // Each bit on either line flipped with this probability (0: none).
    double bit_errors = 0;
    std::vector<scomm::Octets> uplinks;
    std::string uplink_file;
    scomm::FaultOptions faults;
    // Every reply, after any --delay, waits for SIGUSR1 before it goes out:
    // a test lets it out once the service's wait is known to be over.
    bool hold_replies = false;
    std::string log_file;
    std::string pcap_file;
    bool quiet = false;
};

struct Parsed {
    enum class Outcome { run, help, usage_error };
    Outcome outcome = Outcome::run;
    // The help text (help), or the error line without "scomm-sim: " (usage_error).
    std::string text;
};

// Reads argv[1..argc-1] into `o`: every value checked, nothing taken from a
// prefix of a number.
Parsed parse_options(int argc, const char* const* argv, Options& o);

// What --help prints.
std::string usage();

}  // namespace scomm_sim
