// The pictures: the round-trip distributions of the run as CDFs, the service
// against its floor, one panel a request, as gnuplot data and a script that
// writes one PNG.
#include "Modes.h"
#include "Peer.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace bench {

namespace {

std::vector<double> samples(const std::string& file)
{
    std::vector<double> v;
    std::ifstream f(file);
    double x;
    while (f >> x) {
        v.push_back(x);
    }
    return v;
}

// The floor's distribution: the DDS part and the pty part drawn n times in
// the order measured, one of each summed (they are independent runs).
std::vector<double> floor_samples(const std::string& dir, const Request& r)
{
    const std::vector<double> dds = samples(dir + "/dds.none." + r.name);
    const std::vector<double> pty = samples(dir + (r.bus_reply ? "/pty." : "/pty_to_reply.") + r.name);
    std::vector<double> sum;
    for (size_t i = 0; i < std::min(dds.size(), pty.size()); ++i) {
        sum.push_back(dds[i] + pty[i]);
    }
    return sum;
}

// Sorted, with the fraction at or below each: "us fraction" lines.
bool write_cdf(std::vector<double> v, const std::string& file)
{
    if (v.empty()) {
        return false;
    }
    std::sort(v.begin(), v.end());
    std::ofstream f(file);
    for (size_t i = 0; i < v.size(); ++i) {
        f << v[i] << ' ' << static_cast<double>(i + 1) / static_cast<double>(v.size()) << '\n';
    }
    return true;
}

}  // namespace

int run_plot(const Options& o)
{
    const std::string script = o.picture + ".gp";
    std::ofstream gp(script);
    gp << "set terminal pngcairo size 1600,1100 font ',10'\n"
       << "set output '" << o.picture << "'\n"
       << "set multiplot layout 2,2 title 'tavik-service round trips, this run: fraction of requests at or below "
          "a time (CDF); floor = DDS floor + pty pair'\n"
       << "set termoption noenhanced\nset logscale x\nset grid\nset key bottom right\nset yrange [0:1]\n"
       // The median and the 99th percentile are where the curves cross these.
       << "set arrow 1 from graph 0, first 0.5 to graph 1, first 0.5 nohead dt 2 lw 1.5 lc rgb '#444444'\n"
       << "set arrow 2 from graph 0, first 0.99 to graph 1, first 0.99 nohead dt 2 lw 1.5 lc rgb '#444444'\n"
       << "set xlabel 'microseconds (log)'\nset ylabel 'fraction of requests'\n";

    for (const Request& r : requests()) {
        std::vector<std::string> curves;
        for (size_t s = 0; s < o.results.size(); ++s) {
            const std::string& dir = o.results[s];
            const std::string name = s == 0 ? std::string("all cores") : "two cores " + o.two_cores;
            const std::string svc = dir + "/cdf.svc." + r.name, fl = dir + "/cdf.floor." + r.name;
            const char* dash = s == 0 ? "" : " dt 2";
            if (write_cdf(samples(dir + "/svc." + r.name), svc)) {
                curves.push_back("'" + svc + "' using 1:2 with lines lw 2 lc 1" + dash + " title 'service, " + name +
                                 "'");
            }
            if (write_cdf(floor_samples(dir, r), fl)) {
                curves.push_back("'" + fl + "' using 1:2 with lines lw 2 lc 2" + dash + " title 'floor, " + name + "'");
            }
        }
        gp << "set title '" << r.name << (r.bus_reply ? " (to the bus reply)" : " (to the reply frame on the line)")
           << "'\n";
        if (curves.empty()) {
            gp << "set label 1 'no samples' at graph 0.4,0.5\nplot NaN notitle\nunset label 1\n";
            continue;
        }
        gp << "plot ";
        for (size_t i = 0; i < curves.size(); ++i) {
            gp << (i ? ", \\\n     " : "") << curves[i];
        }
        gp << "\n";
    }
    gp << "unset multiplot\n";
    gp.close();
    std::printf("%s\n", script.c_str());
    return gp ? 0 : 1;
}

}  // namespace bench
