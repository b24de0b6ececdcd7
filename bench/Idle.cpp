// Idle cost: the service with no requests beside a bare participant with the
// same endpoints, on another domain so that they do not see each other.
#include "Children.h"
#include "Modes.h"
#include "Service.h"
#include "Peer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include <unistd.h>

namespace bench {

namespace {

struct ProcSample {
    double cpu_s = 0;
    double rss_kib = 0;
    double main_voluntary = 0;
    double threads = 0;
};

double status_value(const std::string& file, const std::string& key)
{
    std::ifstream f(file);
    std::string l;
    while (std::getline(f, l)) {
        if (l.rfind(key + ":", 0) == 0) {
            return std::strtod(l.c_str() + key.size() + 1, nullptr);
        }
    }
    return 0;
}

ProcSample sample(pid_t pid)
{
    ProcSample s;
    const std::string base = "/proc/" + std::to_string(pid);
    std::ifstream f(base + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const size_t close = all.rfind(')');
    if (close != std::string::npos) {
        std::istringstream rest(all.substr(close + 2));
        std::vector<std::string> v;
        std::string x;
        while (rest >> x) {
            v.push_back(x);
        }
        // Fields from 3 on: utime is field 14, stime 15 (index 11, 12 here).
        if (v.size() > 12) {
            const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
            s.cpu_s = (std::strtod(v[11].c_str(), nullptr) + std::strtod(v[12].c_str(), nullptr)) / hz;
        }
    }
    s.rss_kib = status_value(base + "/status", "VmRSS");
    s.threads = status_value(base + "/status", "Threads");
    s.main_voluntary = status_value(base + "/task/" + std::to_string(pid) + "/status", "voluntary_ctxt_switches");
    return s;
}

}  // namespace

int run_idle(const Options& a)
{
    ServiceAtOnce rig;
    if (!rig.start(a.service, a.dir)) {
        return 1;
    }
    tavik_tools::Process* svc = rig.service;
    // Domain 1: the bare participant and the service do not see each other.
    tavik_tools::Process& bare = spawn({a.bare, "1"}, a.dir, "bare");
    ::sleep(4);  // a measured interval, past the writers' settling window
    const ProcSample s0 = sample(svc->pid()), b0 = sample(bare.pid());
    ::sleep(static_cast<unsigned>(a.seconds));
    const ProcSample s1 = sample(svc->pid()), b1 = sample(bare.pid());
    const struct {
        const char* name;
        ProcSample a, b;
    } rows[] = {{"service", s0, s1}, {"bare", b0, b1}};
    for (const auto& r : rows) {
        const std::string k = std::string("idle.") + r.name + ".";
        put(a.out, k + "rss_kib", r.b.rss_kib);
        put(a.out, k + "cpu_ms", (r.b.cpu_s - r.a.cpu_s) * 1000.0);
        put(a.out, k + "main_wakeups", r.b.main_voluntary - r.a.main_voluntary);
        put(a.out, k + "threads", r.b.threads);
        std::fprintf(stderr, "bench: idle %s rss %.0f KiB cpu %.0f ms main wake-ups %.0f\n", r.name, r.b.rss_kib,
                     (r.b.cpu_s - r.a.cpu_s) * 1000.0, r.b.main_voluntary - r.a.main_voluntary);
    }
    put(a.out, "idle.seconds", static_cast<double>(a.seconds));
    stop(bare);
    stop(*svc);
    return 0;
}

}  // namespace bench
