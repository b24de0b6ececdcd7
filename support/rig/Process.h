// A child process for the tests and the benchmark: started from a program
// path, its standard streams captured, written to files or shared, and never
// left behind (killed with the caller, killed and reaped at destruction).
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <sys/types.h>

namespace tavik_tools {

class Process {
public:
    enum class Streams {
        capture,  // standard output and error read into memory: out(), err()
        files,    // written to out_file and err_file (created or truncated)
        inherit,  // the caller's own
    };
    struct Options {
        std::string working_dir;       // empty: the caller's
        std::vector<std::string> env;  // NAME=VALUE, replacing an inherited NAME
        Streams streams = Streams::capture;
        std::string out_file, err_file;  // for Streams::files
    };

    Process(const std::string& program, const std::vector<std::string>& args, const Options& options);
    // Captured streams, in working_dir, with extra_env.
    Process(const std::string& program, const std::vector<std::string>& args, const std::string& working_dir,
            const std::vector<std::string>& extra_env = {});
    // SIGKILL and reaped, if it has not been reaped.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    pid_t pid() const { return pid_; }
    // Empty once the program runs; else why it could not be started.
    const std::string& start_error() const { return start_error_; }
    void signal(int signum) const;
    // Exit status (128 + N after death by signal N), or -1 if it has not
    // ended within timeout_ms. Once it has ended, the same on every call,
    // and what it wrote is all in out() and err() (unless a process it left
    // behind holds its streams open for more than a second).
    int wait_exit(int timeout_ms);
    // The largest resident memory it had, once it has ended (wait_exit).
    long max_rss_kib() const { return max_rss_kib_; }
    // SIGTERM, then wait_exit(timeout_ms); SIGKILL if that ran out (then -1).
    int stop(int timeout_ms);

    // Streams::capture: what came so far.
    std::string out();
    std::string err();
    // Waits until standard output (or error) holds `text`.
    bool wait_output(const std::string& text, int timeout_ms, bool on_stderr = false);

private:
    void drain();
    pid_t pid_ = -1;
    std::string start_error_;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::mutex mutex_;
    std::string out_;
    std::string err_;
    std::atomic<bool> reaped_{false};
    std::atomic<bool> drained_{false};  // both streams read to their end
    int exit_status_ = -1;
    long max_rss_kib_ = -1;
    std::thread reader_;
};

// For a helper process that runs until SIGTERM or SIGINT (a far end of the
// benchmark, a child of a stress run): made first in main, it blocks both
// in the calling thread and so in every thread started later (the bus
// library's too), and wait() takes the one that comes.
class TerminationSignals {
public:
    TerminationSignals();
    int wait();

private:
    sigset_t set_;
};

// Polls `condition` every 10 ms until it holds (true) or timeout_ms pass (false).
bool eventually(const std::function<bool()>& condition, int timeout_ms);

}  // namespace tavik_tools
