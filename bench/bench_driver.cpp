// tavik-bench: round trips, floors, throughput and idle cost of tavik-service.
//
//   tavik-bench floor --filter none|krellix --n N --out FILE
//   tavik-bench pty-floor --n N --out FILE
//   tavik-bench service --service PATH --n N --seconds S --out FILE
//   tavik-bench paced --service PATH --sim PATH --baud B --n N --n-telemetry M --seconds S --out FILE
//   tavik-bench idle --service PATH --bare PATH --seconds S --out FILE
//   tavik-bench report FILE
//   tavik-bench pong --filter none|krellix        (the far end of the floor)
//
// Every figure goes to FILE as "key value"; `report` prints the table.
#include "BenchCommon.h"
#include "BusPeer.h"
#include "Process.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <sys/stat.h>
#include <sys/wait.h>

using namespace bench;

namespace {

// ------------------------------------------------------------ arguments

struct Args {
    std::map<std::string, std::string> kv;
    std::string get(const std::string& k, const std::string& d = "") const
    {
        auto it = kv.find(k);
        return it == kv.end() ? d : it->second;
    }
    long num(const std::string& k, long d) const
    {
        auto it = kv.find(k);
        return it == kv.end() ? d : std::strtol(it->second.c_str(), nullptr, 10);
    }
};

Args parse(int argc, char** argv, int from)
{
    Args a;
    for (int i = from; i + 1 < argc; i += 2) {
        std::string k = argv[i];
        if (k.rfind("--", 0) == 0) {
            a.kv[k.substr(2)] = argv[i + 1];
        }
    }
    return a;
}

// ------------------------------------------------------------ child processes

// The benchmark's processes, for the signal handler and the end of a run.
std::vector<std::unique_ptr<tavik_tools::Process>> g_children;

pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd, const std::string& out,
            const std::string& err)
{
    using tavik_tools::Process;
    g_children.push_back(std::make_unique<Process>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
                                                   Process::Options{cwd, {}, Process::Streams::files, out, err}));
    return g_children.back()->pid();
}

// SIGTERM, and SIGKILL after 5 s.
void stop(pid_t pid)
{
    for (auto it = g_children.begin(); it != g_children.end(); ++it) {
        if ((*it)->pid() == pid) {
            (*it)->stop(5000);
            g_children.erase(it);
            return;
        }
    }
}

void stop_all()
{
    while (!g_children.empty())
        stop(g_children.back()->pid());
}

extern "C" void on_signal(int)
{
    for (const auto& p : g_children)
        ::kill(p->pid(), SIGTERM);
    _exit(130);
}

std::string self_exe()
{
    char buf[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool wait_for_text(const std::string& file, const std::string& text, int ms, std::string* line = nullptr)
{
    for (int t = 0; t < ms; t += 20) {
        std::ifstream f(file);
        std::string l;
        while (std::getline(f, l)) {
            if (l.find(text) != std::string::npos) {
                if (line)
                    *line = l;
                return true;
            }
        }
        ::usleep(20000);
    }
    return false;
}

std::string field(const std::string& line, const std::string& key)
{
    const size_t p = line.find(key + "=");
    if (p == std::string::npos)
        return "";
    const size_t b = p + key.size() + 1;
    return line.substr(b, line.find(' ', b) - b);
}

void write_config(const std::string& dir, const std::string& tc, const std::string& tm, int baud)
{
    std::ofstream f(dir + "/Tavik.json");
    f << "{\n  \"telecontrol_port\": \"" << tc << "\",\n  \"telemetry_port\": \"" << tm
      << "\",\n  \"baudrate\": " << baud << "\n}\n";
}

// ------------------------------------------------------------ the requests

struct Request {
    const char* name;
    int topic;  // 0 Command, 1 Telemetry
    const char* type;
    Octets payload;
    bool bus_reply;
    size_t floor_reply;  // size the floor's far end answers with
    size_t frame_out;    // link frame octets, service to unit
    size_t frame_back;   // link frame octets, unit to service
};

const char* const kTopics[2] = {tavik_protocol::kCommandTopic, tavik_protocol::kTelemetryTopic};

std::vector<Request> requests()
{
    Octets cmd(kCommandOctets);
    for (size_t i = 0; i < cmd.size(); ++i)
        cmd[i] = static_cast<uint8_t>(i);
    Octets tlm(kTelemetryOctets);
    for (size_t i = 0; i < tlm.size(); ++i)
        tlm[i] = static_cast<uint8_t>(i);
    return {
        {"request_telemetry", 1, "request_telemetry", {0xFF}, true, 40, 7, 56},
        {"request_command", 0, "request_command", {0x00}, true, kUplinked.size(), 7, kUplinked.size() + 6},
        {"command", 0, "command", cmd, false, kCommandOctets, kCommandOctets + 8 + 6, 8},
        {"telemetry", 1, "telemetry", tlm, false, kTelemetryOctets, kTelemetryOctets + 6, 8},
    };
}

// ------------------------------------------------------------ the bus peer

void quiet_sink(const std::string& text)
{
    if (text.find("fastdds") == std::string::npos) {
        std::fprintf(stderr, "bench: %s\n", text.c_str());
    }
}

// Reply topics of the floor without a filter: its far end cannot tell
// replies from requests on one topic without reading them.
std::vector<std::string> topics(bool own_reply_topics)
{
    std::vector<std::string> t;
    for (const char* topic : kTopics)
        t.push_back(own_reply_topics ? std::string(topic) + "_Reply" : topic);
    return t;
}

// Quenta_Node on the bus: publishes requests, stamps what comes back.
class Peer {
public:
    Peer(const std::string& participant, bool filter, bool own_reply_topics)
        : created_ns_(now_ns()), bus_(options(participant, filter, own_reply_topics))
    {
    }
    void send(const Request& r) { bus_.send(kTopics[r.topic], r.type, r.payload); }
    uint64_t count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }
    // Stamp of the next reply after `seen`, or -1.
    int64_t wait_beyond(uint64_t seen, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return count_ > seen; }))
            return -1;
        return last_ns_;
    }

    // Requests telemetry until one is answered: both ways discovered.
    bool connect(int ms)
    {
        const Request probe = requests()[0];
        const int64_t end = now_ns() + static_cast<int64_t>(ms) * 1000000LL;
        while (now_ns() < end) {
            const uint64_t seen = count();
            send(probe);
            if (wait_beyond(seen, 200) >= 0) {
                // Writes within the library's settling window (3 s after the
                // writer's creation) also wait for acknowledgement: measure
                // after it, in steady state.
                const int64_t settled = created_ns_ + 3'500'000'000LL;
                while (now_ns() < settled)
                    ::usleep(50000);
                return true;
            }
        }
        return false;
    }

private:
    tavik_tools::BusPeer::Options options(const std::string& participant, bool filter, bool own_reply_topics)
    {
        tavik_tools::BusPeer::Options o;
        o.participant = participant;
        o.content_filter = filter;
        o.subscribe_topics = topics(own_reply_topics);
        o.log = quiet_sink;
        o.on_message = [this](tavik_tools::BusPeer&, tavik_tools::BusMessage&) {
            const int64_t t = now_ns();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                last_ns_ = t;
                ++count_;
            }
            cv_.notify_all();
        };
        return o;
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    int64_t last_ns_ = 0;
    uint64_t count_ = 0;
    const int64_t created_ns_;
    tavik_tools::BusPeer bus_;  // last: its handlers use the members above
};

// One request's round trip: to the bus reply, or (no bus reply) to the
// unit's reply frame written on the service's line. -1 when nothing came.
int64_t round_trip(Peer& peer, LineWorker* line, const Request& r, int timeout_ms)
{
    if (r.bus_reply || line == nullptr) {
        const uint64_t seen = peer.count();
        const int64_t t0 = now_ns();
        peer.send(r);
        const int64_t t1 = peer.wait_beyond(seen, timeout_ms);
        return t1 < 0 ? -1 : t1 - t0;
    }
    const uint64_t seen = line->frames();
    const int64_t t0 = now_ns();
    peer.send(r);
    if (!line->wait_beyond(seen, timeout_ms))
        return -1;
    return line->last_stamp() - t0;
}

// Measures each request n times (after a warm-up); key prefix + request name.
void measure_requests(Peer& peer, LineWorker* line, const std::string& out, const std::string& prefix, long n,
                      long n_telemetry, int timeout_ms, bool halve_no_reply)
{
    for (const Request& r : requests()) {
        const long count = r.name == std::string("telemetry") ? n_telemetry : n;
        std::vector<int64_t> rt;
        long lost = 0;
        for (long i = 0; i < count + 20; ++i) {
            const int64_t d = round_trip(peer, line, r, timeout_ms);
            if (d < 0) {
                ++lost;
                continue;
            }
            if (i >= 20)
                rt.push_back(halve_no_reply && !r.bus_reply ? d / 2 : d);
        }
        put_stats(out, prefix + r.name, stats_of(rt));
        put(out, prefix + r.name + ".lost", static_cast<double>(lost));
        std::fprintf(stderr, "bench: %s%s median %.1f us p99 %.1f us (n %zu, lost %ld)\n", prefix.c_str(), r.name,
                     stats_of(rt).median_us, stats_of(rt).p99_us, rt.size(), lost);
    }
}

// ------------------------------------------------------------ DDS floor

// The far end of the floor: answers each request as the service would, with
// no link in between.
int run_pong(const Args& a)
{
    const bool filter = a.get("filter") != "none";
    tavik_tools::TerminationSignals signals;
    {
        // The service's side: takes what goes to Vorhal_Node, answers Quenta_Node.
        tavik_tools::BusPeer::Options o;
        o.participant = "bench-pong";
        o.identity = tavik_protocol::kService;
        o.counterpart = tavik_protocol::kPeer;
        o.content_filter = filter;
        o.publish_topics = topics(!filter);
        o.log = quiet_sink;
        const Octets tele(40, 0);
        o.on_message = [filter, &tele](tavik_tools::BusPeer& self, tavik_tools::BusMessage& m) {
            const std::string reply_topic = filter ? m.topic : m.topic + "_Reply";
            if (m.type == "request_telemetry") {
                self.send(reply_topic, "telemetry", tele);
            } else if (m.type == "request_command") {
                self.send(reply_topic, "command", kUplinked);
            } else {
                self.send(reply_topic, m.type, m.payload);
            }
        };
        tavik_tools::BusPeer bus(o);
        signals.wait();
    }
    return 0;
}

int run_floor(const Args& a)
{
    const std::string out = a.get("out");
    const std::string filter = a.get("filter", "none");
    const long n = a.num("n", 1000);
    const std::string dir = a.get("dir", "/tmp");
    const pid_t pong = spawn({self_exe(), "pong", "--filter", filter}, "", dir + "/pong-" + filter + ".out",
                             dir + "/pong-" + filter + ".err");
    int rc = 0;
    {
        Peer peer("bench-ping", filter != "none", filter == "none");
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: floor (%s): no answer from the far end\n", filter.c_str());
            rc = 1;
        } else {
            // The far end echoes what gets no reply from the service: half the
            // round trip is the one-way figure.
            measure_requests(peer, nullptr, out, "dds." + filter + ".", n, n, 1000, true);
        }
    }
    stop(pong);
    return rc;
}
// The link frame the service writes for a request.
Octets request_frame(const Request& q)
{
    if (q.name == std::string("command")) {
        return frame(0x1E, command_packet(kCommandOctets));
    }
    if (q.name == std::string("telemetry")) {
        return frame(0x5A, q.payload);
    }
    return frame(q.name == std::string("request_telemetry") ? 0x0F : 0x4B, {0xA5});
}

// ------------------------------------------------------------ pty floor

// The same octets through a pseudo-terminal pair, the service's end set up as
// the service sets it up: write the request, select, read to the reply's end.
int run_pty_floor(const Args& a)
{
    const std::string out = a.get("out");
    const long n = a.num("n", 1000);
    Pty tm, tc;
    if (!tm.open() || !tc.open())
        return 1;
    const int w = open_like_service(tm.path);
    const int r = open_like_service(tc.path);
    if (w < 0 || r < 0)
        return 1;
    LineWorker unit(tm.master, tc.master, LineWorker::Mode::answer);
    for (const Request& q : requests()) {
        const Octets req = request_frame(q);
        const size_t reply_size = unit_reply_for(req[2]).size();
        std::vector<int64_t> full, half;
        for (long i = 0; i < n + 20; ++i) {
            const uint64_t seen = unit.frames();
            const int64_t t0 = now_ns();
            write_all(w, req.data(), req.size());
            size_t held = 0;
            uint8_t buf[512];
            while (held < reply_size) {
                fd_set rs;
                FD_ZERO(&rs);
                FD_SET(r, &rs);
                timeval tv{0, 100000};
                if (::select(r + 1, &rs, nullptr, nullptr, &tv) <= 0)
                    break;
                const ssize_t got = ::read(r, buf + held, sizeof buf - held);
                if (got <= 0)
                    break;
                held += static_cast<size_t>(got);
            }
            const int64_t t2 = now_ns();
            if (held < reply_size || !unit.wait_beyond(seen, 100))
                continue;
            if (i >= 20) {
                full.push_back(t2 - t0);
                half.push_back(unit.last_stamp() - t0);
            }
        }
        put_stats(out, std::string("pty.") + q.name, stats_of(full));
        put_stats(out, std::string("pty_to_reply.") + q.name, stats_of(half));
        std::fprintf(stderr, "bench: pty %s median %.1f us (to reply written %.1f us)\n", q.name,
                     stats_of(full).median_us, stats_of(half).median_us);
    }
    ::close(w);
    ::close(r);
    return 0;
}

// ------------------------------------------------------------ the service

pid_t start_service(const std::string& service, const std::string& dir)
{
    const pid_t pid = spawn({service}, dir, dir + "/service.out", dir + "/service.err");
    if (!wait_for_text(dir + "/service.out", "S_COMM UART initialized", 10000)) {
        std::fprintf(stderr, "bench: tavik-service did not open its lines (see %s/service.err)\n", dir.c_str());
    }
    return pid;
}

// Telemetry forwardings per second: the peer publishes downlink frames as fast
// as the bus lets it for `seconds`, the line counts the unit's acknowledgements.
double throughput(Peer& peer, LineWorker& line, long seconds)
{
    const Request tlm = requests()[3];
    std::atomic<bool> go{true};
    std::thread sender([&] {
        while (go.load())
            peer.send(tlm);
    });
    ::usleep(500000);  // the reader's history is full and the service busy
    const uint64_t f0 = line.frames();
    const int64_t t0 = now_ns();
    ::usleep(static_cast<useconds_t>(seconds * 1000000));
    const uint64_t f1 = line.frames();
    const int64_t t1 = now_ns();
    go = false;
    sender.join();
    // Let the backlog drain before anything else is measured.
    uint64_t last = line.frames();
    for (;;) {
        ::usleep(300000);
        const uint64_t f = line.frames();
        if (f == last)
            break;
        last = f;
    }
    return static_cast<double>(f1 - f0) / (static_cast<double>(t1 - t0) / 1e9);
}

int run_service(const Args& a)
{
    const std::string out = a.get("out");
    const std::string dir = a.get("dir", "/tmp");
    const long n = a.num("n", 1000);
    const long seconds = a.num("seconds", 10);
    Pty tm, tc;
    if (!tm.open() || !tc.open())
        return 1;
    write_config(dir, tc.path, tm.path, 115200);
    LineWorker unit(tm.master, tc.master, LineWorker::Mode::answer);
    const pid_t svc = start_service(a.get("service"), dir);
    int rc = 0;
    {
        Peer peer("bench-peer", true, false);
        if (!peer.connect(20000)) {
            std::fprintf(stderr, "bench: tavik-service does not answer\n");
            rc = 1;
        } else {
            measure_requests(peer, &unit, out, "svc.", n, n, 1000, false);
            if (seconds > 0) {
                const double tp = throughput(peer, unit, seconds);
                put(out, "tput.unpaced", tp);
                std::fprintf(stderr, "bench: throughput at once %.1f /s\n", tp);
            }
        }
    }
    stop(svc);
    return rc;
}

// The request frames straight into scomm-sim and its replies read back, no
// service and no bus: what the paced simulator itself takes beyond the wire.
void sim_alone(const std::string& sim_tm, int from_sim, long n, const std::string& out, const std::string& prefix)
{
    const int w = open_like_service(sim_tm);
    if (w < 0)
        return;
    for (const Request& q : requests()) {
        const Octets req = request_frame(q);
        std::vector<int64_t> rt;
        for (long i = 0; i < n; ++i) {
            FrameScanner scan;
            bool done = false;
            const int64_t t0 = now_ns();
            write_all(w, req.data(), req.size());
            int64_t t1 = 0;
            while (!done) {
                pollfd p{from_sim, POLLIN, 0};
                if (::poll(&p, 1, 1000) <= 0)
                    break;
                uint8_t buf[512];
                const ssize_t got = ::read(from_sim, buf, sizeof buf);
                if (got <= 0)
                    continue;
                t1 = now_ns();
                scan.push(buf, static_cast<size_t>(got), [&](uint8_t, size_t) { done = true; });
            }
            if (done)
                rt.push_back(t1 - t0);
        }
        put_stats(out, prefix + q.name, stats_of(rt));
    }
    ::close(w);
}

// scomm-sim paced at the line rate; the replies reach the service through a
// relay that stamps each frame's last octet as it goes on the service's line.
int run_paced(const Args& a)
{
    const std::string out = a.get("out");
    const std::string dir = a.get("dir", "/tmp");
    const long baud = a.num("baud", 115200);
    const long n = a.num("n", 500);
    const long n_tlm = a.num("n-telemetry", n);
    const long seconds = a.num("seconds", 0);
    {
        std::ofstream up(dir + "/uplink.txt");
        for (long i = 0; i < 4 * n + 200; ++i)
            up << "18 01 C0 2A 00\n";
    }
    const std::string sim_out = dir + "/sim.out";
    const pid_t sim = spawn({a.get("sim"), "--pace", "--baud", std::to_string(baud), "--config", dir + "/sim.json",
                             "--uplink-file", dir + "/uplink.txt", "--quiet"},
                            dir, sim_out, dir + "/sim.err");
    std::string ready;
    if (!wait_for_text(sim_out, "scomm-sim: ready", 10000, &ready)) {
        std::fprintf(stderr, "bench: scomm-sim did not get ready\n");
        stop(sim);
        return 1;
    }
    const std::string sim_tc = field(ready, "telecontrol");
    const std::string sim_tm = field(ready, "telemetry");
    const int from_sim = ::open(sim_tc.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    ::tcgetattr(from_sim, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(from_sim, TCSANOW, &tio);
    Pty tc;
    if (from_sim < 0 || !tc.open()) {
        stop(sim);
        return 1;
    }
    sim_alone(sim_tm, from_sim, std::max(10L, n / 5), out, "simalone" + std::to_string(baud) + ".");
    write_config(dir, tc.path, sim_tm, static_cast<int>(baud));
    int rc = 0;
    {
        LineWorker relay(from_sim, tc.master, LineWorker::Mode::relay);
        const pid_t svc = start_service(a.get("service"), dir);
        {
            Peer peer("bench-peer", true, false);
            if (!peer.connect(20000)) {
                std::fprintf(stderr, "bench: tavik-service does not answer (paced %ld)\n", baud);
                rc = 1;
            } else {
                const std::string p = "paced" + std::to_string(baud) + ".";
                measure_requests(peer, &relay, out, p, n, n_tlm, 2000, false);
                if (seconds > 0) {
                    const double tp = throughput(peer, relay, seconds);
                    put(out, "tput.paced" + std::to_string(baud), tp);
                    std::fprintf(stderr, "bench: throughput paced %ld: %.1f /s\n", baud, tp);
                }
            }
        }
        stop(svc);
    }
    ::close(from_sim);
    stop(sim);
    return rc;
}

// ------------------------------------------------------------ idle cost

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
        if (l.rfind(key + ":", 0) == 0)
            return std::strtod(l.c_str() + key.size() + 1, nullptr);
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
        while (rest >> x)
            v.push_back(x);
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

int run_idle(const Args& a)
{
    const std::string out = a.get("out");
    const std::string dir = a.get("dir", "/tmp");
    const long seconds = a.num("seconds", 30);
    Pty tm, tc;
    if (!tm.open() || !tc.open())
        return 1;
    write_config(dir, tc.path, tm.path, 115200);
    LineWorker unit(tm.master, tc.master, LineWorker::Mode::answer);
    const pid_t svc = start_service(a.get("service"), dir);
    // Domain 1: the bare participant and the service do not see each other.
    const pid_t bare = spawn({a.get("bare"), "1"}, dir, dir + "/bare.out", dir + "/bare.err");
    ::sleep(4);  // past the writers' settling window
    const ProcSample s0 = sample(svc), b0 = sample(bare);
    ::sleep(static_cast<unsigned>(seconds));
    const ProcSample s1 = sample(svc), b1 = sample(bare);
    const struct {
        const char* name;
        ProcSample a, b;
    } rows[] = {{"service", s0, s1}, {"bare", b0, b1}};
    for (const auto& r : rows) {
        const std::string k = std::string("idle.") + r.name + ".";
        put(out, k + "rss_kib", r.b.rss_kib);
        put(out, k + "cpu_ms", (r.b.cpu_s - r.a.cpu_s) * 1000.0);
        put(out, k + "main_wakeups", r.b.main_voluntary - r.a.main_voluntary);
        put(out, k + "threads", r.b.threads);
        std::fprintf(stderr, "bench: idle %s rss %.0f KiB cpu %.0f ms main wake-ups %.0f\n", r.name, r.b.rss_kib,
                     (r.b.cpu_s - r.a.cpu_s) * 1000.0, r.b.main_voluntary - r.a.main_voluntary);
    }
    put(out, "idle.seconds", static_cast<double>(seconds));
    stop(bare);
    stop(svc);
    return 0;
}

}  // namespace

int run_report(const std::string& file);

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: tavik-bench floor|pty-floor|service|paced|idle|report|pong ...\n");
        return 2;
    }
    const std::string mode = argv[1];
    if (mode == "report")
        return argc > 2 ? run_report(argv[2]) : 2;
    const Args a = parse(argc, argv, 2);
    if (mode == "pong")
        return run_pong(a);
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    int rc = 2;
    if (mode == "floor")
        rc = run_floor(a);
    else if (mode == "pty-floor")
        rc = run_pty_floor(a);
    else if (mode == "service")
        rc = run_service(a);
    else if (mode == "paced")
        rc = run_paced(a);
    else if (mode == "idle")
        rc = run_idle(a);
    stop_all();
    return rc;
}
