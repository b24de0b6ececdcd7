// The library's inside, shared by the sources of its entities the way Fast
// DDS lays out its own: Participant.cpp (the participant, its QoS and
// profiles, the end), Writer.cpp (a destination's writer, its matches and
// acknowledgments), Publish.cpp (the publish path and the first messages'
// settling), Reader.cpp (readers and their delivery threads), Discovery.cpp
// (remote endpoints as discovery announces them).
#pragma once

#include "Krellix.h"

#include "BusMessageType.h"
#include "Destinations.h"
#include "FastDds.h"
#include "LogRouting.h"
#include "MatchLog.h"
#include "RemoteReaders.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;
using krellix_detail::code_of;
using krellix_detail::DiscoveredEndpoint;
using krellix_detail::Duration;
using krellix_detail::GUID;
using krellix_detail::GuidPrefix;
using krellix_detail::kOk;
using krellix_detail::kTypeName;
using krellix_detail::ok;
using krellix_detail::RemoteReader;
using krellix_detail::to_duration;

namespace krellix_detail {

// Bounded KEEP_ALL histories: a writer ahead of its slowest reader by this many
// samples blocks (up to settle_ms) instead of overwriting or growing.
constexpr int32_t kHistoryDepth = 64;

// QoS of a command bus, alike for writers and readers: reliable; volatile (a
// restarted service must never execute commands sent before it started; on
// Fast DDS 2.9 the keep-latest writers are transient-local, see FastDds.h,
// which volatile readers, ours, see alike);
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
    qos.endpoint().history_memory_policy = kPreallocatedWithRealloc;
}

// Fast DDS answers wait_for_acknowledgments(0) with a timed wait that has
// already expired, which the kernel ends only after the thread's timer
// slack (50 us by default): every zero wait would cost that much. The
// library's own threads run with the least slack; a caller's thread gets
// it for the call only (Publish.cpp).
constexpr unsigned long kLeastTimerSlackNs = 1;

}  // namespace krellix_detail

struct Krellix::Impl {
    struct Writer : fdds::DataWriterListener {
        Impl* owner = nullptr;
        fdds::DataWriter* writer = nullptr;
        std::string topic;
        std::string dest;
        Flow flow = Flow::back_pressure;
        // Keeps its acknowledged messages (writer_locked, FastDds.h).
        bool transient_local() const { return flow == Flow::latest && krellix_detail::kLatestWritersTransientLocal; }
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
        std::set<GUID> matched_remote_readers;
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

        void on_publication_matched(fdds::DataWriter*, const fdds::PublicationMatchedStatus& status) override;
        void on_offered_incompatible_qos(fdds::DataWriter* w, const fdds::OfferedIncompatibleQosStatus& s) override;
    };

    // Discovery of remote endpoints (Discovery.cpp). Runs on a Fast DDS
    // thread that may hold discovery locks: takes match_mutex only.
    void reader_found(const DiscoveredEndpoint& reader);
    void writer_found(const DiscoveredEndpoint& writer);
    void endpoint_removed(bool is_reader, const GUID& guid);

    // True once a matched remote reader takes the writer's messages; match_mutex held.
    bool remote_reader_for_locked(const Writer& w) const;
    // True when every remote reader that discovery knows of and that would be
    // matched with the writer is matched with it; match_mutex held.
    bool known_readers_matched_locked(const Writer& w) const;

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
        void on_data_available(fdds::DataReader*) override;
        void on_requested_incompatible_qos(fdds::DataReader*, const fdds::RequestedIncompatibleQosStatus& s) override;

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

    Impl(uint32_t domain, uint16_t settle_ms, const std::string& name, LogSink log_sink);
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
    std::unique_ptr<fdds::DomainParticipantListener> participant_listener;  // outlives the participant
    fdds::DomainParticipant* participant = nullptr;
    GuidPrefix participant_prefix;

    // Guards every Writer::matched_remote_readers, reader_found, nobody_said and
    // discovered_readers (readers of other participants); never held while calling Fast DDS.
    std::mutex match_mutex;
    std::condition_variable match_cv;
    std::map<GUID, RemoteReader> discovered_readers;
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
