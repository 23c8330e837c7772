#pragma once
// Pixel-buffer textures: native code registers a texture and announces new
// frames; the raster thread takes each announced frame's pixel buffer, makes
// it the texture's current frame and asks the GUI thread to repaint the views
// that show the texture (TextureView). A buffer with a release callback is
// shown in place and released once no frame and no paint refers to it any
// more; a buffer without one is copied into the texture's double buffer.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include <QImage>

class QObject;
class QWidget;

namespace toolkit {

// One frame handed out by a texture: RGBA bytes, rows top to bottom without
// padding. The toolkit calls release_callback(release_context) once it no
// longer reads the pixels. `opaque` promises that every alpha is 255: views
// then paint nothing beneath the frame.
struct PixelBuffer {
    const std::uint8_t* buffer = nullptr;
    std::size_t width = 0;
    std::size_t height = 0;
    void (*release_callback)(void* release_context) = nullptr;
    void* release_context = nullptr;
    bool opaque = false;
};

// The texture record. copy_pixel_buffer runs on the raster thread with the
// size the views would like (0 x 0 when unknown) and returns the frame to show
// or null when there is none; the descriptor must stay valid until the next
// call. The record must stay valid until the unregister completion ran.
struct PixelBufferTexture {
    std::function<const PixelBuffer*(std::size_t width, std::size_t height)> copy_pixel_buffer;
};

// The double buffer of one texture, shared by the raster thread and the views.
class TextureFrames {
public:
    // The latest complete frame (null image when none); any thread.
    QImage front() const;
    // Counts stored frames; 0 before the first.
    std::uint64_t serial() const;
    // The latest frame together with its serial.
    std::pair<QImage, std::uint64_t> snapshot() const;
    // The same, and whether that frame was handed out as opaque.
    std::pair<QImage, std::uint64_t> snapshot(bool& opaque) const;
    // Whether the latest frame was handed out as opaque; false when none.
    bool opaque() const;

    // Raster thread: makes the frame the current one and takes over its
    // release. A descriptor with a release callback is shown in place and
    // released (on whichever thread drops the last reference) once it is no
    // longer current and no paint uses it; one without is copied into the
    // back buffer, which is then swapped. Returns false (and keeps the old
    // frame) for an unusable descriptor, which is released at once.
    bool store(const PixelBuffer& frame);
    // Drops the frame (the texture is gone).
    void clear();

    // GUI thread: the views that show this texture. update_views marks each
    // view opaque exactly while the latest frame is (so that nothing beneath
    // it is painted first) and repaints it at once.
    void add_view(QWidget* view);
    void remove_view(QWidget* view);
    void update_views();
    void set_requested_size(std::size_t width, std::size_t height);
    std::pair<std::size_t, std::size_t> requested_size() const;

    // Raster thread: true when a repaint request is not yet queued.
    bool begin_repaint_request() { return !repaint_queued_.exchange(true); }

private:
    mutable std::mutex mutex_;
    QImage front_;
    QImage back_;  // copies of buffers without release; only the raster thread touches it
    bool front_copied_ = false;  // front_ is a copy, not a wrapped buffer; raster thread only
    std::uint64_t serial_ = 0;
    bool front_opaque_ = false;
    std::vector<QWidget*> views_;  // GUI thread only
    std::atomic<std::size_t> requested_width_{0};
    std::atomic<std::size_t> requested_height_{0};
    std::atomic<bool> repaint_queued_{false};
};

class TextureRegistrar {
public:
    virtual ~TextureRegistrar() = default;

    // Registers a pixel-buffer texture; returns its id (1, 2, ...), or -1 when
    // the texture is unusable.
    virtual std::int64_t register_texture(PixelBufferTexture* texture) = 0;

    // Announces a new frame; any thread, never waits for the raster thread.
    // False when the id is not registered.
    virtual bool mark_texture_frame_available(std::int64_t id) = 0;

    // Unregisters the texture. The completion runs exactly once, on the raster
    // thread, after the last use of the texture record (at once on the calling
    // thread for an id that is not registered).
    virtual void unregister_texture(std::int64_t id, std::function<void()> completion) = 0;

    // The double buffer of a registered texture; null for an unknown id.
    virtual std::shared_ptr<TextureFrames> frames(std::int64_t id) = 0;
};

class RasterTextureRegistrar final : public TextureRegistrar {
public:
    // Build on the GUI thread (a QCoreApplication must exist); starts the
    // raster thread.
    RasterTextureRegistrar();
    ~RasterTextureRegistrar() override;

    std::int64_t register_texture(PixelBufferTexture* texture) override;
    bool mark_texture_frame_available(std::int64_t id) override;
    void unregister_texture(std::int64_t id, std::function<void()> completion) override;
    std::shared_ptr<TextureFrames> frames(std::int64_t id) override;

private:
    struct Entry {
        PixelBufferTexture* texture;
        std::shared_ptr<TextureFrames> frames;
    };

    void run(std::stop_token stop);
    void raster(const Entry& entry);
    void request_repaint(const std::shared_ptr<TextureFrames>& frames);

    QObject* context_;  // GUI-thread target of repaint requests

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::map<std::int64_t, Entry> entries_;
    std::set<std::int64_t> pending_;
    std::vector<std::pair<std::shared_ptr<TextureFrames>, std::function<void()>>> completions_;
    std::int64_t next_id_ = 1;

    std::jthread raster_thread_;  // last: stops and joins first
};

}  // namespace toolkit
