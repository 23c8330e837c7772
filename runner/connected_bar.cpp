// The connected bar: the prompt's window (approval_prompt.cpp) turned into a
// frameless strip at the top of the screen while a host session runs.
#include "runner/approval_window.hpp"

#include <QAbstractButton>
#include <QAbstractSlider>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPainterPath>
#include <QPointer>
#include <QScreen>
#include <QTabBar>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "runner/approval_widgets.hpp"

namespace runner {

using namespace approval_ui;

namespace {

// Sizes are 96-DPI units, used as Qt logical pixels.
constexpr int kBarWidth = 620;
constexpr int kBarHeight = 60;
constexpr int kBarNoticeHeight = 90;

// Where the bar goes at the top of `area`: centred 16 below its top edge,
// unless that covers one of `keep_clear`; then the first place, going down
// from there, that covers none of them, as near the centre as it can be and
// at least 12 from either side; the centre when there is none. So a window
// whose title bar or top controls lie under the centre leaves the bar beside
// its controls, over its own top bar, not further down over what the window
// shows under that bar.
QPoint top_place(const QRect& area, QSize size, const std::vector<QRect>& keep_clear) {
    const QPoint centred(area.x() + (area.width() - size.width()) / 2, area.y() + 16);
    const int lowest = std::min(centred.x(), area.x() + 12);
    const int highest = std::max(centred.x(), area.x() + area.width() - 12 - size.width());
    for (int y = centred.y(); y + size.height() <= area.y() + area.height(); y += 2) {
        // The left edges that would make the bar cover a control at this height.
        std::vector<std::pair<int, int>> covering;
        for (const QRect& control : keep_clear) {
            if (control.isEmpty() || control.bottom() < y || control.top() > y + size.height() - 1) continue;
            covering.emplace_back(control.left() - size.width() + 1, control.right());
        }
        std::optional<int> best;
        const auto consider = [&](int x) {
            if (x < lowest || x > highest) return;
            for (const auto& [from, to] : covering)
                if (x >= from && x <= to) return;
            if (!best || std::abs(x - centred.x()) < std::abs(*best - centred.x())) best = x;
        };
        // The nearest free edge is the centre, a bound, or just beside a
        // covering range.
        consider(centred.x());
        consider(lowest);
        consider(highest);
        for (const auto& [from, to] : covering) {
            consider(from - 1);
            consider(to + 1);
        }
        if (best) return {*best, y};
    }
    return centred;
}

// Watches the window whose controls the bar keeps clear of and, once the
// events of one change have been handled (a resize has laid out the
// window's contents by then), calls `changed` once.
class BarFollower : public QObject {
public:
    BarFollower(QWidget* watched, std::function<void()> changed) : watched_(watched), changed_(std::move(changed)) {
        watched->installEventFilter(this);
    }
    ~BarFollower() override {
        if (watched_ != nullptr) watched_->removeEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != watched_) return false;
        switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::WindowStateChange:
            if (!pending_) {
                pending_ = true;
                QMetaObject::invokeMethod(
                    this,
                    [this] {
                        pending_ = false;
                        changed_();
                    },
                    Qt::QueuedConnection);
            }
            break;
        default: break;
        }
        return false;
    }

private:
    QPointer<QWidget> watched_;
    std::function<void()> changed_;
    bool pending_ = false;
};

bool is_control(const QWidget* widget) {
    return qobject_cast<const QAbstractButton*>(widget) != nullptr ||
           qobject_cast<const QComboBox*>(widget) != nullptr || qobject_cast<const QLineEdit*>(widget) != nullptr ||
           qobject_cast<const QAbstractSpinBox*>(widget) != nullptr ||
           qobject_cast<const QAbstractSlider*>(widget) != nullptr || qobject_cast<const QTabBar*>(widget) != nullptr;
}

}  // namespace

void ApprovalWindow::set_keep_clear(std::function<std::vector<QRect>()> keep_clear, QWidget* follow) {
    keep_clear_ = std::move(keep_clear);
    follower_.reset();
    if (follow != nullptr) follower_ = std::make_unique<BarFollower>(follow, [this] { follow_moved(); });
}

void ApprovalWindow::follow_moved() {
    if (surface_ == nullptr || !bar_mode_ || surface_->isMinimized()) return;
    position_bar(true);
}

std::vector<QRect> ApprovalWindow::control_areas(const QWidget* window) {
    std::vector<QRect> areas;
    if (window == nullptr || !window->isVisible() || window->isMinimized()) return areas;
    const QRect frame = window->frameGeometry();
    const QRect inside = window->geometry();
    if (inside.top() > frame.top())
        areas.emplace_back(frame.left(), frame.top(), frame.width(), inside.top() - frame.top());
    for (const QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisible() || widget->isWindow() || !is_control(widget)) continue;
        // The part a person can see: a scrolled-away control covers nothing.
        const QRect seen = widget->visibleRegion().boundingRect();
        if (seen.isEmpty()) continue;
        areas.emplace_back(seen.translated(widget->mapTo(window, QPoint()) + inside.topLeft()));
    }
    return areas;
}

void ApprovalWindow::show_connected(const std::string& request_id, std::uint64_t control_generation,
                                    const std::string& peer_code, bool control_granted, ActionCallback action,
                                    bool clipboard_granted, Callback clipboard_off,
                                    TaggedInputCheck allow_tagged_input) {
    if (!action) throw std::invalid_argument("Connected window action is required");
    if (surface_ == nullptr || !bar_mode_ || request_id != request_id_) {
        building_bar_ = true;
        try {
            show_request(request_id, control_generation, peer_code, true, false, control_granted, true, false, false);
        } catch (...) {
            building_bar_ = false;
            throw;
        }
        building_bar_ = false;
        bar_mode_ = true;
        build_bar();
    }
    ApprovalSurface& s = *surface_;
    allow_tagged_input_ = std::move(allow_tagged_input);
    action_ = std::move(action);
    control_generation_ = control_generation;
    hotkey_available_ = control_granted;
    clipboard_off_ = std::move(clipboard_off);
    s.clipboard->setChecked(clipboard_granted);
    s.clipboard->setEnabled(clipboard_granted);
    s.clipboard->update();
    if (s.control->isChecked() != control_granted) s.control->update();
    s.control->setChecked(control_granted);
    s.control->setEnabled(control_granted);
}

void ApprovalWindow::build_bar() {
    ApprovalSurface& s = *surface_;
    s.setWindowTitle(QStringLiteral("ZERAV · 원격 연결 중"));
    s.setObjectName(QStringLiteral("connectedBar"));
    s.status->setText(QStringLiteral("● 연결됨 · ZERAV"));
    QPalette connected = s.status->palette();
    connected.setColor(QPalette::WindowText, kConnectedText);
    s.status->setPalette(connected);
    s.peer->setFont(s.font());
    s.marker->setText(QStringLiteral("화면 보기"));
    s.approve->setText(QStringLiteral("연결 종료"));
    s.approve->setToolTip(QStringLiteral("연결 종료"));
    s.approve->set_fill(kEndSession);
    s.approve->set_corner(6);
    for (Tile* t : {s.marker, s.control, s.clipboard, s.sound}) t->set_corner(6);
    s.heading->hide();
    s.permissions->hide();
    s.reject->hide();
    s.hint->hide();
    s.hint->setWordWrap(false);
    s.hint->setText(QString());
    s.hint->setToolTip(QString());
    s.hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);

    // A display change brings the bar back to the top centre of its screen.
    auto recentre = [&s] {
        if (s.isMinimized()) return;
        s.run([](ApprovalWindow& owner) { owner.position_bar(true); });
    };
    auto watch_screen = [&s, recentre](QScreen* screen) {
        if (screen == nullptr) return;
        QObject::connect(screen, &QScreen::geometryChanged, &s, recentre);
        QObject::connect(screen, &QScreen::availableGeometryChanged, &s, recentre);
    };
    s.winId();
    watch_screen(s.screen());
    QObject::connect(s.windowHandle(), &QWindow::screenChanged, &s, [recentre, watch_screen](QScreen* screen) {
        watch_screen(screen);
        recentre();
    });

    position_bar(true);
    layout();
    s.show();
    position_bar(true);
}

void ApprovalWindow::set_sound(bool enabled, bool on, SoundCallback on_sound, std::string_view notice) {
    if (surface_ == nullptr || !bar_mode_) return;
    on_sound_ = std::move(on_sound);
    surface_->sound->setChecked(on);
    surface_->sound->setEnabled(enabled);
    surface_->sound->update();
    from_utf8(notice);
    const std::string text(notice);
    if (text != sound_notice_) {
        sound_notice_ = text;
        refresh_notice();
    }
}

void ApprovalWindow::set_clipboard_notice(std::string_view notice) {
    if (surface_ == nullptr || !bar_mode_) return;
    from_utf8(notice);
    const std::string text(notice);
    if (text != clipboard_notice_) {
        clipboard_notice_ = text;
        refresh_notice();
    }
}

void ApprovalWindow::set_resume_controls(bool can_resume_control, bool can_resume_clipboard, Callback resume_control,
                                         Callback resume_clipboard) {
    if (surface_ == nullptr || !bar_mode_) return;
    resume_control_ = std::move(resume_control);
    resume_clipboard_ = std::move(resume_clipboard);
    surface_->control->setEnabled(can_resume_control || hotkey_available_);
    surface_->clipboard->setEnabled(can_resume_clipboard || surface_->clipboard->isChecked());
}

void ApprovalWindow::set_admin_control(bool offered, bool in_use, AdminWindowCallback on_admin_window) {
    if (surface_ == nullptr || !bar_mode_) return;
    ApprovalSurface& s = *surface_;
    if (s.admin == nullptr) {
        s.admin = new Tile(Glyph::shield, &s);
        s.admin->setObjectName(QStringLiteral("adminWindow"));
        s.admin->setToolTip(QStringLiteral("관리자 창 제어 허용…"));
        s.admin->set_corner(6);
        // Keyboard order: after the sound tile, before "연결 종료".
        QWidget::setTabOrder(s.sound, s.admin);
        QWidget::setTabOrder(s.admin, s.approve);
        QObject::connect(s.admin, &QAbstractButton::clicked, &s, [&s] {
            const bool tagged = s.input_tagged();
            s.run([tagged](ApprovalWindow& owner) { owner.admin_clicked(tagged); });
        });
        layout();
    }
    on_admin_window_ = std::move(on_admin_window);
    admin_in_use_ = in_use;
    s.admin->setVisible(offered);
    s.admin->setEnabled(offered && !in_use);
    s.admin->setText(in_use ? QStringLiteral("관리자 창 제어 사용 중") : QStringLiteral("관리자 창 제어 허용"));
    s.admin->setAccessibleName(s.admin->text());
    s.admin->set_in_use(in_use);
    layout();
}

void ApprovalWindow::toggle_clicked(int id, bool tagged) {
    ApprovalSurface* s = surface_;
    if (s == nullptr || !bar_mode_) return;
    // Injected input may switch a feature off, never on.
    if (id == 1001) {
        if (s->control->isChecked()) {
            if (tagged) {
                s->control->setChecked(false);
            } else if (resume_control_) {
                resume_control_();
            }
        } else if (hotkey_available_) {
            const ActionCallback action = action_;
            action(request_id_, control_generation_, false);
        }
    } else if (id == 1003) {
        if (s->clipboard->isChecked()) {
            if (tagged) {
                s->clipboard->setChecked(false);
            } else if (resume_clipboard_) {
                resume_clipboard_();
            }
        } else if (clipboard_off_) {
            clipboard_off_();
        }
    } else if (id == 1005) {
        if (s->sound->isChecked() && tagged) {
            s->sound->setChecked(false);
        } else if (on_sound_) {
            on_sound_(s->sound->isChecked());
        }
    }
}

void ApprovalWindow::admin_clicked(bool tagged) {
    if (surface_ == nullptr || !bar_mode_ || tagged || !on_admin_window_) return;
    try {
        on_admin_window_(static_cast<std::uint32_t>(surface_->winId()));
        bar_notice_.clear();
    } catch (const std::exception& error) {
        bar_notice_ = error.what();
    }
    if (surface_ != nullptr) refresh_notice();
}

void ApprovalWindow::end_session() {
    if (surface_ == nullptr) return;
    const ActionCallback action = action_;
    const std::string request_id = request_id_;
    const std::uint64_t generation = control_generation_;
    dismiss();
    if (action) action(request_id, generation, true);
}

const std::string& ApprovalWindow::shown_notice() const {
    if (!bar_notice_.empty()) return bar_notice_;
    return clipboard_notice_.empty() ? sound_notice_ : clipboard_notice_;
}

void ApprovalWindow::refresh_notice() {
    ApprovalSurface* s = surface_;
    if (s == nullptr) return;
    const std::string& notice = shown_notice();
    s->hint->setText(QString::fromUtf8(notice.data(), static_cast<qsizetype>(notice.size())));
    s->hint->setVisible(!notice.empty());
    if (!s->isMinimized()) position_bar(false);
    layout();
}

void ApprovalWindow::position_bar(bool centre) {
    ApprovalSurface* s = surface_;
    if (s == nullptr) return;
    QScreen* screen = s->screen();
    if (screen == nullptr) throw std::runtime_error("Read connected bar monitor");
    const QRect area = screen->availableGeometry();
    const int width = std::min(kBarWidth, area.width() - 24);
    const bool notice = !shown_notice().empty();
    const int height = notice ? kBarNoticeHeight : kBarHeight;
    const QPoint origin =
        centre ? top_place(area, QSize(width, height), keep_clear_ ? keep_clear_() : std::vector<QRect>()) : s->pos();
    s->setFixedSize(width, height);
    s->move(origin);
    s->raise();
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, width + 1, height + 1), 8, 8);
    s->setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

// layout() of the bar: the button and the tiles from the right, the texts
// in what is left.
void ApprovalWindow::layout_bar() {
    ApprovalSurface* s = surface_;
    const int w = s->width();
    s->approve->setGeometry(w - 10 - 88, 10, 88, 40);
    int x = w - 10 - 88 - 6;
    for (Tile* t : {s->admin, s->sound, s->clipboard, s->control, s->marker}) {
        if (t == nullptr || (t == s->admin && t->isHidden())) continue;
        t->setGeometry(x - 40, 10, 40, 40);
        x -= 40 + 6;
    }
    const int text_width = std::max(70, x - 24);
    s->status->setGeometry(18, 9, text_width, 20);
    s->peer->setGeometry(18, 31, text_width, 20);
    s->hint->setGeometry(18, 62, w - 36, 24);
}

}  // namespace runner
