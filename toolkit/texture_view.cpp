#include "toolkit/texture_view.hpp"

#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

namespace toolkit {

TextureView::TextureView(TextureRegistrar& registrar, QWidget* parent) : QWidget(parent), registrar_(registrar) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

TextureView::~TextureView() { detach(); }

void TextureView::detach() {
    if (frames_) frames_->remove_view(this);
    frames_.reset();
}

void TextureView::set_texture(std::int64_t id) {
    if (id == texture_id_ && (frames_ || id < 0)) return;
    detach();
    texture_id_ = id;
    if (id >= 0) frames_ = registrar_.frames(id);
    // What lies beneath is painted unless an opaque frame covers it.
    setAttribute(Qt::WA_OpaquePaintEvent, frames_ && frames_->opaque());
    if (frames_) {
        frames_->add_view(this);
        frames_->set_requested_size(static_cast<std::size_t>(std::max(width(), 0)),
                                    static_cast<std::size_t>(std::max(height(), 0)));
    }
    update();
}

void TextureView::set_smooth(bool smooth) {
    if (smooth == smooth_) return;
    smooth_ = smooth;
    update();
}

void TextureView::paintEvent(QPaintEvent*) {
    if (!frames_) return;
    bool opaque = false;
    auto [frame, serial] = frames_->snapshot(opaque);
    if (frame.isNull()) return;
    QPainter painter(this);
    if (opaque) {
        // Every alpha is 255: copying is blending, only cheaper.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
    } else if (testAttribute(Qt::WA_OpaquePaintEvent)) {
        // Marked opaque for an earlier frame while this one may show what
        // lies beneath: the background stands in for it.
        painter.fillRect(rect(), palette().window());
    }
    painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth_);
    painter.drawImage(rect(), frame);
    painted_serial_ = serial;
    ++frame_paints_;
}

void TextureView::resizeEvent(QResizeEvent* event) {
    if (frames_) {
        frames_->set_requested_size(static_cast<std::size_t>(event->size().width()),
                                    static_cast<std::size_t>(event->size().height()));
    }
    QWidget::resizeEvent(event);
}

}  // namespace toolkit
