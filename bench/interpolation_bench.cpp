// Motion interpolation cost on the CPU: prepare (motion search in both
// directions, with the pair's copies and luminance planes) and render (the
// warp of one phase) at 1280x720 and 1920x1080, with 1, 2, the default pool's
// and all hardware threads. The pair is a detailed picture panned by a few pixels with a
// rectangle moving across it, so that most blocks find a good vector. Prints
// p50/p95 in ms and the budget a pacing pass gets at 60 and 120 fps.
//
//   interpolation_bench [ROUNDS]   (default 30 per configuration)

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "remote/viewer/motion_interpolator.hpp"

namespace {

using remote::viewer::MotionInterpolator;
using remote::viewer::PublishedFrame;

// A smooth but detailed scene (rings, waves and gradients) shifted by
// (dx, dy), with a textured rectangle at `left`.
PublishedFrame scene(std::uint32_t width, std::uint32_t height, int dx, int dy, int left) {
    PublishedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.resize(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const int sx = static_cast<int>(x) + dx;
            const int sy = static_cast<int>(y) + dy;
            std::uint8_t* p = frame.pixels.data() + (std::size_t{y} * width + x) * 4;
            const double ring = std::sqrt(double((sx - 600) * (sx - 600) + (sy - 300) * (sy - 300)));
            p[0] = static_cast<std::uint8_t>(128 + 100 * std::sin(ring / 9.0));
            p[1] = static_cast<std::uint8_t>(128 + 90 * std::sin(sx / 23.0) * std::cos(sy / 17.0));
            p[2] = static_cast<std::uint8_t>((sx / 4 + sy / 3) & 255);
            p[3] = 255;
            const int u = static_cast<int>(x) - left;
            if (u >= 0 && u < 240 && y >= height / 3 && y < height / 3 + 160) {
                const std::uint32_t h = (static_cast<std::uint32_t>(u) * 2654435761u) ^ (y * 40503u);
                p[0] = static_cast<std::uint8_t>(h >> 5);
                p[1] = static_cast<std::uint8_t>(h >> 13);
                p[2] = static_cast<std::uint8_t>(h >> 21);
            }
        }
    }
    return frame;
}

double percentile(std::vector<double> values, double q) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(q * static_cast<double>(values.size())));
    return values[index];
}

double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const unsigned all = std::max(1u, std::thread::hardware_concurrency());
    std::vector<unsigned> thread_counts{1, 2};
    if (MotionInterpolator::default_threads() > 2 && MotionInterpolator::default_threads() < all)
        thread_counts.push_back(MotionInterpolator::default_threads());
    if (all > 2) thread_counts.push_back(all);
    std::printf("hardware threads %u, default pool %u; pass budget 33.3 ms at 60 fps, 16.7 ms at 120 fps\n", all,
                MotionInterpolator::default_threads());
    const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1280, 720}, {1920, 1080}};
    for (const auto& [width, height] : sizes) {
        const PublishedFrame a = scene(width, height, 0, 0, 300);
        const PublishedFrame b = scene(width, height, 6, 2, 316);
        for (unsigned threads : thread_counts) {
            MotionInterpolator interpolator(threads);
            interpolator.prepare(a, b);  // sizes the buffers
            std::vector<double> prepare_ms;
            std::vector<double> render_ms;
            std::size_t checksum = 0;
            for (int round = 0; round < rounds; ++round) {
                auto start = std::chrono::steady_clock::now();
                interpolator.prepare(a, b);
                prepare_ms.push_back(ms_since(start));
                start = std::chrono::steady_clock::now();
                const auto picture = interpolator.render(static_cast<float>(round % 4 + 1) / 5.0f);
                render_ms.push_back(ms_since(start));
                checksum += picture.pixels[picture.pixels.size() / 2];
            }
            std::printf("%4ux%-4u threads=%-2u prepare p50=%7.2f ms p95=%7.2f ms   render p50=%7.2f ms p95=%7.2f ms"
                        "   (checksum %zu)\n",
                        width, height, threads, percentile(prepare_ms, 0.5), percentile(prepare_ms, 0.95),
                        percentile(render_ms, 0.5), percentile(render_ms, 0.95), checksum);
            std::fflush(stdout);
        }
    }
    return 0;
}
