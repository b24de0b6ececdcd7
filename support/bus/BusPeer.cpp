/*
 * Connects one identity to the bus: the constructor makes the writers and subscriptions, and
 * messages then arrive through take(), which hands them to on_message or queues them in inbox_.
 * Without a handler, next() and next_until() take from that queue, woken through arrived_. The
 * send and delivery calls go straight to bus_, filling in the identity or counterpart from
 * options_. mutex_ guards inbox_ and logs_ and is never held while a caller's handler or sink
 * runs.
 */
#include "BusPeer.h"

#include <utility>

namespace tavik_tools {

namespace {

BusPeer::Options with_identity(const std::string& identity)
{
    BusPeer::Options o;
    o.identity = identity;
    return o;
}

}  // namespace

BusPeer::BusPeer() : BusPeer(Options{}) { }

BusPeer::BusPeer(const std::string& identity) : BusPeer(with_identity(identity)) { }

// bus_ is built from options_, as the parameter has already been moved from. The log lambda may
// run while bus_ is still being constructed; what log() uses is declared before bus_ and so
// already exists.
BusPeer::BusPeer(Options options)
    : options_(std::move(options)),
      bus_(options_.domain, options_.settle_ms, options_.participant, [this](const std::string& t) { log(t); })
{
    for (const std::string& topic : options_.publish_topics) {
        // The writer to the counterpart is made now: its failure shows at
        // once, and its settling time starts now.
        bus_.create_pub(topic, options_.flow, options_.counterpart);
    }
    // For the identity "Quenta_Node" this gives dest = 'Quenta_Node'. The text stays empty when
    // there is no identity to select by, or when take() does the selecting.
    const std::string filter =
        options_.identity.empty() || !options_.content_filter ? "" : "dest = '" + options_.identity + "'";
    for (const std::string& topic : options_.subscribe_topics) {
        bus_.create_sub(topic,
                        [this, topic](std::string source, std::string dest, std::string type, std::string extra1,
                                      std::string extra2, std::vector<uint8_t>& payload) {
                            take(topic, std::move(source), std::move(dest), std::move(type), std::move(extra1),
                                 std::move(extra2), payload);
                        },
                        filter, {});
    }
}

void BusPeer::take(const std::string& topic, std::string source, std::string dest, std::string type, std::string extra1,
                   std::string extra2, std::vector<uint8_t>& payload)
{
    // Needed only when the subscription was made without a filter although an identity is set.
    if (!options_.identity.empty() && !options_.content_filter && dest != options_.identity) {
        return;
    }
    // Moving the payload avoids a copy and leaves the caller's vector without its contents.
    BusMessage m{topic,
                 std::move(source),
                 std::move(dest),
                 std::move(type),
                 std::move(extra1),
                 std::move(extra2),
                 std::move(payload)};
    // Called without mutex_, so the handler may call back into this object. Nothing is queued on
    // this path: with a handler set, next() finds no message and runs into its deadline.
    if (options_.on_message) {
        options_.on_message(*this, m);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inbox_.push_back(std::move(m));
    }
    // Every waiter wakes and checks the queue again under the lock; one takes the message and the
    // others go on waiting.
    arrived_.notify_all();
}

void BusPeer::log(const std::string& text)
{
    // With a sink set, no line is kept and logs() stays empty.
    if (options_.log) {
        options_.log(text);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    logs_.push_back(text);
}

Krellix::Published BusPeer::send(const std::string& topic, const std::string& type, const std::vector<uint8_t>& payload)
{
    return send(topic, type, payload, options_.identity, options_.counterpart);
}

Krellix::Published BusPeer::send(const std::string& topic, const std::string& type, const std::vector<uint8_t>& payload,
                                 const std::string& source, const std::string& dest, const std::string& extra1,
                                 const std::string& extra2)
{
    return bus_.try_publish(topic, source, dest, type, payload.data(), payload.size(), extra1, extra2);
}

bool BusPeer::wait_for_reader(const std::string& topic, uint32_t timeout_ms)
{
    return bus_.wait_for_reader(topic, options_.counterpart, timeout_ms);
}

bool BusPeer::wait_acknowledged(const std::string& topic, uint32_t timeout_ms)
{
    return bus_.wait_acknowledged(topic, options_.counterpart, timeout_ms);
}

size_t BusPeer::drop_unacknowledged(const std::string& topic)
{
    return bus_.drop_unacknowledged(topic, options_.counterpart);
}

Krellix::Acknowledgments BusPeer::acknowledgments(const std::string& topic)
{
    return bus_.acknowledgments(topic, options_.counterpart);
}

size_t BusPeer::other_readers(const std::string& topic) const
{
    return bus_.remote_readers(topic, options_.identity);
}

size_t BusPeer::readers(const std::string& topic, const std::string& dest) const
{
    return bus_.remote_readers(topic, dest);
}

std::string BusPeer::failure() const
{
    return bus_.failure();
}

bool BusPeer::next(BusMessage& out, int timeout_ms)
{
    // The timeout becomes a fixed deadline once, so early wakeups do not lengthen the wait.
    return next_until(out, Clock::now() + std::chrono::milliseconds(timeout_ms));
}

bool BusPeer::next_until(BusMessage& out, Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // The queue is checked before the clock: a message already there is returned even if the
    // deadline has passed. On false, `out` is left as it was.
    if (!arrived_.wait_until(lock, deadline, [&] { return !inbox_.empty(); })) {
        return false;
    }
    out = std::move(inbox_.front());
    inbox_.pop_front();
    return true;
}

void BusPeer::drain()
{
    std::lock_guard<std::mutex> lock(mutex_);
    inbox_.clear();
}

// Takes any queued message as the reply, so it needs on_message unset. Each attempt waits up to
// 500 ms, so the default 20 wait about 10 s in total before false.
bool BusPeer::connect(int attempts)
{
    BusMessage m;
    for (int i = 0; i < attempts; ++i) {
        send(tavik_protocol::kTelemetryTopic, tavik_protocol::kRequestTelemetry, {tavik_protocol::kTelemetryQuery});
        if (next(m, 500)) {
            // Clears what else has queued up, such as replies to earlier attempts, so the caller
            // starts with an empty queue.
            drain();
            return true;
        }
    }
    return false;
}

std::vector<std::string> BusPeer::logs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return logs_;
}

}  // namespace tavik_tools
