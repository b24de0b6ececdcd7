#include "Session.h"

#include "BusPeer.h"
#include "Output.h"
#include "Protocol.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

namespace tavik_peer {

namespace {

using Clock = std::chrono::steady_clock;
using tavik_tools::BusMessage;
using tavik_tools::BusPeer;
namespace protocol = tavik_protocol;

// Without waiting for discovery (--no-probe), messages go out after this.
constexpr auto kBlindDiscovery = std::chrono::milliseconds(1000);
// Discovery has settled once no reader of the request's topic has come for
// this long (see find_service).
constexpr auto kDiscoveryQuiet = std::chrono::milliseconds(100);
// A first telemetry query whose reply has not come in this long is asked
// again, then after twice as long, and so on (see request).
constexpr auto kFirstReplyWait = std::chrono::milliseconds(2000);

struct Request {
    const char* topic;
    const char* type;
    Octets payload;
    const char* reply_topic;
    const char* reply_type;
    bool read_only;  // asking again changes nothing at the unit
};

std::string plural(size_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

const char* why_not(Krellix::Published p)
{
    return p == Krellix::Published::refused ? "refused by the bus library (see above)"
                                            : "the bus library could not write it (see above)";
}

// Readers that take exactly what goes to Vorhal_Node, as the service's do.
// A reader without such a filter (tavik-peer watch, a console reading all)
// takes it too, and is counted for any destination, so it is what is counted
// for one nobody is called.
size_t service_readers(const BusPeer& peer, const char* topic)
{
    const size_t takers = peer.readers(topic, protocol::kService);
    const size_t of_all = peer.readers(topic, "");
    return takers > of_all ? takers - of_all : 0;
}

}  // namespace

BusPeer::Options peer_options()
{
    BusPeer::Options o;
    o.participant = "tavik-peer";
    o.log = [](const std::string& text) { say(text); };
    return o;
}

// The service is there once its subscription of the topic is matched with
// this writer (discovery alone: nothing goes to the unit). Discovery counts
// against --timeout. Other readers of the topic (a watch, a console reading
// requests) are found in the same burst of discovery, but not at the same
// instant: a message written while one of them is only half matched is not
// acknowledged by it for seconds. So once the service is found, discovery
// is let settle: until no reader of the topic has come for kDiscoveryQuiet.
bool wait_for_service(BusPeer& peer, const char* topic, Clock::time_point until, bool probe,
                      const std::atomic<int>& stop)
{
    if (!probe) {
        const auto until = Clock::now() + kBlindDiscovery;
        while (stop.load() == 0 && Clock::now() < until) {
            std::this_thread::sleep_for(std::min<Clock::duration>(kSlice, until - Clock::now()));
        }
        return stop.load() == 0;
    }
    bool found = false;
    size_t readers = 0;
    auto changed = Clock::now();
    while (stop.load() == 0) {
        const auto now = Clock::now();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
        if (left.count() <= 0) {
            return found;
        }
        if (!found) {
            // A reader of all messages may be matched long before the service is.
            const bool matched = peer.wait_for_reader(topic, static_cast<uint32_t>(std::min(left, kSlice).count()));
            found = matched && service_readers(peer, topic) > 0;
            if (matched && !found) {
                std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
            }
            readers = peer.readers(topic, protocol::kService);
            changed = Clock::now();
            continue;
        }
        const size_t n = peer.readers(topic, protocol::kService);
        if (n != readers) {
            readers = n;
            changed = now;
        } else if (now - changed >= kDiscoveryQuiet) {
            return true;
        }
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
    }
    return false;
}

namespace {

class Session {
public:
    Session(const Options& o, const Octets& payload, const std::atomic<int>& stop)
        : o_(o), payload_(payload), stop_(stop), start_(Clock::now()), peer_(peer_options())
    {
    }

    int run();

private:
    // What became of the messages sent on one topic.
    struct Delivery {
        int sent = 0;
        int unheard = 0;          // sent while no reader of the service was matched
        int dropped = 0;          // not acknowledged in time, dropped from the writer
        bool after_stop = false;  // the wait was bounded by a stop request
        int acknowledged() const { return std::max(0, sent - unheard - dropped); }
    };

    bool stopped() const { return stop_.load() != 0; }
    std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(o_.timeout_ms); }
    std::string timeout_text() const { return std::to_string(o_.timeout_ms) + " ms"; }
    bool find_service(const char* topic);
    int not_found(const char* topic, const char* type);
    bool next(BusMessage& m, Clock::time_point until);
    void note_other_readers(const char* reply_topic);
    void note_other_services(const char* topic);
    void sent_one(const char* topic, Delivery& d);
    void settle(const char* topic, Clock::time_point until, Delivery& d);
    std::string unacknowledged_text(const char* topic, const Delivery& d) const;
    int request(const Request& r);
    int send_only();
    int echo();

    const Options& o_;
    const Octets& payload_;  // of command and telemetry
    const std::atomic<int>& stop_;
    const Clock::time_point start_;
    bool said_unattributed_ = false;
    bool said_services_ = false;
    BusPeer peer_;
};

bool Session::find_service(const char* topic)
{
    return wait_for_service(peer_, topic, start_ + timeout(), o_.probe, stop_);
}

int Session::not_found(const char* topic, const char* type)
{
    if (stopped()) {
        return kInterrupted;
    }
    say(std::string("nobody listening: no reader of ") + topic + " for " + protocol::kService + " within " +
        timeout_text() + ", " + type + " not sent (is tavik-service running?)");
    return kFailed;
}

// The next message taken, or false at the deadline or on a stop request.
bool Session::next(BusMessage& m, Clock::time_point until)
{
    while (!stopped() && Clock::now() < until) {
        if (peer_.next_until(m, std::min(until, Clock::now() + kSlice))) {
            return true;
        }
    }
    return false;
}

// Every reply goes to every reader of Quenta_Node: with another one on the
// bus, a reply seen here may answer someone else's request.
void Session::note_other_readers(const char* reply_topic)
{
    if (said_unattributed_) {
        return;
    }
    const size_t others = peer_.other_readers(reply_topic);
    if (others > 0) {
        said_unattributed_ = true;
        say("replies cannot be attributed: " + plural(others, "other reader", "other readers") + " of " +
            protocol::kPeer);
    }
}

// Each service that reads what goes to Vorhal_Node serves every request:
// with two on the bus (a second tavik-service started beside the first on
// another computer, or on lines of its own), a command runs at the unit once
// for each. Said once.
void Session::note_other_services(const char* topic)
{
    if (said_services_) {
        return;
    }
    const size_t services = service_readers(peer_, topic);
    if (services > 1) {
        said_services_ = true;
        say("more than one service: " + std::to_string(services) + " readers of " + topic + " take what goes to " +
            protocol::kService + ", and each serves every request");
    }
}

// Checked after the write: within the library's settling time a write waits
// for a reader first.
void Session::sent_one(const char* topic, Delivery& d)
{
    ++d.sent;
    if (!peer_.reader_matched(topic)) {
        ++d.unheard;
    }
}

// Waits until what was sent on the topic is acknowledged, at most until
// `until`; what is not by then is dropped (so that nothing is lost unseen
// when the participant goes) and counted. A stop request does not cut the
// wait (acknowledgments follow the writer's heartbeat, so what the service
// has just taken is acknowledged only a moment later), it only bounds it.
void Session::settle(const char* topic, Clock::time_point until, Delivery& d)
{
    if (stopped()) {
        until = std::min(until, Clock::now() + kAfterStop);
        d.after_stop = true;
    }
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        const auto step = std::max<std::chrono::milliseconds>(std::chrono::milliseconds(0), std::min(left, kSlice));
        if (peer_.wait_acknowledged(topic, static_cast<uint32_t>(step.count())) || left <= kSlice) {
            break;
        }
        if (stopped() && !d.after_stop) {
            until = std::min(until, Clock::now() + kAfterStop);
            d.after_stop = true;
        }
    }
    d.dropped = static_cast<int>(peer_.drop_unacknowledged(topic));
}

std::string Session::unacknowledged_text(const char* topic, const Delivery& d) const
{
    // Every matched reader must acknowledge, a reader of all messages too
    // (a watch, a console): one that is slow holds the acknowledgment up.
    const size_t of_all = peer_.readers(topic, "");
    return " not acknowledged within " +
        (d.after_stop ? std::to_string(kAfterStop.count()) + " ms of the stop" : timeout_text() + " of sending") +
        " (dropped; the service may still have received some" +
        (of_all > 0
             ? "; " + plural(of_all, "reader", "readers") + " of all messages on " + topic + " had to acknowledge too"
             : std::string()) +
        ")";
}

int Session::request(const Request& r)
{
    if (!find_service(r.topic)) {
        return not_found(r.topic, r.type);
    }
    note_other_services(r.topic);
    note_other_readers(r.reply_topic);
    Delivery d;
    int asked = 0;        // requests of the count: as many replies are waited for
    int asked_again = 0;  // the first query sent once more, its reply not seen
    int replies = 0;
    bool no_reply = false;
    bool not_sent = false;
    auto last_sent = Clock::now();
    auto send = [&]() {
        const Krellix::Published p = peer_.send(r.topic, r.type, r.payload);
        if (p != Krellix::Published::written) {
            say(std::string("request not sent: ") + why_not(p));
            not_sent = true;
            return false;
        }
        last_sent = Clock::now();
        sent_one(r.topic, d);
        return true;
    };
    while (asked < o_.count && !stopped() && send()) {
        ++asked;
        // Each request waits for as many replies as requests were asked:
        // with no request identity, that is all a peer can count.
        const auto until = last_sent + timeout();
        // Discovery of the service's writer by this reader is not seen from
        // here (a lost discovery message is repeated only seconds later),
        // and a reply written before it is not delivered. So a telemetry
        // query, a read without effect, is asked again while nothing of its
        // kind has come at all, once the service has acknowledged it.
        auto again_after = kFirstReplyWait;
        auto again_at = last_sent + again_after;
        BusMessage m;
        while (replies < asked && !stopped()) {
            const bool may_ask_again = r.read_only && asked == 1 && replies == 0;
            if (next(m, may_ask_again ? std::min(until, again_at) : until)) {
                print_message(m, o_.json);
                if (m.topic == r.reply_topic && m.type == r.reply_type) {
                    ++replies;
                    note_other_readers(r.reply_topic);
                    note_other_services(r.topic);
                }
                continue;
            }
            if (stopped() || Clock::now() >= until) {
                break;
            }
            if (peer_.wait_acknowledged(r.topic, 0)) {
                if (!send()) {
                    break;
                }
                ++asked_again;
            }
            again_after *= 2;
            again_at = Clock::now() + again_after;
        }
        if (replies < asked) {
            no_reply = !stopped() && !not_sent;
            break;
        }
    }
    const bool acknowledged_at_end = peer_.wait_acknowledged(r.topic, 0) && d.unheard == 0;
    settle(r.topic, last_sent + timeout(), d);
    // What came beyond the replies waited for (others' replies) is seen too.
    BusMessage m;
    while (peer_.next_until(m, Clock::now())) {
        print_message(m, o_.json);
        replies += m.topic == r.reply_topic && m.type == r.reply_type ? 1 : 0;
    }
    note_other_readers(r.reply_topic);
    note_other_services(r.topic);
    say(o_.command + ": " + plural(d.sent, "request", "requests") + " sent" +
        (asked_again > 0 ? " (" + plural(asked_again, "repeat", "repeats") + " of the first, its reply not seen)"
                         : "") +
        ", " + std::to_string(d.acknowledged()) + " acknowledged, " + plural(replies, "reply", "replies") + " seen");
    if (d.unheard > 0) {
        say(plural(d.unheard, "request", "requests") + " sent while no reader of " + r.topic + " for " +
            protocol::kService + " was matched: heard by nobody");
    }
    if (d.dropped > 0) {
        say(plural(d.dropped, "request", "requests") + unacknowledged_text(r.topic, d));
    }
    if (stopped()) {
        return kInterrupted;
    }
    if (no_reply) {
        const std::string head = std::string("no reply on ") + r.reply_topic + " within " + timeout_text();
        if (!acknowledged_at_end) {
            say(head + " (is tavik-service running?)");
            return kFailed;
        }
        if (std::string(r.type) == protocol::kRequestCommand) {
            say(head +
                ": tavik-service acknowledged the request, so the unit's uplink queue is probably empty "
                "(or its telecommand is shorter than " +
                std::to_string(protocol::kMinTelecommand) + " octets)");
            return kQueueEmpty;
        }
        say(head + ": tavik-service acknowledged the request (is the unit answering? see the service's journal)");
        return kFailed;
    }
    return not_sent || d.acknowledged() < d.sent ? kFailed : kOk;
}

int Session::send_only()
{
    const bool is_command = o_.command == "command";
    const char* topic = is_command ? protocol::kCommandTopic : protocol::kTelemetryTopic;
    const char* type = is_command ? protocol::kCommand : protocol::kTelemetry;
    if (!find_service(topic)) {
        return not_found(topic, type);
    }
    note_other_services(topic);
    Delivery d;
    std::string not_sent;
    Octets payload = payload_;
    auto last_sent = Clock::now();
    while (d.sent < o_.count && !stopped()) {
        if (o_.pattern) {
            for (size_t k = 0; k < payload.size(); ++k) {
                payload[k] = static_cast<uint8_t>(k + static_cast<size_t>(d.sent));
            }
        }
        const Krellix::Published p = peer_.send(topic, type, payload);
        if (p != Krellix::Published::written) {
            not_sent = why_not(p);
            break;
        }
        last_sent = Clock::now();
        sent_one(topic, d);
    }
    settle(topic, last_sent + timeout(), d);
    note_other_services(topic);

    const int delivered = d.acknowledged();
    std::string line = o_.command + " of " + std::to_string(payload.size()) + " octets delivered";
    if (delivered == o_.count) {
        line += (o_.count > 1 ? " " + std::to_string(o_.count) + " times" : std::string()) + " on " + topic + " to " +
            protocol::kService + " (acknowledged by the service's reader)";
        say(line);
        return kOk;
    }
    line += " " + std::to_string(delivered) + " of " + std::to_string(o_.count) + " times on " + topic + " to " +
        protocol::kService;
    if (d.dropped > 0) {
        line += "; " + std::to_string(d.dropped) + unacknowledged_text(topic, d);
    }
    if (d.unheard > 0) {
        line += "; " + std::to_string(d.unheard) + " sent while no reader was matched";
    }
    if (!not_sent.empty()) {
        line += "; " + std::to_string(o_.count - d.sent) + " not sent: " + not_sent;
    } else if (d.sent < o_.count) {
        line += "; " + std::to_string(o_.count - d.sent) + " not sent";
    }
    if (stopped()) {
        line += "; stopped by a signal";
    }
    say(line);
    return stopped() ? kInterrupted : kFailed;
}

int Session::echo()
{
    say(std::string("listening as ") + protocol::kPeer + " on Command and Telemetry until SIGINT/SIGTERM");
    BusMessage m;
    while (!stopped()) {
        if (next(m, Clock::now() + std::chrono::milliseconds(200))) {
            print_message(m, o_.json);
        }
    }
    return kOk;
}

int Session::run()
{
    if (!peer_.failure().empty()) {
        say("bus endpoint could not be set up");
        return kFailed;
    }
    if (o_.command == "request-telemetry") {
        return request({protocol::kTelemetryTopic,
                        protocol::kRequestTelemetry,
                        {protocol::kTelemetryQuery},
                        protocol::kTelemetryTopic,
                        protocol::kTelemetry,
                        true});
    }
    if (o_.command == "request-command") {
        return request({protocol::kCommandTopic,
                        protocol::kRequestCommand,
                        {protocol::kCommandQuery},
                        protocol::kCommandTopic,
                        protocol::kCommand,
                        false});
    }
    if (o_.command == "echo") {
        return echo();
    }
    return send_only();
}

}  // namespace

int run_session(const Options& o, const Octets& payload, const std::atomic<int>& stop)
{
    Session session(o, payload, stop);
    return session.run();
}

}  // namespace tavik_peer
