// The three real processes for fault tests: scomm-sim (the unit, faults
// injected at the line), tavik-service, and tavik-peer runs on the bus.
#pragma once

#include "TestSupport.h"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavik_faults {

// "Link statistics: name=value ..." as a map; empty if the line is absent.
std::map<std::string, int> parse_statistics(const std::string& stdout_text);

// Occurrences of `needle` in `text`.
int occurrences(const std::string& text, const std::string& needle);

// Whether `lines` failure lines fit a counter of `counted` events: one line
// each, until the service's throttle of repeated lines lets no more of a kind
// through (KrellixLineThrottle::kBurst in a window); the rest are summed up
// once the window is over.
bool lines_fit_count(int lines, int counted);

// One logged receive of the simulator: seconds since its start and the
// request type name (telemetry-query, command, ...).
struct Received {
    double at = 0;
    std::string kind;
};

struct PeerRun {
    int status = -1;
    std::string out, err;
    int replies = 0;  // JSON lines with a 40-octet telemetry reply
};

class Rig {
public:
    // Starts scomm-sim with `sim_args` (plus --log) in a fresh directory and
    // the service on the Tavik.json it writes. "{dir}" in an argument stands
    // for that directory.
    explicit Rig(const std::vector<std::string>& sim_args);
    ~Rig();

    const std::string& dir() const { return dir_.path(); }
    tavik_test::Child& service() { return *service_; }
    tavik_test::Child& sim() { return *sim_; }

    // A further simulator on the same directory (after the first one died).
    void start_sim(const std::vector<std::string>& sim_args, const std::string& log_name);
    // SIGKILL, as on an unplugged unit; its link paths are removed.
    void kill_sim();

    std::vector<Received> received(const std::string& log_name = "sim.log") const;
    int received_count(const std::string& kind, const std::string& log_name = "sim.log") const;
    std::string sim_log(const std::string& log_name = "sim.log") const;
    // Waits until the simulator has logged nothing new for `quiet_ms`: longer
    // than a request's longest wait (0.1 s, then 0.5 s of silence after a
    // rejected frame), so that nothing is still queued at the service.
    void wait_quiet(int quiet_ms = 1200, const std::string& log_name = "sim.log") const;

    // --hold-replies: the replies the simulator holds, and lets out on
    // SIGUSR1. Lets out every one held and waits (within wait_ms) until it
    // has been written; false if one was not. Nothing held: true at once.
    int held_replies(const std::string& log_name = "sim.log") const;
    bool release_held_replies(int wait_ms, const std::string& log_name = "sim.log");

    PeerRun peer(const std::vector<std::string>& args, int wait_ms);
    // Several peers at once (each its own participant), waited for together.
    std::vector<PeerRun> peers(const std::vector<std::vector<std::string>>& runs, int wait_ms);

    // SIGUSR1 and the line it prints; empty map if none came.
    std::map<std::string, int> statistics();
    // SIGTERM: the exit status (0 expected).
    int stop_service();

private:
    tavik_test::TempDir dir_;
    std::unique_ptr<tavik_test::Child> sim_;
    std::vector<std::string> sim_links_;  // --telemetry-link, --telecontrol-link of the running simulator
    std::unique_ptr<tavik_test::Child> service_;
    std::unique_ptr<tavik_test::Child> listener_;
};

}  // namespace tavik_faults
