#include "Krellix.h"

#include "BusMessage.h"
#include "BusMessagePubSubTypes.h"
#include "BusMessageTypeObject.h"
#include "MatchLog.h"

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

namespace fdds = eprosima::fastdds::dds;
using Clock = std::chrono::steady_clock;
using eprosima::fastrtps::Duration_t;
using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;

namespace {

constexpr uint64_t kMaxPayload = 262144;  // bound of BusMessage.payload
constexpr size_t kMaxString = 255;        // fastddsgen's default string bound
// Bounded KEEP_ALL histories: a writer ahead of its slowest reader by this many
// samples blocks (up to settle_ms) instead of overwriting or growing.
constexpr int32_t kHistoryDepth = 64;

// QoS of a command bus, alike for writers and readers: reliable; volatile (a
// restarted service must never execute commands sent before it started);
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

Duration_t to_duration(std::chrono::nanoseconds ns)
{
    if (ns.count() < 0) {
        ns = std::chrono::nanoseconds(0);
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return Duration_t(static_cast<int32_t>(secs.count()), static_cast<uint32_t>((ns - secs).count()));
}

// Fast DDS's Log is process-global: one consumer forwards each entry to the sink
// of every live Krellix.
struct SinkEntry {
    explicit SinkEntry(Krellix::LogSink s) : sink(std::move(s)) {}
    const Krellix::LogSink sink;
    int in_flight = 0;  // forwards running on this sink; guarded by LogRegistry::mutex_
};

void call_sink(const Krellix::LogSink& sink, const std::string& line)
{
    if (!sink) {
        return;
    }
    try {
        sink(line);
    } catch (...) {
        // A failing sink has nowhere to report to.
    }
}

class LogRegistry {
public:
    static LogRegistry& instance()
    {
        // Leaked on purpose: Fast DDS's logging thread may still consume entries
        // during static destruction.
        static LogRegistry* registry = new LogRegistry();
        return *registry;
    }

    void add(const std::shared_ptr<SinkEntry>& entry);

    // Returns once no forward to this entry is running any more.
    void remove(const std::shared_ptr<SinkEntry>& entry)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (*it == entry) {
                entries_.erase(it);
                break;
            }
        }
        idle_.wait(lock, [&] { return entry->in_flight == 0; });
    }

    // Runs on Fast DDS's logging thread. No lock is held while sinks run.
    void forward(const std::string& line)
    {
        std::vector<std::shared_ptr<SinkEntry>> targets;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            targets = entries_;
            for (auto& t : targets) {
                ++t->in_flight;
            }
        }
        if (targets.empty()) {
            std::cerr << line << std::endl;
            return;
        }
        for (auto& t : targets) {
            call_sink(t->sink, line);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& t : targets) {
                --t->in_flight;
            }
        }
        idle_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::vector<std::shared_ptr<SinkEntry>> entries_;
    std::once_flag installed_;
};

class ForwardingConsumer : public fdds::LogConsumer {
public:
    void Consume(const fdds::Log::Entry& entry) override
    {
        const char* kind = entry.kind == fdds::Log::Kind::Error     ? "Error"
                           : entry.kind == fdds::Log::Kind::Warning ? "Warning"
                                                                   : "Info";
        std::string line = std::string("[fastdds ") + kind + "] " +
                           (entry.context.category ? entry.context.category : "") + ": " + entry.message;
        for (auto& c : line) {
            if (c == '\n' || c == '\r') {
                c = ' ';
            }
        }
        LogRegistry::instance().forward(line);
    }
};

void LogRegistry::add(const std::shared_ptr<SinkEntry>& entry)
{
    // Outside mutex_: Fast DDS holds its own configuration lock while it calls
    // Consume(), which takes mutex_.
    std::call_once(installed_, [] {
        fdds::Log::ClearConsumers();  // drops the default coloured stdout consumer
        fdds::Log::RegisterConsumer(std::unique_ptr<fdds::LogConsumer>(new ForwardingConsumer()));
    });
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back(entry);
}

// The SQL content filter works on the TypeObject, which must be registered in
// the process-wide TypeObjectFactory first.
std::once_flag g_type_objects_registered;

// Fast DDS 2.9's intraprocess delivery never redelivers a sample that a full
// KEEP_ALL reader rejected: a writer and a slow reader in one process stall for
// good. Same-process traffic goes through the shared-memory transport instead,
// where the heartbeat/acknack exchange redelivers. Process-wide, overrides XML.
std::once_flag g_intraprocess_disabled;

// Our own filter class for the one form every peer uses, dest = 'X' (or dest = %n).
// Fast DDS 2.9's SQL filter keeps one DynamicData per expression and fills it on
// every evaluation: writers evaluate on the publishing thread and readers on the
// receive thread, so one participant's concurrent writes and receptions crash it.
// It also costs a full deserialization per sample. This one reads dest straight
// from the CDR octets and keeps no state. A peer that does not know the class
// ignores it on its writers and the reader filters on its own side.
constexpr const char* kDestFilterClass = "KRELLIX_DEST_EQ";
constexpr const char* kTypeName = "krellix::BusMessage";

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A DDS SQL string literal: 'chars' without embedded quote.
bool parse_literal(const std::string& text, size_t& pos, std::string& value)
{
    if (pos >= text.size() || text[pos] != '\'') {
        return false;
    }
    const size_t end = text.find('\'', pos + 1);
    if (end == std::string::npos) {
        return false;
    }
    value = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
}

// True, with the compared value, for exactly "dest = 'X'" or "dest = %n" (n
// naming a parameter that is itself a literal), blanks allowed around each token.
bool parse_dest_equality(const std::string& expression, const std::vector<std::string>& parameters,
                         std::string& dest)
{
    size_t pos = 0;
    auto skip_blanks = [&] {
        while (pos < expression.size() && is_blank(expression[pos])) {
            ++pos;
        }
    };
    skip_blanks();
    if (expression.compare(pos, 4, "dest") != 0) {
        return false;
    }
    pos += 4;
    skip_blanks();
    if (pos >= expression.size() || expression[pos] != '=') {
        return false;
    }
    ++pos;
    skip_blanks();
    if (pos < expression.size() && expression[pos] == '%') {
        size_t digits = pos + 1;
        size_t index = 0;
        while (digits < expression.size() && std::isdigit(static_cast<unsigned char>(expression[digits])) &&
               digits - pos <= 2) {
            index = index * 10 + static_cast<size_t>(expression[digits] - '0');
            ++digits;
        }
        if (digits == pos + 1 || index >= parameters.size()) {
            return false;
        }
        pos = digits;
        std::string param = parameters[index];
        size_t ppos = 0;
        while (ppos < param.size() && is_blank(param[ppos])) {
            ++ppos;
        }
        if (!parse_literal(param, ppos, dest)) {
            return false;
        }
        while (ppos < param.size() && is_blank(param[ppos])) {
            ++ppos;
        }
        if (ppos != param.size()) {
            return false;
        }
    } else if (!parse_literal(expression, pos, dest)) {
        return false;
    }
    skip_blanks();
    return pos == expression.size();
}

// dest of a serialized BusMessage: encapsulation (4 octets), then the strings
// source and dest, each a 4-aligned uint32 length (with the NUL) and its octets.
// Alignment counts from after the encapsulation. False for anything malformed.
bool read_dest(const uint8_t* data, uint32_t length, const char*& dest, uint32_t& dest_size)
{
    if (data == nullptr || length < 4 || data[0] != 0x00 || (data[1] != 0x00 && data[1] != 0x01)) {
        return false;  // plain CDR only, big (0) or little (1) endian
    }
    const bool little = data[1] == 0x01;
    const uint8_t* body = data + 4;
    const size_t size = length - 4;
    size_t pos = 0;
    for (int field = 0; field < 2; ++field) {
        pos = (pos + 3) & ~size_t{3};
        if (pos > size || size - pos < 4) {
            return false;
        }
        const uint8_t* p = body + pos;
        const uint32_t n = little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                                  : (uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
        pos += 4;
        if (n == 0 || n > size - pos || body[pos + n - 1] != '\0') {
            return false;
        }
        if (field == 1) {
            dest = reinterpret_cast<const char*>(body + pos);
            dest_size = n - 1;
            return true;
        }
        pos += n;
    }
    return false;
}

class DestEqualityFilter final : public fdds::IContentFilter {
public:
    explicit DestEqualityFilter(std::string dest) : dest_(std::move(dest)) {}

    bool evaluate(const SerializedPayload& payload, const FilterSampleInfo&, const GUID_t&) const override
    {
        const char* dest = nullptr;
        uint32_t size = 0;
        return read_dest(payload.data, payload.length, dest, size) && size == dest_.size() &&
               std::memcmp(dest, dest_.data(), size) == 0;
    }

private:
    const std::string dest_;
};

class DestEqualityFactory : public fdds::IContentFilterFactory {
public:
    ReturnCode_t create_content_filter(const char*, const char* type_name, const fdds::TopicDataType*,
                                       const char* filter_expression, const ParameterSeq& filter_parameters,
                                       fdds::IContentFilter*& filter_instance) override
    {
        if (type_name == nullptr || std::strcmp(type_name, kTypeName) != 0) {
            return ReturnCode_t::RETCODE_BAD_PARAMETER;
        }
        std::vector<std::string> parameters;
        for (fdds::LoanableCollection::size_type i = 0; i < filter_parameters.length(); ++i) {
            parameters.emplace_back(filter_parameters[i] != nullptr ? filter_parameters[i] : "");
        }
        std::string dest;
        if (filter_expression == nullptr || !parse_dest_equality(filter_expression, parameters, dest)) {
            return ReturnCode_t::RETCODE_BAD_PARAMETER;
        }
        // An update (new parameters) replaces the instance.
        delete static_cast<DestEqualityFilter*>(filter_instance);
        filter_instance = new DestEqualityFilter(std::move(dest));
        return ReturnCode_t::RETCODE_OK;
    }

    ReturnCode_t delete_content_filter(const char*, fdds::IContentFilter* filter_instance) override
    {
        delete static_cast<DestEqualityFilter*>(filter_instance);
        return ReturnCode_t::RETCODE_OK;
    }
};

DestEqualityFactory g_dest_filter_factory;  // stateless; outlives every participant

}  // namespace

struct Krellix::Impl {
    // What a remote reader takes, from its discovery data: a reader of another
    // topic, another peer's replies or a tool's own subscription must not end the
    // settling wait of a message it will never take.
    struct RemoteReader {
        bool any_dest = true;  // no filter, or one not of the form dest = 'X'
        std::string dest;
    };

    struct Writer : fdds::DataWriterListener {
        Impl* owner = nullptr;
        fdds::Publisher* publisher = nullptr;
        fdds::DataWriter* writer = nullptr;
        Clock::time_point created;
        // Matched readers of other participants; guarded by owner->match_mutex.
        // The participant's own readers of the topic match at once and are left out.
        std::set<eprosima::fastrtps::rtps::GUID_t> remote_readers;

        void on_publication_matched(fdds::DataWriter*, const fdds::PublicationMatchedStatus& status) override
        {
            // A subscription's instance handle is its reader's GUID.
            const auto guid = eprosima::fastrtps::rtps::iHandle2GUID(status.last_subscription_handle);
            {
                std::lock_guard<std::mutex> lock(owner->match_mutex);
                if (status.current_count == 0) {
                    remote_readers.clear();
                } else if (guid.guidPrefix != owner->participant_prefix) {
                    if (status.current_count_change > 0) {
                        remote_readers.insert(guid);
                    } else if (status.current_count_change < 0) {
                        remote_readers.erase(guid);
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
                    owner->remote_readers.erase(data.guid());
                } else {
                    RemoteReader reader;
                    const auto& filter = data.content_filter();
                    if (!filter.filter_expression.empty()) {
                        std::vector<std::string> parameters;
                        for (const auto& p : filter.expression_parameters) {
                            parameters.emplace_back(p.c_str());
                        }
                        reader.any_dest = !parse_dest_equality(filter.filter_expression, parameters, reader.dest);
                    }
                    owner->remote_readers[data.guid()] = std::move(reader);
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

    // True once a matched remote reader takes messages to dest; match_mutex held.
    bool remote_reader_for_locked(const Writer& w, const std::string& dest) const
    {
        for (const auto& guid : w.remote_readers) {
            auto it = remote_readers.find(guid);
            if (it != remote_readers.end() && (it->second.any_dest || it->second.dest == dest)) {
                return true;
            }
        }
        return false;
    }

    struct Subscription : fdds::DataReaderListener {
        Impl* owner = nullptr;
        std::string topic;
        MessageHandler handler;
        fdds::Subscriber* subscriber = nullptr;
        fdds::DataReader* reader = nullptr;

        std::mutex mutex;
        std::condition_variable wake;
        bool pending = true;  // guarded by mutex; true so the first pass drains anything early
        std::atomic<bool> stop{false};
        std::thread thread;

        // Fast DDS's receive thread only signals: handlers may block for a long time.
        void on_data_available(fdds::DataReader*) override
        {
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

    void log(const std::string& text) const { call_sink(sink->sink, text); }
    fdds::Topic* topic_locked(const std::string& name, std::string& error);

    const std::chrono::milliseconds settle;
    std::shared_ptr<SinkEntry> sink;
    krellix_detail::MatchLog match_log{kTypeName, [this](const std::string& line) { log(line); }};
    ParticipantListener participant_listener;  // outlives the participant
    fdds::DomainParticipant* participant = nullptr;
    eprosima::fastrtps::rtps::GuidPrefix_t participant_prefix;

    // Guards every Writer::remote_readers and remote_readers; never held while
    // calling Fast DDS.
    std::mutex match_mutex;
    std::condition_variable match_cv;
    std::map<eprosima::fastrtps::rtps::GUID_t, RemoteReader> remote_readers;
    fdds::TypeSupport type;
    std::atomic<bool> stopping{false};

    // Guards the maps below and entity creation; never held while calling a
    // handler, the sink or a blocking write.
    std::mutex mutex;
    std::map<std::string, fdds::Topic*> topics;
    std::map<std::string, std::unique_ptr<Writer>> writers;
    std::vector<std::unique_ptr<Subscription>> subscriptions;
    unsigned filter_counter = 0;
};

void Krellix::Impl::Subscription::run()
{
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
            try {
                handler(msg.source(), msg.dest(), msg.message_type(), msg.extra1(), msg.extra2(), msg.payload());
            } catch (const std::exception& e) {
                owner->log("krellix: handler on topic " + topic + " threw: " + e.what());
            } catch (...) {
                owner->log("krellix: handler on topic " + topic + " threw a non-standard exception");
            }
        }
    }
}

Krellix::Impl::Impl(uint32_t domain, uint16_t settle_ms, std::string name, LogSink log_sink)
    : settle(settle_ms), sink(std::make_shared<SinkEntry>(std::move(log_sink)))
{
    LogRegistry::instance().add(sink);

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
    // Fast DDS 2.9 calls exit() when a domain maps to ports above 65535 (with the
    // default port parameters: a domain above 232).
    const auto& port = qos.wire_protocol().port;
    const uint64_t highest_port = uint64_t{port.portBase} + uint64_t{port.domainIDGain} * domain +
                                  std::max({port.offsetd0, port.offsetd1, port.offsetd2, port.offsetd3});
    if (highest_port > 65535) {
        log("krellix: create_participant refused: domain " + std::to_string(domain) +
            " maps to RTPS ports above 65535");
        return;
    }
    participant_listener.owner = this;
    participant = factory->create_participant(domain, qos, &participant_listener,
                                              fdds::StatusMask::none());
    if (participant == nullptr) {
        log("krellix: create_participant failed on domain " + std::to_string(domain) + " for " + name);
        return;
    }
    participant_prefix = participant->guid().guidPrefix;
    if (participant->register_content_filter_factory(kDestFilterClass, &g_dest_filter_factory) !=
        ReturnCode::RETCODE_OK) {
        log(std::string("krellix: register_content_filter_factory failed for ") + kDestFilterClass);
    }
    type = fdds::TypeSupport(new krellix::BusMessagePubSubType());
    // Endpoints are matched on the type name alone. Fast DDS 2.x's type information
    // (PID 0x0075) is not in the form other DDS implementations read: Cyclone DDS
    // discards a reader announcement that carries it, and its writers never
    // match. The type object it would add instead is no more portable.
    type->auto_fill_type_information(false);
    type->auto_fill_type_object(false);
    if (type.register_type(participant) != ReturnCode::RETCODE_OK) {
        log("krellix: register_type failed for " + type.get_type_name());
    }
}

Krellix::Impl::~Impl()
{
    std::vector<Subscription*> subs;
    std::vector<Writer*> pubs;
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;  // no new entities from here on
        for (auto& s : subscriptions) {
            subs.push_back(s.get());
        }
        for (auto& w : writers) {
            pubs.push_back(w.second.get());
        }
    }
    // Cut short publishes waiting for a match (e.g. from a handler).
    { std::lock_guard<std::mutex> lock(match_mutex); }
    match_cv.notify_all();
    // Joining waits for a running handler call; mutex is free so it can publish meanwhile.
    for (auto* s : subs) {
        s->request_stop();
    }
    for (auto* s : subs) {
        if (s->thread.joinable()) {
            s->thread.join();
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
    LogRegistry::instance().remove(sink);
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
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        d.log("krellix: create_pub for topic " + topic + " ignored: no participant");
        return;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.stopping) {
            return;
        }
        if (d.writers.count(topic) != 0) {
            return;
        }
        fdds::Topic* t = d.topic_locked(topic, error);
        if (t == nullptr) {
            // error set by topic_locked
        } else if (auto* publisher = d.participant->create_publisher(fdds::PUBLISHER_QOS_DEFAULT)) {
            fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
            apply_command_bus_qos(qos);
            // Back-pressure: a write into a full history blocks this long, then fails.
            qos.reliability().max_blocking_time = to_duration(d.settle);
            qos.data_sharing().off();
            // Readers acknowledge only on a heartbeat, and a sample a full reader
            // rejected is resent only after one: the default 3 s period would hold
            // a settling publish or a flood for seconds. Sent only while unacked.
            qos.reliable_writer_qos().times.heartbeatPeriod = to_duration(std::chrono::milliseconds(50));

            auto w = std::make_unique<Impl::Writer>();
            w->owner = &d;
            w->publisher = publisher;
            w->writer = publisher->create_datawriter(
                t, qos, w.get(), fdds::StatusMask::publication_matched() << fdds::StatusMask::offered_incompatible_qos());
            if (w->writer == nullptr) {
                d.participant->delete_publisher(publisher);
                error = "krellix: create_datawriter failed for topic " + topic;
            } else {
                w->created = Clock::now();
                d.writers.emplace(topic, std::move(w));
            }
        } else {
            error = "krellix: create_publisher failed for topic " + topic;
        }
    }
    if (!error.empty()) {
        d.log(error);
    }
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
    const bool dest_filter = parse_dest_equality(filter_expression, filter_parameters, dest);
    if (!filter_expression.empty() && !dest_filter) {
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
            fdds::ContentFilteredTopic* cft =
                dest_filter ? d.participant->create_contentfilteredtopic(name, t, filter_expression, filter_parameters,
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
            subscriber = d.participant->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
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
            s->subscriber = subscriber;
            s->reader = subscriber->create_datareader(
                description, qos, s.get(), fdds::StatusMask::data_available() << fdds::StatusMask::requested_incompatible_qos());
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
        d.log(error);
    }
}

void Krellix::publish(std::string topic, std::string source, std::string dest, std::string message_type,
                      const void* data, uint64_t size, std::string extra1, std::string extra2)
{
    Impl& d = *impl_;
    if (size > kMaxPayload) {
        d.log("krellix: publish on topic " + topic + " refused: payload of " + std::to_string(size) +
              " octets exceeds " + std::to_string(kMaxPayload));
        return;
    }
    if (size > 0 && data == nullptr) {
        d.log("krellix: publish on topic " + topic + " refused: null data with size " + std::to_string(size));
        return;
    }
    for (const std::string* s : {&source, &dest, &message_type, &extra1, &extra2}) {
        if (s->size() > kMaxString) {
            d.log("krellix: publish on topic " + topic + " refused: a string field exceeds " +
                  std::to_string(kMaxString) + " characters");
            return;
        }
    }
    Impl::Writer* w = nullptr;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        auto it = d.writers.find(topic);
        if (it != d.writers.end()) {
            w = it->second.get();
        }
    }
    if (w == nullptr) {
        d.log("krellix: publish on topic " + topic + " without create_pub: message dropped");
        return;
    }

    krellix::BusMessage msg;
    msg.source(std::move(source));
    msg.dest(std::move(dest));
    msg.message_type(std::move(message_type));
    const auto* bytes = static_cast<const uint8_t*>(data);
    msg.payload().assign(bytes, bytes + size);
    msg.extra1(std::move(extra1));
    msg.extra2(std::move(extra2));

    // Right after creation a writer has usually not discovered its readers yet
    // (typically 80 ms, up to about a second on loopback): writing at once would
    // reach nobody, as the topic is volatile.
    const auto window_end = w->created + d.settle;
    const bool settling = Clock::now() < window_end;
    if (settling) {
        std::unique_lock<std::mutex> lock(d.match_mutex);
        const bool remote = d.match_cv.wait_until(
            lock, window_end, [&] { return d.remote_reader_for_locked(*w, msg.dest()) || d.stopping; });
        lock.unlock();
        if (!remote && !d.stopping) {
            d.log("krellix: no reader on topic " + topic + " after " + std::to_string(d.settle.count()) +
                  " ms: message sent to nobody");
        }
    }
    // Fast DDS 2.9 sometimes fails a write into a full KEEP_ALL history as soon
    // as acknowledgments free room, instead of taking the room: retry until the
    // blocking bound. A failed write adds nothing, so a retry never duplicates.
    const auto block_end = Clock::now() + d.settle;
    bool written = w->writer->write(&msg);
    while (!written && Clock::now() < block_end && !d.stopping) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        written = w->writer->write(&msg);
    }
    if (!written) {
        d.log("krellix: write failed on topic " + topic + " (history full for " + std::to_string(d.settle.count()) +
              " ms, or writer error)");
        return;
    }
    if (settling) {
        const auto now = Clock::now();
        if (now < window_end) {
            // A timeout only means the window is over.
            w->writer->wait_for_acknowledgments(to_duration(window_end - now));
        }
    }
}
