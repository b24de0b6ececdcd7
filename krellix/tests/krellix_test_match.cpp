// Remote endpoints that cannot be matched are reported once each, with the
// policy and the remote participant: real Fast DDS endpoints with a QoS the
// bus does not offer or accept, and one of another type, on a Krellix topic;
// and what a reader that joins a keep-latest writer late is sent.
#include "Krellix.h"

#include "BusMessageType.h"
#include "FastDds.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace rtps = krellix_detail::rtps;
using krellix_detail::kOk;
using krellix_detail::ok;
using namespace std::chrono_literals;

// Only announced, never written: discovery needs the name alone. The one
// Fast DDS type of the tests, in the terms of each version's TopicDataType.
class NamedType : public fdds::TopicDataType {
public:
#if KRELLIX_FASTDDS_MAJOR == 2
    explicit NamedType(const char* name)
    {
        setName(name);
        m_typeSize = 8;
        m_isGetKeyDefined = false;
        auto_fill_type_information(false);
        auto_fill_type_object(false);
    }
    bool serialize(void*, rtps::SerializedPayload_t*) override { return false; }
    bool deserialize(rtps::SerializedPayload_t*, void*) override { return false; }
    std::function<uint32_t()> getSerializedSizeProvider(void*) override
    {
        return [] { return 8u; };
    }
    void* createData() override { return new char[8]; }
    void deleteData(void* data) override { delete[] static_cast<char*>(data); }
    bool getKey(void*, rtps::InstanceHandle_t*, bool) override { return false; }
#else
    explicit NamedType(const char* name)
    {
        set_name(name);
        max_serialized_type_size = 8;
        is_compute_key_provided = false;
    }
    bool serialize(const void* const, rtps::SerializedPayload_t&, fdds::DataRepresentationId_t) override
    {
        return false;
    }
    bool deserialize(rtps::SerializedPayload_t&, void*) override { return false; }
    uint32_t calculate_serialized_size(const void* const, fdds::DataRepresentationId_t) override { return 8; }
    void* create_data() override { return new char[8]; }
    void delete_data(void* data) override { delete[] static_cast<char*>(data); }
    bool compute_key(rtps::SerializedPayload_t&, rtps::InstanceHandle_t&, bool) override { return false; }
    bool compute_key(const void* const, rtps::InstanceHandle_t&, bool) override { return false; }
#endif
};

class Journal {
public:
    Krellix::LogSink sink()
    {
        return [this](const std::string& line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.push_back(line);
            changed_.notify_all();
        };
    }
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            n += l.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    bool wait_for(const std::string& part, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] {
            for (const auto& l : lines_) {
                if (l.find(part) != std::string::npos) {
                    return true;
                }
            }
            return false;
        });
    }
    std::string all()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string s;
        for (const auto& l : lines_) {
            s += l + "\n";
        }
        return s;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

std::string text(const rtps::GUID_t& guid)
{
    std::ostringstream s;
    s << guid;
    return s.str();
}

std::string text(const rtps::GuidPrefix_t& prefix)
{
    std::ostringstream s;
    s << prefix;
    return s.str();
}

TEST(KrellixMatchReport, EveryUnmatchableRemoteEndpointIsReportedOnceWithPolicyAndParticipant)
{
    Journal journal;
    Krellix bus(0, 3000, "krellix-match-bus", journal.sink());
    bus.create_pub("MatchTopic", Krellix::Flow::back_pressure, "");  // its writer in no partition, now
    bus.create_sub("MatchTopic",
                   [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {},
                   "dest = 'x'", {});

    auto* factory = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipant* peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(peer, nullptr);
    // One topic name carries one type in a participant: the stranger has its own.
    fdds::DomainParticipant* stranger_peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(stranger_peer, nullptr);
    fdds::TypeSupport bus_type(new NamedType("krellix::BusMessage"));
    fdds::TypeSupport other_type(new NamedType("other::Message"));
    ASSERT_EQ(bus_type.register_type(peer), kOk);
    ASSERT_EQ(other_type.register_type(stranger_peer), kOk);
    fdds::Topic* topic = peer->create_topic("MatchTopic", "krellix::BusMessage", fdds::TOPIC_QOS_DEFAULT);
    fdds::Topic* other_topic = stranger_peer->create_topic("MatchTopic", "other::Message", fdds::TOPIC_QOS_DEFAULT);
    ASSERT_NE(topic, nullptr);
    ASSERT_NE(other_topic, nullptr);
    // Writers in the partition of the bus reader's destination, readers in
    // none (where the bus writer for no destination is), so that each
    // endpoint below fails on the one cause it shows.
    fdds::PublisherQos to_x = fdds::PUBLISHER_QOS_DEFAULT;
    to_x.partition().push_back("x");
    fdds::Publisher* publisher = peer->create_publisher(to_x);
    fdds::Subscriber* subscriber = peer->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT);
    fdds::Publisher* stranger_publisher = stranger_peer->create_publisher(to_x);
    fdds::Publisher* unaddressed_publisher = peer->create_publisher(fdds::PUBLISHER_QOS_DEFAULT);

    // A reader asking for history the bus's volatile writer does not keep.
    fdds::DataReaderQos late_joiner = fdds::DATAREADER_QOS_DEFAULT;
    late_joiner.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    late_joiner.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    fdds::DataReader* reader = subscriber->create_datareader(topic, late_joiner);
    // A best-effort writer to the bus's reliable reader.
    fdds::DataWriterQos lossy = fdds::DATAWRITER_QOS_DEFAULT;
    lossy.reliability().kind = fdds::BEST_EFFORT_RELIABILITY_QOS;
    fdds::DataWriter* writer = publisher->create_datawriter(topic, lossy);
    // A writer of another type on the bus's topic.
    fdds::DataWriter* stranger = stranger_publisher->create_datawriter(other_topic, fdds::DATAWRITER_QOS_DEFAULT);
    // A writer in no partition, where no bus reader is.
    fdds::DataWriterQos reliable = fdds::DATAWRITER_QOS_DEFAULT;
    reliable.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    fdds::DataWriter* unaddressed = unaddressed_publisher->create_datawriter(topic, reliable);
    ASSERT_TRUE(reader != nullptr && writer != nullptr && stranger != nullptr && unaddressed != nullptr);

    auto on_topic = [](fdds::DomainParticipant* p) {
        return " of participant " + text(p->guid().guidPrefix) + " on topic MatchTopic not matched: ";
    };
    const std::vector<std::string> expected = {
        "krellix: remote reader " + text(reader->guid()) + on_topic(peer) +
            "DURABILITY (this writer offers less than the remote reader requests)",
        "krellix: remote writer " + text(writer->guid()) + on_topic(peer) +
            "RELIABILITY (the remote writer offers less than this reader requests)",
        "krellix: remote writer " + text(stranger->guid()) + on_topic(stranger_peer) +
            "TYPE (type other::Message, not krellix::BusMessage)",
        "krellix: remote writer " + text(unaddressed->guid()) + on_topic(peer) +
            "PARTITION (in no partition; this participant's readers are in \"x\", the partitions named after the "
            "destinations)",
    };
    for (const auto& line : expected) {
        EXPECT_TRUE(journal.wait_for(line, 10s)) << line << "\n--- journal:\n" << journal.all();
    }

    // Announced again (new user data): paired again, not reported again. A
    // further endpoint, announced after them, marks that the bus has seen it.
    fdds::DataReaderQos changed = reader->get_qos();
    changed.user_data().data_vec({1});
    ASSERT_EQ(reader->set_qos(changed), kOk);
    fdds::DataWriterQos changed_writer = writer->get_qos();
    changed_writer.user_data().data_vec({1});
    ASSERT_EQ(writer->set_qos(changed_writer), kOk);
    fdds::DataWriter* marker = publisher->create_datawriter(topic, lossy);
    ASSERT_NE(marker, nullptr);
    EXPECT_TRUE(journal.wait_for("krellix: remote writer " + text(marker->guid()), 10s)) << journal.all();
    for (const auto& line : expected) {
        EXPECT_EQ(journal.count(line), 1) << line << "\n--- journal:\n" << journal.all();
    }
    EXPECT_EQ(journal.count("not matched"), 5) << journal.all();

    for (fdds::DomainParticipant* p : {peer, stranger_peer}) {
        p->delete_contained_entities();
        factory->delete_participant(p);
    }
}

// A reader that joins a keep-latest writer (as the service's replies have)
// after it published, with each durability a peer may ask. Fast DDS 2.9's
// keep-latest writers are transient-local (the library's workaround of 2.9's
// stall, FastDds.h): a transient-local reader is sent the messages from
// before it, a volatile one none. On 3.1 they are volatile: neither is sent
// any, and a transient-local reader is not matched, reported once.
struct LateJoiner {
    const char* name;
    fdds::DurabilityQosPolicyKind durability;
    bool matched;       // on this build
    bool history_sent;  // the messages from before it, on this build
};

constexpr bool kOn29 = KRELLIX_FASTDDS_MAJOR == 2;
const LateJoiner kLateJoiners[] = {
    {"Volatile", fdds::VOLATILE_DURABILITY_QOS, true, false},
    {"TransientLocal", fdds::TRANSIENT_LOCAL_DURABILITY_QOS, kOn29, kOn29},
};

class LatestHistory : public ::testing::TestWithParam<LateJoiner> { };

TEST_P(LatestHistory, AReaderJoiningLateIsSentWhatTheWritersDurabilityKeeps)
{
    const LateJoiner& c = GetParam();
    const std::string topic = std::string("LatestHistory") + c.name;
    const std::string dest = "History_Node";
    constexpr int kBefore = 10;
    Journal journal;
    Krellix bus(0, 3000, "krellix-latest-history", journal.sink());
    bus.create_pub(topic, Krellix::Flow::latest, dest);
    for (int i = 0; i < kBefore; ++i) {
        ASSERT_EQ(bus.try_publish(topic, "Quenta_Node", dest, "before", nullptr, 0, "", ""),
                  Krellix::Published::written);
    }

    auto* factory = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipant* peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(peer, nullptr);
    fdds::TypeSupport type(new krellix::BusMessagePubSubType());
    ASSERT_EQ(type.register_type(peer), kOk);
    fdds::Topic* t = peer->create_topic(topic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::SubscriberQos in_dest = fdds::SUBSCRIBER_QOS_DEFAULT;
    in_dest.partition().push_back(dest.c_str());
    fdds::Subscriber* subscriber = peer->create_subscriber(in_dest);
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.durability().kind = c.durability;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    fdds::DataReader* reader = t != nullptr && subscriber != nullptr ? subscriber->create_datareader(t, qos) : nullptr;
    ASSERT_NE(reader, nullptr);

    if (c.matched) {
        ASSERT_TRUE(bus.wait_for_reader(topic, dest, 10000)) << journal.all();
    } else {
        const std::string refused = "krellix: remote reader " + text(reader->guid()) + " of participant " +
            text(peer->guid().guidPrefix) + " on topic " + topic +
            " not matched: DURABILITY (this writer offers less than the remote reader requests)";
        ASSERT_TRUE(journal.wait_for(refused, 10s)) << journal.all();
        EXPECT_EQ(journal.count(refused), 1) << journal.all();
    }
    ASSERT_EQ(bus.try_publish(topic, "Quenta_Node", dest, "after", nullptr, 0, "", ""), Krellix::Published::written);
    ASSERT_TRUE(bus.wait_acknowledged(topic, dest, 10000));

    // What arrived, in order; "after" last once it came.
    std::vector<std::string> got;
    const auto until = std::chrono::steady_clock::now() + (c.matched ? 10s : 0s);
    do {
        krellix::BusMessage read;
        fdds::SampleInfo info;
        while (ok(reader->take_next_sample(&read, &info))) {
            if (info.valid_data) {
                got.push_back(read.message_type());
            }
        }
        if (!got.empty() && got.back() == "after") {
            break;
        }
        reader->wait_for_unread_message(krellix_detail::to_duration(std::chrono::milliseconds(100)));
    } while (std::chrono::steady_clock::now() < until);
    std::vector<std::string> expected;
    if (c.history_sent) {
        expected.assign(kBefore, "before");
    }
    if (c.matched) {
        expected.push_back("after");
    }
    EXPECT_EQ(got, expected);

    peer->delete_contained_entities();
    factory->delete_participant(peer);
}

INSTANTIATE_TEST_SUITE_P(Durabilities, LatestHistory, ::testing::ValuesIn(kLateJoiners),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
