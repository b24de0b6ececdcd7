/*
 * Runs a bus peer whose callback hands each message to the caller's take and then sleeps for hold,
 * while the calling thread waits for a termination signal.
 */
#include "BusConsole.h"

#include "Process.h"

#include <mutex>
#include <thread>

namespace tavik_tools {

int run_console(const ConsoleOptions& options)
{
    TerminationSignals signals;
    std::mutex taking;
    {
        BusPeer::Options o;
        o.participant = options.participant;
        o.domain = options.domain;
        o.publish_topics = {};
        o.log = options.log;
        o.on_message = [&](BusPeer&, BusMessage& m) {
            if (options.take) {
                // The lock covers take alone, so a sleeping delivery thread does not hold it.
                const std::lock_guard<std::mutex> lock(taking);
                options.take(m);
            }
            if (options.hold.count() > 0) {
                std::this_thread::sleep_for(options.hold);
            }
        };
        BusPeer bus(o);
        signals.wait();
    }
    return 0;
}

}  // namespace tavik_tools
