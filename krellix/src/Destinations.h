// Messages by destination: the content filter of the one form every peer
// uses, dest = 'X' (or dest = %n), and the partition a destination's
// messages travel in.
//
// Fast DDS 2.9's SQL filter keeps one DynamicData per expression and fills it
// on every evaluation: evaluations on two threads at once crash it, and each
// costs a full deserialization. The library's own class reads dest straight
// from the serialized sample and keeps no state. A peer that does not know
// the class evaluates nothing on its writers, and the reader filters on its
// own side (as every reader of the library does anyway).
#pragma once

#include "FastDds.h"

#include <fastdds/dds/topic/IContentFilterFactory.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace krellix_detail {

constexpr const char* kDestFilterClass = "KRELLIX_DEST_EQ";
constexpr const char* kTypeName = "krellix::BusMessage";

// True, with the compared value, for exactly "dest = 'X'" or "dest = %n" (n
// naming a parameter that is itself a literal), blanks allowed around each token.
bool parse_dest_equality(const std::string& expression, const std::vector<std::string>& parameters, std::string& dest);

// The DDS partition of a destination's messages: a writer in partition "X"
// matches only readers of dest = 'X' (and readers that take every
// destination, in "*" and ""). So a reader never matches a writer whose
// messages it does not take, and one that stops taking holds up no writer of
// messages to others. Partition names are patterns: a destination's wildcard
// characters are made plain.
std::string partition_of(const std::string& dest);

enum class DestRead {
    found,           // dest is the dest_size octets at `dest`, inside the sample
    malformed,       // an encoding read here, but not a well-formed message
    other_encoding,  // an encapsulation not read here (parameter lists)
};
// dest of a serialized BusMessage (the 4-octet encapsulation first): XCDR1
// and XCDR2, plain or delimited, either byte order.
DestRead read_dest(const uint8_t* data, uint32_t length, const char*& dest, uint32_t& dest_size);

// The factory of the filter class kDestFilterClass; stateless, lives as long
// as the process.
eprosima::fastdds::dds::IContentFilterFactory& dest_filter_factory();

}  // namespace krellix_detail
