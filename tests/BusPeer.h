// The peer service on the bus, for tests: publishes requests as
// "Quenta_Node" and collects what is addressed to it.
#pragma once

#include "Krellix.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace tavik_test {

// Publishes and subscribes on the Command and Telemetry topics and turns asynchronous deliveries
// into a sequence that a test can step through. The delivery handlers append to received_ under
// mutex_ and signal arrived_; next() waits for that signal and hands messages out in order of
// arrival. Messages stay in received_, so cursor_ alone separates seen from unseen, and drain()
// only moves it to the end. connect() repeats one request until something comes back, which shows
// the bus path works before a test counts on single messages.
struct BusMessage {
    std::string topic, source, dest, type, extra1, extra2;
    std::vector<uint8_t> payload;
};

class BusPeer {
public:
    // bus_ is declared last and so constructed last: the mutex and the log list already exist if
    // the bus logs while it is being set up.
    explicit BusPeer(const std::string& identity = "Quenta_Node")
        : identity_(identity), bus_(0, 3000, "tavik-test-peer", [this](const std::string& t) { log(t); })
    {
        for (const char* topic : {"Command", "Telemetry"}) {
            bus_.create_pub(topic);
        }
        for (const char* topic : {"Command", "Telemetry"}) {
            bus_.create_sub(
                topic,
                [this, topic](std::string source, std::string dest, std::string type, std::string e1,
                              std::string e2, std::vector<uint8_t>& payload) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    received_.push_back({topic, source, dest, type, e1, e2, payload});
                    arrived_.notify_all();
                },
                "dest = '" + identity + "'", {});
        }
    }

    // The default source is fixed and does not follow identity_; a peer built with another
    // identity must pass its own name here.
    void send(const std::string& topic, const std::string& type, const std::vector<uint8_t>& payload,
              const std::string& source = "Quenta_Node", const std::string& dest = "Vorhal_Node")
    {
        bus_.publish(topic, source, dest, type, payload.data(), payload.size(), "", "");
    }

    // Waits for the next message from `first_unseen` on; moves the cursor past it.
    bool next(BusMessage& out, int timeout_ms)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate is checked before sleeping, so an unread message returns at once. On a
        // timeout, out and the cursor stay unchanged.
        if (!arrived_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                               [&] { return received_.size() > cursor_; })) {
            return false;
        }
        out = received_[cursor_++];
        return true;
    }

    // Sends request_telemetry until a reply comes: both directions discovered.
    bool connect(int attempts = 20)
    {
        BusMessage m;
        for (int i = 0; i < attempts; ++i) {
            send("Telemetry", "request_telemetry", {0xFF});
            // Each attempt waits up to 500 ms, so the default 20 attempts give up after about 10
            // s.
            if (next(m, 500)) {
                // Earlier attempts may have been answered too; replies already queued are skipped
                // so the test does not take them for its own.
                drain();
                return true;
            }
        }
        return false;
    }

    void drain()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        cursor_ = received_.size();
    }

    std::vector<std::string> logs()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return logs_;
    }

private:
    void log(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        logs_.push_back(text);
    }

    std::string identity_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<BusMessage> received_;
    std::vector<std::string> logs_;
    size_t cursor_ = 0;
    Krellix bus_;  // last: destroyed first, before what its handlers use
};

}  // namespace tavik_test
