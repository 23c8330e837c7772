// Speed and size of the H.264 path on a synthetic desktop with scrolling
// text: encode time (libx264) and decode time (libavcodec) per frame at 1080p
// and 720p, with percentiles, the resulting bitrate against the requested
// one, and the ratio of decode to encode time.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "remote/media/dxva_h264_decoder.hpp"
#include "remote/media/hardware_h264_encoder.hpp"
#include "remote/media/synthetic_desktop.hpp"

namespace {

using namespace remote::media;
using Clock = std::chrono::steady_clock;

struct Percentiles {
    double p50, p90, p99;
};

Percentiles percentiles(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.9), at(0.99)};
}

void run(const char* label, std::uint32_t w, std::uint32_t h, std::uint32_t fps, std::uint32_t bitrate, int frames) {
    GpuDevice device;
    HardwareH264Encoder encoder(device, w, h, fps, bitrate);
    H264Format viewer = encoder.format();
    viewer.sequence_header.clear();
    DxvaH264Decoder decoder(device, viewer);

    // Pictures are made up front so that only the codecs are timed.
    std::vector<GpuFrame> pictures;
    for (int i = 0; i < frames; ++i) {
        auto texture = device.create_texture({.width = w, .height = h, .format = TextureFormat::nv12}, "Bench frame");
        auto pixels = texture->slice(0);
        fill_synthetic_desktop(w, h, static_cast<std::uint32_t>(i), pixels.data(), texture->row_pitch(),
                               pixels.data() + texture->chroma_offset(), texture->row_pitch());
        pictures.push_back(GpuFrame{texture, {}, 0, w, h, i * encoder.frame_duration()});
    }

    std::vector<double> encode_ms, decode_ms;
    std::uint64_t bytes = 0;
    std::size_t decoded = 0;
    for (const GpuFrame& picture : pictures) {
        const auto t0 = Clock::now();
        auto packets = encoder.submit(picture);
        const auto t1 = Clock::now();
        for (const auto& p : packets) {
            bytes += p.bytes.size();
            decoded += decoder.submit(p).size();
        }
        const auto t2 = Clock::now();
        encode_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        decode_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    const Percentiles e = percentiles(encode_ms);
    const Percentiles d = percentiles(decode_ms);
    const double seconds = static_cast<double>(frames) / fps;
    const double kbps = static_cast<double>(bytes) * 8 / seconds / 1000;
    std::printf("%-6s encode p50 %6.2f p90 %6.2f p99 %6.2f ms | decode p50 %6.2f p90 %6.2f p99 %6.2f ms | "
                "%zu/%d frames | %.0f kbit/s of %u (ratio %.2f) | decode/encode %.2f\n",
                label, e.p50, e.p90, e.p99, d.p50, d.p90, d.p99, decoded, frames, kbps, bitrate / 1000,
                kbps * 1000 / bitrate, d.p50 / e.p50);
}

}  // namespace

int main() {
    run("1080p", 1920, 1080, 60, 8'000'000, 240);
    run("720p", 1280, 720, 30, 4'000'000, 240);
    return 0;
}
