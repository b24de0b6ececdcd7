// A destination's writer: made at the first message to it, in the
// destination's partition; its matched readers, and what became of its
// messages (acknowledgments, losses with readers that left).
#include "KrellixImpl.h"

#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>

#include <algorithm>

using krellix_detail::apply_command_bus_qos;
using krellix_detail::partition_of;

void Krellix::Impl::Writer::on_publication_matched(fdds::DataWriter*, const fdds::PublicationMatchedStatus& status)
{
    // A subscription's instance handle is its reader's GUID.
    const auto guid = krellix_detail::guid_of(status.last_subscription_handle);
    {
        std::lock_guard<std::mutex> lock(owner->match_mutex);
        if (status.current_count_change < 0 && guid.guidPrefix != owner->participant_prefix) {
            // Everything not yet accounted for may not have reached it.
            const uint64_t n = written.load();
            if (n > accounted && !lost.empty() && lost.back().second == accounted) {
                lost.back().second = n;  // one range while nothing was acknowledged between
            } else if (n > accounted) {
                lost.emplace_back(accounted + 1, n);
            }
            accounted = std::max(accounted, n);
            ++losses;
        }
        if (status.current_count == 0) {
            matched_remote_readers.clear();
        } else if (guid.guidPrefix != owner->participant_prefix) {
            if (status.current_count_change > 0) {
                matched_remote_readers.insert(guid);
            } else if (status.current_count_change < 0) {
                matched_remote_readers.erase(guid);
            }
        }
    }
    owner->match_cv.notify_all();
}

void Krellix::Impl::Writer::on_offered_incompatible_qos(fdds::DataWriter* w,
                                                        const fdds::OfferedIncompatibleQosStatus& s)
{
    owner->match_log.incompatible(false, w->get_topic()->get_name(), s);
}

void Krellix::create_pub(std::string topic)
{
    create_pub(std::move(topic), Flow::back_pressure);
}

void Krellix::create_pub(std::string topic, Flow flow)
{
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        d.log("krellix: create_pub for topic " + topic + " ignored: no participant");
        return;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.stopping && d.publications.emplace(topic, flow).second) {
            d.topic_locked(topic, error);
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
void Krellix::create_pub(std::string topic, Flow flow, std::string dest)
{
    create_pub(topic, flow);
    Impl& d = *impl_;
    if (d.participant == nullptr) {
        return;
    }
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (!d.stopping) {
            d.writer_locked(topic, dest, error);
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
}

Krellix::Impl::Writer* Krellix::Impl::writer_locked(const std::string& topic, const std::string& dest,
                                                    std::string& error)
{
    const auto publication = publications.find(topic);
    if (publication == publications.end()) {
        return nullptr;
    }
    const auto existing = writers.find(WriterKeyRef(topic, dest));
    if (existing != writers.end()) {
        return existing->second.get();
    }
    fdds::Topic* t = topic_locked(topic, error);
    if (t == nullptr) {
        return nullptr;
    }
    // The destination's partition: only its readers match this writer.
    fdds::PublisherQos publisher_qos = participant->get_default_publisher_qos();
    if (!dest.empty()) {
        publisher_qos.partition().push_back(partition_of(dest).c_str());
    }
    fdds::Publisher* publisher = participant->create_publisher(publisher_qos);
    if (publisher == nullptr) {
        error = "krellix: create_publisher failed for topic " + topic;
        return nullptr;
    }
    fdds::DataWriterQos qos = publisher->get_default_datawriter_qos();
    apply_command_bus_qos(qos);
    if (publication->second == Flow::latest) {
        // A full history drops its oldest message instead of waiting for
        // the slowest reader's acknowledgment.
        qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
        qos.history().depth = kLatestDepth;
        qos.resource_limits().max_samples = kLatestDepth;
        qos.resource_limits().max_samples_per_instance = kLatestDepth;
        // Transient-local on Fast DDS 2.9 alone, which stalls when a volatile
        // writer removes what a departing reader left acknowledged (FastDds.h).
        if (krellix_detail::kLatestWritersTransientLocal) {
            qos.durability().kind = fdds::TRANSIENT_LOCAL_DURABILITY_QOS;
        }
        // Its history is full (always, when transient-local), and a full
        // history adds a heartbeat to every message, which each reader now
        // answers at once: an acknowledgment per message per reader. The
        // periodic heartbeat is enough for a writer that never waits for
        // acknowledgments.
        qos.reliable_writer_qos().disable_heartbeat_piggyback = true;
    }
    // Never block inside Fast DDS: a write into a full keep-all history
    // fails at once and publish() waits for room outside Fast DDS's locks.
    // Fast DDS 2.9 can deadlock when a remote participant is removed while a
    // write waits inside for acknowledgments.
    qos.reliability().max_blocking_time = Duration(0, 0);
    qos.data_sharing().off();
    // XCDR1, what every peer of the bus reads (said explicitly where the
    // version needs it, FastDds.h).
    krellix_detail::set_xcdr1(qos.representation());
    // No writer-side filter evaluation: the partitions already keep a
    // writer's messages to the readers of their destination, and every
    // filtered reader filters on its own side anyway. In Fast DDS 2.9 the
    // writer's per-reader filter entries are erased without its lock when a
    // filtered reader leaves, while a write may be iterating them (a crash);
    // and the filter information added to each DATA submessage is not
    // counted when the writer decides whether to fragment, so a sample over
    // about 65,000 octets no longer fits its message ("Buffer too small").
    // Neither was seen again with it undone (60 rounds of reader churn under
    // ASan and the large-message test, on 2.9 and 3.1), which proves no fix:
    // off on both, as with the partitions there is nothing for a writer's
    // filter to hold back, and each message would carry its result.
    qos.writer_resource_limits().reader_filters_allocation.maximum = 0;
    // Readers acknowledge only on a heartbeat, and a sample a full reader
    // rejected is resent only after one: the default 3 s period would hold a
    // settling publish or a flood for seconds. Sent only while unacked.
    krellix_detail::set_heartbeat_period(qos, to_duration(std::chrono::milliseconds(50)));

    auto w = std::make_unique<Writer>();
    w->owner = this;
    w->topic = topic;
    w->dest = dest;
    w->flow = publication->second;
    w->writer = publisher->create_datawriter(
        t, qos, w.get(), fdds::StatusMask::publication_matched() << fdds::StatusMask::offered_incompatible_qos());
    if (w->writer == nullptr) {
        participant->delete_publisher(publisher);
        error = "krellix: create_datawriter failed for topic " + topic;
        return nullptr;
    }
    w->created = Clock::now();
    w->last_all_acknowledged = w->created;
    match_log.local_writer(topic, partition_of(dest));
    return writers.emplace(std::make_pair(topic, dest), std::move(w)).first->second.get();
}

Krellix::Impl::Writer* Krellix::Impl::existing_writer(const std::string& topic, const std::string& dest)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = writers.find(WriterKeyRef(topic, dest));
    return it == writers.end() ? nullptr : it->second.get();
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
bool Krellix::wait_for_reader(std::string topic, std::string dest, uint32_t timeout_ms)
{
    Impl& d = *impl_;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    Impl::Writer* w = nullptr;
    std::string error;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        if (d.participant != nullptr && !d.stopping) {
            w = d.writer_locked(topic, dest, error);
        }
    }
    if (!error.empty()) {
        d.fail(error);
    }
    if (w == nullptr) {
        return false;
    }
    std::unique_lock<std::mutex> lock(d.match_mutex);
    return d.match_cv.wait_until(lock, until, [&] { return d.remote_reader_for_locked(*w) || d.stopping; }) &&
        !d.stopping;
}

namespace {
// Fast DDS 2.9 wakes a wait for acknowledgments as it removes a reader that
// had not acknowledged, and tells the writer's listener only after that, on
// the same thread a moment later. So an acknowledgment counts once that
// moment has passed without a departure.
constexpr std::chrono::milliseconds kDepartureNotice{20};
}  // namespace

// One wait for acknowledgments of what was written before it; true when they
// came and no reader left meanwhile (the messages are then accounted for).
bool Krellix::Impl::acknowledged_within(Writer& w, Clock::duration wait)
{
    uint64_t losses = 0;
    {
        std::lock_guard<std::mutex> lock(match_mutex);
        losses = w.losses;
    }
    const uint64_t n = w.written.load();
    if (!ok(w.writer->wait_for_acknowledgments(to_duration(std::max(wait, Clock::duration::zero()))))) {
        return false;
    }
    std::unique_lock<std::mutex> lock(match_mutex);
    if (match_cv.wait_for(lock, kDepartureNotice, [&] { return w.losses != losses || stopping; })) {
        return false;
    }
    w.accounted = std::max(w.accounted, n);
    return true;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
bool Krellix::wait_acknowledged(std::string topic, std::string dest, uint32_t timeout_ms)
{
    Impl& d = *impl_;
    Impl::Writer* w = d.existing_writer(topic, dest);
    if (w == nullptr) {
        return true;  // nothing was published there
    }
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // In steps, so that begin_shutdown() cuts the wait short.
    while (!d.stopping) {
        {
            std::lock_guard<std::mutex> lock(d.match_mutex);
            if (!w->lost.empty()) {
                return false;  // never acknowledged, whatever comes now
            }
        }
        const auto now = Clock::now();
        if (d.acknowledged_within(*w, std::min<Clock::duration>(until - now, std::chrono::milliseconds(50)))) {
            std::lock_guard<std::mutex> lock(d.match_mutex);
            return w->lost.empty();
        }
        if (Clock::now() >= until) {
            break;
        }
    }
    return false;
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
size_t Krellix::drop_unacknowledged(std::string topic, std::string dest)
{
    Impl::Writer* w = impl_->existing_writer(topic, dest);
    if (w == nullptr) {
        return 0;
    }
    bool bound_only = false;
    const uint64_t n = w->written.load();
    const size_t held = impl_->unacknowledged_held(*w, bound_only);
    // The history holds the last `held` written; a lost range may overlap them.
    std::lock_guard<std::mutex> lock(impl_->match_mutex);
    const uint64_t first_held = n - std::min<uint64_t>(n, held) + 1;
    uint64_t lost = 0;
    for (const auto& range : w->lost) {
        lost += range.second - range.first + 1;
        const uint64_t from = std::max(range.first, first_held);
        const uint64_t to = std::min(range.second, n);
        lost -= to >= from ? to - from + 1 : 0;
    }
    w->lost.clear();
    w->accounted = std::max(w->accounted, n);
    return held + static_cast<size_t>(lost);
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
Krellix::Acknowledgments Krellix::acknowledgments(std::string topic, std::string dest)
{
    Impl& d = *impl_;
    Acknowledgments a;
    Impl::Writer* w = d.existing_writer(topic, dest);
    if (w == nullptr) {
        return a;
    }
    d.acknowledged_within(*w, Clock::duration::zero());
    std::lock_guard<std::mutex> lock(d.match_mutex);
    a.written = w->written.load();
    a.accounted = w->accounted;
    a.lost = w->lost;
    return a;
}

// Clears the writer's history and says how many of the messages it held were
// not acknowledged. A volatile writer keeps a message only until every
// reader has it: all it held was unacknowledged. A transient-local
// keep-latest writer (Fast DDS 2.9) keeps its latest messages after they were
// acknowledged: of those, at most the publishes since one found everything
// acknowledged (and the one after it) were not, so that is the figure, a
// bound (bound_only).
size_t Krellix::Impl::unacknowledged_held(Writer& w, bool& bound_only)
{
    size_t held = 0;
    if (!ok(w.writer->clear_history(&held))) {
        return 0;
    }
    bound_only = w.transient_local();
    if (!bound_only) {
        return held;
    }
    return std::min(held, static_cast<size_t>(w.unacknowledged_run.load() + 1));
}
