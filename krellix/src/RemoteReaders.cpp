/*
 * Reduces a discovered reader's data to the few facts that decide a match, then answers questions
 * from that copy. remote_reader_from() fills the RemoteReader; reader_takes() checks topic, type,
 * destination filter and partition, and reader_matches_writer() adds the QoS conditions. The
 * functions keep no state of their own.
 */
#include "RemoteReaders.h"

#include "Destinations.h"

#include <algorithm>
#include <fnmatch.h>

namespace krellix_detail {

namespace fdds = eprosima::fastdds::dds;

RemoteReader remote_reader_from(const eprosima::fastrtps::rtps::ReaderProxyData& data)
{
    RemoteReader reader;
    reader.topic = data.topicName().to_string();
    reader.type_name = data.typeName().to_string();
    const auto& filter = data.content_filter();
    if (!filter.filter_expression.empty()) {
        std::vector<std::string> parameters;
        for (const auto& p : filter.expression_parameters) {
            parameters.emplace_back(p.c_str());
        }
        // A filter that cannot be read as an equality on dest leaves any_dest true, so the reader
        // counts as taking every destination.
        reader.any_dest = !parse_dest_equality(filter.filter_expression, parameters, reader.dest);
    }
    const auto& qos = data.m_qos;
    reader.partitions = qos.m_partition.names();
    // The durability kinds are ordered and only VOLATILE lies below TRANSIENT_LOCAL, so TRANSIENT
    // and PERSISTENT set the flag as well.
    reader.requests_transient_local = qos.m_durability.kind >= fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    // The library's writers: shared ownership, no deadline, automatic
    // liveliness of infinite lease, positive acknowledgments, XCDR1 (which a
    // reader of XCDR2 takes as well).
    const auto& representations = qos.representation.m_value;
    // An empty list stands for the default, XCDR1, and so counts as taking it.
    const bool takes_xcdr = representations.empty() ||
        std::find_if(representations.begin(), representations.end(), [](fdds::DataRepresentationId_t id) {
            return id == fdds::XCDR_DATA_REPRESENTATION || id == fdds::XCDR2_DATA_REPRESENTATION;
        }) != representations.end();
    // A single stricter request makes this false: a reader with a finite deadline, for instance,
    // asks for more than a writer with an infinite one offers.
    reader.otherwise_matchable = qos.m_ownership.kind == fdds::SHARED_OWNERSHIP_QOS &&
        qos.m_deadline.period == eprosima::fastrtps::c_TimeInfinite &&
        qos.m_liveliness.kind == fdds::AUTOMATIC_LIVELINESS_QOS &&
        qos.m_liveliness.lease_duration == eprosima::fastrtps::c_TimeInfinite && !qos.m_disablePositiveACKs.enabled &&
        !qos.type_consistency.m_force_type_validation && takes_xcdr;
    return reader;
}

bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b)
{
    if (a.empty() && b.empty()) {
        return true;
    }
    // A list against the default partition: only an empty name matches it
    // (a pattern such as "*" does not).
    const auto has_default = [](const std::vector<std::string>& names) {
        // The lists {""} and {"x", ""} contain the default partition; {"x"} does not.
        return std::find(names.begin(), names.end(), std::string()) != names.end();
    };
    if (a.empty()) {
        return has_default(b);
    }
    if (b.empty()) {
        return has_default(a);
    }
    for (const std::string& x : a) {
        for (const std::string& y : b) {
            // fnmatch() returns 0 on a match and reads only its first argument as a pattern, hence
            // both orders: "a*" against "ab" matches in the first call, "ab" against "a*" in the
            // second. FNM_NOESCAPE keeps a backslash an ordinary character.
            if (::fnmatch(x.c_str(), y.c_str(), FNM_NOESCAPE) == 0 ||
                ::fnmatch(y.c_str(), x.c_str(), FNM_NOESCAPE) == 0) {
                return true;
            }
        }
    }
    return false;
}

bool reader_takes(const RemoteReader& reader, const std::string& topic, const std::string& type_name,
                  const std::string& dest)
{
    if (reader.topic != topic || reader.type_name != type_name || !(reader.any_dest || reader.dest == dest)) {
        return false;
    }
    // With an empty dest the list stays empty, meaning the default partition, so a reader in "x"
    // alone is not reached.
    std::vector<std::string> writer_partitions;
    if (!dest.empty()) {
        writer_partitions.push_back(partition_of(dest));
    }
    return partitions_match(writer_partitions, reader.partitions);
}

bool reader_matches_writer(const RemoteReader& reader, const std::string& topic, const std::string& type_name,
                           const std::string& dest, bool transient_local)
{
    // A volatile writer fails a reader that requests TRANSIENT_LOCAL; a transient-local writer
    // suits both kinds.
    return reader.otherwise_matchable && (transient_local || !reader.requests_transient_local) &&
        reader_takes(reader, topic, type_name, dest);
}

}  // namespace krellix_detail
