// The idle reference: one Krellix participant with the service's endpoints
// (two writers, two filtered readers) and a main thread that only waits.
#include "Krellix.h"
#include "Process.h"

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const uint32_t domain = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 0;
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
