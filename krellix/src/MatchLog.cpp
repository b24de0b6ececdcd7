/*
 * Compares each discovered remote endpoint with the topics and partitions registered for the local
 * side, and logs why the two cannot match. Both remote entry points lead into remote(), which
 * notes the endpoint in a thread-local and then checks partition, type and representation;
 * incompatible() reads that note to name the remote side. Findings end in report_once(), which
 * drops repeats. A local topic has to be registered before a remote endpoint on it is passed in,
 * or the checks skip that endpoint. One mutex guards the registered sets and the reported keys.
 */
#include "MatchLog.h"

#include <algorithm>
#include <iterator>
#include <sstream>

namespace krellix_detail {

using GUID_t = GUID;

namespace {

// The remote endpoint Fast DDS is pairing on this thread (see MatchLog.h).
struct Pairing {
    bool set = false;
    bool is_reader = false;
    std::string topic, remote, participant;
};
// Overwritten by each remote() call on this thread and not cleared afterwards, so incompatible()
// compares side and topic before relying on it.
thread_local Pairing t_pairing;

// This form is the first part of the keys in reported_, so remote() and remote_removed() must both
// build it here or a removal would find nothing.
std::string text(const GUID_t& guid)
{
    std::ostringstream s;
    s << guid;
    return s.str();
}

std::string participant_text(const GUID_t& guid)
{
    std::ostringstream s;
    s << guid.guidPrefix;
    return s.str();
}

// Null for a policy not listed; incompatible() then prints the numeric id instead.
const char* policy_name(fdds::QosPolicyId_t id)
{
    switch (id) {
    case fdds::DURABILITY_QOS_POLICY_ID:
        return "DURABILITY";
    case fdds::PRESENTATION_QOS_POLICY_ID:
        return "PRESENTATION";
    case fdds::DEADLINE_QOS_POLICY_ID:
        return "DEADLINE";
    case fdds::LATENCYBUDGET_QOS_POLICY_ID:
        return "LATENCY_BUDGET";
    case fdds::OWNERSHIP_QOS_POLICY_ID:
        return "OWNERSHIP";
    case fdds::LIVELINESS_QOS_POLICY_ID:
        return "LIVELINESS";
    case fdds::PARTITION_QOS_POLICY_ID:
        return "PARTITION";
    case fdds::RELIABILITY_QOS_POLICY_ID:
        return "RELIABILITY";
    case fdds::DESTINATIONORDER_QOS_POLICY_ID:
        return "DESTINATION_ORDER";
    case fdds::DATAREPRESENTATION_QOS_POLICY_ID:
        return "DATA_REPRESENTATION";
    case fdds::DISABLEPOSITIVEACKS_QOS_POLICY_ID:
        return "DISABLE_POSITIVE_ACKS";
    default:
        return nullptr;
    }
}

}  // namespace

MatchLog::MatchLog(std::string type_name, std::function<void(const std::string&)> log)
    : type_name_(std::move(type_name)), log_(std::move(log))
{
}

void MatchLog::local_topic(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(mutex_);
    topics_.insert(topic);
}

void MatchLog::local_reader(const std::string& topic, const std::string& partition)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Partitions only accumulate. An entry "" matters to remote(): it means some local reader
    // takes writers in no partition.
    reader_partitions_[topic].insert(partition);
}

void MatchLog::local_writer(const std::string& topic, const std::string& partition)
{
    std::lock_guard<std::mutex> lock(mutex_);
    writer_partitions_[topic].insert(partition);
}

void MatchLog::remote_reader(const DiscoveredEndpoint& reader)
{
    // No representation check for readers: the empty string means no problem.
    remote(true, reader.guid, reader.topic, reader.type_name, "", reader.partitions.empty());
}

void MatchLog::remote_writer(const DiscoveredEndpoint& writer)
{
    // The readers take what reader_representations() says (XCDR1 only on
    // Fast DDS 2.9, which cannot announce more on a reader; XCDR1 and XCDR2 on
    // 3.1); a writer's empty list means XCDR1.
    const auto& taken = reader_representations();
    auto takes = [&](fdds::DataRepresentationId_t id) {
        return std::find(taken.begin(), taken.end(), id) != taken.end();
    };
    const auto& offered = writer.representations;
    // The empty list needs its own branch because any_of over nothing is false. With taken =
    // {XCDR1}, an offer of {XCDR2} is a problem, while {XCDR1, XCDR2} or an empty list is
    // readable.
    const bool readable =
        offered.empty() ? takes(fdds::XCDR_DATA_REPRESENTATION) : std::any_of(offered.begin(), offered.end(), takes);
    const char* problem = taken.size() == 1 ? "offers no XCDR1; this bus reads XCDR1 only"
                                            : "offers neither XCDR1 nor XCDR2; this bus reads those only";
    remote(false, writer.guid, writer.topic, writer.type_name, readable ? "" : problem, writer.partitions.empty());
}

void MatchLog::remote(bool is_reader, const GUID_t& guid, const std::string& topic, const std::string& type_name,
                      const std::string& representation_problem, bool in_no_partition)
{
    // Set ahead of the topic check, so that even an ignored endpoint replaces the note about the
    // previous one. Being per thread, it needs no lock.
    t_pairing = Pairing{true, is_reader, topic, text(guid), participant_text(guid)};
    std::string named;  // the local counterparts' partitions, when none takes endpoints in no partition
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (topics_.count(topic) == 0) {
            return;
        }
        const auto& counterparts = is_reader ? writer_partitions_ : reader_partitions_;
        const auto it = counterparts.find(topic);
        // Without a local counterpart on the topic there is nothing to compare. With counterparts
        // in A and B, named becomes "A", "B" in quotes; a single "" among them leaves it empty and
        // nothing is reported.
        if (in_no_partition && it != counterparts.end() && it->second.count("") == 0) {
            for (const std::string& p : it->second) {
                named += (named.empty() ? "\"" : ", \"") + p + "\"";
            }
        }
    }
    // The reports come after the block above has released mutex_, since report_once() locks it
    // again and it is not recursive.
    if (!named.empty()) {
        report_once(is_reader, t_pairing.remote, t_pairing.participant, topic, "PARTITION",
                    std::string("in no partition; this participant's ") + (is_reader ? "writers" : "readers") +
                        " are in " + named + ", the partitions named after the destinations");
    }
    if (type_name != type_name_) {
        report_once(is_reader, t_pairing.remote, t_pairing.participant, topic, "TYPE",
                    "type " + type_name + ", not " + type_name_);
    }
    if (!representation_problem.empty()) {
        report_once(is_reader, t_pairing.remote, t_pairing.participant, topic, "DATA_REPRESENTATION",
                    representation_problem);
    }
}

void MatchLog::remote_removed(const GUID_t& guid)
{
    const std::string remote = text(guid);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = reported_.begin(); it != reported_.end();) {
        // erase() returns the following element, which keeps the iterator valid while removing the
        // endpoint's keys for every topic and policy.
        it = std::get<0>(*it) == remote ? reported_.erase(it) : std::next(it);
    }
}

void MatchLog::incompatible(bool local_is_reader, const std::string& topic, const fdds::IncompatibleQosStatus& status)
{
    // A local reader can only be refused by a remote writer and the reverse, so the noted endpoint
    // must be of the opposite kind and on the same topic.
    const bool known = t_pairing.set && t_pairing.is_reader != local_is_reader && t_pairing.topic == topic;
    const char* name = policy_name(status.last_policy_id);
    report_once(!local_is_reader, known ? t_pairing.remote : "", known ? t_pairing.participant : "", topic,
                name != nullptr ? name : "policy " + std::to_string(status.last_policy_id),
                local_is_reader ? "the remote writer offers less than this reader requests"
                                : "this writer offers less than the remote reader requests");
}

void MatchLog::report_once(bool remote_is_reader, const std::string& remote, const std::string& participant,
                           const std::string& topic, const std::string& policy, const std::string& detail)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Lookup and insertion are one step under the lock, so of two threads with the same
        // finding only one logs it. Findings with an empty remote share one key per topic and
        // policy.
        if (!reported_.insert(std::make_tuple(remote, topic, policy)).second) {
            return;
        }
    }
    const std::string who = remote.empty() ? std::string("a remote ") + (remote_is_reader ? "reader" : "writer")
                                           : std::string("remote ") + (remote_is_reader ? "reader " : "writer ") +
            remote + " of participant " + participant;
    log_("krellix: " + who + " on topic " + topic + " not matched: " + policy + " (" + detail + ")");
}

}  // namespace krellix_detail
