/*
 * Writes one received bus message to standard output, as a JSON object or as readable text, with
 * its text fields passed through json_string or printable first.
 */
#include "Output.h"

#include "Hex.h"
#include "Text.h"

#include <algorithm>
#include <cstdio>

namespace tavik_peer {

using tavik_tools::json_string;
using tavik_tools::printable;
using tavik_tools::to_hex;

void print_message(const tavik_tools::BusMessage& m, bool json)
{
    if (json) {
        // Only the payload has quotes in the format; json_string has to supply those of the other
        // strings.
        std::printf("{\"topic\":%s,\"source\":%s,\"dest\":%s,\"type\":%s,\"length\":%zu,\"payload\":\"%s\","
                    "\"extra1\":%s,\"extra2\":%s}\n",
                    json_string(m.topic).c_str(), json_string(m.source).c_str(), json_string(m.dest).c_str(),
                    json_string(m.type).c_str(), m.payload.size(), to_hex(m.payload, "", false).c_str(),
                    json_string(m.extra1).c_str(), json_string(m.extra2).c_str());
    } else {
        std::printf("%s %s -> %s type=%s length=%zu", printable(m.topic).c_str(), printable(m.source).c_str(),
                    printable(m.dest).c_str(), printable(m.type).c_str(), m.payload.size());
        if (!m.extra1.empty() || !m.extra2.empty()) {
            std::printf(" extra1=\"%s\" extra2=\"%s\"", printable(m.extra1).c_str(), printable(m.extra2).c_str());
        }
        // An empty payload ends the line after length=0, without a colon.
        if (m.payload.size() <= 16) {
            std::printf("%s%s\n", m.payload.empty() ? "" : ": ", to_hex(m.payload).c_str());
        } else {
            std::printf("\n");
            // 20 octets give two rows: 0000 with 16, then 0010 with the remaining 4.
            for (size_t i = 0; i < m.payload.size(); i += 16) {
                std::printf("  %04zx  %s\n", i,
                            to_hex(m.payload.data() + i, std::min<size_t>(16, m.payload.size() - i)).c_str());
            }
        }
    }
    // Into a pipe or file, stdout is normally block-buffered, which would hold messages back.
    std::fflush(stdout);
}

}  // namespace tavik_peer
