// scomm-sim's run: reads the service's requests off the telemetry line, has
// the unit model answer them, applies the faults, and writes the replies on
// the telecontrol line; with --pace at the line's own speed.
#pragma once

#include "Codec.h"
#include "Lines.h"
#include "Log.h"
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
    // simulator waits): 0 then, 1 when a line failed.
    int run(const std::atomic<int>& stop);

private:
    // Octets on their way out: with pacing, octet k leaves once it has had
    // its wire time (Burst::leaves).
    struct TxItem {
        scomm::Octets octets;
        size_t sent = 0;
        Burst burst;
        std::vector<std::string> logs;  // written when the last octet has gone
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

    uint64_t now_ms() const;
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
};

}  // namespace scomm_sim
