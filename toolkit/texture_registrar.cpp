#include "toolkit/texture_registrar.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>


#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QWidget>
#include <QtGlobal>

namespace toolkit {

namespace {
// QImage keeps its sizes in int; stay well inside them.
constexpr std::size_t kMaxSide = 16384;
}  // namespace

QImage TextureFrames::front() const {
    std::lock_guard lock(mutex_);
    return front_;
}

std::uint64_t TextureFrames::serial() const {
    std::lock_guard lock(mutex_);
    return serial_;
}

std::pair<QImage, std::uint64_t> TextureFrames::snapshot() const {
    std::lock_guard lock(mutex_);
    return {front_, serial_};
}

std::pair<QImage, std::uint64_t> TextureFrames::snapshot(bool& opaque) const {
    std::lock_guard lock(mutex_);
    opaque = front_opaque_;
    return {front_, serial_};
}

bool TextureFrames::opaque() const {
    std::lock_guard lock(mutex_);
    return front_opaque_;
}

bool TextureFrames::store(const PixelBuffer& frame) {
    const auto release_now = [&frame] {
        if (frame.release_callback != nullptr) frame.release_callback(frame.release_context);
    };
    if (frame.buffer == nullptr || frame.width == 0 || frame.height == 0 || frame.width > kMaxSide ||
        frame.height > kMaxSide) {
        release_now();
        return false;
    }
    const int width = static_cast<int>(frame.width);
    const int height = static_cast<int>(frame.height);
    QImage shown;
    const bool wrapped = frame.release_callback != nullptr;
    if (wrapped) {
        // Read-only wrap: Qt never writes through it, and the buffer goes back
        // to its owner when the last copy of the image is gone.
        shown = QImage(frame.buffer, width, height, width * 4, QImage::Format_RGBA8888, frame.release_callback,
                       frame.release_context);
        if (shown.isNull()) {  // nothing was made, so nothing will release it
            release_now();
            return false;
        }
    } else {
        // A back buffer still shared with a painter's copy is replaced, not detached.
        if (back_.isNull() || back_.width() != width || back_.height() != height || !back_.isDetached()) {
            back_ = QImage(width, height, QImage::Format_RGBA8888);
            if (back_.isNull()) return false;
        }
        const std::size_t row_bytes = frame.width * 4;
        for (int row = 0; row < height; ++row) {
            std::memcpy(back_.scanLine(row), frame.buffer + static_cast<std::size_t>(row) * row_bytes, row_bytes);
        }
        shown = std::exchange(back_, QImage());
    }
    const bool previous_copied = front_copied_;
    {
        std::lock_guard lock(mutex_);
        std::swap(front_, shown);
        front_opaque_ = frame.opaque;
        ++serial_;
    }
    front_copied_ = !wrapped;
    // `shown` now holds the previous frame: a copy becomes the next back
    // buffer; a wrapped buffer is released here unless a paint still holds it.
    if (previous_copied && back_.isNull()) back_ = std::move(shown);
    return true;
}

void TextureFrames::clear() {
    QImage dropped_front;  // released outside the lock: a release callback may run
    QImage dropped_back;
    std::lock_guard lock(mutex_);
    std::swap(front_, dropped_front);
    std::swap(back_, dropped_back);
    front_opaque_ = false;
    front_copied_ = false;
}

void TextureFrames::add_view(QWidget* view) {
    if (std::find(views_.begin(), views_.end(), view) == views_.end()) views_.push_back(view);
}

void TextureFrames::remove_view(QWidget* view) { std::erase(views_, view); }

void TextureFrames::update_views() {
    repaint_queued_.store(false);
    const bool covered = opaque();
    // Painted and flushed at once: a posted update would wait for another
    // pass of the event loop.
    for (QWidget* view : views_) {
        view->setAttribute(Qt::WA_OpaquePaintEvent, covered);
        view->repaint();
    }
}

void TextureFrames::set_requested_size(std::size_t width, std::size_t height) {
    requested_width_.store(width);
    requested_height_.store(height);
}

std::pair<std::size_t, std::size_t> TextureFrames::requested_size() const {
    return {requested_width_.load(), requested_height_.load()};
}

RasterTextureRegistrar::RasterTextureRegistrar() : context_(new QObject()) {
    if (QCoreApplication::instance() == nullptr) {
        delete context_;
        throw std::logic_error("The texture registrar needs a Qt application");
    }
    raster_thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

RasterTextureRegistrar::~RasterTextureRegistrar() {
    raster_thread_.request_stop();
    if (raster_thread_.joinable()) raster_thread_.join();
    // Completions the raster thread did not reach still run exactly once.
    decltype(completions_) left;
    decltype(entries_) registered;
    {
        std::lock_guard lock(mutex_);
        left.swap(completions_);
        registered.swap(entries_);
        pending_.clear();
    }
    // Cleared outside the lock: dropping a frame may run its release callback.
    for (auto& [id, entry] : registered) entry.frames->clear();
    for (auto& [frames, completion] : left) {
        frames->clear();
        if (completion) completion();
    }
    delete context_;
}

std::int64_t RasterTextureRegistrar::register_texture(PixelBufferTexture* texture) {
    if (texture == nullptr || !texture->copy_pixel_buffer) return -1;
    std::lock_guard lock(mutex_);
    std::int64_t id = next_id_++;
    entries_.emplace(id, Entry{texture, std::make_shared<TextureFrames>()});
    return id;
}

bool RasterTextureRegistrar::mark_texture_frame_available(std::int64_t id) {
    {
        std::lock_guard lock(mutex_);
        if (!entries_.contains(id)) return false;
        pending_.insert(id);
    }
    wake_.notify_one();
    return true;
}

void RasterTextureRegistrar::unregister_texture(std::int64_t id, std::function<void()> completion) {
    {
        std::unique_lock lock(mutex_);
        auto found = entries_.find(id);
        if (found != entries_.end()) {
            completions_.emplace_back(std::move(found->second.frames), std::move(completion));
            entries_.erase(found);
            pending_.erase(id);
            lock.unlock();
            wake_.notify_one();
            return;
        }
    }
    if (completion) completion();
}

std::shared_ptr<TextureFrames> RasterTextureRegistrar::frames(std::int64_t id) {
    std::lock_guard lock(mutex_);
    auto found = entries_.find(id);
    return found == entries_.end() ? nullptr : found->second.frames;
}

void RasterTextureRegistrar::run(std::stop_token stop) {
    while (true) {
        std::vector<Entry> work;
        decltype(completions_) finished;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, stop, [this] { return !pending_.empty() || !completions_.empty(); });
            if (stop.stop_requested()) return;
            for (std::int64_t id : pending_) {
                auto found = entries_.find(id);
                if (found != entries_.end()) work.push_back(found->second);
            }
            pending_.clear();
            // Completions queued so far belong to textures already out of the
            // map, so none of them is in `work`; they run after it.
            finished.swap(completions_);
        }
        for (const Entry& entry : work) raster(entry);
        for (auto& [frames, completion] : finished) {
            frames->clear();
            request_repaint(frames);
            if (!completion) continue;
            try {
                completion();
            } catch (const std::exception& error) {
                qWarning("Texture unregistration completion raised: %s", error.what());
            }
        }
    }
}

void RasterTextureRegistrar::raster(const Entry& entry) {
    auto [width, height] = entry.frames->requested_size();
    const PixelBuffer* frame = nullptr;
    try {
        frame = entry.texture->copy_pixel_buffer(width, height);
    } catch (const std::exception& error) {
        qWarning("Texture pixel-buffer callback raised: %s", error.what());
        return;
    }
    if (frame == nullptr) return;
    // Copy the descriptor: the texture may rewrite it once released.
    const PixelBuffer taken = *frame;
    if (!entry.frames->store(taken)) {
        qWarning("Texture pixel buffer refused (%zu x %zu)", taken.width, taken.height);
        return;
    }
    request_repaint(entry.frames);
}

void RasterTextureRegistrar::request_repaint(const std::shared_ptr<TextureFrames>& frames) {
    if (!frames->begin_repaint_request()) return;
    std::weak_ptr<TextureFrames> weak = frames;
    QMetaObject::invokeMethod(
        context_,
        [weak]() {
            if (auto target = weak.lock()) target->update_views();
        },
        Qt::QueuedConnection);
}

}  // namespace toolkit
