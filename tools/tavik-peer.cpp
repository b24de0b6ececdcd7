// tavik-peer: the peer service "Quenta_Node" on the bus, for operators:
// sends tavik-service its requests and prints what comes back, or watches
// the link. Options in peer/Options.cpp, --help in peer/Usage.cpp, the
// requests in peer/Session.cpp, the numbered stream in peer/Stream.cpp, the
// live view in peer/Watch.cpp; the bus
// endpoint is the shared peer of support/bus/BusPeer.h.
#include "Options.h"
#include "Session.h"
#include "Stream.h"
#include "Watch.h"

#include <atomic>
#include <csignal>

namespace {

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

extern "C" void on_stop_signal(int)
{
    g_stop.store(1);
}

}  // namespace

int main(int argc, char** argv)
{
    using namespace tavik_peer;
    Options o;
    if (const int r = parse_options(argc, argv, o); r != kOk) {
        return r < 0 ? kOk : kUsage;  // -1: --help
    }
    Octets payload;
    if ((o.command == "command" || o.command == "telemetry") && !payload_of(o, payload)) {
        return kUsage;  // before the bus is joined
    }
    struct sigaction sa { };
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (o.command == "stream") {
        return run_stream(o, g_stop);
    }
    return o.command == "watch" ? run_watch(o, g_stop) : run_session(o, payload, g_stop);
}
