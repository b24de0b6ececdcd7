// The floors' parts that other measurements take along: the link's octets
// through a pseudo-terminal pair, and the DDS floor's far end as a child.
#pragma once

#include "Options.h"
#include "Peer.h"
#include "Process.h"

#include <memory>

namespace bench {

// The DDS floors' domains, beside the service's 0: no peer hears another's
// requests.
constexpr long kFloorDomain = 1;
constexpr long kFilteredFloorDomain = 2;

// The request and reply octets through a pseudo-terminal pair, the service's
// end set up as the service sets it up: write the request, select, read to
// the reply's end; the unit answers at once on the other end.
class PtyFloor {
public:
    PtyFloor() = default;
    PtyFloor(const PtyFloor&) = delete;
    PtyFloor& operator=(const PtyFloor&) = delete;
    ~PtyFloor();
    // False (and said why) when the pairs could not be opened.
    bool open();
    // q's octets n times after `warm_up` more: each round trip to the reply
    // read into `full`, to the unit's reply written into `to_reply`.
    void measure(const Request& q, long n, long warm_up, std::vector<int64_t>& full, std::vector<int64_t>& to_reply);

private:
    Pty telemetry_, telecontrol_;
    int write_fd_ = -1, read_fd_ = -1;
    std::unique_ptr<LineWorker> unit_;
};

// The DDS floor's far end (tavik-bench pong) in `dir`, on `domain`.
tavik_tools::Process& spawn_pong(const std::string& filter, long domain, const std::string& dir);

}  // namespace bench
