// Peer for the two-process test: answers every message sent to Vorhal_Node on
// topic Command with the same content sent to Quenta_Node. Exits 0 on SIGTERM.
#include "Krellix.h"

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <pthread.h>

// krellix-test-echo [PROFILE]: PROFILE, if given, is the Fast DDS profile to
// run with (a transport of its own).
int main(int argc, char** argv)
{
    if (argc > 1) {
        // By both names: Fast DDS 3 reads the first, 2.9 the second.
        setenv("FASTDDS_DEFAULT_PROFILES_FILE", argv[1], 1);
        setenv("FASTRTPS_DEFAULT_PROFILES_FILE", argv[1], 1);
    }
    // Blocked before any thread exists, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    {
        Krellix bus(0, 3000, "krellix-test-echo",
                    [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        bus.create_pub("Command");
        bus.create_sub("Command",
                       [&bus](std::string, std::string dest, std::string type, std::string extra1, std::string extra2,
                              std::vector<uint8_t>& payload) {
                           bus.publish("Command", dest, "Quenta_Node", type, payload.data(), payload.size(), extra1,
                                       extra2);
                       },
                       "dest = 'Vorhal_Node'", {});
        int signal = 0;
        sigwait(&signals, &signal);
    }
    return 0;
}
