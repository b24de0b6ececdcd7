// pts-sandbox N COMMAND [ARGS...]: runs COMMAND with a /dev/pts of its own,
// a fresh devpts instance in a private mount namespace, in which N
// pseudo-terminals (0 to N-1) are open. A test can then start a program on
// fixed terminal names, /dev/pts/10 say, without touching a terminal of
// another process on the machine, and without depending on which names the
// machine has handed out.
//
// Exit status: COMMAND's; 77 when the namespace or the mount is not allowed
// here (the test then skips), 2 on usage, 1 when the terminals cannot be made.
#include "Text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kNotHere = 77;

bool write_file(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// A mount namespace; as an unprivileged user inside a user namespace of its
// own in which it is root (devpts may be mounted there).
bool enter_namespaces()
{
    if (::geteuid() == 0) {
        return ::unshare(CLONE_NEWNS) == 0;
    }
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    return ::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 && write_file("/proc/self/setgroups", "deny") &&
        write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
        write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

volatile sig_atomic_t forwarded = 0;
pid_t command_pid = -1;

extern "C" void forward(int signum)
{
    forwarded = signum;
    if (command_pid > 0) {
        ::kill(command_pid, signum);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: pts-sandbox N COMMAND [ARGS...]\n");
        return 2;
    }
    char* end = nullptr;
    const long terminals = std::strtol(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || terminals < 0 || terminals > 64) {
        std::fprintf(stderr, "pts-sandbox: N is a number of terminals from 0 to 64, not \"%s\"\n", argv[1]);
        return 2;
    }
    if (!enter_namespaces() || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=0620") != 0 ||
        ::mount("/dev/pts/ptmx", "/dev/ptmx", nullptr, MS_BIND, nullptr) != 0) {
        std::fprintf(stderr, "pts-sandbox: no private /dev/pts here: %s\n", tavik_tools::error_text(errno).c_str());
        return kNotHere;
    }
    for (int i = 0; i < terminals; ++i) {
        // Kept open (and out of COMMAND) for the whole run: the names stay.
        const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || ::unlockpt(master) != 0) {
            std::fprintf(stderr, "pts-sandbox: posix_openpt: %s\n", tavik_tools::error_text(errno).c_str());
            return 1;
        }
    }
    struct sigaction action { };
    action.sa_handler = forward;
    for (int signum : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) {
        ::sigaction(signum, &action, nullptr);
    }
    command_pid = ::fork();
    if (command_pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execv(argv[2], argv + 2);
        std::perror("pts-sandbox: exec");
        ::_exit(127);
    }
    if (forwarded != 0) {
        ::kill(command_pid, forwarded);  // came before the command existed
    }
    int status = 0;
    while (::waitpid(command_pid, &status, 0) < 0 && errno == EINTR) { }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
