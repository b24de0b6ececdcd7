// Fuzz target: the reply parser, on one whole receive buffer and as the reply
// wait drives it (read after read, the whole buffer parsed again from its
// first octet after each, until a frame is handled).
//
// The service unit is built into the target with the fuzzer's instrumentation.
// No bus endpoint exists (Tavik_part stays null): dispatched frames publish
// nothing.
#include "LinkStatistics.h"
#include "ReplyWait.h"
#include "Tavik.h"

#include "FuzzCheck.h"

#include <sanitizer/asan_interface.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

using tavik_detail::ParseResult;
using tavik_detail::process_received_data;

// The link counters' values, in the order of the one list of them.
using Counters = std::array<uint8_t, 9>;

Counters counters()
{
    Counters c{};
    for (size_t i = 0; i < c.size(); ++i) {
        c[i] = *link_counters()[i].value;
    }
    return c;
}

void set_counters(const Counters& c)
{
    for (size_t i = 0; i < c.size(); ++i) {
        *link_counters()[i].value = c[i];
    }
}

Counters all_counters(uint8_t v)
{
    Counters c;
    c.fill(v);
    return c;
}

// A counter's place in the list, looked up once (a comparison in every run
// would cost the fuzzer most of its speed).
size_t index_of(const char* name)
{
    for (size_t i = 0; i < link_counters().size(); ++i) {
        if (std::strcmp(link_counters()[i].name, name) == 0) {
            return i;
        }
    }
    FUZZ_REQUIRE(!"no such counter");
    return 0;
}
const size_t kCommands = index_of("sendCmderCnt");
const size_t kCommandSuccesses = index_of("sendCmderSuccessCnt");
const size_t kCommandErrors = index_of("sendCmderErrCnt");
const size_t kForwardings = index_of("sendTelemCnt");
const size_t kForwardingAccepted = index_of("sendTelemSuccessCnt");
const size_t kQueryStreak = index_of("sendGetSelfTelemCmderCnt");
const size_t kHeaderErrors = index_of("scommHeaderErrCnt");
const size_t kChecksumErrors = index_of("scommCheckErrCnt");
const size_t kTypeErrors = index_of("scommResIDErrCnt");

using Snapshot = std::array<uint8_t, SCOMM_TELE_SIZE>;

Snapshot snapshot()
{
    Snapshot s;
    std::memcpy(s.data(), S_TELE, s.size());
    return s;
}

bool bumped(uint8_t before, uint8_t after)
{
    return after == static_cast<uint8_t>(before + 1);
}

// What one parse may do to the link statistics and the snapshot: requests are
// counted by the transactions, never here; a rejection counts at most one
// error and no outcome; a handled frame counts at most one outcome and no
// error; an incomplete buffer counts nothing. A rejected frame never reaches
// the telemetry snapshot.
void check_step(const Counters& b, const Counters& a, const Snapshot& tele_before, ParseResult result)
{
    FUZZ_REQUIRE(result == ParseResult::handled || result == ParseResult::rejected ||
                 result == ParseResult::incomplete);
    FUZZ_REQUIRE(a[kCommands] == b[kCommands]);
    FUZZ_REQUIRE(a[kForwardings] == b[kForwardings]);

    auto unchanged_or_bumped = [&](size_t i) { return a[i] == b[i] || bumped(b[i], a[i]); };
    auto changed = [&](size_t i) { return a[i] != b[i] ? 1 : 0; };
    FUZZ_REQUIRE(unchanged_or_bumped(kHeaderErrors));
    FUZZ_REQUIRE(unchanged_or_bumped(kChecksumErrors));
    FUZZ_REQUIRE(unchanged_or_bumped(kTypeErrors));
    const int errors = changed(kHeaderErrors) + changed(kChecksumErrors) + changed(kTypeErrors);

    FUZZ_REQUIRE(unchanged_or_bumped(kCommandSuccesses));
    FUZZ_REQUIRE(unchanged_or_bumped(kCommandErrors));
    FUZZ_REQUIRE(!changed(kForwardingAccepted) || a[kForwardingAccepted] == 1);
    // Failed telemetry queries are counted down by a telemetry frame, never below zero.
    FUZZ_REQUIRE(!changed(kQueryStreak) || (b[kQueryStreak] != 0 && a[kQueryStreak] == b[kQueryStreak] - 1));
    const int outcomes =
        changed(kCommandSuccesses) + changed(kCommandErrors) + changed(kForwardingAccepted) + changed(kQueryStreak);

    switch (result) {
    case ParseResult::incomplete:
        FUZZ_REQUIRE(errors == 0 && outcomes == 0);
        break;
    case ParseResult::rejected:
        FUZZ_REQUIRE(errors <= 1 && outcomes == 0);
        break;
    default:
        FUZZ_REQUIRE(errors == 0 && outcomes <= 1);
        break;
    }
    if (result != ParseResult::handled) {
        FUZZ_REQUIRE(snapshot() == tele_before);
    }
}

// One parse of `count` octets. The working buffer is poisoned past `count`
// (the parser may only use the octets it copied there); its remaining
// content is set to `stale` when stale >= 0, else left from the last parse.
ParseResult parse(const uint8_t* held, uint16_t count, int stale)
{
    if (stale >= 0) {
        std::memset(S_Telec1_Data, stale, sizeof S_Telec1_Data);
    }
    ASAN_POISON_MEMORY_REGION(S_Telec1_Data + count, sizeof S_Telec1_Data - count);
    const ParseResult result = process_received_data(held, count);
    ASAN_UNPOISON_MEMORY_REGION(S_Telec1_Data, sizeof S_Telec1_Data);
    return result;
}

struct Outcome {
    ParseResult result;
    Counters after;
    Snapshot tele;
};

Outcome parse_checked(const uint8_t* held, uint16_t count, int stale, const Counters& start, const Snapshot& tele_start)
{
    set_counters(start);
    std::memcpy(S_TELE, tele_start.data(), tele_start.size());
    const ParseResult result = parse(held, count, stale);
    check_step(start, counters(), tele_start, result);
    return {result, counters(), snapshot()};
}

bool same(const Outcome& x, const Outcome& y)
{
    return x.result == y.result && x.after == y.after && x.tele == y.tele;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
    // The parser reports every rejection on stderr: buffered, that costs no
    // system call per parse. libFuzzer flushes its own lines.
    std::setvbuf(stderr, nullptr, _IOFBF, 1 << 16);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // At most one receive buffer; an exact-size copy so that reading past the
    // held octets is caught.
    const size_t n = std::min(size, SCOMM_BUFFER_SIZE);
    std::vector<uint8_t> held(data, data + n);
    const uint16_t count = static_cast<uint16_t>(n);

    Snapshot tele_start;
    tele_start.fill(0x5A);

    // Whole buffer, from two different leftovers in the working buffer: the
    // verdict and its effects depend on the held octets only.
    const Outcome zeros = parse_checked(held.data(), count, 0x00, all_counters(0), tele_start);
    const Outcome ones = parse_checked(held.data(), count, 0xFF, all_counters(0), tele_start);
    FUZZ_REQUIRE(same(zeros, ones));

    // The reply wait; counters near their wrap and with failed queries
    // pending. Octets not read yet are out of reach. Reads of one octet over
    // the first 64, where the short replies end, then of 16: every parse
    // scans the whole buffer again, and one-octet reads all the way would
    // cost most of the fuzzer's speed.
    set_counters(all_counters(0xFF));
    uint16_t k = 0;
    while (k < count) {
        k = std::min<uint16_t>(count, k < 64 ? k + 1 : k + 16);
        const Counters before = counters();
        const Snapshot tele_before = snapshot();
        ASAN_POISON_MEMORY_REGION(held.data() + k, n - k);
        const ParseResult result = parse(held.data(), k, -1);
        ASAN_UNPOISON_MEMORY_REGION(held.data(), n);
        check_step(before, counters(), tele_before, result);
        if (result == ParseResult::handled) {
            // The wait ends here; what follows on the line cannot change the
            // verdict on the frame already taken.
            const Outcome taken{result, counters(), snapshot()};
            FUZZ_REQUIRE(same(parse_checked(held.data(), count, 0x00, before, tele_before), taken));
            break;
        }
    }
    return 0;
}
