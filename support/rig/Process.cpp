/*
 * Starts a program with fork and execve, gathers its output on a reader thread and ends it by
 * signal. The constructor returns once a close-on-exec pipe has told whether the program started.
 * With captured streams, drain() then appends to the two texts under mutex_ while out(), err() and
 * wait_output() copy them under the same lock, and drained_ tells wait_exit() that both pipes have
 * ended. reaped_ records that the child has been waited for; signal(), wait_exit(), stop() and the
 * destructor look at it first, because the process number may be reused afterwards. The timed
 * waits poll every 10 ms.
 */
#include "Process.h"

#include "Text.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavik_tools {

namespace {

// Taken from the steady clock, so setting the system time does not move a deadline.
int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The array execve expects, ended by a null pointer. The pointers borrow from `texts`, which must
// outlive the result and stay unchanged.
std::vector<char*> pointers(std::vector<std::string>& texts)
{
    std::vector<char*> p;
    p.reserve(texts.size() + 1);
    for (std::string& t : texts) {
        p.push_back(t.data());
    }
    p.push_back(nullptr);
    return p;
}

// The caller's environment with `extra` replacing entries of the same name.
std::vector<std::string> environment_with(const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its '=': "PATH=/bin" gives "PATH=", so an extra "PATHS=x" does not
        // replace it.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : extra) {
            replaced |= x.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            env.push_back(entry);
        }
    }
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
}

void close_pair(int (&fds)[2])
{
    for (int& fd : fds) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& args, const std::string& working_dir,
                 const std::vector<std::string>& extra_env)
    : Process(program, args, Options{working_dir, extra_env, Streams::capture, "", ""})
{
}

Process::Process(const std::string& program, const std::vector<std::string>& args, const Options& options)
{
    int out_pipe[2] = {-1, -1};
    int err_pipe[2] = {-1, -1};
    int exec_pipe[2] = {-1, -1};  // carries errno of a failed exec; closed by a good one
    int out_file = -1;
    int err_file = -1;
    if (options.streams == Streams::capture &&
        (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0)) {
        close_pair(out_pipe);
        close_pair(err_pipe);
        throw std::runtime_error(std::string("pipe: ") + tavik_tools::error_text(errno));
    }
    if (options.streams == Streams::files) {
        out_file = ::open(options.out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        err_file = ::open(options.err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out_file < 0 || err_file < 0) {
            const std::string why = tavik_tools::error_text(errno);
            if (out_file >= 0) {
                ::close(out_file);
            }
            if (err_file >= 0) {
                ::close(err_file);
            }
            throw std::runtime_error("cannot open " + options.out_file + " or " + options.err_file + ": " + why);
        }
    }
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error(std::string("pipe: ") + tavik_tools::error_text(errno));
    }
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // argv_text and env_text stay in scope until the exec, since argv and envp point into their
    // strings.
    std::vector<char*> argv = pointers(argv_text);
    std::vector<std::string> env_text = environment_with(options.env);
    std::vector<char*> envp = pointers(env_text);
    const char* dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    // Both stay -1 for Streams::inherit, and the child then leaves its descriptors 1 and 2 as they
    // are.
    const int child_out = options.streams == Streams::capture ? out_pipe[1] : out_file;
    const int child_err = options.streams == Streams::capture ? err_pipe[1] : err_file;
    // Read before the fork, so that the child can tell whether it has been handed to another
    // parent since.
    const pid_t parent = ::getpid();

    pid_ = ::fork();
    if (pid_ == 0) {
        // A caller that dies (a sanitizer abort, a time-out) takes its child
        // along; the check covers a caller gone before the request.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) {
            ::_exit(127);
        }
        // A process group of its own, never orphaned while the caller lives:
        // were the child in the caller's group and that group orphaned (the
        // shell that started the caller gone), a member stopped on purpose
        // (SIGSTOP, as tests stop a reader) would get the kernel's SIGHUP and
        // SIGCONT when any other member ends. The child still dies with the
        // caller (above).
        ::setpgid(0, 0);
        // Standard input is /dev/null in every stream mode: a child that reads it gets end of file
        // at once and does not compete for the caller's input.
        const int null_fd = ::open("/dev/null", O_RDONLY);
        if (null_fd >= 0) {
            ::dup2(null_fd, 0);
            ::close(null_fd);
        }
        // The copies made by dup2 do not carry close-on-exec, so descriptors 1 and 2 survive the
        // exec while the originals close.
        if (child_out >= 0) {
            ::dup2(child_out, 1);
            ::dup2(child_err, 2);
        }
        int why = 0;
        if (dir != nullptr && ::chdir(dir) != 0) {
            why = errno;
            (void)!::write(exec_pipe[1], &why, sizeof why);
            ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        why = errno;
        (void)!::write(exec_pipe[1], &why, sizeof why);
        ::_exit(127);
    }
    // Saved before the closes below, which may overwrite errno. The caller must also give up its
    // write end of exec_pipe, or the read further down would never see end of file.
    const int fork_errno = errno;
    ::close(exec_pipe[1]);
    if (out_file >= 0) {
        ::close(out_file);
    }
    if (err_file >= 0) {
        ::close(err_file);
    }
    // The same holds for the captured streams: while the caller kept a write end open, drain()
    // would never reach their end.
    if (out_pipe[1] >= 0) {
        ::close(out_pipe[1]);
    }
    if (err_pipe[1] >= 0) {
        ::close(err_pipe[1]);
    }
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (pid_ < 0) {
        ::close(exec_pipe[0]);
        if (out_fd_ >= 0) {
            ::close(out_fd_);
        }
        if (err_fd_ >= 0) {
            ::close(err_fd_);
        }
        throw std::runtime_error(std::string("fork: ") + tavik_tools::error_text(fork_errno));
    }
    int why = 0;
    ssize_t n = 0;
    // Blocks until the child has either run the program or failed. A good exec closes the last
    // write end and the read returns 0; a failed chdir or exec delivers a whole int, the errno
    // kept in `why`.
    do {
        n = ::read(exec_pipe[0], &why, sizeof why);
    } while (n < 0 && errno == EINTR);
    ::close(exec_pipe[0]);
    if (n == static_cast<ssize_t>(sizeof why)) {
        start_error_ = (dir != nullptr ? "cannot enter " + options.working_dir + " for " : "cannot run ") + program +
            ": " + tavik_tools::error_text(why);
    }
    // Reading starts at once and goes on in the background, so a child that writes more than a
    // pipe holds is not stuck until someone asks for its output.
    if (options.streams == Streams::capture) {
        reader_ = std::thread([this] { drain(); });
    }
}

// The order matters: the kill closes the child's ends of the pipes, which lets drain() finish; the
// join comes before the closes because the reader still polls and reads these descriptors.
Process::~Process()
{
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    if (reader_.joinable()) {
        reader_.join();
    }
    if (out_fd_ >= 0) {
        ::close(out_fd_);
    }
    if (err_fd_ >= 0) {
        ::close(err_fd_);
    }
}

void Process::drain()
{
    // A stream that has ended gets fd -1 here, which poll ignores, so the other one is read on
    // alone. The members out_fd_ and err_fd_ keep their values for the destructor to close.
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (pollfd& p : fds) {
            // POLLHUP counts as readable because text may remain in the pipe after the writer has
            // gone; only a read of 0 or an error ends the stream.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                p.fd = -1;
                --open_streams;
                continue;
            }
            // Held for the append alone, not during poll or read, so out() and err() do not wait
            // for a quiet child.
            std::lock_guard<std::mutex> lock(mutex_);
            (p.fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
    }
    drained_ = true;
}

void Process::signal(int signum) const
{
    // Once reaped, the number may already be another process's; and never
    // 0 or -1, which would signal a whole group or everything.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, signum);
    }
}

int Process::wait_exit(int timeout_ms)
{
    if (reaped_) {
        return exit_status_;
    }
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        // WNOHANG makes this a check rather than a wait. It comes before the deadline test, so a
        // timeout of 0 still notices a child that has already ended.
        int status = 0;
        rusage usage{};
        const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            max_rss_kib_ = usage.ru_maxrss;
            // exit(3) gives 3; death by SIGKILL, signal 9, gives 128 + 9 = 137.
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reaped_ = true;
            // Its last lines may still be in the pipes: read to their end
            // first, so that out() and err() hold all it wrote. A process it
            // left behind may hold them open: a second at most.
            if (reader_.joinable()) {
                eventually([&] { return drained_.load(); }, 1000);
            }
            return exit_status_;
        }
        if (now_ms() >= end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int Process::stop(int timeout_ms)
{
    if (reaped_) {
        return exit_status_;
    }
    signal(SIGTERM);
    const int status = wait_exit(timeout_ms);
    // After SIGKILL the wait has no time limit. exit_status_ is left at -1, so later calls of
    // stop() and wait_exit() return -1 as well.
    if (status < 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }
    return status;
}

std::string Process::out()
{
    // Returns a copy made under the lock, as the reader thread may be appending at the same
    // moment.
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Process::err()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

bool Process::wait_output(const std::string& text, int timeout_ms, bool on_stderr)
{
    // Searches everything gathered so far on each try, so text that came before the call counts,
    // and so does text split over two reads.
    return eventually([&] { return (on_stderr ? err() : out()).find(text) != std::string::npos; }, timeout_ms);
}

TerminationSignals::TerminationSignals()
{
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    // sigwait() in wait() needs the signals blocked; unblocked, their default action would end the
    // process before it could clean up.
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

int TerminationSignals::wait()
{
    int signum = 0;
    while (sigwait(&set_, &signum) != 0) { }
    return signum;
}

bool eventually(const std::function<bool()>& condition, int timeout_ms)
{
    const int64_t end = now_ms() + timeout_ms;
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0.
    // A slow condition can carry the call past timeout_ms, since it is not interrupted.
    while (!condition()) {
        if (now_ms() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tavik_tools
