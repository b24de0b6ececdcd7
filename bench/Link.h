// The link side of the benchmark: request frames built by the service's codec
// (src/LinkCodec.h), the unit's replies as the rig builds them
// (support/rig/TestSupport.h), a scanner for whole frames in a byte stream,
// pseudo-terminals, and a unit that answers at once.
#pragma once

#include "FrameScanner.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Octets = std::vector<uint8_t>;

// Payloads of the benchmark's four requests.
constexpr size_t kCommandOctets = 8;
constexpr size_t kTelemetryOctets = 252;
extern const Octets kUplinked;  // the telecommand the at-once unit delivers

Octets frame(uint8_t type, const Octets& data);
// A well-formed command packet of n command octets 0, 1, ...
Octets command_packet(size_t n);
// What the unit answers to a request of this frame type ({} for none).
Octets unit_reply_for(uint8_t request_type);
// The same, built once: answering allocates nothing per request, so it does
// not blur whole-process allocation counts.
const Octets& cached_reply(uint8_t request_type);

// Whole frames with a good sum out of octets fed in pieces (the rig's).
using tavik_test::FrameScanner;

// One pseudo-terminal pair; the slave is held open so that the line never
// hangs up between opens.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    bool open();
    ~Pty();
};

// The service's side of a line and writes that finish: support/rig/LineEnds.h.

// Moves the octets of one line on to another (or answers them), stamping the
// moment each whole frame has been written out. Runs on its own thread.
class LineWorker {
public:
    enum class Mode { answer, relay };

    // answer: reads requests on `in`, writes replies on `out` at once.
    // relay: copies `in` to `out` unchanged.
    LineWorker(int in, int out, Mode mode);
    ~LineWorker();
    LineWorker(const LineWorker&) = delete;
    LineWorker& operator=(const LineWorker&) = delete;

    // Frames written out so far, and the stamp of the last one.
    uint64_t frames() const { return frames_.load(std::memory_order_acquire); }
    int64_t last_stamp() const { return last_ns_.load(std::memory_order_acquire); }
    // Waits until more than `seen` frames were written; false after timeout_ms.
    bool wait_beyond(uint64_t seen, int timeout_ms);

private:
    void run();
    void stamp(int64_t t);

    int in_;
    int out_;
    Mode mode_;
    int stop_[2] = {-1, -1};
    FrameScanner scanner_;
    std::atomic<uint64_t> frames_{0};
    std::atomic<int64_t> last_ns_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::thread thread_;
};

}  // namespace bench
