// What a user could pick instead of Fast DDS: Cyclone DDS's own ping-pong
// (ddsperf, Debian's cyclonedds-tools), reliable and keep-last-1 (ping/pong
// always is), answered in a listener, on loopback with a port base of its
// own and no multicast, so that it meets no other run.
//
// ddsperf ping sends the next ping once the pong is back and prints, each
// second, the latency as half the round trip (its count a second times
// twice its mean is one second): doubled here into a round trip.
#include "Children.h"
#include "Modes.h"
#include "Peer.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// One second's line of ddsperf ping: "... size 12 mean 28.9us min ... 50% 28.9us 90% ... 99% 36.9us max ... cnt 17216".
struct Second {
    double median_us = 0, p99_us = 0, count = 0;
};

bool parse_second(const std::string& line, Second& s)
{
    std::istringstream words(line);
    std::string w;
    bool median = false, p99 = false, count = false;
    while (words >> w) {
        std::string value;
        if (w == "50%" && words >> value) {
            s.median_us = std::atof(value.c_str());
            median = true;
        } else if (w == "99%" && words >> value) {
            s.p99_us = std::atof(value.c_str());
            p99 = true;
        } else if (w == "cnt" && words >> value) {
            s.count = std::atof(value.c_str());
            count = true;
        }
    }
    return median && p99 && count;
}

double median_of(std::vector<double> v)
{
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int run_ddsperf(const Options& a)
{
    char* dir = ::realpath(a.dir.c_str(), nullptr);
    const std::string config = std::string(dir != nullptr ? dir : a.dir.c_str()) + "/cyclonedds.xml";
    std::free(dir);
    {
        std::ofstream f(config);
        f << "<CycloneDDS><Domain id=\"any\">\n"
             "  <General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces>"
             "<AllowMulticast>false</AllowMulticast></General>\n"
             "  <Discovery><ParticipantIndex>auto</ParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
             "<Ports><Base>"
          << a.port_base << "</Base></Ports></Discovery>\n</Domain></CycloneDDS>\n";
    }
    // The children inherit it.
    ::setenv("CYCLONEDDS_URI", ("file://" + config).c_str(), 1);
    const std::string seconds = std::to_string(a.seconds + 1);  // the first second is the warm-up
    tavik_tools::Process& pong =
        spawn({"/usr/bin/ddsperf", "-D", std::to_string(a.seconds + 5), "pong"}, a.dir, "ddsperf-pong");
    tavik_tools::Process& ping =
        spawn({"/usr/bin/ddsperf", "-D", seconds, "-Qminmatch:1", "-Qinitwait:10", "ping"}, a.dir, "ddsperf-ping");
    const int status = ping.wait_exit(static_cast<int>(a.seconds + 20) * 1000);
    stop(ping);
    stop(pong);
    std::vector<Second> secs;
    std::ifstream out(a.dir + "/ddsperf-ping.out");
    for (std::string line; std::getline(out, line);) {
        Second s;
        if (parse_second(line, s)) {
            secs.push_back(s);
        }
    }
    if (!secs.empty()) {
        secs.erase(secs.begin());  // discovery and the first pings
    }
    if (status != 0 || secs.empty()) {
        std::fprintf(stderr, "bench: ddsperf: exit status %d, %zu seconds of figures (see %s/ddsperf-ping.*)\n", status,
                     secs.size(), a.dir.c_str());
        put(a.out, "fail.ddsperf", 1);
        return 0;
    }
    std::vector<double> median, p99, count;
    for (const Second& s : secs) {
        median.push_back(2 * s.median_us);
        p99.push_back(2 * s.p99_us);
        count.push_back(s.count);
    }
    put(a.out, "ddsperf.median_us", median_of(median));
    put(a.out, "ddsperf.p99_us", median_of(p99));
    put(a.out, "ddsperf.p99_max_us", *std::max_element(p99.begin(), p99.end()));
    put(a.out, "ddsperf.roundtrips_per_s", median_of(count));
    put(a.out, "ddsperf.seconds", static_cast<double>(secs.size()));
    std::fprintf(stderr, "bench: ddsperf round trip median %.1f us p99 %.1f us, %.0f a second\n", median_of(median),
                 median_of(p99), median_of(count));
    return 0;
}

}  // namespace bench
