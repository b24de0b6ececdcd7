#include "Krellix.h"

#include "BusMessage.h"
#include "BusMessagePubSubTypes.h"
#include "BusMessageTypeObject.h"
#include "Destinations.h"
#include "LogRouting.h"
#include "MatchLog.h"
#include "RemoteReaders.h"
#include "StageStamps.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/log/Log.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/ContentFilteredTopic.hpp>
#include <fastdds/dds/topic/IContentFilter.hpp>
#include <fastdds/dds/topic/IContentFilterFactory.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/attributes/LibrarySettingsAttributes.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>

#include <sys/prctl.h>

namespace fdds = eprosima::fastdds::dds;
using krellix_detail::kDestFilterClass;
using krellix_detail::kTypeName;
using krellix_detail::parse_dest_equality;
using krellix_detail::partition_of;
using krellix_detail::reader_matches_writer;
using krellix_detail::reader_takes;
using krellix_detail::RemoteReader;
using Clock = std::chrono::steady_clock;
using eprosima::fastrtps::Duration_t;
using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

namespace {

constexpr uint64_t kMaxPayload = 262144;  // bound of BusMessage.payload
constexpr size_t kMaxString = 255;        // fastddsgen's default string bound
// How often a participant announces itself (see the participant's creation),
// and how long its endpoints may take to be discovered after it, a few
// heartbeats on a loaded machine.
constexpr std::chrono::milliseconds kAnnouncementPeriod{1000};
constexpr std::chrono::milliseconds kEndpointDiscovery{1000};
// How long the destructor lets readers acknowledge what is still unacknowledged.
constexpr std::chrono::milliseconds kFinalAcknowledgment{500};
// Bounded KEEP_ALL histories: a writer ahead of its slowest reader by this many
// samples blocks (up to settle_ms) instead of overwriting or growing.
constexpr int32_t kHistoryDepth = 64;
// How long a keep-latest writer's publishes go without asking Fast DDS again
// once it found messages unacknowledged (see note_acknowledgment).
constexpr std::chrono::milliseconds kUnacknowledgedRecheck{1};

// QoS of a command bus, alike for writers and readers: reliable; volatile (a
// restarted service must never execute commands sent before it started; the
// keep-latest writers are transient-local, see writer_locked, which volatile
// readers, ours, see alike);
// keep-all in a bounded history, so a flood meets back-pressure, not loss;
// payload buffers sized to what is sent, not to the 256 KiB bound.
template <typename EndpointQos>
void apply_command_bus_qos(EndpointQos& qos)
{
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    qos.resource_limits().max_samples = kHistoryDepth;
    qos.resource_limits().max_instances = 1;
    qos.resource_limits().max_samples_per_instance = kHistoryDepth;
    qos.resource_limits().allocated_samples = 4;
    qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
}

// Fast DDS answers wait_for_acknowledgments(0) with a timed wait that has
// already expired, which the kernel ends only after the thread's timer
// slack (50 us by default): every zero wait would cost that much. The
// library's own threads run with the least slack; a caller's thread gets
// it for the call only.
constexpr unsigned long kLeastTimerSlackNs = 1;

class LeastTimerSlack {
public:
    LeastTimerSlack() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0))
    {
        if (previous_ > static_cast<int>(kLeastTimerSlackNs)) {
            ::prctl(PR_SET_TIMERSLACK, kLeastTimerSlackNs, 0, 0, 0);
        }
    }
    ~LeastTimerSlack()
    {
        if (previous_ > static_cast<int>(kLeastTimerSlackNs)) {
            ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
        }
    }
    LeastTimerSlack(const LeastTimerSlack&) = delete;
    LeastTimerSlack& operator=(const LeastTimerSlack&) = delete;

private:
    const int previous_;
};

Duration_t to_duration(std::chrono::nanoseconds ns)
{
    if (ns.count() < 0) {
        ns = std::chrono::nanoseconds(0);
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return Duration_t(static_cast<int32_t>(secs.count()), static_cast<uint32_t>((ns - secs).count()));
}

// The SQL content filter works on the TypeObject, which must be registered in
// the process-wide TypeObjectFactory first.
std::once_flag g_type_objects_registered;

// Fast DDS 2.9's intraprocess delivery never redelivers a sample that a full
// KEEP_ALL reader rejected: a writer and a slow reader in one process stall for
// good. Same-process traffic goes through the transport instead, where the
// heartbeat/acknack exchange redelivers. Process-wide, overrides XML.
std::once_flag g_intraprocess_disabled;

}  // namespace

struct Krellix::Impl {
    struct Writer : fdds::DataWriterListener {
        Impl* owner = nullptr;
        fdds::DataWriter* writer = nullptr;
        std::string topic;
        std::string dest;
        Flow flow = Flow::back_pressure;
        Clock::time_point created;
        // Its first settle_ms are over: no publish looks at discovery again.
        std::atomic<bool> settled{false};
        // A publish holds the writer (publishing, under publish_mutex) from
        // filling the sample until its write is done; another one waits on
        // publish_done, within its own bound. Not the mutex itself for that
        // time: a write waiting for room would hold the next one beyond it.
        std::mutex publish_mutex;
        std::condition_variable publish_done;
        bool publishing = false;
        // The fields below belong to the publish that holds the writer.
        //
        // The message being written, reused so that a publish allocates
        // nothing of its own: its strings take the caller's by move, its
        // payload keeps the capacity of the largest one so far. Loans are not
        // possible: BusMessage has unbounded strings, so it is not a plain type.
        krellix::BusMessage sample;
        // Flow::latest: publishes since one found every earlier message
        // acknowledged, and when that was. Atomic: the end of a caller's run
        // reads it without holding the writer (unacknowledged_held).
        std::atomic<int64_t> unacknowledged_run{0};
        Clock::time_point last_all_acknowledged;
        // When a check last found messages unacknowledged.
        Clock::time_point last_found_unacknowledged;
        bool lag_reported = false;
        // A reader for the writer's messages was there once, so a young
        // participant's wait for a first reader is over; and a message of it
        // went to nobody, said once. Guarded by owner->match_mutex.
        bool reader_found = false;
        bool nobody_said = false;
        // Matched readers of other participants; guarded by owner->match_mutex.
        // The participant's own readers of the topic match at once and are left out.
        std::set<eprosima::fastrtps::rtps::GUID_t> matched_remote_readers;
        // Messages written, numbered from 1 in the order written.
        std::atomic<uint64_t> written{0};
        // What became of them, guarded by owner->match_mutex (see
        // Krellix::Acknowledgments): the first `accounted` were acknowledged
        // by every reader they went to, or lost with one that left first.
        // Fast DDS 2.9 counts what a removed reader had not acknowledged as
        // acknowledged by the readers left (by none, when it was the last),
        // so an acknowledgment is taken only while no reader has left since
        // the messages were written. `losses` counts the departures.
        uint64_t accounted = 0;
        std::vector<std::pair<uint64_t, uint64_t>> lost;
        uint64_t losses = 0;

        void on_publication_matched(fdds::DataWriter*, const fdds::PublicationMatchedStatus& status) override
        {
            // A subscription's instance handle is its reader's GUID.
            const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(status.last_subscription_handle);
            {
                std::lock_guard<std::mutex> lock(owner->match_mutex);
                if (status.current_count_change < 0 && guid.guidPrefix != owner->participant_prefix) {
                    // Everything not yet accounted for may not have reached it.
                    const uint64_t n = written.load();
                    if (n > accounted && !lost.empty() && lost.back().second == accounted) {
                        lost.back().second = n;  // one range while nothing was acknowledged between
                    } else if (n > accounted) {
                        lost.emplace_back(accounted + 1, n);
                    }
                    accounted = std::max(accounted, n);
                    ++losses;
                }
                if (status.current_count == 0) {
                    matched_remote_readers.clear();
                } else if (guid.guidPrefix != owner->participant_prefix) {
                    if (status.current_count_change > 0) {
                        matched_remote_readers.insert(guid);
                    } else if (status.current_count_change < 0) {
                        matched_remote_readers.erase(guid);
                    }
                }
            }
            owner->match_cv.notify_all();
        }

        void on_offered_incompatible_qos(fdds::DataWriter* w, const fdds::OfferedIncompatibleQosStatus& s) override
        {
            owner->match_log.incompatible(false, w->get_topic()->get_name(), s);
        }
    };

    // Discovery of remote readers, with their content filters. Runs on a Fast
    // DDS thread that may hold discovery locks: takes match_mutex only.
    struct ParticipantListener : fdds::DomainParticipantListener {
        Impl* owner = nullptr;

        void on_subscriber_discovery(fdds::DomainParticipant*,
                                     eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info) override
        {
            using Status = eprosima::fastrtps::rtps::ReaderDiscoveryInfo::DISCOVERY_STATUS;
            const auto& data = info.info;
            {
                std::lock_guard<std::mutex> lock(owner->match_mutex);
                if (info.status == Status::REMOVED_READER) {
                    owner->discovered_readers.erase(data.guid());
                } else if (data.guid().guidPrefix != owner->participant_prefix) {
                    owner->discovered_readers[data.guid()] = krellix_detail::remote_reader_from(data);
                }
            }
            owner->match_cv.notify_all();
            if (info.status != Status::REMOVED_READER) {
                owner->match_log.remote_reader(data);
            } else {
                owner->match_log.remote_removed(data.guid());
            }
        }

        void on_publisher_discovery(fdds::DomainParticipant*,
                                    eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info) override
        {
            if (info.status != eprosima::fastrtps::rtps::WriterDiscoveryInfo::REMOVED_WRITER) {
                owner->match_log.remote_writer(info.info);
            } else {
                owner->match_log.remote_removed(info.info.guid());
            }
        }
    };

    // True once a matched remote reader takes the writer's messages; match_mutex held.
    bool remote_reader_for_locked(const Writer& w) const
    {
        for (const auto& guid : w.matched_remote_readers) {
            auto it = discovered_readers.find(guid);
            if (it != discovered_readers.end() && reader_takes(it->second, w.topic, kTypeName, w.dest)) {
                return true;
            }
        }
        return false;
    }

    // True when every remote reader that discovery knows of and that would be
    // matched with the writer is matched with it; match_mutex held.
    bool known_readers_matched_locked(const Writer& w) const
    {
        for (const auto& entry : discovered_readers) {
            if (w.matched_remote_readers.count(entry.first) == 0 &&
                reader_matches_writer(entry.second, w.topic, kTypeName, w.dest, w.flow == Flow::latest)) {
                return false;
            }
        }
        return true;
    }

    struct Subscription : fdds::DataReaderListener {
        Impl* owner = nullptr;
        std::string topic;
        MessageHandler handler;
        fdds::DataReader* reader = nullptr;

        std::mutex mutex;
        std::condition_variable wake;
        bool pending = true;  // guarded by mutex; true so the first pass drains anything early
        std::atomic<bool> stop{false};
        std::thread thread;

        // Fast DDS's receive thread only signals: handlers may block for a long time.
        void on_data_available(fdds::DataReader*) override
        {
            KRELLIX_STAGE_OF(reader_took, krellix_stage::first_untaken_id<fdds::SampleInfo>(reader));
            {
                std::lock_guard<std::mutex> lock(mutex);
                pending = true;
            }
            wake.notify_one();
        }

        void on_requested_incompatible_qos(fdds::DataReader*, const fdds::RequestedIncompatibleQosStatus& s) override
        {
            owner->match_log.incompatible(true, topic, s);
        }

        void request_stop()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                stop = true;
            }
            wake.notify_one();
        }

        void run();
    };

    Impl(uint32_t domain, uint16_t settle_ms, std::string name, LogSink log_sink);
    ~Impl();

    void log(const std::string& text) const { sink->throttle.line(text); }
    // A participant, writer or reader that could not be made: logged, and the
    // first one kept for failure().
    void fail(const std::string& text)
    {
        {
            std::lock_guard<std::mutex> lock(failure_mutex);
            if (first_failure.empty()) {
                first_failure = text;
            }
        }
        log(text);
    }
    void begin_shutdown();
    fdds::Topic* topic_locked(const std::string& name, std::string& error);
    Writer* writer_locked(const std::string& topic, const std::string& dest, std::string& error);
    Writer* existing_writer(const std::string& topic, const std::string& dest);
    bool settle_first_messages(Writer& w);
    Published publish_on(Writer& w, const std::string& topic, std::string& source, std::string& dest,
                         std::string& message_type, const void* data, uint64_t size, std::string& extra1,
                         std::string& extra2);
    void note_acknowledgment(Writer& w, const std::string& topic);
    bool acknowledged_within(Writer& w, Clock::duration wait);
    size_t unacknowledged_held(Writer& w, bool& bound_only);

    const std::chrono::milliseconds settle;
    // How long the participant is new to the bus, its discovery of it still
    // in progress (see settle_first_messages), and until when.
    std::chrono::milliseconds young_for{0};
    Clock::time_point young_until;
    std::shared_ptr<krellix_detail::SinkEntry> sink;
    krellix_detail::MatchLog match_log{kTypeName, [this](const std::string& line) { log(line); }};
    ParticipantListener participant_listener;  // outlives the participant
    fdds::DomainParticipant* participant = nullptr;
    eprosima::fastrtps::rtps::GuidPrefix_t participant_prefix;

    // Guards every Writer::matched_remote_readers, reader_found, nobody_said and
    // discovered_readers (readers of other participants); never held while calling Fast DDS.
    std::mutex match_mutex;
    std::condition_variable match_cv;
    std::map<eprosima::fastrtps::rtps::GUID_t, RemoteReader> discovered_readers;
    fdds::TypeSupport type;
    std::atomic<bool> stopping{false};

    mutable std::mutex failure_mutex;
    std::string first_failure;

    // Guards the maps below and entity creation; never held while calling a
    // handler, the sink or a blocking write.
    std::mutex mutex;
    std::map<std::string, fdds::Topic*> topics;
    std::map<std::string, Flow> publications;  // topics with create_pub, and their flow
    // By topic and destination; found by reference, so a publish copies no names.
    struct WriterKeyLess {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const
        {
            return std::tie(a.first, a.second) < std::tie(b.first, b.second);
        }
    };
    using WriterKeyRef = std::pair<const std::string&, const std::string&>;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Writer>, WriterKeyLess> writers;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    unsigned filter_counter = 0;
};

void Krellix::Impl::Subscription::run()
{
    // A handler's publish checks acknowledgment with a zero wait (see LeastTimerSlack).
    ::prctl(PR_SET_TIMERSLACK, kLeastTimerSlackNs, 0, 0, 0);
    krellix::BusMessage msg;
    fdds::SampleInfo info;
    while (true) {
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [&] { return pending || stop; });
            if (stop) {
                return;
            }
            pending = false;
        }
        // One sample at a time: what is not taken yet stays in the bounded reader
        // history, so a slow handler back-pressures the writer.
        while (!stop && reader->take_next_sample(&msg, &info) == ReturnCode::RETCODE_OK) {
            if (!info.valid_data) {
                continue;
            }
            KRELLIX_STAGE_REQUEST(handler_runs, krellix_stage::sample_id(info));
            try {
                // The strings are moved out: the next take fills them again.
                handler(std::move(msg.source()), std::move(msg.dest()), std::move(msg.message_type()),
                        std::move(msg.extra1()), std::move(msg.extra2()), msg.payload());
            } catch (const std::exception& e) {
                owner->log("krellix: handler on topic " + topic + " threw: " + e.what());
            } catch (...) {
                owner->log("krellix: handler on topic " + topic + " threw a non-standard exception");
            }
        }
    }
}

Krellix::Impl::Impl(uint32_t domain, uint16_t settle_ms, std::string name, LogSink log_sink)
    : settle(settle_ms), sink(std::make_shared<krellix_detail::SinkEntry>(std::move(log_sink)))
{
    krellix_detail::add_sink(sink);

    auto* factory = fdds::DomainParticipantFactory::get_instance();
    // Loads XML profiles now, so the default QoS below already reflects them.
    if (factory->load_profiles() != ReturnCode::RETCODE_OK) {
        log("krellix: loading XML profiles failed");
    }
    std::call_once(g_intraprocess_disabled, [] {
        namespace xml = eprosima::fastrtps::xmlparser;
        eprosima::fastrtps::LibrarySettingsAttributes settings = xml::XMLProfileManager::library_settings();
        settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
        xml::XMLProfileManager::library_settings(settings);
    });
    fdds::DomainParticipantQos qos;
    factory->get_default_participant_qos(qos);
    qos.name(name);
    // UDPv4 only, unless a profile chose the transports. Fast DDS 2.9's
    // shared-memory transport keeps a sender's mapping of a receiver's port
    // for good: when a receiver that stopped taking (its port full) dies and
    // a new participant takes its place, the sender goes on pushing into the
    // dead port, and the new one is never served. A service restarted by its
    // watchdog would be deaf to its peer in just that way.
    if (qos.transport().use_builtin_transports && qos.transport().user_transports.empty()) {
        qos.transport().use_builtin_transports = false;
        qos.transport().user_transports.push_back(
            std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>());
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
    participant_listener.owner = this;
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
    if (announcements == Duration_t(3, 0)) {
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
    participant = factory->create_participant(domain, qos, &participant_listener, fdds::StatusMask::none());
    if (participant == nullptr) {
        fail("krellix: create_participant failed on domain " + std::to_string(domain) + " for " + name);
        return;
    }
    participant_prefix = participant->guid().guidPrefix;
    if (participant->register_content_filter_factory(kDestFilterClass, &krellix_detail::dest_filter_factory()) !=
        ReturnCode::RETCODE_OK) {
        fail(std::string("krellix: register_content_filter_factory failed for ") + kDestFilterClass);
    }
    type = fdds::TypeSupport(new krellix::BusMessagePubSubType());
    // Endpoints are matched on the type name alone. Fast DDS 2.x's type information
    // (PID 0x0075) is not in the form other DDS implementations read: Cyclone DDS
    // discards a reader announcement that carries it, and its writers never
    // match. The type object it would add instead is no more portable.
    type->auto_fill_type_information(false);
    type->auto_fill_type_object(false);
    if (type.register_type(participant) != ReturnCode::RETCODE_OK) {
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
        if (writer->wait_for_acknowledgments(to_duration(left)) == ReturnCode::RETCODE_OK) {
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
        ReturnCode rc = participant->delete_contained_entities();
        if (rc != ReturnCode::RETCODE_OK) {
            log("krellix: delete_contained_entities failed (code " + std::to_string(rc()) + ")");
        }
        rc = fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
        if (rc != ReturnCode::RETCODE_OK) {
            log("krellix: delete_participant failed (code " + std::to_string(rc()) + ")");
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

Krellix::Krellix(uint32_t domain, uint16_t settle_ms, std::string participant_name, LogSink log_sink)
    : impl_(new Impl(domain, settle_ms, std::move(participant_name), std::move(log_sink)))
{
}

Krellix::~Krellix() = default;

void Krellix::create_pub(std::string topic)
{
    create_pub(std::move(topic), Flow::back_pressure);
}

void Krellix::create_pub(std::string topic, Flow flow)
{
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        d.log("krellix: create_pub for topic " + topic + " ignored: no participant");
        return;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.stopping && d.publications.emplace(topic, flow).second) {
            d.topic_locked(topic, error);
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
}

void Krellix::create_pub(std::string topic, Flow flow, std::string dest)
{
    create_pub(topic, flow);
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        return;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.stopping) {
            d.writer_locked(topic, dest, error);
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
}

Krellix::Impl::Writer* Krellix::Impl::writer_locked(const std::string& topic, const std::string& dest,
                                                    std::string& error)
{
    const auto publication = publications.find(topic);
    if (publication == publications.end()) {
        return nullptr;
    }
    const auto existing = writers.find(WriterKeyRef(topic, dest));
    if (existing != writers.end()) {
        return existing->second.get();
    }
    fdds::Topic* t = topic_locked(topic, error);
    if (t == nullptr) {
        return nullptr;
    }
    // The destination's partition: only its readers match this writer.
    fdds::PublisherQos publisher_qos = participant->get_default_publisher_qos();
    if (!dest.empty()) {
        publisher_qos.partition().push_back(partition_of(dest).c_str());
    }
    fdds::Publisher* publisher = participant->create_publisher(publisher_qos);
    if (publisher == nullptr) {
        error = "krellix: create_publisher failed for topic " + topic;
        return nullptr;
    }
    fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
    apply_command_bus_qos(qos);
    if (publication->second == Flow::latest) {
        // A full history drops its oldest message instead of waiting for
        // the slowest reader's acknowledgment.
        qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = kLatestDepth;
        qos.resource_limits().max_samples = kLatestDepth;
        qos.resource_limits().max_samples_per_instance = kLatestDepth;
        // Transient-local, so that an acknowledgment never removes a message
        // from the history: a volatile writer of Fast DDS 2.9 removes each
        // message once every reader has it, and when a reader that was
        // behind (resends to it queued on the writers' sending thread)
        // leaves, that removal runs inside the reader's unmatching with the
        // writer's sender locked, and waits for the sending thread, which
        // waits for that sender: the participant stops hearing anything for
        // good. Here messages leave the history only to make room for a new
        // one, on the publishing thread. Volatile readers (ours, and the
        // default elsewhere) are sent none of the history when they join;
        // a transient-local one gets up to the latest kLatestDepth.
        qos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    }
    // Never block inside Fast DDS: a write into a full keep-all history
    // fails at once and publish() waits for room outside Fast DDS's locks.
    // Fast DDS 2.9 can deadlock when a remote participant is removed while a
    // write waits inside for acknowledgments.
    qos.reliability().max_blocking_time = Duration_t(0, 0);
    qos.data_sharing().off();
    // No writer-side filter evaluation: the partitions already keep a
    // writer's messages to the readers of their destination, and every
    // filtered reader filters on its own side anyway. In Fast DDS 2.9 the
    // writer's per-reader filter entries are erased without its lock when a
    // filtered reader leaves, while a write may be iterating them (a crash);
    // and the filter information added to each DATA submessage is not
    // counted when the writer decides whether to fragment, so a sample over
    // about 65,000 octets no longer fits its message ("Buffer too small").
    qos.writer_resource_limits().reader_filters_allocation.maximum = 0;
    // Readers acknowledge only on a heartbeat, and a sample a full reader
    // rejected is resent only after one: the default 3 s period would hold a
    // settling publish or a flood for seconds. Sent only while unacked.
    qos.reliable_writer_qos().times.heartbeatPeriod = to_duration(std::chrono::milliseconds(50));

    auto w = std::make_unique<Writer>();
    w->owner = this;
    w->topic = topic;
    w->dest = dest;
    w->flow = publication->second;
    w->writer = publisher->create_datawriter(
        t, qos, w.get(), fdds::StatusMask::publication_matched() << fdds::StatusMask::offered_incompatible_qos());
    if (w->writer == nullptr) {
        participant->delete_publisher(publisher);
        error = "krellix: create_datawriter failed for topic " + topic;
        return nullptr;
    }
    w->created = Clock::now();
    w->last_all_acknowledged = w->created;
    match_log.local_writer(topic, partition_of(dest));
    return writers.emplace(std::make_pair(topic, dest), std::move(w)).first->second.get();
}

void Krellix::create_sub(std::string topic, MessageHandler handler, std::string filter_expression,
                         std::vector<std::string> filter_parameters)
{
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        d.log("krellix: create_sub for topic " + topic + " ignored: no participant");
        return;
    }
    if (!handler) {
        d.log("krellix: create_sub for topic " + topic + " ignored: empty handler");
        return;
    }
    // Only the SQL filter needs the TypeObject; our own filter reads the octets.
    std::string dest;
    const bool one_dest = parse_dest_equality(filter_expression, filter_parameters, dest);
    if (!filter_expression.empty() && !one_dest) {
        std::call_once(g_type_objects_registered, [] { registerBusMessageTypes(); });
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.stopping) {
            return;
        }
        fdds::Topic* t = d.topic_locked(topic, error);
        fdds::TopicDescription* description = t;
        if (t != nullptr && !filter_expression.empty()) {
            const std::string name = topic + "_filtered_" + std::to_string(++d.filter_counter);
            fdds::ContentFilteredTopic* cft = one_dest
                ? d.participant->create_contentfilteredtopic(name, t, filter_expression, filter_parameters,
                                                             kDestFilterClass)
                : d.participant->create_contentfilteredtopic(name, t, filter_expression, filter_parameters);
            if (cft == nullptr) {
                error = "krellix: create_contentfilteredtopic failed for topic " + topic + " with filter \"" +
                    filter_expression + "\"";
            }
            description = cft;
        }
        fdds::Subscriber* subscriber = nullptr;
        if (description != nullptr) {
            // The partition of the one destination it takes; otherwise all of
            // them: "*" for every named one, "" for writers outside any.
            fdds::SubscriberQos subscriber_qos = d.participant->get_default_subscriber_qos();
            if (one_dest) {
                subscriber_qos.partition().push_back(partition_of(dest).c_str());
                d.match_log.local_reader(topic, partition_of(dest));
            } else {
                subscriber_qos.partition().push_back("*");
                subscriber_qos.partition().push_back("");
                d.match_log.local_reader(topic, "");
            }
            subscriber = d.participant->create_subscriber(subscriber_qos);
            if (subscriber == nullptr) {
                error = "krellix: create_subscriber failed for topic " + topic;
            }
        }
        if (subscriber != nullptr) {
            fdds::DataReaderQos qos = subscriber->get_default_datareader_qos();
            apply_command_bus_qos(qos);
            qos.data_sharing().off();

            auto s = std::make_unique<Impl::Subscription>();
            s->owner = &d;
            s->topic = topic;
            s->handler = std::move(handler);
            s->reader = subscriber->create_datareader(description, qos, s.get(),
                                                      fdds::StatusMask::data_available()
                                                          << fdds::StatusMask::requested_incompatible_qos());
            if (s->reader == nullptr) {
                d.participant->delete_subscriber(subscriber);
                error = "krellix: create_datareader failed for topic " + topic;
            } else {
                s->thread = std::thread([sub = s.get()] { sub->run(); });
                d.subscriptions.push_back(std::move(s));
            }
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
}

void Krellix::publish(std::string topic, std::string source, std::string dest, std::string message_type,
                      const void* data, uint64_t size, std::string extra1, std::string extra2)
{
    try_publish(std::move(topic), std::move(source), std::move(dest), std::move(message_type), data, size,
                std::move(extra1), std::move(extra2));
}

Krellix::Published Krellix::try_publish(std::string topic, std::string source, std::string dest,
                                        std::string message_type, const void* data, uint64_t size, std::string extra1,
                                        std::string extra2)
{
    Impl& d = *impl_;
    if (size > kMaxPayload) {
        d.log("krellix: publish on topic " + topic + " refused: payload of " + std::to_string(size) +
              " octets exceeds " + std::to_string(kMaxPayload));
        return Published::refused;
    }
    if (size > 0 && data == nullptr) {
        d.log("krellix: publish on topic " + topic + " refused: null data with size " + std::to_string(size));
        return Published::refused;
    }
    for (const std::string* s : {&source, &dest, &message_type, &extra1, &extra2}) {
        if (s->size() > kMaxString) {
            d.log("krellix: publish on topic " + topic + " refused: a string field exceeds " +
                  std::to_string(kMaxString) + " characters");
            return Published::refused;
        }
    }
    Impl::Writer* w = nullptr;
    std::string error;
    bool known = false;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        known = d.publications.count(topic) != 0;
        stopping = d.stopping;
        if (known && !stopping) {
            w = d.writer_locked(topic, dest, error);  // the destination's writer, made at its first message
        }
    }
    if (!known) {
        d.log("krellix: publish on topic " + topic + " without create_pub: message dropped");
        return Published::refused;
    }
    if (stopping) {
        d.log("krellix: publish on topic " + topic + " dropped: the participant is shutting down");
        return Published::refused;
    }
    if (w == nullptr) {
        if (!error.empty()) {
            d.fail(error);
        }
        d.log("krellix: publish on topic " + topic + " to " + dest + " dropped: no writer");
        return Published::failed;
    }

    return d.publish_on(*w, topic, source, dest, message_type, data, size, extra1, extra2);
}

Krellix::Impl::Writer* Krellix::Impl::existing_writer(const std::string& topic, const std::string& dest)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = writers.find(WriterKeyRef(topic, dest));
    return it == writers.end() ? nullptr : it->second.get();
}

bool Krellix::wait_for_reader(std::string topic, std::string dest, uint32_t timeout_ms)
{
    Impl& d = *impl_;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Impl::Writer* w = nullptr;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.participant != nullptr && !d.stopping) {
            w = d.writer_locked(topic, dest, error);
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
    if (w == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(d.match_mutex);
    return d.match_cv.wait_until(lock, until, [&] { return d.remote_reader_for_locked(*w) || d.stopping; }) &&
        !d.stopping;
}

namespace {
// Fast DDS 2.9 wakes a wait for acknowledgments as it removes a reader that
// had not acknowledged, and tells the writer's listener only after that, on
// the same thread a moment later. So an acknowledgment counts once that
// moment has passed without a departure.
constexpr std::chrono::milliseconds kDepartureNotice{20};
}  // namespace

// One wait for acknowledgments of what was written before it; true when they
// came and no reader left meanwhile (the messages are then accounted for).
bool Krellix::Impl::acknowledged_within(Writer& w, Clock::duration wait)
{
    uint64_t losses = 0;
    {
        std::lock_guard<std::mutex> lock(match_mutex);
        losses = w.losses;
    }
    const uint64_t n = w.written.load();
    if (w.writer->wait_for_acknowledgments(to_duration(std::max(wait, Clock::duration::zero()))) !=
        ReturnCode::RETCODE_OK) {
        return false;
    }
    std::unique_lock<std::mutex> lock(match_mutex);
    if (match_cv.wait_for(lock, kDepartureNotice, [&] { return w.losses != losses || stopping; })) {
        return false;
    }
    w.accounted = std::max(w.accounted, n);
    return true;
}

bool Krellix::wait_acknowledged(std::string topic, std::string dest, uint32_t timeout_ms)
{
    Impl& d = *impl_;
    Impl::Writer* w = d.existing_writer(topic, dest);
    if (w == nullptr) {
        return true;  // nothing was published there
    }
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // In steps, so that begin_shutdown() cuts the wait short.
    while (!d.stopping) {
        {
            std::lock_guard<std::mutex> lock(d.match_mutex);
            if (!w->lost.empty()) {
                return false;  // never acknowledged, whatever comes now
            }
        }
        const auto now = Clock::now();
        if (d.acknowledged_within(*w, std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)))) {
            std::lock_guard<std::mutex> lock(d.match_mutex);
            return w->lost.empty();
        }
        if (Clock::now() >= until) {
            break;
        }
    }
    return false;
}

size_t Krellix::drop_unacknowledged(std::string topic, std::string dest)
{
    Impl::Writer* w = impl_->existing_writer(topic, dest);
    if (w == nullptr) {
        return 0;
    }
    bool bound_only = false;
    const uint64_t n = w->written.load();
    const size_t held = impl_->unacknowledged_held(*w, bound_only);
    // The history holds the last `held` written; a lost range may overlap them.
    std::lock_guard<std::mutex> lock(impl_->match_mutex);
    const uint64_t first_held = n - std::min<uint64_t>(n, held) + 1;
    uint64_t lost = 0;
    for (const auto& range : w->lost) {
        lost += range.second - range.first + 1;
        const uint64_t from = std::max(range.first, first_held);
        const uint64_t to = std::min(range.second, n);
        lost -= to >= from ? to - from + 1 : 0;
    }
    w->lost.clear();
    w->accounted = std::max(w->accounted, n);
    return held + static_cast<size_t>(lost);
}

Krellix::Acknowledgments Krellix::acknowledgments(std::string topic, std::string dest)
{
    Impl& d = *impl_;
    Acknowledgments a;
    Impl::Writer* w = d.existing_writer(topic, dest);
    if (w == nullptr) {
        return a;
    }
    d.acknowledged_within(*w, Clock::duration::zero());
    std::lock_guard<std::mutex> lock(d.match_mutex);
    a.written = w->written.load();
    a.accounted = w->accounted;
    a.lost = w->lost;
    return a;
}

// Clears the writer's history and says how many of the messages it held were
// not acknowledged. A volatile (back-pressure) writer keeps a message only
// until every reader has it: all it held was unacknowledged. A keep-latest
// writer is transient-local and keeps its latest messages after they were
// acknowledged: of those, at most the publishes since one found everything
// acknowledged (and the one after it) were not, so that is the figure, a
// bound (bound_only).
size_t Krellix::Impl::unacknowledged_held(Writer& w, bool& bound_only)
{
    size_t held = 0;
    if (w.writer->clear_history(&held) != ReturnCode::RETCODE_OK) {
        return 0;
    }
    bound_only = w.flow == Flow::latest;
    if (!bound_only) {
        return held;
    }
    return std::min(held, static_cast<size_t>(w.unacknowledged_run.load() + 1));
}

size_t Krellix::remote_readers(std::string topic, std::string dest) const
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.match_mutex);
    size_t n = 0;
    for (const auto& r : d.discovered_readers) {
        n += reader_takes(r.second, topic, kTypeName, dest) ? 1 : 0;
    }
    return n;
}

std::string Krellix::failure() const
{
    std::lock_guard<std::mutex> lock(impl_->failure_mutex);
    return impl_->first_failure;
}

void Krellix::begin_shutdown()
{
    impl_->begin_shutdown();
}

Krellix::Published Krellix::Impl::publish_on(Writer& w, const std::string& topic, std::string& source,
                                             std::string& dest, std::string& message_type, const void* data,
                                             uint64_t size, std::string& extra1, std::string& extra2)
{
    const bool young_request = !w.settled.load(std::memory_order_acquire) && settle_first_messages(w);
    // A keep-all history that is full refuses the write at once (no blocking
    // inside Fast DDS): wait for room here, until the blocking bound. Fast DDS
    // 2.9 may also refuse a write just as acknowledgments free room. A refused
    // write adds nothing, so a retry never duplicates. Another publish on the
    // writer waiting so holds this one up within the same bound.
    const auto block_end = Clock::now() + settle;
    bool written = false;
    std::unique_lock<std::mutex> publish_lock(w.publish_mutex);
    if (w.publish_done.wait_until(publish_lock, block_end, [&] { return !w.publishing; })) {
        w.publishing = true;
        publish_lock.unlock();
        struct Release {
            Writer& w;
            ~Release()
            {
                {
                    std::lock_guard<std::mutex> lock(w.publish_mutex);
                    w.publishing = false;
                }
                w.publish_done.notify_one();
            }
        } release{w};
        krellix::BusMessage& msg = w.sample;
        msg.source(std::move(source));
        msg.dest(std::move(dest));
        msg.message_type(std::move(message_type));
        const auto* bytes = static_cast<const uint8_t*>(data);
        msg.payload().assign(bytes, bytes + size);
        msg.extra1(std::move(extra1));
        msg.extra2(std::move(extra2));
        if (w.flow == Flow::latest) {
            note_acknowledgment(w, topic);
        }
        written = w.writer->write(&msg);
        while (!written && !stopping && Clock::now() < block_end) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
            written = w.writer->write(&msg);
        }
        if (written) {
            ++w.written;  // still holding the writer: numbered in the order written
        }
    } else {
        publish_lock.unlock();
    }
    if (!written) {
        if (stopping) {
            log("krellix: publish on topic " + topic + " dropped: the participant is shutting down");
            return Published::refused;
        }
        log("krellix: write failed on topic " + topic + " (history full for " + std::to_string(settle.count()) +
            " ms, or writer error)");
        return Published::failed;
    }
    KRELLIX_STAGE(publication_written);
    // While the participant is young, let the readers acknowledge, so that a
    // tool that leaves right after publishing does not take its message with
    // it: its readers may discover this writer only as late as it discovered
    // them. Waited in steps, so that shutdown cuts it short. Not for a
    // keep-latest writer: it must never wait for a reader that does not
    // acknowledge.
    while (young_request && !stopping) {
        const auto now = Clock::now();
        if (now >= young_until ||
            w.writer->wait_for_acknowledgments(to_duration(std::min<Clock::duration>(
                young_until - now, std::chrono::milliseconds(50)))) == ReturnCode::RETCODE_OK) {
            break;
        }
    }
    return Published::written;
}

// Right after its creation a writer is matched with the readers that
// discovery already knows of (Fast DDS pairs them as it makes the writer, or
// a moment later); its first message must not go out before, as the topic is
// volatile. So in the writer's first settle_ms a publish waits, up to the
// end of them, until every such reader of its destination is matched: it
// returns at once when nobody known takes its messages, and never waits for
// a reader that does not exist.
//
// A reader that discovery does not know of yet cannot be waited for, except
// while the participant itself is young (young_until): its discovery of the
// bus is still in progress. There a back_pressure message, a request that
// must not be lost, also waits for a first reader of its destination, up to
// the end of that time, so that a short-lived tool's first message reaches
// the service it was meant for. A keep-latest writer never holds up its
// publisher for a reader that may not exist (Flow::latest): what it
// publishes before a reader is discovered goes to those that are.
//
// Returns whether it was a young participant's back_pressure message, which
// also waits for acknowledgment (publish_on). Runs in the publishing thread;
// no other writer's publishes are held up by it.
bool Krellix::Impl::settle_first_messages(Writer& w)
{
    const auto started = Clock::now();
    const auto writer_end = w.created + settle;  // never before young_until
    if (started >= writer_end) {
        w.settled.store(true, std::memory_order_release);
        return false;
    }
    const bool first_reader_wanted = w.flow == Flow::back_pressure && started < young_until;
    bool say_nobody = false;
    {
        std::unique_lock<std::mutex> lock(match_mutex);
        while (!stopping) {
            const auto now = Clock::now();
            w.reader_found = w.reader_found || remote_reader_for_locked(w);
            if (known_readers_matched_locked(w) && (!first_reader_wanted || w.reader_found || now >= young_until)) {
                break;
            }
            if (now >= writer_end) {
                break;
            }
            match_cv.wait_until(lock, first_reader_wanted && now < young_until ? young_until : writer_end);
        }
        // Once a reader was there, one that left is not said: the message
        // went out at once, as to any reader that leaves.
        say_nobody = !w.reader_found && !stopping && !w.nobody_said;
        w.nobody_said = w.nobody_said || say_nobody;
    }
    if (say_nobody) {
        log(first_reader_wanted ? "krellix: no reader on topic " + w.topic + " after " +
                    std::to_string(young_for.count()) + " ms: message sent to nobody"
                                : "krellix: no reader on topic " + w.topic + " takes messages to " + w.dest +
                    ": message sent to nobody");
    }
    return first_reader_wanted;
}

// A keep-last writer drops its oldest message when kLatestDepth are still
// unacknowledged; Fast DDS 2.9 does not tell whom that cost. What the writer
// can see is whether every earlier message has been acknowledged by every
// reader: a reader that keeps up acknowledges within a heartbeat (50 ms), so
// a whole second and kLatestDepth messages without that means one does not.
//
// Fast DDS has no query of that without a (zero) wait, which costs some
// microseconds: after a check that found messages unacknowledged, the next
// millisecond's publishes count on without asking again. An end of the run
// is then seen at most a millisecond late, nothing near the second that a
// report takes. Called by the publish that holds the writer.
void Krellix::Impl::note_acknowledgment(Writer& w, const std::string& topic)
{
    auto now = Clock::now();
    bool all_acknowledged = false;
    if (w.unacknowledged_run == 0 || now - w.last_found_unacknowledged >= kUnacknowledgedRecheck) {
        LeastTimerSlack least_slack;
        all_acknowledged = w.writer->wait_for_acknowledgments(Duration_t(0, 0)) == ReturnCode::RETCODE_OK;
        now = Clock::now();
        if (!all_acknowledged) {
            w.last_found_unacknowledged = now;
        }
    }
    if (all_acknowledged) {
        w.unacknowledged_run = 0;
        w.last_all_acknowledged = now;
        w.lag_reported = false;
        return;
    }
    ++w.unacknowledged_run;
    if (!w.lag_reported && w.unacknowledged_run > kLatestDepth &&
        now - w.last_all_acknowledged >= std::chrono::seconds(1)) {
        w.lag_reported = true;
        log("krellix: a reader on topic " + topic + " does not keep up: no acknowledgment of everything for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - w.last_all_acknowledged).count()) +
            " ms over " + std::to_string(w.unacknowledged_run.load()) +
            " messages; it loses those older than the latest " + std::to_string(kLatestDepth));
    }
}
