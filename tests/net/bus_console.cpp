// A ground console for the tests with many listeners, and a time stamper.
//
//   bus-console listen NAME [SETTLE_MS]
//     joins the bus as participant NAME and subscribes, as a console would,
//     to what tavik-service publishes (everything goes to Quenta_Node), and
//     to anything addressed to NAME. Once the service's subscription is
//     matched it sends one request_telemetry and one request_command as
//     NAME, which the service must refuse; SETTLE_MS (default 60000) bounds
//     that wait, and so how late a stop request may be seen. Prints, one line
//     each, flushed:
//       start T                      when it started
//       sent T                       when both requests had gone out
//       T TOPIC DEST TYPE HEX        each message received
//     and at SIGTERM or SIGINT "end received=R mine=M" (M: addressed to NAME).
//   bus-console stamp COMMAND [ARGS...]
//     runs COMMAND and prints its standard output as "T LINE", after a line
//     "start T"; SIGTERM and SIGINT are passed on; exits with its status.
//
// T: microseconds of CLOCK_REALTIME, comparable between processes.
#include "Krellix.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::atomic<int> g_stop{0};
std::atomic<pid_t> g_child{0};

extern "C" void on_signal(int sig)
{
    g_stop.store(1);
    const pid_t child = g_child.load();
    if (child > 0) {
        ::kill(child, sig);
    }
}

long long now_us()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

void on_stop_signals()
{
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

std::mutex g_out;

void line(const std::string& text)
{
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(text.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int listen(const std::string& name, uint16_t settle_ms)
{
    line("start " + std::to_string(now_us()));
    std::atomic<long> received{0};
    std::atomic<long> mine{0};
    auto handler = [&](const char* topic, bool to_me) {
        return [&, topic, to_me](std::string, std::string dest, std::string type, std::string, std::string,
                                 std::vector<uint8_t>& payload) {
            const long long t = now_us();
            std::string hex;
            static const char digits[] = "0123456789abcdef";
            for (uint8_t b : payload) {
                hex += digits[b >> 4];
                hex += digits[b & 15];
            }
            ++(to_me ? mine : received);
            line(std::to_string(t) + " " + topic + " " + dest + " " + type + " " + (hex.empty() ? "-" : hex));
        };
    };
    {
        // A long settling time: the requests below wait for the service's
        // subscription however long discovery takes among many participants.
        Krellix bus(0, settle_ms, name, [](const std::string& t) { std::fprintf(stderr, "%s\n", t.c_str()); });
        for (const char* topic : {"Command", "Telemetry"}) {
            bus.create_sub(topic, handler(topic, false), "dest = 'Quenta_Node'", {});
            bus.create_sub(topic, handler(topic, true), "dest = '" + name + "'", {});
            bus.create_pub(topic);
        }
        // The library's own wait for a first reader ends with the young
        // participant's discovery time (2 s); among a crowd the service may
        // be found later: wait for its readers here, bounded by SETTLE_MS.
        const auto settle_end = std::chrono::steady_clock::now() + std::chrono::milliseconds(settle_ms);
        for (const char* topic : {"Telemetry", "Command"}) {
            while (g_stop.load() == 0 && std::chrono::steady_clock::now() < settle_end &&
                   !bus.wait_for_reader(topic, "Vorhal_Node", 100)) { }
            if (bus.remote_readers(topic, "Vorhal_Node") == 0) {
                std::fprintf(stderr, "bus-console: no reader of the service on %s within %u ms\n", topic,
                             static_cast<unsigned>(settle_ms));
            }
        }
        const uint8_t query = 0xFF;
        const uint8_t none = 0x00;
        bus.publish("Telemetry", name, "Vorhal_Node", "request_telemetry", &query, 1, "", "");
        bus.publish("Command", name, "Vorhal_Node", "request_command", &none, 1, "", "");
        line("sent " + std::to_string(now_us()));
        while (g_stop.load() == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    line("end received=" + std::to_string(received.load()) + " mine=" + std::to_string(mine.load()));
    return 0;
}

int stamp(char** command)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("bus-console: pipe");
        return 2;
    }
    line("start " + std::to_string(now_us()));
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        ::execvp(command[0], command);
        std::perror("bus-console: exec");
        ::_exit(127);
    }
    g_child.store(child);
    ::close(fds[1]);
    FILE* in = ::fdopen(fds[0], "r");
    char* buffer = nullptr;
    size_t size = 0;
    for (;;) {
        errno = 0;
        const ssize_t n = ::getline(&buffer, &size, in);
        if (n > 0) {
            const std::string text(buffer, static_cast<size_t>(buffer[n - 1] == '\n' ? n - 1 : n));
            line(std::to_string(now_us()) + " " + text);
        } else if (n < 0 && errno == EINTR && !std::feof(in)) {
            std::clearerr(in);  // a signal passed on to the command
        } else {
            break;
        }
    }
    std::free(buffer);
    std::fclose(in);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace

int main(int argc, char** argv)
{
    on_stop_signals();
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "listen") == 0) {
        const long settle = argc == 4 ? std::strtol(argv[3], nullptr, 10) : 60000;
        if (settle < 1 || settle > 65535) {
            std::fprintf(stderr, "bus-console: SETTLE_MS from 1 to 65535\n");
            return 2;
        }
        return listen(argv[2], static_cast<uint16_t>(settle));
    }
    if (argc >= 3 && std::strcmp(argv[1], "stamp") == 0) {
        return stamp(argv + 2);
    }
    std::fprintf(stderr, "usage: bus-console listen NAME [SETTLE_MS] | bus-console stamp COMMAND [ARGS...]\n");
    return 2;
}
