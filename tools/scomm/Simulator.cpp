#include "Simulator.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/inotify.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace scomm_sim {

namespace {

using scomm::Frame;
using scomm::Octets;
using scomm::RxEvent;
using tavik_tools::to_hex;

// A frame start the line goes silent on for this long is given up.
constexpr auto kSilence = std::chrono::milliseconds(200);
// Paced output goes out in groups of what the line carries in a millisecond:
// an octet takes 87 us at 115200 baud, and a wake-up for each would be wasted.
constexpr auto kPaceTick = std::chrono::milliseconds(1);
// A timer wake-up comes some tens of microseconds late (more in a virtual
// machine), which is a few percent of a short exchange at 115200 baud. The
// last group of a burst, which ends the frame the service waits for, is
// therefore woken for this much early and released on the clock.
constexpr auto kSpinAhead = std::chrono::microseconds(150);

}  // namespace

Simulator::Simulator(const Options& o, Line& rx, Line& tx, Log& log, scomm::PcapWriter& pcap)
    : o_(o), rx_(rx), tx_(tx), log_(log), pcap_(pcap), unit_(static_cast<uint32_t>(o.faults.seed)), plan_(o.faults),
      line_(o.baud), release_(line_, kPaceTick), start_(Clock::now()),
      timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)),
      rx_noise_(o.bit_errors, o.faults.seed ^ 0x5DEECE66DULL), tx_noise_(o.bit_errors, o.faults.seed ^ 0xB5AD4ECEDULL)
{
    for (const Octets& tc : o.uplinks) {
        enqueue(tc, "--uplink");
    }
    if (!o.uplink_file.empty()) {
        uplink_file_ = std::make_unique<scomm::UplinkFile>(o.uplink_file);
        refill(true);
    }
}

Simulator::~Simulator()
{
    if (timer_ >= 0) {
        ::close(timer_);
    }
    if (closes_ >= 0) {
        ::close(closes_);
    }
}

void Simulator::noise_on_requests(uint8_t* p, size_t n)
{
    std::vector<size_t> changed;
    const size_t bits = rx_noise_.apply(p, n, changed);
    if (bits == 0) {
        return;
    }
    for (size_t i : changed) {
        rx_noisy_.push_back(rx_offset_ + i);
    }
    log_.line("NOISE %zu bits flipped in %zu octets from the service", bits, changed.size());
}

size_t Simulator::noisy_octets(uint64_t from, uint64_t to)
{
    while (!rx_noisy_.empty() && rx_noisy_.front() < from) {
        rx_noisy_.pop_front();
    }
    size_t n = 0;
    while (!rx_noisy_.empty() && rx_noisy_.front() < to) {
        rx_noisy_.pop_front();
        ++n;
    }
    return n;
}

// A real line delivers a request over its wire time; when the sender's side
// is closed (the service killed, or stopping) before the last octet is
// through, the rest never comes. The unit has the beginning, then silence:
// it gives the frame up and finds the next one by its sync pair.
void Simulator::cut_in_flight(Clock::time_point now)
{
    size_t kept = 0;
    for (size_t i = 0; i < pending_.size(); ++i) {
        Pending& p = pending_[i];
        if (p.due <= now) {
            if (kept != i) {
                pending_[kept] = std::move(p);
            }
            ++kept;
            continue;
        }
        const size_t n = p.event.octets.size();
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(p.due - now).count();
        const auto octet = std::chrono::duration_cast<std::chrono::nanoseconds>(line_.of(1)).count();
        const size_t missing = std::min(n, static_cast<size_t>((left + octet - 1) / std::max<long long>(octet, 1)));
        ++tally_.cut;
        log_.line("RX cut %s 0x%02X: %zu of %zu octets through when the service closed the line, discarded | %s",
                  scomm::type_name(p.event.frame.type), p.event.frame.type, n - missing, n,
                  to_hex(Octets(p.event.octets.begin(), p.event.octets.end() - static_cast<long>(missing))).c_str());
    }
    pending_.erase(pending_.begin() + static_cast<long>(kept), pending_.end());
    // Octets not yet in a whole frame are given up as the silence would.
    std::vector<RxEvent> events;
    receiver_.flush(events);
    take(events, now);
    rx_groups_.clear();
    rx_line_free_ = now;
}

// inotify tells when a descriptor that was open for writing on the
// telemetry slave is closed: the service's (this program holds its own
// slave descriptor for the whole run, so the line itself stays up).
bool Simulator::watch_closes()
{
    closes_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (closes_ < 0 || ::inotify_add_watch(closes_, rx_.device.c_str(), IN_CLOSE_WRITE) < 0) {
        fail("inotify on %s: %s", rx_.device.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void Simulator::stop_line()
{
    const Tally& t = tally_;
    log_.line("STOP on signal: %llu requests taken (%llu commands executed, %llu refused by the packet check), "
              "%llu replies; discarded: %llu noise octets, %llu frames with a bad sum, %llu false sync pairs, "
              "%llu truncated and %llu cut frames; noise: %llu bits flipped in requests, %llu in replies, "
              "%llu noisy requests taken with a good sum (%llu of them commands executed), %llu noisy replies "
              "(%llu with a bad sum, %llu with the sync pair damaged, %llu with the length damaged, %llu still "
              "whole with a good sum)",
              static_cast<unsigned long long>(t.frames), static_cast<unsigned long long>(t.executed),
              static_cast<unsigned long long>(t.refused), static_cast<unsigned long long>(t.replies),
              static_cast<unsigned long long>(t.noise_octets), static_cast<unsigned long long>(t.bad_sum),
              static_cast<unsigned long long>(t.bad_length), static_cast<unsigned long long>(t.truncated),
              static_cast<unsigned long long>(t.cut), static_cast<unsigned long long>(rx_noise_.bits_flipped()),
              static_cast<unsigned long long>(tx_noise_.bits_flipped()),
              static_cast<unsigned long long>(t.corrupted_taken), static_cast<unsigned long long>(t.corrupted_executed),
              static_cast<unsigned long long>(t.replies_noisy), static_cast<unsigned long long>(t.replies_sum),
              static_cast<unsigned long long>(t.replies_sync), static_cast<unsigned long long>(t.replies_length),
              static_cast<unsigned long long>(t.replies_unseen));
}

uint64_t Simulator::now_ms() const
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count());
}

void Simulator::enqueue(const Octets& tc, const std::string& from)
{
    if (tc.size() > 0xFFFF) {
        log_.line("UPLINK refused (%s): %zu octets do not fit a frame", from.c_str(), tc.size());
        return;
    }
    unit_.enqueue(tc);
    const char* note = tc.size() < scomm::kMinPassedOnTelecommand
        ? " (shorter than 5 octets: the service will not pass it on)"
        : tc.size() > scomm::kMaxServiceReplyData ? " (more than 500 octets: the service refuses the frame)"
                                                  : "";
    log_.line("UPLINK queued %zu octets from %s, %zu in queue%s: %s", tc.size(), from.c_str(), unit_.queued(), note,
              to_hex(tc).c_str());
}

void Simulator::refill(bool at_start)
{
    std::string error;
    const auto lines = uplink_file_->poll(error, at_start);
    if (!error.empty()) {
        log_.line("UPLINK %s", error.c_str());
    }
    for (const auto& l : lines) {
        const std::string from = uplink_file_->path() + ":" + std::to_string(l.number);
        if (l.ok) {
            enqueue(l.octets, from);
        } else {
            log_.line("UPLINK skipped %s: %s", from.c_str(), l.error.c_str());
        }
    }
}

// Reads what the service wrote. False when the line failed.
bool Simulator::read_line(Clock::time_point now)
{
    uint8_t buf[4096];
    const ssize_t n = ::read(rx_.fd, buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        return true;
    }
    if (n <= 0) {
        fail("reading %s: %s", rx_.device.c_str(), n == 0 ? "line closed" : std::strerror(errno));
        return false;
    }
    last_read_ = now;
    if (rx_noise_.on()) {
        noise_on_requests(buf, static_cast<size_t>(n));
    }
    if (o_.pace) {
        // A real line hands these over one octet time after another, from now
        // or from when the octets before them are through, whichever is later.
        const Clock::time_point begin = std::max(now, rx_line_free_);
        rx_groups_.push_back({rx_offset_, static_cast<size_t>(n), begin});
        rx_line_free_ = begin + line_.of(static_cast<uint64_t>(n));
    }
    rx_offset_ += static_cast<uint64_t>(n);
    std::vector<RxEvent> events;
    receiver_.push(buf, static_cast<size_t>(n), events);
    take(events, now);
    return true;
}

void Simulator::take(std::vector<RxEvent>& events, Clock::time_point now)
{
    for (RxEvent& e : events) {
        Clock::time_point due = now;
        if (o_.pace) {
            // Arrival of the event's last octet on a line of this speed.
            for (const RxGroup& g : rx_groups_) {
                if (e.end > g.first && e.end <= g.first + g.count) {
                    due = std::max(now, g.start + line_.of(e.end - g.first));
                    break;
                }
            }
            while (!rx_groups_.empty() && rx_groups_.front().first + rx_groups_.front().count <= e.end) {
                rx_groups_.pop_front();
            }
        }
        pending_.push_back({std::move(e), due});
    }
}

void Simulator::handle(const RxEvent& e, Clock::time_point at)
{
    capture(scomm::PcapWriter::to_unit, e.octets);
    const std::string hex = to_hex(e.octets);
    const size_t noisy = rx_noise_.on() ? noisy_octets(e.end - e.octets.size(), e.end) : 0;
    switch (e.kind) {
    case RxEvent::Kind::frame: {
        const Frame& f = e.frame;
        const std::string fields = scomm::describe(f);
        ++tally_.frames;
        tally_.corrupted_taken += noisy > 0 ? 1 : 0;
        log_.line("RX %s 0x%02X len=%u%s%s%s | %s", scomm::type_name(f.type), f.type, e.length,
                  fields.empty() ? "" : " ", fields.c_str(),
                  noisy > 0 ? (" [noise changed " + std::to_string(noisy) + " octets, the sum still matched]").c_str()
                            : "",
                  hex.c_str());
        if (f.type == scomm::type::uplink_query && uplink_file_) {
            refill(false);
        }
        Frame answer;
        if (!unit_.answer(f, now_ms(), answer)) {
            log_.line("NO-REPLY unknown request type 0x%02X", f.type);
            return;
        }
        if (f.type == scomm::type::command && answer.data.size() == 2) {
            const bool executed = answer.data[1] == scomm::code::executed;
            ++(executed ? tally_.executed : tally_.refused);
            if (executed && noisy > 0) {
                ++tally_.corrupted_executed;
                log_.line("EXECUTED-CORRUPTED a command the noise changed passed the sum and the packet check");
            }
        }
        reply(std::move(answer), at);
        return;
    }
    case RxEvent::Kind::noise:
        tally_.noise_octets += e.octets.size();
        unit_.note_noise(e.octets.size());
        log_.line("RX noise %zu octets | %s", e.octets.size(), hex.c_str());
        return;
    case RxEvent::Kind::bad_checksum:
        ++tally_.bad_sum;
        unit_.note_rejected_frame();
        log_.line("RX bad-checksum %s 0x%02X len=%u sum=%02X expected=%02X, no reply | %s",
                  scomm::type_name(e.frame.type), e.frame.type, e.length, e.received_sum, e.expected_sum, hex.c_str());
        return;
    case RxEvent::Kind::bad_length:
        ++tally_.bad_length;
        unit_.note_rejected_frame();
        log_.line("RX bad-length len=%u (at most %zu), sync dropped | %s", e.length, scomm::kMaxRequestData,
                  hex.c_str());
        return;
    case RxEvent::Kind::truncated:
        ++tally_.truncated;
        unit_.note_rejected_frame();
        log_.line("RX truncated frame, %zu octets then %lld ms of silence | %s", e.octets.size(),
                  static_cast<long long>(kSilence.count()), hex.c_str());
        return;
    }
}

// A capture that cannot be written any more is said once; the unit goes on.
void Simulator::capture(scomm::PcapWriter::Direction direction, const Octets& octets)
{
    if (!pcap_.record(direction, octets)) {
        fail("--pcap %s: %s: the capture ends after %zu records", o_.pcap_file.c_str(), std::strerror(pcap_.error()),
             pcap_.records());
    }
}

// `at` is when the request was wholly received (with pacing, when its last
// octet would have arrived), not when the simulator got round to it.
void Simulator::reply(Frame answer, Clock::time_point at)
{
    const scomm::Faults f = plan_.next();
    const char* name = scomm::type_name(answer.type);
    if (f.any()) {
        log_.line("FAULT %s on %s", f.text().c_str(), name);
    }
    if (f.no_answer) {
        return;
    }
    unit_.note_sent(f.any());
    if (f.unknown_type) {
        answer.type = scomm::type::unknown_reply;
    }
    Octets frame = scomm::encode_frame(answer.type, answer.data);
    if (f.corrupt_checksum) {
        frame.back() = static_cast<uint8_t>(~frame.back());
    }
    ++tally_.replies;
    std::string noise;
    if (tx_noise_.on()) {
        const Octets clean = frame;
        std::vector<size_t> changed;
        const size_t bits = tx_noise_.apply(frame.data(), frame.size(), changed);
        if (bits > 0) {
            ++tally_.replies_noisy;
            // What the service's receiver makes of it: a frame with its sync
            // pair and length whole is judged by its sum, once; a damaged
            // sync pair or length is another matter (no header, a frame
            // that seems shorter or longer).
            const bool sync = frame[0] == scomm::kSync1 && frame[1] == scomm::kSync2;
            const bool length = frame[3] == clean[3] && frame[4] == clean[4];
            const bool sum = scomm::checksum(frame.data() + 2, frame.size() - 3) == frame.back();
            const char* what = !sync ? "sync pair damaged"
                : !length            ? "length damaged"
                : sum                ? "the sum still matches: the service cannot tell"
                                     : "bad sum";
            ++(!sync         ? tally_.replies_sync
                   : !length ? tally_.replies_length
                   : sum     ? tally_.replies_unseen
                             : tally_.replies_sum);
            noise = " [noise: " + std::to_string(bits) + " bits flipped, " + what + "]";
        }
    }
    char head[64];
    std::snprintf(head, sizeof head, "TX %s 0x%02X len=%zu", scomm::type_name(answer.type), answer.type,
                  answer.data.size());
    const std::string fields = scomm::describe(answer);
    const std::string line = head + (fields.empty() ? "" : " " + fields) + (f.any() ? " [" + f.text() + "]" : "") +
        noise + (o_.hold_replies ? " [held, released]" : "") + " | " + to_hex(frame);
    const size_t queued_before = tx_queue_.size();
    Clock::time_point due = at + std::chrono::milliseconds(f.delay_ms);
    if (f.garbage > 0) {
        Octets g = plan_.garbage(static_cast<size_t>(f.garbage));
        capture(scomm::PcapWriter::from_unit, g);
        const std::string glog = "TX noise " + std::to_string(g.size()) + " octets | " + to_hex(g);
        schedule(std::move(g), due, glog);
    }
    capture(scomm::PcapWriter::from_unit, frame);
    const size_t parts = static_cast<size_t>(std::max(1, std::min<int>(f.split_parts, static_cast<int>(frame.size()))));
    size_t from = 0;
    for (size_t i = 0; i < parts; ++i) {
        const size_t to = frame.size() * (i + 1) / parts;
        schedule(Octets(frame.begin() + static_cast<long>(from), frame.begin() + static_cast<long>(to)),
                 due + std::chrono::milliseconds(static_cast<long>(i) * f.split_ms), i + 1 == parts ? line : "",
                 i == 0 && f.garbage > 0);
        from = to;
    }
    if (o_.hold_replies) {
        // Its noise, pieces and frame: the items queued for it.
        for (size_t i = queued_before; i < tx_queue_.size(); ++i) {
            tx_queue_[i].held = true;
        }
        ++held_replies_;
        log_.line("HOLD %s until SIGUSR1", name);
    }
}

void Simulator::release_held(Clock::time_point now)
{
    // What was due meanwhile goes from now, with the pieces of a split reply
    // as far apart as before; paced, each item still after the one before it.
    Clock::duration late{0};
    for (const TxItem& it : tx_queue_) {
        if (it.held) {
            late = std::max(late, now - it.burst.start);
            break;
        }
    }
    Clock::time_point line_free = now;
    for (TxItem& it : tx_queue_) {
        if (it.held) {
            it.held = false;
            it.burst.start = std::max(it.burst.start + late, o_.pace ? line_free : now);
        }
        line_free = it.burst.end(line_);
    }
    if (o_.pace) {
        tx_line_free_ = std::max(tx_line_free_, line_free);
    }
    log_.line("RELEASE %zu held replies", held_replies_);
    held_replies_ = 0;
}

void Simulator::schedule(Octets octets, Clock::time_point due, std::string log, bool joins_previous)
{
    // Unpaced, noise and the frame behind it go out in one write, as one
    // burst from the unit's UART: they reach the reader together, never the
    // noise now and the frame after the reader has moved on to its next
    // request. Paced, the line's timing keeps them apart anyway.
    if (joins_previous && !o_.pace && !tx_queue_.empty() && tx_queue_.back().sent == 0) {
        TxItem& last = tx_queue_.back();
        last.octets.insert(last.octets.end(), octets.begin(), octets.end());
        last.burst.count = last.octets.size();
        if (!log.empty()) {
            last.logs.push_back(std::move(log));
        }
        return;
    }
    TxItem it;
    it.burst = {due, octets.size()};
    if (o_.pace) {
        // One line: an item starts when the one before it has left.
        it.burst.start = std::max(due, tx_line_free_);
        tx_line_free_ = it.burst.end(line_);
    }
    it.octets = std::move(octets);
    if (!log.empty()) {
        it.logs.push_back(std::move(log));
    }
    tx_queue_.push_back(std::move(it));
}

Clock::time_point Simulator::next_release(const TxItem& it) const
{
    return o_.pace ? release_.next(it.burst, it.sent) : it.burst.start;
}

// Writes what is due. False when the line failed; `blocked` when it is full.
bool Simulator::write_due(Clock::time_point now, bool& blocked)
{
    blocked = false;
    while (!tx_queue_.empty()) {
        TxItem& it = tx_queue_.front();
        if (it.held) {
            return true;
        }
        // Paced: the octets whose wire time is over, whatever the group.
        const size_t due = o_.pace ? it.burst.due(line_, now) : now < it.burst.start ? 0 : it.octets.size();
        if (due <= it.sent) {
            return true;
        }
        const ssize_t n = ::write(tx_.fd, it.octets.data() + it.sent, due - it.sent);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) {
                blocked = errno == EAGAIN;
                return true;
            }
            fail("writing %s: %s", tx_.device.c_str(), std::strerror(errno));
            return false;
        }
        it.sent += static_cast<size_t>(n);
        if (it.sent < it.octets.size()) {
            blocked = it.sent < due;
            return true;
        }
        for (const std::string& line : it.logs) {
            log_.line("%s", line.c_str());
        }
        tx_queue_.pop_front();
    }
    return true;
}

// Waits on the clock, reading the line meanwhile so that a request coming in
// is stamped when it came. False when the line failed.
bool Simulator::spin_until(Clock::time_point at)
{
    for (Clock::time_point now = Clock::now(); now < at; now = Clock::now()) {
        pollfd p{rx_.fd, POLLIN, 0};
        if (::poll(&p, 1, 0) > 0 && !read_line(Clock::now())) {
            return false;
        }
    }
    return true;
}

// A timerfd's expiry is exact to the clock: unlike a poll time-out, no timer
// slack is added to it, and an absolute time is not pushed back by the work
// done since the clock was read.
bool Simulator::arm(Clock::time_point at)
{
    if (at == armed_) {
        return true;
    }
    itimerspec deadline{};
    if (at != Clock::time_point::max()) {
        // steady_clock counts CLOCK_MONOTONIC; a zero value would disarm.
        const int64_t ns =
            std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
        deadline.it_value = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    }
    if (::timerfd_settime(timer_, TFD_TIMER_ABSTIME, &deadline, nullptr) != 0) {
        fail("timerfd_settime: %s", std::strerror(errno));
        return false;
    }
    armed_ = at;
    return true;
}

int Simulator::run(const std::atomic<int>& stop, const std::atomic<int>& releases)
{
    if (timer_ < 0) {
        fail("timerfd_create: %s", std::strerror(errno));
        return 1;
    }
    if (o_.cut_on_close && !watch_closes()) {
        return 1;
    }
    // SIGINT/SIGTERM stay blocked except inside ppoll(), so a stop request
    // cannot slip in between the flag test and the wait.
    sigset_t stop_signals;
    sigset_t wait_mask;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGUSR1);
    sigprocmask(SIG_BLOCK, &stop_signals, &wait_mask);
    sigdelset(&wait_mask, SIGINT);
    sigdelset(&wait_mask, SIGTERM);
    sigdelset(&wait_mask, SIGUSR1);

    while (stop.load() == 0) {
        Clock::time_point now = Clock::now();
        if (const int r = releases.load(); r != releases_taken_) {
            releases_taken_ = r;
            release_held(now);
        }
        while (!pending_.empty() && pending_.front().due <= now) {
            const Pending p = std::move(pending_.front());
            pending_.pop_front();
            handle(p.event, p.due);
        }
        now = Clock::now();
        bool blocked = false;
        if (!write_due(now, blocked)) {
            return 1;
        }
        const Clock::time_point quiet_since = std::max(last_read_, rx_line_free_);
        if (receiver_.holding() && now - quiet_since >= kSilence) {
            std::vector<RxEvent> events;
            receiver_.flush(events);
            take(events, now);
            continue;
        }

        // Every wake-up is an absolute deadline: how late this loop runs
        // never shifts the next one.
        Clock::time_point wake = Clock::time_point::max();
        if (!pending_.empty()) {
            wake = std::min(wake, pending_.front().due);
        }
        Clock::time_point last_group = Clock::time_point::max();
        if (!tx_queue_.empty() && !blocked && !tx_queue_.front().held) {
            const TxItem& it = tx_queue_.front();
            const Clock::time_point release = next_release(it);
            if (o_.pace && it.sent + release_.group() >= it.octets.size()) {
                last_group = release;
            }
            wake = std::min(wake, release);
        }
        if (receiver_.holding()) {
            wake = std::min(wake, quiet_since + kSilence);
        }
        now = Clock::now();
        if (wake <= now) {
            continue;
        }
        if (wake == last_group && wake - now <= kSpinAhead) {
            if (!spin_until(wake)) {
                return 1;
            }
            continue;
        }
        if (!arm(wake == last_group ? wake - kSpinAhead : wake)) {
            return 1;
        }
        pollfd fds[4] = {{rx_.fd, POLLIN, 0}, {timer_, POLLIN, 0}, {closes_, POLLIN, 0}, {tx_.fd, POLLOUT, 0}};
        nfds_t nfds = 3;
        if (blocked) {
            if (tx_.fd == rx_.fd) {
                fds[0].events |= POLLOUT;
            } else {
                nfds = 4;
            }
        }
        const int r = ::ppoll(fds, nfds, nullptr, &wait_mask);
        if (r < 0) {
            if (errno == EINTR) {
                continue;
            }
            fail("ppoll: %s", std::strerror(errno));
            return 1;
        }
        if (fds[1].revents & POLLIN) {
            uint64_t expirations = 0;
            if (::read(timer_, &expirations, sizeof expirations) == sizeof expirations) {
                armed_ = Clock::time_point::max();  // a one-shot timer is disarmed once it fired
            }
        }
        if (fds[2].revents & POLLIN) {
            // The close first: what the service wrote before it is read,
            // then what is not yet through is cut. (A service back at once
            // could have written more meanwhile; a restart takes seconds.)
            if (!read_line(Clock::now())) {
                return 1;
            }
            alignas(inotify_event) char events[4096];
            while (::read(closes_, events, sizeof events) > 0) { }
            cut_in_flight(Clock::now());
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            if (!read_line(Clock::now())) {
                return 1;
            }
        }
    }
    stop_line();
    return 0;
}

}  // namespace scomm_sim
