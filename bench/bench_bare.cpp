// The idle reference: one Krellix participant with the service's endpoints
// (two writers, two filtered readers) and a main thread that only waits.
//   tavik-bench-bare [DOMAIN]
#include "Krellix.h"
#include "Process.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    uint32_t domain = 0;
    if (argc > 1) {
        const char* end = argv[1] + std::strlen(argv[1]);
        const auto [stop, ec] = std::from_chars(argv[1], end, domain);
        if (ec != std::errc() || stop != end || domain > 232) {
            std::fprintf(stderr, "usage: tavik-bench-bare [DOMAIN 0..232]\n");
            return 2;
        }
    }
    tavik_tools::TerminationSignals signals;  // blocked in the library's threads too
    {
        Krellix bus(domain, 3000, "bench-bare", [](const std::string&) {});
        bus.create_pub("Command");
        bus.create_pub("Telemetry");
        auto ignore = [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {};
        bus.create_sub("Command", ignore, "dest = 'Vorhal_Node'", {});
        bus.create_sub("Telemetry", ignore, "dest = 'Vorhal_Node'", {});
        signals.wait();
    }
    return 0;
}
