#include "app/viewer/remote_viewport.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QWindow>

#include "app/viewer/remote_cursor.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/texture_view.hpp"

namespace app {

std::size_t RemoteViewportGeometry::hash() const noexcept {
    std::size_t seed = std::hash<bool>{}(visible);
    for (const double value : {left, top, right, bottom}) {
        seed ^= std::hash<double>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

toolkit::EncodableMap RemoteViewportGeometry::toMessage() const {
    return toolkit::EncodableMap{{contract::lan::key::kLeft, left},
                                 {contract::lan::key::kTop, top},
                                 {contract::lan::key::kWidth, right - left},
                                 {contract::lan::key::kHeight, bottom - top},
                                 {contract::lan::key::kVisible, visible}};
}

RemoteVideoBox::RemoteVideoBox(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("remoteViewport"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#remoteViewport { background: #000000; }"));
}

bool RemoteVideoBox::event(QEvent* event) {
    if (event->type() == QEvent::NativeGesture) {
        const auto* gesture = static_cast<QNativeGestureEvent*>(event);
        // Wheel events (libinput's two-finger scrolling among them) are the
        // input collector's; only the native touchpad pan comes here.
        if (gesture->gestureType() == Qt::PanNativeGesture) {
            const QPointF delta = gesture->delta();
            if (trackpad && (delta.x() != 0.0 || delta.y() != 0.0)) trackpad(delta);
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

void RemoteVideoBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton) {
        pressed_ = event->position();
        dragged_ = false;
        // A click that resumes input takes the keyboard focus from the
        // toolbar: a key that reaches the app before input is armed acts on
        // no toolbar control.
        if (tap) setFocus(Qt::MouseFocusReason);
    }
    event->accept();
}

void RemoteVideoBox::mouseMoveEvent(QMouseEvent* event) {
    if (pressed_ && (event->position() - *pressed_).manhattanLength() > QApplication::startDragDistance()) {
        dragged_ = true;
    }
    event->accept();
}

void RemoteVideoBox::mouseReleaseEvent(QMouseEvent* event) {
    const bool wasPressed = pressed_.has_value() && event->button() == Qt::LeftButton;
    if (wasPressed) pressed_.reset();
    event->accept();
    if (!wasPressed || dragged_ || !rect().contains(event->position().toPoint())) return;
    if (tap) {
        const auto call = tap;
        call();
    }
}

RemoteViewport::RemoteViewport(const ViewerServices& services, QWidget* measuringArea, QWidget* parent)
    : QWidget(parent), services_(services), area_(measuringArea) {
    setObjectName(QStringLiteral("remoteViewportArea"));
    setAttribute(Qt::WA_StyledBackground, true);
    setStyleSheet(QStringLiteral("QWidget#remoteViewportArea { background: #000000; }"));
    placeholder_ = new QLabel(QString::fromUtf8(kViewportPlaceholderText), this);
    placeholder_->setObjectName(QStringLiteral("viewportPlaceholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setStyleSheet(QStringLiteral("color: #a6abb4;"));
    box_ = new RemoteVideoBox(this);
    box_->hide();
    if (services_.host != nullptr) {
        video_ = new toolkit::TextureView(services_.host->texture_registrar(), box_);
        video_->setObjectName(QStringLiteral("remoteVideo"));
        video_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
        video_->set_texture(-1);
    }
}

RemoteViewport::~RemoteViewport() {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
}

QWidget* RemoteViewport::engineView() const {
    if (services_.host != nullptr) return services_.host->root_parent();
    return window();
}

void RemoteViewport::configure(RemoteViewportConfig config) {
    const bool sizeChanged = config.videoWidth != config_.videoWidth || config.videoHeight != config_.videoHeight ||
                             config.upscale != config_.upscale;
    config_ = std::move(config);
    box_->tap = config_.tap;
    box_->trackpad = config_.trackpad;
    const bool textured = config_.texture.has_value();
    if (video_ != nullptr) {
        const std::int64_t id = textured ? *config_.texture : -1;
        if (video_->texture() != id) video_->set_texture(id);
        if (video_->smooth() != config_.smooth) video_->set_smooth(config_.smooth);
    }
    placeholder_->setVisible(!textured);
    box_->setVisible(textured);

    const bool wantCursor = textured && config_.showCursor && services_.messenger != nullptr && services_.clock;
    if (wantCursor && cursor_ == nullptr) {
        cursor_ = new RemoteCursor(services_, box_);
        cursor_->setGeometry(box_->rect());
        cursor_->show();
    } else if (!wantCursor && cursor_ != nullptr) {
        delete cursor_;
        cursor_ = nullptr;
    }
    const bool wantBadge = textured && config_.showPerformance;
    if (wantBadge && badge_ == nullptr) {
        badge_ = new PerformanceOverlayBadge(box_);
        badge_->move(8, 8);
        badge_->show();
    } else if (!wantBadge && badge_ != nullptr) {
        delete badge_;
        badge_ = nullptr;
    }
    if (badge_ != nullptr) {
        badge_->setValues(config_.performance);
        badge_->raise();
    }
    layoutBox();
    if (sizeChanged) {
        layoutChanging();
    } else {
        scheduleMeasurement();
    }
}

void RemoteViewport::layoutBox() {
    placeholder_->setGeometry(rect());
    if (!config_.texture || config_.videoWidth <= 0 || config_.videoHeight <= 0) {
        box_->setGeometry(0, 0, 0, 0);
        return;
    }
    double maxWidth = width();
    double maxHeight = height();
    if (!config_.upscale) {
        const double ratio = devicePixelRatioF();
        maxWidth = std::min(maxWidth, config_.videoWidth / ratio);
        maxHeight = std::min(maxHeight, config_.videoHeight / ratio);
    }
    const double aspect = config_.videoWidth / config_.videoHeight;
    double boxWidth = maxWidth;
    double boxHeight = boxWidth / aspect;
    if (boxHeight > maxHeight) {
        boxHeight = maxHeight;
        boxWidth = boxHeight * aspect;
    }
    // Whole logical pixels, never larger than allowed.
    const int w = std::max(0, static_cast<int>(std::floor(boxWidth + 1e-9)));
    const int h = std::max(0, static_cast<int>(std::floor(boxHeight + 1e-9)));
    box_->setGeometry((width() - w) / 2, (height() - h) / 2, w, h);
    if (video_ != nullptr) video_->setGeometry(box_->rect());
    if (cursor_ != nullptr) cursor_->setGeometry(box_->rect());
}

void RemoteViewport::resizeEvent(QResizeEvent*) {
    layoutBox();
    scheduleMeasurement();
}

void RemoteViewport::showEvent(QShowEvent*) {
    watchWindow();
    scheduleMeasurement();
}

void RemoteViewport::watchWindow() {
    QWidget* top = window();
    if (top == watchedWindow_) return;
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    disconnect(screenConnection_);
    watchedWindow_ = top;
    top->installEventFilter(this);
    ratio_ = devicePixelRatioF();
    if (QWindow* handle = top->windowHandle()) {
        screenConnection_ = connect(handle, &QWindow::screenChanged, this, [this] { layoutChanging(); });
    }
}

bool RemoteViewport::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_) {
        switch (event->type()) {
        case QEvent::Resize:
        case QEvent::Move:
        case QEvent::ScreenChangeInternal: layoutChanging(); break;
        default: break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void RemoteViewport::layoutChanging() {
    RemoteViewportGeometry hidden = last_.value_or(RemoteViewportGeometry{});
    hidden.visible = false;
    emitGeometry(hidden);
    scheduleMeasurement();
}

void RemoteViewport::scheduleMeasurement() {
    if (measurementScheduled_) return;
    measurementScheduled_ = true;
    afterNextFrame(services_, this, [this] {
        measurementScheduled_ = false;
        measure();
    });
}

void RemoteViewport::measure() {
    QWidget* view = engineView();
    if (!config_.texture || area_ == nullptr || view == nullptr || !box_->isVisible()) {
        emitGeometry(RemoteViewportGeometry{});
        return;
    }
    // A pixel-ratio change may not have reached the box's size yet.
    if (devicePixelRatioF() != ratio_) {
        ratio_ = devicePixelRatioF();
        layoutBox();
    }
    const QPointF videoTopLeft = box_->mapTo(view, QPointF(0, 0));
    const QRectF video(videoTopLeft, QSizeF(box_->size()));
    const QRectF area(area_->mapTo(view, QPointF(0, 0)), QSizeF(area_->size()));
    const bool visible = video.width() > 0 && video.height() > 0 && video.left() >= area.left() &&
                         video.top() >= area.top() && video.right() <= area.right() && video.bottom() <= area.bottom();
    const double r = devicePixelRatioF();
    RemoteViewportGeometry geometry;
    geometry.left = video.left() * r;
    geometry.top = video.top() * r;
    geometry.right = video.width() * r + video.left() * r;
    geometry.bottom = video.height() * r + video.top() * r;
    geometry.visible = visible;
    emitGeometry(geometry);
}

void RemoteViewport::emitGeometry(const RemoteViewportGeometry& geometry) {
    if (last_ == geometry) return;
    last_ = geometry;
    if (config_.viewportChanged) {
        const auto report = config_.viewportChanged;
        report(geometry);
    }
}

}  // namespace app
