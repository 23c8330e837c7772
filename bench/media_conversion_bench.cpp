// Speed of the picture conversions at 1080p: the converter's libyuv paths
// (BGRA to NV12, also scaled to 720p, and NV12 to BGRA), the capture and
// presentation conversions on one thread and by bands, and the software
// path's exact integer formulas. Prints percentiles per operation and the
// ratio of the formula path to the libyuv path.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "remote/media/cpu_frame.hpp"
#include "remote/common/band_pool.hpp"
#include "remote/media/gpu_color_converter.hpp"
#include "remote/media/yuv_bands.hpp"

namespace {

using remote::media::GpuFrame;

struct Result {
    double p50, p90, p99;
};

Result measure(const char* name, int runs, const std::function<void()>& work) {
    work();  // warm up
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        work();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    const Result r{at(0.5), at(0.9), at(0.99)};
    std::printf("%-34s p50 %7.3f ms  p90 %7.3f ms  p99 %7.3f ms\n", name, r.p50, r.p90, r.p99);
    return r;
}

}  // namespace

int main() {
    constexpr std::uint32_t kW = 1920, kH = 1080;
    constexpr int kRuns = 60;
    remote::media::GpuDevice device;

    auto bgra_texture = device.create_texture({.width = kW, .height = kH}, "Create bench texture");
    auto pixels = bgra_texture->slice(0);
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + i / 4096);
    const GpuFrame bgra{bgra_texture, nullptr, 0, kW, kH, 0};

    remote::media::GpuColorConverter same(device, kW, kH, kW, kH);
    remote::media::GpuColorConverter to_720(device, kW, kH, 1280, 720);
    const GpuFrame nv12 = same.to_nv12(bgra);

    const Result yuv_to_nv12 = measure("libyuv BGRA->NV12 1080p", kRuns, [&] { same.to_nv12(bgra); });
    measure("libyuv BGRA->NV12 1080p->720p", kRuns, [&] { to_720.to_nv12(bgra); });
    const Result yuv_to_bgra = measure("libyuv NV12->BGRA 1080p", kRuns, [&] { same.to_bgra(nv12, false); });

    {
        const int pitch = static_cast<int>(bgra_texture->row_pitch());
        const auto& out = *nv12.texture;
        std::vector<std::uint8_t> y(std::size_t{out.row_pitch()} * kH), uv(y.size() / 2), rgba(std::size_t{kW} * kH * 4);
        const int w = kW, h = kH, s = static_cast<int>(out.row_pitch());
        const auto src = out.slice(0);
        for (remote::BandPool* pool : {static_cast<remote::BandPool*>(nullptr), remote::band_pool_for(h)}) {
            const bool banded = pool != nullptr;
            measure(banded ? "capture BGRA->NV12 1080p bands" : "capture BGRA->NV12 1080p one thread", kRuns, [&] {
                remote::media::convert_bgra_to_nv12(pixels.data(), pitch, y.data(), s, uv.data(), s, w, h, pool);
            });
            measure(banded ? "present NV12->RGBA 1080p bands" : "present NV12->RGBA 1080p one thread", kRuns, [&] {
                remote::media::convert_nv12_to_rgba(src.data(), s, src.data() + out.chroma_offset(), s, rgba.data(),
                                                    w * 4, w, h, pool);
            });
        }
    }

    remote::media::CpuFrame cpu_bgra{kW, kH, 0, std::vector<std::uint8_t>(pixels.begin(), pixels.end())};
    const remote::media::CpuFrame cpu_nv12 = remote::media::bgra_to_nv12(cpu_bgra);
    const Result exact_to_nv12 =
        measure("formula BGRA->NV12 1080p", kRuns, [&] { remote::media::bgra_to_nv12(cpu_bgra); });
    const Result exact_to_bgra =
        measure("formula NV12->BGRA 1080p", kRuns, [&] { remote::media::nv12_to_bgra(cpu_nv12); });

    std::printf("ratio formula/libyuv (p50): BGRA->NV12 %.2f, NV12->BGRA %.2f\n", exact_to_nv12.p50 / yuv_to_nv12.p50,
                exact_to_bgra.p50 / yuv_to_bgra.p50);
    return 0;
}
