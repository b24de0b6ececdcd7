// rtps-isolate COMMAND [ARGS...]: runs COMMAND on a bus of its own (see
// RtpsIsolation.h) and returns its exit status. For the tests that are
// scripts; the port base stays claimed until COMMAND has ended.
#include "RtpsIsolation.h"

#include <cstdio>
#include <exception>

#include <csignal>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: rtps-isolate COMMAND [ARGS...]\n");
        return 2;
    }
    try {
        tavik_test::isolate_process_bus();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rtps-isolate: %s\n", e.what());
        return 2;
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // a killed test takes its command along
        ::execvp(argv[1], argv + 1);
        std::perror("rtps-isolate: exec");
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
