/*
 * Turns a remote reader's discovery data into a RemoteReader and decides from it whether a
 * writer's messages would reach that reader. The conversion settles the QoS questions that need no
 * writer. The match then adds the writer's durability, topic, type, destination and partition. The
 * functions keep no state and take no lock.
 */
#include "RemoteReaders.h"

#include "Destinations.h"

#include <algorithm>
#include <fnmatch.h>

namespace krellix_detail {

RemoteReader remote_reader_from(const DiscoveredEndpoint& data)
{
    RemoteReader reader;
    reader.topic = data.topic;
    reader.type_name = data.type_name;
    if (!data.filter_expression.empty()) {
        // A filter that does not parse as one destination sets any_dest, so such a reader counts
        // as taking every destination, though its real filter may take fewer.
        reader.any_dest = !parse_dest_equality(data.filter_expression, data.filter_parameters, reader.dest);
    }
    reader.partitions = data.partitions;
    reader.requests_transient_local = data.durability >= fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
    // The library's writers: shared ownership, no deadline, automatic
    // liveliness of infinite lease, positive acknowledgments, XCDR1 (which a
    // reader of XCDR2 takes as well).
    const auto& representations = data.representations;
    // An empty list means the DDS default, XCDR1.
    const bool takes_xcdr = representations.empty() ||
        std::find_if(representations.begin(), representations.end(), [](fdds::DataRepresentationId_t id) {
            return id == fdds::XCDR_DATA_REPRESENTATION || id == fdds::XCDR2_DATA_REPRESENTATION;
        }) != representations.end();
    reader.otherwise_matchable = data.shared_ownership && data.infinite_deadline &&
        data.automatic_infinite_liveliness && data.positive_acks && !data.forces_type_validation && takes_xcdr;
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
        return std::find(names.begin(), names.end(), std::string()) != names.end();
    };
    // An empty list against {"*", ""} matches through the "" entry; against {"*"} alone it does
    // not.
    if (a.empty()) {
        return has_default(b);
    }
    if (b.empty()) {
        return has_default(a);
    }
    for (const std::string& x : a) {
        for (const std::string& y : b) {
            // Tried both ways because either side may hold the pattern; FNM_NOESCAPE keeps a
            // backslash literal.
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
    // Must mirror writer_locked: an empty dest adds no partition, leaving the writer in the
    // default one.
    std::vector<std::string> writer_partitions;
    if (!dest.empty()) {
        writer_partitions.push_back(partition_of(dest));
    }
    return partitions_match(writer_partitions, reader.partitions);
}

bool reader_matches_writer(const RemoteReader& reader, const std::string& topic, const std::string& type_name,
                           const std::string& dest, bool transient_local)
{
    // A volatile writer cannot serve a transient-local request; the reverse pairing is allowed.
    return reader.otherwise_matchable && (transient_local || !reader.requests_transient_local) &&
        reader_takes(reader, topic, type_name, dest);
}

}  // namespace krellix_detail
