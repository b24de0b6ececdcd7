// The one table of scripts/bench, from the "key value" lines of one run (all
// cores) and, beside it, those of the same run on two cores.
#include "Modes.h"
#include "Peer.h"
#include "Stages.h"

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <fstream>
#include <functional>
#include <vector>
#include <map>
#include <sstream>
#include <string>

namespace bench {

namespace {

using Results = std::map<std::string, double>;
// Both maps live for the whole program and are filled only by run_report. An empty g_two means no
// two-core run was given, which is what the sections test before they print anything about it.
// run_releases keeps its results in maps of its own and leaves these two empty.
Results g_all, g_two;
// Besides v(), also has(), fan_steps(), fan_out_blocks() and the codec list look through this
// pointer, so a section prints whichever run it points at. Whoever moves it must set it back to
// &g_all before the next section, and must not leave it on a map that is about to go out of scope.
const Results* g = &g_all;  // what v() reads

// Tells a step that was not run from one that was, so a section can leave itself out. It looks
// only at the key: a median whose sample count is 0 is present here and still comes back from v()
// as NAN.
bool has(const std::string& k)
{
    return g->count(k) != 0;
}
// The length test has to come first: the sizes are unsigned, so for a shorter s the subtraction
// would wrap round and compare would throw on a position past the end.
bool ends_with(const std::string& s, const std::string& tail)
{
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}
// Looks a figure up in the current run and gives NAN where there is none. NAN passes through sums
// and ratios and makes the goals' comparisons false, so one missing part prints as nan and its
// goal reads MISS, with no check needed at the places that use it.
double v(const std::string& k)
{
    auto it = g->find(k);
    if (it == g->end()) {
        return NAN;
    }
    // A statistic of no samples (a figure given up) is no figure.
    for (const std::string tail : {".median_us", ".p99_us"}) {
        if (ends_with(k, tail)) {
            // The sample count sits beside the statistic under the same prefix: for
            // "svc.command.median_us" the tail is cut off and "svc.command.n" is looked up. Where
            // a step writes no count at all, the value stands as it is.
            auto n = g->find(k.substr(0, k.size() - tail.size()) + ".n");
            if (n != g->end() && n->second == 0) {
                return NAN;
            }
        }
    }
    return it->second;
}

// Reads pairs separated by white space until one does not parse, so what follows a value that is
// no number is not read. A key that occurs twice keeps its last value. A file that cannot be
// opened and a file without figures both give false, as the map stays empty.
bool load(const std::string& file, Results& into)
{
    std::ifstream f(file);
    std::string k;
    double x;
    while (f >> k >> x) {
        into[k] = x;
    }
    return !into.empty();
}
// Expects the outcome of a comparison that is true when the goal is met. With a NAN on either side
// <=, >= and == are false, so a figure that was not measured counts as a MISS and never as a PASS.
const char* verdict(bool ok)
{
    return ok ? "PASS" : "MISS";
}

// The index into this array is the request's number throughout: kWireOctets, bus_reply(),
// floor_of(), ratio_of() and tail_stage() all go by it, and the names are parts of the result
// keys. Reordering means changing kWireOctets, bus_reply() and the column heads in fan_out()
// together with it.
const char* const kReq[] = {"request_telemetry", "request_command", "command", "telemetry"};
// Link frame octets (request + reply) of each request, as the bench sends them.
const int kWireOctets[] = {7 + 56, 7 + 11, 22 + 8, 258 + 8};

// Holds because the two requests that are answered on the bus come first in kReq. The other two
// end with the unit's reply frame on the line, so their floor takes another pseudo-terminal figure
// and their DDS part is one way.
bool bus_reply(int i)
{
    return i < 2;
}

// Floor of a request: the DDS ping-pong without the service (round trip, or
// one way for requests the bus does not answer) plus the same octets through
// a pseudo-terminal pair. p99: the sum of the two p99s.
double floor_of(int i, const std::string& dds, const char* stat)
{
    // For i = 2, dds = "none" and stat = "median_us" this gives dds.none.command.median_us +
    // pty_to_reply.command.median_us. If either part is missing the sum is NAN, so a floor is
    // never given from one half alone.
    const std::string pty = bus_reply(i) ? "pty." : "pty_to_reply.";
    return v("dds." + dds + "." + kReq[i] + "." + stat) + v(pty + kReq[i] + "." + stat);
}

void line()
{
    std::printf("+------------------------------------------------------------------------------------------------+\n");
}

// The sections are defined further down, in a second unnamed namespace. Within one translation
// unit that is the same namespace as this one, so these declarations and the later definitions are
// the same functions. A changed signature must be changed in both places, or the call fails at
// link time.
void through_the_service(const std::string& cores);
void fan_out();
void stalled_reader();
void misaddressed();
void two_cores(const std::string& cores);
void loads();
int failures();

}  // namespace

// Loads one or two result files and prints the sections in their numbered order, each from the run
// g points at. o.results must hold at least one name; a third is not read. Returns 1 when a file
// gives no figures, otherwise what failures() says: 3 if a step failed, 0 if not. A missed goal
// shows in the table only and does not change the exit status.
int run_report(const Options& o)
{
    if (!load(o.results[0], g_all)) {
        std::fprintf(stderr, "bench: no results in %s\n", o.results[0].c_str());
        return 1;
    }
    // A second file that was named but gives nothing ends the report. Going on would leave g_two
    // empty, and the table would look as if no two-core run had been asked for.
    if (o.results.size() > 1 && !load(o.results[1], g_two)) {
        std::fprintf(stderr, "bench: no results in %s\n", o.results[1].c_str());
        return 1;
    }

    line();
    std::printf(
        "| tavik-service benchmark (Release as it ships, no stage stamps; the stage tables from a stamped   |\n");
    std::printf("| build of the same tree; all figures from this run; times in microseconds)                      |\n");
    line();
    std::printf("| Round trip, request_telemetry/request_command: peer publishes -> peer receives the reply.\n");
    std::printf("| command/telemetry (no bus reply): peer publishes -> the unit's reply frame is written on the\n");
    std::printf("| service's line (the service's reply wait ends on it). Floor alike: DDS round trip (one way =\n");
    std::printf(
        "| half the echo round trip for the last two) + pty pair (to the reply read / to the reply written).\n");
    line();
    through_the_service("");
    if (!g_two.empty()) {
        // The same figures on the two cores, from the same run.
        g = &g_two;
        // The name must not be empty here: through_the_service() takes an empty one for the run on
        // all cores and would head the section "1" instead of "1b".
        through_the_service(o.two_cores.empty() ? "two" : o.two_cores);
        // The sections from here on read through g and are meant for all cores, so it has to go
        // back before the floor parts are printed.
        g = &g_all;
    }
    std::printf("| 2. Floor parts, same run (x = p99/median)\n");
    std::printf("| %-18s %-32s %-32s %-24s\n", "request", "DDS no filter med/p99/x", "DDS krellix filter med/p99/x",
                "pty pair med/p99");
    for (int i = 0; i < 4; ++i) {
        const std::string pty = std::string(bus_reply(i) ? "pty." : "pty_to_reply.") + kReq[i];
        const std::string none = std::string("dds.none.") + kReq[i], filt = std::string("dds.krellix.") + kReq[i];
        std::printf("| %-18s %9.1f %9.1f %5.1fx %s %9.1f %9.1f %5.1fx %s %9.1f %9.1f\n", kReq[i],
                    v(none + ".median_us"), v(none + ".p99_us"), v(none + ".p99_us") / v(none + ".median_us"),
                    bus_reply(i) ? "rt " : "1w ", v(filt + ".median_us"), v(filt + ".p99_us"),
                    v(filt + ".p99_us") / v(filt + ".median_us"), bus_reply(i) ? "rt" : "1w", v(pty + ".median_us"),
                    v(pty + ".p99_us"));
    }
    if (has("ddsperf.median_us")) {
        std::printf("| %-18s %9.1f %9.1f %5.1fx rt   Cyclone DDS's ddsperf ping-pong, reliable, keep-last-1,\n",
                    "ddsperf (Cyclone)", v("ddsperf.median_us"), v("ddsperf.p99_us"),
                    v("ddsperf.p99_us") / v("ddsperf.median_us"));
        std::printf(
            "| %-18s listener; %.0f round trips a second; medians of %.0f one-second figures (worst p99 %.1f)\n", "",
            v("ddsperf.roundtrips_per_s"), v("ddsperf.seconds"), v("ddsperf.p99_max_us"));
    }
    // The p99 is the value that about one exchange in a hundred reaches or passes, so a p99 this
    // far out means stalls in at least that share. With a median of 50 and a p99 of 4000 the test
    // is 4000 > 500, and the note speaks of 4.0 ms. If either figure is missing the comparison is
    // false and the note is left out.
    if (v("dds.none.request_telemetry.p99_us") > 10 * v("dds.none.request_telemetry.median_us")) {
        std::printf("| note: the no-filter floor's p99 carries stalls of ~%.1f ms (more than 1%% of exchanges), so\n",
                    v("dds.none.request_telemetry.p99_us") / 1000.0);
        std::printf("| p99 ratios against it are not meaningful; compare p99 with the krellix-filter column.\n");
    }
    std::printf(
        "| krellix filter: the library's content filter on dest (its own evaluator of dest = 'X' on the sample);\n");
    std::printf("| no filter: same type and QoS, replies on their own topics, so no end sees its own messages.\n");
    line();
    std::printf("| 3. Against the line: scomm-sim --pace; wire = 10 bit times an octet, request + reply frame\n");
    std::printf("| %-7s %-18s %9s %9s %9s | %6s %6s | %-9s | %9s %6s\n", "baud", "request", "median", "p99", "wire",
                "ratio", "r.p99", "<=1.02", "sim alone", "r.sim");
    for (int baud : {115200, 9600}) {
        for (int i = 0; i < 4; ++i) {
            const std::string s = "paced" + std::to_string(baud) + "." + kReq[i];
            // A baud rate or request that was not run has no row, rather than a row of nan with a
            // MISS in it.
            if (!has(s + ".median_us")) {
                continue;
            }
            // Time on the line in microseconds. Telemetry has 258 + 8 = 266 octets, so 2660 bit
            // times: 23090.3 at 115200 baud and 277083.3 at 9600. For request_telemetry it is 63
            // octets, so 5468.75 at 115200.
            const double wire = kWireOctets[i] * 10.0 / baud * 1e6;
            // The service is held against wire time plus floor, not against the wire alone. With
            // 5468.75 on the wire and a floor of 150 the sum is 5618.75, and the goal of 1.02
            // leaves about 112 microseconds for the service itself.
            const double rm = v(s + ".median_us") / (wire + floor_of(i, "none", "median_us"));
            const double rp = v(s + ".p99_us") / (wire + floor_of(i, "none", "p99_us"));
            const std::string alone = "simalone" + std::to_string(baud) + "." + kReq[i] + ".median_us";
            const double rs = v(s + ".median_us") / (v(alone) + floor_of(i, "none", "median_us"));
            // Only 115200 baud has a goal; at 9600 the column holds a dash. The verdict's text,
            // for the median and then the p99, is a temporary string that lives until printf has
            // returned, so its c_str() may be passed here but must not be kept.
            std::printf("| %-7d %-18s %9.1f %9.1f %9.1f | %6.3f %6.3f | %-9s | %9.1f %6.3f\n", baud, kReq[i],
                        v(s + ".median_us"), v(s + ".p99_us"), wire, rm, rp,
                        baud == 115200 ? (std::string(verdict(rm <= 1.02)) + " " + verdict(rp <= 1.02)).c_str() : "-",
                        v(alone), rs);
        }
    }
    std::printf("| sim alone: request frame written straight into scomm-sim -> its reply read back (no service,\n");
    std::printf("| no bus); r.sim = median / (sim alone + DDS floor). The service's 100 ms for the reply count\n");
    std::printf("| from when its frame has left the line (a downlink frame: 269 ms at 9600).\n");
    std::printf("| n at 115200: %.0f (telemetry %.0f); at 9600: %.0f (telemetry %.0f)\n",
                v("paced115200.request_telemetry.n"), v("paced115200.telemetry.n"), v("paced9600.request_telemetry.n"),
                v("paced9600.telemetry.n"));
    line();
    // The most forwardings a second the line can carry: 11520 octets a second over the 266 octets
    // of a telemetry frame and its reply, about 43.3. The goal of 97 % is then about 42.0 a
    // second. The 266 is the last entry of kWireOctets written out, so the two must change
    // together.
    const double limit = 115200.0 / 10.0 / 266.0;
    std::printf("| 4. Telemetry forwardings per second, sustained %.0f s\n", v("tput.seconds"));
    std::printf("|   unit answering at once       %9.1f /s\n", v("tput.unpaced"));
    std::printf("|   paced 115200                 %9.1f /s of %.1f wire limit = %5.1f %%   goal >=97 %%: %s\n",
                v("tput.paced115200"), limit, 100.0 * v("tput.paced115200") / limit,
                verdict(v("tput.paced115200") / limit >= 0.97));
    line();
    std::printf("| 5. Heap allocations (malloc family, operator new included), calling thread, per transaction\n");
    const char* const tx[] = {"Get_S_COMM_Telemetry_Data", "Get_S_COMM_UP_CMD", "send_S_COMM_Cmder",
                              "Send_Telemetry_From_S"};
    std::printf("| %-28s %12s %16s %16s\n", "transaction", "no endpoint", "with endpoint", "(whole process)");
    // Stays true only while all four transactions have a figure of exactly 0 without an endpoint.
    // A missing figure is NAN, which does not equal 0, so it turns the goal to MISS.
    bool none = true;
    for (const char* t : tx) {
        const std::string a = std::string("alloc.link.") + t, b = std::string("alloc.bus.") + t;
        none = none && v(a) == 0;
        std::printf("| %-28s %12.2f %16.2f %16.2f\n", t, v(a), v(b), v(b + ".process"));
    }
    std::printf("|   goal: none per transaction in the service unit (no endpoint): %s\n", verdict(none));
    std::printf(
        "|   Krellix::publish, per call: %.2f on the calling thread, %.2f whole process (telemetry, 40 octets)\n",
        v("alloc.publish"), v("alloc.publish.process"));
    std::printf("|     of the calling thread's: %.2f libkrellix's own, %.2f inside Fast DDS's DataWriter calls\n",
                v("alloc.publish.krellix"), v("alloc.publish.fastdds"));
    std::printf("|   same publish to a reader without content filter: %.2f calling thread, %.2f whole process\n",
                v("alloc.publish_unfiltered"), v("alloc.publish_unfiltered.process"));
    std::printf("|     of the calling thread's: %.2f libkrellix's own, %.2f inside Fast DDS's DataWriter calls\n",
                v("alloc.publish_unfiltered.krellix"), v("alloc.publish_unfiltered.fastdds"));
    // Only the library's own share is judged, and both publishes have to keep to it, with and
    // without a content filter at the reader. What is allocated inside the DataWriter calls is
    // shown above but has no goal.
    std::printf("|   goal: at most one per publish in libkrellix's own code: %s\n",
                verdict(v("alloc.publish.krellix") <= 1.0 && v("alloc.publish_unfiltered.krellix") <= 1.0));
    line();
    std::printf("| 6. Idle, %.0f s, no requests         %12s %12s\n", v("idle.seconds"), "tavik-service", "bare part.");
    // The goal is on the difference to a bare participant measured the same way, so the memory
    // that DDS itself takes is not charged to the service.
    std::printf("|   resident memory (KiB)            %12.0f %12.0f   difference %.0f KiB, goal <=2048: %s\n",
                v("idle.service.rss_kib"), v("idle.bare.rss_kib"), v("idle.service.rss_kib") - v("idle.bare.rss_kib"),
                verdict(v("idle.service.rss_kib") - v("idle.bare.rss_kib") <= 2048));
    std::printf("|   CPU time (ms)                    %12.1f %12.1f\n", v("idle.service.cpu_ms"),
                v("idle.bare.cpu_ms"));
    // One wake-up a second is allowed two either way, since the idle time need not start and end
    // on a tick: over 60 s, 58 to 62 pass. Too few is a MISS as well as too many.
    std::printf("|   main thread wake-ups             %12.0f %12.0f   goal one a second: %s\n",
                v("idle.service.main_wakeups"), v("idle.bare.main_wakeups"),
                verdict(std::fabs(v("idle.service.main_wakeups") - v("idle.seconds")) <= 2));
    std::printf("|   threads                          %12.0f %12.0f\n", v("idle.service.threads"),
                v("idle.bare.threads"));
    line();
    std::printf("| 7. Frame codec (Google Benchmark), frames per second\n");
    // The codec's benchmarks are not listed by name here: every key that starts with "codec."
    // becomes a row, in the map's key order, with those six characters cut off.
    for (const auto& kv : *g) {
        if (kv.first.rfind("codec.", 0) == 0) {
            std::printf("|   %-44s %14.0f /s\n", kv.first.substr(6).c_str(), kv.second);
        }
    }
    line();
    fan_out();
    stalled_reader();
    misaddressed();
    if (!g_two.empty()) {
        two_cores(o.two_cores);
    }
    loads();
    // Comes last so that what failed stands at the foot of the table, and its result becomes the
    // exit status of the report.
    return failures();
}

namespace {

// The median ratio to the floor: the median of the blocks' ratios where the
// run alternated floor and service, else the ratio of the two medians.
double ratio_of(int i)
{
    const std::string k = std::string("ratio.") + kReq[i] + ".median";
    if (has(k)) {
        return v(k);
    }
    return v(std::string("svc.") + kReq[i] + ".median_us") / floor_of(i, "none", "median_us");
}

// The stage that held the stamped build's tail, with its share.
std::string tail_stage(int i)
{
    const std::string k = std::string("stages.") + kReq[i] + ".tail_stage";
    // A dash means the run holds no stage figure for this request; a question mark, below, means
    // the stage number does not fit the table of stages this program was built with.
    if (!has(k)) {
        return "-";
    }
    // The stage is stored as a number like every other figure, so it is checked against
    // kStageCount before it is used as an index. The share is a fraction: 0.42 is printed as 42%
    // behind the stage's short name.
    const int stage = static_cast<int>(v(k));
    if (stage < 0 || stage >= kStageCount) {
        return "?";
    }
    char text[64];
    std::snprintf(text, sizeof text, "%s %.0f%%", kStageRows[stage].short_name,
                  100.0 * v(std::string("stages.") + kReq[i] + ".tail_share"));
    return text;
}

// Prints the run g points at, so the caller sets g first. The name of the cores only alters the
// heading: empty gives section 1, anything else 1b with the name at its end. It may run twice in
// one report and keeps nothing between the calls.
void through_the_service(const std::string& cores)
{
    // Whether floor and service ran in alternating blocks. Only then are there quartiles and
    // extremes to show; otherwise the spread columns and their heads stay blank and the ratios
    // come from the two overall medians.
    const bool blocks = has("blocks.count");
    std::printf("| 1%s. Through the service and through its floor, unit answering at once (n=%.0f each)%s%s\n",
                cores.empty() ? "" : "b", v("svc.request_telemetry.n"), cores.empty() ? "" : "; on cores ",
                cores.c_str());
    if (blocks) {
        std::printf("| floor and service in %.0f alternating blocks of %.0f round trips; x = p99/median, goal <=3\n",
                    v("blocks.count"), v("blocks.n"));
    }
    std::printf("| %-18s %8s %8s %5s %4s | %8s %8s %5s %4s | %-22s\n", "request", "service", "p99", "x", "<=3", "floor",
                "p99", "x", "<=3", "tail in (stamped build)");
    for (int i = 0; i < 4; ++i) {
        const std::string s = std::string("svc.") + kReq[i];
        const double m = v(s + ".median_us"), p = v(s + ".p99_us");
        const double fm = floor_of(i, "none", "median_us"), fp = floor_of(i, "none", "p99_us");
        std::printf("| %-18s %8.1f %8.1f %5.1f %s | %8.1f %8.1f %5.1f %s | %-22s\n", kReq[i], m, p, p / m,
                    verdict(p / m <= 3), fm, fp, fp / fm, verdict(fp / fm <= 3), tail_stage(i).c_str());
    }
    std::printf("| floor p99: the sum of its parts' p99s (section 2). tail in: the stage with the most of the time\n");
    std::printf("| beyond the medians in the stamped build's round trips at or beyond its p99 (stage tables below)\n");
    std::printf("| %-18s %7s %-24s %-4s %6s | %7s %s\n", "request", "ratio", blocks ? "(IQR; min-max)" : "", "<=1.10",
                "r.p99", "r.filt", blocks ? "(IQR)" : "");
    for (int i = 0; i < 4; ++i) {
        const std::string s = std::string("svc.") + kReq[i];
        const std::string r = std::string("ratio.") + kReq[i], rf = std::string("ratio_filter.") + kReq[i];
        const double p = v(s + ".p99_us"), fp = floor_of(i, "none", "p99_us");
        // Both texts start out empty, so without blocks printf still pads the columns to their
        // width and the rows stay aligned.
        char spread[64] = "";
        char fspread[32] = "";
        if (blocks) {
            std::snprintf(spread, sizeof spread, "(%.2f-%.2f; %.2f-%.2f)", v(r + ".q1"), v(r + ".q3"), v(r + ".min"),
                          v(r + ".max"));
            std::snprintf(fspread, sizeof fspread, "(%.2f-%.2f)", v(rf + ".q1"), v(rf + ".q3"));
        }
        // The same choice as in ratio_of(), against the floor with the content filter: the median
        // of the blocks' ratios if the run has it, else the ratio of the two medians. It has no
        // goal and is shown for comparison.
        const double rfilt =
            has(rf + ".median") ? v(rf + ".median") : v(s + ".median_us") / floor_of(i, "krellix", "median_us");
        std::printf("| %-18s %7.2f %-24s %-6s %6.2f | %7.2f %s\n", kReq[i], ratio_of(i), spread,
                    verdict(ratio_of(i) <= 1.10), p / fp, rfilt, fspread);
    }
    std::printf("| ratio: service median / floor median%s; r.p99: of the p99s; r.filt: against the\n",
                blocks ? ", each block's, their median" : "");
    std::printf("| krellix-filter floor\n");
    std::printf("| lost requests (no reply within 1 s): %.0f %.0f %.0f %.0f\n", v("svc.request_telemetry.lost"),
                v("svc.request_command.lost"), v("svc.command.lost"), v("svc.telemetry.lost"));
    line();
}

// Prefixes of the fan-out steps in the order run: none, 1, 10, ..., the slow
// reader, none again.
std::vector<std::pair<std::string, std::string>> fan_steps()
{
    // The reader counts are found from the keys, not from a list.
    // "fan10.request_telemetry.median_us" gives the prefix "fan10", the digits "10" and so the
    // pair (10, "fan10"). "fan0_end" and the "fanblocks" keys also start with "fan" but do not
    // have digits alone after it, and drop out at that test.
    std::vector<std::pair<long, std::string>> counted;
    for (const auto& kv : *g) {
        const std::string& k = kv.first;
        const std::string tail = ".request_telemetry.median_us";
        if (k.rfind("fan", 0) == 0 && k.size() > tail.size() &&
            k.compare(k.size() - tail.size(), tail.size(), tail) == 0) {
            const std::string p = k.substr(0, k.size() - tail.size());
            const std::string digits = p.substr(3);
            if (!digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos) {
                counted.emplace_back(std::stol(digits), p);
            }
        }
    }
    // The map is in text order, in which "fan10" comes before "fan2". Sorting by the number puts
    // the steps in the order of rising reader counts, with the reference fan0 first.
    std::sort(counted.begin(), counted.end());
    std::vector<std::pair<std::string, std::string>> steps;
    for (const auto& c : counted) {
        steps.emplace_back(c.second, c.first == 0 ? "none (reference)" : std::to_string(c.first) + " further");
    }
    if (has("slow.request_telemetry.median_us")) {
        steps.emplace_back("slow", "1 slow (" + std::to_string(static_cast<long>(v("fan.slow_ms"))) + " ms a sample)");
    }
    if (has("fan0_end.request_telemetry.median_us")) {
        steps.emplace_back("fan0_end", "none, at the end");
    }
    return steps;
}

// The fan-out's rounds of alternating blocks (none, the most readers, the
// slow reader): each ratio the median of the rounds' ratios, with their range.
void fan_out_blocks()
{
    if (!has("fanblocks.rounds")) {
        return;
    }
    // Finds the prefix of the step with further readers, such as "fanblocks.readers10", as the
    // count is known only from the key. The floor's keys start with "fanblocks.floor" and do not
    // match. Stays empty if the rounds gave no such ratio, and row() then prints nothing for it.
    std::string many;
    for (const auto& kv : *g) {
        const std::string tail = ".request_telemetry.median_ratio.median";
        const std::string& k = kv.first;
        if (k.rfind("fanblocks.readers", 0) == 0 && k.size() > tail.size() &&
            k.compare(k.size() - tail.size(), tail.size(), tail) == 0) {
            many = k.substr(0, k.size() - tail.size());
        }
    }
    std::printf("| in %.0f rounds of alternating blocks (none / further readers / the slow reader), ratio to the\n",
                v("fanblocks.rounds"));
    std::printf("| round's none: median of the rounds (min-max)\n");
    const auto cell = [](const std::string& k) {
        std::printf(" %5.2f (%4.2f-%4.2f)", v(k + ".median"), v(k + ".min"), v(k + ".max"));
    };
    // A floor row has no goal (what the bus alone costs); a row without a
    // throughput run (--block-seconds 0) is judged on its round trips.
    const auto row = [&](const std::string& key, const char* label, double goal_median, double goal_rest) {
        if (key.empty() || !has(key + ".request_telemetry.median_ratio.median")) {
            return;
        }
        std::printf("| %-26s req_tlm med", label);
        cell(key + ".request_telemetry.median_ratio");
        std::printf(" p99");
        cell(key + ".request_telemetry.p99_ratio");
        std::printf(" median %+.0f us", v(key + ".request_telemetry.added_us.median"));
        const bool tput = has(key + ".tput_ratio.median");
        if (tput) {
            std::printf(" tput");
            cell(key + ".tput_ratio");
        }
        // A goal of 0 marks a row without a verdict. It has to be tested before the comparison
        // below, where a limit of 0 would read as a MISS.
        if (goal_median <= 0) {
            std::printf("\n");
            return;
        }
        // goal_rest serves the p99 and, turned over, the throughput: 1.1 asks for a p99 ratio of
        // at most 1.1 and a throughput of at least 1 / 1.1 = 0.909 of the round's reference. The
        // medians of the rounds are judged, not their ranges.
        const bool pass = v(key + ".request_telemetry.median_ratio.median") <= goal_median &&
            v(key + ".request_telemetry.p99_ratio.median") <= goal_rest &&
            (!tput || v(key + ".tput_ratio.median") >= 1.0 / goal_rest);
        std::printf(" %s\n", verdict(pass));
    };
    const std::string count = many.empty() ? "" : many.substr(std::string("fanblocks.readers").size());
    // 1e9 stands for no limit. The row with the most readers is judged on its median alone, and 1
    // / 1e9 lets practically any throughput through; the slow reader's row is judged on p99 and
    // throughput but not on its median.
    row(many, (count + " further (<=1.2)").c_str(), 1.2, 1e9);
    row("fanblocks.slow", "1 slow (p99, tput <=1.1)", 1e9, 1.1);
    if (!many.empty() && has("fanblocks.floor.slow.request_telemetry.median_ratio.median")) {
        std::printf("| the same through the filtered DDS floor (its far end replies on the service's topics with\n");
        std::printf("| the service's writer settings; no unit): what the bus alone costs on this machine\n");
        row("fanblocks.floor.readers" + count, ("floor, " + count + " further").c_str(), 0, 0);
        row("fanblocks.floor.slow", "floor, 1 slow", 0, 0);
    }
}

void fan_out()
{
    if (!has("fan0.request_telemetry.median_us")) {
        return;
    }
    std::printf("| 8. Fan-out: further readers of what the service publishes, each a process subscribed as a ground\n");
    std::printf("| console (dest = 'Quenta_Node', both topics); unit at once; n=%.0f each; ratio = / none, same run\n",
                v("fan0.request_telemetry.n"));
    std::printf("| %-24s %-4s", "readers", "");
    for (const char* r : {"req_tlm", "req_cmd", "command", "telemetry"}) {
        std::printf(" %11s ratio", r);
    }
    std::printf(" | %8s ratio | lost\n", "tput /s");
    // Each step takes two lines, medians and then p99s. The label, the throughput and the lost
    // requests belong to the step as a whole and stand on the first line only.
    for (const auto& [p, label] : fan_steps()) {
        for (const char* stat : {"median_us", "p99_us"}) {
            const bool med = std::string(stat) == "median_us";
            std::printf("| %-24s %-4s", med ? label.c_str() : "", med ? "med" : "p99");
            for (const char* r : kReq) {
                const double x = v(p + "." + r + "." + stat);
                // Every figure is divided by the same statistic of fan0, so the first step shows
                // 1.00 throughout, and "none, at the end" shows how far the machine drifted
                // between the two.
                std::printf(" %11.1f %5.2f", x, x / v(std::string("fan0.") + r + "." + stat));
            }
            if (med) {
                // Unanswered requests of all four kinds together, as one figure for the step.
                double lost = 0;
                for (const char* r : kReq) {
                    lost += v(p + "." + r + ".lost");
                }
                std::printf(" | %8.1f %5.2f | %.0f\n", v(p + ".tput"), v(p + ".tput") / v("fan0.tput"), lost);
            } else {
                std::printf(" |\n");
            }
        }
    }
    std::printf(
        "| throughput: telemetry forwardings per second over %.0f s with the readers present. The slow reader\n",
        v("fan.seconds"));
    std::printf("| holds each sample it takes; what it costs the rest is its row's ratios.\n");
    fan_out_blocks();
    line();
}

void stalled_reader()
{
    if (!has("stalled.alone_ms")) {
        return;
    }
    // The times are for a whole row of q queries, in milliseconds, so dividing by q gives the time
    // of one query: 500 ms for 1000 queries is 0.500 ms each.
    const double a = v("stalled.alone_ms"), s = v("stalled.stopped_ms"), q = v("stalled.queries");
    std::printf("| 9. A stopped reader (SIGSTOP) of the service's publications: %.0f telemetry queries one after\n", q);
    std::printf("| another, %.0f pairs without / with it, alternating; the medians of the pairs\n", v("stalled.pairs"));
    std::printf("|   without a stopped reader  %9.1f ms (%.3f ms a query), %.0f unanswered\n", a, a / q,
                v("stalled.lost_alone"));
    std::printf("|   with a stopped reader     %9.1f ms (%.3f ms a query), %.0f unanswered\n", s, s / q,
                v("stalled.lost_stopped"));
    std::printf("|   ratio %.3f, goal <=1.10: %s; served again once it went on: %.0f of %.0f\n", s / a,
                verdict(s / a <= 1.10), v("stalled.resumed"), v("stalled.pairs"));
    // These two figures are flags, yes only when the value is exactly 1. One that was not written
    // is NAN and reads "no".
    std::printf("|   stopped past %.0f messages and 1.5 s: served again: %s; the service said so in a line: %s\n",
                v("stalled.depth"), v("stalled.long_stop_served") == 1 ? "yes" : "no",
                v("stalled.lag_line") == 1 ? "yes" : "no");
    line();
}

void misaddressed()
{
    if (!has("misaddr.plain.median_us")) {
        return;
    }
    std::printf("| 10. A telemetry query right after a message to a destination nobody reads (a new one each\n");
    std::printf("| time, so a writer of its own), timed from that message's publish; %.0f pairs\n", v("misaddr.pairs"));
    std::printf("|   query alone                     median %10.1f   p99 %10.1f\n", v("misaddr.plain.median_us"),
                v("misaddr.plain.p99_us"));
    std::printf("|   right after the message         median %10.1f   p99 %10.1f   lost %.0f\n",
                v("misaddr.after.median_us"), v("misaddr.after.p99_us"), v("misaddr.lost"));
    line();
}

// A row of the side-by-side table. The function holds the keys but not the figure: it reads
// through g each time it is called, so one list of rows serves both runs.
struct Figure {
    std::string label;
    std::function<double()> value;
};

// Builds the rows without reading most figures. Which fan-out rows there are is settled now, from
// the run g points at during this call, so g must be set first. The functions capture by value
// because they are called after the loops' strings are gone.
std::vector<Figure> compared()
{
    std::vector<Figure> f;
    for (int i = 0; i < 4; ++i) {
        const std::string r = kReq[i];
        f.push_back({"service " + r + " median", [=] { return v("svc." + r + ".median_us"); }});
        f.push_back({"service " + r + " p99", [=] { return v("svc." + r + ".p99_us"); }});
        f.push_back({"  p99/median", [=] { return v("svc." + r + ".p99_us") / v("svc." + r + ".median_us"); }});
        f.push_back({"floor " + r + " median", [=] { return floor_of(i, "none", "median_us"); }});
        f.push_back({"  p99/median", [=] { return floor_of(i, "none", "p99_us") / floor_of(i, "none", "median_us"); }});
        f.push_back({"  ratio to floor", [=] { return ratio_of(i); }});
    }
    f.push_back({"ddsperf (Cyclone) round trip median", [] { return v("ddsperf.median_us"); }});
    f.push_back({"  p99/median", [] { return v("ddsperf.p99_us") / v("ddsperf.median_us"); }});
    for (int i = 0; i < 4; ++i) {
        const std::string r = kReq[i];
        f.push_back({"paced 115200 " + r + " median", [=] { return v("paced115200." + r + ".median_us"); }});
    }
    f.push_back({"throughput at once /s", [] { return v("tput.unpaced"); }});
    f.push_back({"throughput paced 115200 /s", [] { return v("tput.paced115200"); }});
    f.push_back({"allocations per publish inside Fast DDS", [] { return v("alloc.publish.fastdds"); }});
    f.push_back({"  the same, a reader without filter", [] { return v("alloc.publish_unfiltered.fastdds"); }});
    f.push_back({"  libkrellix's own per publish", [] { return v("alloc.publish.krellix"); }});
    f.push_back(
        {"allocations, telemetry query with endpoint", [] { return v("alloc.bus.Get_S_COMM_Telemetry_Data"); }});
    for (const auto& [p, label] : fan_steps()) {
        // fan0 is what the other steps are divided by; its own ratios would all be 1.
        if (p == "fan0") {
            continue;
        }
        // A plain copy, because before C++20 a lambda may not capture a name from a structured
        // binding.
        const std::string key = p;
        f.push_back({"fan-out " + label + ": req_tlm ratio",
                     [=] { return v(key + ".request_telemetry.median_us") / v("fan0.request_telemetry.median_us"); }});
        f.push_back({"fan-out " + label + ": req_tlm p99 ratio",
                     [=] { return v(key + ".request_telemetry.p99_us") / v("fan0.request_telemetry.p99_us"); }});
        f.push_back({"fan-out " + label + ": tput ratio", [=] { return v(key + ".tput") / v("fan0.tput"); }});
    }
    // The fan-out's rounds of blocks: the medians of the rounds' ratios.
    for (const auto& step :
         std::vector<std::pair<std::string, std::string>>{{"fanblocks.readers10", "10 further"},
                                                          {"fanblocks.slow", "1 slow"},
                                                          {"fanblocks.floor.readers10", "floor, 10 further"},
                                                          {"fanblocks.floor.slow", "floor, 1 slow"}}) {
        const std::string key = step.first, label = step.second;
        // The prefixes above are a fixed list, so each is looked up first, and a step the run does
        // not have gets no rows.
        if (!has(key + ".request_telemetry.median_ratio.median")) {
            continue;
        }
        f.push_back({"fan-out blocks, " + label + ": req_tlm ratio",
                     [=] { return v(key + ".request_telemetry.median_ratio.median"); }});
        f.push_back({"fan-out blocks, " + label + ": req_tlm p99 ratio",
                     [=] { return v(key + ".request_telemetry.p99_ratio.median"); }});
        f.push_back({"fan-out blocks, " + label + ": tput ratio", [=] { return v(key + ".tput_ratio.median"); }});
    }
    f.push_back({"stopped reader ratio", [] { return v("stalled.stopped_ms") / v("stalled.alone_ms"); }});
    f.push_back({"query right after a misaddressed message", [] { return v("misaddr.after.median_us"); }});
    f.push_back({"idle CPU ms, service", [] { return v("idle.service.cpu_ms"); }});
    f.push_back({"idle resident KiB, service", [] { return v("idle.service.rss_kib"); }});
    f.push_back({"idle threads, service", [] { return v("idle.service.threads"); }});
    return f;
}

// Every figure of compared() from two runs, one column each, and B/A.
void side_by_side(const Results& a, const Results& b, const std::string& name_a, const std::string& name_b)
{
    // The columns are 13 wide, so longer names are cut to keep the table aligned.
    std::printf("| %-52s %13s %13s %8s\n", "figure", name_a.substr(0, 13).c_str(), name_b.substr(0, 13).c_str(), "B/A");
    g = &a;  // the fan-out's steps as A ran them
    const std::vector<Figure> figures = compared();
    for (const Figure& f : figures) {
        // g is moved before each call because the figure's function reads through it at that
        // moment. Calling f.value() twice without the move would give the same run in both
        // columns.
        g = &a;
        const double x = f.value();
        g = &b;
        const double y = f.value();
        // A row is dropped only when neither run has the figure. If one has it the row stays, with
        // nan in the other column, so a figure that only one run measured can be seen.
        if (std::isnan(x) && std::isnan(y)) {
            continue;
        }
        // B over A, so for times a value above 1 means that B is slower, and for throughput that
        // it is faster. A missing figure or a zero in A gives no finite quotient, and the column
        // shows a dash.
        const double r = y / x;
        if (std::isfinite(r)) {
            std::printf("| %-52s %13.2f %13.2f %8.2f\n", f.label.c_str(), x, y, r);
        } else {
            std::printf("| %-52s %13.2f %13.2f %8s\n", f.label.c_str(), x, y, "-");
        }
    }
    // The maps passed in may be locals of the caller, as in run_releases, so g must not stay on
    // them after the return.
    g = &g_all;
    line();
}

void two_cores(const std::string& cores)
{
    std::printf("| 11. The same run on two cores (%s) beside all cores; times in microseconds\n",
                cores.empty() ? "taskset" : cores.c_str());
    // All cores are A and two cores are B, so the last column shows what the smaller machine
    // costs: 1.30 on a median is 30 % more time.
    side_by_side(g_all, g_two, "all cores", "two cores");
}

// What did not work: a far end that stopped answering, a service that did
// not end well. Said in the table, and the exit status.
int failures()
{
    int n = 0;
    // Both runs are gone through directly and not through g, so a failure on two cores counts as
    // much as one on all cores. An empty g_two adds nothing.
    for (const Results* r : {&g_all, &g_two}) {
        for (const auto& kv : *r) {
            // The key alone marks the failure; its value is not looked at. Five characters are cut
            // off, so "fail.fan.service_exit" is printed as "fan.service_exit".
            if (kv.first.rfind("fail.", 0) == 0) {
                std::printf("| FAILED%s: %s\n", r == &g_two ? " (two cores)" : "", kv.first.c_str() + 5);
                ++n;
            }
        }
    }
    if (n > 0) {
        std::printf("| (a request key: %ld requests in a row went unanswered; service_exit: it did not stop as\n",
                    kGivenUpAfter);
        std::printf("| asked, exit status in the results; see each step's folder for its logs)\n");
        line();
    }
    // 3 sets a run in which something failed apart from 1, where there were no results to report
    // on.
    return n > 0 ? 3 : 0;
}

void loads()
{
    for (const Results* r : {&g_all, &g_two}) {
        if (r->empty()) {
            continue;
        }
        std::printf("| load average (1 min) as each step began%s:\n", r == &g_two ? ", two cores" : "");
        // Counts the entries on the current line: three to a line, the first one starting with the
        // table's border.
        int on_line = 0;
        for (const auto& kv : *r) {
            if (kv.first.rfind("load.", 0) != 0) {
                continue;
            }
            std::printf("%s %-27s %5.2f", on_line == 0 ? "|  " : "  ", kv.first.c_str() + 5, kv.second);
            if (++on_line == 3) {
                std::printf("\n");
                on_line = 0;
            }
        }
        // Ends a line that holds one or two entries; a full one was already ended in the loop.
        if (on_line != 0) {
            std::printf("\n");
        }
    }
    line();
}

}  // namespace

// Two runs side by side: A and B (two releases), all cores, then the same
// on two cores if given.
int run_releases(const Options& o)
{
    // The order of the files carries their meaning: 0 and 1 are A and B on all cores, 2 and 3 the
    // same two on two cores. With three files one release would have nothing beside it, so only
    // two or four are taken; anything else returns 2.
    if (o.results.size() != 2 && o.results.size() != 4) {
        std::fprintf(stderr, "bench: releases: the results of A and B, or of A, B, A on two cores, B on two cores\n");
        return 2;
    }
    // Maps of their own rather than g_all and g_two, as there may be four. All are loaded before
    // the first line is printed, so a file without results ends in a message and not in half a
    // table.
    std::vector<Results> runs(o.results.size());
    for (size_t i = 0; i < o.results.size(); ++i) {
        if (!load(o.results[i], runs[i])) {
            std::fprintf(stderr, "bench: no results in %s\n", o.results[i].c_str());
            return 1;
        }
    }
    // Labels count only when there are exactly two; otherwise both fall back to the plain letters,
    // so that a single name is not put to the wrong release.
    const std::string a = o.labels.size() == 2 ? o.labels[0] : "A", b = o.labels.size() == 2 ? o.labels[1] : "B";
    line();
    std::printf("| Two releases side by side, each service against its own floor, one run: A = %s, B = %s\n", a.c_str(),
                b.c_str());
    std::printf("| (times in microseconds; the ratios to the floor are each release's own)\n");
    line();
    // The columns by the labels' first words ("Debian 12, Fast DDS 2.9.1": "Debian 12").
    const std::string col_a = a.substr(0, a.find(',')), col_b = b.substr(0, b.find(','));
    std::printf("| all cores\n");
    side_by_side(runs[0], runs[1], col_a, col_b);
    if (runs.size() == 4) {
        std::printf("| two cores (%s)\n", o.two_cores.empty() ? "taskset" : o.two_cores.c_str());
        side_by_side(runs[2], runs[3], col_a, col_b);
    }
    // failures() looks only at g_all and g_two, which are empty here, so the "fail." keys of these
    // runs are gone through separately, with the same exit status of 3.
    int failed = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        for (const auto& kv : runs[i]) {
            if (kv.first.rfind("fail.", 0) == 0) {
                // An even index is release A and an odd one B, and from 2 on it is the two-core
                // run: a failure in the fourth file is printed under B's label with ", two cores"
                // after it.
                std::printf("| FAILED (%s%s): %s\n", i % 2 == 0 ? a.c_str() : b.c_str(), i >= 2 ? ", two cores" : "",
                            kv.first.c_str() + 5);
                ++failed;
            }
        }
    }
    if (failed > 0) {
        line();
    }
    return failed > 0 ? 3 : 0;
}

}  // namespace bench
