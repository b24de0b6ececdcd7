// tavik-bench-alloc --out FILE [--n N]: heap allocations of the service unit's
// transactions, over pseudo-terminals with a unit answering at once, first
// without a bus endpoint (the link alone), then with one (the transactions
// that publish), and of Krellix::publish itself.
//
// Every allocation of the process goes through the malloc family below
// (operator new calls malloc); the count of the calling thread is the
// transaction's own, the process count adds the library's threads.
//
// A publish's count is split into libkrellix's own and Fast DDS's: the
// library's calls into its DataWriter come to the executable's own
// definitions first (krellix/bench/FastDdsCalls.h), and what is allocated
// inside them is Fast DDS's.
#include "BenchCommon.h"
#include "Krellix.h"
#include "Tavik.h"

#include "FastDdsCalls.h"

#include <CLI/CLI.hpp>

#include <cstdlib>
#include <malloc.h>
#include <unistd.h>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void* __libc_valloc(size_t);
void* __libc_pvalloc(size_t);
void __libc_free(void*);
}

namespace {
std::atomic<uint64_t> g_process_allocs{0};
// initial-exec: no allocation of its own on first use from any thread.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_thread_allocs = 0;
// What was allocated inside a DataWriter call of the library.
__attribute__((tls_model("initial-exec"))) thread_local uint64_t t_fastdds_allocs = 0;

inline void count()
{
    ++t_thread_allocs;
    if (krellix_bench::in_fastdds_calls() > 0) {
        ++t_fastdds_allocs;
    }
    g_process_allocs.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

extern "C" {
void* malloc(size_t n)
{
    count();
    return __libc_malloc(n);
}
void* calloc(size_t a, size_t b)
{
    count();
    return __libc_calloc(a, b);
}
void* realloc(void* p, size_t n)
{
    count();
    return __libc_realloc(p, n);
}
void* memalign(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
void* aligned_alloc(size_t a, size_t n)
{
    count();
    return __libc_memalign(a, n);
}
int posix_memalign(void** out, size_t a, size_t n)
{
    count();
    void* p = __libc_memalign(a, n);
    if (p == nullptr) {
        return ENOMEM;
    }
    *out = p;
    return 0;
}
void* valloc(size_t n)
{
    count();
    return __libc_valloc(n);
}
void* pvalloc(size_t n)
{
    count();
    return __libc_pvalloc(n);
}
void free(void* p)
{
    __libc_free(p);
}
}

using namespace bench;

namespace {

struct Counts {
    double thread;
    double process;
    double fastdds;  // of thread: inside the library's DataWriter calls
};

template <class F>
Counts per_call(long n, F&& f)
{
    for (int i = 0; i < 20; ++i) {
        f();  // first-use growth is not per call
    }
    const uint64_t t0 = t_thread_allocs;
    const uint64_t f0 = t_fastdds_allocs;
    const uint64_t p0 = g_process_allocs.load();
    for (long i = 0; i < n; ++i) {
        f();
    }
    const auto per = [n](uint64_t count) { return static_cast<double>(count) / static_cast<double>(n); };
    return {per(t_thread_allocs - t0), per(g_process_allocs.load() - p0), per(t_fastdds_allocs - f0)};
}

const uint8_t kCommand[kCommandOctets] = {0, 1, 2, 3, 4, 5, 6, 7};
uint8_t g_downlink[kTelemetryOctets];

struct Transaction {
    const char* name;
    void (*run)();
};
const Transaction kTransactions[] = {
    {"Get_S_COMM_Telemetry_Data", [] { Get_S_COMM_Telemetry_Data(); }},
    {"Get_S_COMM_UP_CMD", [] { Get_S_COMM_UP_CMD(); }},
    {"send_S_COMM_Cmder", [] { send_S_COMM_Cmder(kCommand, kCommandOctets); }},
    {"Send_Telemetry_From_S", [] { Send_Telemetry_From_S(g_downlink, kTelemetryOctets); }},
};

}  // namespace

int main(int argc, char** argv)
{
    std::string out = "/dev/stdout";
    long n = 1000;
    CLI::App app{"tavik-bench-alloc: heap allocations per transaction of the service unit"};
    app.add_option("--out", out, "results file (\"key value\" lines, appended)")->capture_default_str();
    app.add_option("--n", n, "calls per transaction")->check(CLI::Range(1L, 10000000L))->capture_default_str();
    CLI11_PARSE(app, argc, argv);
    Pty tm, tc;
    if (!tm.open() || !tc.open()) {
        return 1;
    }
    if (scomm_uart_init(tc.path.c_str(), tm.path.c_str(), 115200) != 0) {
        return 1;
    }
    S_COMM_ON_OFF = 1;
    LineWorker unit(tm.master, tc.master, LineWorker::Mode::answer);

    for (const Transaction& t : kTransactions) {
        const Counts c = per_call(n, t.run);
        put(out, std::string("alloc.link.") + t.name, c.thread);
        put(out, std::string("alloc.link.") + t.name + ".process", c.process);
        std::fprintf(stderr, "bench: alloc %s: %.2f (process %.2f)\n", t.name, c.thread, c.process);
    }

    // A listener as the peer, so that what the unit publishes is delivered.
    std::atomic<uint64_t> heard{0};
    Krellix listener(0, 3000, "bench-alloc-peer", [](const std::string&) {});
    for (const char* topic : {"Command", "Telemetry"}) {
        listener.create_sub(topic,
                            [&heard](std::string, std::string, std::string, std::string, std::string,
                                     std::vector<uint8_t>&) { heard.fetch_add(1); },
                            "dest = 'Quenta_Node'", {});
    }
    Tavik_init(0, "bench-alloc");
    const int64_t end = now_ns() + 20'000'000'000LL;
    while (heard.load() == 0 && now_ns() < end) {
        Get_S_COMM_Telemetry_Data();
        Get_S_COMM_UP_CMD();
        ::usleep(50000);
    }
    ::sleep(3);  // past the writers' settling window: steady state
    for (const Transaction& t : kTransactions) {
        const Counts c = per_call(n, t.run);
        put(out, std::string("alloc.bus.") + t.name, c.thread);
        put(out, std::string("alloc.bus.") + t.name + ".process", c.process);
        std::fprintf(stderr, "bench: alloc with endpoint %s: %.2f (process %.2f)\n", t.name, c.thread, c.process);
    }
    const Counts p = per_call(n, [] {
        Tavik_part->publish(topic_name_tlm, servername, "Quenta_Node", "telemetry", S_TELE, SCOMM_TELE_SIZE, "", "");
    });
    put(out, "alloc.publish", p.thread);
    put(out, "alloc.publish.krellix", p.thread - p.fastdds);
    put(out, "alloc.publish.fastdds", p.fastdds);
    put(out, "alloc.publish.process", p.process);
    std::fprintf(stderr, "bench: alloc publish: %.2f (libkrellix %.2f, Fast DDS %.2f; process %.2f), delivered %llu\n",
                 p.thread, p.thread - p.fastdds, p.fastdds, p.process, static_cast<unsigned long long>(heard.load()));

    // The same publish to a reader without a content filter, on a topic of
    // its own: what the library costs apart from the filter.
    std::atomic<uint64_t> plain_heard{0};
    listener.create_sub("BenchAllocPlain",
                        [&plain_heard](std::string, std::string, std::string, std::string, std::string,
                                       std::vector<uint8_t>&) { plain_heard.fetch_add(1); },
                        "", {});
    Tavik_part->create_pub("BenchAllocPlain");
    static const std::string plain_topic = "BenchAllocPlain";
    const int64_t plain_end = now_ns() + 20'000'000'000LL;
    while (plain_heard.load() == 0 && now_ns() < plain_end) {
        Tavik_part->publish(plain_topic, servername, "Quenta_Node", "telemetry", S_TELE, SCOMM_TELE_SIZE, "", "");
        ::usleep(50000);
    }
    ::sleep(3);
    const Counts q = per_call(n, [] {
        Tavik_part->publish(plain_topic, servername, "Quenta_Node", "telemetry", S_TELE, SCOMM_TELE_SIZE, "", "");
    });
    put(out, "alloc.publish_unfiltered", q.thread);
    put(out, "alloc.publish_unfiltered.krellix", q.thread - q.fastdds);
    put(out, "alloc.publish_unfiltered.fastdds", q.fastdds);
    put(out, "alloc.publish_unfiltered.process", q.process);
    std::fprintf(stderr,
                 "bench: alloc publish, reader without filter: %.2f (libkrellix %.2f, Fast DDS %.2f; process %.2f)\n",
                 q.thread, q.thread - q.fastdds, q.fastdds, q.process);
    stop_scomm_service();
    return 0;
}
