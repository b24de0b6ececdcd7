// Krellix: the on-board publish/subscribe bus (Fast DDS underneath).
//
// Every topic carries one message type: source, dest, message_type, a payload of
// at most 262144 octets, extra1, extra2 (strings of at most 255 characters).
// QoS is that of a command bus: reliable, volatile (a process never receives what
// was sent before it joined), keep-all with bounded histories, so a flood meets
// back-pressure instead of being dropped.
// Fast DDS intraprocess delivery is switched off for the whole process (in 2.9 it
// loses back-pressured samples): peers in one process talk over shared memory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#if defined(__GNUC__)
#define KRELLIX_API __attribute__((visibility("default")))
#else
#define KRELLIX_API
#endif

class KRELLIX_API Krellix {
public:
    // Receives every text of the library and every Fast DDS log entry, one line each.
    // Called from the caller's threads, delivery threads and Fast DDS's logging
    // thread, possibly at the same time: it must be thread-safe.
    using LogSink = std::function<void(const std::string&)>;

    // Runs on the subscription's own delivery thread, one message at a time, in order.
    // It may block (the bus then back-pressures the writer) and may call publish().
    // The payload is the message's own buffer: the handler may modify or move it.
    // Exceptions it throws are caught and reported through the log sink.
    using MessageHandler = std::function<void(std::string source, std::string dest, std::string message_type,
                                              std::string extra1, std::string extra2, std::vector<uint8_t>& payload)>;

    // domain: DDS domain id (0..232 with the default RTPS ports).
    // participant_name: the participant's name as seen on the bus.
    // settle_ms: bound, in milliseconds, of the library's waits (the service passes 3000):
    //  (a) a publish() made within the first settle_ms after its writer was created, that
    //      finds no matched reader of another participant, waits until one matches or until
    //      settle_ms after the writer's creation, so that a short-lived tool's first message
    //      is not lost while a long-running service publishing with nobody listening is never
    //      held after the settling time. This participant's own readers of the topic do not
    //      count: they match at once, long before a remote one is discovered. A wait that
    //      ends with no remote reader logs "krellix: no reader on topic <topic> after
    //      <settle_ms> ms: message sent to nobody" (the message is still written). A write
    //      made in that window then also waits for acknowledgment for the rest of the window
    //      (readers acknowledge on the writer's heartbeat, 50 ms);
    //  (b) how long a write blocks when the writer's bounded history is full (back-pressure
    //      from a slow reader); a write that still fails is reported through the log sink.
    // Participant QoS is the default one, so XML profiles (FASTRTPS_DEFAULT_PROFILES_FILE or
    // DEFAULT_FASTRTPS_PROFILES.xml in the working directory) apply.
    // Failures are reported through log_sink; the object stays usable (and inert if even
    // the participant could not be created).
    Krellix(uint32_t domain, uint16_t settle_ms, std::string participant_name, LogSink log_sink);

    // Stops deliveries, waits for running handler calls to return, then deletes all DDS
    // entities. Must not be called from inside a handler or from the log sink, nor while
    // holding a lock that a handler or the sink takes.
    ~Krellix();

    // Creates the writer of a topic. Idempotent.
    void create_pub(std::string topic);

    // Subscribes handler to a topic. A non-empty filter_expression is a DDS SQL content
    // filter on the message fields, e.g. "dest = 'Vorhal_Node'" (parameters %0, %1, ...
    // come from filter_parameters). Several subscriptions on one topic are allowed.
    void create_sub(std::string topic, MessageHandler handler, std::string filter_expression,
                    std::vector<std::string> filter_parameters);

    // Sends one message on a topic that has create_pub(). The size octets at data are
    // copied before return (data may be null when size is 0). May block, see settle_ms.
    void publish(std::string topic, std::string source, std::string dest, std::string message_type,
                 const void* data, uint64_t size, std::string extra1, std::string extra2);

    Krellix(const Krellix&) = delete;
    Krellix& operator=(const Krellix&) = delete;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};
