// Noise on a serial line: each bit that crosses it is flipped with a given
// probability, independently of the others (a line with that bit error
// rate). Drawn from the simulator's own generator, so one seed gives the
// same flips on every machine.
#pragma once

#include "Unit.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scomm {

class BitNoise {
public:
    // rate: the probability of each bit being flipped, 0 (none) to 1.
    BitNoise(double rate, uint64_t seed);

    // Flips the bits of p[0..n) that the line corrupts; the indexes of the
    // octets changed go to `changed` (in rising order). The number of bits
    // flipped.
    size_t apply(uint8_t* p, size_t n, std::vector<size_t>& changed);
    bool on() const { return rate_ > 0; }
    uint64_t bits_flipped() const { return flipped_; }

private:
    uint64_t next_gap();

    double rate_;
    Random random_;
    uint64_t gap_;  // bits that pass unharmed before the next flip
    uint64_t flipped_ = 0;
};

}  // namespace scomm
