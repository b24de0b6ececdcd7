// Fast DDS 3.1 (Debian 13) behind FastDds.h.
#include "FastDds.h"

#include "BusMessageType.h"
#include "BusMessageTypeObjectSupport.hpp"

#include <fastdds/LibrarySettings.hpp>
#include <fastdds/dds/builtin/topic/PublicationBuiltinTopicData.hpp>
#include <fastdds/dds/builtin/topic/SubscriptionBuiltinTopicData.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>

#include <cstdlib>
#include <mutex>

#include <unistd.h>

namespace krellix_detail {

namespace {

template <typename Data>
DiscoveredEndpoint common_of(const Data& data)
{
    DiscoveredEndpoint e;
    e.guid = data.guid;
    e.topic = data.topic_name.to_string();
    e.type_name = data.type_name.to_string();
    e.partitions = data.partition.names();
    e.durability = data.durability.kind;
    e.representations = data.representation.m_value;
    e.shared_ownership = data.ownership.kind == fdds::SHARED_OWNERSHIP_QOS;
    e.infinite_deadline = data.deadline.period == infinite();
    e.automatic_infinite_liveliness =
        data.liveliness.kind == fdds::AUTOMATIC_LIVELINESS_QOS && data.liveliness.lease_duration == infinite();
    e.positive_acks = !data.disable_positive_acks.enabled;
    return e;
}

class Listener : public fdds::DomainParticipantListener {
public:
    explicit Listener(DiscoveryEvents events) : events_(std::move(events)) { }

    void on_data_reader_discovery(fdds::DomainParticipant*, rtps::ReaderDiscoveryStatus reason,
                                  const fdds::SubscriptionBuiltinTopicData& info, bool&) override
    {
        switch (reason) {
        case rtps::ReaderDiscoveryStatus::DISCOVERED_READER:
        case rtps::ReaderDiscoveryStatus::CHANGED_QOS_READER: {
            DiscoveredEndpoint e = common_of(info);
            e.filter_expression = info.content_filter.filter_expression;
            for (const auto& p : info.content_filter.expression_parameters) {
                e.filter_parameters.emplace_back(p.c_str());
            }
            e.forces_type_validation = info.type_consistency.m_force_type_validation;
            events_.reader_found(e);
            break;
        }
        case rtps::ReaderDiscoveryStatus::REMOVED_READER:
            events_.removed(true, info.guid);
            break;
        case rtps::ReaderDiscoveryStatus::IGNORED_READER:
            break;  // 3.x only: an endpoint this participant was told to ignore
        }
    }

    void on_data_writer_discovery(fdds::DomainParticipant*, rtps::WriterDiscoveryStatus reason,
                                  const fdds::PublicationBuiltinTopicData& info, bool&) override
    {
        switch (reason) {
        case rtps::WriterDiscoveryStatus::DISCOVERED_WRITER:
        case rtps::WriterDiscoveryStatus::CHANGED_QOS_WRITER:
            events_.writer_found(common_of(info));
            break;
        case rtps::WriterDiscoveryStatus::REMOVED_WRITER:
            events_.removed(false, info.guid);
            break;
        case rtps::WriterDiscoveryStatus::IGNORED_WRITER:
            break;
        }
    }

private:
    const DiscoveryEvents events_;
};

// Endpoints announce no type information and are matched on the type name,
// as on Fast DDS 2.9. With the XTypes type information (PID 0x0075) that the
// generated type fills as it registers, a Cyclone DDS peer (0.10.2, 0.10.5)
// does not match the type identifiers its idlc gives the same IDL, so it
// fetches the type through the type lookup service before it matches any
// of the service's endpoints, and it asks once per type, never again: when
// that request or its answer is lost, the ground segment is never matched
// (4 of 20 rounds between a 3.1 service and a 0.10.2 peer in two network
// namespaces, 0 of 100 with none announced). The SQL content filter finds
// the type in the registry (register_type_object), which the override below
// leaves untouched.
class BusMessageType : public krellix::BusMessagePubSubType {
public:
    void register_type_object_representation() override { }
};

bool readable(const char* path)
{
    return ::access(path, R_OK) == 0;
}

}  // namespace

std::unique_ptr<fdds::DomainParticipantListener> discovery_listener(DiscoveryEvents events)
{
    return std::make_unique<Listener>(std::move(events));
}

// Fast DDS 3 reads FASTDDS_DEFAULT_PROFILES_FILE, or else
// DEFAULT_FASTDDS_PROFILES.xml in the working directory. Where neither is
// there, the names Fast DDS 2.9 read (FASTRTPS_DEFAULT_PROFILES_FILE, then
// DEFAULT_FASTRTPS_PROFILES.xml) are loaded, once per process as Fast DDS
// loads its own: an operator's unit file or working directory made for the
// Debian 12 service keeps working after the upgrade.
void load_profiles(const std::function<void(const std::string&)>& log)
{
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    if (!ok(factory->load_profiles())) {
        log("krellix: loading XML profiles failed");
    }
    static std::once_flag old_names;
    std::call_once(old_names, [&] {
        const char* current = std::getenv("FASTDDS_DEFAULT_PROFILES_FILE");
        if ((current != nullptr && *current != '\0') || readable("DEFAULT_FASTDDS_PROFILES.xml")) {
            return;
        }
        const char* old = std::getenv("FASTRTPS_DEFAULT_PROFILES_FILE");
        std::string file;
        if (old != nullptr && *old != '\0') {
            file = old;
        } else if (readable("DEFAULT_FASTRTPS_PROFILES.xml")) {
            file = "DEFAULT_FASTRTPS_PROFILES.xml";
        }
        if (file.empty()) {
            return;
        }
        if (!ok(factory->load_XML_profiles_file(file))) {
            log("krellix: loading XML profiles failed: " + file);
            return;
        }
        // Fast DDS 3.1 keeps the default participant QoS of before the file
        // until it is reset, which takes the default profile as it is now.
        factory->set_default_participant_qos(fdds::PARTICIPANT_QOS_DEFAULT);
    });
}

void disable_intraprocess_delivery()
{
    auto* factory = fdds::DomainParticipantFactory::get_instance();
    eprosima::fastdds::LibrarySettings settings;
    factory->get_library_settings(settings);
    settings.intraprocess_delivery = eprosima::fastdds::INTRAPROCESS_OFF;
    factory->set_library_settings(settings);
}

fdds::TopicDataType* new_bus_message_type()
{
    return new BusMessageType();
}

void register_type_object()
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        fdds::xtypes::TypeIdentifierPair ids;
        krellix::register_BusMessage_type_identifier(ids);
    });
}

// Fast DDS 3.1 writes XCDR1 for a final type by default, but says so only
// when asked: the representation is set, so that no default of a later
// version moves this bus's writers to XCDR2, which 2.9 peers cannot read.
void set_xcdr1(fdds::DataRepresentationQosPolicy& representation)
{
    representation.m_value.clear();
    representation.m_value.push_back(fdds::XCDR_DATA_REPRESENTATION);
}

// The type is @final and holds strings and an octet sequence: XCDR2 lays it
// out as XCDR1 does (4-aligned lengths, no delimiter), and Fast CDR 2 reads
// both encapsulations. Readers take both, so that a writer offering XCDR2
// alone matches; a 2.9 peer's XCDR1 writer matches as before.
const std::vector<fdds::DataRepresentationId_t>& reader_representations()
{
    static const std::vector<fdds::DataRepresentationId_t> both{fdds::XCDR_DATA_REPRESENTATION,
                                                                fdds::XCDR2_DATA_REPRESENTATION};
    return both;
}

void set_reader_representations(fdds::DataReaderQos& qos)
{
    qos.representation().m_value = reader_representations();
}

}  // namespace krellix_detail
