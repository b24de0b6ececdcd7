// The nine link counters, one list: the statistics line names them in this
// order, and tests and the fuzzer reset them from it.
#pragma once

#include "Tavik.h"

#include <array>

struct LinkCounter {
    const char* name;
    uint8_t* value;
};

inline const std::array<LinkCounter, 9>& link_counters()
{
    static const std::array<LinkCounter, 9> counters = {{
        {"sendCmderCnt", &sendCmderCnt},
        {"sendCmderSuccessCnt", &sendCmderSuccessCnt},
        {"sendCmderErrCnt", &sendCmderErrCnt},
        {"sendTelemCnt", &sendTelemCnt},
        {"sendTelemSuccessCnt", &sendTelemSuccessCnt},
        {"sendGetSelfTelemCmderCnt", &sendGetSelfTelemCmderCnt},
        {"scommHeaderErrCnt", &scommHeaderErrCnt},
        {"scommCheckErrCnt", &scommCheckErrCnt},
        {"scommResIDErrCnt", &scommResIDErrCnt},
    }};
    return counters;
}
