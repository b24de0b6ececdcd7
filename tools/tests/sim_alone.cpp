// "Sim alone": how close scomm-sim --pace keeps to the wire. Each of the four
// request frames is written straight into the simulator's telemetry line and
// its reply read back from the telecontrol line, with no service and no bus
// in between; the time from the write to the reply's last octet is set against
// the wire time of request and reply (ten bit times an octet). A measurement
// run by hand, not a test:
//   scomm-sim-alone [--baud N]... [--rounds N] SCOMM_SIM
#include "SimRig.h"

#include <CLI/CLI.hpp>

#include "Unit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace {

// The floor: the same exchanges through two pseudo-terminal pairs with a
// unit that answers at once (the simulator's own unit model, unpaced), so
// the two pty hops and one wake-up that any unit on ptys costs.
class InstantUnit {
public:
    InstantUnit() : thread_([this] { run(); })
    {
        for (int i = 0; i < 100000; ++i) {
            unit_.enqueue({0x18, 0x01, 0xC0, 0x2A, 0x00});
        }
    }
    ~InstantUnit()
    {
        stop_ = true;
        thread_.join();
    }
    const tavik_test::Pty& telemetry() const { return telemetry_; }
    const tavik_test::Pty& telecontrol() const { return telecontrol_; }

private:
    void run()
    {
        scomm::FrameReceiver receiver;
        std::vector<scomm::RxEvent> events;
        while (!stop_) {
            pollfd p{telemetry_.master(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) {
                continue;
            }
            uint8_t buf[4096];
            const ssize_t n = ::read(telemetry_.master(), buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            receiver.push(buf, static_cast<size_t>(n), events);
            for (const scomm::RxEvent& e : events) {
                scomm::Frame reply;
                if (e.kind == scomm::RxEvent::Kind::frame && unit_.answer(e.frame, 0, reply)) {
                    const scomm::Octets f = scomm::encode_frame(reply.type, reply.data);
                    if (::write(telecontrol_.master(), f.data(), f.size()) < 0) {
                        return;
                    }
                }
            }
            events.clear();
        }
    }

    tavik_test::Pty telemetry_;
    tavik_test::Pty telecontrol_;
    scomm::Unit unit_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

double us(std::chrono::nanoseconds d)
{
    return static_cast<double>(d.count()) / 1000.0;
}

double quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv)
{
    CLI::App app{"Measures scomm-sim --pace alone against the wire time of each exchange."};
    std::string sim;
    std::vector<int> bauds;
    int rounds = 200;
    app.add_option("SCOMM_SIM", sim, "the scomm-sim program")->required();
    app.add_option("--baud", bauds, "line speed (repeatable; default 115200 and 9600)")
        ->check(CLI::IsMember({9600, 19200, 38400, 57600, 115200}));
    app.add_option("--rounds", rounds, "exchanges of each kind at 115200 (fewer at lower speeds)")
        ->check(CLI::Range(1, 100000));
    CLI11_PARSE(app, argc, argv);
    if (bauds.empty()) {
        bauds = {115200, 9600};
    }

    // The pty floor of each exchange, measured first.
    std::vector<double> floor;
    {
        InstantUnit unit;
        std::string error;
        const int to_unit =
            tavik_tools::open_service_side(unit.telemetry().path(), tavik_tools::LineReads::nonblocking, &error);
        const int from_unit =
            tavik_tools::open_service_side(unit.telecontrol().path(), tavik_tools::LineReads::nonblocking, &error);
        if (to_unit < 0 || from_unit < 0) {
            std::fprintf(stderr, "scomm-sim-alone: %s\n", error.c_str());
            return 1;
        }
        for (const scomm_test::Request& q : scomm_test::requests()) {
            std::vector<double> took;
            for (int i = 0; i < rounds; ++i) {
                const scomm_test::Exchange x = scomm_test::exchange(to_unit, from_unit, q.frame, 5000);
                if (x.ok) {
                    took.push_back(us(x.last - x.written));
                }
                ::usleep(1000);  // as idle between exchanges as the paced runs are busy
            }
            floor.push_back(took.empty() ? 0.0 : quantile(took, 0.5));
        }
        ::close(to_unit);
        ::close(from_unit);
    }

    std::printf("sim alone: request frame written into scomm-sim --pace, its reply read back (no service, no bus)\n");
    std::printf("floor: the same through two pty pairs and a unit answering at once; net = median - floor\n");
    std::printf("%-7s %-18s %6s %9s %9s %9s %9s %8s %8s %8s %8s %5s\n", "baud", "exchange", "octets", "wire us",
                "median", "p99", "min", "floor", "med/wire", "min/wire", "net/wire", "n");
    int status = 0;
    for (const int baud : bauds) {
        // The same number of octet times at every speed, at least 20 rounds.
        const int n = std::max(20, static_cast<int>(static_cast<long long>(rounds) * baud / 115200));
        scomm_test::SimRig rig(sim, {"--pace", "--baud", std::to_string(baud)}, static_cast<size_t>(n) + 10);
        if (!rig.ready()) {
            std::fprintf(stderr, "scomm-sim-alone: %s\n", rig.error().c_str());
            return 1;
        }
        for (size_t r = 0; r < scomm_test::requests().size(); ++r) {
            const scomm_test::Request& q = scomm_test::requests()[r];
            std::vector<double> took;
            size_t octets = 0;
            for (int i = 0; i < n; ++i) {
                const scomm_test::Exchange x = rig.exchange(q.frame, 5000);
                if (!x.ok) {
                    std::fprintf(stderr, "scomm-sim-alone: %s at %d: %s\n", q.name, baud, x.error.c_str());
                    status = 1;
                    break;
                }
                octets = q.frame.size() + x.reply_octets;
                took.push_back(us(x.last - x.written));
            }
            if (took.empty()) {
                continue;
            }
            const double wire = us(scomm_test::wire_time(octets, baud));
            const double median = quantile(took, 0.5);
            const double low = *std::min_element(took.begin(), took.end());
            std::printf("%-7d %-18s %6zu %9.1f %9.1f %9.1f %9.1f %8.1f %8.4f %8.4f %8.4f %5zu\n", baud, q.name, octets,
                        wire, median, quantile(took, 0.99), low, floor[r], median / wire, low / wire,
                        (median - floor[r]) / wire, took.size());
            std::fflush(stdout);
        }
    }
    return status;
}
