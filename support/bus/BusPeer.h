// A participant of the bus that speaks for one identity: it takes what is
// addressed to that identity and sends to its counterpart. By default the
// peer service "Quenta_Node" talking to tavik-service; with the roles
// swapped, the far end of a benchmark; with no identity, a listener to
// everything. tavik-peer, the tests and the benchmark all use this one.
#pragma once

#include "Krellix.h"
#include "Protocol.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace tavik_tools {

struct BusMessage {
    std::string topic, source, dest, type, extra1, extra2;
    std::vector<uint8_t> payload;
};

class BusPeer {
public:
    using Clock = std::chrono::steady_clock;
    // Runs on the library's delivery thread of the message's topic, from
    // the moment the subscriptions exist (publish topics exist by then); it
    // may move the message and may call self.send().
    using OnMessage = std::function<void(BusPeer& self, BusMessage& message)>;
    using LogSink = Krellix::LogSink;

    struct Options {
        std::string participant = "tavik-test-peer";
        // Messages with this dest are taken (the content filter dest = 'X');
        // empty: every message on the subscribed topics.
        std::string identity = tavik_protocol::kPeer;
        // dest of what send() sends, unless told otherwise.
        std::string counterpart = tavik_protocol::kService;
        std::vector<std::string> publish_topics{tavik_protocol::kCommandTopic, tavik_protocol::kTelemetryTopic};
        std::vector<std::string> subscribe_topics{tavik_protocol::kCommandTopic, tavik_protocol::kTelemetryTopic};
        // False: no content filter on the bus; messages to others are
        // dropped here instead (the benchmark's floor without a filter).
        bool content_filter = true;
        uint16_t settle_ms = 3000;
        uint32_t domain = 0;
        // Its writers' flow: a peer's requests wait for room; the benchmark's
        // stand-in for the service keeps the latest, as the service's replies do.
        Krellix::Flow flow = Krellix::Flow::back_pressure;
        // Every line of the library; unset: kept for logs().
        LogSink log;
        // Each message taken; unset: queued for next().
        OnMessage on_message;
    };

    BusPeer();
    explicit BusPeer(const std::string& identity);
    explicit BusPeer(Options options);
    BusPeer(const BusPeer&) = delete;
    BusPeer& operator=(const BusPeer&) = delete;

    const Options& options() const { return options_; }

    // From the identity to the counterpart, or from and to whom the caller says.
    Krellix::Published send(const std::string& topic, const std::string& type, const std::vector<uint8_t>& payload);
    Krellix::Published send(const std::string& topic, const std::string& type, const std::vector<uint8_t>& payload,
                            const std::string& source, const std::string& dest, const std::string& extra1 = "",
                            const std::string& extra2 = "");

    // Discovery and delivery, on the writer of `topic` to the counterpart:
    // a reader of another participant taking its messages is matched; all
    // sent so far is acknowledged; what is not is dropped, and counted.
    bool wait_for_reader(const std::string& topic, uint32_t timeout_ms);
    bool reader_matched(const std::string& topic) { return wait_for_reader(topic, 0); }
    bool wait_acknowledged(const std::string& topic, uint32_t timeout_ms);
    size_t drop_unacknowledged(const std::string& topic);
    // What became of each message sent on `topic` so far (Krellix::acknowledgments).
    Krellix::Acknowledgments acknowledgments(const std::string& topic);
    // Readers of other participants on `topic` that take what is addressed
    // to this identity: for the peer, others who read its replies too.
    size_t other_readers(const std::string& topic) const;
    // Readers of other participants on `topic` that take what goes to `dest`
    // (by discovery, matched or not); one without a filter on dest counts
    // for every dest.
    size_t readers(const std::string& topic, const std::string& dest) const;
    // The library's first failure, or "".
    std::string failure() const;

    // The queue of taken messages (without on_message). The next one, or
    // false at the deadline.
    bool next(BusMessage& out, int timeout_ms);
    bool next_until(BusMessage& out, Clock::time_point deadline);
    // Forgets what is queued.
    void drain();

    // For tests, whose unit is simulated: sends request_telemetry until a
    // reply comes, so both directions are discovered. (tavik-peer detects
    // the service by discovery instead: a query is a radio transaction.)
    bool connect(int attempts = 20);

    std::vector<std::string> logs();

private:
    void take(const std::string& topic, std::string source, std::string dest, std::string type, std::string extra1,
              std::string extra2, std::vector<uint8_t>& payload);
    void log(const std::string& text);

    const Options options_;
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<BusMessage> inbox_;
    std::vector<std::string> logs_;
    Krellix bus_;  // last: destroyed first, before what its handlers use
};

}  // namespace tavik_tools
