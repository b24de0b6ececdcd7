// Floods on the bus and stops under load, against the real service process.
#include "RtpsIsolation.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <iostream>
#include <set>
#include <thread>
#include <unistd.h>

namespace {

using tavik_test::Child;
using tavik_test::Chunk;
using tavik_test::FakeUnit;
using tavik_test::frame;
using tavik_test::Octets;
using tavik_test::Pty;
using tavik_test::TempDir;

std::vector<Chunk> answer_at_once(const Octets& request)
{
    return tavik_test::healthy_unit_answer(request, 0x21);
}

long resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
        status.ignore(4096, '\n');
    }
    return value;
}

bool per_participant_segment(const std::string& name)
{
    // Segments are named after the library (fastrtps_ by Fast DDS 2.x,
    // fastdds_ by 3.x); the *_port* files (and their sem.* mutexes) are the
    // shared mailboxes of the well-known ports and outlive any one process by
    // design.
    for (const char* library : {"fastrtps_", "fastdds_"}) {
        const size_t at = name.find(library);
        if (at != std::string::npos) {
            return name.compare(at + std::strlen(library), 4, "port") != 0;
        }
    }
    return false;
}

// Shared-memory segments that process `pid` has mapped.
std::set<std::string> segments_mapped_by(const std::string& pid)
{
    std::set<std::string> names;
    std::ifstream maps("/proc/" + pid + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const size_t at = line.find("/dev/shm/");
        if (at != std::string::npos) {
            const std::string name = line.substr(at + 9);
            if (per_participant_segment(name)) {
                names.insert(name);
            }
        }
    }
    return names;
}

// Whether any live process still has the segment mapped.
bool mapped_anywhere(const std::string& segment)
{
    DIR* d = ::opendir("/proc");
    bool found = false;
    for (dirent* e; !found && d != nullptr && (e = ::readdir(d)) != nullptr;) {
        if (e->d_name[0] >= '0' && e->d_name[0] <= '9') {
            found = segments_mapped_by(e->d_name).count(segment) != 0;
        }
    }
    if (d != nullptr) {
        ::closedir(d);
    }
    return found;
}

// Sanitizers keep shadow memory and histories of their own: a bound that
// shows a leak in a plain build would measure them instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long growth_bound_kib = 256 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr long growth_bound_kib = 256 * 1024;
#else
constexpr long growth_bound_kib = 64 * 1024;
#endif
#else
constexpr long growth_bound_kib = 64 * 1024;
#endif

bool has_sanitizer_report(const std::string& err)
{
    for (const char* mark : {"Sanitizer", "runtime error:", "==ERROR"}) {
        if (err.find(mark) != std::string::npos) {
            return true;
        }
    }
    return false;
}

class Load : public ::testing::Test {
protected:
    TempDir dir;
    Pty telecontrol, telemetry;

    void SetUp() override
    {
        dir.write_file("Tavik.json",
                       "\"telecontrol_port\": \"" + telecontrol.path() + "\"\n\"telemetry_port\": \"" +
                           telemetry.path() + "\"\n");
    }
};

TEST_F(Load, TwoFloodingPeersAreBackPressuredAndEveryRequestIsServed)
{
    constexpr long per_peer = 5000;
    FakeUnit unit(telemetry, telecontrol, answer_at_once);
    Child service(TAVIK_SERVICE_PATH, {}, dir.path());
    ASSERT_TRUE(service.wait_output("S_COMM UART initialized", 5000));
    {
        Child warm_up(BUS_PROBE_PATH, {"probe", "10"}, dir.path());
        ASSERT_EQ(warm_up.wait_exit(15000), 0) << warm_up.err();
    }
    const size_t before = unit.request_count();
    const long rss_before = resident_kib(service.pid());

    const auto start = std::chrono::steady_clock::now();
    Child a(BUS_PROBE_PATH, {"flood", std::to_string(per_peer)}, dir.path());
    Child b(BUS_PROBE_PATH, {"flood", std::to_string(per_peer)}, dir.path());
    long rss_peak = rss_before;
    ASSERT_TRUE(tavik_test::eventually(
        [&] {
            rss_peak = std::max(rss_peak, resident_kib(service.pid()));
            return unit.request_count() >= before + 2 * per_peer;
        },
        60000))
        << "served " << unit.request_count() - before << " of " << 2 * per_peer;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(a.wait_exit(30000), 0);
    EXPECT_EQ(b.wait_exit(30000), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const size_t served = unit.request_count() - before;
    std::cout << "flood: sent " << 2 * per_peer << ", served " << served << " in " << seconds << " s ("
              << served / seconds << " requests/s), service resident " << rss_before << " KiB before, " << rss_peak
              << " KiB at peak\n";
    EXPECT_EQ(served, static_cast<size_t>(2 * per_peer)) << "no request may be lost or served twice";
    EXPECT_EQ(a.err() + b.err(), "") << "a publish that gave up shows a lost request";
    EXPECT_LT(rss_peak - rss_before, growth_bound_kib) << "memory must stay bounded under a flood";
    EXPECT_EQ(service.err(), "");

    Child after(BUS_PROBE_PATH, {"probe", "5"}, dir.path());
    EXPECT_EQ(after.wait_exit(10000), 0) << "the service still answers after the flood";
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(3000), 0);
}

TEST_F(Load, TerminationInTheMiddleOfAFloodIsAnOrderlyStop)
{
    // Each round floods from a fresh peer on UDP only, started with the
    // service: it makes no shared memory of its own, and a flooding Fast DDS
    // 2.9 writer can deadlock when its remote reader goes away mid-write, so
    // no peer outlives a round. A segment the service had mapped must be gone
    // after its stop, unless another process still uses it.
    std::set<std::string> left;
    size_t checked = 0;
    constexpr int rounds = 50;
    int clean = 0;
    double slowest = 0;
    const std::string udp_profile = dir.path() + "/udp-only.xml";
    tavik_test::write_isolated_profile(TAVIK_UDP_PROFILE, udp_profile);
    for (int round = 0; round < rounds; ++round) {
        FakeUnit unit(telemetry, telecontrol, answer_at_once);
        Child flood(BUS_PROBE_PATH, {"flood", "1000000000"}, dir.path(),
                    {"FASTRTPS_DEFAULT_PROFILES_FILE=" + udp_profile});
        Child service(TAVIK_SERVICE_PATH, {}, dir.path());
        ASSERT_TRUE(service.wait_output("S_COMM UART initialized", 5000)) << "round " << round;
        ASSERT_TRUE(unit.wait_requests(20, 15000)) << "round " << round << ": the flood did not reach the unit";
        const std::set<std::string> mapped = segments_mapped_by(std::to_string(service.pid()));
        const auto stop = std::chrono::steady_clock::now();
        service.signal(SIGTERM);
        const int status = service.wait_exit(1500);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
        slowest = std::max(slowest, took);
        EXPECT_EQ(status, 0) << "round " << round << " took " << took << " s";
        // Requests that arrive between the closing of the lines and the end
        // of the bus endpoint are refused with the service's own lines; what
        // must never appear is a sanitizer's report.
        const bool report = has_sanitizer_report(service.err());
        EXPECT_FALSE(report) << "round " << round << ": " << service.err();
        clean += status == 0 && !report;
        flood.signal(SIGKILL);
        flood.wait_exit(5000);
        checked += mapped.size();
        for (const std::string& segment : mapped) {
            if (::access(("/dev/shm/" + segment).c_str(), F_OK) == 0 && !mapped_anywhere(segment)) {
                left.insert(segment);
            }
        }
    }
    std::cout << "stops under load: " << clean << " of " << rounds << " clean, slowest " << slowest
              << " s, shared-memory segments left: " << left.size() << " of " << checked
              << " the services had mapped\n";
    EXPECT_TRUE(left.empty()) << *left.begin();
}

}  // namespace
