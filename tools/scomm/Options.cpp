/*
 * Turns the command line into an Options and produces the help text from the same option
 * declarations, so the two cannot list different options. Table binds each option to a closure
 * that checks its value and writes it straight into the Options it was given; UsageFormatter lays
 * the same options out group by group. parse_options runs CLI11 over the table, maps its
 * exceptions and leftover arguments to a Parsed, and only then applies the rules that span several
 * options. A value check reports failure by throwing, the later steps by returning a usage_error.
 * On a usage_error the Options may already be partly filled.
 */
#include "Options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <functional>

namespace scomm_sim {

namespace {

const char* const kHead = R"(usage: scomm-sim [options]

Simulates the S-COMM unit for tavik-service. By default opens a pseudo-terminal
pair for each serial line, writes a Tavik.json naming the two slave sides, prints
  scomm-sim: ready telecontrol=PATH telemetry=PATH baud=N
and answers the service's link frames until SIGINT/SIGTERM (exit status 0).
)";

// Fixed text, printed as it stands: nothing here ties it to the code that builds the replies, so a
// change there has to be repeated by hand. The line feed it opens with makes the blank line after
// the last option group.
const char* const kFoot = R"(
Replies: 0F -> F0 unit telemetry (50 octets), 4B -> B4 next telecommand,
1E -> E1 AA code, 5A -> A5 AA code. Codes: 8C executed, 50 accepted (252-octet
downlink frame), 01 packet header (version, type, secondary header flag,
sequence flags), 02 length (packet under 9 octets, packet data length not
d - 7, or downlink frame not 252 octets), 03 packet CRC, 04 APID not 0x11A.
A frame with a bad sum or an unknown type gets no answer.

Unit telemetry data (big-endian; the service publishes octets 8..47):
   0 unit id 5C   1 format 01   2 reply seq (u16)   4 uptime ms (u32)
   8 uptime s (u32)  12 frames rx  14 frames tx  16 frames rejected
  18 TCs executed  20 TCs rejected  22 downlink frames  24 TCs uplinked
  26 queue depth  28 RSSI dBm (i8)  29 status  30 Doppler Hz (i32)
  34 bus mV  36 bus mA  38 PA 0.1C (i16)  40 board 0.1C (i16)
  42 last TC first 2 octets  44 last E1 code (u8)  45 TX dBm (u8)
  46 noise octets  48 CRC-16/CCITT of 0..47      (all u16 unless marked)
  status: 0 carrier lock, 1 bit sync, 2 frame sync, 3 TX on, 4 queue not
  empty, 5 coherent, 6 PA over 60 C, 7 previous reply faulted
)";

// The option groups of --help in order: title, and text after the options.
struct Group {
    // Both the heading in the help and the CLI11 group name that options are matched to it by, so
    // two groups must not share a title.
    const char* title;
    // Appended as it is, so non-empty text must bring its own line feeds.
    const char* after;
};
const Group kLines{"Lines", ""};
const Group kUplink{"Uplink queue (answers to the uplink-command query 0x4B, in order)",
                    "  The service passes on only telecommands of 5 octets or more; an empty queue is\n"
                    "  answered with EB 90 B4 00 00 B4.\n"};
const Group kFaults{"Faults (applied to every reply, or with --fault-rate to that share of replies)", ""};
const Group kLog{"Log (one line per frame received or sent, noise, and faults applied)", ""};
// make_help walks this array, so a group missing from it still has its options parsed but they
// stay out of the help.
const Group* const kGroups[] = {&kLines, &kUplink, &kFaults, &kLog};
// Taken on the command line but not in --help (nor the manual page): hooks
// for the tests, documented in tools/README.md.
const Group kTestHooks{"Test hooks", ""};

// --help as the program has always printed it: the head, each group with its
// options in a column of 28, the replies and the telemetry layout.
class UsageFormatter : public CLI::Formatter {
public:
    UsageFormatter() { column_width(28); }
    // Replaces what CLI11 would append to the option name (type, default, REQUIRED and the like)
    // with the bare placeholder given by value(), or with nothing for a flag.
    std::string make_option_opts(const CLI::Option* opt) const override
    {
        return opt->get_option_text().empty() ? "" : " " + opt->get_option_text();
    }
    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode) const override
    {
        std::string out = kHead;
        for (const Group* g : kGroups) {
            out += "\n" + std::string(g->title) + ":\n";
            // The filter compares text, since get_group() returns a std::string. Options come back
            // in the order the Table constructor declared them, which is therefore the order in
            // the help.
            for (const CLI::Option* opt :
                 app->get_options([g](const CLI::Option* o) { return o->get_group() == g->title; })) {
                out += make_option(opt, false);
            }
            out += g->after;
        }
        return out + kFoot;
    }
};

// Decimal only, and the whole text must be the number: "12x" stops short of the end, "+5" and " 5"
// do not start with a digit, and a value too big for long sets r.ec. `out` is written only on
// success.
bool parse_long(const std::string& text, long lo, long hi, long& out)
{
    long v = 0;
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, v, 10);
    if (r.ec != std::errc() || r.ptr != end || text.empty() || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// As C writes it: 0x hex, a leading 0 octal, else decimal.
bool parse_seed(const std::string& text, unsigned long long& out)
{
    // Examples: "0x1F" gives 31, "017" gives 15 and "0" gives 0 as plain decimal. "08" fails
    // because 8 is no octal digit, and "0x" alone is too short for the hex branch, so it fails as
    // octal at the x.
    int base = 10;
    size_t from = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        from = 2;
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        from = 1;
    }
    const char* end = text.data() + text.size();
    // The prefix is skipped here because from_chars does not accept "0x" itself. `out` is
    // unsigned, so a minus sign is refused rather than wrapped round.
    const auto r = std::from_chars(text.data() + from, end, out, base);
    return !text.empty() && r.ec == std::errc() && r.ptr == end;
}

// Takes fixed or exponent form, so "0.001" and "1e-3" are the same. A NaN fails both range
// comparisons and is refused. The number reaches `out` before the range is tested, so after false
// `out` may hold a value such as 1.5; both callers throw then.
bool parse_share(const std::string& text, double& out)
{
    const char* end = text.data() + text.size();
    const auto r = std::from_chars(text.data(), end, out);
    return !text.empty() && r.ec == std::errc() && r.ptr == end && out >= 0.0 && out <= 1.0;
}

// Builds the exception for the caller to throw. For --delay with 7x the text is: --delay:
// milliseconds, 0..600000, not "7x". parse_options passes it on unchanged as the error line.
CLI::ValidationError bad(const std::string& option, const std::string& what, const std::string& value)
{
    return CLI::ValidationError(option + ": " + what + ", not \"" + value + "\"");
}

// The command-line table. Values are taken as text and checked here, in the
// order given, with the program's own messages; the last of a repeated
// option counts, --uplink queues each.
class Table {
public:
    // The closures made here keep references into `o` and its faults, so `o` must outlive the
    // table.
    explicit Table(Options& o) : app_("", "scomm-sim")
    {
        app_.formatter(std::make_shared<UsageFormatter>());
        // Drops CLI11's built-in -h,--help; the program's own --help is added at the end of this
        // constructor, and -h is then an unknown option.
        app_.set_help_flag();
        // Unknown arguments are collected instead of throwing, so that parse_options can word the
        // error itself.
        app_.allow_extras();

        value(kLines, "--config", "FILE", "Tavik.json to write (default: Tavik.json here)", [&o](const std::string& v) {
            o.config = v;
            // The default name is already in o.config, so only this flag can tell an explicit
            // --config, even one naming Tavik.json, from none at all. The exclusion checks in
            // parse_options depend on it.
            o.config_given = true;
        });
        flag(kLines, "--no-config", "write no Tavik.json", o.no_config);
        value(kLines, "--telemetry-link", "PATH", "also make PATH a symbolic link to the telemetry slave",
              [&o](const std::string& v) { o.telemetry_link = v; });
        value(kLines, "--telecontrol-link", "PATH",
              "same for the telecontrol slave; Tavik.json then names\nthe links (removed again at exit)",
              [&o](const std::string& v) { o.telecontrol_link = v; });
        value(kLines, "--telemetry-device", "PATH", "use this serial device instead of a pseudo-terminal",
              [&o](const std::string& v) { o.telemetry_device = v; });
        value(kLines, "--telecontrol-device", "PATH", "(both or neither; raw 8N1 at --baud; no Tavik.json)",
              [&o](const std::string& v) { o.telecontrol_device = v; });
        value(kLines, "--baud", "N", "9600, 19200, 38400, 57600 or 115200 (default 115200)",
              [&o](const std::string& v) {
                  long b = 0;
                  // The range only bounds the number before the cast to int; the list decides. So
                  // 14400 is a valid number but is refused with the same message.
                  if (!parse_long(v, 1, 1000000, b) ||
                      (b != 9600 && b != 19200 && b != 38400 && b != 57600 && b != 115200)) {
                      throw bad("--baud", "9600, 19200, 38400, 57600 or 115200", v);
                  }
                  o.baud = static_cast<int>(b);
              });
        flag(kLines, "--pace", "keep to that line speed, 10 bit times an octet, both ways", o.pace);
        flag(kLines, "--cut-on-close",
             "with --pace: what of a request is not yet through when\nthe service closes the telemetry line "
             "never arrives",
             o.cut_on_close);

        value(kUplink, "--uplink", "HEX", "a telecommand, e.g. \"18 01 C0 2A 00\" (repeatable)",
              [&o](const std::string& v) {
                  scomm::Octets tc;
                  std::string error;
                  // A text that parses without error but yields no octets is refused too, and gets
                  // "no octets" because parse_hex then has no message to offer.
                  if (!tavik_tools::parse_hex(v, tc, error) || tc.empty()) {
                      throw CLI::ValidationError("--uplink \"" + v +
                                                 "\": " + (tc.empty() && error.empty() ? "no octets" : error));
                  }
                  // The order here is the order of the queue: the Simulator constructor enqueues
                  // these before its first look at --uplink-file.
                  o.uplinks.push_back(tc);
              });
        value(kUplink, "--uplink-file", "PATH",
              "one hex telecommand per line, '#' comments and blank\nlines skipped; lines appended later (or "
              "written to a\nFIFO) are taken at the next query",
              [&o](const std::string& v) { o.uplink_file = v; });

        // An alias for the member of `o`, so the closures that capture f by reference refer to
        // o.faults itself, not to this local name.
        scomm::FaultOptions& f = o.faults;
        flag(kFaults, "--no-answer", "do not answer", f.no_answer);
        value(kFaults, "--delay", "MS", "answer MS ms late (the service waits 100 ms)", [&f](const std::string& v) {
            long ms = 0;
            if (!parse_long(v, 0, 600000, ms)) {
                throw bad("--delay", "milliseconds, 0..600000", v);
            }
            f.delay_ms = static_cast<int>(ms);
        });
        flag(kTestHooks, "--hold-replies",
             "hold every reply (after any --delay) until the simulator\nis sent SIGUSR1, which lets out all held",
             o.hold_replies);
        flag(kFaults, "--corrupt-checksum", "wrong sum octet", f.corrupt_checksum);
        flag(kFaults, "--unknown-type", "answer with frame type 0x3C", f.unknown_type);
        value(kFaults, "--garbage", "N", "N noise octets (no sync pair) before the frame", [&f](const std::string& v) {
            long n = 0;
            if (!parse_long(v, 0, 4096, n)) {
                throw bad("--garbage", "octets, 0..4096", v);
            }
            f.garbage = static_cast<int>(n);
        });
        value(kFaults, "--split", "PARTS:MS", "write the reply in PARTS pieces, MS ms apart",
              [&f](const std::string& v) {
                  // "3:20" splits into "3" and "20": three pieces, sent 0, 20 and 40 ms after the
                  // reply is due. "3:20:5" fails because "20:5" is not a whole number. The test
                  // for a missing colon must come first, as colon + 1 would otherwise wrap to 0.
                  const size_t colon = v.find(':');
                  long parts = 0;
                  long ms = 0;
                  if (colon == std::string::npos || !parse_long(v.substr(0, colon), 1, 512, parts) ||
                      !parse_long(v.substr(colon + 1), 0, 60000, ms)) {
                      throw bad("--split", "PARTS:MS, e.g. 3:20", v);
                  }
                  f.split_parts = static_cast<int>(parts);
                  f.split_ms = static_cast<int>(ms);
              });
        value(kFaults, "--fault-rate", "R",
              "fault a share R (0..1) of replies, each with one fault\ndrawn from those given (all, with defaults, "
              "if none)",
              [&f](const std::string& v) {
                  if (!parse_share(v, f.rate)) {
                      throw bad("--fault-rate", "a share from 0 to 1", v);
                  }
              });
        value(kFaults, "--bit-errors", "R",
              "flip each bit on both lines with probability R (0..1),\ndrawn from --seed; not a reply fault",
              [&o](const std::string& v) {
                  if (!parse_share(v, o.bit_errors)) {
                      throw bad("--bit-errors", "a probability from 0 to 1", v);
                  }
              });
        value(kFaults, "--seed", "S", "seed of the draw and of the noise octets (default 1)",
              [&f](const std::string& v) {
                  // The Simulator also seeds the unit and both line-noise generators from this
                  // value, XORing it with a different constant for each line, so one seed fixes
                  // all these draws without the two lines sharing a sequence.
                  unsigned long long s = 0;
                  if (!parse_seed(v, s)) {
                      throw bad("--seed", "a number", v);
                  }
                  f.seed = s;
              });

        value(kLog, "--log", "FILE", "to FILE instead of standard output",
              [&o](const std::string& v) { o.log_file = v; });
        value(kLog, "--pcap", "FILE",
              "also record both lines to a pcap capture (link type\nUSER0; one record per frame, direction "
              "marked;\ndecoded by tools/wireshark/scomm-link.lua)",
              [&o](const std::string& v) { o.pcap_file = v; });
        flag(kLog, "--quiet", "no log", o.quiet);
        // Declared last so that it closes the Log group in the help.
        app_.set_help_flag("--help", "this text")->group(kLog.title)->disable_flag_override();
    }

    CLI::App& app() { return app_; }

private:
    // Declares an option that takes exactly one argument each time it is given. TakeAll hands over
    // every occurrence, and `take` runs on each in turn: a plain assignment keeps the last, while
    // push_back keeps them all. Earlier values are still checked, so "--baud 1 --baud 9600" is an
    // error.
    void value(const Group& g, const char* name, const char* text, const char* description,
               std::function<void(const std::string&)> take)
    {
        app_.add_option(
                name,
                [take = std::move(take)](const CLI::results_t& all) {
                    for (const std::string& v : all) {
                        take(v);
                    }
                    return true;
                },
                description)
            ->type_size(1)
            ->expected(1)
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
            ->option_text(text)
            ->group(g.title);
    }
    // The callback runs only if the flag was given, so `to` otherwise keeps its default. With
    // overrides disabled, "--quiet=false" is an error instead of a way to unset the flag.
    void flag(const Group& g, const char* name, const char* description, bool& to)
    {
        app_.add_flag_callback(
                name, [&to] { to = true; }, description)
            ->disable_flag_override()
            ->group(g.title);
    }

    CLI::App app_;
};

// The argument a CLI11 message starts with ("--log: 1 required ...", "pace
// was given a disallowed flag override"), as the command line has it.
std::string offending(const std::string& message, int argc, const char* const* argv)
{
    // Cuts at the first colon or space, which covers both message forms: "--log: 1 required" gives
    // "--log", and "pace was given" gives "pace", to which the dashes are added below.
    std::string name = message.substr(0, message.find_first_of(": "));
    if (name.rfind("--", 0) != 0) {
        name = "--" + name;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Returning the argument itself shows the user what was typed, such as "--pace=no" rather
        // than "--pace". If nothing matches, the bare name is used.
        if (a == name || a.rfind(name + "=", 0) == 0) {
            return a;
        }
    }
    return name;
}

}  // namespace

Parsed parse_options(int argc, const char* const* argv, Options& o)
{
    Table table(o);
    CLI::App& app = table.app();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        return {Parsed::Outcome::help, app.help()};
    } catch (const CLI::ValidationError& e) {
        return {Parsed::Outcome::usage_error, e.what()};
    } catch (const CLI::ParseError& e) {
        return {Parsed::Outcome::usage_error,
                "unknown or incomplete option \"" + offending(e.what(), argc, argv) + "\" (see --help)"};
    }
    const std::vector<std::string> rest = app.remaining();
    // Returns at the first leftover that is not "--", so a lone "--" is accepted. "-x" is called
    // an unknown option, but after "--" it is an unexpected argument, as is a single "-".
    for (size_t i = 0; i < rest.size(); ++i) {
        const std::string& a = rest[i];
        if (a == "--") {
            continue;
        }
        if (a.size() > 1 && a[0] == '-' && (i == 0 || rest[i - 1] != "--")) {
            return {Parsed::Outcome::usage_error, "unknown or incomplete option \"" + a + "\" (see --help)"};
        }
        return {Parsed::Outcome::usage_error, "unexpected argument \"" + a + "\" (see --help)"};
    }

    auto error = [](const char* text) { return Parsed{Parsed::Outcome::usage_error, text}; };
    // The checks from here on compare several options, so they have to wait until the whole
    // command line has been read.
    const bool devices = !o.telemetry_device.empty() || !o.telecontrol_device.empty();
    if (devices && (o.telemetry_device.empty() || o.telecontrol_device.empty())) {
        return error("--telemetry-device and --telecontrol-device go together");
    }
    if (devices && (!o.telemetry_link.empty() || !o.telecontrol_link.empty() || o.config_given)) {
        return error("--*-link and --config name pseudo-terminals: not with --*-device");
    }
    if (o.no_config && o.config_given) {
        return error("--config and --no-config exclude each other");
    }
    // Either device option would do for this test, since both or neither are set by now. Without
    // --pace a request is due the moment it is read, so a close would find nothing still in flight
    // to cut.
    if (o.cut_on_close && (!o.pace || !o.telemetry_device.empty())) {
        return error("--cut-on-close goes with --pace on pseudo-terminals");
    }
    if (o.quiet && !o.log_file.empty()) {
        return error("--log and --quiet exclude each other");
    }
    // A default Parsed has the outcome `run` and no text.
    return {};
}

std::string usage()
{
    // Table needs an Options to bind to; nothing is parsed into this one, and it is declared first
    // so that it outlives the table.
    Options o;
    Table table(o);
    return table.app().help();
}

}  // namespace scomm_sim
