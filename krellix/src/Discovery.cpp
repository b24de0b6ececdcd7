// Remote endpoints as discovery announces them: the readers of other
// participants (what each takes), the match log's remote endpoints, and
// whether a writer's known readers are all matched.
#include "KrellixImpl.h"

using krellix_detail::reader_matches_writer;
using krellix_detail::reader_takes;

void Krellix::Impl::ParticipantListener::on_subscriber_discovery(fdds::DomainParticipant*,
                                                                 eprosima::fastrtps::rtps::ReaderDiscoveryInfo&& info)
{
    using Status = eprosima::fastrtps::rtps::ReaderDiscoveryInfo::DISCOVERY_STATUS;
    const auto& data = info.info;
    {
        std::lock_guard<std::mutex> lock(owner->match_mutex);
        if (info.status == Status::REMOVED_READER) {
            owner->discovered_readers.erase(data.guid());
        } else if (data.guid().guidPrefix != owner->participant_prefix) {
            owner->discovered_readers[data.guid()] = krellix_detail::remote_reader_from(data);
        }
    }
    owner->match_cv.notify_all();
    if (info.status != Status::REMOVED_READER) {
        owner->match_log.remote_reader(data);
    } else {
        owner->match_log.remote_removed(data.guid());
    }
}

void Krellix::Impl::ParticipantListener::on_publisher_discovery(fdds::DomainParticipant*,
                                                                eprosima::fastrtps::rtps::WriterDiscoveryInfo&& info)
{
    if (info.status != eprosima::fastrtps::rtps::WriterDiscoveryInfo::REMOVED_WRITER) {
        owner->match_log.remote_writer(info.info);
    } else {
        owner->match_log.remote_removed(info.info.guid());
    }
}

// True once a matched remote reader takes the writer's messages; match_mutex held.
bool Krellix::Impl::remote_reader_for_locked(const Writer& w) const
{
    for (const auto& guid : w.matched_remote_readers) {
        auto it = discovered_readers.find(guid);
        if (it != discovered_readers.end() && reader_takes(it->second, w.topic, kTypeName, w.dest)) {
            return true;
        }
    }
    return false;
}

// True when every remote reader that discovery knows of and that would be
// matched with the writer is matched with it; match_mutex held.
bool Krellix::Impl::known_readers_matched_locked(const Writer& w) const
{
    for (const auto& entry : discovered_readers) {
        if (w.matched_remote_readers.count(entry.first) == 0 &&
            reader_matches_writer(entry.second, w.topic, kTypeName, w.dest, w.flow == Flow::latest)) {
            return false;
        }
    }
    return true;
}

size_t Krellix::remote_readers(std::string topic, std::string dest) const
{
    Impl& d = *impl_;
    std::lock_guard<std::mutex> lock(d.match_mutex);
    size_t n = 0;
    for (const auto& r : d.discovered_readers) {
        n += reader_takes(r.second, topic, kTypeName, dest) ? 1 : 0;
    }
    return n;
}
