// The DataWriter calls of a publish, interposed (FastDdsCalls.h).
#include "FastDdsCalls.h"

#include "FastDds.h"

#include <fastdds/dds/publisher/DataWriter.hpp>

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>

namespace {

// initial-exec: no allocation of its own on first use from any thread.
__attribute__((tls_model("initial-exec"))) thread_local int t_depth = 0;

// RTLD_NEXT searches only the objects loaded after this one, so it finds Fast DDS's definition; a
// default lookup could return the interposing one here, which would then call itself without end.
// A missing symbol aborts, so callers never hold a null pointer.
template <typename Fn>
Fn fastdds_function(const char* symbol)
{
    void* f = ::dlsym(RTLD_NEXT, symbol);
    if (f == nullptr) {
        std::fprintf(stderr, "bench: %s not found in Fast DDS\n", symbol);
        std::abort();
    }
    return reinterpret_cast<Fn>(f);
}

// A depth, not a flag: a nested call goes 0, 1, 2, 1, 0 and the outer one stays marked. The
// destructor restores it on exceptions too.
struct InFastDds {
    InFastDds() { ++t_depth; }
    ~InFastDds() { --t_depth; }
};

}  // namespace

int krellix_bench::in_fastdds_calls()
{
    return t_depth;
}

namespace eprosima::fastdds::dds {

#if KRELLIX_FASTDDS_MAJOR == 2
bool DataWriter::write(void* data)
{
    using Fn = bool (*)(DataWriter*, void*);
    // Looked up once, before the guard exists, so the lookup's own allocations are not marked by
    // this call.
    static const Fn real = fastdds_function<Fn>("_ZN8eprosima7fastdds3dds10DataWriter5writeEPv");
    InFastDds in;
    return real(this, data);
}

ReturnCode_t DataWriter::wait_for_acknowledgments(const fastrtps::Duration_t& max_wait)
{
    using Fn = ReturnCode_t (*)(DataWriter*, const fastrtps::Duration_t&);
    static const Fn real =
        fastdds_function<Fn>("_ZN8eprosima7fastdds3dds10DataWriter24wait_for_acknowledgmentsERKNS_8fastrtps6Time_tE");
    InFastDds in;
    return real(this, max_wait);
}
#else
ReturnCode_t DataWriter::write(const void* const data)
{
    using Fn = ReturnCode_t (*)(DataWriter*, const void*);
    // The mangled name omits the return type, so a wrong one in Fn would still resolve.
    static const Fn real = fastdds_function<Fn>("_ZN8eprosima7fastdds3dds10DataWriter5writeEPKv");
    InFastDds in;
    return real(this, data);
}

ReturnCode_t DataWriter::wait_for_acknowledgments(const Duration_t& max_wait)
{
    using Fn = ReturnCode_t (*)(DataWriter*, const Duration_t&);
    // Duration_t is an alias, so the symbol spells Time_t.
    static const Fn real =
        fastdds_function<Fn>("_ZN8eprosima7fastdds3dds10DataWriter24wait_for_acknowledgmentsERKNS1_6Time_tE");
    InFastDds in;
    return real(this, max_wait);
}
#endif

}  // namespace eprosima::fastdds::dds
