#include "Noise.h"

#include <cmath>
#include <limits>

namespace scomm {

BitNoise::BitNoise(double rate, uint64_t seed) : rate_(rate), random_(seed), gap_(0)
{
    gap_ = next_gap();
}

// The bits between two flips are geometrically distributed: drawing the gap
// costs one number per flip instead of one per bit.
uint64_t BitNoise::next_gap()
{
    if (rate_ <= 0) {
        return std::numeric_limits<uint64_t>::max();
    }
    if (rate_ >= 1) {
        return 0;
    }
    const double u = 1.0 - random_.unit();  // (0, 1]
    const double gap = std::floor(std::log(u) / std::log1p(-rate_));
    return gap >= 1e18 ? std::numeric_limits<uint64_t>::max() : static_cast<uint64_t>(gap);
}

size_t BitNoise::apply(uint8_t* p, size_t n, std::vector<size_t>& changed)
{
    const uint64_t bits = static_cast<uint64_t>(n) * 8;
    uint64_t at = 0;  // the next bit of p to cross the line
    size_t count = 0;
    while (gap_ < bits - at) {
        at += gap_;
        const size_t octet = static_cast<size_t>(at / 8);
        p[octet] ^= static_cast<uint8_t>(1u << (at % 8));
        if (changed.empty() || changed.back() != octet) {
            changed.push_back(octet);
        }
        ++count;
        ++at;
        gap_ = next_gap();
    }
    if (gap_ != std::numeric_limits<uint64_t>::max()) {
        gap_ -= bits - at;
    }
    flipped_ += count;
    return count;
}

}  // namespace scomm
