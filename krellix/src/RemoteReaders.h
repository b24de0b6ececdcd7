// Readers of other participants, as discovery announces them: what each one
// takes, and whether a writer of this library would be matched with it.
//
// A writer's first message waits for the readers of its destination that
// discovery already knows of and that have not matched it yet (Krellix.h,
// settle_ms). A reader that can never match the writer (another type, a
// partition of its own, a QoS the writer does not offer) must not be waited
// for: it would hold every first message to its destination for the whole
// settling window. The rules below are Fast DDS's own matching rules for the
// policies in which the library's writers differ from a reader's defaults.
#pragma once

#include "FastDds.h"

#include <string>
#include <vector>

namespace krellix_detail {

struct RemoteReader {
    std::string topic;
    std::string type_name;
    bool any_dest = true;  // no filter, or one not of the form dest = 'X'
    std::string dest;
    std::vector<std::string> partitions;    // empty: the default partition ""
    bool requests_transient_local = false;  // durability TRANSIENT_LOCAL or above
    // Policies the library's writers always offer at their defaults
    // (ownership, deadline, liveliness, destination order) and XCDR1 among
    // the representations the reader takes.
    bool otherwise_matchable = true;
};

// The reader as its discovery data describes it.
RemoteReader remote_reader_from(const DiscoveredEndpoint& data);

// True when a writer's messages to `dest` on `topic` reach this reader: the
// same topic and type, a partition in common with the destination's, and a
// filter that takes `dest`. `transient_local` tells the writer's durability.
bool reader_takes(const RemoteReader& reader, const std::string& topic, const std::string& type_name,
                  const std::string& dest);
bool reader_matches_writer(const RemoteReader& reader, const std::string& topic, const std::string& type_name,
                           const std::string& dest, bool transient_local);

// Fast DDS's partition rule: an empty list is the default partition "", and
// two lists match when a name of one matches a name of the other, either one
// read as an fnmatch pattern.
bool partitions_match(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace krellix_detail
