// Shared parts of the benchmark programs: clock, statistics, link frames,
// pseudo-terminals and a unit that answers at once.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

namespace bench {

using Octets = std::vector<uint8_t>;

// CLOCK_MONOTONIC is one clock for all processes of the machine, so stamps
// taken in different processes compare.
inline int64_t now_ns()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

struct Stats {
    double median_us = 0;
    double p99_us = 0;
    size_t n = 0;
};

inline Stats stats_of(std::vector<int64_t> ns)
{
    Stats s;
    s.n = ns.size();
    if (ns.empty()) {
        return s;
    }
    std::sort(ns.begin(), ns.end());
    s.median_us = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
    const size_t i99 = std::min(ns.size() - 1, (ns.size() * 99 + 99) / 100 - 1);
    s.p99_us = static_cast<double>(ns[i99]) / 1000.0;
    return s;
}

// Results go to one file as "key value" lines, read back by the report.
inline void put(const std::string& file, const std::string& key, double value)
{
    FILE* f = std::fopen(file.c_str(), "a");
    if (f == nullptr) {
        return;
    }
    std::fprintf(f, "%s %.6f\n", key.c_str(), value);
    std::fclose(f);
}

inline void put_stats(const std::string& file, const std::string& key, const Stats& s)
{
    put(file, key + ".median_us", s.median_us);
    put(file, key + ".p99_us", s.p99_us);
    put(file, key + ".n", static_cast<double>(s.n));
}

// ------------------------------------------------------------ link frames

inline Octets frame(uint8_t type, const Octets& data)
{
    Octets f(data.size() + 6);
    f[0] = 0xEB;
    f[1] = 0x90;
    f[2] = type;
    f[3] = static_cast<uint8_t>(data.size() >> 8);
    f[4] = static_cast<uint8_t>(data.size() & 0xFF);
    std::copy(data.begin(), data.end(), f.begin() + 5);
    f.pop_back();
    uint8_t sum = 0;
    for (size_t i = 2; i < f.size(); ++i) {
        sum = static_cast<uint8_t>(sum + f[i]);
    }
    f.push_back(sum);
    return f;
}

inline uint16_t crc16_ccitt(const uint8_t* d, size_t n)
{
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc = static_cast<uint16_t>(crc ^ (d[i] << 8));
        for (int b = 0; b < 8; ++b) {
            crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021) : static_cast<uint16_t>(crc << 1);
        }
    }
    return crc;
}

// Frames the payloads of the benchmark: what the service writes and what the
// unit answers, for the four requests.
constexpr size_t kCommandOctets = 8;
constexpr size_t kTelemetryOctets = 252;
inline const Octets kUplinked{0x18, 0x01, 0xC0, 0x2A, 0x00};

inline Octets command_packet(size_t n)
{
    Octets p{0x11, 0x1A, 0xC0, 0x00, static_cast<uint8_t>((n + 1) >> 8), static_cast<uint8_t>((n + 1) & 0xFF)};
    for (size_t i = 0; i < n; ++i) {
        p.push_back(static_cast<uint8_t>(i));
    }
    const uint16_t crc = crc16_ccitt(p.data(), p.size());
    p.push_back(static_cast<uint8_t>(crc >> 8));
    p.push_back(static_cast<uint8_t>(crc & 0xFF));
    return p;
}

inline Octets unit_reply_for(uint8_t request_type)
{
    switch (request_type) {
    case 0x0F: {
        Octets d(50, 0);
        d[0] = 0x5C;
        d[1] = 0x01;
        return frame(0xF0, d);
    }
    case 0x4B:
        return frame(0xB4, kUplinked);
    case 0x1E:
        return frame(0xE1, {0xAA, 0x8C});
    case 0x5A:
        return frame(0xA5, {0xAA, 0x50});
    default:
        return {};
    }
}

// The same replies, built once: the answering thread allocates nothing per
// request, so it does not blur whole-process allocation counts.
inline const Octets& cached_reply(uint8_t request_type)
{
    static const Octets replies[4] = {unit_reply_for(0x0F), unit_reply_for(0x4B), unit_reply_for(0x1E),
                                      unit_reply_for(0x5A)};
    static const Octets none;
    switch (request_type) {
    case 0x0F:
        return replies[0];
    case 0x4B:
        return replies[1];
    case 0x1E:
        return replies[2];
    case 0x5A:
        return replies[3];
    default:
        return none;
    }
}

// Splits a byte stream into frames (sync, type, length, data, sum).
class FrameScanner {
public:
    // Calls on_frame(type, frame_size) for each whole frame in the stream.
    template <class F>
    void push(const uint8_t* d, size_t n, F&& on_frame)
    {
        buf_.insert(buf_.end(), d, d + n);
        size_t pos = 0;
        for (;;) {
            while (pos + 1 < buf_.size() && !(buf_[pos] == 0xEB && buf_[pos + 1] == 0x90)) {
                ++pos;
            }
            if (pos + 5 > buf_.size()) {
                break;
            }
            const size_t len = (static_cast<size_t>(buf_[pos + 3]) << 8) | buf_[pos + 4];
            if (pos + len + 6 > buf_.size()) {
                break;
            }
            on_frame(buf_[pos + 2], len + 6);
            pos += len + 6;
        }
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(std::min(pos, buf_.size())));
    }

private:
    Octets buf_;
};

// ------------------------------------------------------- pseudo-terminals

struct Pty {
    int master = -1;
    int slave = -1;  // held open so the line never hangs up between opens
    std::string path;

    bool open()
    {
        char name[128] = {};
        if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
            std::perror("openpty");
            return false;
        }
        path = name;
        termios tio{};
        ::tcgetattr(slave, &tio);
        ::cfmakeraw(&tio);
        ::tcsetattr(slave, TCSANOW, &tio);
        ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);
        ::fcntl(master, F_SETFD, FD_CLOEXEC);
        ::fcntl(slave, F_SETFD, FD_CLOEXEC);
        return true;
    }
    ~Pty()
    {
        if (slave >= 0)
            ::close(slave);
        if (master >= 0)
            ::close(master);
    }
};

// The service's line set-up: raw 8N1, VMIN 0 VTIME 5, blocking descriptor.
inline int open_like_service(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    ::fcntl(fd, F_SETFL, 0);
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 5;
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

inline bool write_all(int fd, const uint8_t* d, size_t n)
{
    size_t sent = 0;
    while (sent < n) {
        const ssize_t w = ::write(fd, d + sent, n - sent);
        if (w > 0) {
            sent += static_cast<size_t>(w);
        } else if (w < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            return false;
        }
    }
    return true;
}

// Moves the octets of one line on to another (or answers them), stamping the
// moment each whole frame has been written out. Runs on its own thread.
class LineWorker {
public:
    enum class Mode { answer, relay };

    // answer: reads requests on `in`, writes replies on `out` at once.
    // relay: copies `in` to `out` unchanged.
    LineWorker(int in, int out, Mode mode) : in_(in), out_(out), mode_(mode)
    {
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            std::perror("pipe2");
        }
        thread_ = std::thread([this] { run(); });
    }
    ~LineWorker()
    {
        const char c = 0;
        (void)!::write(stop_[1], &c, 1);
        thread_.join();
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    // Frames written out so far, and the stamp of the last one.
    uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
    int64_t last_stamp() const { return last_ns_.load(std::memory_order_acquire); }

    // Waits until more than `seen` frames were written; false after timeout_ms.
    bool wait_beyond(uint64_t seen, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return frames() > seen; });
    }

private:
    void run()
    {
        uint8_t buf[4096];
        for (;;) {
            pollfd p[2] = {{in_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (p[1].revents != 0) {
                return;
            }
            if ((p[0].revents & POLLIN) == 0) {
                if (p[0].revents != 0) {
                    // A hung-up side (service not yet open): wait a little.
                    ::usleep(1000);
                }
                continue;
            }
            const ssize_t n = ::read(in_, buf, sizeof buf);
            if (n <= 0) {
                continue;
            }
            if (mode_ == Mode::relay) {
                write_all(out_, buf, static_cast<size_t>(n));
                const int64_t t = now_ns();
                scanner_.push(buf, static_cast<size_t>(n), [&](uint8_t, size_t) { stamp(t); });
            } else {
                scanner_.push(buf, static_cast<size_t>(n), [&](uint8_t type, size_t) {
                    const Octets& r = cached_reply(type);
                    if (!r.empty()) {
                        write_all(out_, r.data(), r.size());
                        stamp(now_ns());
                    }
                });
            }
        }
    }
    void stamp(int64_t t)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            last_ns_.store(t, std::memory_order_release);
            frames_.fetch_add(1, std::memory_order_acq_rel);
        }
        cv_.notify_all();
    }

    int in_;
    int out_;
    Mode mode_;
    int stop_[2] = {-1, -1};
    FrameScanner scanner_;
    std::atomic<uint64_t> frames_{0};  // written out (relay: forwarded)
    std::atomic<int64_t> last_ns_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace bench
