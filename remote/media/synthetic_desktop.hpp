#pragma once
// A deterministic desktop-like NV12 picture for codec tests and benchmarks:
// a light background, a dark title bar, a coloured panel and rows of small
// dark "glyphs" that scroll by one text line every `frame` step.

#include <cstddef>
#include <cmath>
#include <cstdint>

namespace remote::media {

inline void fill_synthetic_desktop(std::uint32_t width, std::uint32_t height, std::uint32_t frame, std::uint8_t* luma,
                                   std::size_t luma_pitch, std::uint8_t* chroma, std::size_t chroma_pitch) {
    constexpr std::uint32_t kLine = 16;  // text line height
    for (std::uint32_t y = 0; y < height; ++y) {
        std::uint8_t* row = luma + y * luma_pitch;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t v = 225;  // background
            if (y < 24) {
                v = 60;  // title bar
            } else if (x > width * 2 / 3) {
                v = static_cast<std::uint8_t>(120 + (y * 64 / height));  // side panel gradient
            } else {
                const std::uint32_t line = (y + frame * 2) / kLine;
                const std::uint32_t in_line = (y + frame * 2) % kLine;
                const std::uint32_t glyph = x / 8;
                std::uint32_t h = (line * 2654435761u) ^ (glyph * 40503u);
                h ^= h >> 13;
                const bool ink_row = in_line >= 3 && in_line <= 12;
                const bool word = (h % 7) != 0 && (glyph % 12) != 11;
                const std::uint32_t pattern = (h >> 4) & 0x3F;
                const bool ink = ink_row && word && ((pattern >> ((x % 8) % 6)) & 1) && ((x + in_line) % 3 != 0);
                if (ink) v = 40;
            }
            row[x] = v;
        }
    }
    for (std::uint32_t y = 0; y < height / 2; ++y) {
        std::uint8_t* row = chroma + y * chroma_pitch;
        for (std::uint32_t x = 0; x < width / 2; ++x) {
            std::uint8_t u = 128, v = 128;
            if (y * 2 < 24) {
                u = 150;  // bluish title bar
                v = 110;
            } else if (x * 2 > width * 2 / 3) {
                u = 100;  // warm panel
                v = 160;
            }
            row[x * 2] = u;
            row[x * 2 + 1] = v;
        }
    }
}

// Luma PSNR in dB of two pictures of the same size (99 when identical).
inline double luma_psnr(std::uint32_t width, std::uint32_t height, const std::uint8_t* a, std::size_t a_pitch,
                        const std::uint8_t* b, std::size_t b_pitch) {
    double sum = 0;
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const double d = double(a[y * a_pitch + x]) - double(b[y * b_pitch + x]);
            sum += d * d;
        }
    }
    if (sum == 0) return 99.0;
    const double mse = sum / (double(width) * height);
    return 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace remote::media
