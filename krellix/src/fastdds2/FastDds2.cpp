// Fast DDS 2.9 (Debian 12) behind FastDds.h.
#include "FastDds.h"

#include "BusMessageType.h"
#include "BusMessageTypeObject.h"

#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/DomainParticipantListener.hpp>
#include <fastrtps/attributes/LibrarySettingsAttributes.h>
#include <fastrtps/xmlparser/XMLProfileManager.h>

#include <mutex>

namespace krellix_detail {

namespace {

template <typename Qos>
void fill_qos(DiscoveredEndpoint& e, const Qos& qos)
{
    e.partitions = qos.m_partition.names();
    e.durability = qos.m_durability.kind;
    e.representations = qos.representation.m_value;
    e.shared_ownership = qos.m_ownership.kind == fdds::SHARED_OWNERSHIP_QOS;
    e.infinite_deadline = qos.m_deadline.period == infinite();
    e.automatic_infinite_liveliness =
        qos.m_liveliness.kind == fdds::AUTOMATIC_LIVELINESS_QOS && qos.m_liveliness.lease_duration == infinite();
    e.positive_acks = !qos.m_disablePositiveACKs.enabled;
}

DiscoveredEndpoint endpoint_of(const rtps::ReaderProxyData& data)
{
    DiscoveredEndpoint e;
    e.guid = data.guid();
    e.topic = data.topicName().to_string();
    e.type_name = data.typeName().to_string();
    const auto& filter = data.content_filter();
    e.filter_expression = filter.filter_expression;
    for (const auto& p : filter.expression_parameters) {
        e.filter_parameters.emplace_back(p.c_str());
    }
    fill_qos(e, data.m_qos);
    e.forces_type_validation = data.m_qos.type_consistency.m_force_type_validation;
    return e;
}

DiscoveredEndpoint endpoint_of(const rtps::WriterProxyData& data)
{
    DiscoveredEndpoint e;
    e.guid = data.guid();
    e.topic = data.topicName().to_string();
    e.type_name = data.typeName().to_string();
    fill_qos(e, data.m_qos);
    return e;
}

class Listener : public fdds::DomainParticipantListener {
public:
    explicit Listener(DiscoveryEvents events) : events_(std::move(events)) { }

    void on_subscriber_discovery(fdds::DomainParticipant*, rtps::ReaderDiscoveryInfo&& info) override
    {
        if (info.status == rtps::ReaderDiscoveryInfo::REMOVED_READER) {
            events_.removed(true, info.info.guid());
        } else {
            events_.reader_found(endpoint_of(info.info));
        }
    }

    void on_publisher_discovery(fdds::DomainParticipant*, rtps::WriterDiscoveryInfo&& info) override
    {
        if (info.status == rtps::WriterDiscoveryInfo::REMOVED_WRITER) {
            events_.removed(false, info.info.guid());
        } else {
            events_.writer_found(endpoint_of(info.info));
        }
    }

private:
    const DiscoveryEvents events_;
};

// Endpoints are matched on the type name alone. Fast DDS 2.x's type
// information (PID 0x0075) is not in the form other DDS implementations
// read: Cyclone DDS discards a reader announcement that carries it, and its
// writers never match. The type object it would add instead is no more
// portable.
class BusMessageType : public krellix::BusMessagePubSubType {
public:
    BusMessageType()
    {
        auto_fill_type_information(false);
        auto_fill_type_object(false);
    }

    // Fast DDS calls this when a reader takes a sample: a sample Fast CDR 1.0
    // cannot read is not taken, instead of its exception ending the process
    // (see deserialize_sample).
    bool deserialize(rtps::SerializedPayload_t* payload, void* data) override
    {
        try {
            return krellix::BusMessagePubSubType::deserialize(payload, data);
        } catch (const eprosima::fastcdr::exception::Exception&) {
            return false;
        }
    }
};

}  // namespace

std::unique_ptr<fdds::DomainParticipantListener> discovery_listener(DiscoveryEvents events)
{
    return std::make_unique<Listener>(std::move(events));
}

void load_profiles(const std::function<void(const std::string&)>& log)
{
    if (!ok(fdds::DomainParticipantFactory::get_instance()->load_profiles())) {
        log("krellix: loading XML profiles failed");
    }
}

void disable_intraprocess_delivery()
{
    namespace xml = eprosima::fastrtps::xmlparser;
    eprosima::fastrtps::LibrarySettingsAttributes settings = xml::XMLProfileManager::library_settings();
    settings.intraprocess_delivery = eprosima::fastrtps::INTRAPROCESS_OFF;
    xml::XMLProfileManager::library_settings(settings);
}

fdds::TopicDataType* new_bus_message_type()
{
    return new BusMessageType();
}

void register_type_object()
{
    static std::once_flag registered;
    std::call_once(registered, [] { registerBusMessageTypes(); });
}

void set_xcdr1(fdds::DataRepresentationQosPolicy&)
{
    // XCDR1 is what 2.9 writes, and announces nothing else: left as it was.
}

const std::vector<fdds::DataRepresentationId_t>& reader_representations()
{
    static const std::vector<fdds::DataRepresentationId_t> xcdr1{fdds::XCDR_DATA_REPRESENTATION};
    return xcdr1;
}

void set_reader_representations(fdds::DataReaderQos&)
{
    // 2.9 puts no data representation into a reader's announcement even with
    // [XCDR, XCDR2] in type_consistency().representation (measured with
    // Cyclone DDS's discovery trace), and its Fast CDR 1.0 reads no XCDR2
    // encapsulation: the readers stay XCDR1 only, as announced.
}

}  // namespace krellix_detail
