// Throttling of repeated log lines, so that no peer, unit or library fault can
// flood a journal: of each kind of line at most kBurst, and of all kinds
// together at most kTotalBurst, pass in a window of kWindowMs; the rest are
// counted and summed up in one line once the window is over. Used by
// libkrellix where it routes its log, and by programs for their own lines.
// Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

class KrellixLineThrottle {
public:
    static constexpr int64_t kBurst = 10;
    static constexpr int64_t kTotalBurst = 100;
    static constexpr int64_t kWindowMs = 10000;

    using Clock = std::chrono::steady_clock;
    using Emit = std::function<void(const std::string& line)>;
    using Now = std::function<Clock::time_point()>;

    // `emit` prints one line; it runs with the throttle's lock held, so it must
    // not call back into the throttle. `now` is the clock the windows are
    // measured on (a test's own clock steps them without waiting).
    explicit KrellixLineThrottle(Emit emit, std::chrono::milliseconds window = std::chrono::milliseconds(kWindowMs),
                                 Now now = Clock::now)
        : emit_(std::move(emit)), window_(window), now_(std::move(now))
    {
    }

    ~KrellixLineThrottle() { summarize(Clock::time_point::max()); }

    KrellixLineThrottle(const KrellixLineThrottle&) = delete;
    KrellixLineThrottle& operator=(const KrellixLineThrottle&) = delete;

    // Prints `line` unless its kind (`kind` if given, for a message whose
    // details vary; else the line itself) or all lines together have used up
    // the current window. Summaries of windows that have ended come first.
    void line(const std::string& line, const std::string& kind = std::string())
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = now_();
        summarize_locked(now);
        if (all_.printed == 0 && all_.suppressed == 0) {
            all_.window_start = now;
        }
        const std::string& name = kind.empty() ? line : kind;
        auto it = kinds_.find(name);
        if (it == kinds_.end()) {
            if (all_.printed >= kTotalBurst) {
                ++all_.suppressed;  // no room for one more kind either
                return;
            }
            it = kinds_.emplace(name, Count{now, 0, 0}).first;
        }
        Count& k = it->second;
        if (k.printed < kBurst && all_.printed < kTotalBurst) {
            ++k.printed;
            ++all_.printed;
            emit_(line);
        } else if (k.printed < kBurst) {
            ++all_.suppressed;
        } else {
            ++k.suppressed;
        }
    }

    // Summaries of every window that has ended by now. Never waits: while
    // another thread is printing a line (on a stream that may block), the
    // summaries wait for the next call.
    void flush()
    {
        std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
        if (lock.owns_lock()) {
            summarize_locked(now_());
        }
    }

private:
    struct Count {
        Clock::time_point window_start;
        int64_t printed = 0;
        int64_t suppressed = 0;
    };

    void summarize(Clock::time_point now)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        summarize_locked(now);
    }

    bool ended(const Count& c, Clock::time_point now) const
    {
        return now == Clock::time_point::max() || now - c.window_start >= window_;
    }

    void summarize_locked(Clock::time_point now)
    {
        for (auto it = kinds_.begin(); it != kinds_.end();) {
            if (!ended(it->second, now)) {
                ++it;
                continue;
            }
            if (it->second.suppressed > 0) {
                emit_("(" + std::to_string(it->second.suppressed) + " more lines like \"" + it->first + "\" in " +
                      window_text() + ", not shown)");
            }
            it = kinds_.erase(it);
        }
        if ((all_.printed > 0 || all_.suppressed > 0) && ended(all_, now)) {
            if (all_.suppressed > 0) {
                emit_("(" + std::to_string(all_.suppressed) + " more lines of other kinds in " + window_text() +
                      ", not shown)");
            }
            all_ = Count{};
        }
    }

    std::string window_text() const
    {
        const auto ms = window_.count();
        return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    }

    Emit emit_;
    const std::chrono::milliseconds window_;
    const Now now_;
    std::mutex mutex_;
    std::map<std::string, Count> kinds_;
    Count all_;
};
