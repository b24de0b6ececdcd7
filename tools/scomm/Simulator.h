// scomm-sim's run: reads the service's requests off the telemetry line, has
// the unit model answer them, applies the faults, and writes the replies on
// the telecontrol line; with --pace at the line's own speed.
#pragma once

#include "Codec.h"
#include "Lines.h"
#include "Log.h"
#include "Noise.h"
#include "Options.h"
#include "Pacing.h"
#include "Pcap.h"
#include "Unit.h"

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace scomm_sim {

class Simulator {
public:
    Simulator(const Options& o, Line& rx, Line& tx, Log& log, scomm::PcapWriter& pcap);
    ~Simulator();
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    // Until `stop` is set (by SIGINT/SIGTERM, which are taken only while the
    // simulator waits): 0 then, 1 when a line failed. Each change of
    // `releases` (SIGUSR1, taken likewise) lets out the replies held then.
    int run(const std::atomic<int>& stop, const std::atomic<int>& releases);

private:
    // Octets on their way out: with pacing, octet k leaves once it has had
    // its wire time (Burst::leaves).
    struct TxItem {
        scomm::Octets octets;
        size_t sent = 0;
        Burst burst;
        std::vector<std::string> logs;  // written when the last octet has gone
        bool held = false;              // --hold-replies: not before the next release
    };
    // A received event waits until the line would have delivered its last octet.
    struct Pending {
        scomm::RxEvent event;
        Clock::time_point due;
    };
    // Stream offsets of octets read together, and when the first of them
    // began arriving (pacing).
    struct RxGroup {
        uint64_t first;
        size_t count;
        Clock::time_point start;
    };

    // What the run did, for the STOP line: frames taken, what was discarded
    // on the way (the unit finds the next frame by its sync pair), and what
    // the noise on the lines did.
    struct Tally {
        uint64_t frames = 0;              // whole requests with a good sum
        uint64_t executed = 0;            // device commands executed
        uint64_t refused = 0;             // device commands refused by the packet check
        uint64_t replies = 0;             // replies sent
        uint64_t noise_octets = 0;        // discarded: octets outside any frame
        uint64_t bad_sum = 0;             // discarded: whole frames with a wrong sum
        uint64_t bad_length = 0;          // discarded: sync pairs announcing too long a frame
        uint64_t truncated = 0;           // discarded: frame starts the line went silent on
        uint64_t cut = 0;                 // requests cut off when the service closed its line
        uint64_t corrupted_taken = 0;     // requests changed by noise whose sum still matched
        uint64_t corrupted_executed = 0;  // of those, device commands the unit executed
        uint64_t replies_noisy = 0;       // replies with flipped bits
        uint64_t replies_sum = 0;         // of those: sync pair and length whole, a bad sum
        uint64_t replies_sync = 0;        // the sync pair damaged
        uint64_t replies_length = 0;      // the length damaged
        uint64_t replies_unseen = 0;      // still a whole frame with a good sum
    };

    uint64_t now_ms() const;
    // Noise on the telemetry line: flips in what was read, kept by stream offset.
    void noise_on_requests(uint8_t* p, size_t n);
    // How many octets of [from, to) of the request stream the noise changed.
    size_t noisy_octets(uint64_t from, uint64_t to);
    // The request in flight when the service closed the telemetry line.
    void cut_in_flight(Clock::time_point now);
    bool watch_closes();
    void stop_line();
    void enqueue(const scomm::Octets& tc, const std::string& from);
    void refill(bool at_start);
    bool read_line(Clock::time_point now);
    void take(std::vector<scomm::RxEvent>& events, Clock::time_point now);
    void capture(scomm::PcapWriter::Direction direction, const scomm::Octets& octets);
    void handle(const scomm::RxEvent& e, Clock::time_point at);
    void reply(scomm::Frame reply, Clock::time_point at);
    // `joins_previous`: unpaced, sent in the same write as the item before it.
    void schedule(scomm::Octets octets, Clock::time_point due, std::string log, bool joins_previous = false);
    bool write_due(Clock::time_point now, bool& blocked);
    // --hold-replies: what is held goes out from `now`, in order.
    void release_held(Clock::time_point now);
    // When the front item may write next.
    Clock::time_point next_release(const TxItem& it) const;
    bool spin_until(Clock::time_point at);
    // The timerfd set to `at` (absolute), or disarmed for Clock::time_point::max().
    bool arm(Clock::time_point at);

    const Options& o_;
    Line& rx_;
    Line& tx_;
    Log& log_;
    scomm::PcapWriter& pcap_;
    scomm::Unit unit_;
    scomm::FaultPlan plan_;
    std::unique_ptr<scomm::UplinkFile> uplink_file_;
    scomm::FrameReceiver receiver_;
    const LineTime line_;
    const ReleasePlan release_;
    const Clock::time_point start_;
    int timer_ = -1;  // timerfd on CLOCK_MONOTONIC, armed with absolute deadlines
    Clock::time_point armed_ = Clock::time_point::max();

    uint64_t rx_offset_ = 0;
    std::deque<RxGroup> rx_groups_;
    Clock::time_point rx_line_free_{};  // pacing: the line has delivered all read so far
    Clock::time_point last_read_{};
    std::deque<Pending> pending_;
    std::deque<TxItem> tx_queue_;
    Clock::time_point tx_line_free_{};
    int releases_taken_ = 0;   // SIGUSR1s acted on
    size_t held_replies_ = 0;  // replies held since the last release

    scomm::BitNoise rx_noise_;
    scomm::BitNoise tx_noise_;
    std::deque<uint64_t> rx_noisy_;  // stream offsets of octets the noise changed
    int closes_ = -1;                // inotify on the telemetry slave: the service closing it
    Tally tally_;
};

}  // namespace scomm_sim
