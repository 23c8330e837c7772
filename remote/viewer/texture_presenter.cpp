#include "remote/viewer/texture_presenter.hpp"


#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <utility>

#include "remote/common/band_pool.hpp"
#include "remote/common/fresh_memory.hpp"
#include "remote/media/yuv_bands.hpp"
#include "remote/viewer/frames_similar.hpp"
#include "remote/viewer/texture_presenter_state.hpp"

namespace remote::viewer {
namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

// Keeps one published frame alive while the toolkit reads its pixels.
struct PixelHolder {
    std::shared_ptr<const PublishedFrame> frame;
};

bool supported_fps(std::uint32_t fps) {
    return fps == 30 || fps == 60 || fps == 90 || fps == 120 || fps == 144;
}

double ms_between(std::int64_t from, std::int64_t to) {
    return static_cast<double>(to - from) / static_cast<double>(kNsPerMs);
}

// What one pacing pass shows, chosen under the state mutex.
struct PresentationChoice {
    std::uint64_t epoch = 0;  // of the pending frames the choice was made from
    std::int64_t g = 0;       // the presentation time: now less the presentation delay
    double budget_ms = 0;     // longest a synthesis may take
    std::shared_ptr<PublishedFrame> newest;
    // The pending pair that brackets g and the phase of g between them; no
    // first frame when the newest frame is shown as it is.
    std::shared_ptr<PublishedFrame> first;
    std::shared_ptr<PublishedFrame> second;
    float phase = 0.0f;
    bool pair_loaded = false;  // the interpolator holds first and second already
    MotionInterpolator* interpolator = nullptr;
};

// With the state mutex held: what to show at steady time `now`, or nothing
// when no frame is due.
std::optional<PresentationChoice> choose_presentation(TexturePresenter::State& s, std::int64_t now) {
    if (!s.interpolation || s.pending.empty()) return std::nullopt;
    PresentationChoice c;
    c.epoch = s.epoch;
    const double source_interval = s.source_interval_ms;
    const double delay_ms = std::clamp(source_interval + 2.0, 8.0, 100.0);
    c.g = now - static_cast<std::int64_t>(delay_ms * static_cast<double>(kNsPerMs));
    c.newest = s.pending.back();
    const double target_interval_ms = 1000.0 / s.target_fps;
    c.budget_ms = 2000.0 / s.target_fps;

    // The UI has taken nothing for two target intervals: a synthesized frame
    // it has not taken yet is not replaced by another synthesized one.
    bool stalled = false;
    if (s.published && s.published->interpolated && s.published->id != s.last_consumed_id &&
        ms_between(s.last_consumed_time, now) > c.budget_ms) {
        if (ms_between(s.published->time, now) < 2.0 * source_interval) {
            s.stats.interpolation_skipped += 1;
            return std::nullopt;
        }
        stalled = true;
    }

    const bool synthesis_wanted = now >= s.hold_off_until && !stalled && source_interval > 1.05 * target_interval_ms;
    c.second = c.newest;
    if (synthesis_wanted) {
        for (std::size_t i = 1; i < s.pending.size(); ++i) {
            const std::shared_ptr<PublishedFrame>& a = s.pending[i - 1];
            const std::shared_ptr<PublishedFrame>& b = s.pending[i];
            if (a->time <= c.g && c.g < b->time) {
                c.first = a;
                c.second = b;
                c.phase = static_cast<float>((static_cast<double>(c.g - a->time) / 1e9) /
                                             (static_cast<double>(b->time - a->time) / 1e9));
                break;
            }
        }
    }
    if (!c.first && synthesis_wanted && c.g < c.newest->time) return std::nullopt;  // the newest is not due yet
    if (!c.first && c.newest == s.published) return std::nullopt;
    const std::int64_t candidate_time = c.first ? c.g : c.newest->time;
    if (candidate_time <= s.last_published_time) return std::nullopt;
    if (stalled) s.stats.interpolation_skipped += 1;
    c.pair_loaded = c.first && s.prepared_first == c.first->id && s.prepared_second == c.second->id;
    c.interpolator = s.interpolator.get();
    return c;
}

// The first synthesis opportunity only makes the interpolator; the newest
// frame is shown meanwhile, unless it went stale. Whether it was published.
bool make_interpolator(TexturePresenter::State& s, const PresentationChoice& c) {
    auto made = std::make_unique<MotionInterpolator>();
    std::lock_guard lock(s.mutex);
    s.interpolator = std::move(made);
    if (s.epoch != c.epoch || !s.interpolation) return false;
    s.published = c.newest;
    s.last_published_time = c.newest->time;
    return true;
}

// Without the state mutex: loads the choice's pair into the interpolator
// unless it holds it already, and renders the frame at the choice's phase.
std::shared_ptr<PublishedFrame> synthesize(TexturePresenter::State& s, const PresentationChoice& c) {
    if (!c.pair_loaded) {
        {
            // Whatever the interpolator held is gone should prepare fail.
            std::lock_guard lock(s.mutex);
            s.prepared_first = 0;
            s.prepared_second = 0;
        }
        c.interpolator->prepare(*c.first, *c.second);
        std::lock_guard lock(s.mutex);
        s.prepared_first = c.first->id;
        s.prepared_second = c.second->id;
    }
    InterpolatedPicture picture = c.interpolator->render(c.phase);
    auto synthesized = std::make_shared<PublishedFrame>();
    synthesized->width = picture.width;
    synthesized->height = picture.height;
    synthesized->pixels = std::move(picture.pixels);
    synthesized->ready = c.second->ready;
    synthesized->interpolated = true;
    synthesized->opaque = true;  // the interpolator writes every alpha as 255
    synthesized->time = steady_ns(s.clock->steady_now());
    return synthesized;
}

// With the state mutex held: publishes the synthesized frame, or the newest
// frame when there is none or it came too late (which suspends synthesis for
// 100 ms). False when the pending frames changed meanwhile: nothing is shown.
bool install_presentation(TexturePresenter::State& s, const PresentationChoice& c,
                          std::shared_ptr<PublishedFrame> synthesized, std::int64_t now, std::int64_t start) {
    if (s.epoch != c.epoch || !s.interpolation) return false;
    const std::int64_t finished = steady_ns(s.clock->steady_now());
    const double work_ms = ms_between(start, finished);
    s.stats.interpolation_work_ms = work_ms;
    if (!synthesized || work_ms > c.budget_ms || finished - c.second->time >= 100 * kNsPerMs) {
        s.published = c.newest;
        s.last_published_time = c.newest->time;
        if (synthesized) {
            s.stats.interpolation_skipped += 1;
            s.hold_off_until = now + 100 * kNsPerMs;
        }
    } else {
        synthesized->id = ++s.last_id;
        s.published = std::move(synthesized);
        s.last_published_time = c.g;
    }
    return true;
}

}  // namespace

void release_pixel_buffer(void* holder) { delete static_cast<PixelHolder*>(holder); }

namespace {

// Writes each BGRA pixel of a picture as R, G, B, A, rows packed, and tells
// whether every alpha was 255. Four pixels at a time in 32-bit lanes (pixel
// = A R G B from the high byte down, as x86 loads it).
bool swizzle_to_rgba(const std::uint8_t* source, std::size_t pitch, std::uint8_t* target, std::uint32_t width,
                     std::uint32_t height) {
    static_assert(std::endian::native == std::endian::little);
    using Lanes = std::uint32_t __attribute__((vector_size(16)));
    Lanes seen = ~Lanes{};
    std::uint32_t seen_tail = ~std::uint32_t{0};
    for (std::uint32_t row = 0; row < height; ++row) {
        const std::uint8_t* from = source + row * pitch;
        std::uint8_t* to = target + std::size_t{row} * width * 4;
        std::uint32_t x = 0;
        for (; x + 4 <= width; x += 4) {
            Lanes v;
            std::memcpy(&v, from + std::size_t{x} * 4, sizeof v);
            seen &= v;
            const Lanes swapped = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(to + std::size_t{x} * 4, &swapped, sizeof swapped);
        }
        for (; x < width; ++x) {
            std::uint32_t v;
            std::memcpy(&v, from + std::size_t{x} * 4, sizeof v);
            seen_tail &= v;
            v = (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
            std::memcpy(to + std::size_t{x} * 4, &v, sizeof v);
        }
    }
    const std::uint32_t all = seen[0] & seen[1] & seen[2] & seen[3] & seen_tail;
    return (all >> 24) == 0xFFu;
}

}  // namespace

void PresentationReadback::read(const media::GpuFrame& frame, PublishedFrame& buffer) {
    if (!frame.texture || frame.width == 0 || frame.height == 0)
        throw std::invalid_argument("Presentation requires a complete BGRA frame");
    const media::TextureDesc& desc = frame.texture->desc();
    const bool nv12 = desc.format == media::TextureFormat::nv12;
    if ((desc.format != media::TextureFormat::bgra8 && !nv12) || desc.mip_levels != 1 || desc.sample_count != 1 ||
        frame.subresource >= desc.array_size || desc.width < frame.width || desc.height < frame.height ||
        (nv12 && (frame.width % 2 != 0 || frame.height % 2 != 0)))
        throw std::invalid_argument("Unsupported presentation surface");
    const media::GpuTexture& texture = *frame.texture;
    const std::span<const std::uint8_t> source = texture.slice(frame.subresource);
    buffer.width = frame.width;
    buffer.height = frame.height;
    buffer.pixels.resize(std::size_t{frame.width} * frame.height * 4);
    if (!nv12) {
        buffer.opaque = swizzle_to_rgba(source.data(), texture.row_pitch(), buffer.pixels.data(), frame.width,
                                        frame.height);
        return;
    }
    // A decoded picture is converted straight into the buffer (BT.601 limited
    // range, as the pipeline's own NV12 to BGRA conversion), every alpha 255;
    // large pictures by bands on the shared pool.
    const int width = static_cast<int>(frame.width);
    const int height = static_cast<int>(frame.height);
    const int pitch = static_cast<int>(texture.row_pitch());
    if (!media::convert_nv12_to_rgba(source.data(), pitch, source.data() + texture.chroma_offset(), pitch,
                                     buffer.pixels.data(), width * 4, width, height, band_pool_for(height)))
        throw std::invalid_argument("Unsupported presentation surface");
    buffer.opaque = true;
}

TexturePresenter::TexturePresenter(toolkit::TextureRegistrar& registrar, TexturePresenterOptions options)
    : state_(std::make_shared<State>(options.clock ? std::move(options.clock) : system_presenter_clock(),
                                     std::move(options.diagnostics_fence))),
      registrar_(registrar),
      pacing_(std::move(options.pacing)) {
    State* state = state_.get();
    state_->record.copy_pixel_buffer = [state](std::size_t, std::size_t) { return copy_pixel_buffer(*state); };
    texture_id_ = registrar_.register_texture(&state_->record);
    if (texture_id_ < 0) throw std::runtime_error("UI presentation texture registration failed");
}

TexturePresenter::~TexturePresenter() {
    try {
        if (texture_id_ >= 0) unregister([] {});
    } catch (...) {
        // Nothing is left to report to; the state lives on until the toolkit lets go.
    }
    stop_presentation();
    state_->stock.clear();
}

void TexturePresenter::submit(media::GpuFrame frame, std::chrono::steady_clock::time_point ready) {
    const media::GpuFrame owned = std::move(frame);  // released on return, on every path
    State& s = *state_;

    // Take a pool buffer that nothing but the pool holds, or a new one.
    std::shared_ptr<PublishedFrame> buffer;
    bool reused = false;
    bool busy_miss = false;
    if (s.pool.size() == kPoolSize) {
        for (std::size_t k = 0; k < kPoolSize; ++k) {
            const std::size_t index = (s.pool_cursor + k) % kPoolSize;
            if (s.pool[index].use_count() != 1) continue;
            // The count's last decrement was made by whoever read the pixels
            // last (the UI's release); order those reads before our writes.
            std::atomic_thread_fence(std::memory_order_acquire);
            buffer = s.pool[index];
            s.pool_cursor = (index + 1) % s.pool.size();
            reused = true;
            break;
        }
    }
    if (!buffer) {
        buffer = std::make_shared<PublishedFrame>();
        if (s.pool.size() < kPoolSize) {
            // The first buffer sets the stock making the pool's other seven
            // off this thread; a frame of another size reads into a buffer
            // of its own as before.
            const std::size_t bytes = std::size_t{owned.width} * owned.height * 4;
            if (s.pool.empty())
                s.stock.prepare(bytes, kPoolSize - 1);
            else
                buffer->pixels = s.stock.take(bytes);
            s.pool.push_back(buffer);
        } else {
            busy_miss = true;
        }
    }

    // Stamp the ready time, let the diagnostics sample the frame and read
    // its pixels back into the buffer.
    buffer->ready = steady_ns(ready);
    buffer->interpolated = false;
    std::uint64_t sequence = 0;
    FrameDiagnostics* diagnostics = nullptr;
    {
        std::lock_guard lock(s.mutex);
        sequence = s.stats.published + 1;
        diagnostics = s.diagnostics.get();  // replaced only by reset, which never runs during a submit
    }
    if (diagnostics != nullptr) diagnostics->sample(owned, sequence);
    PresentationReadback::read(owned, *buffer);
    const std::int64_t t = steady_ns(s.clock->steady_now());
    buffer->time = t;

    // Count it, queue it behind the pending frames and publish it at once
    // unless the paced presentation will.
    bool announce = false;
    // Without interpolation the frame is shown whatever the similarity check
    // finds, so the check runs after the announcement, off the way to the screen.
    std::shared_ptr<const PublishedFrame> compare_later;
    {
        std::lock_guard lock(s.mutex);
        PresenterStats& stats = s.stats;
        stats.published += 1;
        (reused ? stats.pixel_pool_reused : stats.pixel_pool_allocated) += 1;
        if (busy_miss) stats.pixel_pool_busy_misses += 1;
        stats.pixel_pool_capacity = static_cast<std::uint32_t>(kPoolSize);
        s.source_meter.add(stats.published, buffer->ready, t);
        buffer->id = ++s.last_id;

        if (!s.pending.empty()) {
            const PublishedFrame& newest = *s.pending.back();
            const double dt = static_cast<double>(t - newest.time) / static_cast<double>(kNsPerMs);
            if (dt >= 4.0 && dt <= 100.0) s.source_interval_ms = 0.15 * dt + 0.85 * s.source_interval_ms;
            const bool gap = dt < 4.0 || dt > 150.0;
            if (!gap && !s.interpolation) {
                compare_later = s.pending.back();
            } else if (gap || !frames_similar(newest, *buffer)) {
                s.pending.clear();
                s.epoch += 1;
                s.hold_off_until = t + 50 * kNsPerMs;
                stats.interpolation_skipped += 1;
            }
        }
        s.pending.push_back(buffer);
        while (s.pending.size() > kPendingLimit) s.pending.pop_front();

        if (!s.interpolation || s.pending.size() == 1 || t < s.hold_off_until) {
            s.published = buffer;
            s.last_published_time = t;
            announce = true;
        }
        if (!s.interpolation && s.pending.size() > 1) {
            s.pending.erase(s.pending.begin(), s.pending.end() - 1);
        }
    }

    // Wake the presentation thread; tell the UI when a frame was published.
    s.wake.notify_all();
    const bool refused = announce && !registrar_.mark_texture_frame_available(texture_id_);
    if (compare_later && !frames_similar(*compare_later, *buffer)) {
        // The discontinuity of a dissimilar frame. The pending queue it would
        // have emptied holds this frame alone already.
        std::lock_guard lock(s.mutex);
        s.epoch += 1;
        s.hold_off_until = t + 50 * kNsPerMs;
        s.stats.interpolation_skipped += 1;
    }
    if (refused) throw std::runtime_error("UI rejected texture frame notification");
}

const toolkit::PixelBuffer* TexturePresenter::copy_pixel_buffer(State& s) {
    std::lock_guard lock(s.mutex);
    try {
        if (!s.published) {
            if (s.diagnostics) s.diagnostics->event("callback_empty", 0);
            return nullptr;
        }
        const PublishedFrame& frame = *s.published;
        if (s.diagnostics) s.diagnostics->event("callback", frame.id);
        auto holder = std::make_unique<PixelHolder>(PixelHolder{s.published});
        if (frame.id != s.last_consumed_id) {
            const std::int64_t now = steady_ns(s.clock->steady_now());
            s.stats.consumed += 1;
            if (frame.interpolated) s.stats.interpolated_consumed += 1;
            s.display_meter.add(frame.id, frame.ready, now);
            s.stats.callback_latency_ms.add(static_cast<double>(now - frame.ready) / static_cast<double>(kNsPerMs));
            s.last_consumed_id = frame.id;
            s.last_consumed_time = now;
        }
        s.descriptor = toolkit::PixelBuffer{frame.pixels.data(), frame.width, frame.height, &release_pixel_buffer,
                                            holder.release(), frame.opaque};
        return &s.descriptor;
    } catch (const std::exception& error) {
        s.stats.error = error.what();
        return nullptr;
    }
}

void TexturePresenter::configure(bool interpolation, std::uint32_t target_fps) {
    if (!supported_fps(target_fps)) throw std::invalid_argument("Unsupported presentation target FPS");
    if (!interpolation) stop_presentation();
    State& s = *state_;
    bool announce = false;
    std::unique_ptr<MotionInterpolator> retired;  // destroyed outside the lock
    {
        std::lock_guard lock(s.mutex);
        s.interpolation = interpolation;
        if (target_fps != s.target_fps) {
            s.target_fps = target_fps;
            s.epoch += 1;
        }
        if (!interpolation) {
            if (!s.pending.empty()) {
                s.published = s.pending.back();
                s.last_published_time = s.published->time;
                announce = true;
            }
            s.pending.clear();
            retired = std::move(s.interpolator);
            s.prepared_first = 0;
            s.prepared_second = 0;
            s.epoch += 1;
        }
    }
    retired.reset();
    if (announce && !registrar_.mark_texture_frame_available(texture_id_))
        throw std::runtime_error("UI rejected interpolation opt-out frame");
    s.wake.notify_all();
    if (interpolation) start_presentation();
}

void TexturePresenter::reset(const std::string& metrics_path) {
    State& s = *state_;
    bool interpolation = false;
    std::uint32_t fps = 60;
    {
        std::lock_guard lock(s.mutex);
        interpolation = s.interpolation;
        fps = s.target_fps;
    }
    configure(false, fps);
    s.stock.clear();  // nothing submits now; waits for at most the buffer being made
    {
        std::lock_guard lock(s.mutex);
        s.published.reset();
        s.pending.clear();
        s.interpolator.reset();  // already gone: configure(false) retired it
        s.prepared_first = 0;
        s.prepared_second = 0;
        s.source_interval_ms = 16.667;
        s.hold_off_until = 0;
        s.last_published_time = 0;
        s.last_id = 0;
        s.epoch += 1;
        s.wake.notify_all();
        s.stats = PresenterStats{};
        s.last_consumed_id = 0;
        s.last_consumed_time = 0;
        s.display_meter = RateMeter{};
        s.source_meter = RateMeter{};
        s.diagnostics.reset();
        s.pool.clear();
        s.pool_cursor = 0;
        if (!metrics_path.empty() && frame_diagnostics_enabled())
            s.diagnostics = std::make_unique<FrameDiagnostics>(metrics_path, s.clock, s.diagnostics_fence);
    }
    configure(interpolation, fps);
}

PresenterStats TexturePresenter::stats() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    PresenterStats copy = s.stats;
    const std::int64_t now = steady_ns(s.clock->steady_now());
    copy.target_fps = s.target_fps;
    copy.display = s.display_meter.read(now);
    copy.source = s.source_meter.read(now);
    return copy;
}

void TexturePresenter::unregister(std::function<void()> completion) {
    // Refused before anything changes: the toolkit would otherwise call an
    // empty function later on one of its threads.
    if (!completion) throw std::bad_function_call();
    stop_presentation();
    if (texture_id_ < 0) {
        completion();
        return;
    }
    const std::int64_t id = texture_id_;
    texture_id_ = -1;
    // The state (and with it the texture record and every pixel buffer) stays
    // alive until the toolkit is done with the texture.
    registrar_.unregister_texture(id, [state = state_, completion = std::move(completion)] { completion(); });
}

void TexturePresenter::focus_changed(bool gained) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.diagnostics) return;
    try {
        s.diagnostics->event(gained ? "focus_gained" : "focus_lost", s.stats.published);
    } catch (const std::exception& error) {
        s.stats.error = error.what();
    }
}

void TexturePresenter::start_presentation() {
    if (presentation_.joinable()) {
        if (presentation_running_.load()) return;
        presentation_.join();  // ended on its own after an error
    }
    presentation_running_.store(true);
    presentation_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

void TexturePresenter::stop_presentation() {
    if (!presentation_.joinable()) return;
    presentation_.request_stop();
    presentation_.join();
}

void TexturePresenter::run(std::stop_token stop) {
    try {
        if (pacing_) {
            pacing_(stop);
        } else {
            pace(stop);
        }
    } catch (const std::exception& error) {
        // Back to direct presentation: every later submit publishes at once.
        State& s = *state_;
        bool announce = false;
        {
            std::lock_guard lock(s.mutex);
            s.interpolation = false;
            if (!s.pending.empty()) {
                s.published = s.pending.back();
                s.last_published_time = s.published->time;
                announce = true;
            }
        }
        // Announced so that the UI does not keep an older frame until the next
        // submit; a refusal is not worth reporting over the error itself. The
        // error text comes last: whoever sees it sees the fallback complete.
        if (announce) (void)registrar_.mark_texture_frame_available(texture_id_);
        // Marked ended before the text appears, so a configure that follows the
        // error joins this thread and starts a new one instead of taking it for
        // a running one.
        presentation_running_.store(false);
        std::lock_guard lock(s.mutex);
        s.stats.error = error.what();
        return;
    }
    presentation_running_.store(false);
}

std::int64_t TexturePresenter::steady_now() const { return steady_ns(state_->clock->steady_now()); }

void TexturePresenter::pace(std::stop_token stop) {
    State& s = *state_;
    std::int64_t next_tick = steady_now();
    while (!stop.stop_requested()) {
        {
            std::unique_lock lock(s.mutex);
            wait_for_fresh_frame(lock, stop);
        }
        if (stop.stop_requested()) return;
        publish(steady_now());
        std::unique_lock lock(s.mutex);
        // Whole microseconds per tick: 33'333'000 ns at 30, 6'944'000 at 144.
        const std::int64_t tick = std::int64_t{1'000'000 / s.target_fps} * 1000;
        next_tick += tick;
        const std::int64_t now = steady_now();
        if (next_tick <= now) next_tick = now + tick;  // late: no catching up
        sleep_until(lock, stop, next_tick);
    }
}

bool TexturePresenter::wait_for_fresh_frame(std::unique_lock<std::mutex>& lock, std::stop_token stop) {
    State& s = *state_;
    return s.wake.wait(lock, stop, [&] {
        return !s.pending.empty() && steady_now() - s.pending.back()->time < 150 * kNsPerMs;
    });
}

void TexturePresenter::sleep_until(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::int64_t deadline) {
    State& s = *state_;
    constexpr std::int64_t kDayMs = 24LL * 60 * 60 * 1000;
    while (!stop.stop_requested()) {
        const std::int64_t remaining = deadline - steady_now();
        if (remaining <= 0) return;
        const std::int64_t ms = std::min((remaining + kNsPerMs - 1) / kNsPerMs, kDayMs);
        // Notifications only make it look at the clock again.
        s.wake.wait_for(lock, stop, std::chrono::milliseconds(ms), [&] { return steady_now() >= deadline; });
    }
}

void TexturePresenter::publish(std::int64_t now) {
    State& s = *state_;
    std::unique_lock lock(s.mutex);
    const std::optional<PresentationChoice> choice = choose_presentation(s, now);
    if (!choice) return;
    lock.unlock();
    const std::int64_t start = steady_now();

    std::shared_ptr<PublishedFrame> synthesized;
    if (choice->first) {
        if (choice->interpolator == nullptr) {
            if (make_interpolator(s, *choice)) (void)registrar_.mark_texture_frame_available(texture_id_);
            return;
        }
        synthesized = synthesize(s, *choice);
    }

    lock.lock();
    if (!install_presentation(s, *choice, std::move(synthesized), now, start)) return;
    lock.unlock();
    if (!registrar_.mark_texture_frame_available(texture_id_))
        throw std::runtime_error("UI rejected prepared presentation frame");
}

}  // namespace remote::viewer
