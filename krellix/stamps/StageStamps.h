// Stage stamps: where a request's time goes, for the benchmark only. Built
// with -DTAVIK_STAGE_STAMPS=ON (scripts/bench's build-bench), each hook
// records CLOCK_MONOTONIC, the stage and the request's id in a fixed ring
// inside libkrellix; otherwise every hook expands to nothing and no symbol
// of this header exists. Internal: shared by libkrellix and the service
// through the build tree, never installed.
//
// A request's id is its sample's identity as the service's reader got it:
// the writer's entity id in the upper 32 bits, the writer's sequence number
// in the lower 32. The peer numbers its own writes the same way, so both
// sides name one request alike. The delivery thread sets the id before the
// handler runs; every later stamp of that thread carries it.
//
// The ring is written to the file that TAVIK_STAGE_STAMPS_FILE names when
// the process ends in order (after main returns), one stamp a line:
//   # krellix stage stamps: N taken, M kept
//   STAGE ID T_NS
#pragma once

#include <cstdint>

namespace krellix_stage {

enum Stage : uint32_t {
    reader_took = 1,          // the reader's listener heard of the sample (Fast DDS receive thread)
    handler_runs = 2,         // the delivery thread took it and calls the handler
    frame_on_line = 3,        // the service's write of the request frame returned
    reply_read = 4,           // the reply wait holds a whole frame that checks
    publication_written = 5,  // DataWriter::write of a publication returned
};

// About 26,000 requests of five stamps; older ones are overwritten.
constexpr uint32_t kRingSize = 1u << 17;

// The id of a sample: writer entity id and sequence number (see above).
template <class SampleInfo>
uint64_t sample_id(const SampleInfo& info)
{
    const auto& e = info.sample_identity.writer_guid().entityId.value;
    const uint32_t entity = (uint32_t{e[0]} << 24) | (uint32_t{e[1]} << 16) | (uint32_t{e[2]} << 8) | e[3];
    return (uint64_t{entity} << 32) | info.sample_identity.sequence_number().low;
}

// The id of the oldest sample the reader has not yet taken, or 0; `ok` is
// the return code of success.
template <class SampleInfo, class Reader, class Code>
uint64_t first_untaken_id(Reader* reader, const Code& ok)
{
    SampleInfo info;
    return reader->get_first_untaken_info(&info) == ok ? sample_id(info) : 0;
}

}  // namespace krellix_stage

#if defined(TAVIK_STAGE_STAMPS)
extern "C" {
// A stamp of the calling thread's current request.
__attribute__((visibility("default"))) void krellix_stage_stamp(uint32_t stage);
// A stamp of request `id`, made the calling thread's current one.
__attribute__((visibility("default"))) void krellix_stage_stamp_request(uint32_t stage, uint64_t id);
// A stamp of request `id` alone (another thread's request).
__attribute__((visibility("default"))) void krellix_stage_stamp_of(uint32_t stage, uint64_t id);
}
#define KRELLIX_STAGE(stage) krellix_stage_stamp(krellix_stage::stage)
#define KRELLIX_STAGE_REQUEST(stage, id) krellix_stage_stamp_request(krellix_stage::stage, (id))
#define KRELLIX_STAGE_OF(stage, id) krellix_stage_stamp_of(krellix_stage::stage, (id))
#else
#define KRELLIX_STAGE(stage)
#define KRELLIX_STAGE_REQUEST(stage, id)
#define KRELLIX_STAGE_OF(stage, id)
#endif
