/*
 * Runs the simulator as a child process and plays the service's side of its two lines for the
 * tests. The constructor writes the uplink file, starts the child, waits for its ready line and
 * takes from it the paths of the two lines to open. A test then sends one of the frames from
 * requests() through exchange(), which writes on the telemetry line and reads the reply from the
 * telecontrol line. The descriptors stay -1 until opened, so ready() has to be checked before the
 * first exchange.
 */
#include "SimRig.h"

#include "Protocol.h"
#include "Text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace scomm_test {

// Five octets, the least the service publishes as an uplinked telecommand (kMinPassedOnTelecommand
// in Unit.h).
const char* const kQueuedTelecommand = "18 01 C0 2A 00";

// Built on the first call and kept, so the returned reference stays valid. The order is that of
// kRequests, which matters to tests that pick a request by index.
const std::vector<Request>& requests()
{
    // The protocol's four requests, each as the link frame the service writes
    // for it, built by the simulator's own codec.
    static const std::vector<Request> all = [] {
        using tavik_protocol::RequestKind;
        const Octets query = {0xA5};
        const Octets command = {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11};
        std::vector<Request> table;
        for (const tavik_protocol::Request& r : tavik_protocol::kRequests) {
            switch (r.kind) {
            case RequestKind::telemetry_query:
                table.push_back({r.type, scomm::encode_frame(scomm::type::telemetry_query, query)});
                break;
            case RequestKind::uplink_query:
                table.push_back({r.type, scomm::encode_frame(scomm::type::uplink_query, query)});
                break;
            case RequestKind::command:
                table.push_back(
                    {r.type, scomm::encode_frame(scomm::type::command, scomm::build_command_packet(command))});
                break;
            case RequestKind::downlink:
                table.push_back(
                    {r.type,
                     scomm::encode_frame(scomm::type::downlink_telemetry, tavik_protocol::request_payload(r, 252))});
                break;
            }
        }
        return table;
    }();
    return all;
}

SimRig::SimRig(const std::string& sim, const std::vector<std::string>& args, size_t uplinks)
{
    std::vector<std::string> all = {"--no-config", "--quiet"};
    if (uplinks > 0) {
        // The stream closes at the end of this block, so the telecommands are on disk before the
        // child starts and opens the file.
        std::ofstream f(dir_.path() + "/uplink.txt");
        for (size_t i = 0; i < uplinks; ++i) {
            f << kQueuedTelecommand << '\n';
        }
        all.push_back("--uplink-file");
        all.push_back(dir_.path() + "/uplink.txt");
    }
    all.insert(all.end(), args.begin(), args.end());
    // The child starts in the rig's folder: a relative program path is made absolute first.
    char* absolute = ::realpath(sim.c_str(), nullptr);
    // realpath() gives null for a path it cannot resolve; the program name is then passed on as it
    // came.
    sim_ = std::make_unique<tavik_test::Child>(absolute != nullptr ? absolute : sim, all, dir_.path());
    std::free(absolute);
    // On a timeout both descriptors are still -1, so ready() is false and error() carries what the
    // child wrote on its error output.
    if (!sim_->wait_output("scomm-sim: ready", 10000)) {
        error_ = "scomm-sim did not get ready: " + sim_->err();
        return;
    }
    const std::string ready = sim_->out();
    telemetry_ = tavik_tools::key_value(ready, "telemetry");
    to_sim_ = tavik_tools::open_service_side(telemetry_, tavik_tools::LineReads::nonblocking, &error_);
    from_sim_ = tavik_tools::open_service_side(tavik_tools::key_value(ready, "telecontrol"),
                                               tavik_tools::LineReads::nonblocking, &error_);
}

// The body runs before the members are destroyed, so the lines close while the child object still
// exists. dir_ is declared first and therefore destroyed last, after the child that uses the
// folder.
SimRig::~SimRig()
{
    for (int fd : {to_sim_, from_sim_}) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

Exchange exchange(int to_unit, int from_unit, const Octets& request, int timeout_ms, size_t frames)
{
    Exchange x;
    scomm::FrameReceiver receiver;
    std::vector<scomm::RxEvent> events;
    x.written = Clock::now();
    size_t done = 0;
    while (done < request.size()) {
        const ssize_t n = ::write(to_unit, request.data() + done, request.size() - done);
        // The line is nonblocking: EAGAIN means it takes nothing at the moment. That and an
        // interrupted call leave `done` as it is, and the rest is tried again.
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
            x.error = std::string("write: ") + std::strerror(errno);
            return x;
        }
        done += n > 0 ? static_cast<size_t>(n) : 0;
    }
    const Clock::time_point end = x.written + std::chrono::milliseconds(timeout_ms);
    bool first = true;
    size_t read = 0;
    size_t seen = 0;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        pollfd p{from_unit, POLLIN, 0};
        // The cast cuts to whole milliseconds: with 4.7 ms left, `left` is 4 and poll() waits up
        // to 5, so it does not time out before the deadline.
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left) + 1) <= 0) {
            x.error = "no whole reply within " + std::to_string(timeout_ms) + " ms";
            return x;
        }
        uint8_t buf[512];
        const ssize_t n = ::read(from_unit, buf, sizeof buf);
        const Clock::time_point at = Clock::now();
        // A read that brings nothing goes back to the deadline check, which ends the loop.
        if (n <= 0) {
            continue;
        }
        if (first) {
            x.first = at;
            first = false;
        }
        read += static_cast<size_t>(n);
        x.reads.emplace_back(at, read);
        // The receiver lives outside the loop, so a reply that arrives in several reads is put
        // together across them.
        receiver.push(buf, static_cast<size_t>(n), events);
        for (const scomm::RxEvent& e : events) {
            // Noise gives events of other kinds, which do not count. With `frames` 0 this never
            // matches and the exchange ends at its timeout.
            if (e.kind == scomm::RxEvent::Kind::frame && ++seen == frames) {
                x.ok = true;
                x.last = at;
                x.reply_octets = static_cast<size_t>(e.end);
                return x;
            }
        }
        events.clear();
    }
}

}  // namespace scomm_test

namespace scomm_test {

// The path kept from the ready line is opened again. If that fails, to_sim_ is negative, so
// ready() turns false and the destructor skips it.
bool SimRig::reopen_telemetry()
{
    ::close(to_sim_);
    to_sim_ = tavik_tools::open_service_side(telemetry_, tavik_tools::LineReads::nonblocking, &error_);
    return to_sim_ >= 0;
}

}  // namespace scomm_test
