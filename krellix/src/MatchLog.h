// Remote endpoints on the bus that could not be matched, each reported once.
//
// Fast DDS 2.9 reports an incompatible QoS on the local endpoint only (policy,
// no remote identity) and says nothing at all about a remote endpoint of
// another type or about a writer that offers no representation our readers
// take (on 2.9, whose readers take XCDR1 only, a Cyclone DDS writer offering
// XCDR2 alone refuses them, while this side sees it matched). This class fills
// the gap: the participant listener passes every discovered remote endpoint,
// the endpoint listeners pass their incompatible-QoS statuses, and each remote
// endpoint is reported once per policy. A remote endpoint in no partition
// while every local one on the topic is in the partition of a destination
// (see Krellix.h) is reported too: PARTITION, the likely mistake of a peer
// on another DDS implementation.
//   krellix: remote writer G of participant P on topic T not matched: POLICY (detail)
// Fast DDS pairs a newly discovered remote endpoint with the local ones right
// after announcing it, on the same thread: that is how an incompatible-QoS
// status is tied to the remote endpoint. One raised while a local endpoint is
// being created names no remote endpoint ("a remote reader").
#pragma once

#include "FastDds.h"

#include <fastdds/dds/core/status/IncompatibleQosStatus.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>

namespace krellix_detail {

class MatchLog {
public:
    MatchLog(std::string type_name, std::function<void(const std::string&)> log);

    // A topic on which this participant has an endpoint.
    void local_topic(const std::string& topic);
    // A local endpoint's partition ("" for none, "*" for all named ones).
    void local_reader(const std::string& topic, const std::string& partition);
    void local_writer(const std::string& topic, const std::string& partition);

    // From the participant listener, for a discovered or changed remote endpoint.
    void remote_reader(const DiscoveredEndpoint& reader);
    void remote_writer(const DiscoveredEndpoint& writer);

    // A remote endpoint gone: its reports are forgotten, so the set stays as
    // small as the bus (an endpoint that comes back is reported again).
    void remote_removed(const GUID& guid);

    // From a local endpoint's listener.
    void incompatible(bool local_is_reader, const std::string& topic,
                      const eprosima::fastdds::dds::IncompatibleQosStatus& status);

private:
    void remote(bool is_reader, const GUID& guid, const std::string& topic, const std::string& type_name,
                const std::string& representation_problem, bool in_no_partition);
    void report_once(bool remote_is_reader, const std::string& remote, const std::string& participant,
                     const std::string& topic, const std::string& policy, const std::string& detail);

    const std::string type_name_;
    const std::function<void(const std::string&)> log_;
    std::mutex mutex_;  // leaf lock: never held while calling Fast DDS or the log
    std::set<std::string> topics_;
    std::map<std::string, std::set<std::string>> reader_partitions_;  // by topic
    std::map<std::string, std::set<std::string>> writer_partitions_;
    std::set<std::tuple<std::string, std::string, std::string>> reported_;  // remote, topic, policy
};

}  // namespace krellix_detail
