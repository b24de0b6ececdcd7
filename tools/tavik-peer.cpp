// tavik-peer: the peer service "Quenta_Node" on the bus, for operators:
// sends tavik-service its requests and prints what comes back.
#include "Hex.h"
#include "Krellix.h"
#include "Text.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

namespace {

using Clock = std::chrono::steady_clock;
using tavik_tools::Octets;
using tavik_tools::json_string;
using tavik_tools::printable;
using tavik_tools::to_hex;

const char* const kIdentity = "Quenta_Node";
const char* const kService = "Vorhal_Node";
const char* const kCommandTopic = "Command";
const char* const kTelemetryTopic = "Telemetry";
constexpr uint16_t kSettleMs = 3000;
constexpr size_t kTelemetryFrame = 252;
constexpr size_t kMaxCommand = 56;
// Without the probe, messages go out after this much discovery time.
constexpr auto kBlindDiscovery = std::chrono::milliseconds(1000);

enum Exit { kOk = 0, kNoReply = 1, kUsage = 2, kQueueEmpty = 3, kInterrupted = 130 };

const char* const kUsageText = R"(usage: tavik-peer [options] COMMAND [ARGS]

Plays the peer service Quenta_Node on bus domain 0 (participant "tavik-peer"):
sends tavik-service (Vorhal_Node) its requests and prints what is addressed
to Quenta_Node on the topics Command and Telemetry.

Commands:
  request-telemetry      ask for the unit's housekeeping (Telemetry, request_telemetry,
                         FF); prints the 40-octet telemetry reply
  request-command        ask for the next uplinked telecommand (Command, request_command,
                         00); prints the command reply. None comes when the unit's
                         uplink queue is empty (or holds less than 5 octets)
  command HEX...         send a telecommand for the unit (Command, command); spaces
                         allowed, e.g. command 0A 0B 0C. The service refuses more
                         than 56 octets
  telemetry FILE|HEX|--pattern
                         send a downlink telemetry frame (Telemetry, telemetry): 252
                         octets from a binary file, from hex, or counting 00 01 02 ...
  echo                   print everything addressed to Quenta_Node until SIGINT/SIGTERM

Options:
  --timeout MS           wait this long for a reply (default 3000)
  --count N              send the request N times, waiting for each reply (default 1)
  --json                 print each message as one JSON object a line
  --no-probe             do not check first that the service answers (see below)
  --help                 this text

A fresh participant is discovered by the service only after some time (tens of
ms, a few seconds on a busy machine), and what is published before is lost. So tavik-peer first sends
request_telemetry probes, repeated until one is answered, and only then sends the
request; for request-telemetry the probe is the request itself. command and
telemetry get no answer on the bus: a message counts as delivered when the probe
was answered and the library reported no failure. --no-probe sends once after
1 s of discovery instead, with no such check. Discovery counts against --timeout.

Exit status: 0 reply received (command, telemetry: delivered); 1 no reply within
the time-out, nobody listening, or not delivered; 2 usage; 3 request-command:
the service answers but no telecommand came (uplink queue empty?); 130 stopped by
a signal while waiting. Library texts go to standard error as "tavik-peer: ...".
)";

std::atomic<int> g_stop{0};
static_assert(std::atomic<int>::is_always_lock_free, "stored from a signal handler");

extern "C" void on_stop_signal(int) { g_stop.store(1); }

void say(const std::string& text)
{
    std::fprintf(stderr, "tavik-peer: %s\n", text.c_str());
}

// ----------------------------------------------------------------- printing

struct Message {
    std::string topic, source, dest, type, extra1, extra2;
    Octets payload;
};

void print_message(const Message& m, bool json)
{
    if (json) {
        std::printf("{\"topic\":%s,\"source\":%s,\"dest\":%s,\"type\":%s,\"length\":%zu,\"payload\":\"%s\","
                    "\"extra1\":%s,\"extra2\":%s}\n",
                    json_string(m.topic).c_str(), json_string(m.source).c_str(), json_string(m.dest).c_str(),
                    json_string(m.type).c_str(), m.payload.size(), to_hex(m.payload, "", false).c_str(),
                    json_string(m.extra1).c_str(), json_string(m.extra2).c_str());
    } else {
        std::printf("%s %s -> %s type=%s length=%zu", printable(m.topic).c_str(), printable(m.source).c_str(),
                    printable(m.dest).c_str(), printable(m.type).c_str(), m.payload.size());
        if (!m.extra1.empty() || !m.extra2.empty()) {
            std::printf(" extra1=\"%s\" extra2=\"%s\"", printable(m.extra1).c_str(), printable(m.extra2).c_str());
        }
        if (m.payload.size() <= 16) {
            std::printf("%s%s\n", m.payload.empty() ? "" : ": ", to_hex(m.payload).c_str());
        } else {
            std::printf("\n");
            for (size_t i = 0; i < m.payload.size(); i += 16) {
                std::printf("  %04zx  %s\n", i,
                            to_hex(m.payload.data() + i, std::min<size_t>(16, m.payload.size() - i)).c_str());
            }
        }
    }
    std::fflush(stdout);
}

// --------------------------------------------------------------------- bus

class Peer {
public:
    Peer()
        : bus_(0, kSettleMs, "tavik-peer", [this](const std::string& text) { on_log(text); })
    {
        const std::string filter = std::string("dest = '") + kIdentity + "'";
        for (const char* topic : {kCommandTopic, kTelemetryTopic}) {
            bus_.create_sub(
                topic,
                [this, topic](std::string source, std::string dest, std::string type, std::string extra1,
                              std::string extra2, std::vector<uint8_t>& payload) {
                    push({topic, std::move(source), std::move(dest), std::move(type), std::move(extra1),
                          std::move(extra2), std::move(payload)});
                },
                filter, {});
        }
        for (const char* topic : {kCommandTopic, kTelemetryTopic}) {
            bus_.create_pub(topic);
        }
        writers_created_ = Clock::now();
    }

    // False when the library reported a failure during the call.
    bool send(const char* topic, const char* type, const Octets& payload, std::string& problem)
    {
        const size_t before = failures();
        bus_.publish(topic, kIdentity, kService, type, payload.data(), payload.size(), "", "");
        std::lock_guard<std::mutex> lock(mutex_);
        if (failures_.size() > before) {
            problem = failures_.back();
            return false;
        }
        return true;
    }

    // Next message, or false at the deadline or on a stop request.
    bool next(Message& out, Clock::time_point deadline)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (inbox_.empty()) {
            if (g_stop.load() != 0 || Clock::now() >= deadline) {
                return false;
            }
            // Bounded, so that a stop request is seen within 100 ms.
            arrived_.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
        }
        out = std::move(inbox_.front());
        inbox_.pop_front();
        return true;
    }

    bool setup_failed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return setup_failed_;
    }

    // Past the library's settling window a publish no longer waits for the
    // readers' acknowledgment before returning.
    bool past_settling() const { return Clock::now() - writers_created_ >= std::chrono::milliseconds(kSettleMs); }

private:
    size_t failures()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return failures_.size();
    }

    void push(Message m)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            inbox_.push_back(std::move(m));
        }
        arrived_.notify_all();
    }

    // Called from any thread of the library. Its texts on a refused or
    // failed publish, and on entities it could not create, are recognised by
    // their beginnings.
    void on_log(const std::string& text)
    {
        say(text);
        auto starts = [&](const char* head) { return text.rfind(head, 0) == 0; };
        std::lock_guard<std::mutex> lock(mutex_);
        if (starts("krellix: write failed") || starts("krellix: publish on topic")) {
            failures_.push_back(text);
        }
        if (starts("krellix: create_") || starts("krellix: register_type failed")) {
            setup_failed_ = true;
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Message> inbox_;
    std::vector<std::string> failures_;
    bool setup_failed_ = false;
    Clock::time_point writers_created_;
    Krellix bus_;  // last: destroyed first, while what its handlers use still exists
};

// ------------------------------------------------------------------ options

struct Options {
    std::string command;
    std::vector<std::string> args;
    int timeout_ms = 3000;
    int count = 1;
    bool json = false;
    bool probe = true;
    bool pattern = false;
};

bool parse_number(const std::string& text, long lo, long hi, int& out)
{
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = static_cast<int>(v);
    return true;
}

// 0 go on, 1 help printed, 2 usage error (reported).
int parse_options(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        std::string value;
        const size_t eq = a.find('=');
        const bool inline_value = a.rfind("--", 0) == 0 && eq != std::string::npos;
        if (inline_value) {
            value = a.substr(eq + 1);
            a.erase(eq);
        }
        auto take_value = [&](const char* name, long lo, long hi, int& out) {
            if (!inline_value) {
                if (i + 1 >= argc) {
                    say(std::string(name) + " needs a value (see --help)");
                    return false;
                }
                value = argv[++i];
            }
            if (!parse_number(value, lo, hi, out)) {
                say(std::string(name) + ": a number from " + std::to_string(lo) + " to " + std::to_string(hi) +
                    ", not \"" + value + "\"");
                return false;
            }
            return true;
        };
        if (a == "--help" || a == "-h") {
            std::fputs(kUsageText, stdout);
            return 1;
        } else if (a == "--timeout") {
            if (!take_value("--timeout", 1, 3600000, o.timeout_ms)) {
                return 2;
            }
        } else if (a == "--count") {
            if (!take_value("--count", 1, 1000000, o.count)) {
                return 2;
            }
        } else if (a == "--json" && !inline_value) {
            o.json = true;
        } else if (a == "--no-probe" && !inline_value) {
            o.probe = false;
        } else if (a == "--pattern" && !inline_value) {
            o.pattern = true;
        } else if (a.rfind("--", 0) == 0) {
            say("unknown option \"" + std::string(argv[i]) + "\" (see --help)");
            return 2;
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.args.push_back(argv[i]);
        }
    }
    static const char* const known[] = {"request-telemetry", "request-command", "command", "telemetry", "echo"};
    if (o.command.empty()) {
        say("a command is needed: request-telemetry, request-command, command, telemetry or echo (see --help)");
        return 2;
    }
    if (std::find_if(std::begin(known), std::end(known), [&](const char* k) { return o.command == k; }) ==
        std::end(known)) {
        say("unknown command \"" + o.command + "\" (see --help)");
        return 2;
    }
    if (o.pattern && o.command != "telemetry") {
        say("--pattern goes with telemetry");
        return 2;
    }
    const bool takes_args = o.command == "command" || (o.command == "telemetry" && !o.pattern);
    if (takes_args && o.args.empty()) {
        say(o.command == "command" ? "command needs the telecommand in hex, e.g. command 0A 0B 0C"
                                   : "telemetry needs FILE, HEX or --pattern");
        return 2;
    }
    if (!takes_args && !o.args.empty()) {
        say("unexpected argument \"" + o.args.front() + "\" (see --help)");
        return 2;
    }
    return 0;
}

std::string joined(const std::vector<std::string>& parts)
{
    std::string s;
    for (const auto& p : parts) {
        s += (s.empty() ? "" : " ") + p;
    }
    return s;
}

bool read_file(const std::string& path, Octets& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool is_regular_file(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Payload of command and telemetry; false with a reported usage error.
bool payload_of(const Options& o, Octets& payload)
{
    std::string error;
    if (o.command == "command") {
        if (!tavik_tools::parse_hex(joined(o.args), payload, error) || payload.empty()) {
            say("command: " + (error.empty() ? std::string("no octets") : error));
            return false;
        }
        if (payload.size() > kMaxCommand) {
            say("warning: " + std::to_string(payload.size()) +
                " octets; the service refuses telecommands of more than 56");
        }
        return true;
    }
    if (o.pattern) {
        payload.resize(kTelemetryFrame);
        return true;  // filled per send
    }
    if (o.args.size() == 1 && is_regular_file(o.args[0])) {
        if (!read_file(o.args[0], payload)) {
            say("telemetry: cannot read " + o.args[0] + ": " + std::strerror(errno));
            return false;
        }
    } else if (!tavik_tools::parse_hex(joined(o.args), payload, error)) {
        say("telemetry: \"" + joined(o.args) + "\" is neither a file nor hex (" + error + ")");
        return false;
    }
    if (payload.empty()) {
        say("telemetry: no octets");
        return false;
    }
    if (payload.size() != kTelemetryFrame) {
        say("warning: " + std::to_string(payload.size()) +
            " octets; the service downlinks exactly 252 (refuses fewer, drops the rest)");
    }
    return true;
}

// ------------------------------------------------------------------ session

bool is(const Message& m, const char* topic, const char* type) { return m.topic == topic && m.type == type; }

class Session {
public:
    Session(const Options& o, Octets payload) : o_(o), payload_(std::move(payload)) {}

    int run();

private:
    Clock::time_point deadline() const { return Clock::now() + std::chrono::milliseconds(o_.timeout_ms); }
    int probe(bool keep_reply);
    bool wait_for(const char* topic, const char* type, Clock::time_point until);
    int request_telemetry();
    int request_command();
    int send_only();
    int echo();
    int stopped_or(int status) const { return g_stop.load() != 0 ? kInterrupted : status; }
    std::string timeout_text() const { return std::to_string(o_.timeout_ms) + " ms"; }

    const Options& o_;
    const Octets payload_;  // of command and telemetry
    Peer peer_;
    int unanswered_probes_ = 0;  // probes sent whose replies did not come yet
};

// Waits for a message of that topic and type; prints it. Replies to earlier
// probes are dropped, anything else that comes is printed too.
bool Session::wait_for(const char* topic, const char* type, Clock::time_point until)
{
    Message m;
    while (peer_.next(m, until)) {
        if (is(m, topic, type)) {
            print_message(m, o_.json);
            return true;
        }
        if (is(m, kTelemetryTopic, "telemetry") && unanswered_probes_ > 0) {
            --unanswered_probes_;
            continue;
        }
        print_message(m, o_.json);
    }
    return false;
}

// Sends request_telemetry until one is answered: then the service has
// discovered this participant and the reverse way works as well. Spacing
// grows from 100 to 500 ms. kOk, or the status to end with.
int Session::probe(bool keep_reply)
{
    const Clock::time_point until = deadline();
    Clock::time_point next_send = Clock::now();
    for (int sent = 0; Clock::now() < until && g_stop.load() == 0;) {
        if (Clock::now() >= next_send) {
            std::string problem;
            if (!peer_.send(kTelemetryTopic, "request_telemetry", {0xFF}, problem)) {
                say("request not sent: " + problem);
                return kNoReply;
            }
            ++unanswered_probes_;
            next_send = Clock::now() + std::chrono::milliseconds(std::min(500, 100 << (sent / 3)));
            ++sent;
        }
        Message m;
        while (peer_.next(m, std::min(next_send, until))) {
            if (is(m, kTelemetryTopic, "telemetry")) {
                --unanswered_probes_;
                if (keep_reply) {
                    print_message(m, o_.json);
                }
                return kOk;
            }
            print_message(m, o_.json);
        }
    }
    return stopped_or(kNoReply);
}

int Session::request_telemetry()
{
    int first = 0;
    if (o_.probe) {
        if (probe(true) != kOk) {
            say("no reply on Telemetry within " + timeout_text() + " (is tavik-service running?)");
            return stopped_or(kNoReply);
        }
        first = 1;
        // Replies to further probes, if any come, are as good as the next ones.
        unanswered_probes_ = 0;
    } else {
        std::this_thread::sleep_for(kBlindDiscovery);
    }
    for (int i = first; i < o_.count; ++i) {
        std::string problem;
        if (!peer_.send(kTelemetryTopic, "request_telemetry", {0xFF}, problem)) {
            say("request not sent: " + problem);
            return kNoReply;
        }
        if (!wait_for(kTelemetryTopic, "telemetry", deadline())) {
            say("no reply on Telemetry within " + timeout_text() + " (is tavik-service running?)");
            return stopped_or(kNoReply);
        }
    }
    return kOk;
}

int Session::request_command()
{
    if (o_.probe) {
        if (probe(false) != kOk) {
            say("no reply on Telemetry within " + timeout_text() +
                " to the probe before request_command (is tavik-service running?)");
            return stopped_or(kNoReply);
        }
    } else {
        std::this_thread::sleep_for(kBlindDiscovery);
    }
    for (int i = 0; i < o_.count; ++i) {
        std::string problem;
        if (!peer_.send(kCommandTopic, "request_command", {0x00}, problem)) {
            say("request not sent: " + problem);
            return kNoReply;
        }
        if (!wait_for(kCommandTopic, "command", deadline())) {
            if (g_stop.load() != 0) {
                return kInterrupted;
            }
            if (o_.probe) {
                say("no reply on Command within " + timeout_text() +
                    ": tavik-service answers, so the unit's uplink queue is probably empty "
                    "(or its telecommand is shorter than 5 octets)");
                return kQueueEmpty;
            }
            say("no reply on Command within " + timeout_text() +
                " (is tavik-service running? an empty uplink queue gives no reply either)");
            return kNoReply;
        }
    }
    return kOk;
}

int Session::send_only()
{
    const bool is_command = o_.command == "command";
    const char* topic = is_command ? kCommandTopic : kTelemetryTopic;
    if (o_.probe) {
        if (probe(false) != kOk) {
            say(std::string("nobody listening: no reply on Telemetry within ") + timeout_text() + ", " +
                o_.command + " not sent (is tavik-service running?)");
            return stopped_or(kNoReply);
        }
    } else {
        std::this_thread::sleep_for(kBlindDiscovery);
    }
    Octets payload = payload_;
    for (int i = 0; i < o_.count && g_stop.load() == 0; ++i) {
        if (o_.pattern) {
            for (size_t k = 0; k < payload.size(); ++k) {
                payload[k] = static_cast<uint8_t>(k + static_cast<size_t>(i));
            }
        }
        std::string problem;
        if (!peer_.send(topic, o_.command.c_str(), payload, problem)) {
            say(o_.command + " not delivered: " + problem);
            return kNoReply;
        }
    }
    // Within the settling window the last publish returned once the readers
    // had acknowledged it; past it, give the sample time to get out before
    // the participant goes.
    if (peer_.past_settling()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    say(o_.command + " of " + std::to_string(payload.size()) + " octets " + (o_.probe ? "delivered" : "sent") +
        (o_.count > 1 ? " " + std::to_string(o_.count) + " times" : std::string()) + " on " + topic + " to " +
        kService + (o_.probe ? " (the service answered the probe)" : " (not checked: --no-probe)"));
    return stopped_or(kOk);
}

int Session::echo()
{
    say(std::string("listening as ") + kIdentity + " on Command and Telemetry until SIGINT/SIGTERM");
    Message m;
    while (g_stop.load() == 0) {
        if (peer_.next(m, Clock::now() + std::chrono::milliseconds(200))) {
            print_message(m, o_.json);
        }
    }
    return kOk;
}

int Session::run()
{
    if (peer_.setup_failed()) {
        say("bus endpoint could not be set up");
        return kNoReply;
    }
    if (o_.command == "request-telemetry") {
        return request_telemetry();
    }
    if (o_.command == "request-command") {
        return request_command();
    }
    if (o_.command == "echo") {
        return echo();
    }
    return send_only();
}

}  // namespace

int main(int argc, char** argv)
{
    Options o;
    if (const int r = parse_options(argc, argv, o); r != 0) {
        return r == 1 ? kOk : kUsage;
    }
    Octets payload;
    if ((o.command == "command" || o.command == "telemetry") && !payload_of(o, payload)) {
        return kUsage;  // before the bus is joined
    }
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    Session session(o, std::move(payload));
    return session.run();
}
