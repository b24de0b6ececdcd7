/*
 * Starts child processes and keeps them in one owning list, from which stop(), stop_all() and the
 * signal handler take them. Callers hold plain references or pointers, valid until the child is
 * stopped. For the service, write_config() comes before start_service(), which reads the service's
 * output file to learn that its lines are open.
 */
#include "Children.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace bench {

namespace {

using tavik_tools::Process;

// Each Process sits on the heap, so references handed out stay valid while the vector grows.
std::vector<std::unique_ptr<Process>> g_children;

extern "C" void on_signal(int)
{
    for (const auto& p : g_children) {
        ::kill(p->pid(), SIGTERM);
    }
    // _exit skips destructors and exit handlers, which must not run inside a signal handler.
    _exit(130);
}

}  // namespace

Process& spawn(const std::vector<std::string>& argv, const std::string& dir, const std::string& name)
{
    g_children.push_back(std::make_unique<Process>(
        argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()),
        Process::Options{dir, {}, Process::Streams::files, dir + "/" + name + ".out", dir + "/" + name + ".err"}));
    return *g_children.back();
}

Process& spawn_captured(const std::vector<std::string>& argv, const std::string& dir)
{
    g_children.push_back(
        std::make_unique<Process>(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), dir));
    return *g_children.back();
}

int stop(Process& child)
{
    // The status is taken first: the erase destroys the Process, and `child` refers to nothing
    // afterwards.
    const int status = child.stop(5000);
    g_children.erase(std::remove_if(g_children.begin(), g_children.end(),
                                    [&](const std::unique_ptr<Process>& p) { return p.get() == &child; }),
                     g_children.end());
    return status;
}

void stop_all()
{
    // stop() removes the entry it is given, which ends the loop; the newest child goes first.
    while (!g_children.empty()) {
        stop(*g_children.back());
    }
}

void end_children_on_signal()
{
    struct sigaction sa { };
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
}

std::string self_exe()
{
    char buf[4096] = {};
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink adds no terminating null, so its count gives the length; a failure gives an empty
    // string.
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

bool wait_for_text(const std::string& file, const std::string& text, int ms, std::string* line)
{
    // Each try reads the file again from its start, so text written before the call is found too,
    // and a file not there yet counts as no match.
    return tavik_tools::eventually(
        [&] {
            std::ifstream f(file);
            std::string l;
            while (std::getline(f, l)) {
                if (l.find(text) != std::string::npos) {
                    if (line) {
                        *line = l;
                    }
                    return true;
                }
            }
            return false;
        },
        ms);
}

void write_config(const std::string& dir, const std::string& telecontrol, const std::string& telemetry, long baud)
{
    std::ofstream f(dir + "/Tavik.json");
    f << "{\n  \"telecontrol_port\": \"" << telecontrol << "\",\n  \"telemetry_port\": \"" << telemetry
      << "\",\n  \"baudrate\": " << baud << "\n}\n";
}

Process* start_service(const std::string& service, const std::string& dir)
{
    // The name "service" makes the service.out that is searched below.
    Process& p = spawn({service}, dir, "service");
    if (!p.start_error().empty()) {
        std::fprintf(stderr, "bench: %s\n", p.start_error().c_str());
        stop(p);
        return nullptr;
    }
    if (!wait_for_text(dir + "/service.out", "S_COMM UART initialized", 10000)) {
        std::fprintf(stderr, "bench: tavik-service did not open its lines (see %s/service.err)\n", dir.c_str());
        stop(p);
        return nullptr;
    }
    return &p;
}

}  // namespace bench
