#pragma once
// One GPU picture as it moves between capture, conversion, codecs, the
// session engine's frame sink and the presenter.

#include <cstdint>
#include <memory>

#include "remote/media/gpu_texture.hpp"

namespace remote::media {

struct GpuFrame {
    std::shared_ptr<GpuTexture> texture;  // empty frame: none
    // Keeps the producing object alive while the frame lives (a decoder's
    // output picture); empty for captured and synthetic frames. Conversions
    // pass it on to their output. Declared after the texture so that it is
    // released first.
    std::shared_ptr<const void> keep_alive;
    std::uint32_t subresource = 0;  // array slice that holds the picture
    std::uint32_t width = 0;        // picture size; the texture may be larger
    std::uint32_t height = 0;
    std::int64_t time = 0;  // media time in 100 ns

    bool empty() const noexcept { return !texture; }
};

}  // namespace remote::media
