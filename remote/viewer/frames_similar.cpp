#include "remote/viewer/frames_similar.hpp"

#include <cstdlib>

namespace remote::viewer {

bool frames_similar(const PublishedFrame& x, const PublishedFrame& y) {
    if (x.width != y.width || x.height != y.height || x.pixels.size() != y.pixels.size() || x.pixels.empty() ||
        x.pixels.size() != std::size_t{x.width} * x.height * 4)
        return false;
    constexpr std::size_t kStride = 97 * 4;
    const std::size_t bytes = x.pixels.size();
    const std::uint64_t samples = (bytes - 1) / kStride + 1;
    std::uint64_t sum = 0;
    for (std::size_t k = 0; k < bytes; k += kStride) {
        for (std::size_t c = 0; c < 3; ++c) sum += static_cast<std::uint64_t>(std::abs(int{x.pixels[k + c]} - int{y.pixels[k + c]}));
    }
    return sum <= 120 * samples;
}

}  // namespace remote::viewer
