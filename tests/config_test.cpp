// The configuration reader is a line scanner with fixed textual rules; each
// case is a file content and the three settings it must give.
#include "ConfigFile.h"
#include "Tavik.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// One row: the file's content and the settings expected from it. Each row states all three
// settings, so a line that changes the wrong one fails too.
struct ConfigCase {
    const char* name;
    const char* content;
    const char* telecontrol;
    const char* telemetry;
    int32_t baudrate;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
    // raw bytes of the struct.
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

// What the reader must give for a setting the file leaves out or states in a form it does not
// accept. These are compared with its output, so a default changed in the reader fails here until
// this copy follows.
const char* const kDefaultTelecontrol = "/dev/pts/10";
const char* const kDefaultTelemetry = "/dev/pts/12";
const int32_t kDefaultBaud = 115200;

// A rejected value leaves the setting as it stood, be it the default or the value of an earlier
// line: 9600 followed by 2147483648, one more than an int32_t holds, stays 9600. An accepted value
// replaces it even when it is of no use as a setting, as the empty port and speed 0 show. Before a
// speed, blanks and colons are skipped; a tab, a quote or a minus sign is not, and the line then
// gives no speed.
const ConfigCase kCases[] = {
    {"empty_file", "", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"no_known_key", "{\n  \"port\": \"/dev/x\"\n}\n", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"usual_file",
     "{\n  \"telecontrol_port\": \"/dev/ttyS1\",\n  \"telemetry_port\": \"/dev/ttyS2\",\n"
     "  \"baudrate\": 9600\n}\n",
     "/dev/ttyS1", "/dev/ttyS2", 9600},
    {"crlf_line_ends",
     "{\r\n\"telecontrol_port\": \"/dev/a\",\r\n\"telemetry_port\": \"/dev/b\",\r\n\"baudrate\": 19200\r\n}\r\n",
     "/dev/a", "/dev/b", 19200},
    {"last_line_without_line_feed", "\"baudrate\": 57600", kDefaultTelecontrol, kDefaultTelemetry, 57600},
    // First key in the order of trial decides the line.
    {"whole_object_on_one_line",
     "{\"telecontrol_port\": \"/dev/a\", \"telemetry_port\": \"/dev/b\", \"baudrate\": 9600}", "/dev/a",
     kDefaultTelemetry, kDefaultBaud},
    // Decided by the telecontrol key; its first colon is after the speed key,
    // so the text between the next two quotes is the key name itself.
    {"speed_key_first_on_telecontrol_line", "\"baudrate\": 9600, \"telecontrol_port\": \"/dev/a\"", "telecontrol_port",
     kDefaultTelemetry, kDefaultBaud},
    {"key_without_quotes", "telecontrol_port: \"/dev/a\"", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"key_in_other_case", "\"Telecontrol_Port\": \"/dev/a\"", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"key_inside_longer_word", "\"my_telemetry_port\": \"/dev/a\"", kDefaultTelecontrol, kDefaultTelemetry,
     kDefaultBaud},
    {"port_without_colon", "\"telemetry_port\" \"/dev/a\"", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"port_without_closing_quote", "\"telemetry_port\": \"/dev/a", kDefaultTelecontrol, kDefaultTelemetry,
     kDefaultBaud},
    {"port_empty", "\"telemetry_port\": \"\"", kDefaultTelecontrol, "", kDefaultBaud},
    {"port_backslashes_as_they_stand", "\"telemetry_port\": \"/dev/a\\tb\"", kDefaultTelecontrol, "/dev/a\\tb",
     kDefaultBaud},
    {"later_line_wins", "\"baudrate\": 9600\n\"baudrate\": 38400\n", kDefaultTelecontrol, kDefaultTelemetry, 38400},
    {"later_line_without_value_keeps_earlier", "\"baudrate\": 9600\n\"baudrate\": x\n", kDefaultTelecontrol,
     kDefaultTelemetry, 9600},
    {"speed_in_quotes", "\"baudrate\": \"9600\"", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"speed_after_tab", "\"baudrate\":\t9600", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"speed_negative", "\"baudrate\": -9600", kDefaultTelecontrol, kDefaultTelemetry, kDefaultBaud},
    {"speed_blanks_and_colons_skipped", "\"baudrate\": : :9600", kDefaultTelecontrol, kDefaultTelemetry, 9600},
    {"speed_leading_zeros", "\"baudrate\": 0009600", kDefaultTelecontrol, kDefaultTelemetry, 9600},
    {"speed_decimal_point", "\"baudrate\": 115200.5", kDefaultTelecontrol, kDefaultTelemetry, 115200},
    {"speed_followed_by_comma", "\"baudrate\": 4800,", kDefaultTelecontrol, kDefaultTelemetry, 4800},
    {"speed_zero", "\"baudrate\": 0", kDefaultTelecontrol, kDefaultTelemetry, 0},
    {"speed_largest_that_fits", "\"baudrate\": 2147483647", kDefaultTelecontrol, kDefaultTelemetry, 2147483647},
    {"speed_too_large_keeps_value", "\"baudrate\": 9600\n\"baudrate\": 2147483648\n", kDefaultTelecontrol,
     kDefaultTelemetry, 9600},
    {"speed_far_too_large_keeps_value", "\"baudrate\": 99999999999999999999999", kDefaultTelecontrol, kDefaultTelemetry,
     kDefaultBaud},
};

class ConfigReader : public ::testing::TestWithParam<ConfigCase> { };

TEST_P(ConfigReader, GivesTheSettingsOfTheLineRules)
{
    const ConfigCase& c = GetParam();
    tavik_test::TempDir dir;
    dir.write_file("Tavik.json", c.content);
    // Start values that no row expects: a reader that leaves an output untouched fails, even where
    // the default was due.
    std::string telecontrol = "stale", telemetry = "stale";
    int32_t baudrate = -7;
    // True says that the file was read, not that a key was found; the empty file gives true as
    // well.
    EXPECT_TRUE(read_config_simple((dir.path() + "/Tavik.json").c_str(), telecontrol, telemetry, baudrate));
    EXPECT_EQ(telecontrol, c.telecontrol);
    EXPECT_EQ(telemetry, c.telemetry);
    EXPECT_EQ(baudrate, c.baudrate);
}

// The row names become part of the test names, so they must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConfigReader, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a regular file of bounded size is read: anything else in its place is
// said to be unusable, and the defaults apply, at once.
struct HostileCase {
    const char* name;
    // Puts the object under test at the path. It runs inside the test, once the temporary
    // directory exists.
    std::function<void(const std::string& path)> make;
    ConfigFileState state;
    // Compared as exact text; empty for a file that was read.
    const char* reason;
    const char* telemetry;  // what a readable file gave
};

class HostileConfig : public ::testing::TestWithParam<HostileCase> { };

TEST_P(HostileConfig, IsNotReadOrReadWithinItsBounds)
{
    tavik_test::TempDir dir;
    const std::string path = dir.path() + "/Tavik.json";
    GetParam().make(path);
    std::string telecontrol = "stale", telemetry = "stale";
    int32_t baudrate = -7;
    // A plain blocking open of a FIFO without a writer would wait here for good, so a reader that
    // does that hangs the test instead of failing an expectation.
    const ConfigFile file = read_config_file(path.c_str(), telecontrol, telemetry, baudrate);
    EXPECT_EQ(file.state, GetParam().state);
    EXPECT_EQ(file.reason, GetParam().reason);
    // No case sets the telecontrol port or the speed, so their defaults are due even for the file
    // that is read.
    EXPECT_EQ(telecontrol, kDefaultTelecontrol);
    EXPECT_EQ(telemetry, GetParam().telemetry);
    EXPECT_EQ(baudrate, kDefaultBaud);
}

void write_text(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of this statement, so the whole content is in the
    // file before the reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// 26 octets long. The two size cases pad it with blanks to 65537 and 65536 octets.
const std::string kKeyLine = "\"telemetry_port\": \"/dev/t\"";

// Where the key line stands matters in the size cases. Over the cap it comes first, so a reader
// that merely cut the file at 65536 octets would still find /dev/t and fail. At the cap it comes
// last, and its closing quote is the final octet: reading one octet less would lose the port. A
// directory or a device can be opened for reading like a file, so a successful open does not
// settle the matter.
INSTANTIATE_TEST_SUITE_P(
    Files, HostileConfig,
    ::testing::Values(
        HostileCase{"fifo_without_writer", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
                    ConfigFileState::unusable, "not a regular file", kDefaultTelemetry},
        HostileCase{"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ConfigFileState::unusable,
                    "not a regular file", kDefaultTelemetry},
        HostileCase{"endless_device", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); },
                    ConfigFileState::unusable, "not a regular file", kDefaultTelemetry},
        HostileCase{"random_device", [](const std::string& p) { ::symlink("/dev/urandom", p.c_str()); },
                    ConfigFileState::unusable, "not a regular file", kDefaultTelemetry},
        HostileCase{"one_octet_over_the_cap",
                    [](const std::string& p) { write_text(p, kKeyLine + std::string(65537 - kKeyLine.size(), ' ')); },
                    ConfigFileState::unusable, "larger than 65536 octets", kDefaultTelemetry},
        HostileCase{"at_the_cap_without_any_newline",
                    [](const std::string& p) { write_text(p, std::string(65536 - kKeyLine.size(), ' ') + kKeyLine); },
                    ConfigFileState::read, "", "/dev/t"}),
    [](const auto& info) { return std::string(info.param.name); });

// The outputs are set to the defaults even though the call fails, so a caller may go on with them.
// They match those of an empty file; the return value is what tells the two apart.
TEST(ConfigReaderFile, MissingFileGivesFalseAndTheDefaults)
{
    tavik_test::TempDir dir;
    std::string telecontrol = "stale", telemetry = "stale";
    // Differs from the default speed, so the check below shows that the reader wrote it.
    int32_t baudrate = 1;
    EXPECT_FALSE(read_config_simple((dir.path() + "/Tavik.json").c_str(), telecontrol, telemetry, baudrate));
    EXPECT_EQ(telecontrol, kDefaultTelecontrol);
    EXPECT_EQ(telemetry, kDefaultTelemetry);
    EXPECT_EQ(baudrate, kDefaultBaud);
}

}  // namespace
