// The DataWriter calls a publish of libkrellix makes (write and
// wait_for_acknowledgments), interposed for a benchmark that counts what is
// allocated inside Fast DDS: linked into an executable, whose definitions
// precede the shared library's, they mark the calling thread for the call's
// length and go on to Fast DDS's own. The signatures are each Fast DDS
// version's (FastDdsCalls.cpp); their users need not know which.
#pragma once

namespace krellix_bench {

// How deep the calling thread is inside those calls (0: outside). No
// allocation, safe to call from malloc.
int in_fastdds_calls();

}  // namespace krellix_bench
