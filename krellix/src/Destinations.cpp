// Messages by destination: the content filter dest = 'X' (the library's own
// class, evaluated on the serialized sample) and the partition a
// destination's messages travel in.
#include "Destinations.h"

#include "BusMessageType.h"

#include <fastdds/dds/topic/IContentFilter.hpp>
#include <fastdds/dds/topic/IContentFilterFactory.hpp>

#include <cctype>
#include <cstring>

namespace krellix_detail {

namespace {

// Only space and tab count as blank, so a line break inside an expression makes the parse fail.
bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// A DDS SQL string literal: 'chars' without embedded quote.
bool parse_literal(const std::string& text, size_t& pos, std::string& value)
{
    if (pos >= text.size() || text[pos] != '\'') {
        return false;
    }
    // No escape is known: in 'a''b' the literal ends at the second quote with value a, and the
    // text left over fails the caller's end check. On failure neither pos nor value is changed.
    const size_t end = text.find('\'', pos + 1);
    if (end == std::string::npos) {
        return false;
    }
    value = text.substr(pos + 1, end - pos - 1);
    pos = end + 1;
    return true;
}

}  // namespace

// Reads the tokens left to right with one position, and succeeds only if that position reaches the
// end. The dest output can be written even when the result is false, as for "dest = 'X' AND 1", so
// use it only on true.
bool parse_dest_equality(const std::string& expression, const std::vector<std::string>& parameters, std::string& dest)
{
    size_t pos = 0;
    auto skip_blanks = [&] {
        while (pos < expression.size() && is_blank(expression[pos])) {
            ++pos;
        }
    };
    skip_blanks();
    if (expression.compare(pos, 4, "dest") != 0) {
        return false;
    }
    pos += 4;
    skip_blanks();
    if (pos >= expression.size() || expression[pos] != '=') {
        return false;
    }
    ++pos;
    skip_blanks();
    if (pos < expression.size() && expression[pos] == '%') {
        // At most two digits are read, so index stays at 99 or below and cannot overflow. For
        // "%123" it becomes 12, and the 3 left over makes the final end check fail.
        size_t digits = pos + 1;
        size_t index = 0;
        while (digits < expression.size() && std::isdigit(static_cast<unsigned char>(expression[digits])) &&
               digits - pos <= 2) {
            index = index * 10 + static_cast<size_t>(expression[digits] - '0');
            ++digits;
        }
        // Refuses a % without digits and an index past the list. Parameters count from 0, so %0 is
        // the first.
        if (digits == pos + 1 || index >= parameters.size()) {
            return false;
        }
        pos = digits;
        // The parameter carries its own quotes, as in 'X' with the quotes included; a bare X is
        // refused, and so is anything but blanks after the literal.
        std::string param = parameters[index];
        size_t ppos = 0;
        while (ppos < param.size() && is_blank(param[ppos])) {
            ++ppos;
        }
        if (!parse_literal(param, ppos, dest)) {
            return false;
        }
        while (ppos < param.size() && is_blank(param[ppos])) {
            ++ppos;
        }
        if (ppos != param.size()) {
            return false;
        }
    } else if (!parse_literal(expression, pos, dest)) {
        return false;
    }
    skip_blanks();
    return pos == expression.size();
}

// Different destinations can share a partition: "a*" and "a?" both become "a_". The partition
// therefore only narrows the matching, and the exact comparison of dest must still decide.
std::string partition_of(const std::string& dest)
{
    std::string name = dest;
    for (char& c : name) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
            c = '_';
        }
    }
    return name;
}

namespace {

// Assembles the value octet by octet, so p needs no alignment and the host's byte order does not
// matter: 05 00 00 00 little-endian and 00 00 00 05 big-endian both give 5. The caller makes sure
// that four octets are there.
uint32_t read_u32(const uint8_t* p, bool little)
{
    return little ? (uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24)
                  : (uint32_t{p[3]} | uint32_t{p[2]} << 8 | uint32_t{p[1]} << 16 | uint32_t{p[0]} << 24);
}

}  // namespace

// Walks the payload without copying: on found, dest points into data and lives only as long as
// that buffer, and dest_size leaves out the NUL. On any other result both outputs stay as they
// were.
DestRead read_dest(const uint8_t* data, uint32_t length, const char*& dest, uint32_t& dest_size)
{
    if (data == nullptr || length < 4 || data[0] != 0x00) {
        return DestRead::malformed;
    }
    // The RTPS encapsulation identifier: the second octet tells the kind and,
    // in its lowest bit, the byte order. XCDR1 plain (0, 1) and XCDR2 plain
    // (6, 7) lay out the type's strings alike; XCDR2 delimited (8, 9), as an
    // appendable type is sent, has a 4-octet size in front of them.
    const uint8_t kind = data[1] & 0xFE;
    const bool little = (data[1] & 0x01) != 0;
    const uint8_t* body = data + 4;
    const size_t size = length - 4;
    size_t pos = 0;
    if (kind == 0x08) {
        if (size < 4 || read_u32(body, little) > size - 4) {
            return DestRead::malformed;
        }
        pos = 4;
    } else if (kind != 0x00 && kind != 0x06) {
        return DestRead::other_encoding;
    }
    // The strings source and dest, each a 4-aligned uint32 length (with the
    // NUL) and its octets; alignment counts from after the encapsulation.
    for (int field = 0; field < 2; ++field) {
        // Rounds up to the next multiple of 4. With source "ab" at position 0, its length is 3,
        // its octets take 4 to 6, pos becomes 7, and dest's length is read at 8.
        pos = (pos + 3) & ~size_t{3};
        // Rounding can carry pos past the end, so that is tested first; otherwise the unsigned
        // size - pos would wrap to a huge value.
        if (pos > size || size - pos < 4) {
            return DestRead::malformed;
        }
        const uint32_t n = read_u32(body + pos, little);
        pos += 4;
        // The order matters: n is known to be at least 1 and to fit before the last octet is
        // looked at. An empty string has n = 1, its NUL alone.
        if (n == 0 || n > size - pos || body[pos + n - 1] != '\0') {
            return DestRead::malformed;
        }
        if (field == 1) {
            dest = reinterpret_cast<const char*>(body + pos);
            dest_size = n - 1;
            return DestRead::found;
        }
        pos += n;
    }
    return DestRead::malformed;
}

namespace {

using eprosima::fastdds::dds::IContentFilter;
using SerializedPayload = IContentFilter::SerializedPayload;
using FilterSampleInfo = IContentFilter::FilterSampleInfo;
using GUID_t = IContentFilter::GUID_t;
using ParameterSeq = eprosima::fastdds::dds::IContentFilterFactory::ParameterSeq;

class DestEqualityFilter final : public fdds::IContentFilter {
public:
    explicit DestEqualityFilter(std::string dest) : dest_(std::move(dest)) { }

    bool evaluate(const SerializedPayload& payload, const FilterSampleInfo&, const GUID_t&) const override
    {
        const char* dest = nullptr;
        uint32_t size = 0;
        switch (read_dest(payload.data, payload.length, dest, size)) {
        case DestRead::found:
            // Sizes are compared first, so memcmp stays inside both buffers and a mere prefix does
            // not match.
            return size == dest_.size() && std::memcmp(dest, dest_.data(), size) == 0;
        case DestRead::malformed:
            return false;
        case DestRead::other_encoding:
            break;
        }
        // An encapsulation read here no further: the sample as the type reads it.
        krellix::BusMessage message;
        krellix::BusMessagePubSubType type;
        auto* octets = const_cast<SerializedPayload*>(&payload);
        // The message and type are local to the call, so concurrent evaluations share nothing they
        // write to. A sample that fails to deserialize is filtered out.
        return deserialize_sample(type, *octets, &message) && message.dest() == dest_;
    }

private:
    const std::string dest_;
};

class DestEqualityFactory : public fdds::IContentFilterFactory {
public:
    ReturnCode create_content_filter(const char*, const char* type_name, const fdds::TopicDataType*,
                                     const char* filter_expression, const ParameterSeq& filter_parameters,
                                     fdds::IContentFilter*& filter_instance) override
    {
        // read_dest relies on this type's layout, with source and dest as the first two strings,
        // so any other type is refused.
        if (type_name == nullptr || std::strcmp(type_name, kTypeName) != 0) {
            return kBadParameter;
        }
        std::vector<std::string> parameters;
        parameters.reserve(static_cast<size_t>(filter_parameters.length()));
        for (fdds::LoanableCollection::size_type i = 0; i < filter_parameters.length(); ++i) {
            // A null parameter becomes an empty string to keep the later indexes in place; it
            // fails the parse only if the expression refers to it.
            parameters.emplace_back(filter_parameters[i] != nullptr ? filter_parameters[i] : "");
        }
        std::string dest;
        // Parsing comes before the delete below, so a refused update leaves the existing filter
        // instance untouched.
        if (filter_expression == nullptr || !parse_dest_equality(filter_expression, parameters, dest)) {
            return kBadParameter;
        }
        // An update (new parameters) replaces the instance.
        delete static_cast<DestEqualityFilter*>(filter_instance);
        filter_instance = new DestEqualityFilter(std::move(dest));
        return kOk;
    }

    ReturnCode delete_content_filter(const char*, fdds::IContentFilter* filter_instance) override
    {
        // The cast holds because the instances this factory hands out are all DestEqualityFilter.
        delete static_cast<DestEqualityFilter*>(filter_instance);
        return kOk;
    }
};

}  // namespace

fdds::IContentFilterFactory& dest_filter_factory()
{
    static DestEqualityFactory factory;  // stateless; outlives every participant
    return factory;
}

}  // namespace krellix_detail
