/*
 * Turns bus messages and journal lines into figures for a display. note() counts messages by
 * topic, type and direction, and matches replies to open requests to time round trips;
 * journal_line() keeps the newest statistics. snapshot() copies all this out and starts the next
 * rate interval. One mutex guards that state, so messages may arrive on other threads while a
 * snapshot is taken. JournalFollower stands apart, without a lock: it cuts what a file gains into
 * complete lines.
 */
#include "LinkView.h"

#include "Protocol.h"
#include "Text.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavik_peer {

namespace protocol = tavik_protocol;

namespace {

double seconds_between(LinkView::Clock::time_point a, LinkView::Clock::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// Requests open at once beyond this are counted unanswered, oldest first.
constexpr size_t kOpenKept = 10000;

}  // namespace

// The comparison in expire() takes this by reference, which before C++17 requires a definition
// outside the class.
constexpr std::chrono::milliseconds LinkView::kAnswerWithin;

// The direction is part of the key, so one type sent both ways on a topic has two separate counts.
bool LinkView::Key::operator<(const Key& k) const
{
    return std::tie(topic, direction, type) < std::tie(k.topic, k.direction, k.type);
}

const char* LinkView::name(Direction d)
{
    switch (d) {
    case Direction::to_service:
        return "to_service";
    case Direction::from_service:
        return "from_service";
    default:
        return "other";
    }
}

// last_snapshot_ copies begun_, which works because the class declares begun_ first. The first
// snapshot's rates thus cover the time since construction.
LinkView::LinkView() : begun_(Clock::now()), last_snapshot_(begun_)
{
    pairings_.push_back(
        {protocol::kTelemetryTopic, protocol::kRequestTelemetry, protocol::kTelemetry, {}, {}, 0, 0, 0});
    pairings_.push_back({protocol::kCommandTopic, protocol::kRequestCommand, protocol::kCommand, {}, {}, 0, 0, 0});
    // The exchanges of the protocol, shown from the start, in this order.
    const Key known[] = {
        {protocol::kTelemetryTopic, protocol::kRequestTelemetry, Direction::to_service},
        {protocol::kTelemetryTopic, protocol::kTelemetry, Direction::from_service},
        {protocol::kCommandTopic, protocol::kRequestCommand, Direction::to_service},
        {protocol::kCommandTopic, protocol::kCommand, Direction::from_service},
        {protocol::kCommandTopic, protocol::kCommand, Direction::to_service},
        {protocol::kTelemetryTopic, protocol::kTelemetry, Direction::to_service},
    };
    for (const Key& k : known) {
        totals_[k] = 0;
        order_.push_back(k);
    }
}

void LinkView::note(const tavik_tools::BusMessage& m, Clock::time_point at)
{
    Key key{m.topic, m.type, Direction::other};
    // The destination is looked at first, so a message that names the service at both ends counts
    // as going to it.
    if (m.dest == protocol::kService) {
        key.direction = Direction::to_service;
    } else if (m.source == protocol::kService) {
        key.direction = Direction::from_service;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = totals_.find(key);
    if (it == totals_.end()) {
        it = totals_.emplace(key, 0).first;
        order_.push_back(key);
    }
    ++it->second;
    for (Pairing& p : pairings_) {
        if (m.topic != p.topic) {
            continue;
        }
        if (key.direction == Direction::to_service && m.type == p.request) {
            p.open.push_back(at);
            // Past the limit the oldest request is given up as unanswered, so a service that never
            // replies cannot make the queue grow without end.
            if (p.open.size() > kOpenKept) {
                p.open.pop_front();
                ++p.unanswered;
            }
        } else if (key.direction == Direction::from_service && m.type == p.reply) {
            // Stale requests must go first, or a late reply would be paired with one already given
            // up. With requests at 0 s and 2 s and a reply at 3.5 s, the first expires and the
            // second gets 1500 ms. A reply with nothing open adds to the totals only.
            expire(p, at);
            if (!p.open.empty()) {
                p.last_ms = std::chrono::duration<double, std::milli>(at - p.open.front()).count();
                p.open.pop_front();
                ++p.answered;
                p.kept_ms.push_back(p.last_ms);
                if (p.kept_ms.size() > kRoundTripsKept) {
                    p.kept_ms.pop_front();
                }
            }
        }
    }
    // A reply of any other size leaves the last full telemetry and its time in place.
    if (key.direction == Direction::from_service && m.topic == protocol::kTelemetryTopic &&
        m.type == protocol::kTelemetry && m.payload.size() == protocol::kHousekeeping) {
        telemetry_ = m.payload;
        telemetry_at_ = at;
    }
}

// The caller holds mutex_. Requests are queued as they are noted, so the search stops at the first
// one young enough; one exactly 3000 ms old is still waited for.
void LinkView::expire(Pairing& p, Clock::time_point at)
{
    while (!p.open.empty() && at - p.open.front() > kAnswerWithin) {
        p.open.pop_front();
        ++p.unanswered;
    }
}

void LinkView::journal_line(const std::string& line, Clock::time_point at)
{
    static const char kHead[] = "Link statistics:";
    const size_t head = line.find(kHead);
    if (head == std::string::npos) {
        return;
    }
    std::vector<std::pair<std::string, std::string>> values;
    std::istringstream words(line.substr(head + sizeof kHead - 1));
    std::string word;
    // Splits at the first "=" and passes over words without a name or without "=": "x=5 =7 y"
    // yields only x with 5. The parsing needs no lock, and the new list replaces the old one
    // whole.
    while (words >> word) {
        const size_t eq = word.find('=');
        if (eq != std::string::npos && eq > 0) {
            values.emplace_back(word.substr(0, eq), word.substr(eq + 1));
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    ++statistics_lines_;
    statistics_ = std::move(values);
    statistics_at_ = at;
}

// Each call moves the baseline for the rates, so two callers would shorten each other's intervals.
LinkView::Snapshot LinkView::snapshot(Clock::time_point at)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Snapshot s;
    s.seconds = seconds_between(begun_, at);
    const double span = seconds_between(last_snapshot_, at);
    for (const Key& k : order_) {
        Row r;
        r.key = k;
        r.total = totals_[k];
        // A key not seen in an earlier snapshot starts from 0 here. With 50 more messages over 2 s
        // the rate is 25; a span of zero gives 0 instead of a division by zero.
        const uint64_t before = at_last_snapshot_[k];
        r.per_second = span > 0 ? static_cast<double>(r.total - before) / span : 0.0;
        at_last_snapshot_[k] = r.total;
        s.rows.push_back(r);
    }
    last_snapshot_ = at;
    for (Pairing& p : pairings_) {
        // Done here too, so that unanswered requests are counted even when no further reply
        // arrives.
        expire(p, at);
        RoundTrips t;
        t.request = p.request;
        t.reply = p.reply;
        t.answered = p.answered;
        t.unanswered = p.unanswered;
        t.last_ms = p.last_ms;
        if (!p.kept_ms.empty()) {
            std::vector<double> sorted(p.kept_ms.begin(), p.kept_ms.end());
            std::sort(sorted.begin(), sorted.end());
            // For an even count this is the upper of the two middle values: 1, 2, 3, 9 gives 3.
            t.median_ms = sorted[sorted.size() / 2];
            t.max_ms = sorted.back();
        }
        s.round_trips.push_back(t);
    }
    s.has_telemetry = !telemetry_.empty();
    if (s.has_telemetry) {
        s.telemetry = telemetry_;
        s.telemetry_age_s = seconds_between(telemetry_at_, at);
    }
    s.statistics_lines = statistics_lines_;
    s.statistics = statistics_;
    if (statistics_lines_ > 0) {
        s.statistics_age_s = seconds_between(statistics_at_, at);
    }
    return s;
}

// ------------------------------------------------------------------ journal

std::vector<std::string> JournalFollower::poll()
{
    std::vector<std::string> lines;
    if (ended_) {
        return lines;
    }
    const tavik_tools::FileFollower::Read r = file_.read();
    if (r.open_error != 0) {
        problem_ = "cannot read " + file_.path() + ": " + tavik_tools::error_text(r.open_error) +
            " (tried again at each refresh)";
        return lines;
    }
    // A fragment kept from the earlier content must not be joined to the new start. Clearing the
    // problem also lets a later failure be told again.
    if (r.from_start) {
        partial_.clear();
        problem_.clear();
        problem_told_ = false;
    }
    // Standard input at its end: the journal's writer is gone.
    ended_ = r.at_end && file_.path() == "-";
    partial_ += r.octets;
    size_t from = 0;
    // Only finished lines are handed over: "ab\ncd" gives "ab", and "cd" waits for its newline in
    // a later call.
    for (size_t nl = partial_.find('\n'); nl != std::string::npos; nl = partial_.find('\n', from)) {
        lines.push_back(partial_.substr(from, nl - from));
        from = nl + 1;
    }
    partial_.erase(0, from);
    if (partial_.size() > 65536) {
        partial_.clear();  // no line is that long: not a journal
    }
    return lines;
}

// Hands the text out once, although poll() sets it again at each failed open; the flag is reset
// when a read begins from the start.
std::string JournalFollower::problem()
{
    if (problem_.empty() || problem_told_) {
        return "";
    }
    problem_told_ = true;
    return problem_;
}

}  // namespace tavik_peer
