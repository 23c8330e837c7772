#include "app/viewer/remote_cursor.hpp"

#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QTimer>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/session/lan_controller.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/engine.hpp"

namespace app {

void afterNextFrame(const ViewerServices& services, QWidget* widget, std::function<void()> check) {
    QPointer<QWidget> guard(widget);
    if (services.host == nullptr) {
        QTimer::singleShot(0, widget, [check = std::move(check)] { check(); });
        return;
    }
    services.host->add_next_frame_callback([guard, check = std::move(check)](std::int64_t) {
        if (guard) check();
    });
    widget->update();
}

CursorArrow::CursorArrow(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("remoteCursorArrow"));
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    setAttribute(Qt::WA_TranslucentBackground, true);
    setFixedSize(20, 26);
}

void CursorArrow::paintEvent(QPaintEvent*) {
    static const QPainterPath path = [] {
        QPainterPath arrow;
        arrow.moveTo(1, 1);
        arrow.lineTo(17, 15);
        arrow.lineTo(10, 16);
        arrow.lineTo(14, 23);
        arrow.lineTo(10, 25);
        arrow.lineTo(6, 18);
        arrow.lineTo(1, 23);
        arrow.closeSubpath();
        return arrow;
    }();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing, true);
    painter.fillPath(path, QColor::fromRgba(0xFF58A6FF));
    painter.strokePath(path, QPen(Qt::white, 1.2));
}

RemoteCursor::RemoteCursor(const ViewerServices& services, QWidget* parent)
    : QWidget(parent),
      lan_(*services.messenger, kLanChannel),
      scope_([](const std::exception& failure) { qWarning("remote cursor: %s", failure.what()); }) {
    setObjectName(QStringLiteral("remoteCursor"));
    setAttribute(Qt::WA_TransparentForMouseEvents, true);
    arrow_ = new CursorArrow(this);
    arrow_->hide();
    errorLabel_ = new QLabel(QString::fromUtf8(kCursorErrorText), this);
    errorLabel_->setObjectName(QStringLiteral("remoteCursorError"));
    errorLabel_->setStyleSheet(QStringLiteral("color: #ffa040; font-size: 11px;"));
    errorLabel_->adjustSize();
    errorLabel_->hide();
    timer_ = services.clock->periodic(kCursorPollPeriod, [this] { read(); });
}

RemoteCursor::~RemoteCursor() {
    timer_.reset();
    scope_.cancelAll();
}

void RemoteCursor::read() {
    if (inFlight_) return;
    inFlight_ = true;
    scope_.start(readStep());
}

Task<void> RemoteCursor::readStep() {
    std::optional<QPointF> next;
    std::optional<QString> failed;
    try {
        Task<toolkit::EncodableValue> reading = lan_.invoke(contract::lan::method::kCursor);
        const toolkit::EncodableValue reply = co_await std::move(reading);
        const toolkit::EncodableMap& map = asMap(reply);
        if (boolOr(map, contract::lan::key::kVisible, false)) {
            next = QPointF(static_cast<double>(integerOr(map, contract::lan::key::kX, 0)) / 65535.0,
                           static_cast<double>(integerOr(map, contract::lan::key::kY, 0)) / 65535.0);
        }
    } catch (const ChannelFailure& failure) {
        failed = QString::fromUtf8(failure.what());
    } catch (...) {
        inFlight_ = false;
        throw;
    }
    inFlight_ = false;
    if (failed) {
        position_.reset();
        error_ = failed;
    } else {
        if (next == position_ && !error_) co_return;
        position_ = next;
        error_.reset();
    }
    place();
}

void RemoteCursor::place() {
    if (position_) {
        const double x = position_->x() * (width() - 1);
        const double y = position_->y() * (height() - 1);
        arrow_->move(qRound(x), qRound(y));
        arrow_->show();
    } else {
        arrow_->hide();
    }
    errorLabel_->move(width() - 8 - errorLabel_->width(), 8);
    errorLabel_->setVisible(error_.has_value());
    errorLabel_->raise();
}

void RemoteCursor::resizeEvent(QResizeEvent*) { place(); }

}  // namespace app
