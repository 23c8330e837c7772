// test-labels: unit
#include "toolkit/texture_registrar.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPalette>
#include <QPixmap>

#include "toolkit/qt_test_support.hpp"
#include "toolkit/texture_view.hpp"

namespace toolkit {
namespace {

// A texture whose every callback hands out a new buffer of one colour and
// counts how often each buffer is released.
class CountingTexture {
public:
    CountingTexture() {
        record.copy_pixel_buffer = [this](std::size_t width, std::size_t height) -> const PixelBuffer* {
            std::lock_guard lock(mutex);
            requested = {width, height};
            ++callbacks;
            if (hand_out_nothing) return nullptr;
            auto buffer = std::make_unique<Buffer>();
            buffer->owner = this;
            buffer->pixels.assign(frame_width * frame_height * 4, 0);
            for (std::size_t i = 0; i < frame_width * frame_height; ++i) {
                buffer->pixels[4 * i + 0] = colour.red;
                buffer->pixels[4 * i + 1] = colour.green;
                buffer->pixels[4 * i + 2] = colour.blue;
                buffer->pixels[4 * i + 3] = 255;
            }
            descriptor = {buffer->pixels.data(), frame_width, frame_height, &CountingTexture::release,
                          buffer.get()};
            releases[buffer.get()] = 0;
            live.push_back(std::move(buffer));
            return &descriptor;
        };
    }

    struct Rgb {
        std::uint8_t red, green, blue;
    };

    void set_colour(Rgb value) {
        std::lock_guard lock(mutex);
        colour = value;
    }

    int callback_count() {
        std::lock_guard lock(mutex);
        return callbacks;
    }

    // Every buffer handed out was released exactly once.
    bool each_released_once() {
        std::lock_guard lock(mutex);
        for (const auto& [buffer, count] : releases) {
            if (count != 1) return false;
        }
        return releases.size() == static_cast<std::size_t>(hand_out_nothing ? releases.size() : callbacks);
    }

    // Buffers handed out and not released yet; -1 once one was released twice.
    int unreleased() {
        std::lock_guard lock(mutex);
        int held = 0;
        for (const auto& [buffer, count] : releases) {
            if (count > 1) return -1;
            held += count == 0 ? 1 : 0;
        }
        return held;
    }

    std::size_t handed_out() {
        std::lock_guard lock(mutex);
        return releases.size();
    }

    PixelBufferTexture record;
    std::size_t frame_width = 4;
    std::size_t frame_height = 2;
    bool hand_out_nothing = false;
    std::pair<std::size_t, std::size_t> requested{0, 0};

private:
    struct Buffer {
        CountingTexture* owner;
        std::vector<std::uint8_t> pixels;
    };

    static void release(void* context) {
        auto* buffer = static_cast<Buffer*>(context);
        std::lock_guard lock(buffer->owner->mutex);
        buffer->owner->releases[buffer] += 1;
    }

    std::mutex mutex;
    Rgb colour{255, 0, 0};
    int callbacks = 0;
    PixelBuffer descriptor;
    std::map<Buffer*, int> releases;
    std::vector<std::unique_ptr<Buffer>> live;
};

QColor centre_colour(QWidget& view) {
    QImage shot = view.grab().toImage();
    return shot.pixelColor(shot.width() / 2, shot.height() / 2);
}

class TextureRegistrarTest : public ::testing::Test {
protected:
    QApplication& app_ = testing::application();
    RasterTextureRegistrar registrar;
};

TEST_F(TextureRegistrarTest, FramesReachTheViewAndEveryBufferIsReleasedOnce) {
    CountingTexture texture;
    std::int64_t id = registrar.register_texture(&texture.record);
    ASSERT_GT(id, 0);

    TextureView view(registrar);
    view.resize(40, 20);
    view.set_texture(id);
    view.show();

    const std::vector<CountingTexture::Rgb> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    std::uint64_t last_serial = 0;
    for (const auto& colour : colours) {
        texture.set_colour(colour);
        ASSERT_TRUE(registrar.mark_texture_frame_available(id));
        ASSERT_TRUE(testing::run_until([&] { return view.painted_serial() > last_serial; }));
        last_serial = view.painted_serial();
        EXPECT_EQ(centre_colour(view), QColor(colour.red, colour.green, colour.blue));
    }
    EXPECT_EQ(texture.callback_count(), 3);
    // Buffers are shown in place: only the one on screen is still held.
    EXPECT_EQ(texture.unreleased(), 1);
    EXPECT_EQ(texture.requested, (std::pair<std::size_t, std::size_t>{40, 20}));

    bool completed = false;
    registrar.unregister_texture(id, [&] { completed = true; });
    ASSERT_TRUE(testing::run_until([&] { return completed; }));
    EXPECT_TRUE(texture.each_released_once());
    EXPECT_FALSE(registrar.mark_texture_frame_available(id));
}

TEST_F(TextureRegistrarTest, AnnouncementsFromAnotherThreadCoalesceAndKeepReleasesBalanced) {
    CountingTexture texture;
    std::int64_t id = registrar.register_texture(&texture.record);
    TextureView view(registrar);
    view.resize(8, 8);
    view.set_texture(id);
    view.show();

    std::thread announcer([&] {
        for (int i = 0; i < 500; ++i) ASSERT_TRUE(registrar.mark_texture_frame_available(id));
    });
    announcer.join();
    ASSERT_TRUE(testing::run_until([&] { return view.painted_serial() > 0; }));

    std::atomic<int> completions = 0;
    registrar.unregister_texture(id, [&] { completions += 1; });
    ASSERT_TRUE(testing::run_until([&] { return completions.load() > 0; }));
    int callbacks_at_completion = texture.callback_count();
    testing::drain_events();
    EXPECT_EQ(completions.load(), 1);
    EXPECT_EQ(texture.callback_count(), callbacks_at_completion);
    EXPECT_GE(texture.callback_count(), 1);
    EXPECT_LE(texture.callback_count(), 500);
    EXPECT_TRUE(texture.each_released_once());
    EXPECT_EQ(texture.handed_out(), static_cast<std::size_t>(texture.callback_count()));
}

TEST_F(TextureRegistrarTest, RefusalsAndEmptyCallbacks) {
    EXPECT_EQ(registrar.register_texture(nullptr), -1);
    PixelBufferTexture empty;
    EXPECT_EQ(registrar.register_texture(&empty), -1);
    EXPECT_FALSE(registrar.mark_texture_frame_available(12345));
    EXPECT_EQ(registrar.frames(12345), nullptr);

    int completions = 0;
    registrar.unregister_texture(12345, [&] { ++completions; });
    EXPECT_EQ(completions, 1) << "an unknown id completes at once";

    CountingTexture nothing;
    nothing.hand_out_nothing = true;
    std::int64_t id = registrar.register_texture(&nothing.record);
    ASSERT_TRUE(registrar.mark_texture_frame_available(id));
    ASSERT_TRUE(testing::run_until([&] { return nothing.callback_count() == 1; }));
    EXPECT_EQ(registrar.frames(id)->serial(), 0u);

    // A descriptor that cannot be copied is still released.
    CountingTexture oversized;
    oversized.frame_width = 100000;
    oversized.frame_height = 1;
    std::int64_t big = registrar.register_texture(&oversized.record);
    ASSERT_TRUE(registrar.mark_texture_frame_available(big));
    ASSERT_TRUE(testing::run_until([&] { return oversized.each_released_once() && oversized.handed_out() == 1; }));
    EXPECT_EQ(registrar.frames(big)->serial(), 0u);

    std::atomic<int> done = 0;
    registrar.unregister_texture(id, [&] { done += 1; });
    registrar.unregister_texture(big, [&] { done += 1; });
    ASSERT_TRUE(testing::run_until([&] { return done.load() == 2; }));
}

TEST_F(TextureRegistrarTest, OnlyAnOpaqueFrameHidesWhatLiesBeneathTheView) {
    // A red parent; the view covers its left half and shows a 2 x 1 texture
    // whose alpha is 0 or 255.
    struct Frame {
        std::uint8_t pixels[8] = {0, 0, 255, 0, 0, 0, 255, 0};
        PixelBuffer descriptor{pixels, 2, 1, nullptr, nullptr};
        PixelBufferTexture record{[this](std::size_t, std::size_t) { return &descriptor; }};
    } source;
    std::int64_t id = registrar.register_texture(&source.record);
    QWidget parent;
    parent.resize(40, 10);
    QPalette red = parent.palette();
    red.setColor(QPalette::Window, QColor(255, 0, 0));
    parent.setPalette(red);
    parent.setAutoFillBackground(true);
    TextureView view(registrar, &parent);
    view.setGeometry(0, 0, 20, 10);
    view.set_texture(id);
    parent.show();

    struct Case {
        const char* name;
        std::uint8_t alpha;
        bool opaque;
        QColor seen;
    };
    const Case cases[] = {
        {"transparent, not promised opaque", 0, false, QColor(255, 0, 0)},
        {"opaque pixels, promised opaque", 255, true, QColor(0, 0, 255)},
        {"transparent again", 0, false, QColor(255, 0, 0)},
    };
    std::uint64_t serial = 0;
    for (const Case& c : cases) {
        source.pixels[3] = source.pixels[7] = c.alpha;
        source.descriptor.opaque = c.opaque;
        ASSERT_TRUE(registrar.mark_texture_frame_available(id));
        ASSERT_TRUE(testing::run_until([&] { return view.painted_serial() > serial; })) << c.name;
        serial = view.painted_serial();
        // A paint queued earlier can show the new frame before the registrar's
        // queued update marks the view: wait for that update.
        EXPECT_TRUE(testing::run_until([&] { return view.testAttribute(Qt::WA_OpaquePaintEvent) == c.opaque; }))
            << c.name;
        const QImage shot = parent.grab().toImage();
        EXPECT_EQ(shot.pixelColor(10, 5), c.seen) << c.name;
        EXPECT_EQ(shot.pixelColor(30, 5), QColor(255, 0, 0)) << c.name;
    }

    std::atomic<bool> done = false;
    registrar.unregister_texture(id, [&] { done = true; });
    ASSERT_TRUE(testing::run_until([&] { return done.load(); }));
    testing::drain_events();
    EXPECT_FALSE(view.testAttribute(Qt::WA_OpaquePaintEvent)) << "no frame hides anything";
}

TEST_F(TextureRegistrarTest, ScalesWithOrWithoutSmoothing) {
    // 2 x 1 texture: black, white; shown 40 x 10.
    struct TwoPixels {
        std::uint8_t pixels[8] = {0, 0, 0, 255, 255, 255, 255, 255};
        PixelBuffer descriptor{pixels, 2, 1, nullptr, nullptr};
        PixelBufferTexture record{[this](std::size_t, std::size_t) { return &descriptor; }};
    } source;
    std::int64_t id = registrar.register_texture(&source.record);
    TextureView view(registrar);
    view.resize(40, 10);
    view.set_texture(id);
    view.set_smooth(false);
    view.show();
    ASSERT_TRUE(registrar.mark_texture_frame_available(id));
    ASSERT_TRUE(testing::run_until([&] { return view.painted_serial() == 1; }));

    QImage sharp = view.grab().toImage();
    EXPECT_EQ(sharp.pixelColor(0, 5), QColor(0, 0, 0));
    EXPECT_EQ(sharp.pixelColor(19, 5), QColor(0, 0, 0));
    EXPECT_EQ(sharp.pixelColor(20, 5), QColor(255, 255, 255));
    EXPECT_EQ(sharp.pixelColor(39, 5), QColor(255, 255, 255));

    view.set_smooth(true);
    QImage smooth = view.grab().toImage();
    int grey = smooth.pixelColor(20, 5).red();
    EXPECT_GT(grey, 0);
    EXPECT_LT(grey, 255);

    std::atomic<bool> done = false;
    registrar.unregister_texture(id, [&] { done = true; });
    ASSERT_TRUE(testing::run_until([&] { return done.load(); }));
    // The texture is gone: the view no longer shows its frame.
    testing::drain_events();
    EXPECT_NE(view.grab().toImage().pixelColor(39, 5), QColor(255, 255, 255));
}

}  // namespace
}  // namespace toolkit
