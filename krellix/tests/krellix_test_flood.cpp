// Flooding peer for the several-writers test: krellix-test-flood TOPIC WRITER N
// publishes N messages to Vorhal_Node on TOPIC as fast as the bus takes them,
// extra1 = WRITER, extra2 = sequence number 0..N-1. It also subscribes to its
// own topic with "dest = 'Quenta_Node'", as every peer does. Exits 0 once the
// reader acknowledged everything (or after the library's blocking bound).
#include "Krellix.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: krellix-test-flood TOPIC WRITER N\n");
        return 2;
    }
    const std::string topic = argv[1];
    const std::string writer = argv[2];
    const long n = std::atol(argv[3]);
    {
        Krellix bus(0, 3000, "krellix-test-flood-" + writer,
                    [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        bus.create_pub(topic);
        bus.create_sub(topic,
                       [](std::string, std::string, std::string, std::string, std::string, std::vector<uint8_t>&) {},
                       "dest = 'Quenta_Node'", {});
        const std::vector<uint8_t> payload(252, 0x5D);
        for (long i = 0; i < n; ++i) {
            bus.publish(topic, "Quenta_Node", "Vorhal_Node", "flood", payload.data(), i % 2 ? payload.size() : 3,
                        writer, std::to_string(i));
        }
        // The topic is volatile and a deleted writer resends nothing: stay until
        // the reader has surely taken the last history's worth.
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return 0;
}
