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

using tavik_detail::PARSE_HANDLED;
using tavik_detail::PARSE_INCOMPLETE;
using tavik_detail::PARSE_REJECTED;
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

// One counter's value, by its name in the list.
uint8_t at(const Counters& c, const char* name)
{
    for (size_t i = 0; i < c.size(); ++i) {
        if (std::strcmp(link_counters()[i].name, name) == 0) {
            return c[i];
        }
    }
    FUZZ_REQUIRE(!"no such counter");
    return 0;
}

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
void check_step(const Counters& b, const Counters& a, const Snapshot& tele_before, int result)
{
    FUZZ_REQUIRE(result == PARSE_HANDLED || result == PARSE_REJECTED || result == PARSE_INCOMPLETE);
    FUZZ_REQUIRE(at(a, "sendCmderCnt") == at(b, "sendCmderCnt"));
    FUZZ_REQUIRE(at(a, "sendTelemCnt") == at(b, "sendTelemCnt"));

    auto unchanged_or_bumped = [&](const char* name) {
        return at(a, name) == at(b, name) || bumped(at(b, name), at(a, name));
    };
    auto changed = [&](const char* name) { return at(a, name) != at(b, name) ? 1 : 0; };
    FUZZ_REQUIRE(unchanged_or_bumped("scommHeaderErrCnt"));
    FUZZ_REQUIRE(unchanged_or_bumped("scommCheckErrCnt"));
    FUZZ_REQUIRE(unchanged_or_bumped("scommResIDErrCnt"));
    const int errors = changed("scommHeaderErrCnt") + changed("scommCheckErrCnt") + changed("scommResIDErrCnt");

    FUZZ_REQUIRE(unchanged_or_bumped("sendCmderSuccessCnt"));
    FUZZ_REQUIRE(unchanged_or_bumped("sendCmderErrCnt"));
    FUZZ_REQUIRE(!changed("sendTelemSuccessCnt") || at(a, "sendTelemSuccessCnt") == 1);
    // Failed telemetry queries are counted down by a telemetry frame, never below zero.
    const uint8_t streak_before = at(b, "sendGetSelfTelemCmderCnt");
    FUZZ_REQUIRE(!changed("sendGetSelfTelemCmderCnt") ||
                 (streak_before != 0 && at(a, "sendGetSelfTelemCmderCnt") == streak_before - 1));
    const int outcomes = changed("sendCmderSuccessCnt") + changed("sendCmderErrCnt") + changed("sendTelemSuccessCnt") +
                         changed("sendGetSelfTelemCmderCnt");

    switch (result) {
    case PARSE_INCOMPLETE:
        FUZZ_REQUIRE(errors == 0 && outcomes == 0);
        break;
    case PARSE_REJECTED:
        FUZZ_REQUIRE(errors <= 1 && outcomes == 0);
        break;
    default:
        FUZZ_REQUIRE(errors == 0 && outcomes <= 1);
        break;
    }
    if (result != PARSE_HANDLED) {
        FUZZ_REQUIRE(snapshot() == tele_before);
    }
}

// One parse of `count` octets. The working buffer is poisoned past `count`
// (the parser may only use the octets it copied there); its remaining
// content is set to `stale` when stale >= 0, else left from the last parse.
int parse(const uint8_t* held, uint16_t count, int stale)
{
    if (stale >= 0) {
        std::memset(S_Telec1_Data, stale, sizeof S_Telec1_Data);
    }
    ASAN_POISON_MEMORY_REGION(S_Telec1_Data + count, sizeof S_Telec1_Data - count);
    const int result = process_received_data(held, count);
    ASAN_UNPOISON_MEMORY_REGION(S_Telec1_Data, sizeof S_Telec1_Data);
    return result;
}

struct Outcome {
    int result;
    Counters after;
    Snapshot tele;
};

Outcome parse_checked(const uint8_t* held, uint16_t count, int stale, const Counters& start,
                      const Snapshot& tele_start)
{
    set_counters(start);
    std::memcpy(S_TELE, tele_start.data(), tele_start.size());
    const int result = parse(held, count, stale);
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
        const int result = parse(held.data(), k, -1);
        ASAN_UNPOISON_MEMORY_REGION(held.data(), n);
        check_step(before, counters(), tele_before, result);
        if (result == PARSE_HANDLED) {
            // The wait ends here; what follows on the line cannot change the
            // verdict on the frame already taken.
            const Outcome taken{result, counters(), snapshot()};
            FUZZ_REQUIRE(same(parse_checked(held.data(), count, 0x00, before, tele_before), taken));
            break;
        }
    }
    return 0;
}
