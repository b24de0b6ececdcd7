// The wire form of a message is the bus's, whichever Fast DDS the library is
// built on: the same message gives the same octets (XCDR1, plain CDR of a
// final type) with the type support of Fast DDS 2.9 (fastddsgen 2.3) and of
// 3.1 (fastddsgen 4), a sample in either byte order reads back whole, and the
// destination filter finds its dest in both, in XCDR2 too (what a writer that
// offers XCDR2 alone sends; read whole on 3.1). A library reader takes a
// sample in each encapsulation its type support reads and drops the others,
// and the process lives on. The tables are fixed: they are what peers of every
// release send and read.
#include "Krellix.h"

#include "BusMessageType.h"
#include "Destinations.h"
#include "FastDds.h"

#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fdds = eprosima::fastdds::dds;
using krellix_detail::kOk;
using krellix_detail::ok;
using krellix_detail::SerializedPayload;

struct Message {
    std::string source, dest, message_type;
    std::vector<uint8_t> payload;
    std::string extra1, extra2;
};

}  // namespace

struct WireCase {
    const char* name;
    Message message;
    std::vector<uint8_t> little;  // encapsulation CDR_LE (00 01), as the library's writers send here
    std::vector<uint8_t> big;     // CDR_BE (00 00), as a big-endian peer sends
};

namespace {

// Strings: a 4-aligned uint32 length counting the NUL, then the octets and the
// NUL; the octet sequence: its uint32 length and the octets; alignment counts
// from after the 4-octet encapsulation; no padding after the last field.
const WireCase kCases[] = {
    {"AllFields",
     {"Quenta_Node", "Tavik", "cmd", {1, 2, 3}, "", "x"},
     {0x00, 0x01, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x51, 0x75, 0x65, 0x6E, 0x74, 0x61, 0x5F, 0x4E,
      0x6F, 0x64, 0x65, 0x00, 0x06, 0x00, 0x00, 0x00, 0x54, 0x61, 0x76, 0x69, 0x6B, 0x00, 0x00, 0x00,
      0x04, 0x00, 0x00, 0x00, 0x63, 0x6D, 0x64, 0x00, 0x03, 0x00, 0x00, 0x00, 0x01, 0x02, 0x03, 0x00,
      0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x78, 0x00},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x51, 0x75, 0x65, 0x6E, 0x74, 0x61, 0x5F, 0x4E,
      0x6F, 0x64, 0x65, 0x00, 0x00, 0x00, 0x00, 0x06, 0x54, 0x61, 0x76, 0x69, 0x6B, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x04, 0x63, 0x6D, 0x64, 0x00, 0x00, 0x00, 0x00, 0x03, 0x01, 0x02, 0x03, 0x00,
      0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x78, 0x00}},
    {"EmptyFieldsAndPayload",
     {"", "Quenta_Node", "", {}, "e1", ""},
     {0x00, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x51, 0x75,
      0x65, 0x6E, 0x74, 0x61, 0x5F, 0x4E, 0x6F, 0x64, 0x65, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x65, 0x31, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00},
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x51, 0x75,
      0x65, 0x6E, 0x74, 0x61, 0x5F, 0x4E, 0x6F, 0x64, 0x65, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x65, 0x31, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
};

krellix::BusMessage bus_message(const Message& m)
{
    krellix::BusMessage b;
    b.source(m.source);
    b.dest(m.dest);
    b.message_type(m.message_type);
    b.payload(m.payload);
    b.extra1(m.extra1);
    b.extra2(m.extra2);
    return b;
}

void expect_message(const krellix::BusMessage& b, const Message& m)
{
    EXPECT_EQ(b.source(), m.source);
    EXPECT_EQ(b.dest(), m.dest);
    EXPECT_EQ(b.message_type(), m.message_type);
    EXPECT_EQ(b.payload(), m.payload);
    EXPECT_EQ(b.extra1(), m.extra1);
    EXPECT_EQ(b.extra2(), m.extra2);
}

std::string hex(const uint8_t* data, size_t size)
{
    std::string s;
    char octet[4];
    for (size_t i = 0; i < size; ++i) {
        std::snprintf(octet, sizeof octet, "%02X ", data[i]);
        s += octet;
    }
    return s;
}

SerializedPayload payload_of(const std::vector<uint8_t>& octets)
{
    SerializedPayload p(static_cast<uint32_t>(octets.size()));
    std::memcpy(p.data, octets.data(), octets.size());
    p.length = static_cast<uint32_t>(octets.size());
    return p;
}

class Wire : public ::testing::TestWithParam<WireCase> { };

}  // namespace

void PrintTo(const WireCase& c, std::ostream* os)
{
    *os << c.name;
}

namespace {

}  // namespace

TEST_P(Wire, TheTypeSupportWritesTheTableAndReadsBothByteOrders)
{
    const WireCase& c = GetParam();
    krellix::BusMessagePubSubType type;
    krellix::BusMessage message = bus_message(c.message);

    SerializedPayload written(static_cast<uint32_t>(c.little.size() + 64));
    ASSERT_TRUE(krellix_detail::serialize_sample(type, &message, written));
    EXPECT_EQ(hex(written.data, written.length), hex(c.little.data(), c.little.size()));

    for (const auto* octets : {&c.little, &c.big}) {
        SerializedPayload p = payload_of(*octets);
        krellix::BusMessage read;
        ASSERT_TRUE(krellix_detail::deserialize_sample(type, p, &read)) << hex(octets->data(), octets->size());
        expect_message(read, c.message);

        const char* dest = nullptr;
        uint32_t dest_size = 0;
        ASSERT_EQ(krellix_detail::read_dest(octets->data(), static_cast<uint32_t>(octets->size()), dest, dest_size),
                  krellix_detail::DestRead::found);
        EXPECT_EQ(std::string(dest, dest_size), c.message.dest);
    }
}

namespace {

// The table in XCDR2 plain (PLAIN_CDR2), as a writer that offers XCDR2 alone
// sends it (a Cyclone DDS ground segment's may). For this @final type of
// strings and an octet sequence XCDR2 is XCDR1 after the encapsulation: its
// alignment is at most 4, and it puts no delimiter before a final struct nor
// before a sequence of octets. Only the encapsulation identifier differs.
struct Xcdr2Row {
    const char* name;
    uint8_t id;   // second octet of the encapsulation
    bool little;  // the table's column it takes the rest from
};
const Xcdr2Row kXcdr2Rows[] = {{"PLAIN_CDR2_LE", 0x07, true}, {"PLAIN_CDR2_BE", 0x06, false}};

std::vector<uint8_t> in_xcdr2(const WireCase& c, const Xcdr2Row& row)
{
    std::vector<uint8_t> octets = row.little ? c.little : c.big;
    octets[1] = row.id;
    return octets;
}

}  // namespace

TEST_P(Wire, TheDestinationFilterReadsTheTableInXcdr2)
{
    const WireCase& c = GetParam();
    for (const Xcdr2Row& row : kXcdr2Rows) {
        const std::vector<uint8_t> octets = in_xcdr2(c, row);
        const char* dest = nullptr;
        uint32_t dest_size = 0;
        ASSERT_EQ(krellix_detail::read_dest(octets.data(), static_cast<uint32_t>(octets.size()), dest, dest_size),
                  krellix_detail::DestRead::found)
            << row.name;
        EXPECT_EQ(std::string(dest, dest_size), c.message.dest) << row.name;
    }
}

#if KRELLIX_FASTDDS_MAJOR >= 3
// Fast DDS 3.1's readers take XCDR2 too (FastDds.h, reader_representations):
// its type support writes exactly these octets and reads both byte orders
// whole. (2.9's readers take XCDR1 only, and its Fast CDR 1.0 reads no XCDR2
// encapsulation: such a writer is refused there, see tests/interop.)
TEST_P(Wire, TheTypeSupportWritesAndReadsTheTableInXcdr2)
{
    const WireCase& c = GetParam();
    krellix::BusMessagePubSubType type;
    krellix::BusMessage message = bus_message(c.message);

    SerializedPayload written(static_cast<uint32_t>(c.little.size() + 64));
    ASSERT_TRUE(type.serialize(&message, written, fdds::XCDR2_DATA_REPRESENTATION));
    const std::vector<uint8_t> little = in_xcdr2(c, kXcdr2Rows[0]);
    EXPECT_EQ(hex(written.data, written.length), hex(little.data(), little.size()));

    for (const Xcdr2Row& row : kXcdr2Rows) {
        SerializedPayload p = payload_of(in_xcdr2(c, row));
        krellix::BusMessage read;
        ASSERT_TRUE(krellix_detail::deserialize_sample(type, p, &read)) << row.name;
        expect_message(read, c.message);
    }
}
#endif

namespace {

// The bus's type, keeping the octets of every sample it reads: what a
// library writer put on the wire.
class OctetKeepingType : public krellix::BusMessagePubSubType {
public:
#if KRELLIX_FASTDDS_MAJOR == 2
    bool deserialize(SerializedPayload* payload, void* data) override
    {
        keep(*payload);
        return krellix::BusMessagePubSubType::deserialize(payload, data);
    }
#else
    bool deserialize(SerializedPayload& payload, void* data) override
    {
        keep(payload);
        return krellix::BusMessagePubSubType::deserialize(payload, data);
    }
#endif

    std::vector<std::vector<uint8_t>> kept()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return kept_;
    }

private:
    void keep(const SerializedPayload& payload)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kept_.emplace_back(payload.data, payload.data + payload.length);
    }

    std::mutex mutex_;
    std::vector<std::vector<uint8_t>> kept_;
};

}  // namespace

TEST_P(Wire, ALibraryWriterSendsTheTable)
{
    const WireCase& c = GetParam();
    const std::string topic = std::string("Wire") + c.name;
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    Krellix bus(0, 3000, "krellix-wire-writer", [](const std::string&) {});
    bus.create_pub(topic);

    // A plain Fast DDS reader of the destination, as a peer built on either
    // release has.
    fdds::DomainParticipant* peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(peer, nullptr);
    auto* keeping = new OctetKeepingType();
    fdds::TypeSupport type(keeping);
    ASSERT_EQ(type.register_type(peer), kOk);
    fdds::Topic* t = peer->create_topic(topic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::SubscriberQos in_dest = fdds::SUBSCRIBER_QOS_DEFAULT;
    in_dest.partition().push_back(c.message.dest.c_str());
    fdds::Subscriber* subscriber = peer->create_subscriber(in_dest);
    fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    fdds::DataReader* reader = subscriber != nullptr ? subscriber->create_datareader(t, qos) : nullptr;
    ASSERT_NE(reader, nullptr);

    ASSERT_TRUE(bus.wait_for_reader(topic, c.message.dest, 10000));
    const Message& m = c.message;
    ASSERT_EQ(bus.try_publish(topic, m.source, m.dest, m.message_type, m.payload.data(), m.payload.size(), m.extra1,
                              m.extra2),
              Krellix::Published::written);

    krellix::BusMessage read;
    fdds::SampleInfo info;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool taken = false;
    while (!taken && std::chrono::steady_clock::now() < until) {
        taken = ok(reader->take_next_sample(&read, &info)) && info.valid_data;
        if (!taken) {
            reader->wait_for_unread_message(krellix_detail::to_duration(std::chrono::milliseconds(100)));
        }
    }
    ASSERT_TRUE(taken);
    expect_message(read, m);
    // The sample as it travels: the table, then zeros up to a multiple of 4
    // (a serialized payload in a DATA submessage is 4-aligned).
    std::vector<uint8_t> on_wire = c.little;
    on_wire.resize((on_wire.size() + 3) & ~size_t{3}, 0x00);
    const auto kept = keeping->kept();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(hex(kept[0].data(), kept[0].size()), hex(on_wire.data(), on_wire.size()));

    peer->delete_contained_entities();
    factory->delete_participant(peer);
}

INSTANTIATE_TEST_SUITE_P(Table, Wire, ::testing::ValuesIn(kCases), [](const auto& info) { return info.param.name; });

namespace {

// The bus's type with the octets a test gives in place of the sample's: what
// a peer on any DDS implementation may put on the wire.
class OctetSendingType : public krellix::BusMessagePubSubType {
public:
    void next(std::vector<uint8_t> octets)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        octets_ = std::move(octets);
    }

#if KRELLIX_FASTDDS_MAJOR == 2
    bool serialize(void*, SerializedPayload* payload) override { return put(*payload); }
#else
    bool serialize(const void* const, SerializedPayload& payload, fdds::DataRepresentationId_t) override
    {
        return put(payload);
    }
#endif

private:
    // The sample written is the table's own message: the payload is sized for it.
    bool put(SerializedPayload& payload)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (octets_.size() > payload.max_size) {
            return false;
        }
        std::memcpy(payload.data, octets_.data(), octets_.size());
        payload.length = static_cast<uint32_t>(octets_.size());
        return true;
    }

    std::mutex mutex_;
    std::vector<uint8_t> octets_;
};

class MatchCounter : public fdds::DataWriterListener {
public:
    void on_publication_matched(fdds::DataWriter*, const fdds::PublicationMatchedStatus& status) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        matched = status.current_count;
        changed.notify_all();
    }
    std::mutex mutex;
    std::condition_variable changed;
    int32_t matched = 0;
};

// A sample in each encapsulation, after the table's octets; whether a library
// reader takes it. Fast CDR 1.0 (Fast DDS 2.9) reads no XCDR2, and neither
// version reads an identifier that no encoding has (0x10): such a sample is
// dropped, and the process lives on (2.9's type support throws on it).
struct EncapsulationRow {
    const char* name;
    uint8_t id;
    bool taken;
};
const EncapsulationRow kEncapsulationRows[] = {
    {"CDR_LE", 0x01, true},
    {"CDR_BE", 0x00, true},
    {"PLAIN_CDR2_LE", 0x07, KRELLIX_FASTDDS_MAJOR >= 3},
    {"PLAIN_CDR2_BE", 0x06, KRELLIX_FASTDDS_MAJOR >= 3},
    {"unknown 0x10", 0x10, false},
    {"unknown 0x11", 0x11, false},
};

}  // namespace

TEST(WireEncapsulations, ALibraryReaderTakesWhatItsTypeSupportReadsAndDropsTheRest)
{
    const WireCase& c = kCases[0];
    const std::string topic = "WireEncapsulations";
    std::mutex mutex;
    std::condition_variable delivered;
    std::map<std::string, int> taken;  // by subscription
    std::vector<std::string> mismatches;
    auto handler_of = [&](const std::string& subscription) {
        return [&, subscription](std::string source, std::string dest, std::string message_type, std::string extra1,
                                 std::string extra2, std::vector<uint8_t>& payload) {
            std::lock_guard<std::mutex> lock(mutex);
            const Message& m = c.message;
            if (source != m.source || dest != m.dest || message_type != m.message_type || extra1 != m.extra1 ||
                extra2 != m.extra2 || payload != m.payload) {
                mismatches.push_back(subscription);
            }
            ++taken[subscription];
            delivered.notify_all();
        };
    };
    // One reader with the destination filter (read on the octets), one
    // without (every sample goes to the type support).
    Krellix bus(0, 3000, "krellix-wire-reader", [](const std::string&) {});
    bus.create_sub(topic, handler_of("filtered"), "dest = '" + c.message.dest + "'", {});
    bus.create_sub(topic, handler_of("unfiltered"), "", {});

    auto* factory = fdds::DomainParticipantFactory::get_instance();
    fdds::DomainParticipant* peer = factory->create_participant(0, fdds::PARTICIPANT_QOS_DEFAULT);
    ASSERT_NE(peer, nullptr);
    auto* sending = new OctetSendingType();
    fdds::TypeSupport type(sending);
    ASSERT_EQ(type.register_type(peer), kOk);
    fdds::Topic* t = peer->create_topic(topic, type.get_type_name(), fdds::TOPIC_QOS_DEFAULT);
    fdds::PublisherQos in_dest = fdds::PUBLISHER_QOS_DEFAULT;
    in_dest.partition().push_back(c.message.dest.c_str());
    fdds::Publisher* publisher = t != nullptr ? peer->create_publisher(in_dest) : nullptr;
    ASSERT_NE(publisher, nullptr);
    fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
    qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
    qos.history().kind = fdds::KEEP_ALL_HISTORY_QOS;
    MatchCounter matches;
    fdds::DataWriter* writer = publisher->create_datawriter(t, qos, &matches);
    ASSERT_NE(writer, nullptr);
    {
        std::unique_lock<std::mutex> lock(matches.mutex);
        ASSERT_TRUE(matches.changed.wait_for(lock, std::chrono::seconds(10), [&] { return matches.matched == 2; }));
    }

    krellix::BusMessage message = bus_message(c.message);
    int expected = 0;
    auto send = [&](const std::vector<uint8_t>& octets) {
        sending->next(octets);
        ASSERT_TRUE(krellix_detail::write_sample(*writer, &message)) << hex(octets.data(), octets.size());
    };
    for (const EncapsulationRow& row : kEncapsulationRows) {
        std::vector<uint8_t> octets = (row.id & 0x01) != 0 ? c.little : c.big;
        octets[1] = row.id;
        send(octets);
        expected += row.taken ? 1 : 0;
    }
    // Samples of one writer are delivered in order: once this last one is
    // taken, every row before it has been taken or dropped.
    send(c.little);
    ++expected;
    {
        std::unique_lock<std::mutex> lock(mutex);
        delivered.wait_for(lock, std::chrono::seconds(10),
                           [&] { return taken["filtered"] >= expected && taken["unfiltered"] >= expected; });
        EXPECT_EQ(taken["filtered"], expected);
        EXPECT_EQ(taken["unfiltered"], expected);
        EXPECT_TRUE(mismatches.empty());
    }

    peer->delete_contained_entities();
    factory->delete_participant(peer);
}
