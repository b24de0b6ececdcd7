// scomm-sim: the S-COMM unit on two serial lines (pseudo-terminals by default),
// for running tavik-service without the radio.
//
// This file is the program's entry: the command line (scomm/Options), the
// log and capture, the lines and Tavik.json (scomm/Lines), then the run
// (scomm/Simulator, paced by scomm/Pacing). The unit's link codec and
// behaviour (scomm/Codec, scomm/Unit) are written apart from the service's
// on purpose: they are the other end of the line, the independent check of
// the protocol, and share nothing with the code they test.
#include "Lines.h"
#include "Log.h"
#include "Options.h"
#include "Pcap.h"
#include "Simulator.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

using namespace scomm_sim;

// Stop request from SIGTERM/SIGINT; the handler does nothing else.
std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

extern "C" void on_stop_signal(int)
{
    g_stop.store(1);
}

// SIGUSR1: let out the replies held by --hold-replies; counted, nothing else.
std::atomic<int> g_releases{0};

extern "C" void on_release_signal(int)
{
    g_releases.fetch_add(1);
}

// What the START line says of the faults.
std::string fault_text(const scomm::FaultOptions& faults)
{
    if (faults.rate >= 0) {
        char rate[96];
        std::snprintf(rate, sizeof rate, "share %.3f, seed %llu", faults.rate,
                      static_cast<unsigned long long>(faults.seed));
        return rate;
    }
    const std::string each = scomm::FaultPlan(faults).next().text();
    return each.empty() ? "none" : each;
}

}  // namespace

int main(int argc, char** argv)
{
    const Clock::time_point start = Clock::now();
    struct sigaction sa { };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sa.sa_handler = on_release_signal;
    sigaction(SIGUSR1, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);  // a closed log pipe is reported by write, not fatal

    Options o;
    const Parsed parsed = parse_options(argc, argv, o);
    switch (parsed.outcome) {
    case Parsed::Outcome::run:
        break;
    case Parsed::Outcome::help:
        std::fputs(parsed.text.c_str(), stdout);
        return 0;
    case Parsed::Outcome::usage_error:
        fail("%s", parsed.text.c_str());
        return 2;
    }

    Log log(start);
    if (!o.log_file.empty()) {
        FILE* f = std::fopen(o.log_file.c_str(), "a");
        if (f == nullptr) {
            fail("--log %s: %s", o.log_file.c_str(), std::strerror(errno));
            return 1;
        }
        log.to(f);
    } else if (!o.quiet) {
        log.to(stdout);
    }

    scomm::PcapWriter pcap;
    if (!o.pcap_file.empty() && !pcap.open(o.pcap_file)) {
        fail("--pcap %s: %s", o.pcap_file.c_str(), std::strerror(errno));
        return 1;
    }

    Lines lines;
    Line& telemetry = lines.telemetry;
    Line& telecontrol = lines.telecontrol;
    telemetry.link = o.telemetry_link;
    telecontrol.link = o.telecontrol_link;
    const bool devices = !o.telemetry_device.empty();
    if (devices) {
        if (!open_device(telemetry, o.telemetry_device, o.baud)) {
            return 1;
        }
        if (o.telecontrol_device == o.telemetry_device) {
            telecontrol.fd = telemetry.fd;
            telecontrol.device = telemetry.device;
        } else if (!open_device(telecontrol, o.telecontrol_device, o.baud)) {
            return 1;
        }
    } else if (!open_pty(telemetry, o.baud) || !open_pty(telecontrol, o.baud)) {
        return 1;
    }

    bool ready =
        (telemetry.link.empty() || make_link(telemetry)) && (telecontrol.link.empty() || make_link(telecontrol));
    if (ready && !devices && !o.no_config) {
        ready = write_config(o.config, telecontrol, telemetry, o.baud);
    }
    if (!ready) {
        return 1;
    }
    log.line("START telemetry line %s%s%s (requests in), telecontrol line %s%s%s (replies out), baud %d%s, "
             "config %s, faults: %s%s",
             telemetry.device.c_str(), telemetry.link.empty() ? "" : " as ", telemetry.link.c_str(),
             telecontrol.device.c_str(), telecontrol.link.empty() ? "" : " as ", telecontrol.link.c_str(), o.baud,
             o.pace ? " paced" : "", devices || o.no_config ? "none" : o.config.c_str(), fault_text(o.faults).c_str(),
             o.hold_replies ? ", every reply held until SIGUSR1" : "");
    Simulator sim(o, telemetry, telecontrol, log, pcap);
    std::printf("scomm-sim: ready telecontrol=%s telemetry=%s baud=%d\n", telecontrol.name().c_str(),
                telemetry.name().c_str(), o.baud);
    std::fflush(stdout);
    return sim.run(g_stop, g_releases);
}
