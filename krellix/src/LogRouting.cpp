#include "LogRouting.h"

#include <fastdds/dds/log/Log.hpp>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <vector>

namespace fdds = eprosima::fastdds::dds;

namespace krellix_detail {

namespace {

void call_sink(const Krellix::LogSink& sink, const std::string& line)
{
    if (!sink) {
        return;
    }
    try {
        sink(line);
    } catch (...) {
        // A failing sink has nowhere to report to.
    }
}

class LogRegistry {
public:
    static LogRegistry& instance()
    {
        // Leaked on purpose: Fast DDS's logging thread may still consume entries
        // during static destruction.
        static LogRegistry* registry = new LogRegistry();
        return *registry;
    }

    void add(const std::shared_ptr<SinkEntry>& entry);

    void remove(const std::shared_ptr<SinkEntry>& entry)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (*it == entry) {
                entries_.erase(it);
                break;
            }
        }
        idle_.wait(lock, [&] { return entry->in_flight == 0; });
    }

    // Runs on Fast DDS's logging thread. No lock is held while sinks run.
    void forward(const std::string& line)
    {
        std::vector<std::shared_ptr<SinkEntry>> targets;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets = entries_;
            for (auto& t : targets) {
                ++t->in_flight;
            }
        }
        if (targets.empty()) {
            orphan_.line(line);
            return;
        }
        for (auto& t : targets) {
            t->throttle.line(line);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& t : targets) {
                --t->in_flight;
            }
        }
        idle_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<SinkEntry>> entries_;
    std::once_flag installed_;
    // Entries while no participant lives (start, static destruction).
    KrellixLineThrottle orphan_{[](const std::string& line) { std::cerr << line << std::endl; }};
};

// Each Fast DDS entry as one line: "[fastdds Kind] CATEGORY: message".
class ForwardingConsumer : public fdds::LogConsumer {
public:
    void Consume(const fdds::Log::Entry& entry) override
    {
        const char* kind = entry.kind == fdds::Log::Kind::Error ? "Error"
            : entry.kind == fdds::Log::Kind::Warning            ? "Warning"
                                                                : "Info";
        std::string line = std::string("[fastdds ") + kind + "] " +
            (entry.context.category ? entry.context.category : "") + ": " + entry.message;
        for (auto& c : line) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        LogRegistry::instance().forward(line);
    }
};

void LogRegistry::add(const std::shared_ptr<SinkEntry>& entry)
{
    // Outside mutex_: Fast DDS holds its own configuration lock while it calls
    // Consume(), which takes mutex_.
    std::call_once(installed_, [] {
        fdds::Log::ClearConsumers();  // drops the default coloured stdout consumer
        fdds::Log::RegisterConsumer(std::unique_ptr<fdds::LogConsumer>(new ForwardingConsumer()));
    });
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
}

}  // namespace

SinkEntry::SinkEntry(Krellix::LogSink s)
    : sink(std::move(s)), throttle([this](const std::string& line) { call_sink(sink, line); })
{
}

void add_sink(const std::shared_ptr<SinkEntry>& entry)
{
    LogRegistry::instance().add(entry);
}

void remove_sink(const std::shared_ptr<SinkEntry>& entry)
{
    LogRegistry::instance().remove(entry);
}

}  // namespace krellix_detail
