// scomm-sim's command line: each option's meaning, each check and its
// message, and --help generated from the same table.
#include "scomm/Options.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using scomm_sim::Options;
using scomm_sim::Parsed;

// Puts the program name in front, as main() would get it, and hands the list to the real parser.
// `args` is taken by value so that this insertion leaves the caller's table row alone. The results
// come back in two ways: the settings in `o`, the outcome and any message in the returned Parsed.
Parsed parse(std::vector<std::string> args, Options& o)
{
    args.insert(args.begin(), "scomm-sim");
    std::vector<const char*> argv;
    // The pointers are taken only after the insertion, which may move the strings, and through a
    // reference, since c_str() of a loop copy would dangle. They stay good until parse() returns.
    for (const std::string& a : args) {
        argv.push_back(a.c_str());
    }
    return scomm_sim::parse_options(static_cast<int>(argv.size()), argv.data(), o);
}

// Pins the values that tell "not given" from a given one. Other code depends on them, so a changed
// default has to show up here.
TEST(Options, DefaultsWithNoArguments)
{
    Options o;
    ASSERT_EQ(parse({}, o).outcome, Parsed::Outcome::run);
    EXPECT_EQ(o.config, "Tavik.json");
    EXPECT_FALSE(o.config_given || o.no_config || o.pace || o.quiet);
    EXPECT_EQ(o.baud, 115200);
    EXPECT_TRUE(o.uplinks.empty());
    // -1 rather than 0, because --delay 0 is a valid choice and has to be told apart from no
    // --delay at all.
    EXPECT_EQ(o.faults.delay_ms, -1);
    // Any negative rate means that every reply gets the chosen faults; 0 would be a real share,
    // that of no replies.
    EXPECT_LT(o.faults.rate, 0.0);
    EXPECT_EQ(o.faults.seed, 1U);
}

TEST(Options, EachOptionSetsWhatItSays)
{
    // One command line and a predicate over the options it leaves. A predicate rather than an
    // expected value lets one table check fields of different types, and several of them in one
    // row.
    struct Case {
        std::vector<std::string> args;
        std::function<bool(const Options&)> holds;
    };
    // Rows cover both ways of giving a value (--config x and --config=x), repeated options, and
    // the ends of ranges, such as 0 and 600000 for --delay. Fractions are compared with == on
    // purpose: text and literal have to give the same double. 18446744073709551615 is 2^64 - 1,
    // the largest seed 64 bits can hold; the error table below takes the number after it.
    const Case cases[] = {
        {{"--config", "x.json"}, [](const Options& o) { return o.config == "x.json" && o.config_given; }},
        {{"--config=y.json"}, [](const Options& o) { return o.config == "y.json"; }},
        {{"--no-config"}, [](const Options& o) { return o.no_config; }},
        {{"--telemetry-link", "/run/tm"}, [](const Options& o) { return o.telemetry_link == "/run/tm"; }},
        {{"--telecontrol-link", "/run/tc"}, [](const Options& o) { return o.telecontrol_link == "/run/tc"; }},
        {{"--telemetry-device", "/dev/ttyS1", "--telecontrol-device", "/dev/ttyS2"},
         [](const Options& o) { return o.telemetry_device == "/dev/ttyS1" && o.telecontrol_device == "/dev/ttyS2"; }},
        {{"--baud", "9600"}, [](const Options& o) { return o.baud == 9600; }},
        {{"--baud", "9600", "--baud", "57600"}, [](const Options& o) { return o.baud == 57600; }},  // the last counts
        {{"--pace"}, [](const Options& o) { return o.pace; }},
        {{"--pace", "--pace"}, [](const Options& o) { return o.pace; }},
        {{"--pace", "--cut-on-close"}, [](const Options& o) { return o.pace && o.cut_on_close; }},
        {{"--bit-errors", "1e-4"}, [](const Options& o) { return o.bit_errors == 1e-4; }},
        {{"--bit-errors", "0"}, [](const Options& o) { return o.bit_errors == 0; }},
        {{"--uplink", "18 01 C0 2A 00", "--uplink", "0x0a,0x0b"},
         [](const Options& o) {
             // The two values are written differently, one with spaces, one with 0x and commas.
             // Both have to be read as plain octets and kept in the order given, as the queue is
             // answered in that order.
             return o.uplinks == std::vector<scomm::Octets>{{0x18, 0x01, 0xC0, 0x2A, 0x00}, {0x0A, 0x0B}};
         }},
        {{"--uplink-file", "tc.txt"}, [](const Options& o) { return o.uplink_file == "tc.txt"; }},
        {{"--no-answer"}, [](const Options& o) { return o.faults.no_answer; }},
        {{"--delay", "0"}, [](const Options& o) { return o.faults.delay_ms == 0; }},
        {{"--delay", "600000"}, [](const Options& o) { return o.faults.delay_ms == 600000; }},
        {{"--hold-replies"}, [](const Options& o) { return o.hold_replies; }},
        {{"--corrupt-checksum"}, [](const Options& o) { return o.faults.corrupt_checksum; }},
        {{"--unknown-type"}, [](const Options& o) { return o.faults.unknown_type; }},
        {{"--garbage", "4096"}, [](const Options& o) { return o.faults.garbage == 4096; }},
        {{"--split", "3:20"}, [](const Options& o) { return o.faults.split_parts == 3 && o.faults.split_ms == 20; }},
        {{"--fault-rate", "0.25"}, [](const Options& o) { return o.faults.rate == 0.25; }},
        {{"--fault-rate", "1"}, [](const Options& o) { return o.faults.rate == 1.0; }},
        {{"--seed", "42"}, [](const Options& o) { return o.faults.seed == 42U; }},
        {{"--seed", "0x10"}, [](const Options& o) { return o.faults.seed == 16U; }},  // as C writes numbers
        {{"--seed", "010"}, [](const Options& o) { return o.faults.seed == 8U; }},
        {{"--seed", "18446744073709551615"}, [](const Options& o) { return o.faults.seed == UINT64_MAX; }},
        {{"--log", "sim.log"}, [](const Options& o) { return o.log_file == "sim.log"; }},
        {{"--pcap", "sim.pcap"}, [](const Options& o) { return o.pcap_file == "sim.pcap"; }},
        {{"--quiet"}, [](const Options& o) { return o.quiet; }},
        // A value is taken as it stands, even one that looks like an option.
        {{"--log", "--quiet"}, [](const Options& o) { return o.log_file == "--quiet" && !o.quiet; }},
    };
    // EXPECT rather than ASSERT, so a failing row does not hide the ones after it; the first
    // argument in the message tells which row it was.
    for (const Case& c : cases) {
        // Fresh options for each row, so nothing set by an earlier row can make a later predicate
        // hold.
        Options o;
        const Parsed p = parse(c.args, o);
        EXPECT_EQ(p.outcome, Parsed::Outcome::run) << c.args.front() << ": " << p.text;
        EXPECT_TRUE(c.holds(o)) << c.args.front();
    }
}

TEST(Options, EachCheckSaysWhatIsWrong)
{
    // `error` is the whole message, not a part of it: rewording a message in the parser means
    // changing its row here.
    struct Case {
        std::vector<std::string> args;
        const char* error;
    };
    // Numeric rows sit just past a limit (600001 after 600000, 4097 after 4096, 60001 for the
    // pause of --split) or carry something that a lenient conversion would let through: "115200x"
    // and "0.5x" have trailing text, "1e3" is not a whole number in digits, "0x" has no digits,
    // and "nan" fails no simple comparison against 0 and 1. The rows after the --uplink ones are
    // about combinations, unknown names and stray arguments.
    const Case cases[] = {
        {{"--baud", "9601"}, "--baud: 9600, 19200, 38400, 57600 or 115200, not \"9601\""},
        {{"--baud", "115200x"}, "--baud: 9600, 19200, 38400, 57600 or 115200, not \"115200x\""},
        {{"--baud", ""}, "--baud: 9600, 19200, 38400, 57600 or 115200, not \"\""},
        {{"--baud", "99999999999999999999"},
         "--baud: 9600, 19200, 38400, 57600 or 115200, not \"99999999999999999999\""},
        {{"--delay", "-5"}, "--delay: milliseconds, 0..600000, not \"-5\""},
        {{"--delay", "600001"}, "--delay: milliseconds, 0..600000, not \"600001\""},
        {{"--garbage", "4097"}, "--garbage: octets, 0..4096, not \"4097\""},
        {{"--garbage", "1e3"}, "--garbage: octets, 0..4096, not \"1e3\""},
        {{"--split", "3"}, "--split: PARTS:MS, e.g. 3:20, not \"3\""},
        {{"--split", "0:1"}, "--split: PARTS:MS, e.g. 3:20, not \"0:1\""},
        {{"--split", "3:60001"}, "--split: PARTS:MS, e.g. 3:20, not \"3:60001\""},
        {{"--split", "3:"}, "--split: PARTS:MS, e.g. 3:20, not \"3:\""},
        {{"--fault-rate", "1.5"}, "--fault-rate: a share from 0 to 1, not \"1.5\""},
        {{"--fault-rate", "nan"}, "--fault-rate: a share from 0 to 1, not \"nan\""},
        {{"--fault-rate", "0.5x"}, "--fault-rate: a share from 0 to 1, not \"0.5x\""},
        {{"--bit-errors", "2"}, "--bit-errors: a probability from 0 to 1, not \"2\""},
        {{"--bit-errors", "-1e-3"}, "--bit-errors: a probability from 0 to 1, not \"-1e-3\""},
        {{"--cut-on-close"}, "--cut-on-close goes with --pace on pseudo-terminals"},
        {{"--seed", "x"}, "--seed: a number, not \"x\""},
        {{"--seed", "0x"}, "--seed: a number, not \"0x\""},
        {{"--seed", "18446744073709551616"}, "--seed: a number, not \"18446744073709551616\""},
        {{"--uplink", "1G"}, "--uplink \"1G\": not a hex digit: 'G'"},
        {{"--uplink", ""}, "--uplink \"\": no octets"},
        {{"--telemetry-device", "/x"}, "--telemetry-device and --telecontrol-device go together"},
        {{"--telemetry-device", "/x", "--telecontrol-device", "/y", "--config", "a"},
         "--*-link and --config name pseudo-terminals: not with --*-device"},
        {{"--telemetry-device", "/x", "--telecontrol-device", "/y", "--telecontrol-link", "a"},
         "--*-link and --config name pseudo-terminals: not with --*-device"},
        {{"--config", "a", "--no-config"}, "--config and --no-config exclude each other"},
        {{"--quiet", "--log", "x"}, "--log and --quiet exclude each other"},
        {{"--bogus"}, "unknown or incomplete option \"--bogus\" (see --help)"},
        {{"-x"}, "unknown or incomplete option \"-x\" (see --help)"},
        {{"--pa"}, "unknown or incomplete option \"--pa\" (see --help)"},  // no abbreviations
        {{"--log"}, "unknown or incomplete option \"--log\" (see --help)"},
        {{"--pace=1"}, "unknown or incomplete option \"--pace=1\" (see --help)"},
        {{"extra"}, "unexpected argument \"extra\" (see --help)"},
        {{"--", "--pace"}, "unexpected argument \"--pace\" (see --help)"},
    };
    for (const Case& c : cases) {
        Options o;
        const Parsed p = parse(c.args, o);
        // The outcome is checked apart from the text, since a right message with the wrong outcome
        // would let the simulator start.
        EXPECT_EQ(p.outcome, Parsed::Outcome::usage_error) << c.args.front();
        EXPECT_EQ(p.text, c.error) << c.args.front();
    }
}

// Compares the help with usage() as a whole, then looks for chosen pieces of it, so that layout,
// grouping and line breaks are pinned without repeating the full text here.
TEST(Options, HelpListsEveryOptionInItsGroup)
{
    Options o;
    // --help comes after a valid option here and still decides the outcome.
    const Parsed p = parse({"--pace", "--help"}, o);
    ASSERT_EQ(p.outcome, Parsed::Outcome::help);
    EXPECT_EQ(p.text, scomm_sim::usage());
    // rfind() with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(p.text.rfind("usage: scomm-sim [options]\n", 0), 0U);
    // Most pieces begin with a line feed, which ties them to the start of a line, and some run
    // across a group heading into its first option, which shows that the option stands in that
    // group. The parentheses around the --fault-rate text mark its two literals as one entry,
    // joined by the compiler, not two with a comma forgotten.
    const char* const lines[] = {
        "\nLines:\n  --config FILE             Tavik.json to write (default: Tavik.json here)\n",
        "\n  --telecontrol-device PATH (both or neither; raw 8N1 at --baud; no Tavik.json)\n",
        "\n  --pace                    keep to that line speed, 10 bit times an octet, both ways\n",
        "\nUplink queue (answers to the uplink-command query 0x4B, in order):\n  --uplink HEX ",
        "\n  --split PARTS:MS          write the reply in PARTS pieces, MS ms apart\n",
        ("\n  --fault-rate R            fault a share R (0..1) of replies, each with one fault\n"
         "                            drawn from those given (all, with defaults, if none)\n"),
        "\n  --quiet                   no log\n  --help                    this text\n\nReplies:",
    };
    // The pieces are searched for one by one, so their order in the table does not matter, and a
    // missing one is printed in full.
    for (const char* l : lines) {
        EXPECT_NE(p.text.find(l), std::string::npos) << l;
    }
}

}  // namespace
