// Whole link frames out of octets that come in pieces, as the unit takes
// them off the line: the sync pair EB 90, the type, the length (two octets,
// big-endian), the data and the sum of type, length and data. Built apart
// from the service's codec: the rig is the other end of the line.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace tavik_test {

// Octets before a sync pair, a false sync pair, a frame with a bad sum and
// one longer than a link buffer (512 octets) are dropped. Holds at most
// 1024 octets and allocates nothing.
class FrameScanner {
public:
    // Calls on_frame(frame, size) for each whole frame, in order.
    template <class F>
    void push(const uint8_t* d, size_t n, F&& on_frame)
    {
        while (n > 0) {
            const size_t take = std::min(n, sizeof buf_ - held_);
            std::copy(d, d + take, buf_ + held_);
            held_ += take;
            d += take;
            n -= take;
            size_t size = 0;
            while ((size = next()) > 0) {
                on_frame(static_cast<const uint8_t*>(buf_), size);
                drop(size);
            }
        }
    }

private:
    // The size of the whole frame at the start of the buffer, or 0.
    size_t next();
    void drop(size_t n);
    uint8_t buf_[1024] = {};
    size_t held_ = 0;
};

}  // namespace tavik_test
