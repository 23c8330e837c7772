#include "remote/viewer/pixel_stock.hpp"

#include <utility>

#include "remote/common/fresh_memory.hpp"

namespace remote::viewer {

PixelStock::~PixelStock() { clear(); }

void PixelStock::prepare(std::size_t bytes, std::size_t count) {
    clear();
    if (bytes == 0 || count == 0) return;
    {
        std::lock_guard lock(mutex_);
        bytes_ = bytes;
    }
    maker_ = std::jthread([this, bytes, count](std::stop_token stop) {
        for (std::size_t k = 0; k < count && !stop.stop_requested(); ++k) {
            FreshBytes buffer(bytes);  // zeroing touches every page
            std::lock_guard lock(mutex_);
            if (stop.stop_requested()) return;
            made_.push_back(std::move(buffer));
        }
    });
}

FreshBytes PixelStock::take(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes != bytes_ || made_.empty()) return {};
    FreshBytes buffer = std::move(made_.back());
    made_.pop_back();
    return buffer;
}

std::size_t PixelStock::ready() {
    std::lock_guard lock(mutex_);
    return made_.size();
}

void PixelStock::clear() {
    if (maker_.joinable()) {
        maker_.request_stop();
        maker_.join();
    }
    std::lock_guard lock(mutex_);
    made_.clear();
    bytes_ = 0;
}

}  // namespace remote::viewer
