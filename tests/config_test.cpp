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

// Runs the configuration reader against a table of file contents and a table of unusual file
// system objects. Each test works in a temporary directory of its own, starts the three outputs at
// values no case expects, calls the reader on Tavik.json there and compares all three. Text cases
// go through read_config_simple(), which reports only success or failure; the file cases go
// through read_config_file(), whose state and reason are checked as well. A last test covers the
// path where nothing exists.
struct ConfigCase {
    const char* name;
    const char* content;
    const char* telecontrol;
    const char* telemetry;
    int32_t baudrate;
    // GoogleTest finds this overload by argument lookup and prints the case name in its messages
    // instead of the raw bytes of the struct.
    friend void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }
};

// The expected defaults are spelled out here rather than taken from the reader, so a changed
// default there shows up as a failing test.
const char* const DEF_TC = "/dev/pts/10";
const char* const DEF_TM = "/dev/pts/12";
const int32_t DEF_BAUD = 115200;

// Names become test name suffixes, so they must be unique and hold only letters, digits and
// underscores. A line yields at most one setting, and a value that cannot be used leaves the
// setting as it was: after 9600, a second line with 2147483648, one more than an int32_t holds,
// still gives 9600. Digits are taken up to the first other character, so 115200.5 gives 115200,
// while a quote, tab or minus sign before the digits means no value at all.
const ConfigCase CASES[] = {
    {"empty_file", "", DEF_TC, DEF_TM, DEF_BAUD},
    {"no_known_key", "{\n  \"port\": \"/dev/x\"\n}\n", DEF_TC, DEF_TM, DEF_BAUD},
    {"usual_file",
     "{\n  \"telecontrol_port\": \"/dev/ttyS1\",\n  \"telemetry_port\": \"/dev/ttyS2\",\n"
     "  \"baudrate\": 9600\n}\n",
     "/dev/ttyS1", "/dev/ttyS2", 9600},
    {"crlf_line_ends",
     "{\r\n\"telecontrol_port\": \"/dev/a\",\r\n\"telemetry_port\": \"/dev/b\",\r\n\"baudrate\": 19200\r\n}\r\n",
     "/dev/a", "/dev/b", 19200},
    {"last_line_without_line_feed", "\"baudrate\": 57600", DEF_TC, DEF_TM, 57600},
    // First key in the order of trial decides the line.
    {"whole_object_on_one_line",
     "{\"telecontrol_port\": \"/dev/a\", \"telemetry_port\": \"/dev/b\", \"baudrate\": 9600}", "/dev/a", DEF_TM,
     DEF_BAUD},
    // Decided by the telecontrol key; its first colon is after the speed key,
    // so the text between the next two quotes is the key name itself.
    {"speed_key_first_on_telecontrol_line", "\"baudrate\": 9600, \"telecontrol_port\": \"/dev/a\"", "telecontrol_port",
     DEF_TM, DEF_BAUD},
    {"key_without_quotes", "telecontrol_port: \"/dev/a\"", DEF_TC, DEF_TM, DEF_BAUD},
    {"key_in_other_case", "\"Telecontrol_Port\": \"/dev/a\"", DEF_TC, DEF_TM, DEF_BAUD},
    {"key_inside_longer_word", "\"my_telemetry_port\": \"/dev/a\"", DEF_TC, DEF_TM, DEF_BAUD},
    {"port_without_colon", "\"telemetry_port\" \"/dev/a\"", DEF_TC, DEF_TM, DEF_BAUD},
    {"port_without_closing_quote", "\"telemetry_port\": \"/dev/a", DEF_TC, DEF_TM, DEF_BAUD},
    {"port_empty", "\"telemetry_port\": \"\"", DEF_TC, "", DEF_BAUD},
    {"port_backslashes_as_they_stand", "\"telemetry_port\": \"/dev/a\\tb\"", DEF_TC, "/dev/a\\tb", DEF_BAUD},
    {"later_line_wins", "\"baudrate\": 9600\n\"baudrate\": 38400\n", DEF_TC, DEF_TM, 38400},
    {"later_line_without_value_keeps_earlier", "\"baudrate\": 9600\n\"baudrate\": x\n", DEF_TC, DEF_TM, 9600},
    {"speed_in_quotes", "\"baudrate\": \"9600\"", DEF_TC, DEF_TM, DEF_BAUD},
    {"speed_after_tab", "\"baudrate\":\t9600", DEF_TC, DEF_TM, DEF_BAUD},
    {"speed_negative", "\"baudrate\": -9600", DEF_TC, DEF_TM, DEF_BAUD},
    {"speed_blanks_and_colons_skipped", "\"baudrate\": : :9600", DEF_TC, DEF_TM, 9600},
    {"speed_leading_zeros", "\"baudrate\": 0009600", DEF_TC, DEF_TM, 9600},
    {"speed_decimal_point", "\"baudrate\": 115200.5", DEF_TC, DEF_TM, 115200},
    {"speed_followed_by_comma", "\"baudrate\": 4800,", DEF_TC, DEF_TM, 4800},
    {"speed_zero", "\"baudrate\": 0", DEF_TC, DEF_TM, 0},
    {"speed_largest_that_fits", "\"baudrate\": 2147483647", DEF_TC, DEF_TM, 2147483647},
    {"speed_too_large_keeps_value", "\"baudrate\": 9600\n\"baudrate\": 2147483648\n", DEF_TC, DEF_TM, 9600},
    {"speed_far_too_large_keeps_value", "\"baudrate\": 99999999999999999999999", DEF_TC, DEF_TM, DEF_BAUD},
};

class ConfigReader : public ::testing::TestWithParam<ConfigCase> { };

TEST_P(ConfigReader, GivesTheSettingsOfTheLineRules)
{
    const ConfigCase& c = GetParam();
    tavik_test::TempDir dir;
    dir.write_file("Tavik.json", c.content);
    // Values no case expects: a reader that leaves an output unassigned fails the comparison
    // instead of passing on a leftover default.
    std::string telecontrol = "stale", telemetry = "stale";
    int32_t baudrate = -7;
    // True means that the file could be read, not that a setting was found; the empty file is
    // expected to give true as well.
    EXPECT_TRUE(read_config_simple((dir.path() + "/Tavik.json").c_str(), telecontrol, telemetry, baudrate));
    EXPECT_EQ(telecontrol, c.telecontrol);
    EXPECT_EQ(telemetry, c.telemetry);
    EXPECT_EQ(baudrate, c.baudrate);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfigReader, ::testing::ValuesIn(CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Only a regular file of bounded size is read: anything else in its place is
// said to be unusable, and the defaults apply, at once.
struct HostileCase {
    const char* name;
    // Puts the object under test at the given path, which does not exist yet; being a function, it
    // can create a pipe, directory, link or file alike.
    std::function<void(const std::string& path)> make;
    ConfigFileState state;
    // Compared as a whole, and empty when the file was read.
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
    const ConfigFile file = read_config_file(path.c_str(), telecontrol, telemetry, baudrate);
    EXPECT_EQ(file.state, GetParam().state);
    EXPECT_EQ(file.reason, GetParam().reason);
    // No case sets the telecontrol port or the speed, so these two must come back as defaults even
    // when the file is read.
    EXPECT_EQ(telecontrol, DEF_TC);
    EXPECT_EQ(telemetry, GetParam().telemetry);
    EXPECT_EQ(baudrate, DEF_BAUD);
}

void write_text(const std::string& path, const std::string& text)
{
    // The temporary stream closes at the end of this statement, so the whole content is in the
    // file before the reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// 26 octets long; the size cases below pad it with blanks to land exactly on either side of the
// cap.
const std::string KEY_LINE = "\"telemetry_port\": \"/dev/t\"";

// Opening a pipe for reading normally blocks until a writer comes, and the two devices never reach
// an end, so a reader that merely opened and read would hang here. The links also show that the
// target's type counts, not the link's. Over the cap, 26 octets of key line plus 65511 blanks make
// 65537, and the key at the front must still not be applied. At the cap, 65510 blanks come first,
// so the port is found only if the last octets of the 65536 are read.
INSTANTIATE_TEST_SUITE_P(
    Files, HostileConfig,
    ::testing::Values(
        HostileCase{"fifo_without_writer", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); },
                    ConfigFileState::unusable, "not a regular file", DEF_TM},
        HostileCase{"directory", [](const std::string& p) { ::mkdir(p.c_str(), 0700); }, ConfigFileState::unusable,
                    "not a regular file", DEF_TM},
        HostileCase{"endless_device", [](const std::string& p) { ::symlink("/dev/zero", p.c_str()); },
                    ConfigFileState::unusable, "not a regular file", DEF_TM},
        HostileCase{"random_device", [](const std::string& p) { ::symlink("/dev/urandom", p.c_str()); },
                    ConfigFileState::unusable, "not a regular file", DEF_TM},
        HostileCase{"one_octet_over_the_cap",
                    [](const std::string& p) { write_text(p, KEY_LINE + std::string(65537 - KEY_LINE.size(), ' ')); },
                    ConfigFileState::unusable, "larger than 65536 octets", DEF_TM},
        HostileCase{"at_the_cap_without_any_newline",
                    [](const std::string& p) { write_text(p, std::string(65536 - KEY_LINE.size(), ' ') + KEY_LINE); },
                    ConfigFileState::read, "", "/dev/t"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ConfigReaderFile, MissingFileGivesFalseAndTheDefaults)
{
    tavik_test::TempDir dir;
    std::string telecontrol = "stale", telemetry = "stale";
    int32_t baudrate = 1;
    // Nothing was written into the fresh directory. The false return does not excuse the reader
    // from assigning the outputs: a caller that ignores it still gets the defaults.
    EXPECT_FALSE(read_config_simple((dir.path() + "/Tavik.json").c_str(), telecontrol, telemetry, baudrate));
    EXPECT_EQ(telecontrol, DEF_TC);
    EXPECT_EQ(telemetry, DEF_TM);
    EXPECT_EQ(baudrate, DEF_BAUD);
}

}  // namespace
