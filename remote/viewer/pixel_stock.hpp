#pragma once
// Pixel memory made ready on a thread of its own. The first touch of fresh
// memory costs a page fault per page (about 25 ms for a 1080p RGBA picture
// in 4 KiB pages here, about 1 ms in FreshBytes' huge pages), so a presenter
// whose pool grows by a large buffer per frame would fall behind the video
// at the start of every session; the stock makes the buffers the pool is
// about to need while those frames arrive.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "remote/common/fresh_memory.hpp"

namespace remote::viewer {

class PixelStock {
public:
    PixelStock() = default;
    ~PixelStock();
    PixelStock(const PixelStock&) = delete;
    PixelStock& operator=(const PixelStock&) = delete;

    // Starts making `count` zeroed buffers of `bytes` each, in the
    // background; what was made or asked for before is dropped first.
    void prepare(std::size_t bytes, std::size_t count);
    // A made buffer of exactly `bytes`; an empty one when none is ready.
    FreshBytes take(std::size_t bytes);
    // Buffers made and not yet taken.
    std::size_t ready();
    // Stops the making (waits for the buffer being made) and drops the stock.
    void clear();

private:
    std::mutex mutex_;
    std::size_t bytes_ = 0;
    std::vector<FreshBytes> made_;
    std::jthread maker_;
};

}  // namespace remote::viewer
