#include "remote/media/local_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "remote/media/desktop_duplication_probe.hpp"
#include "remote/media/desktop_duplicator.hpp"
#include "remote/media/gpu_color_converter.hpp"
#include "remote/media/gpu_device.hpp"
#include "remote/media/local_codec_pipeline.hpp"
#include "remote/media/software_h264_codec.hpp"
#include "remote/media/x11_desktop.hpp"

namespace remote::media {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kCaptureTimeoutMs = 10;

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

bool options_valid(const LocalPipelineOptions& o) {
    return o.width % 2 == 0 && o.height % 2 == 0 && o.width >= 48 && o.width <= 2560 && o.height >= 48 &&
           o.height <= 1440 && o.fps >= 1 && o.fps <= 60 && o.bitrate != 0;
}

}  // namespace

CpuFrame make_fixture_frame(std::uint32_t width, std::uint32_t height, std::uint64_t n, std::uint32_t fps) {
    if (width < 1 || width > 8192 || height < 1 || height > 8192 || fps == 0)
        throw std::invalid_argument("Invalid frame dimensions or packed buffer length");
    CpuFrame frame;
    frame.width = width;
    frame.height = height;
    frame.time = static_cast<std::int64_t>(n * 10'000'000ULL / fps);
    frame.pixels.resize(std::size_t{width} * height * 4);

    static constexpr std::uint8_t kBars[5][3] = {
        {0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};  // red, green, blue
    const std::uint32_t d = std::min(width, height) / 8;
    const std::uint64_t span = width - d;  // at least 1: d is at most width / 8
    const std::uint32_t block_x = static_cast<std::uint32_t>((8 * n) % span);
    const std::uint32_t block_y = height / 3;
    std::uint8_t* row = frame.pixels.data();
    for (std::uint32_t y = 0; y < height; ++y, row += std::size_t{width} * 4) {
        const bool block_row = y >= block_y && y < block_y + d;
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = row + std::size_t{x} * 4;
            if (block_row && x >= block_x && x < block_x + d) {
                p[0] = 80;
                p[1] = 160;
                p[2] = 220;
            } else {
                const auto& bar = kBars[std::min<std::uint64_t>(4, std::uint64_t{x} * 5 / width)];
                p[0] = bar[2];
                p[1] = bar[1];
                p[2] = bar[0];
            }
            p[3] = 255;
        }
    }
    return frame;
}

double sample_percentile(std::span<const double> samples, double q) {
    if (samples.empty()) return 0.0;
    std::vector<double> sorted(samples.begin(), samples.end());
    std::sort(sorted.begin(), sorted.end());
    const double rank = std::ceil(q * static_cast<double>(sorted.size()));
    const std::size_t index = rank < 1.0 ? 0 : std::min(sorted.size(), static_cast<std::size_t>(rank)) - 1;
    return sorted[index];
}

struct LocalPipeline::Impl {
    LocalPipelineOptions options;
    std::function<Clock::time_point()> clock;
    bool gpu = false;
    // Every part below borrows the device, which is destroyed last.
    std::optional<GpuDevice> device;
    std::optional<DesktopDuplicator> duplicator;
    std::optional<GpuColorConverter> to_encoder;  // source size -> requested size
    std::optional<GpuColorConverter> to_texture;  // requested size -> requested size
    std::optional<LocalCodecPipeline> codec;
    std::optional<DesktopDuplicationProbe> probe;
    std::optional<SoftwareH264Codec> software;
    std::map<std::int64_t, Clock::time_point> outstanding;  // media time -> capture time
    LocalPipelineStats stats;
    bool drained = false;

    Clock::time_point now() const { return clock ? clock() : Clock::now(); }

    void register_capture_time(std::int64_t media_time, Clock::time_point captured) {
        if (!outstanding.emplace(media_time, captured).second)
            throw std::runtime_error("Capture produced a duplicate outstanding timestamp");
        stats.captured_frames += 1;
    }

    // A synthetic or captured BGRA picture on a texture of this device.
    GpuFrame upload_bgra(const CpuFrame& picture, bool shared) {
        TextureDesc desc;
        desc.width = picture.width;
        desc.height = picture.height;
        desc.format = TextureFormat::bgra8;
        desc.bind_flags = texture_bind::shader_resource | texture_bind::render_target;
        desc.shared = shared;
        auto texture = device->create_texture(desc, "Upload BGRA texture");
        auto pixels = texture->slice(0);
        const std::size_t row = std::size_t{picture.width} * 4;
        for (std::uint32_t y = 0; y < picture.height; ++y)
            std::memcpy(pixels.data() + std::size_t{y} * texture->row_pitch(), picture.pixels.data() + y * row, row);
        device->record_write(*texture);
        return GpuFrame{std::move(texture), {}, 0, picture.width, picture.height, picture.time};
    }

    TimedFrame match_capture_time(GpuFrame frame) {
        const auto found = outstanding.find(frame.time);
        if (found == outstanding.end()) throw std::runtime_error("Decoder changed or duplicated an input timestamp");
        device->wait_idle();
        frame.keep_alive.reset();
        const Clock::time_point captured = found->second;
        stats.latency_ms.push_back(ms_between(captured, now()));
        outstanding.erase(found);
        stats.decoded_frames += 1;
        return TimedFrame{std::move(frame), captured};
    }

    std::vector<TimedFrame> finish_gpu_frames(std::vector<GpuFrame> decoded) {
        std::vector<TimedFrame> out;
        out.reserve(decoded.size());
        for (auto& nv12 : decoded) {
            GpuFrame bgra = to_texture->to_bgra(nv12, true);
            nv12 = GpuFrame{};
            out.push_back(match_capture_time(std::move(bgra)));
        }
        stats.encoded_samples = codec->encoded_packets();
        stats.encoded_bytes = codec->encoded_bytes();
        stats.decoder_texture_frames = codec->decoded_frames();
        return out;
    }

    std::vector<TimedFrame> finish_cpu_frames(std::vector<CpuFrame> decoded) {
        std::vector<TimedFrame> out;
        out.reserve(decoded.size());
        for (auto& nv12 : decoded) {
            GpuFrame bgra = upload_bgra(nv12_to_bgra(nv12), true);
            nv12 = CpuFrame{};
            out.push_back(match_capture_time(std::move(bgra)));
        }
        stats.encoded_samples = software->encoded_samples();
        stats.encoded_bytes = software->encoded_bytes();
        return out;
    }

    std::vector<TimedFrame> step_fixture() {
        CpuFrame picture = make_fixture_frame(options.width, options.height, stats.captured_frames, options.fps);
        register_capture_time(picture.time, now());
        stats.capture_call_ms.push_back(0.0);
        if (gpu) {
            const GpuFrame uploaded = upload_bgra(picture, false);
            return finish_gpu_frames(codec->submit(to_encoder->to_nv12(uploaded)));
        }
        return finish_cpu_frames(software->submit(bgra_to_nv12(picture)));
    }

    std::vector<TimedFrame> step_desktop_gpu() {
        const Clock::time_point t0 = now();
        std::optional<GpuFrame> picture = duplicator->acquire(kCaptureTimeoutMs);
        const Clock::time_point t1 = now();
        if (!picture) return finish_gpu_frames(codec->poll());
        stats.capture_call_ms.push_back(ms_between(t0, t1));
        register_capture_time(picture->time, t1);
        const GpuFrame nv12 = to_encoder->to_nv12(*picture);
        picture.reset();
        return finish_gpu_frames(codec->submit(nv12));
    }

    std::vector<TimedFrame> step_desktop_software() {
        const Clock::time_point t0 = now();
        std::optional<CpuFrame> picture = probe->acquire(kCaptureTimeoutMs);
        const Clock::time_point t1 = now();
        if (!picture) return {};
        stats.capture_call_ms.push_back(ms_between(t0, t1));
        register_capture_time(picture->time, t1);
        const CpuFrame nv12 = bgra_to_nv12(resize_nearest(*picture, options.width, options.height));
        picture.reset();
        return finish_cpu_frames(software->submit(nv12));
    }
};

LocalPipeline::LocalPipeline(const LocalPipelineOptions& options, LocalPipelineEnvironment environment)
    : impl_(std::make_unique<Impl>()) {
    Impl& p = *impl_;
    p.options = options;
    p.clock = std::move(environment.clock);
    p.gpu = options.backend == kLocalPipelineGpu;

    // Synthetic pictures need no display: their device is a plain one.
    std::optional<DisplayOutput> output;
    if (options.fixture) {
        p.device.emplace();
    } else {
        output = find_display_output(u"", environment.x_display);
        p.device.emplace(display_device_options(*output));
    }
    if (!options_valid(options))
        throw std::invalid_argument(
            "Local pipeline requires even dimensions 48..2560 x 48..1440, fps 1..60 and a positive bitrate");

    LocalPipelineStats& s = p.stats;
    s.width = options.width;
    s.height = options.height;
    s.source_width = options.fixture ? options.width : static_cast<std::uint32_t>(p.device->width());
    s.source_height = options.fixture ? options.height : static_cast<std::uint32_t>(p.device->height());
    s.adapter = p.device->name();

    if (p.gpu) {
        if (!options.fixture) p.duplicator.emplace(*p.device, std::move(*output));
        p.to_encoder.emplace(*p.device, s.source_width, s.source_height, options.width, options.height,
                             kRotationIdentity);
        p.to_texture.emplace(*p.device, options.width, options.height, options.width, options.height,
                             kRotationIdentity);
        p.codec.emplace(*p.device, options.width, options.height, options.fps, options.bitrate);
        s.encoder = p.codec->encoder_name();
        s.decoder = p.codec->decoder_name();
    } else {
        if (!options.fixture) p.probe.emplace(environment.x_display);
        p.software.emplace(options.width, options.height, options.fps, options.bitrate);
        s.encoder = "libx264 software H.264 encoder";
        s.decoder = "libavcodec software H.264 decoder";
    }
}

LocalPipeline::~LocalPipeline() = default;
LocalPipeline::LocalPipeline(LocalPipeline&&) noexcept = default;
LocalPipeline& LocalPipeline::operator=(LocalPipeline&&) noexcept = default;

std::vector<TimedFrame> LocalPipeline::step() {
    Impl& p = *impl_;
    if (p.drained) throw std::logic_error("Cannot step a drained local pipeline");
    if (p.options.fixture) return p.step_fixture();
    return p.gpu ? p.step_desktop_gpu() : p.step_desktop_software();
}

std::vector<TimedFrame> LocalPipeline::poll() {
    Impl& p = *impl_;
    if (!p.gpu || p.drained) return {};
    return p.finish_gpu_frames(p.codec->poll());
}

std::vector<TimedFrame> LocalPipeline::drain() {
    Impl& p = *impl_;
    if (p.drained) return {};
    p.drained = true;
    std::vector<TimedFrame> out =
        p.gpu ? p.finish_gpu_frames(p.codec->drain()) : p.finish_cpu_frames(p.software->drain());
    if (!p.outstanding.empty()) throw std::runtime_error("Local pipeline drain lost submitted frames");
    return out;
}

const LocalPipelineStats& LocalPipeline::stats() const noexcept { return impl_->stats; }

std::size_t LocalPipeline::outstanding_captures() const noexcept { return impl_->outstanding.size(); }

}  // namespace remote::media
