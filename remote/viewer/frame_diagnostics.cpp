#include "remote/viewer/frame_diagnostics.hpp"

#include <fcntl.h>
#include <libyuv/convert_argb.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "remote/common/errors.hpp"

namespace remote::viewer {
namespace {

constexpr std::int64_t kLimitNs = 600LL * 1'000'000'000;
constexpr std::int64_t kFlushNs = 1'000'000'000;
constexpr std::uint8_t kBlackLevel = 15;

const char kHeader[] =
    "event,utc_ms,sequence,media_100ns,width,height,black_pixels,total_pixels,min_alpha,max_alpha,readback_age_us\n";

media::GpuDeviceOptions copy_device_options(std::shared_ptr<media::GpuFence> fence) {
    media::GpuDeviceOptions options;
    options.adapter_name = "Frame diagnostics";
    options.fence = std::move(fence);
    return options;
}

}  // namespace

bool frame_diagnostics_enabled() {
    const char* value = std::getenv("ZERAV_FRAME_DIAGNOSTICS");
    return value != nullptr && std::strcmp(value, "1") == 0;
}

std::string frame_diagnostics_path(const std::string& metrics_path) { return metrics_path + ".frames.csv"; }

FrameDiagnostics::FrameDiagnostics(const std::string& metrics_path, std::shared_ptr<PresenterClock> clock,
                                   std::shared_ptr<media::GpuFence> copy_fence)
    : clock_(clock ? std::move(clock) : system_presenter_clock()),
      device_(copy_device_options(std::move(copy_fence))) {
    const std::string path = frame_diagnostics_path(metrics_path);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0600);
    if (fd < 0) throw std::runtime_error("Cannot open receiver frame diagnostic report");
    file_ = ::fdopen(fd, "w");
    if (file_ == nullptr) {
        ::close(fd);
        throw std::runtime_error("Cannot open receiver frame diagnostic report");
    }
    start_ns_ = steady_ns(clock_->steady_now());
    last_flush_ns_ = start_ns_;
    std::lock_guard lock(mutex_);
    try {
        std::fputs(kHeader, file_);
        check_stream_locked();
        write_event_locked("start_no_pixels_saved", 0);
    } catch (...) {
        std::fclose(file_);
        file_ = nullptr;
        throw;
    }
}

FrameDiagnostics::~FrameDiagnostics() {
    if (file_ != nullptr) std::fclose(file_);
}

std::int64_t FrameDiagnostics::utc_ms() { return clock_->utc_100ns() / 10'000; }

void FrameDiagnostics::check_stream_locked() {
    if (file_ != nullptr && std::ferror(file_)) throw std::runtime_error("Receiver diagnostic report write failed");
}

bool FrameDiagnostics::within_limit_locked() {
    if (file_ == nullptr) return false;
    if (steady_ns(clock_->steady_now()) - start_ns_ < kLimitNs) return true;
    std::fprintf(file_, "limit_10_minutes,%" PRId64 ",0\n", utc_ms());
    std::fclose(file_);
    file_ = nullptr;
    return false;
}

bool FrameDiagnostics::within_limit() {
    std::lock_guard lock(mutex_);
    return within_limit_locked();
}

void FrameDiagnostics::write_event_locked(std::string_view name, std::uint64_t value) {
    if (!within_limit_locked()) return;
    std::fprintf(file_, "%.*s,%" PRId64 ",%" PRIu64 "\n", static_cast<int>(name.size()), name.data(), utc_ms(),
                 value);
    const std::int64_t now = steady_ns(clock_->steady_now());
    if (now - last_flush_ns_ >= kFlushNs) {
        std::fflush(file_);
        last_flush_ns_ = now;
    }
    check_stream_locked();
}

void FrameDiagnostics::event(std::string_view name, std::uint64_t value) {
    std::lock_guard lock(mutex_);
    write_event_locked(name, value);
}

void FrameDiagnostics::sample(const media::GpuFrame& frame, std::uint64_t sequence) {
    {
        std::lock_guard lock(mutex_);
        if (!within_limit_locked()) return;
    }
    collect();

    Slot* slot = nullptr;
    for (Slot& candidate : slots_) {
        if (!candidate.busy) {
            slot = &candidate;
            break;
        }
    }
    if (slot == nullptr) {
        std::lock_guard lock(mutex_);
        write_event_locked("sample_skipped_busy", sequence);
        return;
    }

    // BGRA is copied as it is; a decoder's NV12 picture handed to the
    // presenter directly is converted to BGRA on the way into the sample.
    const bool nv12 = frame.texture && frame.texture->desc().format == media::TextureFormat::nv12;
    if (!frame.texture || (frame.texture->desc().format != media::TextureFormat::bgra8 && !nv12) ||
        frame.texture->desc().width < frame.width || frame.texture->desc().height < frame.height ||
        frame.subresource >= frame.texture->desc().array_size || (nv12 && (frame.width % 2 != 0 || frame.height % 2 != 0)))
        throw std::runtime_error("Receiver diagnostic requires visible BGRA8 output");

    const std::uint64_t source_device = frame.texture->device_id();
    if (!slot->staging || slot->source_device != source_device || slot->width != frame.width ||
        slot->height != frame.height) {
        slot->staging.reset();
        slot->source_device = source_device;
        media::TextureDesc desc;
        desc.width = frame.width;
        desc.height = frame.height;
        desc.format = media::TextureFormat::bgra8;
        desc.usage = media::TextureUsage::staging;
        slot->staging = device_.create_texture(desc, "Create diagnostic staging texture");
        slot->width = frame.width;
        slot->height = frame.height;
    }

    slot->sequence = sequence;
    slot->media_time = frame.time;
    slot->utc_ms = utc_ms();
    slot->copy_ns = steady_ns(clock_->steady_now());
    slot->busy = true;

    const media::GpuTexture& source = *frame.texture;
    const std::span<const std::uint8_t> from = source.slice(frame.subresource);
    const std::span<std::uint8_t> to = slot->staging->slice(0);
    if (nv12) {
        const int pitch = static_cast<int>(source.row_pitch());
        if (libyuv::NV12ToARGB(from.data(), pitch, from.data() + source.chroma_offset(), pitch, to.data(),
                               static_cast<int>(slot->staging->row_pitch()), static_cast<int>(frame.width),
                               static_cast<int>(frame.height)) != 0)
            throw std::runtime_error("Receiver diagnostic requires visible BGRA8 output");
    } else {
        const std::size_t row_bytes = std::size_t{frame.width} * 4;
        for (std::uint32_t row = 0; row < frame.height; ++row) {
            std::memcpy(to.data() + std::size_t{row} * slot->staging->row_pitch(),
                        from.data() + std::size_t{row} * source.row_pitch(), row_bytes);
        }
    }
    device_.record_write(*slot->staging);
}

void FrameDiagnostics::collect() {
    {
        std::lock_guard lock(mutex_);
        if (!within_limit_locked()) return;
    }
    for (Slot& slot : slots_) {
        if (!slot.busy) continue;
        std::uint64_t done = 0;
        if (const int err = device_.fence().completed(done); err != 0)
            throw_errno_failure("Map receiver diagnostic texture", err);
        if (done < slot.staging->ready_value()) continue;  // still being copied

        const std::span<const std::uint8_t> pixels = slot.staging->slice(0);
        const std::size_t pitch = slot.staging->row_pitch();
        std::uint64_t black = 0;
        std::uint8_t min_alpha = 255;
        std::uint8_t max_alpha = 0;
        for (std::uint32_t row = 0; row < slot.height; ++row) {
            const std::uint8_t* p = pixels.data() + row * pitch;
            for (std::uint32_t x = 0; x < slot.width; ++x, p += 4) {
                if (p[0] <= kBlackLevel && p[1] <= kBlackLevel && p[2] <= kBlackLevel) ++black;
                min_alpha = std::min(min_alpha, p[3]);
                max_alpha = std::max(max_alpha, p[3]);
            }
        }
        slot.busy = false;
        const std::int64_t age_us = (steady_ns(clock_->steady_now()) - slot.copy_ns) / 1000;

        std::lock_guard lock(mutex_);
        if (!within_limit_locked()) return;
        std::fprintf(file_,
                     "frame,%" PRId64 ",%" PRIu64 ",%" PRId64 ",%" PRIu32 ",%" PRIu32 ",%" PRIu64 ",%" PRIu64
                     ",%u,%u,%" PRId64 "\n",
                     slot.utc_ms, slot.sequence, slot.media_time, slot.width, slot.height, black,
                     std::uint64_t{slot.width} * slot.height, unsigned{min_alpha}, unsigned{max_alpha}, age_us);
        check_stream_locked();
    }
}

}  // namespace remote::viewer
