/*
 * Builds the link's frames and plays the far end of the serial lines on pseudo-terminals. A
 * LineWorker thread reads one descriptor and either relays the octets to another or answers each
 * known request with a prepared reply. Each frame it handles leaves a time stamp and raises a
 * counter, which the measuring thread waits on through wait_beyond().
 */
#include "Link.h"

#include "BenchCommon.h"
#include "LinkCodec.h"
#include "LineEnds.h"
#include "TestSupport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

const Octets kUplinked{0x18, 0x01, 0xC0, 0x2A, 0x00};

Octets frame(uint8_t type, const Octets& data)
{
    Octets f(data.size() + SCOMM_FRAME_OVERHEAD);
    // Sized for the largest case first, then cut to the length the encoder returns. The length
    // field takes 16 bits, so data must not exceed 65535 octets.
    f.resize(scomm_encode_frame_into(f.data(), f.size(), type, static_cast<uint16_t>(data.size()), data.data()));
    return f;
}

Octets command_packet(size_t n)
{
    Octets command(n);
    for (size_t i = 0; i < n; ++i) {
        // A counting pattern that starts over every 256 octets: octet 257 is 1 again.
        command[i] = static_cast<uint8_t>(i);
    }
    uint8_t packet[SCOMM_PACKET_SIZE] = {};
    const size_t size = scomm_build_command_packet(packet, command.data(), static_cast<uint16_t>(n));
    return Octets(packet, packet + size);
}

// PtyFloor::measure takes this reply's size as the end of its read, so it must match what
// cached_reply sends for the same type.
Octets unit_reply_for(uint8_t request_type)
{
    // Unit telemetry of the unit's id and format version, zeros after.
    Octets unit_telemetry(50, 0);
    unit_telemetry[0] = 0x5C;
    unit_telemetry[1] = 0x01;
    return tavik_test::healthy_reply(request_type, unit_telemetry, kUplinked);
}

const Octets& cached_reply(uint8_t request_type)
{
    static const uint8_t kTypes[4] = {SCOMM_TYPE_TELEMETRY_QUERY, SCOMM_TYPE_UPLINK_QUERY, SCOMM_TYPE_COMMAND,
                                      SCOMM_TYPE_DOWNLINK_TELEMETRY};
    // Built once, on the first call, so later requests cost only the search. The order follows
    // kTypes, since the index found there selects the reply.
    static const Octets replies[4] = {unit_reply_for(kTypes[0]), unit_reply_for(kTypes[1]), unit_reply_for(kTypes[2]),
                                      unit_reply_for(kTypes[3])};
    static const Octets none;
    for (int i = 0; i < 4; ++i) {
        if (kTypes[i] == request_type) {
            return replies[i];
        }
    }
    // Empty means no answer: the worker then neither writes nor stamps.
    return none;
}

// The master is set non-blocking so that a read without data returns and the worker gets back to
// its poll, where it can see the stop pipe.
bool Pty::open()
{
    if (!tavik_tools::open_raw_pty(master, slave, path)) {
        std::perror("openpty");
        return false;
    }
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
    return true;
}

Pty::~Pty()
{
    if (slave >= 0) {
        ::close(slave);
    }
    if (master >= 0) {
        ::close(master);
    }
}

LineWorker::LineWorker(int in, int out, Mode mode) : in_(in), out_(out), mode_(mode)
{
    // The pipe comes before the thread, which polls it from the start.
    if (::pipe2(stop_, O_CLOEXEC) != 0) {
        std::perror("pipe2");
    }
    thread_ = std::thread([this] { run(); });
}

LineWorker::~LineWorker()
{
    // One octet wakes the poll, which has no timeout. The pipe is closed only after the join, and
    // in_ and out_ stay open for their owner.
    const char c = 0;
    (void)!::write(stop_[1], &c, 1);
    thread_.join();
    ::close(stop_[0]);
    ::close(stop_[1]);
}

bool LineWorker::wait_beyond(uint64_t seen, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Returns at once if the count has already passed `seen`, and false on timeout.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames() > seen; });
}

void LineWorker::run()
{
    uint8_t buf[4096];
    for (;;) {
        pollfd p[2] = {{in_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (p[1].revents != 0) {
            return;
        }
        // Input is looked at before a hang-up, so octets still waiting are read.
        if ((p[0].revents & POLLIN) == 0) {
            if (p[0].revents != 0) {
                // A hung-up side (the service has not opened it yet): poll
                // would return at once, so look again a little later.
                pollfd none{-1, 0, 0};
                ::poll(&none, 1, 1);
            }
            continue;
        }
        const ssize_t n = ::read(in_, buf, sizeof buf);
        if (n <= 0) {
            continue;
        }
        if (mode_ == Mode::relay) {
            // The octets go on before they are scanned, so scanning does not delay them. Frames
            // completed by one read share one stamp but are counted singly.
            tavik_tools::write_all(out_, buf, static_cast<size_t>(n));
            const int64_t t = now_ns();
            scanner_.push(buf, static_cast<size_t>(n), [&](const uint8_t*, size_t) { stamp(t); });
        } else {
            scanner_.push(buf, static_cast<size_t>(n), [&](const uint8_t* frame, size_t) {
                const uint8_t type = frame[2];
                const Octets& r = cached_reply(type);
                if (!r.empty()) {
                    tavik_tools::write_all(out_, r.data(), r.size());
                    stamp(now_ns());
                }
            });
        }
    }
}

void LineWorker::stamp(int64_t t)
{
    {
        // The time is stored before the count, so whoever sees the new count reads this stamp or a
        // later one. The lock keeps the change from falling between a waiter's check and its
        // sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex_);
        last_ns_.store(t, std::memory_order_release);
        frames_.fetch_add(1, std::memory_order_acq_rel);
    }
    cv_.notify_all();
}

}  // namespace bench
