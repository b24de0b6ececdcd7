// The simulator's line noise: the share of bits it flips, the same flips
// for a seed however the octets are cut into reads, and none at rate 0.
#include "scomm/Noise.h"

#include <gtest/gtest.h>

#include <cmath>

#include <vector>

namespace {

using scomm::BitNoise;

// On a line of zero octets the bits set afterwards are exactly the bits flipped, which is what
// lets ones() count the flips.
std::vector<uint8_t> zeros(size_t n)
{
    return std::vector<uint8_t>(n, 0);
}

size_t ones(const std::vector<uint8_t>& v)
{
    size_t n = 0;
    for (uint8_t o : v) {
        n += static_cast<size_t>(__builtin_popcount(o));
    }
    return n;
}

TEST(BitNoise, FlipsTheShareAskedForAndSaysWhichOctets)
{
    for (const double rate : {1e-5, 1e-4, 1e-3, 1e-2}) {
        BitNoise noise(rate, 7);
        std::vector<uint8_t> line = zeros(1 << 20);  // 8.4 million bits
        std::vector<size_t> changed;
        const size_t flipped = noise.apply(line.data(), line.size(), changed);
        const double expected = rate * static_cast<double>(line.size()) * 8;
        // The spread of such a count is about the square root of its mean, and five times that is
        // allowed. At 1e-5 the mean is 83.9 and the margin 46.8. The fixed seed makes the result
        // repeatable.
        EXPECT_NEAR(static_cast<double>(flipped), expected, 5 * std::sqrt(expected) + 1) << "rate " << rate;
        EXPECT_EQ(ones(line), flipped);
        EXPECT_EQ(noise.bits_flipped(), flipped);
        // An octet hit by two flips is to be listed once, so the list is held against the changed
        // octets and not against the flipped bits.
        size_t nonzero = 0;
        for (uint8_t o : line) {
            nonzero += o != 0 ? 1 : 0;
        }
        ASSERT_EQ(changed.size(), nonzero);
        for (size_t i : changed) {
            EXPECT_NE(line[i], 0);
        }
    }
}

TEST(BitNoise, TheSameFlipsForASeedWhateverTheReads)
{
    BitNoise whole(1e-2, 42);
    BitNoise pieces(1e-2, 42);
    std::vector<uint8_t> a = zeros(10000);
    std::vector<uint8_t> b = zeros(10000);
    std::vector<size_t> changed;
    whole.apply(a.data(), a.size(), changed);
    // Read sizes go 1, 2, 3 up to 97 and start again at 1, as 97 % 97 + 1 is 1; the last read is
    // cut to what is left. The flips must therefore not depend on where a call begins.
    for (size_t at = 0, step = 1; at < b.size(); at += step, step = step % 97 + 1) {
        std::vector<size_t> c;
        pieces.apply(b.data() + at, std::min(step, b.size() - at), c);
    }
    EXPECT_EQ(a, b);
    // Without this, two lines left untouched would pass as equal.
    EXPECT_GT(ones(a), 0U);
}

TEST(BitNoise, NoneAtRateZeroEveryBitAtRateOne)
{
    std::vector<size_t> changed;
    BitNoise quiet(0, 1);
    std::vector<uint8_t> line = zeros(4096);
    EXPECT_EQ(quiet.apply(line.data(), line.size(), changed), 0U);
    EXPECT_FALSE(quiet.on());
    EXPECT_EQ(ones(line), 0U);
    BitNoise all(1, 1);
    // Three octets of the longer line are handed over, so 24 bits flip and the fourth octet shows
    // that nothing past the given length is touched.
    EXPECT_EQ(all.apply(line.data(), 3, changed), 24U);
    EXPECT_EQ(line[0], 0xFF);
    EXPECT_EQ(line[2], 0xFF);
    EXPECT_EQ(line[3], 0x00);
}

}  // namespace
