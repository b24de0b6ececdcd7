/*
 * Plays everything around a service under test: pseudo-terminals for its serial lines, a scripted
 * unit at their far end, a scratch directory, and the service itself as a child process.
 * FakeUnit's thread takes framed requests from the telemetry master and writes the answers to the
 * telecontrol master, recording each request under a mutex. Child starts a program with two pipes
 * as its output, and its own thread gathers both into strings that tests read under another mutex.
 * Both destructors join their threads, so each first makes sure that its thread can end. Waits
 * poll against a steady clock.
 */
#include "TestSupport.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace tavik_test {

namespace {

int64_t now_ms()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Goes on after partial writes and interrupted calls. Any other error ends it silently, so a
// caller whose line has hung up gets no report and no exception.
void write_all(int fd, const uint8_t* p, size_t n)
{
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) {
            continue;
        }
        if (w <= 0) {
            return;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
}

}  // namespace

Pty::Pty()
{
    char name[128] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) {
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    }
    // This is the slave's device path, the one a program under test opens; the test talks through
    // the master. Keeping the slave open here as well stops the master from reporting a hang-up
    // when that program closes its own end.
    path_ = name;
    // Not inherited by the processes a test starts: a child holding the
    // master would keep the line from hanging up when the test closes it.
    ::fcntl(master_, F_SETFD, FD_CLOEXEC);
    ::fcntl(slave_, F_SETFD, FD_CLOEXEC);
    // Raw from the start, so nothing the test writes before the service sets
    // the line up is echoed or translated.
    termios tio{};
    ::tcgetattr(slave_, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(slave_, TCSANOW, &tio);
}

Pty::~Pty()
{
    close_master();
    if (slave_ >= 0) {
        ::close(slave_);
    }
}

void Pty::close_master()
{
    if (master_ >= 0) {
        ::close(master_);
        // The -1 makes a second call harmless: the destructor closes the master again after a test
        // has done so, and by then the number could belong to another file.
        master_ = -1;
    }
}

void Pty::write_master(const Octets& octets) const
{
    write_all(master_, octets.data(), octets.size());
}

// Collects until the line has been silent for silence_ms, at_most octets are in, or the line
// fails. The silence is timed afresh for each read: with 100 ms, chunks arriving every 80 ms keep
// the call going far beyond 100 ms.
Octets Pty::read_master(int silence_ms, size_t at_most) const
{
    Octets got;
    while (got.size() < at_most) {
        pollfd p{master_, POLLIN, 0};
        const int r = ::poll(&p, 1, silence_ms);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0 || !(p.revents & POLLIN)) {
            break;
        }
        uint8_t buf[1024];
        // Reading no more than is still wanted leaves the surplus on the line for the next call.
        const size_t want = std::min(sizeof buf, at_most - got.size());
        const ssize_t n = ::read(master_, buf, want);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

// Layout: EB 90, type, data length high octet first, data, sum. The length field has 16 bits, so
// data must not exceed 65535 octets.
Octets frame(uint8_t type, const Octets& data)
{
    Octets f;
    f.reserve(data.size() + 6);
    for (uint8_t o : {uint8_t{0xEB}, uint8_t{0x90}, type, static_cast<uint8_t>(data.size() >> 8),
                      static_cast<uint8_t>(data.size() & 0xFF)}) {
        f.push_back(o);
    }
    for (uint8_t o : data) {
        f.push_back(o);
    }
    uint8_t sum = 0;
    // The sum starts after the two sync octets and wraps at 256. For type E1 with data AA 8C it
    // adds E1+00+02+AA+8C = 219 hex, so the last octet is 19.
    for (size_t i = 2; i < f.size(); ++i) {
        sum = static_cast<uint8_t>(sum + f[i]);
    }
    f.push_back(sum);
    return f;
}

std::string hex(const Octets& octets)
{
    std::string s;
    // Room for a space, two digits and the terminating zero.
    char b[4];
    for (size_t i = 0; i < octets.size(); ++i) {
        std::snprintf(b, sizeof b, i ? " %02X" : "%02X", octets[i]);
        s += b;
    }
    return s;
}

Capture::Capture(int fd) : fd_(fd)
{
    char name[] = "/tmp/tavik-capture-XXXXXX";
    const int file = ::mkstemp(name);
    if (file < 0) {
        throw std::runtime_error("mkstemp failed");
    }
    file_ = name;
    // Text buffered before the capture must leave for the old destination first, or it would turn
    // up in the file.
    std::fflush(fd == 1 ? stdout : stderr);
    saved_ = ::dup(fd);
    ::dup2(file, fd);
    ::close(file);
}

Capture::~Capture()
{
    // Called for its side effect: it puts the descriptor back even if the test never asked for the
    // text.
    text();
    ::unlink(file_.c_str());
}

// The first call ends the capture, flushing into the file before the old descriptor returns; later
// calls give the same text again.
std::string Capture::text()
{
    if (!done_) {
        done_ = true;
        std::fflush(fd_ == 1 ? stdout : stderr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        text_ = ss.str();
    }
    return text_;
}

// Each reply type is the request type with its two hex digits swapped, as 4B gives B4. A request
// too short to hold a type, or of another type, gets no answer.
std::vector<Chunk> healthy_unit_answer(const Octets& request, uint8_t fill)
{
    switch (request.size() > 2 ? request[2] : 0) {
    case 0x0F: return {{frame(0xF0, Octets(50, fill)), 0}};
    case 0x4B: return {{frame(0xB4, {1, 2, 3, 4, 5}), 0}};
    case 0x1E: return {{frame(0xE1, {0xAA, 0x8C}), 0}};
    case 0x5A: return {{frame(0xA5, {0xAA, 0x50}), 0}};
    default: return {};
    }
}

FakeUnit::FakeUnit(const Pty& telemetry, const Pty& telecontrol, Responder reply)
    : telemetry_(telemetry), telecontrol_(telecontrol), reply_(std::move(reply))
{
    // Started last, when the members set above are ready for it. The responder runs on this
    // thread, so whatever it shares with the test needs its own synchronisation.
    thread_ = std::thread([this] { run(); });
}

FakeUnit::~FakeUnit()
{
    stop_ = true;
    thread_.join();
}

std::vector<Octets> FakeUnit::requests()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t FakeUnit::request_count()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
}

// Counts from the unit's start, not from this call, so requests already seen satisfy it at once. A
// request is recorded before its answer is written, so the answer may still be on its way when
// this returns true.
bool FakeUnit::wait_requests(size_t n, int timeout_ms)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return seen_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return requests_.size() >= n; });
}

void FakeUnit::run()
{
    Octets pending;
    while (!stop_) {
        pollfd p{telemetry_.master(), POLLIN, 0};
        // The 20 ms limit lets an idle loop notice stop_, which the destructor sets before it
        // joins.
        if (::poll(&p, 1, 20) <= 0 || !(p.revents & POLLIN)) {
            continue;
        }
        uint8_t buf[1024];
        const ssize_t n = ::read(telemetry_.master(), buf, sizeof buf);
        if (n <= 0) {
            continue;
        }
        pending.insert(pending.end(), buf, buf + n);
        // Take every complete frame (sync, header, data, sum) from the front.
        for (;;) {
            size_t start = 0;
            // Skips noise up to the next sync pair. The last octet stays even without a partner,
            // since it may be the first half of a pair: from 00 EB only 00 is dropped.
            while (start + 1 < pending.size() && !(pending[start] == 0xEB && pending[start + 1] == 0x90)) {
                ++start;
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(start));
            if (pending.size() < 6) {
                break;
            }
            // Six octets surround the data: two of sync, one of type, two of length, one of sum. A
            // length field of 00 32 means 50 + 6 = 56 octets. The sum is not checked here.
            const size_t total = static_cast<size_t>((pending[3] << 8) | pending[4]) + 6;
            if (pending.size() < total) {
                break;
            }
            Octets request(pending.begin(), pending.begin() + static_cast<long>(total));
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(total));
            const std::vector<Chunk> answer = reply_ ? reply_(request) : std::vector<Chunk>{};
            {
                // Held only for the record, so tests can read the requests while a delayed answer
                // is sleeping or being written.
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(request);
            }
            seen_.notify_all();
            for (const Chunk& c : answer) {
                if (c.delay_ms > 0) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(c.delay_ms));
                }
                telecontrol_.write_master(c.octets);
            }
        }
    }
}

TempDir::TempDir()
{
    char name[] = "/tmp/tavik-test-XXXXXX";
    if (::mkdtemp(name) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = name;
}

TempDir::~TempDir()
{
    const std::string cmd = "rm -rf '" + path_ + "'";
    if (std::system(cmd.c_str()) != 0) {
        std::fprintf(stderr, "could not remove %s\n", path_.c_str());
    }
}

void TempDir::write_file(const std::string& name, const std::string& content) const
{
    std::ofstream out(path_ + "/" + name, std::ios::binary);
    out << content;
}

Child::Child(const std::string& program, const std::vector<std::string>& args,
             const std::string& working_dir, const std::vector<std::string>& extra_env)
{
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // These pointers lead into argv_text, which must not change from here until execve; envp
    // depends on env_text in the same way.
    std::vector<char*> argv;
    for (std::string& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The extra entries replace inherited ones of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // The name keeps its "=", so an extra HOME=/x replaces HOME=/root but leaves HOMEDIR=/y
        // alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        bool replaced = false;
        for (const std::string& x : extra_env) {
            replaced |= x.compare(0, name.size(), name) == 0;
        }
        if (!replaced) {
            env_text.push_back(entry);
        }
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (std::string& e : env_text) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ < 0) {
        const int error = errno;
        for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        throw std::runtime_error(std::string("fork: ") + std::strerror(error));
    }
    // dup2 clears close-on-exec on descriptors 1 and 2, while the original pipe ends close at
    // execve. Exit status 126 means the working directory could not be entered, 127 that the
    // program could not be executed. The death signal is tied to the thread that forked, so that
    // thread has to outlive the child's use.
    if (pid_ == 0) {
        // A test that dies (a sanitizer abort, a time-out) takes its child along.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::dup2(out_pipe[1], 1);
        ::dup2(err_pipe[1], 2);
        if (::chdir(working_dir.c_str()) != 0) {
            ::_exit(126);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    reader_ = std::thread([this] { drain(); });
}

Child::~Child()
{
    // The kill has to precede the join: the reader ends only when both pipes reach end of file,
    // and a running child holds them open.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        reaped_ = true;
    }
    reader_.join();
    ::close(out_fd_);
    ::close(err_fd_);
}

void Child::drain()
{
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_streams = 2;
    while (open_streams > 0) {
        if (::poll(fds, 2, 100) <= 0) {
            continue;
        }
        for (pollfd& p : fds) {
            // A hang-up is read like data, so output left in the pipe is still collected before
            // the read that returns 0.
            if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) {
                continue;
            }
            char buf[4096];
            const ssize_t n = ::read(p.fd, buf, sizeof buf);
            if (n <= 0) {
                // poll ignores negative descriptors, so a finished stream no longer wakes the loop
                // while the other one goes on.
                p.fd = -1;
                --open_streams;
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            (p.fd == out_fd_ ? out_ : err_).append(buf, static_cast<size_t>(n));
        }
    }
}

void Child::signal(int signum) const
{
    // Once reaped, the number may already be another process's; and never
    // 0 or -1, which would signal a whole group or everything.
    if (pid_ > 0 && !reaped_) {
        ::kill(pid_, signum);
    }
}

// Returns -1 while the child is still running, otherwise its exit status, or 128 plus the signal
// that ended it: SIGKILL (9) gives 137. The result is remembered, because a child can be reaped
// only once. Even a time-out of 0 checks once.
int Child::wait_exit(int timeout_ms)
{
    if (reaped_) {
        return exit_status_;
    }
    const int64_t end = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        rusage usage{};
        const pid_t r = ::wait4(pid_, &status, WNOHANG, &usage);
        if (r == pid_) {
            max_rss_kib_ = usage.ru_maxrss;
            exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            reaped_ = true;
            return exit_status_;
        }
        if (now_ms() >= end) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string Child::out()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return out_;
}

std::string Child::err()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return err_;
}

// Searches everything gathered since the child started, so text printed before the call counts
// too.
bool Child::wait_output(const std::string& text, int timeout_ms, bool on_stderr)
{
    return eventually(
        [&] { return (on_stderr ? err() : out()).find(text) != std::string::npos; }, timeout_ms);
}

// Tests the condition before the clock, so it runs at least once. A condition that blocks is not
// cut short by the time-out.
bool eventually(const std::function<bool()>& condition, int timeout_ms)
{
    const int64_t end = now_ms() + timeout_ms;
    while (!condition()) {
        if (now_ms() >= end) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace tavik_test
