// Where the library's lines and Fast DDS's log entries go: each participant's
// log sink, behind the throttle of repeated lines. Fast DDS's Log is
// process-global: one consumer forwards each entry to every live sink.
#pragma once

#include "Krellix.h"

#include <memory>
#include <string>

namespace krellix_detail {

// One participant's way out: its sink behind the throttle.
struct SinkEntry {
    explicit SinkEntry(Krellix::LogSink s);
    const Krellix::LogSink sink;
    KrellixLineThrottle throttle;
    int in_flight = 0;  // forwards running on this sink; guarded by the registry
};

// Takes Fast DDS's log over at the first call; entries then reach `entry`.
void add_sink(const std::shared_ptr<SinkEntry>& entry);
// Returns once no forward to `entry` is running any more.
void remove_sink(const std::shared_ptr<SinkEntry>& entry);

}  // namespace krellix_detail
