// The one place that knows which Fast DDS this build is on: Fast DDS 2.9
// (Debian 12: package fastrtps, Fast CDR 1, fastddsgen 2.3) or 3.1 (Debian
// 13: package fastdds, Fast CDR 2, fastddsgen 4). The build defines
// KRELLIX_FASTDDS_MAJOR (krellix/cmake/KrellixFastDds.cmake) and compiles
// fastdds2/FastDds2.cpp or fastdds3/FastDds3.cpp, which hold what differs in
// code: the participant listener's discovery callbacks, the library
// settings, the profiles' old names, the type's registration, the writers'
// and readers' data representations. BusMessageType.h names the generated headers.
// Everything else of the library is written once against the names below.
#pragma once

#if KRELLIX_FASTDDS_MAJOR == 2
#include <fastdds/rtps/common/Guid.h>
#include <fastdds/rtps/common/InstanceHandle.h>
#include <fastdds/rtps/common/SerializedPayload.h>
#include <fastdds/rtps/resources/ResourceManagement.h>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastrtps/rtps/common/Time_t.h>
#include <fastrtps/types/TypesBase.h>
#include <fastcdr/exceptions/Exception.h>
#elif KRELLIX_FASTDDS_MAJOR == 3
#include <fastdds/dds/core/ReturnCode.hpp>
#include <fastdds/dds/core/Time_t.hpp>
#include <fastdds/rtps/common/Guid.hpp>
#include <fastdds/rtps/common/InstanceHandle.hpp>
#include <fastdds/rtps/common/SerializedPayload.hpp>
#include <fastdds/rtps/attributes/ResourceManagement.hpp>
#include <fastdds/rtps/transport/UDPv4TransportDescriptor.hpp>
#else
#error "KRELLIX_FASTDDS_MAJOR must be 2 or 3 (krellix/cmake/KrellixFastDds.cmake)"
#endif

#include <fastdds/dds/core/policy/QosPolicies.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/topic/TopicDataType.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eprosima::fastdds::dds {
class DataReaderQos;
class DomainParticipantListener;
}  // namespace eprosima::fastdds::dds

namespace krellix_detail {

namespace fdds = eprosima::fastdds::dds;

#if KRELLIX_FASTDDS_MAJOR == 2
namespace rtps = eprosima::fastrtps::rtps;
using Duration = eprosima::fastrtps::Duration_t;
using ReturnCode = eprosima::fastrtps::types::ReturnCode_t;
inline bool ok(const ReturnCode& rc)
{
    return rc == ReturnCode::RETCODE_OK;
}
inline int code_of(const ReturnCode& rc)
{
    return static_cast<int>(rc());
}
// ReturnCode_t of 2.9 holds an enum: its constructor cannot throw.
inline const ReturnCode kOk = ReturnCode::RETCODE_OK;                       // NOLINT(cert-err58-cpp)
inline const ReturnCode kBadParameter = ReturnCode::RETCODE_BAD_PARAMETER;  // NOLINT(cert-err58-cpp)
inline const Duration& infinite()
{
    return eprosima::fastrtps::c_TimeInfinite;
}
// DataWriter::write returns a bool in 2.9.
inline bool write_sample(fdds::DataWriter& writer, void* sample)
{
    return writer.write(sample);
}
// fastddsgen 2.3's type support catches only Fast CDR's NotEnoughMemoryException:
// an encapsulation Fast CDR 1.0 does not read (XCDR2's 00 06 and 00 07, or
// any identifier a peer puts there) throws BadParamException, which would end
// the process from Fast DDS's thread. Any Fast CDR exception: a sample that
// does not read.
inline bool deserialize_sample(fdds::TopicDataType& type, rtps::SerializedPayload_t& payload, void* sample)
{
    try {
        return type.deserialize(&payload, sample);
    } catch (const eprosima::fastcdr::exception::Exception&) {
        return false;
    }
}
// As the library's writers serialize: XCDR1, this machine's byte order.
inline bool serialize_sample(fdds::TopicDataType& type, void* sample, rtps::SerializedPayload_t& payload)
{
    return type.serialize(sample, &payload);
}
template <typename WriterQos>
void set_heartbeat_period(WriterQos& qos, const Duration& period)
{
    qos.reliable_writer_qos().times.heartbeatPeriod = period;
}
template <typename ReaderQos>
void set_heartbeat_response_delay(ReaderQos& qos, const Duration& delay)
{
    qos.reliable_reader_qos().times.heartbeatResponseDelay = delay;
}
// Keep-latest writers are transient-local on 2.9, so that no acknowledgment
// removes a message from their history: a volatile writer of Fast DDS 2.9
// removes each message once every reader has it, and when a reader that was
// behind (resends to it queued on the writers' sending thread) leaves, that
// removal runs inside the reader's unmatching with the writer's sender
// locked, and waits for the sending thread, which waits for that sender: the
// participant stops hearing anything for good (the benchmark's fan-out: 3 of
// 11 rounds deaf). Messages then leave the history only to make room for a
// new one, on the publishing thread. Volatile readers are sent none of that
// history when they join; a transient-local one gets up to the latest 256.
constexpr bool kLatestWritersTransientLocal = true;
#else
namespace rtps = eprosima::fastdds::rtps;
using Duration = fdds::Duration_t;
using ReturnCode = fdds::ReturnCode_t;  // an integer in 3.x
inline bool ok(ReturnCode rc)
{
    return rc == fdds::RETCODE_OK;
}
inline int code_of(ReturnCode rc)
{
    return static_cast<int>(rc);
}
inline const ReturnCode kOk = fdds::RETCODE_OK;
inline const ReturnCode kBadParameter = fdds::RETCODE_BAD_PARAMETER;
inline const Duration& infinite()
{
    return fdds::c_TimeInfinite;
}
inline bool write_sample(fdds::DataWriter& writer, void* sample)
{
    return writer.write(sample) == fdds::RETCODE_OK;
}
inline bool deserialize_sample(fdds::TopicDataType& type, rtps::SerializedPayload_t& payload, void* sample)
{
    return type.deserialize(payload, sample);
}
inline bool serialize_sample(fdds::TopicDataType& type, void* sample, rtps::SerializedPayload_t& payload)
{
    return type.serialize(sample, payload, fdds::XCDR_DATA_REPRESENTATION);
}
template <typename WriterQos>
void set_heartbeat_period(WriterQos& qos, const Duration& period)
{
    qos.reliable_writer_qos().times.heartbeat_period = period;
}
template <typename ReaderQos>
void set_heartbeat_response_delay(ReaderQos& qos, const Duration& delay)
{
    qos.reliable_reader_qos().times.heartbeat_response_delay = delay;
}
// Keep-latest writers are volatile on 3.1, as every other endpoint of the
// bus: 3.1 does not stall when a reader that was behind leaves a volatile
// writer (the stress command's leaving, stalled and killed readers, every
// round passed), so an acknowledged message leaves the history at once. A
// reader that joins gets none of the messages before it, whatever
// durability it asks (a transient-local one is not matched, and reported),
// the history holds only what is not yet acknowledged, and what a writer
// drops at the end is counted exactly.
constexpr bool kLatestWritersTransientLocal = false;
#endif

using GUID = rtps::GUID_t;
using GuidPrefix = rtps::GuidPrefix_t;
using SerializedPayload = rtps::SerializedPayload_t;
using UDPv4TransportDescriptor = eprosima::fastdds::rtps::UDPv4TransportDescriptor;
constexpr auto kPreallocatedWithRealloc = rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;

inline GUID guid_of(const fdds::InstanceHandle_t& handle)
{
    return rtps::iHandle2GUID(handle);
}

inline Duration to_duration(std::chrono::nanoseconds ns)
{
    if (ns.count() < 0) {
        ns = std::chrono::nanoseconds(0);
    }
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return Duration(static_cast<int32_t>(secs.count()), static_cast<uint32_t>((ns - secs).count()));
}

// A remote endpoint as discovery announced it, in the terms the library's
// rules read (RemoteReaders.h, MatchLog.h), alike on every version.
struct DiscoveredEndpoint {
    GUID guid;
    std::string topic;
    std::string type_name;
    std::vector<std::string> partitions;  // empty: the default partition ""
    std::string filter_expression;        // a reader's content filter, "" for none
    std::vector<std::string> filter_parameters;
    fdds::DurabilityQosPolicyKind durability = fdds::VOLATILE_DURABILITY_QOS;
    std::vector<fdds::DataRepresentationId_t> representations;  // empty: XCDR1
    bool shared_ownership = true;
    bool infinite_deadline = true;
    bool automatic_infinite_liveliness = true;
    bool positive_acks = true;
    bool forces_type_validation = false;
};

// What the participant listener reports (from Fast DDS's discovery thread).
struct DiscoveryEvents {
    std::function<void(const DiscoveredEndpoint&)> reader_found;  // discovered or changed
    std::function<void(const DiscoveredEndpoint&)> writer_found;
    std::function<void(bool is_reader, const GUID&)> removed;
};

// The participant listener that turns Fast DDS's discovery callbacks (2.9:
// on_subscriber_discovery and on_publisher_discovery with proxy data; 3.1:
// on_data_reader_discovery and on_data_writer_discovery with built-in
// topic data) into DiscoveryEvents.
std::unique_ptr<fdds::DomainParticipantListener> discovery_listener(DiscoveryEvents events);

// Loads the XML profiles into the factory, so that the default participant
// QoS reflects them. Fast DDS 2.9 reads FASTRTPS_DEFAULT_PROFILES_FILE (or
// DEFAULT_FASTRTPS_PROFILES.xml in the working directory), 3.1 reads
// FASTDDS_DEFAULT_PROFILES_FILE (DEFAULT_FASTDDS_PROFILES.xml): on 3.1 the
// old names are honoured where the new ones are absent, so that an
// operator's unit file keeps working. Failures go to `log`.
void load_profiles(const std::function<void(const std::string&)>& log);

// Fast DDS's intraprocess delivery off for the whole process (see Participant.cpp).
void disable_intraprocess_delivery();

// The type of every topic, as the library registers it: matched on its name
// alone, no type information announced, on 2.9 and 3.1 (FastDds3.cpp says
// why on 3.1).
fdds::TopicDataType* new_bus_message_type();

// The TypeObject the SQL content filter reads, registered once per process.
void register_type_object();

// The data representation the library's writers use: XCDR1, the one every
// peer of the bus reads (Fast DDS 2.9 reads no other).
void set_xcdr1(fdds::DataRepresentationQosPolicy& representation);

// The data representations the library's readers take. Fast DDS 2.9: XCDR1
// only (its readers announce no representation, which reads as XCDR1 only,
// whatever is set); 3.1: XCDR1 and XCDR2, announced on every reader, so that
// a writer offering XCDR2 alone (a Cyclone DDS ground segment's may) matches.
const std::vector<fdds::DataRepresentationId_t>& reader_representations();
void set_reader_representations(fdds::DataReaderQos& qos);

}  // namespace krellix_detail
