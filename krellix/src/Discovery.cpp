// Remote endpoints as discovery announces them: the readers of other
// participants (what each takes), the match log's remote endpoints, and
// whether a writer's known readers are all matched.
#include "KrellixImpl.h"

using krellix_detail::reader_matches_writer;
using krellix_detail::reader_takes;

// From the participant listener (FastDds.h, discovery_listener), on Fast
// DDS's discovery thread.
void Krellix::Impl::reader_found(const DiscoveredEndpoint& reader)
{
    if (reader.guid.guidPrefix != participant_prefix) {
        std::lock_guard<std::mutex> lock(match_mutex);
        discovered_readers[reader.guid] = krellix_detail::remote_reader_from(reader);
    }
    match_cv.notify_all();
    match_log.remote_reader(reader);
}

void Krellix::Impl::writer_found(const DiscoveredEndpoint& writer)
{
    match_log.remote_writer(writer);
}

void Krellix::Impl::endpoint_removed(bool is_reader, const GUID& guid)
{
    if (is_reader) {
        {
            std::lock_guard<std::mutex> lock(match_mutex);
            discovered_readers.erase(guid);
        }
        match_cv.notify_all();
    }
    match_log.remote_removed(guid);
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
            reader_matches_writer(entry.second, w.topic, kTypeName, w.dest, w.transient_local())) {
            return false;
        }
    }
    return true;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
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
