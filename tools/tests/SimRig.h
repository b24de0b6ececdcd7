// scomm-sim as a process on its pseudo-terminals, its two lines opened from
// the service's side: requests written straight in, replies read back with
// time stamps. No service and no bus in between.
#pragma once

#include "Codec.h"
#include "LineEnds.h"
#include "TestSupport.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

namespace scomm_test {

using Clock = std::chrono::steady_clock;
using scomm::Octets;

// The four exchanges of the link, as the service sends them.
struct Request {
    const char* name;
    Octets frame;
};
// Telemetry query, uplink-command query (its reply carries the 5-octet
// telecommand the rig queues), command (8 command octets), downlink frame.
const std::vector<Request>& requests();
extern const char* const kQueuedTelecommand;  // "18 01 C0 2A 00"

struct Exchange {
    bool ok = false;
    size_t reply_octets = 0;    // all read up to the last reply frame's end, noise included
    Clock::time_point written;  // just before the request's write
    Clock::time_point first;    // the first reply octet read
    Clock::time_point last;     // the read that completed the last reply frame
    // Each read: when it returned, and the octets read until then.
    std::vector<std::pair<Clock::time_point, size_t>> reads;
    std::string error;
};

// Lines are opened from the service's side by support/rig/LineEnds.h.

// Writes the request octets at once on `to_unit` and reads `from_unit` until
// `frames` whole reply frames are in, within timeout_ms.
Exchange exchange(int to_unit, int from_unit, const Octets& request, int timeout_ms, size_t frames = 1);

class SimRig {
public:
    // Starts `sim` with --no-config --quiet and `args`, an uplink file of
    // `uplinks` telecommands, and opens both lines raw.
    SimRig(const std::string& sim, const std::vector<std::string>& args, size_t uplinks = 0);
    ~SimRig();
    SimRig(const SimRig&) = delete;
    SimRig& operator=(const SimRig&) = delete;

    bool ready() const { return to_sim_ >= 0 && from_sim_ >= 0; }
    const std::string& error() const { return error_; }
    tavik_test::Child& process() { return *sim_; }

    Exchange exchange(const Octets& request, int timeout_ms, size_t frames = 1)
    {
        return scomm_test::exchange(to_sim_, from_sim_, request, timeout_ms, frames);
    }

    // The telemetry line closed and opened again from the service's side,
    // as a service that is killed and restarted does.
    bool reopen_telemetry();
    // Writes octets on the telemetry line at once, nothing read.
    bool write_request(const Octets& octets)
    {
        return ::write(to_sim_, octets.data(), octets.size()) == static_cast<ssize_t>(octets.size());
    }

private:
    tavik_test::TempDir dir_;
    std::string telemetry_;
    std::unique_ptr<tavik_test::Child> sim_;
    int to_sim_ = -1;    // telemetry line, service side
    int from_sim_ = -1;  // telecontrol line, service side
    std::string error_;
};

// Wire time of n octets at `baud`, 8N1: ten bit times an octet, rounded up
// to the nanosecond.
inline std::chrono::nanoseconds wire_time(size_t octets, int baud)
{
    const long long bits_ns = static_cast<long long>(octets) * 10'000'000'000LL;
    return std::chrono::nanoseconds((bits_ns + baud - 1) / baud);
}

}  // namespace scomm_test
