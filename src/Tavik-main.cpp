// Tavik entry unit: configuration, start, run loop, orderly stop.
#include "Tavik.h"
#include "ConfigFile.h"
#include "MonotonicClock.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kConfigFile = "Tavik.json";

}  // namespace

void signal_handler(int /*signum*/)
{
    g_running = 0;
}

namespace {

// Termination signals: an orderly stop, exit status 0. SIGHUP too: a daemon
// has no terminal whose hang-up should kill it without its stop.
const int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// From the first termination signal, the process is gone within this bound
// whatever state it is in: an orderly stop takes a few hundred milliseconds;
// should the start or the stop hang inside the bus library, the process ends
// without it.
constexpr int64_t kExitBoundMs = 1300;

// Requests may run long (the reply wait's bound, a frame write's deadline,
// the bus library's settling wait), never this long: a request in progress
// for more than half the systemd watchdog interval is taken to hang, and the
// watchdog pings stop, so that systemd restarts the service.
int64_t request_bound_ms(uint64_t watchdog_usec)
{
    return static_cast<int64_t>(watchdog_usec / 2000);
}

using tavik_detail::monotonic_ms;

extern "C" void statistics_signal_handler(int /*signum*/) { }

// Standard input, output or error that the service was started without (a
// shell's ">&-", a supervisor that closes them) is opened on /dev/null
// first: otherwise the next descriptor opened takes its number, a line or
// the stop's eventfd, and what the service prints goes into it.
void open_missing_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        // The lowest free number: this one, as the ones below it are open.
        const int opened = ::open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened > fd) {
            ::dup2(opened, fd);
            ::close(opened);
        }
    }
}

void install_signal_handlers()
{
    struct sigaction action { };
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    for (int signum : kTerminationSignals) {
        sigaction(signum, &action, nullptr);
    }
    action.sa_handler = statistics_signal_handler;
    sigaction(SIGUSR1, &action, nullptr);
    // A write on a broken pipe (standard output to a reader that left) fails
    // with EPIPE like any other failed write instead of killing the service.
    std::signal(SIGPIPE, SIG_IGN);
}

// The process's signals, taken by one thread of their own: blocked in every
// thread (the bus library's threads inherit the mask), waited for here with
// sigtimedwait. The handler above is then only the form that the signals are
// installed with; what a signal does happens on this thread, outside any
// handler: a termination signal runs signal_handler (g_running = 0) and wakes
// the run loop, SIGUSR1 asks the run loop for the link statistics. It also
// holds the process to kExitBoundMs once a termination signal came.
class SignalThread {
public:
    enum class Phase { starting, running, stopping };

    SignalThread()
    {
        sigemptyset(&set_);
        for (int signum : kTerminationSignals) {
            sigaddset(&set_, signum);
        }
        sigaddset(&set_, SIGUSR1);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
        thread_ = std::thread([this] { run(); });
    }

    ~SignalThread()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        pthread_kill(thread_.native_handle(), SIGUSR1);  // ends its wait
        thread_.join();
    }

    void enter(Phase phase) { phase_ = phase; }

    // Sleeps up to a second; a signal ends the sleep early. True when the
    // link statistics were asked for.
    bool sleep_one_second()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return woken_; });
        woken_ = false;
        return std::exchange(statistics_, false);
    }

private:
    void run()
    {
        int64_t exit_at = 0;
        for (;;) {
            siginfo_t info{};
            int signum;
            if (exit_at == 0) {
                signum = sigwaitinfo(&set_, &info);
            } else {
                const int64_t left = std::max<int64_t>(exit_at - monotonic_ms(), 0);
                timespec ts{static_cast<time_t>(left / 1000), static_cast<long>(left % 1000) * 1000000};
                signum = sigtimedwait(&set_, &info, &ts);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (done_) {
                    return;
                }
                if (signum == SIGUSR1) {
                    statistics_ = true;
                } else if (signum > 0) {
                    signal_handler(signum);
                    if (exit_at == 0) {
                        exit_at = monotonic_ms() + kExitBoundMs;
                    }
                }
                woken_ = true;
            }
            wake_.notify_all();
            if (exit_at != 0 && monotonic_ms() >= exit_at) {
                std::fprintf(stderr, "%s did not complete within %lld ms of the termination signal: exiting now\n",
                             phase_ == Phase::stopping ? "Stop" : "Start", static_cast<long long>(kExitBoundMs));
                std::fflush(stderr);
                std::_Exit(0);
            }
        }
    }

    sigset_t set_;
    std::atomic<Phase> phase_{Phase::starting};
    std::mutex mutex_;
    std::condition_variable wake_;
    bool woken_ = false;
    bool statistics_ = false;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace

int main(int /*argc*/, char** /*argv*/)
{
    std::string telecontrol_port;
    std::string telemetry_port;
    int32_t baudrate;

    // First, before any other thread or descriptor exists.
    open_missing_standard_descriptors();
    install_signal_handlers();
    SignalThread signals;

    const ConfigFile config = read_config_file(kConfigFile, telecontrol_port, telemetry_port, baudrate);
    if (config.state == ConfigFileState::read) {
        std::printf("[INFO] Loaded config from %s\n", kConfigFile);
    } else {
        if (config.state == ConfigFileState::unusable) {
            std::fprintf(stderr, "%s not used: %s\n", kConfigFile, config.reason.c_str());
            std::fflush(stderr);
        }
        std::printf("[INFO] Using default configuration\n");
    }
    std::fflush(stdout);

    start_scomm_service(telecontrol_port.c_str(), telemetry_port.c_str(), baudrate);
    if (S_COMM_ON_OFF != 1) {
        return -1;
    }
    // A service that cannot hear its peer or answer it is not ready: it says
    // what failed, stops in order and ends with status 1, which systemd
    // counts as a failure to restart on.
    std::string failure;
    if (!Tavik_ready(&failure)) {
        std::fprintf(stderr, "S_COMM bus endpoint failed: %s\n", failure.c_str());
        std::fflush(stderr);
        signals.enter(SignalThread::Phase::stopping);
        stop_scomm_service();
        return 1;
    }
    // Lines open and bus endpoint whole: tell systemd (no-op without NOTIFY_SOCKET).
    sd_notify(0, "READY=1");
    uint64_t watchdog_usec = 0;
    const bool watchdog = sd_watchdog_enabled(0, &watchdog_usec) > 0;
    signals.enter(SignalThread::Phase::running);

    while (g_running != 0) {
        if (signals.sleep_one_second()) {
            print_link_statistics();
        }
        scomm_flush_repeated_lines();
        if (watchdog && scomm_request_age_ms() <= request_bound_ms(watchdog_usec)) {
            sd_notify(0, "WATCHDOG=1");
        }
    }
    signals.enter(SignalThread::Phase::stopping);
    sd_notify(0, "STOPPING=1");
    stop_scomm_service();
    return 0;
}
