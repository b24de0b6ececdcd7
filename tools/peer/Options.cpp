/*
 * Turns the command line into Options and, for the commands that send octets, into the payload.
 * parse_options() lets CLI11 split the words and check plain ranges, then checks by hand which
 * options and arguments go with which command. payload_of() relies on those checks and is meant
 * for options that passed them. Both report trouble through say() on standard error and leave it
 * to the caller to stop.
 */
#include "Options.h"

#include "Protocol.h"
#include "Usage.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

namespace tavik_peer {

namespace {

// Each name becomes a subcommand; the message for a missing command lists the same names and must
// be kept in step.
const char* const kCommands[] = {
    "request-telemetry", "request-command", "command", "telemetry", "echo", "watch", "stream"};

// The words with single spaces between them: 0A, 0B and 0C become "0A 0B 0C".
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
    // False for directories, devices and paths that don't exist; symbolic links are followed.
    struct stat st { };
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What is left after the parse: an option or a word nobody took.
int leftover(const std::vector<std::string>& remaining, const std::string& command)
{
    // The list must not be empty. A lone "-" counts as a word, not as an option.
    const std::string& first = remaining.front();
    if (first.rfind("-", 0) == 0 && first.size() > 1) {
        say("unknown option \"" + first + "\" (see --help)");
    } else if (command.empty()) {
        say("unknown command \"" + first + "\" (see --help)");
    } else {
        say("unexpected argument \"" + first + "\" (see --help)");
    }
    return kUsage;
}

// A stream's rate: requests a second, or "full".
bool parse_rate(const std::string& text, double& out)
{
    if (text == "full") {
        out = Options::kFullRate;
        return true;
    }
    try {
        size_t used = 0;
        const double v = std::stod(text, &used);
        // Text after the number, as in 10x, is refused. The range is written as a negated test so
        // that NaN, for which each comparison is false, fails too.
        if (used != text.size() || !(v >= 0 && v <= 100000)) {
            return false;
        }
        out = v;
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

void say(const std::string& text)
{
    std::fprintf(stderr, "tavik-peer: %s\n", text.c_str());
}

// Returns kOk when o is ready to use, kUsage after saying what is wrong, and -1 when the help was
// printed and nothing is left to do.
int parse_options(int argc, char** argv, Options& o)
{
    CLI::App app("tavik-peer");
    // These settings come before the subcommands are added, since a subcommand takes them over
    // from its parent when it is created.
    app.set_help_flag();  // ours: the text the man page follows
    app.allow_extras();   // left over words are reported below, in our terms
    app.fallthrough();    // options may also come after the command
    bool help = false;
    bool no_probe = false;
    app.add_flag("-h,--help", help);
    app.add_option("--timeout", o.timeout_ms)->check(CLI::Range(1, 3600000));
    app.add_option("--count", o.count)->check(CLI::Range(1, 1000000));
    app.add_flag("--json", o.json);
    app.add_flag("--no-probe", no_probe);
    app.add_flag("--pattern", o.pattern);
    app.add_option("--follow", o.follow);
    app.add_option("--interval", o.interval_ms)->check(CLI::Range(50, 3600000));
    app.add_option("--for", o.stream_seconds)->check(CLI::Range(0.1, 31536000.0));
    // Read as text because "full" is not a number; parse_rate() converts them after the parse.
    std::string rates[4];
    const char* const rate_names[4] = {"--commands", "--queries", "--uplinks", "--downlinks"};
    double* const rate_of[4] = {&o.stream_commands, &o.stream_queries, &o.stream_uplinks, &o.stream_downlinks};
    for (int i = 0; i < 4; ++i) {
        app.add_option(rate_names[i], rates[i]);
    }
    app.add_option("--report", o.report);
    // No command at all is let through here and reported further down, with the list of commands.
    app.require_subcommand(0, 1);
    for (const char* name : kCommands) {
        CLI::App* sub = app.add_subcommand(name);
        // The other commands take no words of their own, so extra ones stay unclaimed and end up
        // in leftover().
        if (std::strcmp(name, "command") == 0 || std::strcmp(name, "telemetry") == 0) {
            sub->add_option("args", o.args);
        }
        // name is captured by value: the callback runs in app.parse(), when the loop variable is
        // gone.
        sub->parse_complete_callback([&o, name] { o.command = name; });
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        say(std::string(e.what()) + " (see --help)");
        return kUsage;
    }
    // Help comes before the checks below, so it works without a command or beside stray words. A
    // value the parser itself refuses is still an error first.
    if (help) {
        std::fputs(kUsageText, stdout);
        return -1;
    }
    o.probe = !no_probe;
    // true also collects the words left over inside the subcommand.
    const std::vector<std::string> remaining = app.remaining(true);
    if (!remaining.empty()) {
        return leftover(remaining, o.command);
    }
    if (o.command.empty()) {
        say("a command is needed: request-telemetry, request-command, command, telemetry, echo, watch or "
            "stream (see --help)");
        return kUsage;
    }
    if (o.pattern && o.command != "telemetry") {
        say("--pattern goes with telemetry");
        return kUsage;
    }
    for (int i = 0; i < 4; ++i) {
        // Only rates that were given are parsed; the others keep the default in Options, and their
        // empty text would not parse.
        if (app.count(rate_names[i]) > 0 && !parse_rate(rates[i], *rate_of[i])) {
            say(std::string(rate_names[i]) + ": a rate from 0 to 100000 a second, or full, not \"" + rates[i] + "\"");
            return kUsage;
        }
    }
    for (const char* name : {"--for", "--commands", "--queries", "--uplinks", "--downlinks", "--report"}) {
        if (app.count(name) > 0 && o.command != "stream") {
            say(std::string(name) + " goes with stream");
            return kUsage;
        }
    }
    // When both options were given, --follow is the one named.
    if ((!o.follow.empty() || app.count("--interval") > 0) && o.command != "watch") {
        say(std::string(o.follow.empty() ? "--interval" : "--follow") + " goes with watch");
        return kUsage;
    }
    const bool takes_args = o.command == "command" || (o.command == "telemetry" && !o.pattern);
    if (takes_args && o.args.empty()) {
        say(o.command == "command" ? "command needs the telecommand in hex, e.g. command 0A 0B 0C"
                                   : "telemetry needs FILE, HEX or --pattern");
        return kUsage;
    }
    // With the words left by the parse already handled, this catches telemetry given --pattern
    // together with FILE or HEX.
    if (!takes_args && !o.args.empty()) {
        say("unexpected argument \"" + o.args.front() + "\" (see --help)");
        return kUsage;
    }
    return kOk;
}

// Fills payload for "command", and treats any other command as telemetry. False means the reason
// has been said; a wrong size brings a warning but still returns true, so 57 octets are accepted
// for a command.
bool payload_of(const Options& o, Octets& payload)
{
    using tavik_protocol::kDownlinkFrame;
    using tavik_protocol::kMaxCommand;
    std::string error;
    if (o.command == "command") {
        if (!tavik_tools::parse_hex(joined(o.args), payload, error) || payload.empty()) {
            say("command: " + (error.empty() ? std::string("no octets") : error));
            return false;
        }
        if (payload.size() > kMaxCommand) {
            say("warning: " + std::to_string(payload.size()) +
                " octets; the service refuses telecommands of more than " + std::to_string(kMaxCommand));
        }
        return true;
    }
    if (o.pattern) {
        // Sets the size alone, 252 octets; the contents are written at each send.
        payload.resize(kDownlinkFrame);
        return true;  // filled per send
    }
    // A single word naming an existing file is read as that file even if it would also pass as
    // hex. Several words are always taken as hex.
    if (o.args.size() == 1 && is_regular_file(o.args[0])) {
        if (!read_file(o.args[0], payload)) {
            say("telemetry: cannot read " + o.args[0] + ": " + std::strerror(errno));
            return false;
        }
    } else if (!tavik_tools::parse_hex(joined(o.args), payload, error)) {
        say("telemetry: \"" + joined(o.args) + "\" is neither a file nor hex (" + error + ")");
        return false;
    }
    // Reached by an empty file, for instance, which reads without error.
    if (payload.empty()) {
        say("telemetry: no octets");
        return false;
    }
    if (payload.size() != kDownlinkFrame) {
        say("warning: " + std::to_string(payload.size()) + " octets; the service downlinks exactly " +
            std::to_string(kDownlinkFrame) + " (refuses fewer, drops the rest)");
    }
    return true;
}

}  // namespace tavik_peer
