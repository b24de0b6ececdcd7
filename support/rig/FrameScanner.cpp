#include "FrameScanner.h"

#include <cstring>

namespace tavik_test {

namespace {

constexpr uint8_t kSync1 = 0xEB;
constexpr uint8_t kSync2 = 0x90;
constexpr size_t kOverhead = 6;    // sync pair, type, length, sum
constexpr size_t kMaxFrame = 512;  // a link buffer

}  // namespace

void FrameScanner::drop(size_t n)
{
    std::memmove(buf_, buf_ + n, held_ - n);
    held_ -= n;
}

size_t FrameScanner::next()
{
    for (;;) {
        size_t start = 0;
        while (start + 1 < held_ && !(buf_[start] == kSync1 && buf_[start + 1] == kSync2)) {
            ++start;
        }
        if (start + 1 >= held_ && !(held_ > 0 && buf_[held_ - 1] == kSync1)) {
            start = held_;  // no sync pair, and no first sync octet whose pair may come next
        }
        drop(start);
        if (held_ < 5) {
            return 0;
        }
        const size_t size = static_cast<size_t>(buf_[3] << 8 | buf_[4]) + kOverhead;
        if (size > kMaxFrame) {
            drop(2);  // a false sync pair
            continue;
        }
        if (held_ < size) {
            return 0;
        }
        uint8_t sum = 0;
        for (size_t i = 2; i + 1 < size; ++i) {
            sum = static_cast<uint8_t>(sum + buf_[i]);
        }
        if (sum != buf_[size - 1]) {
            drop(2);  // a bad sum, or a false sync pair
            continue;
        }
        return size;
    }
}

}  // namespace tavik_test
