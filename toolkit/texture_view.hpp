#pragma once
// A widget that shows the frames of one pixel-buffer texture, scaled to the
// widget's rectangle, with smooth (filtered) or nearest-pixel scaling.

#include <cstdint>
#include <memory>

#include <QWidget>

#include "toolkit/texture_registrar.hpp"

namespace toolkit {

class TextureView : public QWidget {
public:
    // The registrar must outlive the view.
    explicit TextureView(TextureRegistrar& registrar, QWidget* parent = nullptr);
    ~TextureView() override;

    // Shows the texture with this id; -1 (or an unknown id) shows nothing.
    void set_texture(std::int64_t id);
    std::int64_t texture() const noexcept { return texture_id_; }

    void set_smooth(bool smooth);
    bool smooth() const noexcept { return smooth_; }

    // Serial of the frame painted last (0 when none) and how many paints
    // showed a frame.
    std::uint64_t painted_serial() const noexcept { return painted_serial_; }
    std::uint64_t frame_paints() const noexcept { return frame_paints_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void detach();

    TextureRegistrar& registrar_;
    std::int64_t texture_id_ = -1;
    std::shared_ptr<TextureFrames> frames_;
    bool smooth_ = true;
    std::uint64_t painted_serial_ = 0;
    std::uint64_t frame_paints_ = 0;
};

}  // namespace toolkit
