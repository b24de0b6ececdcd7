/*
 * Drives the simulator, the service and the peers as child processes sharing one temporary
 * directory, and turns their text into counts a test can check. Control goes out as arguments and
 * signals; results come back by rereading the captured output and the simulator's log, so nothing
 * is cached and counts cover the whole run. The simulator has to be ready before the service
 * starts, because the service reads the Tavik.json it writes.
 */
#include "FaultRig.h"

#include "KrellixLineThrottle.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <thread>

#include <unistd.h>

namespace tavik_faults {

using tavik_test::Child;

std::map<std::string, int> parse_statistics(const std::string& text)
{
    std::map<std::string, int> values;
    const size_t at = text.rfind("Link statistics:");
    if (at == std::string::npos) {
        return values;
    }
    // 16 is the length of "Link statistics:". Without a newline the computed length is huge and
    // substr stops at the end of the text.
    std::istringstream line(text.substr(at + 16, text.find('\n', at) - at - 16));
    std::string field;
    while (line >> field) {
        const size_t eq = field.find('=');
        if (eq != std::string::npos) {
            values[field.substr(0, eq)] = std::atoi(field.c_str() + eq + 1);
        }
    }
    return values;
}

// Matches don't overlap: "aa" is found twice in "aaaa". The needle must not be empty, or the
// search would never advance.
int occurrences(const std::string& text, const std::string& needle)
{
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

// With a burst of 10, a counter of 7 needs exactly 7 lines, while a counter of 30 accepts 10 to
// 30, depending on how many windows the events were spread over.
bool lines_fit_count(int lines, int counted)
{
    return counted <= KrellixLineThrottle::kBurst ? lines == counted
                                                  : lines >= KrellixLineThrottle::kBurst && lines <= counted;
}

Rig::Rig(const std::vector<std::string>& sim_args)
{
    // The processes inherit this test process's own bus (test_main.cpp).
    start_sim(sim_args, "sim.log");
    service_ = std::make_unique<Child>(TAVIK_SERVICE_PATH, std::vector<std::string>{}, dir_.path());
    if (!service_->wait_output("S_COMM UART initialized", 10000)) {
        throw std::runtime_error("tavik-service did not open the lines: " + service_->err());
    }
    // A reader of the replies for the whole run: a reply to a peer that has
    // already left would otherwise hold the service in the bus library's
    // 3 s wait for a reader, with the next requests queued behind it.
    listener_ = std::make_unique<Child>(TAVIK_PEER_PATH, std::vector<std::string>{"--json", "echo"}, dir_.path());
}

// Members go in reverse order of declaration: listener, service, simulator, and the directory they
// run in last.
Rig::~Rig() = default;

void Rig::start_sim(const std::vector<std::string>& sim_args, const std::string& log_name)
{
    // "{dir}" in an argument stands for the rig's directory.
    std::vector<std::string> args = sim_args;
    for (std::string& a : args) {
        const size_t at = a.find("{dir}");
        if (at != std::string::npos) {
            a.replace(at, 5, dir_.path());
        }
    }
    // Collected after the substitution, so kill_sim() gets real paths, and cleared first so they
    // belong to the newest simulator only.
    sim_links_.clear();
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--telemetry-link" || args[i] == "--telecontrol-link") {
            sim_links_.push_back(args[i + 1]);
        }
    }
    args.insert(args.end(), {"--log", log_name});
    sim_ = std::make_unique<Child>(SCOMM_SIM_PATH, args, dir_.path());
    if (!sim_->wait_output("scomm-sim: ready", 10000)) {
        throw std::runtime_error("scomm-sim did not get ready: " + sim_->err() + sim_->out());
    }
}

void Rig::kill_sim()
{
    // SIGKILL can't be caught, so the simulator has no chance to tidy up its links itself.
    sim_->signal(SIGKILL);
    sim_->wait_exit(3000);
    // An unplugged device's nodes vanish (udev removes them). Links left
    // pointing at the released pseudo-terminal numbers would let the service
    // "restore" its lines onto whatever terminal gets those numbers next.
    for (const std::string& link : sim_links_) {
        ::unlink(link.c_str());
    }
}

std::string Rig::sim_log(const std::string& log_name) const
{
    return tavik_test::file_text(dir_.path() + "/" + log_name);
}

std::vector<Received> Rig::received(const std::string& log_name) const
{
    std::vector<Received> list;
    std::istringstream log(sim_log(log_name));
    std::string line;
    while (std::getline(log, line)) {
        std::istringstream words(line);
        Received r;
        std::string what;
        // A line such as "1.25 RX command" gives {1.25, "command"}; lines that don't start with a
        // number, or log something else, fail here and are skipped.
        if (words >> r.at >> what >> r.kind && what == "RX" && r.kind != "noise") {
            list.push_back(r);
        }
    }
    return list;
}

int Rig::received_count(const std::string& kind, const std::string& log_name) const
{
    int n = 0;
    for (const Received& r : received(log_name)) {
        n += r.kind == kind ? 1 : 0;
    }
    return n;
}

void Rig::wait_quiet(int quiet_ms, const std::string& log_name) const
{
    std::string before = sim_log(log_name);
    // Gives up after 40 looks, 48 s at the default, and returns just as it does when the log is
    // quiet.
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(quiet_ms));
        const std::string now = sim_log(log_name);
        if (now == before) {
            return;
        }
        before = now;
    }
}

// "HOLD ..." when a reply is held; its TX line, once written, ends in "[held, released]".
int Rig::held_replies(const std::string& log_name) const
{
    const std::string log = sim_log(log_name);
    return occurrences(log, " HOLD ") - occurrences(log, " [held, released] | ");
}

bool Rig::release_held_replies(int wait_ms, const std::string& log_name)
{
    if (held_replies(log_name) == 0) {
        return true;
    }
    // Signalled once; the log then shows when the last held reply is written.
    sim_->signal(SIGUSR1);
    return tavik_test::eventually([&] { return held_replies(log_name) == 0; }, wait_ms);
}

std::vector<PeerRun> Rig::peers(const std::vector<std::vector<std::string>>& runs, int wait_ms)
{
    std::vector<std::unique_ptr<Child>> children;
    // All are started before the first is waited for, so they overlap. Each wait gets the full
    // wait_ms, and results keep the order of the runs.
    for (const auto& args : runs) {
        children.push_back(std::make_unique<Child>(TAVIK_PEER_PATH, args, dir_.path()));
    }
    std::vector<PeerRun> results;
    for (auto& child : children) {
        PeerRun r;
        r.status = child->wait_exit(wait_ms);
        r.out = child->out();
        r.err = child->err();
        r.replies = occurrences(r.out, "\"type\":\"telemetry\",\"length\":40,\"payload\":\"");
        results.push_back(r);
    }
    return results;
}

PeerRun Rig::peer(const std::vector<std::string>& args, int wait_ms)
{
    return peers({args}, wait_ms).front();
}

std::map<std::string, int> Rig::statistics()
{
    // Counted before the signal, so that a line from an earlier call isn't taken for the new one.
    const int before = occurrences(service_->out(), "Link statistics:");
    service_->signal(SIGUSR1);
    if (!tavik_test::eventually(
            [&] {
                const std::string out = service_->out();
                // The newline shows the line is complete: a partial read could turn "=12" into 1.
                return occurrences(out, "Link statistics:") > before &&
                    out.find('\n', out.rfind("Link statistics:")) != std::string::npos;
            },
            5000)) {
        return {};
    }
    return parse_statistics(service_->out());
}

int Rig::stop_service()
{
    service_->signal(SIGTERM);
    return service_->wait_exit(5000);
}

}  // namespace tavik_faults
