/*
 * Stands in for a serial unit in tests and cleans up what a test borrows from the system. A
 * background thread polls the telemetry master, lets a scanner cut the octets into frames, asks
 * the responder for an answer, records the request under a mutex and writes the answer to the
 * telecontrol master. Both terminal pairs are held by reference, so they must outlive the thread.
 * The capture and directory helpers undo their redirection or delete their files when they are
 * destroyed.
 */
#include "TestSupport.h"

#include "FrameScanner.h"
#include "LineEnds.h"
#include "Protocol.h"
#include "Text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <poll.h>
#include <unistd.h>

namespace tavik_test {

Pty::Pty()
{
    if (!tavik_tools::open_raw_pty(master_, slave_, path_)) {
        throw std::runtime_error(std::string("openpty: ") + tavik_tools::error_text(errno));
    }
}

Pty::~Pty()
{
    close_master();
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

void Pty::close_master()
{
    if (master_ >= 0) {
        ::close(master_);
        // Marks the descriptor as gone, so the destructor does not close the same number again
        // after a test has hung up the line itself.
        master_ = -1;
    }
}

void Pty::write_master(const Octets& octets) const
{
    tavik_tools::write_all(master_, octets.data(), octets.size());
}

Octets Pty::read_master(int silence_ms, size_t at_most) const
{
    Octets got;
    while (got.size() < at_most) {
        // The silence limit starts afresh with each poll, so a steady trickle keeps the read going
        // until at_most is reached.
        pollfd p{master_, POLLIN, 0};
        const int r = ::poll(&p, 1, silence_ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || !(p.revents & POLLIN)) {
            break;
        }
        uint8_t buf[1024];
        // Octets beyond at_most stay queued in the terminal for the next call.
        const size_t want = std::min(sizeof buf, at_most - got.size());
        const ssize_t n = ::read(master_, buf, want);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Layout: EB 90, type, length high octet first, data, checksum. Type 0F with data A5 gives EB 90
// 0F 00 01 A5 B5.
Octets frame(uint8_t type, const Octets& data)
{
    Octets f;
    f.reserve(data.size() + 6);
    for (uint8_t o : {uint8_t{0xEB}, uint8_t{0x90}, type, static_cast<uint8_t>(data.size() >> 8),
                      static_cast<uint8_t>(data.size() & 0xFF)}) {
        f.push_back(o);
    }
    for (uint8_t o : data) {
        f.push_back(o);
    }
    uint8_t sum = 0;
    // Starts at the type: the two leading octets are not part of the sum, which wraps modulo 256.
    for (size_t i = 2; i < f.size(); ++i) {
        sum = static_cast<uint8_t>(sum + f[i]);
    }
    f.push_back(sum);
    return f;
}

std::string hex(const Octets& octets)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < octets.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", octets[i]);
        s += b;
    }
    return s;
}

Capture::Capture(int fd) : fd_(fd)
{
    char name[] = "/tmp/tavik-capture-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    file_ = name;
    // Text buffered before the capture must leave now, or it would end up in the file.
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    ::dup2(file, fd);
    ::close(file);
}

Capture::~Capture()
{
    // Restores the descriptor if nobody has asked for the text yet; after an earlier call this
    // changes nothing.
    text();
    ::unlink(file_.c_str());
}

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Capture::text()
{
    if (!done_) {
        done_ = true;
        // The stdio buffer must be emptied while the descriptor still points at the file,
        // otherwise the last text escapes the capture.
        std::fflush(fd_ == 1 ? stdout : stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        text_ = file_text(file_);
    }
    return text_;
}

Octets healthy_reply(uint8_t request_type, const Octets& unit_telemetry, const Octets& uplinked)
{
    namespace link_frame = tavik_protocol::link_frame;
    switch (request_type) {
    case link_frame::kTelemetryQuery:
        return frame(link_frame::kUnitTelemetry, unit_telemetry);
    case link_frame::kUplinkQuery:
        return frame(link_frame::kUplinkedCommand, uplinked);
    case link_frame::kCommand:
        return frame(link_frame::kExecutionReport, {0xAA, 0x8C});
    case link_frame::kDownlinkTelemetry:
        return frame(link_frame::kTelemetryAccepted, {0xAA, 0x50});
    default:
        return {};
    }
}

std::vector<Chunk> healthy_unit_answer(const Octets& request, uint8_t fill)
{
    // The type is the third octet; a request too short to have one counts as type 0.
    Octets reply = healthy_reply(request.size() > 2 ? request[2] : 0, Octets(50, fill), {1, 2, 3, 4, 5});
    if (reply.empty()) {
        return {};
    }
    return {{std::move(reply), 0}};
}

FakeUnit::FakeUnit(const Pty& telemetry, const Pty& telecontrol, Responder reply)
    : telemetry_(telemetry), telecontrol_(telecontrol), reply_(std::move(reply))
{
    // Started in the constructor body, when all the members run() uses are initialised.
    thread_ = std::thread([this] { run(); });
}

FakeUnit::~FakeUnit()
{
    // The thread sees the flag after at most one 20 ms poll, or once the answer in hand has been
    // written with its delays.
    stop_ = true;
    thread_.join();
}

std::vector<Octets> FakeUnit::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeUnit::request_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

bool FakeUnit::wait_requests(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return requests_.size() >= n; });
}

void FakeUnit::run()
{
    FrameScanner scanner;
    while (!stop_) {
        pollfd p{telemetry_.master(), POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
            continue;
        }
        uint8_t buf[1024];
        const ssize_t n = ::read(telemetry_.master(), buf, sizeof buf);
        if (n <= 0) {
            continue;
        }
        // Every whole frame, in order.
        scanner.push(buf, static_cast<size_t>(n), [this](const uint8_t* frame, size_t size) {
            const Octets request(frame, frame + size);
            // Called without the lock, so a responder may itself ask for requests(). A request is
            // recorded after its responder has returned but before its answer is written.
            const std::vector<Chunk> answer = reply_ ? reply_(request) : std::vector<Chunk>{};
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            seen_.notify_all();
            // Delays add up from chunk to chunk, and nothing is read from telemetry meanwhile.
            for (const Chunk& c : answer) {
                if (c.delay_ms > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
                }
                telecontrol_.write_master(c.octets);
            }
        });
    }
}

TempDir::TempDir()
{
    char name[] = "/tmp/tavik-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
}

TempDir::~TempDir()
{
    std::error_code error;
    // The error_code form does not throw for file system errors, which matters inside a
    // destructor.
    std::filesystem::remove_all(path_, error);
    if (error) {
        std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), error.message().c_str());
    }
}

void TempDir::write_file(const std::string& name, const std::string& content) const
{
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << content;
}

}  // namespace tavik_test
