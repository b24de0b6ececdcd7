// tavik-bench-stages: where the time of a round trip through tavik-service
// goes, stage by stage.
//
//   tavik-bench-stages --service PATH [--n N] [--dir DIR] [--gap-us G] [--out FILE] [--table FILE]
//
// Starts the service (built with -DTAVIK_STAGE_STAMPS=ON) on two
// pseudo-terminals with a unit that answers at once, sends N of each of the
// four requests (the next one at once, or G us after the answer), stops the
// service, reads the stamps it wrote at its end (TAVIK_STAGE_STAMPS_FILE)
// and prints a table per request: each stage's median and p99, its share of
// the round trip, and the sum of the medians beside the measured round trip
// (to --table FILE instead of standard output). --out FILE adds the figures
// as "key value" lines.
//
// Stamps name a request by its sample's writer and sequence number
// (krellix/stamps/StageStamps.h); the peer numbers its own writes on each
// topic, so a request's stamps are found by id, not by order or by time.
#include "BenchCommon.h"
#include "Link.h"
#include "Peer.h"
#include "Process.h"
#include "Protocol.h"
#include "Stages.h"

#include <CLI/CLI.hpp>

#include <array>
#include <cinttypes>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>

#include <sys/stat.h>

using namespace bench;

namespace {

// Where the tables go: standard output, or the file --table names.
FILE* g_table = stdout;

struct Kind {
    const char* name;
    const char* what;
    const char* topic;
    const char* type;
    Octets payload;
    bool bus_reply;
};

std::vector<Kind> kinds()
{
    using namespace tavik_protocol;
    auto kind = [](RequestKind k, const char* what, size_t octets) {
        const tavik_protocol::Request& r = request(k);
        return Kind{r.type, what, r.topic, r.type, request_payload(r, octets), r.bus_reply};
    };
    return {
        kind(RequestKind::downlink, "downlink telemetry", kDownlinkFrame),
        kind(RequestKind::command, "device command", kCommandOctets),
        kind(RequestKind::uplink_query, "uplink fetch", 0),
        kind(RequestKind::telemetry_query, "housekeeping telemetry query", 0),
    };
}

// One request as the peer sent it: the topic's write number is the sample's
// sequence number at the service.
struct Sent {
    size_t kind;
    std::string topic;
    uint32_t seq;
    int64_t t_write;
    int64_t t_received;  // bus reply taken by the peer; 0 without one
    bool measured;       // not a probe or a warm-up
};

// Quenta_Node (bench/Peer.h), and the write number of each request on its
// topic: the sample's sequence number at the service.
class StagePeer {
public:
    // False when the bus did not take it (no sequence number used).
    bool send(size_t kind, const Kind& k, bool measured, std::vector<Sent>& sent)
    {
        const int64_t t = now_ns();
        if (!peer_.send(k.topic, k.type, k.payload)) {
            return false;
        }
        sent.push_back(Sent{kind, k.topic, ++writes_[k.topic], t, 0, measured});
        return true;
    }
    uint64_t count() { return peer_.count(); }
    // Stamp of the first reply after `seen`, or 0 at the deadline.
    int64_t wait_beyond(uint64_t seen, int timeout_ms)
    {
        return std::max<int64_t>(peer_.wait_beyond(seen, timeout_ms), 0);
    }
    int64_t created_ns() const { return peer_.created_ns(); }

private:
    bench::Peer peer_{"bench-stages-peer", true, false};
    std::map<std::string, uint32_t> writes_;
};

struct Stamp {
    uint32_t stage;
    uint64_t id;
    int64_t t;
};

bool read_stamps(const std::string& file, std::vector<Stamp>& out, std::string& header)
{
    std::ifstream f(file);
    if (!f) {
        return false;
    }
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind("#", 0) == 0) {
            header = line;
            continue;
        }
        Stamp s{};
        if (std::sscanf(line.c_str(), "%" SCNu32 " %" SCNu64 " %" SCNd64, &s.stage, &s.id, &s.t) == 3) {
            out.push_back(s);
        }
    }
    return true;
}

// The service's stamps of one request, the first of each stage.
using Stages = std::array<int64_t, kPoints>;

std::map<uint64_t, Stages> by_request(const std::vector<Stamp>& stamps)
{
    std::map<uint64_t, Stages> m;
    for (const Stamp& s : stamps) {
        if (s.stage < reader_took || s.stage > publication_written || s.id == 0) {
            continue;
        }
        int64_t& slot = m[s.id][s.stage];
        if (slot == 0) {
            slot = s.t;
        }
    }
    return m;
}

// Each topic's writer, as the upper half of the ids: the entity whose
// stamps follow this topic's writes (handler after the write, within 2 s).
std::map<std::string, uint64_t> writer_of_topics(const std::vector<Sent>& sent,
                                                 const std::map<uint64_t, Stages>& requests)
{
    std::set<uint64_t> entities;
    for (const auto& r : requests) {
        entities.insert(r.first >> 32);
    }
    std::map<std::string, std::map<uint64_t, size_t>> fits;
    for (const Sent& s : sent) {
        for (uint64_t e : entities) {
            const auto it = requests.find((e << 32) | s.seq);
            if (it != requests.end() && it->second[handler_runs] >= s.t_write &&
                it->second[handler_runs] < s.t_write + 2'000'000'000LL) {
                ++fits[s.topic][e];
            }
        }
    }
    std::map<std::string, uint64_t> writer;
    for (const auto& t : fits) {
        size_t best = 0;
        for (const auto& e : t.second) {
            if (e.second > best) {
                best = e.second;
                writer[t.first] = e.first;
            }
        }
    }
    return writer;
}

// Which stage holds the tail: over the round trips at or beyond the p99,
// each stage's time beyond its own median, summed; the stage with the most
// holds the tail, its share of the round trips' time beyond their median.
void report_tail(const Kind& kind, const std::vector<Stages>& rs, Point last, const Stats& round,
                 const std::string& out)
{
    std::vector<double> medians;
    for (const StageRow& row : kStageRows) {
        std::vector<int64_t> d;
        for (const Stages& st : rs) {
            d.push_back(st[row.to] - st[row.from]);
        }
        medians.push_back(row.to > last ? 0.0 : stats_of(d).median_us);
    }
    std::vector<double> beyond(kStageCount, 0.0);
    double whole = 0;
    size_t tail = 0;
    for (const Stages& st : rs) {
        const double rt = static_cast<double>(st[last] - st[peer_write]) / 1000.0;
        if (rt < round.p99_us) {
            continue;
        }
        ++tail;
        whole += rt - round.median_us;
        for (int i = 0; i < kStageCount && kStageRows[i].to <= last; ++i) {
            beyond[i] += static_cast<double>(st[kStageRows[i].to] - st[kStageRows[i].from]) / 1000.0 - medians[i];
        }
    }
    if (tail == 0 || whole <= 0) {
        return;
    }
    const int held = static_cast<int>(std::max_element(beyond.begin(), beyond.end()) - beyond.begin());
    std::fprintf(g_table,
                 "  tail: of the %zu round trips at or beyond the p99, %.0f%% of their time beyond the median "
                 "is in \"%s\"\n",
                 tail, 100.0 * beyond[held] / whole, kStageRows[held].name);
    if (!out.empty()) {
        put(out, std::string("stages.") + kind.name + ".tail_stage", held);
        put(out, std::string("stages.") + kind.name + ".tail_share", beyond[held] / whole);
    }
}

int report(const std::vector<Kind>& ks, const std::vector<Sent>& sent, const std::vector<Stamp>& stamps,
           const std::string& out)
{
    const auto requests = by_request(stamps);
    const auto writer = writer_of_topics(sent, requests);
    int rc = 0;
    // The end of the request before, across kinds: a request whose handler
    // began before it would carry the previous one's tail.
    int64_t previous_end = 0;
    std::vector<std::vector<Stages>> per_kind(ks.size());
    std::vector<size_t> unmatched(ks.size()), overlapped(ks.size());
    for (const Sent& s : sent) {
        const auto w = writer.find(s.topic);
        const auto it = w == writer.end() ? requests.end() : requests.find((w->second << 32) | s.seq);
        if (it == requests.end()) {
            if (s.measured) {
                ++unmatched[s.kind];
            }
            continue;
        }
        Stages st = it->second;
        st[peer_write] = s.t_write;
        st[peer_received] = s.t_received;
        const bool whole = st[reader_took] && st[handler_runs] && st[frame_on_line] && st[reply_read] &&
            (!ks[s.kind].bus_reply || (st[publication_written] && st[peer_received]));
        const bool after_previous = st[handler_runs] >= previous_end;
        int64_t end = 0;
        for (int64_t t : st) {
            end = std::max(end, t);
        }
        previous_end = std::max(previous_end, end);
        if (!s.measured) {
            continue;
        }
        if (!whole) {
            ++unmatched[s.kind];
        } else if (!after_previous) {
            ++overlapped[s.kind];
        } else {
            per_kind[s.kind].push_back(st);
        }
    }
    for (size_t k = 0; k < ks.size(); ++k) {
        const Kind& kind = ks[k];
        const auto& rs = per_kind[k];
        const Point last = kind.bus_reply ? peer_received : reply_read;
        std::vector<int64_t> rt;
        for (const Stages& st : rs) {
            rt.push_back(st[last] - st[peer_write]);
        }
        const Stats round = stats_of(rt);
        std::fprintf(g_table, "\n%s (%s): %zu requests, %zu not matched, %zu overlapping the one before\n", kind.name,
                     kind.what, rs.size(), unmatched[k], overlapped[k]);
        std::fprintf(g_table, "  %-44s %10s %10s %7s\n", "stage", "median us", "p99 us", "share");
        double sum = 0;
        for (const StageRow& row : kStageRows) {
            if (row.to > last) {
                break;
            }
            std::vector<int64_t> d;
            for (const Stages& st : rs) {
                d.push_back(st[row.to] - st[row.from]);
            }
            const Stats s = stats_of(d);
            sum += s.median_us;
            std::fprintf(g_table, "  %-44s %10.1f %10.1f %6.0f%%\n", row.name, s.median_us, s.p99_us,
                         round.median_us > 0 ? 100.0 * s.median_us / round.median_us : 0.0);
            if (!out.empty()) {
                std::string key =
                    std::string("stages.") + kind.name + "." + std::to_string(row.from) + "-" + std::to_string(row.to);
                put_stats(out, key, s);
            }
        }
        std::fprintf(g_table, "  %-44s %10.1f\n", "sum of the medians", sum);
        std::fprintf(g_table, "  %-44s %10.1f %10.1f\n",
                     kind.bus_reply ? "round trip: peer write -> peer received"
                                    : "round trip: peer write -> reply read",
                     round.median_us, round.p99_us);
        if (!out.empty()) {
            put_stats(out, std::string("stages.") + kind.name + ".round_trip", round);
        }
        report_tail(kind, rs, last, round, out);
        // Every request must be found in the stamps: one that is not means
        // the ids no longer name requests alike on both sides.
        if (rs.empty() || unmatched[k] != 0) {
            rc = 1;
        }
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // The command line, by CLI11 as tavik-bench's (bench/Options.cpp).
    std::string service, out, table, dir;
    long n = 1000;
    long gap_us = 0;
    CLI::App app{"tavik-bench-stages: where a round trip's time goes, stage by stage (a service built with "
                 "-DTAVIK_STAGE_STAMPS=ON)"};
    app.add_option("--service", service, "tavik-service")->required()->check(CLI::ExistingFile);
    app.add_option("--n", n, "round trips per request")->check(CLI::Range(1L, 10000000L))->capture_default_str();
    app.add_option("--dir", dir, "working folder (default: a new one under /tmp, removed at the end)");
    app.add_option("--gap-us", gap_us, "pause between requests, microseconds")->check(CLI::Range(0L, 10000000L));
    app.add_option("--out", out, "results file (\"key value\" lines, appended)");
    app.add_option("--table", table, "the stage table as text");
    CLI11_PARSE(app, argc, argv);
    const bool own_dir = dir.empty();
    if (!dir.empty() && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        std::perror(dir.c_str());
        return 1;
    }
    if (dir.empty()) {
        char tmpl[] = "/tmp/tavik-bench-stages.XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            std::perror("mkdtemp");
            return 1;
        }
        dir = tmpl;
    }
    if (!table.empty() && (g_table = std::fopen(table.c_str(), "w")) == nullptr) {
        std::perror(table.c_str());
        return 1;
    }
    std::signal(SIGPIPE, SIG_IGN);
    Pty tm, tc;
    if (!tm.open() || !tc.open()) {
        return 1;
    }
    {
        std::ofstream f(dir + "/Tavik.json");
        f << "{\n  \"telecontrol_port\": \"" << tc.path << "\",\n  \"telemetry_port\": \"" << tm.path
          << "\",\n  \"baudrate\": 115200\n}\n";
    }
    const std::string stamps_file = dir + "/stamps.txt";
    std::remove(stamps_file.c_str());
    LineWorker unit(tm.master, tc.master, LineWorker::Mode::answer);
    tavik_tools::Process svc(service, {},
                             {dir,
                              {"TAVIK_STAGE_STAMPS_FILE=" + stamps_file},
                              tavik_tools::Process::Streams::files,
                              dir + "/service.out",
                              dir + "/service.err"});
    if (!svc.start_error().empty()) {
        std::fprintf(stderr, "bench-stages: %s\n", svc.start_error().c_str());
        return 1;
    }
    const std::vector<Kind> ks = kinds();
    std::vector<Sent> sent;
    sent.reserve(static_cast<size_t>(ks.size() * (n + 40) + 200));
    long lost = 0;
    {
        StagePeer peer;
        // Both ways discovered: a telemetry query answered. Then past the
        // writer's settling window, in which writes wait for acknowledgment.
        bool connected = false;
        for (int i = 0; i < 100 && !connected; ++i) {
            const uint64_t seen = peer.count();
            peer.send(3, ks[3], false, sent);
            connected = peer.wait_beyond(seen, 200) != 0;
        }
        if (!connected) {
            std::fprintf(stderr, "bench-stages: tavik-service does not answer (see %s/service.err)\n", dir.c_str());
            return 1;
        }
        while (now_ns() < peer.created_ns() + 3'500'000'000LL) {
            ::usleep(50000);
        }
        for (size_t k = 0; k < ks.size(); ++k) {
            for (long i = 0; i < n + 20; ++i) {
                const uint64_t seen = peer.count();
                const uint64_t frames = unit.frames();
                if (!peer.send(k, ks[k], i >= 20, sent)) {
                    ++lost;
                    continue;
                }
                if (ks[k].bus_reply) {
                    sent.back().t_received = peer.wait_beyond(seen, 1000);
                    lost += sent.back().t_received == 0;
                } else {
                    lost += !unit.wait_beyond(frames, 1000);
                }
                // Pacing only, no synchronisation: without a gap the next
                // request follows at once, as in tavik-bench's round trips
                // (threads kept warm); a gap lets them fall asleep, as between
                // a real peer's occasional requests. A request that reaches the
                // service before it finished the one before is counted apart.
                const int64_t gap_end = now_ns() + gap_us * 1000;
                while (now_ns() < gap_end) {
                    ::usleep(static_cast<useconds_t>(std::min<int64_t>(gap_us, 200)));
                }
            }
        }
    }
    const int status = svc.stop(5000);
    std::vector<Stamp> stamps;
    std::string header;
    if (status != 0 || !read_stamps(stamps_file, stamps, header)) {
        std::fprintf(stderr,
                     "bench-stages: no stamps from tavik-service (exit status %d): is it built with "
                     "-DTAVIK_STAGE_STAMPS=ON? (%s)\n",
                     status, dir.c_str());
        return 1;
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);
    std::fprintf(g_table,
                 "tavik-bench-stages: %ld of each request, unit at once, %ld us between them, %ld without an answer; "
                 "%s; load %s\n",
                 n, gap_us, lost, header.c_str(), load.c_str());
    const int rc = report(ks, sent, stamps, out);
    if (own_dir && rc == 0) {
        for (const char* f : {"/Tavik.json", "/stamps.txt", "/service.out", "/service.err"}) {
            std::remove((dir + f).c_str());
        }
        ::rmdir(dir.c_str());
    }
    return rc;
}
