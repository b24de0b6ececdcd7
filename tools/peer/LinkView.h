// What tavik-peer watch knows of the link: every message on both topics,
// the round trips of the two queries, the unit's last telemetry, and the
// service's last "Link statistics" line from its journal.
#pragma once

#include "BusPeer.h"
#include "FileFollower.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavik_peer {

class LinkView {
public:
    using Clock = std::chrono::steady_clock;

    // A request with no reply of its kind within this long counts as
    // unanswered: the default wait of a peer. (The protocol carries no request
    // identity, so a reply is paired with the oldest open request of its kind.)
    static constexpr std::chrono::milliseconds kAnswerWithin{3000};
    static constexpr size_t kRoundTripsKept = 256;

    enum class Direction { to_service, from_service, other };
    struct Key {
        std::string topic, type;
        Direction direction = Direction::other;
        bool operator<(const Key& k) const;
    };
    struct Row {
        Key key;
        uint64_t total = 0;
        double per_second = 0;  // over the last refresh
    };
    struct RoundTrips {
        std::string request, reply;  // types
        uint64_t answered = 0, unanswered = 0;
        double last_ms = 0, median_ms = 0, max_ms = 0;  // of the last kRoundTripsKept
    };
    struct Snapshot {
        double seconds = 0;  // since the view began
        std::vector<Row> rows;
        std::vector<RoundTrips> round_trips;
        bool has_telemetry = false;
        std::vector<uint8_t> telemetry;  // the 40 octets
        double telemetry_age_s = 0;
        uint64_t statistics_lines = 0;
        std::vector<std::pair<std::string, std::string>> statistics;  // name, value, in the line's order
        double statistics_age_s = 0;
    };

    LinkView();

    // From the delivery threads.
    void note(const tavik_tools::BusMessage& m, Clock::time_point at = Clock::now());
    // A line of the service's journal (any prefix; the statistics line is
    // recognised by "Link statistics:").
    void journal_line(const std::string& line, Clock::time_point at = Clock::now());

    // The view now; rates over the time since the previous snapshot.
    Snapshot snapshot(Clock::time_point at = Clock::now());

    static const char* name(Direction d);

private:
    struct Pairing {
        std::string topic, request, reply;
        std::deque<Clock::time_point> open;
        std::deque<double> kept_ms;
        uint64_t answered = 0, unanswered = 0;
        double last_ms = 0;
    };
    void expire(Pairing& p, Clock::time_point at);

    std::mutex mutex_;
    const Clock::time_point begun_;
    std::map<Key, uint64_t> totals_;
    std::vector<Key> order_;  // of the rows: the protocol's exchanges, then others as they come
    std::map<Key, uint64_t> at_last_snapshot_;
    Clock::time_point last_snapshot_;
    std::vector<Pairing> pairings_;
    std::vector<uint8_t> telemetry_;
    Clock::time_point telemetry_at_;
    uint64_t statistics_lines_ = 0;
    std::vector<std::pair<std::string, std::string>> statistics_;
    Clock::time_point statistics_at_;
};

// Reads the lines a journal file gets (or standard input, "-") as they come,
// without blocking: poll() hands over the complete ones. A file that shrinks
// or is replaced is read again from its start.
class JournalFollower {
public:
    explicit JournalFollower(std::string path) : file_(std::move(path), true) { }

    std::vector<std::string> poll();
    // Why the journal cannot be read, once; "" otherwise.
    std::string problem();

private:
    tavik_tools::FileFollower file_;
    bool ended_ = false;
    std::string partial_;
    std::string problem_;
    bool problem_told_ = false;
};

}  // namespace tavik_peer
