#include "Stream.h"

#include "BusPeer.h"
#include "Protocol.h"
#include "Session.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavik_peer {

namespace {

using Clock = std::chrono::steady_clock;
using tavik_tools::BusMessage;
using tavik_tools::BusPeer;
namespace protocol = tavik_protocol;

// How often the writers are asked whether everything so far is acknowledged.
constexpr auto kAcknowledgmentCheck = std::chrono::milliseconds(20);
// kSlice and kAfterStop as tavik-peer's other requests (Session.h).
// At full rate a query waits for its reply at most this long (and at most
// --timeout): one exchange with the unit takes well under a second even
// when its reply is damaged, so a reply not here by then was lost, and
// waiting on would stall the stream.
constexpr auto kFullRateReplyWait = std::chrono::milliseconds(2000);

double wall_seconds()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

constexpr uint64_t kInFlight = UINT64_MAX;

// One request of the stream and what became of it.
struct Sent {
    double at = 0;  // wall clock, seconds: comparable with the faults' times
    Clock::time_point sent;
    // Its place on its topic's writer, from 1; 0: not written; kInFlight
    // while the write is under way (a reply may come before it returns).
    uint64_t seq = kInFlight;
    bool unheard = false;
    double rtt_ms = -1;  // a query: the reply's round trip; -1 none
};

// A writer of the stream. Its messages are numbered as the bus library
// numbers them (in the order written), which tells the fate of each
// (Krellix::acknowledgments): acknowledged by every reader it went to, or not.
struct TopicWriter {
    explicit TopicWriter(const char* name) : topic(name) { }
    const char* topic;
    std::mutex send_mutex;  // a message's number and its write go together
    std::atomic<uint64_t> written{0};
    std::mutex fate_mutex;
    Krellix::Acknowledgments fates;  // the latest word of the library
    size_t dropped = 0;

    bool acknowledged(uint64_t seq)
    {
        std::lock_guard<std::mutex> lock(fate_mutex);
        if (seq > fates.accounted) {
            return false;
        }
        for (const auto& range : fates.lost) {
            if (seq >= range.first && seq <= range.second) {
                return false;  // sent while a reader was there that left before acknowledging
            }
        }
        return true;
    }
    void update(Krellix::Acknowledgments a)
    {
        std::lock_guard<std::mutex> lock(fate_mutex);
        fates = std::move(a);
    }
};

struct Kind {
    const char* name;  // in the report and the summary
    TopicWriter* writer;
    const char* type;
    Octets payload;
    double rate;             // per second; kFullRate: each after the one before
    const char* reply_type;  // what answers it on its topic, or null
    std::vector<Sent> sent;  // guarded by Stream::mutex_
    size_t oldest_open = 0;  // queries: the oldest that may still be answered
    size_t replies = 0;
};

double percentile(std::vector<double> v, double q)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())));
    return v[i];
}

std::string ms_text(double ms)
{
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f ms", ms);
    return ms < 0 ? "none" : buf;
}

class Stream {
public:
    Stream(const Options& o, const std::atomic<int>& stop)
        : o_(o), stop_(stop), command_{protocol::kCommandTopic}, telemetry_{protocol::kTelemetryTopic},
          joined_(Clock::now()), peer_(peer_options())
    {
        Octets downlink(protocol::kDownlinkFrame, 0);
        kinds_.push_back({"command", &command_, protocol::kCommand, {}, o.stream_commands, nullptr, {}, 0, 0});
        kinds_.push_back({"telemetry-query",
                          &telemetry_,
                          protocol::kRequestTelemetry,
                          {protocol::kTelemetryQuery},
                          o.stream_queries,
                          protocol::kTelemetry,
                          {},
                          0,
                          0});
        kinds_.push_back({"uplink-query",
                          &command_,
                          protocol::kRequestCommand,
                          {protocol::kCommandQuery},
                          o.stream_uplinks,
                          nullptr,
                          {},
                          0,
                          0});
        kinds_.push_back(
            {"downlink", &telemetry_, protocol::kTelemetry, downlink, o.stream_downlinks, nullptr, {}, 0, 0});
    }

    int run();

private:
    bool stopped() const { return stop_.load() != 0; }
    // How long replies and acknowledgments still get at the end.
    std::chrono::milliseconds grace() const
    {
        return stopped() ? kAfterStop : std::chrono::milliseconds(o_.timeout_ms);
    }
    bool warm_up();
    void send_all(Kind& k, Clock::time_point end);
    void send_one(Kind& k);
    void take_replies();
    void check_acknowledgments();
    void settle(TopicWriter& w);
    std::string fate(const Kind& k, const Sent& s);
    void report(std::FILE* out);
    bool summary();

    const Options& o_;
    const std::atomic<int>& stop_;
    TopicWriter command_;
    TopicWriter telemetry_;
    std::vector<Kind> kinds_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::atomic<bool> sending_{true};
    std::atomic<bool> receiving_{true};
    const Clock::time_point joined_;
    BusPeer peer_;  // last: its delivery threads end first
};

void Stream::send_one(Kind& k)
{
    const size_t n = [&] {
        std::lock_guard<std::mutex> lock(mutex_);
        Sent s;
        s.at = wall_seconds();
        s.sent = Clock::now();
        k.sent.push_back(s);
        return k.sent.size();
    }();
    if (std::string(k.name) == "command") {
        const uint32_t number = static_cast<uint32_t>(n);
        k.payload = {kStreamMark0,
                     kStreamMark1,
                     static_cast<uint8_t>(number >> 24),
                     static_cast<uint8_t>(number >> 16),
                     static_cast<uint8_t>(number >> 8),
                     static_cast<uint8_t>(number)};
    } else if (std::string(k.name) == "downlink") {
        for (size_t i = 0; i < k.payload.size(); ++i) {
            k.payload[i] = static_cast<uint8_t>(i + n);
        }
    }
    uint64_t seq = 0;
    bool unheard = false;
    {
        std::lock_guard<std::mutex> lock(k.writer->send_mutex);
        if (peer_.send(k.writer->topic, k.type, k.payload) == Krellix::Published::written) {
            seq = ++k.writer->written;
            // Written while no reader of the service was matched: its
            // acknowledgment would say nothing.
            unheard = !peer_.reader_matched(k.writer->topic);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    k.sent[n - 1].seq = seq;
    k.sent[n - 1].unheard = unheard;
}

// At the rate, on an absolute schedule that a late send does not shift into
// a burst; at full rate a query waits for its reply (at most --timeout), a
// command or downlink only for room in its writer.
void Stream::send_all(Kind& k, Clock::time_point end)
{
    const bool full = k.rate == Options::kFullRate;
    const auto period = full ? Clock::duration::zero()
                             : std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / k.rate));
    auto next = Clock::now();
    while (!stopped() && Clock::now() < end) {
        if (!full) {
            std::this_thread::sleep_until(std::min(next, end));
            if (Clock::now() >= end || stopped()) {
                break;
            }
            next = std::max(next + period, Clock::now());
        }
        send_one(k);
        if (full && k.reply_type != nullptr) {
            std::unique_lock<std::mutex> lock(mutex_);
            const auto until = std::min(
                end,
                Clock::now() + std::min<Clock::duration>(kFullRateReplyWait, std::chrono::milliseconds(o_.timeout_ms)));
            answered_.wait_until(lock, until, [&] { return k.oldest_open >= k.sent.size() || stopped(); });
        }
    }
}

// With no request identity, a reply answers the oldest query still open; a
// query open for longer than --timeout is given up as unanswered.
void Stream::take_replies()
{
    BusMessage m;
    while (receiving_) {
        if (!peer_.next(m, static_cast<int>(kSlice.count()))) {
            continue;
        }
        const auto now = Clock::now();
        std::lock_guard<std::mutex> lock(mutex_);
        for (Kind& k : kinds_) {
            if (k.reply_type == nullptr || m.topic != k.writer->topic || m.type != k.reply_type) {
                continue;
            }
            ++k.replies;
            while (k.oldest_open < k.sent.size() &&
                   (k.sent[k.oldest_open].seq == 0 ||
                    now - k.sent[k.oldest_open].sent > std::chrono::milliseconds(o_.timeout_ms))) {
                ++k.oldest_open;
            }
            if (k.oldest_open < k.sent.size()) {
                Sent& s = k.sent[k.oldest_open++];
                s.rtt_ms = std::chrono::duration<double, std::milli>(now - s.sent).count();
            }
        }
        answered_.notify_all();
    }
}

void Stream::check_acknowledgments()
{
    while (sending_) {
        for (TopicWriter* w : {&command_, &telemetry_}) {
            w->update(peer_.acknowledgments(w->topic));
        }
        std::this_thread::sleep_for(kAcknowledgmentCheck);
    }
}

// What is not acknowledged within --timeout of the end is dropped from the
// writer, so that nothing is lost unseen when the participant goes.
void Stream::settle(TopicWriter& w)
{
    peer_.wait_acknowledged(w.topic, static_cast<uint32_t>(grace().count()));
    w.update(peer_.acknowledgments(w.topic));
    w.dropped = peer_.drop_unacknowledged(w.topic);
}

std::string Stream::fate(const Kind& k, const Sent& s)
{
    if (s.seq == 0) {
        return "not-sent";
    }
    if (s.unheard) {
        return "unheard";
    }
    return k.writer->acknowledged(s.seq) ? "acknowledged" : "not-acknowledged";
}

void Stream::report(std::FILE* out)
{
    for (const Kind& k : kinds_) {
        for (size_t i = 0; i < k.sent.size(); ++i) {
            const Sent& s = k.sent[i];
            std::fprintf(out, "{\"kind\":\"%s\",\"n\":%zu,\"at\":%.6f,\"fate\":\"%s\"", k.name, i + 1, s.at,
                         fate(k, s).c_str());
            if (k.reply_type != nullptr) {
                if (s.rtt_ms >= 0) {
                    std::fprintf(out, ",\"rtt_ms\":%.3f", s.rtt_ms);
                } else {
                    std::fputs(",\"rtt_ms\":null", out);
                }
            }
            std::fputs("}\n", out);
        }
    }
}

// One line a kind; true when everything sent was acknowledged and every
// query answered.
bool Stream::summary()
{
    bool whole = true;
    for (const Kind& k : kinds_) {
        if (k.sent.empty()) {
            continue;
        }
        size_t counts[4] = {0, 0, 0, 0};  // acknowledged, not acknowledged, not sent, unheard
        std::vector<double> rtts;
        for (const Sent& s : k.sent) {
            const std::string f = fate(k, s);
            ++counts[f == "acknowledged" ? 0 : f == "not-acknowledged" ? 1 : f == "not-sent" ? 2 : 3];
            if (s.rtt_ms >= 0) {
                rtts.push_back(s.rtt_ms);
            }
        }
        std::string line = std::string("stream: ") + k.name + ": " + std::to_string(k.sent.size()) + " sent, " +
            std::to_string(counts[0]) + " acknowledged, " + std::to_string(counts[1]) + " not acknowledged, " +
            std::to_string(counts[2]) + " not written";
        if (counts[3] > 0) {
            line += ", " + std::to_string(counts[3]) + " sent while no reader of the service was matched";
        }
        if (k.reply_type != nullptr) {
            line += "; " + std::to_string(rtts.size()) + " answered (round trip median " +
                ms_text(percentile(rtts, 0.5)) + ", p99 " + ms_text(percentile(rtts, 0.99)) + ")";
            whole = whole && rtts.size() == k.sent.size();
        } else if (k.replies > 0) {
            line += "; " + std::to_string(k.replies) + " replies seen";
        }
        say(line);
        whole = whole && counts[0] == k.sent.size();
    }
    return whole;
}

// Before the first request of the stream: the participant's first
// seconds are over (a new participant's requests each wait for their
// acknowledgment then, which would hold the rates down), and, when the
// stream has telemetry queries, one query was answered, so that the
// service's writer of replies is matched with this reader too (discovery
// that is not seen from here; a reply written before it goes to nobody).
// That query, a read without effect at the unit, is not part of the stream.
bool Stream::warm_up()
{
    const auto until = Clock::now() + std::chrono::milliseconds(o_.timeout_ms);
    const auto young = joined_ + std::chrono::milliseconds(peer_.options().settle_ms);
    while (!stopped() && Clock::now() < young) {
        std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, young - Clock::now()));
    }
    if (o_.stream_queries == 0) {
        return !stopped();
    }
    BusMessage m;
    while (!stopped() && Clock::now() < until) {
        // Numbered with the stream's: the library numbers all it writes.
        if (peer_.send(protocol::kTelemetryTopic, protocol::kRequestTelemetry, {protocol::kTelemetryQuery}) ==
            Krellix::Published::written) {
            ++telemetry_.written;
        }
        const auto again = std::min(until, Clock::now() + std::chrono::milliseconds(500));
        while (peer_.next_until(m, again)) {
            if (m.topic == protocol::kTelemetryTopic && m.type == protocol::kTelemetry) {
                // Late replies to the warm-up would be taken for the stream's.
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                peer_.drain();
                return true;
            }
        }
    }
    if (!stopped()) {
        say("no reply on Telemetry within " + std::to_string(o_.timeout_ms) + " ms: the stream is not sent");
    }
    return false;
}

int Stream::run()
{
    if (!peer_.failure().empty()) {
        say("bus endpoint could not be set up");
        return kFailed;
    }
    const auto found_by = Clock::now() + std::chrono::milliseconds(o_.timeout_ms);
    for (const char* topic : {protocol::kCommandTopic, protocol::kTelemetryTopic}) {
        if (!wait_for_service(peer_, topic, found_by, o_.probe, stop_)) {
            say(std::string("nobody listening: no reader of ") + topic + " for " + protocol::kService + " within " +
                std::to_string(o_.timeout_ms) + " ms, nothing sent (is tavik-service running?)");
            return stopped() ? kInterrupted : kFailed;
        }
    }
    if (!warm_up()) {
        return stopped() ? kInterrupted : kFailed;
    }
    char head[64];
    std::snprintf(head, sizeof head, "stream: sending for %.1f s", o_.stream_seconds);
    say(head);
    const auto end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o_.stream_seconds));
    std::thread receiver([this] { take_replies(); });
    std::thread checker([this] { check_acknowledgments(); });
    std::vector<std::thread> senders;
    for (Kind& k : kinds_) {
        if (k.rate != 0) {
            senders.emplace_back([this, &k, end] { send_all(k, end); });
        }
    }
    for (std::thread& t : senders) {
        t.join();
    }
    // Replies on their way get --timeout, as do acknowledgments.
    const auto replies_by = Clock::now() + grace();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        answered_.wait_until(lock, replies_by, [&] {
            for (const Kind& k : kinds_) {
                if (k.reply_type != nullptr) {
                    for (size_t i = k.oldest_open; i < k.sent.size(); ++i) {
                        if (k.sent[i].seq != 0 && k.sent[i].rtt_ms < 0) {
                            return false;
                        }
                    }
                }
            }
            return true;
        });
    }
    sending_ = false;
    checker.join();
    settle(command_);
    settle(telemetry_);
    receiving_ = false;
    receiver.join();

    std::lock_guard<std::mutex> lock(mutex_);
    if (!o_.report.empty()) {
        std::FILE* out = std::fopen(o_.report.c_str(), "w");
        if (out == nullptr) {
            say("cannot write " + o_.report);
            return kFailed;
        }
        report(out);
        std::fclose(out);
    }
    for (TopicWriter* w : {&command_, &telemetry_}) {
        if (w->dropped > 0) {
            say(std::to_string(w->dropped) + " requests on " + w->topic + " not acknowledged within " +
                std::to_string(grace().count()) + " ms of the end (dropped; the service may still have received some)");
        }
    }
    const bool whole = summary();
    return stopped() ? kInterrupted : whole ? kOk : kFailed;
}

}  // namespace

int run_stream(const Options& o, const std::atomic<int>& stop)
{
    Stream stream(o, stop);
    return stream.run();
}

}  // namespace tavik_peer
