// Hex input of both tools and the escaping of outside text in tavik-peer's output.
#include "Hex.h"
#include "Text.h"

#include <gtest/gtest.h>

namespace {

using tavik_tools::Octets;

// Upper and lower case, 0x prefixes, blanks, tabs, line ends, commas, colons and hyphens all
// parse, but a semicolon does not. Empty text succeeds with no octets.
TEST(Hex, AcceptsTheWaysOperatorsWriteOctets)
{
    struct Case {
        const char* text;
        bool ok;
        Octets octets;
    };
    const Case cases[] = {
        {"0A 0B 0C", true, {0x0A, 0x0B, 0x0C}},
        {"0a0b0c", true, {0x0A, 0x0B, 0x0C}},
        {"0x0A,0x0B:0C-0d", true, {0x0A, 0x0B, 0x0C, 0x0D}},
        {"  18 01\tC0 2A 00\r\n", true, {0x18, 0x01, 0xC0, 0x2A, 0x00}},
        {"", true, {}},
        {"0A 0B 0", false, {}},  // odd digit count
        {"0G", false, {}},
        {"0x", false, {}},
        {"0A;0B", false, {}},
    };
    for (const Case& c : cases) {
        Octets out;
        std::string error;
        EXPECT_EQ(tavik_tools::parse_hex(c.text, out, error), c.ok) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(out, c.octets) << '"' << c.text << '"';
        } else {
            // A refused input must come with a message. What is left in out after a refusal is not
            // checked.
            EXPECT_FALSE(error.empty()) << '"' << c.text << '"';
        }
    }
}

TEST(Text, JsonStringIsValidJsonWhateverCameIn)
{
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"Vorhal_Node", R"("Vorhal_Node")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {std::string("nl\nnul\0x", 8), R"("nl\u000anul\u0000x")"},
        {"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC",
         "\"Gr\xC3\xBC\xC3\x9F"
         "e \xE2\x82\xAC\""},                                   // UTF-8 kept
        {"\xFF\xC3", R"("\u00ff\u00c3")"},                      // stray octet, cut sequence
        {"\xC0\xAF", R"("\u00c0\u00af")"},                      // overlong '/'
        {"\xED\xA0\x80", R"("\u00ed\u00a0\u0080")"},            // surrogate half
        {"\xF5\x80\x80\x80", R"("\u00f5\u0080\u0080\u0080")"},  // above U+10FFFF
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavik_tools::json_string(c.in), c.out);
    }
}

// Unlike json_string, this adds no quotes and escapes UTF-8 octet by octet. The backslash becomes
// \x5c, so input that already spells out an escape stays distinguishable.
TEST(Text, PrintableEscapesWhatATerminalWouldActOn)
{
    EXPECT_EQ(tavik_tools::printable("Quenta_Node"), "Quenta_Node");
    EXPECT_EQ(tavik_tools::printable("\x1b[2J\"\\\xC3\xBC"), "\\x1b[2J\\x22\\x5c\\xc3\\xbc");
}

}  // namespace
