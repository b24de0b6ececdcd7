// Tavik entry unit: configuration, start, run loop, orderly stop.
#include "Tavik.h"

#include <atomic>
#include <climits>
#include <csignal>
#include <cstdio>
#include <fstream>

#include <pthread.h>
#include <systemd/sd-daemon.h>

#include <unistd.h>

namespace {

const char* const CONFIG_FILE = "Tavik.json";

// The key with its enclosing double quotes, anywhere in the line.
bool has_quoted_key(const std::string& line, const char* key)
{
    return line.find(std::string("\"") + key + "\"") != std::string::npos;
}

// Text value: between the first two double quotes after the line's first colon.
void take_text_value(const std::string& line, std::string& setting)
{
    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        return;
    }
    const size_t open = line.find('"', colon + 1);
    if (open == std::string::npos) {
        return;
    }
    const size_t close = line.find('"', open + 1);
    if (close == std::string::npos) {
        return;
    }
    setting = line.substr(open + 1, close - open - 1);
}

// Number value: after the first colon, blanks and colons skipped, the digit
// run in base 10. A run too large for the setting leaves it as it was.
void take_number_value(const std::string& line, int32_t& setting)
{
    size_t pos = line.find(':');
    if (pos == std::string::npos) {
        return;
    }
    ++pos;
    while (pos < line.size() && (line[pos] == ' ' || line[pos] == ':')) {
        ++pos;
    }
    int64_t value = 0;
    size_t digits = 0;
    for (; pos < line.size() && line[pos] >= '0' && line[pos] <= '9'; ++pos, ++digits) {
        value = value * 10 + (line[pos] - '0');
        if (value > INT32_MAX) {
            return;
        }
    }
    if (digits > 0) {
        setting = static_cast<int32_t>(value);
    }
}

}  // namespace

bool read_config_simple(const char* path, std::string& telecontrol_port, std::string& telemetry_port,
                        int32_t& baudrate)
{
    telecontrol_port = "/dev/pts/10";
    telemetry_port = "/dev/pts/12";
    baudrate = 115200;

    std::ifstream file(path);
    if (!file.is_open()) {
        return false;
    }
    // getline ends a line at a line feed and also yields a last line without
    // one; a carriage return stays in the line, harmless to both rules.
    std::string line;
    while (std::getline(file, line)) {
        if (has_quoted_key(line, "telecontrol_port")) {
            take_text_value(line, telecontrol_port);
        } else if (has_quoted_key(line, "telemetry_port")) {
            take_text_value(line, telemetry_port);
        } else if (has_quoted_key(line, "baudrate")) {
            take_number_value(line, baudrate);
        }
    }
    return true;
}

void signal_handler(int /*signum*/)
{
    g_running = 0;
}

namespace {

// Set by SIGUSR1: the run loop prints the link statistics at its next wake.
std::atomic<int> statistics_requested{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

extern "C" void statistics_signal_handler(int /*signum*/)
{
    statistics_requested = 1;
}

const int LOOP_SIGNALS[] = {SIGTERM, SIGINT, SIGUSR1};

void install_signal_handlers()
{
    struct sigaction action {};
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: let the run loop's sleep end early
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    action.sa_handler = statistics_signal_handler;
    sigaction(SIGUSR1, &action, nullptr);
}

// Threads inherit the signal mask. Blocking the run loop's signals while the
// bus library starts its threads, and unblocking them on the main thread only,
// makes the kernel deliver them to the main thread, whose sleep they cut short.
void mask_loop_signals(int how)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signum : LOOP_SIGNALS) {
        sigaddset(&set, signum);
    }
    pthread_sigmask(how, &set, nullptr);
}

}  // namespace

int main(int /*argc*/, char** /*argv*/)
{
    std::string telecontrol_port;
    std::string telemetry_port;
    int32_t baudrate;

    // Installed first: a termination request during start still ends in an
    // orderly stop once the service is up.
    install_signal_handlers();
    mask_loop_signals(SIG_BLOCK);

    if (read_config_simple(CONFIG_FILE, telecontrol_port, telemetry_port, baudrate)) {
        std::printf("[INFO] Loaded config from %s\n", CONFIG_FILE);
    } else {
        std::printf("[INFO] Using default configuration\n");
    }
    std::fflush(stdout);

    start_scomm_service(telecontrol_port.c_str(), telemetry_port.c_str(), baudrate);
    if (S_COMM_ON_OFF != 1) {
        return -1;
    }
    mask_loop_signals(SIG_UNBLOCK);  // a signal that came meanwhile is taken now
    // Lines open and bus endpoint in place: tell systemd (no-op without NOTIFY_SOCKET).
    sd_notify(0, "READY=1");

    while (g_running != 0) {
        ::sleep(1);
        if (statistics_requested.exchange(0) != 0) {
            print_link_statistics();
        }
    }
    sd_notify(0, "STOPPING=1");
    stop_scomm_service();
    return 0;
}
