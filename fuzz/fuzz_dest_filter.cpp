// Fuzz target: the bus library's destination filter, which reads dest
// straight from a serialized sample that any peer on the bus can send.
//
// Input, by its first octet (mod 3):
//   0  the rest is a serialized sample as it arrives: reading it must stay
//      inside it, and a dest it finds ends with its NUL inside it;
//   1  the rest gives a source and a dest (split at the first 0x00): a sample
//      built from them in every encoding read here (XCDR1 and XCDR2, plain
//      and delimited, both byte orders) gives back exactly that dest;
//   2  the rest is a filter expression: parsing it never fails, and
//      "dest = '<text>'" gives back <text> when the text holds no quote.
#include "Destinations.h"

#include "FuzzCheck.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

using krellix_detail::DestRead;
using krellix_detail::parse_dest_equality;
using krellix_detail::read_dest;

void put_u32(std::vector<uint8_t>& out, uint32_t v, bool little)
{
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(little ? v >> (8 * i) : v >> (8 * (3 - i))));
    }
}

void put_string(std::vector<uint8_t>& out, const std::string& s, bool little)
{
    while ((out.size() - 4) % 4 != 0) {  // alignment counts from after the encapsulation
        out.push_back(0);
    }
    put_u32(out, static_cast<uint32_t>(s.size() + 1), little);
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}

std::vector<uint8_t> sample(uint8_t encapsulation, const std::string& source, const std::string& dest)
{
    const bool little = (encapsulation & 1) != 0;
    const bool delimited = (encapsulation & 0xFE) == 0x08;
    std::vector<uint8_t> out = {0x00, encapsulation, 0x00, 0x00};
    if (delimited) {
        put_u32(out, 0, little);  // the size of what follows, set below
    }
    put_string(out, source, little);
    put_string(out, dest, little);
    put_string(out, "telemetry", little);  // what follows dest is not read
    if (delimited) {
        std::vector<uint8_t> size;
        put_u32(size, static_cast<uint32_t>(out.size() - 8), little);
        std::memcpy(out.data() + 4, size.data(), 4);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    const uint8_t* rest = data + 1;
    const size_t n = size - 1;
    switch (data[0] % 3) {
    case 0: {
        const std::vector<uint8_t> exact(rest, rest + n);  // reading past it is caught
        const char* dest = nullptr;
        uint32_t dest_size = 0;
        if (read_dest(exact.data(), static_cast<uint32_t>(exact.size()), dest, dest_size) == DestRead::found) {
            const auto* d = reinterpret_cast<const uint8_t*>(dest);
            FUZZ_REQUIRE(d >= exact.data() && d + dest_size < exact.data() + exact.size());
            FUZZ_REQUIRE(d[dest_size] == 0);
        }
        break;
    }
    case 1: {
        const std::string text(reinterpret_cast<const char*>(rest), n);
        const size_t cut = text.find('\0');
        const std::string source = text.substr(0, cut);
        std::string dest = cut == std::string::npos ? "" : text.substr(cut + 1);
        dest = dest.substr(0, dest.find('\0'));
        for (uint8_t encapsulation : {0x00, 0x01, 0x06, 0x07, 0x08, 0x09}) {
            const std::vector<uint8_t> s = sample(encapsulation, source, dest);
            const char* found = nullptr;
            uint32_t found_size = 0;
            FUZZ_REQUIRE(read_dest(s.data(), static_cast<uint32_t>(s.size()), found, found_size) == DestRead::found);
            FUZZ_REQUIRE(std::string(found, found_size) == dest);
        }
        break;
    }
    default: {
        const std::string text(reinterpret_cast<const char*>(rest), n);
        std::string dest;
        parse_dest_equality(text, {text, "'Vorhal_Node'"}, dest);
        if (text.find('\'') == std::string::npos) {
            FUZZ_REQUIRE(parse_dest_equality("dest = '" + text + "'", {}, dest) && dest == text);
        }
        break;
    }
    }
    return 0;
}
