// Through the service: the unit answering at once on pseudo-terminals, and
// scomm-sim paced at a line rate.
#include "Children.h"
#include "LineEnds.h"
#include "Modes.h"
#include "Service.h"
#include "Text.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

// The rate is the rise in the line's frame count between two readings taken while a second thread
// keeps sending, so neither the start-up nor the drain counts. The call returns only after a quiet
// spell, which leaves the line idle for whatever is measured next.
double throughput(Peer& peer, LineWorker& line, long seconds)
{
    const Request& tlm = requests()[3];
    std::atomic<bool> go{true};
    std::thread sender([&] {
        while (go.load()) {
            peer.send(tlm);
        }
    });
    ::usleep(500000);  // the reader's history is full and the service busy
    const uint64_t f0 = line.frames();
    // Each count is paired with its own clock reading, so a sleep that overruns does not distort
    // the rate.
    const int64_t t0 = now_ns();
    ::usleep(static_cast<useconds_t>(seconds * 1000000));
    const uint64_t f1 = line.frames();
    const int64_t t1 = now_ns();
    // Must come before the join, which would otherwise never return; the thread also holds
    // references to this function's locals, so it has to end before they do.
    go = false;
    sender.join();
    // Drained once no frame came for 300 ms.
    uint64_t last = line.frames();
    // There is no overall limit: each new frame starts another 300 ms wait.
    while (line.wait_beyond(last, 300)) {
        last = line.frames();
    }
    // Nanoseconds to seconds: 4500 frames in 3,000,000,000 ns give 1500 per second.
    return static_cast<double>(f1 - f0) / (static_cast<double>(t1 - t0) / 1e9);
}

bool round_trips_and_throughput(Peer& peer, LineWorker& line, const Options& a, const std::string& prefix,
                                const std::string& tput_key, const std::string& samples, int timeout_ms)
{
    if (measure_requests(peer, &line, a.out, samples, prefix, a.n, a.n_telemetry, timeout_ms, false)
            .stopped_answering) {
        return false;
    }
    if (a.seconds > 0) {
        const double tp = throughput(peer, line, a.seconds);
        put(a.out, tput_key, tp);
        std::fprintf(stderr, "bench: %s %.1f /s\n", tput_key.c_str(), tp);
    }
    return true;
}

bool ServiceAtOnce::start(const std::string& service_path, const std::string& dir)
{
    if (!telemetry.open() || !telecontrol.open()) {
        return false;
    }
    // The configuration carries the pseudo-terminals' paths, so both must be open by now, and it
    // must be written before the service starts.
    write_config(dir, telecontrol.path, telemetry.path, 115200);
    // The worker uses descriptors owned by the two Pty members. They are declared before it, so
    // they are destroyed after it.
    unit = std::make_unique<LineWorker>(telemetry.master, telecontrol.master, LineWorker::Mode::answer);
    service = start_service(service_path, dir);
    return service != nullptr;
}

int run_service(const Options& a)
{
    ServiceAtOnce rig;
    if (!rig.start(a.service, a.dir)) {
        return 1;
    }
    tavik_tools::Process* svc = rig.service;
    LineWorker& unit = *rig.unit;
    int rc = 0;
    {
        Peer peer("bench-peer", true, false);
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: tavik-service does not answer\n");
            rc = 1;
        } else {
            round_trips_and_throughput(peer, unit, a, "svc.", "tput.unpaced", a.samples, 1000);
        }
    }
    // The peer's block has closed, so the peer is gone before the service stops, while the rig
    // still holds the lines open.
    stop(*svc);
    return rc;
}

namespace {

// The request frames straight into scomm-sim and its replies read back, no
// service and no bus: what the paced simulator itself takes beyond the wire.
void sim_alone(const std::string& sim_tm, int from_sim, long n, const std::string& out, const std::string& prefix)
{
    const int w = tavik_tools::open_service_side(sim_tm, tavik_tools::LineReads::as_service);
    if (w < 0) {
        return;
    }
    for (const Request& q : requests()) {
        const Octets req = request_frame(q);
        std::vector<int64_t> rt;
        for (long i = 0; i < n; ++i) {
            // A new scanner each round, so a partial frame from a timed-out round is not joined to
            // the next reply.
            FrameScanner scan;
            bool done = false;
            const int64_t t0 = now_ns();
            tavik_tools::write_all(w, req.data(), req.size());
            int64_t t1 = 0;
            while (!done) {
                pollfd p{from_sim, POLLIN, 0};
                // The second applies to each wait, not to the whole round; a round that runs out
                // leaves no sample.
                if (::poll(&p, 1, 1000) <= 0) {
                    break;
                }
                uint8_t buf[512];
                const ssize_t got = ::read(from_sim, buf, sizeof buf);
                if (got <= 0) {
                    continue;
                }
                // Stamped before scanning and overwritten by each read: with pieces at 2 ms and 5
                // ms, the frame completing in the second, the sample is 5 ms.
                t1 = now_ns();
                scan.push(buf, static_cast<size_t>(got), [&](const uint8_t*, size_t) { done = true; });
            }
            if (done) {
                rt.push_back(t1 - t0);
            }
        }
        put_stats(out, prefix + q.name, stats_of(rt));
    }
    ::close(w);
}

}  // namespace

// scomm-sim paced at the line rate; the replies reach the service through a
// relay that stamps each frame's last octet as it goes on the service's line.
int run_paced(const Options& a)
{
    {
        // The block closes the file, and so flushes it, before the simulator is given its path.
        std::ofstream up(a.dir + "/uplink.txt");
        for (long i = 0; i < 4 * a.n + 200; ++i) {
            up << "18 01 C0 2A 00\n";
        }
    }
    tavik_tools::Process& sim = spawn({a.sim, "--pace", "--baud", std::to_string(a.baud), "--config",
                                       a.dir + "/sim.json", "--uplink-file", a.dir + "/uplink.txt", "--quiet"},
                                      a.dir, "sim");
    std::string ready;
    if (!wait_for_text(a.dir + "/sim.out", "scomm-sim: ready", 10000, &ready)) {
        std::fprintf(stderr, "bench: scomm-sim did not get ready\n");
        stop(sim);
        return 1;
    }
    // The matched ready line also names the simulator's two line paths.
    const std::string sim_tc = tavik_tools::key_value(ready, "telecontrol");
    const std::string sim_tm = tavik_tools::key_value(ready, "telemetry");
    const int from_sim = tavik_tools::open_service_side(sim_tc, tavik_tools::LineReads::nonblocking);
    Pty tc;
    if (from_sim < 0 || !tc.open()) {
        stop(sim);
        return 1;
    }
    const std::string baud = std::to_string(a.baud);
    // Runs to its end before the relay exists, since both read from_sim and would take each
    // other's replies. With n = 1000 it does 200 rounds per request, with n = 20 the minimum of
    // 10.
    sim_alone(sim_tm, from_sim, std::max(10L, a.n / 5), a.out, "simalone" + baud + ".");
    // Only telecontrol passes through the relay; the service opens the simulator's telemetry line
    // directly.
    write_config(a.dir, tc.path, sim_tm, a.baud);
    int rc = 0;
    {
        // Declared outside the service's lifetime and inside that of from_sim and tc, so it
        // forwards until the service has stopped and ends before its descriptors close.
        LineWorker relay(from_sim, tc.master, LineWorker::Mode::relay);
        tavik_tools::Process* svc = start_service(a.service, a.dir);
        if (svc == nullptr) {
            rc = 1;
        } else {
            {
                Peer peer("bench-peer", true, false);
                if (!peer.connect(20000)) {
                    std::fprintf(stderr, "bench: tavik-service does not answer (paced %ld)\n", a.baud);
                    rc = 1;
                } else {
                    round_trips_and_throughput(peer, relay, a, "paced" + baud + ".", "tput.paced" + baud, "", 2000);
                }
            }
            stop(*svc);
        }
    }
    ::close(from_sim);
    stop(sim);
    return rc;
}

}  // namespace bench
