// Test support: pseudo-terminal lines, a scripted S-COMM unit on their master
// sides, captured standard streams and child processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/types.h>

#include "Process.h"

namespace tavik_test {

using Octets = std::vector<uint8_t>;

// One pseudo-terminal pair. The service opens `path` (the slave side); the
// test plays the unit on `master`. The test keeps its own slave descriptor
// open so that the line does not hang up between opens.
class Pty {
public:
    Pty();
    ~Pty();
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;

    int master() const { return master_; }
    int slave() const { return slave_; }
    const std::string& path() const { return path_; }

    void write_master(const Octets& octets) const;
    // Reads from the master until `silence_ms` pass without an octet, or
    // until `at_most` octets were read.
    Octets read_master(int silence_ms, size_t at_most = SIZE_MAX) const;
    // Closes the master side: the slave hangs up, as an unplugged unit does.
    void close_master();

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// A file's whole content; "" when it cannot be read.
std::string file_text(const std::string& path);

// Link frame as the unit builds it (independent of the service's encoder).
Octets frame(uint8_t type, const Octets& data);
std::string hex(const Octets& octets);

// Redirects a standard descriptor (1 or 2) into a file until text() is called
// or the capture ends.
class Capture {
public:
    explicit Capture(int fd);
    ~Capture();
    std::string text();  // stops the capture on first call

private:
    int fd_;
    int saved_ = -1;
    std::string file_;
    bool done_ = false;
    std::string text_;
};

// Scripted unit: reads complete frames from the telemetry master and answers
// each through `reply` on the telecontrol master. A reply is a list of chunks,
// each written after its delay.
struct Chunk {
    Octets octets;
    int delay_ms = 0;
};
// The reply frame a healthy unit sends to a request frame of this type ({}
// for a type it does not answer): `unit_telemetry` as the unit telemetry
// frame's data, `uplinked` as the uplinked telecommand, a command executed,
// a downlink frame accepted. The tests' unit and the benchmark's.
Octets healthy_reply(uint8_t request_type, const Octets& unit_telemetry, const Octets& uplinked);
// What a healthy unit answers, at once: unit telemetry (50 data octets, the
// 40 telemetry octets all `fill`), an uplinked command 01..05, executed,
// accepted.
std::vector<Chunk> healthy_unit_answer(const Octets& request, uint8_t fill = 0x44);

class FakeUnit {
public:
    using Responder = std::function<std::vector<Chunk>(const Octets& request)>;
    FakeUnit(const Pty& telemetry, const Pty& telecontrol, Responder reply);
    ~FakeUnit();
    std::vector<Octets> requests();
    size_t request_count();
    // Waits until at least n requests were seen.
    bool wait_requests(size_t n, int timeout_ms);

private:
    void run();
    const Pty& telemetry_;
    const Pty& telecontrol_;
    Responder reply_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable seen_;
    std::vector<Octets> requests_;
    std::thread thread_;
};

// A temporary directory, removed with its content at the end.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string& path() const { return path_; }
    void write_file(const std::string& name, const std::string& content) const;

private:
    std::string path_;
};

// A child process with captured standard output and error (the one
// spawner of tests and benchmark, Process.h).
using Child = tavik_tools::Process;
using tavik_tools::eventually;

}  // namespace tavik_test
