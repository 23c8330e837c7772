#pragma once
// An engine host whose frames the test draws: the app's root goes into a
// 1280x900 window, the channels are a FakeRunner's (channels-only mode), the
// texture registrar is a real one, and next-frame callbacks and frame-timing
// batches are delivered only when the test calls frame() or timings(), with
// the time stamps it chooses. For screens that measure frames.
// Not part of the app library.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <QImage>
#include <QWidget>

#include "toolkit/binary_messenger.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/qt_test_support.hpp"
#include "toolkit/texture_registrar.hpp"

namespace app::testing {

class FakeHost final : public toolkit::AppHost {
public:
    FakeHost(std::vector<std::string> arguments, toolkit::BinaryMessenger& messenger)
        : arguments_(std::move(arguments)), messenger_(messenger) {
        toolkit::testing::application();
        registrar_ = std::make_unique<toolkit::RasterTextureRegistrar>();
        window_ = new QWidget();
        window_->setObjectName(QStringLiteral("fakeHostWindow"));
        window_->resize(1280, 900);
    }
    ~FakeHost() {
        // The app's widgets go before the registrar and the channels.
        delete window_;
        if (texture_id_ > 0) registrar_->unregister_texture(texture_id_, [] {});
        registrar_.reset();
    }
    FakeHost(const FakeHost&) = delete;
    FakeHost& operator=(const FakeHost&) = delete;

    const std::vector<std::string>& arguments() const override { return arguments_; }
    toolkit::BinaryMessenger& messenger() override { return messenger_; }
    toolkit::TextureRegistrar& texture_registrar() override { return *registrar_; }
    QWidget* root_parent() override { return window_; }
    void set_root_view(QWidget* root) override {
        root->setParent(window_);
        root->setGeometry(0, 0, window_->width(), window_->height());
        root->show();
        window_->show();
    }
    void add_next_frame_callback(toolkit::NextFrameCallback callback) override {
        next_frame_.push_back(std::move(callback));
    }
    int add_frame_timings_callback(toolkit::FrameTimingsCallback callback) override {
        const int id = next_id_++;
        timings_.emplace(id, std::move(callback));
        return id;
    }
    void remove_frame_timings_callback(int id) override { timings_.erase(id); }

    QWidget* window() const noexcept { return window_; }

    // A frame drawn whose build began at `build_start_us`: the waiting
    // next-frame callbacks run with it.
    void frame(std::int64_t build_start_us) {
        auto callbacks = std::exchange(next_frame_, {});
        for (const auto& callback : callbacks) callback(build_start_us);
    }
    std::size_t waitingForFrame() const noexcept { return next_frame_.size(); }

    // Hands a batch of frame timings to every registered callback.
    void timings(const std::vector<toolkit::FrameTiming>& frames) {
        auto callbacks = timings_;
        for (const auto& [id, callback] : callbacks) {
            if (timings_.contains(id)) callback(frames);
        }
    }
    std::size_t timingCallbacks() const noexcept { return timings_.size(); }

    // Registers a texture whose every frame is `image` and announces one
    // frame; returns its id.
    std::int64_t publishTexture(const QImage& image) {
        pixels_ = image.convertToFormat(QImage::Format_RGBA8888);
        buffer_ = toolkit::PixelBuffer{pixels_.constBits(), static_cast<std::size_t>(pixels_.width()),
                                       static_cast<std::size_t>(pixels_.height()), nullptr, nullptr};
        texture_ = std::make_unique<toolkit::PixelBufferTexture>(toolkit::PixelBufferTexture{
            [this](std::size_t, std::size_t) -> const toolkit::PixelBuffer* { return &buffer_; }});
        texture_id_ = registrar_->register_texture(texture_.get());
        registrar_->mark_texture_frame_available(texture_id_);
        return texture_id_;
    }

private:
    std::vector<std::string> arguments_;
    toolkit::BinaryMessenger& messenger_;
    std::unique_ptr<toolkit::RasterTextureRegistrar> registrar_;
    QWidget* window_;
    std::vector<toolkit::NextFrameCallback> next_frame_;
    std::map<int, toolkit::FrameTimingsCallback> timings_;
    int next_id_ = 1;
    QImage pixels_;
    toolkit::PixelBuffer buffer_;
    std::unique_ptr<toolkit::PixelBufferTexture> texture_;
    std::int64_t texture_id_ = -1;
};

}  // namespace app::testing
