// A peer in a process of its own, for tests whose participants must differ
// in process-wide settings (Fast DDS profiles) or must load the bus together.
//
//   bus-probe probe SECONDS    request_telemetry every 200 ms; exit 0 once a reply came
//   bus-probe command SECONDS  a device command every 200 ms (no reply is due)
//   bus-probe listen SECONDS   count what reaches Quenta_Node; exit 0 if anything did
//   bus-probe flood N          N mixed requests as fast as the bus takes them
//   bus-probe telemetry N      N downlink telemetry forwardings as fast as the bus takes them
//
// Prints one line at the end: "sent=S received=R".
#include "BusPeer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<long> received{0};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bus-probe probe|command|listen|flood|telemetry ARG\n");
        return 2;
    }
    const std::string mode = argv[1];
    const long arg = std::atol(argv[2]);
    long sent = 0;
    {
        tavik_tools::BusPeer::Options options;
        options.participant = "tavik-bus-probe";
        options.log = [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); };
        options.on_message = [](tavik_tools::BusPeer&, tavik_tools::BusMessage&) { ++received; };
        tavik_tools::BusPeer bus(options);
        auto send = [&](const char* topic, const char* type, const std::vector<uint8_t>& payload) {
            bus.send(topic, type, payload);
            ++sent;
        };
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(arg);
        if (mode == "probe") {
            while (received == 0 && std::chrono::steady_clock::now() < end) {
                send("Telemetry", "request_telemetry", {0xFF});
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        } else if (mode == "command") {
            while (std::chrono::steady_clock::now() < end) {
                send("Command", "command", {0x0C, 0x0D});
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        } else if (mode == "listen") {
            std::this_thread::sleep_for(std::chrono::seconds(arg));
        } else if (mode == "flood") {
            const std::vector<uint8_t> command = {0x01, 0x02, 0x03};
            const std::vector<uint8_t> downlink(252, 0x5D);
            for (long i = 0; i < arg; ++i) {
                switch (i % 4) {
                case 0:
                    send("Telemetry", "request_telemetry", {0xFF});
                    break;
                case 1:
                    send("Command", "request_command", {0x00});
                    break;
                case 2:
                    send("Command", "command", command);
                    break;
                default:
                    send("Telemetry", "telemetry", downlink);
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else if (mode == "telemetry") {
            const std::vector<uint8_t> downlink(252, 0x5D);
            for (long i = 0; i < arg; ++i) {
                send("Telemetry", "telemetry", downlink);
            }
            std::this_thread::sleep_for(std::chrono::seconds(1));
        } else {
            std::fprintf(stderr, "bus-probe: unknown mode %s\n", mode.c_str());
            return 2;
        }
    }
    std::printf("sent=%ld received=%ld\n", sent, received.load());
    return received > 0 || mode == "flood" || mode == "command" || mode == "telemetry" ? 0 : 1;
}
