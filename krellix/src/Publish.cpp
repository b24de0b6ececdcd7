// The publish path: a message's checks, the write (waiting for room outside
// Fast DDS), the first messages' wait for the readers discovery knows of, and
// a keep-latest writer's watch on readers that do not keep up.
#include "KrellixImpl.h"

#include "StageStamps.h"

#include <sys/prctl.h>

using krellix_detail::kLeastTimerSlackNs;

namespace {

constexpr uint64_t kMaxPayload = 262144;  // bound of BusMessage.payload
constexpr size_t kMaxString = 255;        // fastddsgen's default string bound
// How long a keep-latest writer's publishes go without asking Fast DDS again
// once it found messages unacknowledged (see note_acknowledgment).
constexpr std::chrono::milliseconds kUnacknowledgedRecheck{1};

class LeastTimerSlack {
public:
    LeastTimerSlack() : previous_(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0))
    {
        if (previous_ > static_cast<int>(kLeastTimerSlackNs)) {
            ::prctl(PR_SET_TIMERSLACK, kLeastTimerSlackNs, 0, 0, 0);
        }
    }
    ~LeastTimerSlack()
    {
        if (previous_ > static_cast<int>(kLeastTimerSlackNs)) {
            ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(previous_), 0, 0, 0);
        }
    }
    LeastTimerSlack(const LeastTimerSlack&) = delete;
    LeastTimerSlack& operator=(const LeastTimerSlack&) = delete;

private:
    const int previous_;
};

}  // namespace

void Krellix::publish(std::string topic, std::string source, std::string dest, std::string message_type,
                      const void* data, uint64_t size, std::string extra1, std::string extra2)
{
    try_publish(std::move(topic), std::move(source), std::move(dest), std::move(message_type), data, size,
                std::move(extra1), std::move(extra2));
}

// NOLINTNEXTLINE(performance-unnecessary-value-param): Krellix.h takes strings by value, the installed library's ABI
Krellix::Published Krellix::try_publish(std::string topic, std::string source, std::string dest,
                                        std::string message_type, const void* data, uint64_t size, std::string extra1,
                                        std::string extra2)
{
    Impl& d = *impl_;
    if (size > kMaxPayload) {
        d.log("krellix: publish on topic " + topic + " refused: payload of " + std::to_string(size) +
              " octets exceeds " + std::to_string(kMaxPayload));
        return Published::refused;
    }
    if (size > 0 && data == nullptr) {
        d.log("krellix: publish on topic " + topic + " refused: null data with size " + std::to_string(size));
        return Published::refused;
    }
    for (const std::string* s : {&source, &dest, &message_type, &extra1, &extra2}) {
        if (s->size() > kMaxString) {
            d.log("krellix: publish on topic " + topic + " refused: a string field exceeds " +
                  std::to_string(kMaxString) + " characters");
            return Published::refused;
        }
    }
    Impl::Writer* w = nullptr;
    std::string error;
    bool known = false;
    bool stopping = false;
    {
        std::lock_guard<std::mutex> lock(d.mutex);
        known = d.publications.count(topic) != 0;
        stopping = d.stopping;
        if (known && !stopping) {
            w = d.writer_locked(topic, dest, error);  // the destination's writer, made at its first message
        }
    }
    if (!known) {
        d.log("krellix: publish on topic " + topic + " without create_pub: message dropped");
        return Published::refused;
    }
    if (stopping) {
        d.log("krellix: publish on topic " + topic + " dropped: the participant is shutting down");
        return Published::refused;
    }
    if (w == nullptr) {
        if (!error.empty()) {
            d.fail(error);
        }
        d.log("krellix: publish on topic " + topic + " to " + dest + " dropped: no writer");
        return Published::failed;
    }

    return d.publish_on(*w, topic, source, dest, message_type, data, size, extra1, extra2);
}

Krellix::Published Krellix::Impl::publish_on(Writer& w, const std::string& topic, std::string& source,
                                             std::string& dest, std::string& message_type, const void* data,
                                             uint64_t size, std::string& extra1, std::string& extra2)
{
    const bool young_request = !w.settled.load(std::memory_order_acquire) && settle_first_messages(w);
    // A keep-all history that is full refuses the write at once (no blocking
    // inside Fast DDS): wait for room here, until the blocking bound. Fast DDS
    // 2.9 may also refuse a write just as acknowledgments free room. A refused
    // write adds nothing, so a retry never duplicates. Another publish on the
    // writer waiting so holds this one up within the same bound.
    const auto block_end = Clock::now() + settle;
    bool written = false;
    std::unique_lock<std::mutex> publish_lock(w.publish_mutex);
    if (w.publish_done.wait_until(publish_lock, block_end, [&] { return !w.publishing; })) {
        w.publishing = true;
        publish_lock.unlock();
        struct Release {
            Writer& w;
            ~Release()
            {
                {
                    std::lock_guard<std::mutex> lock(w.publish_mutex);
                    w.publishing = false;
                }
                w.publish_done.notify_one();
            }
        } release{w};
        krellix::BusMessage& msg = w.sample;
        msg.source(std::move(source));
        msg.dest(std::move(dest));
        msg.message_type(std::move(message_type));
        const auto* bytes = static_cast<const uint8_t*>(data);
        msg.payload().assign(bytes, bytes + size);
        msg.extra1(std::move(extra1));
        msg.extra2(std::move(extra2));
        if (w.flow == Flow::latest) {
            note_acknowledgment(w, topic);
        }
        written = krellix_detail::write_sample(*w.writer, &msg);
        // Refused: wait for the acknowledgment that frees room, in short
        // steps so that stopping and block_end are seen. Fast DDS 2.9 waits
        // there on its acknowledgment lock only, not the writer's (unlike a
        // write blocking inside, Writer.cpp). When all is acknowledged yet
        // the write was refused (the 2.9 race above), the wait returns at
        // once: sleep briefly so the loop does not spin.
        while (!written && !stopping && Clock::now() < block_end) {
            LeastTimerSlack least_slack;
            if (ok(w.writer->wait_for_acknowledgments(to_duration(std::chrono::microseconds(500))))) {
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            written = krellix_detail::write_sample(*w.writer, &msg);
        }
        if (written) {
            ++w.written;  // still holding the writer: numbered in the order written
        }
    } else {
        publish_lock.unlock();
    }
    if (!written) {
        if (stopping) {
            log("krellix: publish on topic " + topic + " dropped: the participant is shutting down");
            return Published::refused;
        }
        log("krellix: write failed on topic " + topic + " (history full for " + std::to_string(settle.count()) +
            " ms, or writer error)");
        return Published::failed;
    }
    KRELLIX_STAGE(publication_written);
    // While the participant is young, let the readers acknowledge, so that a
    // tool that leaves right after publishing does not take its message with
    // it: its readers may discover this writer only as late as it discovered
    // them. Waited in steps, so that shutdown cuts it short. Not for a
    // keep-latest writer: it must never wait for a reader that does not
    // acknowledge.
    while (young_request && !stopping) {
        const auto now = Clock::now();
        if (now >= young_until ||
            ok(w.writer->wait_for_acknowledgments(
                to_duration(std::min<Clock::duration>(young_until - now, std::chrono::milliseconds(50)))))) {
            break;
        }
    }
    return Published::written;
}

// Right after its creation a writer is matched with the readers that
// discovery already knows of (Fast DDS pairs them as it makes the writer, or
// a moment later); its first message must not go out before, as the topic is
// volatile. So in the writer's first settle_ms a publish waits, up to the
// end of them, until every such reader of its destination is matched: it
// returns at once when nobody known takes its messages, and never waits for
// a reader that does not exist.
//
// A reader that discovery does not know of yet cannot be waited for, except
// while the participant itself is young (young_until): its discovery of the
// bus is still in progress. There a back_pressure message, a request that
// must not be lost, also waits for a first reader of its destination, up to
// the end of that time, so that a short-lived tool's first message reaches
// the service it was meant for. A keep-latest writer never holds up its
// publisher for a reader that may not exist (Flow::latest): what it
// publishes before a reader is discovered goes to those that are.
//
// Returns whether it was a young participant's back_pressure message, which
// also waits for acknowledgment (publish_on). Runs in the publishing thread;
// no other writer's publishes are held up by it.
bool Krellix::Impl::settle_first_messages(Writer& w)
{
    const auto started = Clock::now();
    const auto writer_end = w.created + settle;  // never before young_until
    if (started >= writer_end) {
        w.settled.store(true, std::memory_order_release);
        return false;
    }
    const bool first_reader_wanted = w.flow == Flow::back_pressure && started < young_until;
    bool say_nobody = false;
    {
        std::unique_lock<std::mutex> lock(match_mutex);
        while (!stopping) {
            const auto now = Clock::now();
            w.reader_found = w.reader_found || remote_reader_for_locked(w);
            if (known_readers_matched_locked(w) && (!first_reader_wanted || w.reader_found || now >= young_until)) {
                break;
            }
            if (now >= writer_end) {
                break;
            }
            match_cv.wait_until(lock, first_reader_wanted && now < young_until ? young_until : writer_end);
        }
        // Once a reader was there, one that left is not said: the message
        // went out at once, as to any reader that leaves.
        say_nobody = !w.reader_found && !stopping && !w.nobody_said;
        w.nobody_said = w.nobody_said || say_nobody;
    }
    if (say_nobody) {
        log(first_reader_wanted ? "krellix: no reader on topic " + w.topic + " after " +
                    std::to_string(young_for.count()) + " ms: message sent to nobody"
                                : "krellix: no reader on topic " + w.topic + " takes messages to " + w.dest +
                    ": message sent to nobody");
    }
    return first_reader_wanted;
}

// A keep-last writer drops its oldest message when kLatestDepth are still
// unacknowledged; Fast DDS 2.9 does not tell whom that cost. What the writer
// can see is whether every earlier message has been acknowledged by every
// reader: a reader that keeps up acknowledges within a heartbeat (50 ms), so
// a whole second and kLatestDepth messages without that means one does not.
//
// Fast DDS has no query of that without a (zero) wait, which costs some
// microseconds: after a check that found messages unacknowledged, the next
// millisecond's publishes count on without asking again. An end of the run
// is then seen at most a millisecond late, nothing near the second that a
// report takes. Called by the publish that holds the writer.
void Krellix::Impl::note_acknowledgment(Writer& w, const std::string& topic)
{
    auto now = Clock::now();
    bool all_acknowledged = false;
    if (w.unacknowledged_run == 0 || now - w.last_found_unacknowledged >= kUnacknowledgedRecheck) {
        LeastTimerSlack least_slack;
        all_acknowledged = ok(w.writer->wait_for_acknowledgments(Duration(0, 0)));
        now = Clock::now();
        if (!all_acknowledged) {
            w.last_found_unacknowledged = now;
        }
    }
    if (all_acknowledged) {
        w.unacknowledged_run = 0;
        w.last_all_acknowledged = now;
        w.lag_reported = false;
        return;
    }
    ++w.unacknowledged_run;
    if (!w.lag_reported && w.unacknowledged_run > kLatestDepth &&
        now - w.last_all_acknowledged >= std::chrono::seconds(1)) {
        w.lag_reported = true;
        log("krellix: a reader on topic " + topic + " does not keep up: no acknowledgment of everything for " +
            std::to_string(
                std::chrono::duration_cast<std::chrono::milliseconds>(now - w.last_all_acknowledged).count()) +
            " ms over " + std::to_string(w.unacknowledged_run.load()) +
            " messages; it loses those older than the latest " + std::to_string(kLatestDepth));
    }
}
