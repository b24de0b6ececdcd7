// Krellix: the on-board publish/subscribe bus (Fast DDS underneath).
//
// Every topic carries one message type: source, dest, message_type, a payload of
// at most 262144 octets, extra1, extra2 (strings of at most 255 characters).
// QoS is that of a command bus: reliable, volatile (a process never receives what
// was sent before it joined; with Fast DDS 2.9 keep-latest writers are
// transient-local so that no acknowledgment removes a message, which a volatile
// reader sees alike); a writer either back-pressures (keep-all in a bounded
// history, so a flood of requests meets back-pressure instead of being dropped) or
// keeps the latest (so one slow listener cannot hold up a publisher), see Flow.
// Fast DDS intraprocess delivery is switched off for the whole process (in 2.9 it
// loses back-pressured samples): peers in one process talk over the transport.
// The transport is UDPv4 unless an XML profile chooses one (userTransports with
// useBuiltinTransports false): Fast DDS 2.9's shared-memory transport goes on
// sending into the port of a receiver that died full, never serving the
// participant that takes its place (3.1's serves it about 2 s late).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "KrellixLineThrottle.h"

#if defined(__GNUC__)
#define KRELLIX_API __attribute__((visibility("default")))
#else
#define KRELLIX_API
#endif

class KRELLIX_API Krellix {
public:
    // Receives every text of the library and every Fast DDS log entry, one line each.
    // Called from the caller's threads, delivery threads and Fast DDS's logging
    // thread, possibly at the same time: it must be thread-safe. Identical lines
    // (an entry Fast DDS repeats, a failure a peer provokes on every message) are
    // throttled before the sink: at most KrellixLineThrottle::kBurst of a kind in
    // each KrellixLineThrottle::kWindowMs, then one line saying how many more were
    // not shown, at the next line after the window or at destruction.
    using LogSink = std::function<void(const std::string&)>;

    // Runs on the subscription's own delivery thread, one message at a time, in order.
    // It may block (the bus then back-pressures the writer) and may call publish().
    // The payload is the message's own buffer: the handler may modify or move it.
    // Exceptions it throws are caught and reported through the log sink.
    using MessageHandler = std::function<void(std::string source, std::string dest, std::string message_type,
                                              std::string extra1, std::string extra2, std::vector<uint8_t>& payload)>;

    // How a writer meets a reader that does not keep up.
    enum class Flow {
        // Every message is kept until each matched reader has acknowledged it: a
        // full history holds publish() up to settle_ms, then the message is refused
        // with a log line. For requests, where nothing may be lost.
        back_pressure,
        // The writer keeps the latest kLatestDepth unacknowledged messages: a reader
        // that stops taking loses the oldest it has not acknowledged (said in a log
        // line) and gets new ones once it takes again; it never holds up publish()
        // or the other readers. For publications that many may listen to.
        latest,
    };
    static constexpr int32_t kLatestDepth = 256;

    // domain: DDS domain id (0..232 with the default RTPS ports).
    // participant_name: the participant's name as seen on the bus.
    // settle_ms: bound, in milliseconds, of the library's waits (the service passes 3000):
    //  (a) in a writer's first settle_ms (writers are made per topic and destination, at the
    //      first message to it), a publish() waits until every reader of another participant
    //      that discovery already knows of, and that takes the destination's messages, is
    //      matched with the writer: usually at once, as Fast DDS pairs the writer with the
    //      readers it knows when it makes it. It waits for no reader that does not exist: a
    //      message to a destination that nobody known reads goes out at once, and holds up
    //      no later publish(). What discovery has not announced yet cannot be waited for,
    //      except while this participant is new to the bus (for one discovery announcement
    //      period and a second, 2 s by default, at most settle_ms), its discovery of the
    //      bus still in progress: a Flow::back_pressure publish() then also waits for a first
    //      reader of its destination, up to the end of that time, so that a short-lived tool's
    //      first request is not lost, and then for its acknowledgment (readers acknowledge on
    //      the writer's heartbeat, 50 ms). A Flow::latest writer never waits for a reader that
    //      may not exist. A message that finds no reader is still written, and one line per
    //      writer says so: "krellix: no reader on topic <topic> after <ms> ms: message sent to
    //      nobody" (a new participant's request) or "krellix: no reader on topic <topic> takes
    //      messages to <dest>: message sent to nobody". A reader that joins the bus while a
    //      message is on its way may miss it: this participant learns of a new reader only
    //      when its announcement arrives. Messages to one destination arrive in order;
    //      messages to two destinations go through two writers and need not;
    //  (b) how long a back_pressure write waits for room when the writer's bounded history is
    //      full (a slow reader); a write that still fails is reported through the log sink.
    // Every wait ends at once when begin_shutdown() is called.
    // Participant QoS is the default one, so XML profiles (FASTDDS_DEFAULT_PROFILES_FILE or
    // DEFAULT_FASTDDS_PROFILES.xml in the working directory with Fast DDS 3; with Fast DDS 2.9,
    // and with 3 where those are absent, FASTRTPS_DEFAULT_PROFILES_FILE or
    // DEFAULT_FASTRTPS_PROFILES.xml) apply; but the participant
    // announces itself every second, not every 3 s, unless a profile sets another period.
    // Failures are reported through log_sink and kept for failure(); the object stays
    // usable (and inert if even the participant could not be created).
    Krellix(uint32_t domain, uint16_t settle_ms, std::string participant_name, LogSink log_sink);

    // begin_shutdown(), waits for running handler calls to return, gives the readers up to
    // 500 ms to acknowledge what is still unacknowledged (a line "krellix: N messages on
    // topic T to D not acknowledged within 500 ms of the end: dropped" says what was not;
    // "up to N" for a Flow::latest writer, whose count is a bound),
    // then deletes all DDS entities. Must not be called from inside a handler or from the
    // log sink, nor while holding a lock that a handler or the sink takes.
    ~Krellix();

    // Allows publish() on a topic, Flow::back_pressure. Idempotent. Messages to
    // one destination go through a writer of their own, in the DDS partition
    // named after it (a destination's wildcard characters * ? [ ] \ become _),
    // made at the first message to that destination; readers subscribed with
    // dest = 'X' are in partition X, other readers in "*". So a reader matches
    // only writers whose messages it takes: one that stops taking holds up no
    // writer of messages to others.
    void create_pub(std::string topic);
    // The same with the given flow (the first call for a topic decides it).
    void create_pub(std::string topic, Flow flow);
    // The same, and the writer for messages to `dest` made now: its failure
    // shows in failure() at once, and its settling time (settle_ms) starts now.
    void create_pub(std::string topic, Flow flow, std::string dest);

    // Subscribes handler to a topic. A non-empty filter_expression is a DDS SQL content
    // filter on the message fields, e.g. "dest = 'Vorhal_Node'" (parameters %0, %1, ...
    // come from filter_parameters). Several subscriptions on one topic are allowed.
    void create_sub(std::string topic, MessageHandler handler, std::string filter_expression,
                    std::vector<std::string> filter_parameters);

    // Sends one message on a topic that has create_pub(). The size octets at data are
    // copied before return (data may be null when size is 0). May block, see settle_ms.
    void publish(std::string topic, std::string source, std::string dest, std::string message_type, const void* data,
                 uint64_t size, std::string extra1, std::string extra2);

    // What became of a message handed to try_publish().
    enum class Published {
        written,  // handed to its writer (sent, or queued for resending)
        refused,  // not taken: over a bound, no create_pub, or the participant shutting down
        failed,   // its writer could not be made, or the write failed (history full for settle_ms)
    };
    // publish(), telling what became of the message.
    Published try_publish(std::string topic, std::string source, std::string dest, std::string message_type,
                          const void* data, uint64_t size, std::string extra1, std::string extra2);

    // Waits until a reader of another participant that takes messages to `dest`
    // is matched with the topic's writer for `dest` (made now if need be): the
    // sign, from discovery alone, that someone will hear a message. False at the
    // deadline or once shutting down.
    bool wait_for_reader(std::string topic, std::string dest, uint32_t timeout_ms);

    // Waits until every message published so far on the topic to `dest` has been
    // acknowledged by every reader it went to. False at the deadline, and once
    // a reader that messages went to has left without acknowledging them (its
    // participant ended or its lease ran out; Fast DDS then counts them as
    // acknowledged by the readers that are left), until drop_unacknowledged().
    bool wait_acknowledged(std::string topic, std::string dest, uint32_t timeout_ms);

    // Drops the messages on the topic to `dest` that are still unacknowledged
    // and returns how many there were, those lost with a reader that left
    // included: what a caller that leaves now loses (for a Flow::latest
    // writer, which keeps its latest messages after they were acknowledged,
    // at most that many).
    size_t drop_unacknowledged(std::string topic, std::string dest);

    // The messages published on the topic to `dest`, numbered from 1 in the
    // order written: of the first `accounted`, each was acknowledged by every
    // reader it went to, unless it lies in one of the `lost` ranges (first,
    // last): sent while a reader was matched that left before acknowledging.
    // Messages to one destination are acknowledged in order, so this is the
    // fate of each. Asks Fast DDS once, without waiting for acknowledgments.
    struct Acknowledgments {
        uint64_t written = 0;
        uint64_t accounted = 0;
        std::vector<std::pair<uint64_t, uint64_t>> lost;
    };
    Acknowledgments acknowledgments(std::string topic, std::string dest);

    // Readers of other participants on the topic that take messages to `dest`,
    // as discovery knows them (matched or not).
    size_t remote_readers(std::string topic, std::string dest) const;

    // The first failure of the participant, a writer or a reader asked for (the line
    // that went to the log sink), or "" while everything asked for exists.
    std::string failure() const;

    // The beginning of the end, for an owner about to destroy this object while other
    // threads may still publish or be inside a handler: from now on no publish() waits
    // (for a reader, for acknowledgment or for room; a message that finds no room is
    // dropped, said in one log line) and no further handler call begins. Idempotent.
    void begin_shutdown();

    Krellix(const Krellix&) = delete;
    Krellix& operator=(const Krellix&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
