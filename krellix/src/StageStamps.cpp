// The ring of stage stamps (see stamps/StageStamps.h); empty unless built
// with TAVIK_STAGE_STAMPS.
#include "StageStamps.h"

#if defined(TAVIK_STAGE_STAMPS)

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <time.h>

namespace {

struct Stamp {
    int64_t t_ns;
    uint64_t id;
    uint32_t stage;
};

// Static: no allocation. A slot is claimed by one atomic increment; it is
// read only at the end, after every thread that stamps has been joined.
Stamp g_ring[krellix_stage::kRingSize];
std::atomic<uint64_t> g_next{0};
thread_local uint64_t t_request = 0;

void put(uint32_t stage, uint64_t id)
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    const uint64_t slot = g_next.fetch_add(1, std::memory_order_relaxed);
    g_ring[slot & (krellix_stage::kRingSize - 1)] =
        Stamp{static_cast<int64_t>(t.tv_sec) * 1000000000LL + t.tv_nsec, id, stage};
}

// Written when the process ends in order, to a side name first so that a
// reader never sees half a file.
struct Dump {
    ~Dump()
    {
        // NOLINTNEXTLINE(concurrency-mt-unsafe): nothing in the process sets the environment
        const char* path = std::getenv("TAVIK_STAGE_STAMPS_FILE");
        if (path == nullptr || *path == '\0') {
            return;
        }
        const std::string part = std::string(path) + ".part";
        FILE* f = std::fopen(part.c_str(), "w");
        if (f == nullptr) {
            return;
        }
        const uint64_t taken = g_next.load();
        const uint64_t kept = taken < krellix_stage::kRingSize ? taken : krellix_stage::kRingSize;
        std::fprintf(f, "# krellix stage stamps: %llu taken, %llu kept\n", static_cast<unsigned long long>(taken),
                     static_cast<unsigned long long>(kept));
        for (uint64_t i = taken - kept; i < taken; ++i) {
            const Stamp& s = g_ring[i & (krellix_stage::kRingSize - 1)];
            std::fprintf(f, "%u %llu %lld\n", s.stage, static_cast<unsigned long long>(s.id),
                         static_cast<long long>(s.t_ns));
        }
        if (std::fclose(f) == 0) {
            std::rename(part.c_str(), path);
        }
    }
} g_dump;

}  // namespace

extern "C" void krellix_stage_stamp(uint32_t stage)
{
    put(stage, t_request);
}

extern "C" void krellix_stage_stamp_request(uint32_t stage, uint64_t id)
{
    t_request = id;
    put(stage, id);
}

extern "C" void krellix_stage_stamp_of(uint32_t stage, uint64_t id)
{
    put(stage, id);
}

#endif
