// The stages of a round trip through the service, as tavik-bench-stages
// measures them and the report names them: the service's stamps
// (krellix_stage::Stage) with the peer's two ends around them.
#pragma once

namespace bench {

enum Point {
    peer_write,
    reader_took,
    handler_runs,
    frame_on_line,
    reply_read,
    publication_written,
    peer_received,
    kPoints
};

struct StageRow {
    const char* name;        // the stage table's
    const char* short_name;  // the main table's
    Point from, to;
};

constexpr StageRow kStageRows[] = {
    {"peer write -> service reader took it", "bus to service", peer_write, reader_took},
    {"reader -> handler runs (delivery thread)", "delivery hop", reader_took, handler_runs},
    {"handler -> frame on the line", "to the line", handler_runs, frame_on_line},
    {"frame on the line -> reply read", "unit's turn", frame_on_line, reply_read},
    {"reply read -> publication written", "publish", reply_read, publication_written},
    {"publication written -> peer received", "bus to peer", publication_written, peer_received},
};
constexpr int kStageCount = sizeof kStageRows / sizeof kStageRows[0];

}  // namespace bench
