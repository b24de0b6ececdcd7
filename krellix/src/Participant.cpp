// The participant: its creation with the bus's QoS over the XML profiles, its
// type and filter class, topics, and the orderly end.
#include "KrellixImpl.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/log/Log.hpp>

#include <algorithm>

using krellix_detail::kDestFilterClass;

namespace {

// How often a participant announces itself (see the participant's creation),
// and how long its endpoints may take to be discovered after it, a few
// heartbeats on a loaded machine.
constexpr std::chrono::milliseconds kAnnouncementPeriod{1000};
constexpr std::chrono::milliseconds kEndpointDiscovery{1000};
// How long the destructor lets readers acknowledge what is still unacknowledged.
constexpr std::chrono::milliseconds kFinalAcknowledgment{500};

// Fast DDS 2.9's intraprocess delivery never redelivers a sample that a full
// KEEP_ALL reader rejected: a writer and a slow reader in one process stall for
// good. Same-process traffic goes through the transport instead, where the
// heartbeat/acknack exchange redelivers. Process-wide, overrides XML; kept
// off on 3.1 too, so that one process's peers meet as on 2.9.
std::once_flag g_intraprocess_disabled;

}  // namespace

Krellix::Impl::Impl(uint32_t domain, uint16_t settle_ms, const std::string& name, LogSink log_sink)
    : settle(settle_ms), sink(std::make_shared<krellix_detail::SinkEntry>(std::move(log_sink)))
{
    krellix_detail::add_sink(sink);

    auto* factory = fdds::DomainParticipantFactory::get_instance();
    // Loads XML profiles now, so the default QoS below already reflects them.
    krellix_detail::load_profiles([this](const std::string& line) { log(line); });
    std::call_once(g_intraprocess_disabled, krellix_detail::disable_intraprocess_delivery);
    fdds::DomainParticipantQos qos;
    factory->get_default_participant_qos(qos);
    qos.name(name);
    // UDPv4 only, unless a profile chose the transports. Fast DDS 2.9's
    // shared-memory transport keeps a sender's mapping of a receiver's port
    // for good: when a receiver that stopped taking (its port full) dies and
    // a new participant takes its place, the sender goes on pushing into the
    // dead port, and the new one is never served. A service restarted by its
    // watchdog would be deaf to its peer in just that way (measured on 2.9: a
    // console started right after another was killed took its first reply
    // after 2.1 to 4.0 s, once not within 10 s). Fast DDS 3.1 serves the
    // newcomer, but late: 1.6 to 2.7 s over shared memory, 0.12 to 0.64 s
    // over UDPv4, and round trips between two processes were no shorter over
    // shared memory (tavik-bench floor, 2,000 of each request): UDPv4 on both.
    if (qos.transport().use_builtin_transports && qos.transport().user_transports.empty()) {
        qos.transport().use_builtin_transports = false;
        qos.transport().user_transports.push_back(std::make_shared<krellix_detail::UDPv4TransportDescriptor>());
    }
    // Fast DDS 2.9 calls exit() when a domain maps to ports above 65535 (with the
    // default port parameters: a domain above 232).
    const auto& port = qos.wire_protocol().port;
    const uint64_t highest_port = uint64_t{port.portBase} + uint64_t{port.domainIDGain} * domain +
        std::max({port.offsetd0, port.offsetd1, port.offsetd2, port.offsetd3});
    if (highest_port > 65535) {
        fail("krellix: create_participant refused: domain " + std::to_string(domain) +
             " maps to RTPS ports above 65535");
        return;
    }
    participant_listener = krellix_detail::discovery_listener(
        {[this](const DiscoveredEndpoint& reader) { reader_found(reader); },
         [this](const DiscoveredEndpoint& writer) { writer_found(writer); },
         [this](bool is_reader, const GUID& guid) { endpoint_removed(is_reader, guid); }});
    // A participant already on the bus answers a newcomer's first
    // announcement at once, and Fast DDS 2.9 drops that answer when it
    // arrives before the newcomer's discovery reader is enabled, a moment
    // after the announcement went out: on a loaded machine nearly always
    // (measured: 3 consoles known to a new participant after 2.7 s median,
    // 2.98 s at most, with 16 busy processes on 15 cores). The newcomer then
    // hears of them only with their next periodic announcement: one a second
    // instead of Fast DDS's three (measured alike: 0.77 s median, 1.07 s at
    // most). A profile that sets another period keeps it; the lease (20 s)
    // is unchanged, so peers see no difference but a little more discovery
    // traffic (one announcement of about 450 octets a second).
    auto& announcements = qos.wire_protocol().builtin.discovery_config.leaseDuration_announcementperiod;
    if (announcements == Duration(3, 0)) {
        announcements = to_duration(kAnnouncementPeriod);
    }
    // The participant's discovery of the bus: every participant already there
    // announces itself at least once an announcement period, and its
    // endpoints follow within a few heartbeats. settle_ms bounds it.
    const auto discovery = std::chrono::seconds(announcements.seconds) +
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(announcements.nanosec)) +
        kEndpointDiscovery;
    young_for = std::min<std::chrono::milliseconds>(settle, discovery);
    young_until = Clock::now() + young_for;
    participant = factory->create_participant(domain, qos, participant_listener.get(), fdds::StatusMask::none());
    if (participant == nullptr) {
        fail("krellix: create_participant failed on domain " + std::to_string(domain) + " for " + name);
        return;
    }
    participant_prefix = participant->guid().guidPrefix;
    if (!ok(participant->register_content_filter_factory(kDestFilterClass, &krellix_detail::dest_filter_factory()))) {
        fail(std::string("krellix: register_content_filter_factory failed for ") + kDestFilterClass);
    }
    // Matched on its name, no type information announced (FastDds.h).
    type = fdds::TypeSupport(krellix_detail::new_bus_message_type());
    if (!ok(type.register_type(participant))) {
        fail("krellix: register_type failed for " + type.get_type_name());
    }
}

void Krellix::Impl::begin_shutdown()
{
    std::vector<Subscription*> subs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;  // no new entities and no new waits from here on
        for (auto& s : subscriptions) {
            subs.push_back(s.get());
        }
    }
    // Cut short publishes waiting for a match (e.g. from a handler).
    {
        std::lock_guard<std::mutex> lock(match_mutex);
    }
    match_cv.notify_all();
    for (auto* s : subs) {
        s->request_stop();
    }
}

Krellix::Impl::~Impl()
{
    begin_shutdown();
    // Joining waits for a running handler call; mutex is free so it can publish meanwhile.
    for (auto& s : subscriptions) {
        if (s->thread.joinable()) {
            s->thread.join();
        }
    }
    // What was written but not yet acknowledged would go with the participant:
    // give the readers a moment, then say how much is lost.
    const auto acknowledge_until = Clock::now() + kFinalAcknowledgment;
    for (auto& entry : writers) {
        fdds::DataWriter* writer = entry.second->writer;
        const auto left = std::max<Clock::duration>(acknowledge_until - Clock::now(), Clock::duration::zero());
        if (ok(writer->wait_for_acknowledgments(to_duration(left)))) {
            continue;
        }
        bool bound_only = false;
        const size_t dropped = unacknowledged_held(*entry.second, bound_only);
        if (dropped > 0) {
            log(std::string("krellix: ") + (bound_only ? "up to " : "") + std::to_string(dropped) +
                " messages on topic " + entry.first.first + " to " + entry.first.second + " not acknowledged within " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kFinalAcknowledgment).count()) +
                " ms of the end: dropped");
        }
    }
    if (participant != nullptr) {
        // Waits for listener callbacks in progress; listeners are destroyed only after.
        krellix_detail::ReturnCode rc = participant->delete_contained_entities();
        if (!ok(rc)) {
            log("krellix: delete_contained_entities failed (code " + std::to_string(code_of(rc)) + ")");
        }
        rc = fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
        if (!ok(rc)) {
            log("krellix: delete_participant failed (code " + std::to_string(code_of(rc)) + ")");
        }
        participant = nullptr;
    }
    subscriptions.clear();
    writers.clear();
    // Let entries about this participant's end reach the sink before it goes.
    fdds::Log::Flush();
    krellix_detail::remove_sink(sink);
}

fdds::Topic* Krellix::Impl::topic_locked(const std::string& name, std::string& error)
{
    auto it = topics.find(name);
    if (it != topics.end()) {
        return it->second;
    }
    fdds::Topic* topic = participant->create_topic(name, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    if (topic == nullptr) {
        error = "krellix: create_topic failed for topic " + name;
        return nullptr;
    }
    topics.emplace(name, topic);
    match_log.local_topic(name);
    return topic;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
Krellix::Krellix(uint32_t domain, uint16_t settle_ms, std::string participant_name, LogSink log_sink)
    : impl_(new Impl(domain, settle_ms, participant_name, std::move(log_sink)))
{
}

Krellix::~Krellix() = default;

std::string Krellix::failure() const
{
    std::lock_guard<std::mutex> lock(impl_->failure_mutex);
    return impl_->first_failure;
}

void Krellix::begin_shutdown()
{
    impl_->begin_shutdown();
}
