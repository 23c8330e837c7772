#include "runner/approval_window.hpp"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QStyledItemDelegate>
#include <QWindow>

#include <algorithm>
#include <optional>
#include <stdexcept>

#include "remote/common/text.hpp"
#include "runner/dark_title_bar.hpp"
#include "runner/injected_input_detector.hpp"

namespace runner {

namespace {

constexpr std::uint32_t kSoundBit = 0x20;
constexpr std::uint32_t kSystemPermissionBits = 0xFB;

// The status of a failed UTF-8 conversion, kept in the text the app knows.
constexpr const char* kDecodeFailure = "Decode incoming peer code (Win32 1113)";

// Sizes are 96-DPI units, used as Qt logical pixels.
constexpr int kPromptWidth = 620;
constexpr int kPromptHeight = 400;
constexpr int kBarWidth = 620;
constexpr int kBarHeight = 60;
constexpr int kBarNoticeHeight = 90;
constexpr int kItemHeight = 26;

const QColor kPromptBackground(0x20, 0x21, 0x24);
const QColor kBarBackground(0x10, 0x1f, 0x3d);
const QColor kText(0xe8, 0xea, 0xed);
const QColor kDimText(0x7d, 0x82, 0x89);
const QColor kAccent(0x4c, 0x8d, 0xf6);
const QColor kNeutralFill(0x3c, 0x40, 0x43);
const QColor kTileOff(0x5f, 0x63, 0x68);
const QColor kEndSession(0xd9, 0x30, 0x25);
const QColor kConnectedText(0x4c, 0xc3, 0x6b);

QString from_utf8(std::string_view text) {
    if (!remote::is_valid_utf8(text)) throw std::runtime_error(kDecodeFailure);
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Win32 fonts of the given point size at 96 DPI: height MulDiv(pt, 96, 72).
QFont ui_font(int points, QFont::Weight weight) {
    QFont font(QStringLiteral("Noto Sans CJK KR"));
    font.setPixelSize((points * 96 + 36) / 72);
    font.setWeight(weight);
    return font;
}

bool is_input_event(QEvent::Type type) {
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
        return true;
    default:
        return false;
    }
}

bool injected(const QInputEvent& event) {
    const InjectedInputDetector* detector = InjectedInputDetector::instance();
    return detector != nullptr && detector->is_injected(event);
}

enum class Glyph { screen, input, clipboard, sound, shield };

// Pictograms are drawn in a 58-unit box (the prompt's tile) and scaled to
// the tile they sit in.
void draw_glyph(QPainter& p, Glyph glyph, const QRectF& box, const QColor& colour, bool in_use) {
    p.save();
    p.translate(box.topLeft());
    const double s = box.width() / 58.0;
    p.scale(s, s);
    QPen pen(colour, 2.4);
    pen.setJoinStyle(Qt::RoundJoin);
    pen.setCapStyle(Qt::RoundCap);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    switch (glyph) {
    case Glyph::screen:
        p.drawRoundedRect(QRectF(13, 15, 32, 22), 2.5, 2.5);
        p.drawLine(QPointF(29, 37), QPointF(29, 42));
        p.drawLine(QPointF(21, 43), QPointF(37, 43));
        break;
    case Glyph::input:
        p.drawRoundedRect(QRectF(8, 24, 29, 16), 2.5, 2.5);
        for (int i = 0; i < 4; ++i) p.drawPoint(QPointF(13 + i * 6.3, 29));
        p.drawLine(QPointF(15, 35), QPointF(30, 35));
        p.drawRoundedRect(QRectF(40, 19, 11, 18), 5.5, 5.5);
        p.drawLine(QPointF(45.5, 19), QPointF(45.5, 25));
        break;
    case Glyph::clipboard:
        p.drawRoundedRect(QRectF(17, 14, 24, 31), 2.5, 2.5);
        p.setBrush(colour);
        p.drawRoundedRect(QRectF(24, 11, 10, 6), 1.5, 1.5);
        p.setBrush(Qt::NoBrush);
        p.drawLine(QPointF(22, 25), QPointF(36, 25));
        p.drawLine(QPointF(22, 31), QPointF(36, 31));
        p.drawLine(QPointF(22, 37), QPointF(31, 37));
        break;
    case Glyph::sound: {
        QPainterPath speaker;
        speaker.moveTo(12, 24);
        speaker.lineTo(18, 24);
        speaker.lineTo(26, 17);
        speaker.lineTo(26, 41);
        speaker.lineTo(18, 34);
        speaker.lineTo(12, 34);
        speaker.closeSubpath();
        p.drawPath(speaker);
        p.drawArc(QRectF(24, 22, 12, 14), -50 * 16, 100 * 16);
        p.drawArc(QRectF(24, 16, 20, 26), -50 * 16, 100 * 16);
        p.drawArc(QRectF(24, 10, 28, 38), -50 * 16, 100 * 16);
        break;
    }
    case Glyph::shield: {
        QPainterPath shield;
        shield.moveTo(29, 11);
        shield.lineTo(44, 17);
        shield.cubicTo(44, 32, 38, 41, 29, 47);
        shield.cubicTo(20, 41, 14, 32, 14, 17);
        shield.closeSubpath();
        p.drawPath(shield);
        if (in_use) {
            p.drawLine(QPointF(22, 29), QPointF(27, 34));
            p.drawLine(QPointF(27, 34), QPointF(36, 24));
        } else {
            p.drawLine(QPointF(29, 21), QPointF(29, 31));
            p.drawPoint(QPointF(29, 37));
        }
        break;
    }
    }
    p.restore();
}

// A permission switch or marker drawn as a square tile with a pictogram.
class Tile : public QAbstractButton {
public:
    Tile(Glyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) {
        setFocusPolicy(Qt::StrongFocus);
    }
    void set_always_on(bool on) { always_on_ = on; }
    void set_in_use(bool in_use) {
        in_use_ = in_use;
        update();
    }
    void set_corner(double radius) { corner_ = radius; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const bool on = always_on_ || isChecked() || (glyph_ == Glyph::shield && in_use_);
        const QColor outline = on || hasFocus() ? kAccent : kTileOff;
        QColor glyph = on ? kAccent : kText;
        if (!isEnabled() && !always_on_) glyph = kDimText;
        const QRectF frame = QRectF(rect()).adjusted(1.5, 1.5, -1.5, -1.5);
        p.setPen(QPen(outline, hasFocus() ? 3.0 : 1.5));
        p.setBrush(on ? kAccent.darker(420) : Qt::transparent);
        p.drawRoundedRect(frame, corner_, corner_);
        draw_glyph(p, glyph_, QRectF(rect()), glyph, in_use_);
    }

private:
    Glyph glyph_;
    bool always_on_ = false;
    bool in_use_ = false;
    double corner_ = 8;
};

// "승인", "거절" and "연결 종료": a filled rounded button with centred text.
class ActionButton : public QPushButton {
public:
    ActionButton(const QString& text, QColor fill, QWidget* parent) : QPushButton(text, parent), fill_(fill) {
        setFocusPolicy(Qt::StrongFocus);
    }
    void set_fill(QColor fill) {
        fill_ = fill;
        update();
    }
    void set_corner(double radius) { corner_ = radius; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor fill = fill_;
        if (isDown()) fill = fill.darker(120);
        if (!isEnabled()) fill = fill.darker(170);
        p.setPen(hasFocus() ? QPen(kText, 2.0) : Qt::NoPen);
        p.setBrush(fill);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), corner_, corner_);
        p.setPen(isEnabled() ? kText : kDimText);
        p.setFont(font());
        p.drawText(rect(), Qt::AlignCenter, text());
    }

private:
    QColor fill_;
    double corner_ = 6;
};

// Profile list items: 26 high, the name 8 from the left, one line, centred
// vertically, elided at the end; the highlight colour marks the selection.
class ProfileDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        const bool selected = (option.state & QStyle::State_Selected) != 0;
        p->fillRect(option.rect, selected ? kAccent : kNeutralFill);
        p->setPen(kText);
        p->setFont(option.font);
        const QRect text = option.rect.adjusted(8, 0, -4, 0);
        p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                    option.fontMetrics.elidedText(index.data().toString(), Qt::ElideRight, text.width()));
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        return {QStyledItemDelegate::sizeHint(option, index).width(), kItemHeight};
    }
};

class ProfileCombo : public QComboBox {
public:
    explicit ProfileCombo(QWidget* parent) : QComboBox(parent) {
        setItemDelegate(new ProfileDelegate(this));
        setFocusPolicy(Qt::StrongFocus);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(hasFocus() ? kAccent : kTileOff, hasFocus() ? 2.0 : 1.0));
        p.setBrush(kNeutralFill);
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 4, 4);
        const QRect text = rect().adjusted(8, 0, -24, 0);
        p.setPen(isEnabled() ? kText : kDimText);
        p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                   fontMetrics().elidedText(currentText(), Qt::ElideRight, text.width()));
        const double x = width() - 14;
        const double y = height() / 2.0;
        QPainterPath arrow;
        arrow.moveTo(x - 4, y - 2);
        arrow.lineTo(x + 4, y - 2);
        arrow.lineTo(x, y + 3);
        arrow.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(kText);
        p.drawPath(arrow);
    }
};

QPalette surface_palette(const QColor& background) {
    QPalette palette;
    palette.setColor(QPalette::Window, background);
    palette.setColor(QPalette::WindowText, kText);
    palette.setColor(QPalette::Text, kText);
    palette.setColor(QPalette::Base, kNeutralFill);
    palette.setColor(QPalette::Button, kNeutralFill);
    palette.setColor(QPalette::ButtonText, kText);
    palette.setColor(QPalette::Highlight, kAccent);
    palette.setColor(QPalette::HighlightedText, kText);
    palette.setColor(QPalette::ToolTipBase, kNeutralFill);
    palette.setColor(QPalette::ToolTipText, kText);
    palette.setColor(QPalette::Disabled, QPalette::WindowText, kDimText);
    palette.setColor(QPalette::Disabled, QPalette::Text, kDimText);
    palette.setColor(QPalette::Disabled, QPalette::ButtonText, kDimText);
    return palette;
}

}  // namespace

// The top-level window of one prompt or bar. It drops input that our own
// injection produced before Qt acts on it at all (no focus change, no popup,
// no context menu): every input event of its windows (itself and its popups)
// is checked at the window, ahead of the widgets.
class ApprovalSurface : public QWidget {
public:
    ApprovalSurface(ApprovalWindow* owner, bool bar) : QWidget(nullptr, Qt::Window), owner_(owner), bar_(bar) {
        setAttribute(Qt::WA_QuitOnClose, false);
        setAttribute(Qt::WA_DeleteOnClose, false);
        if (bar) {
            setWindowFlags(Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
            setAttribute(Qt::WA_ShowWithoutActivating);
        }
        setAutoFillBackground(true);
        setPalette(surface_palette(bar ? kBarBackground : kPromptBackground));
        qApp->installEventFilter(this);
    }
    ~ApprovalSurface() override { detach(); }

    // Cuts the surface off from its owner: nothing it receives later acts.
    void detach() {
        if (owner_ != nullptr) qApp->removeEventFilter(this);
        owner_ = nullptr;
    }

    bool bar() const { return bar_; }
    // Whether the input event being handled now came from our injection.
    bool input_tagged() const { return input_tagged_; }

    // Runs a step of the owner; a failure becomes its last error and ends the window.
    template <class Step>
    void run(Step step) {
        ApprovalWindow* owner = owner_;
        if (owner == nullptr) return;
        try {
            step(*owner);
        } catch (const std::exception& error) {
            owner->fail(error);
        } catch (...) {
            owner->fail(std::runtime_error("Unknown approval window failure"));
        }
    }

    QLabel* heading = nullptr;
    QLabel* peer = nullptr;
    QLabel* status = nullptr;
    QLabel* permissions = nullptr;
    Tile* marker = nullptr;
    Tile* control = nullptr;
    Tile* clipboard = nullptr;
    Tile* sound = nullptr;
    ProfileCombo* profiles = nullptr;
    QLabel* hint = nullptr;
    ActionButton* approve = nullptr;
    ActionButton* reject = nullptr;
    Tile* admin = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (owner_ == nullptr || !is_input_event(event->type())) return false;
        auto* window = qobject_cast<QWindow*>(watched);
        if (window == nullptr || !owns(window)) return false;
        const auto& input = static_cast<const QInputEvent&>(*event);
        input_tagged_ = injected(input);
        if (!input_tagged_) return false;
        bool pass = owner_->tagged_input_allowed();
        // The administrator-window button never takes injected input.
        if (pass && admin != nullptr && window == windowHandle()) {
            if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease) {
                pass = QApplication::focusWidget() != admin;
            } else if (event->type() != QEvent::Wheel) {
                const QPoint at = static_cast<const QMouseEvent&>(input).position().toPoint();
                QWidget* target = childAt(at);
                pass = target != admin;
            }
        }
        if (pass) return false;
        event->accept();
        return true;
    }

    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        run([this](ApprovalWindow& owner) {
            if (bar_) {
                owner.end_session();
            } else {
                owner.decide(false);
            }
        });
    }

    void keyPressEvent(QKeyEvent* event) override {
        const int key = event->key();
        if (key == Qt::Key_Escape) {
            run([this](ApprovalWindow& owner) {
                if (bar_) {
                    owner.end_session();
                } else {
                    owner.decide(false);
                }
            });
            return;
        }
        if (key == Qt::Key_Return || key == Qt::Key_Enter) {
            // The default button answers Enter: "거절", unless "승인" has the
            // focus (or was made the default).
            const bool approve_default = approve != nullptr && (approve->hasFocus() || approve->isDefault());
            run([this, approve_default](ApprovalWindow& owner) {
                if (bar_) {
                    if (approve_default) owner.end_session();
                } else {
                    owner.decide(approve_default);
                }
            });
            return;
        }
        QWidget::keyPressEvent(event);
    }

    // The bar is dragged by its texts and its empty area.
    void mousePressEvent(QMouseEvent* event) override {
        if (!bar_ || event->button() != Qt::LeftButton) {
            QWidget::mousePressEvent(event);
            return;
        }
        drag_offset_.reset();
        if (windowHandle() == nullptr || !windowHandle()->startSystemMove()) {
            drag_offset_ = event->globalPosition().toPoint() - pos();
        }
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if (drag_offset_ && (event->buttons() & Qt::LeftButton) != 0) {
            move(event->globalPosition().toPoint() - *drag_offset_);
            return;
        }
        QWidget::mouseMoveEvent(event);
    }
    void mouseReleaseEvent(QMouseEvent* event) override {
        drag_offset_.reset();
        QWidget::mouseReleaseEvent(event);
    }

    void contextMenuEvent(QContextMenuEvent* event) override {
        if (!bar_) {
            event->ignore();
            return;
        }
        const QPoint at =
            event->reason() == QContextMenuEvent::Keyboard ? mapToGlobal(QPoint(24, height())) : event->globalPos();
        // Not exec(): the bridge may dismiss the bar while the menu is open.
        auto* menu = new QMenu(this);
        menu->setObjectName(QStringLiteral("barMenu"));
        menu->setAttribute(Qt::WA_DeleteOnClose);
        menu->addAction(QStringLiteral("최소화"), this, [this] { showMinimized(); });
        menu->popup(at);
    }

private:
    // This window or one of its popups (whose parent chain leads here).
    bool owns(const QWindow* window) const {
        if (window == windowHandle()) return true;
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (top == this || top->windowHandle() != window) continue;
            for (QWidget* w = top; w != nullptr; w = w->parentWidget()) {
                if (w == this) return true;
            }
        }
        return false;
    }

    ApprovalWindow* owner_;
    bool bar_;
    bool input_tagged_ = false;
    std::optional<QPoint> drag_offset_;
};

std::unique_ptr<ApprovalWindow> ApprovalWindow::create(DecisionCallback decide) {
    if (!decide) throw std::invalid_argument("Approval callback is required");
    return std::unique_ptr<ApprovalWindow>(new ApprovalWindow(std::move(decide)));
}

ApprovalWindow::ApprovalWindow(DecisionCallback decide) : decide_(std::move(decide)) {}

ApprovalWindow::~ApprovalWindow() { destroy_window(); }

QWidget* ApprovalWindow::window() const { return surface_; }

std::string ApprovalWindow::format_peer_code(std::string_view code) {
    std::string out;
    if (code.size() == 26) {
        for (std::size_t start : {0, 5, 10, 15, 20}) {
            if (start != 0) out += '-';
            out.append(code.substr(start, start == 20 ? 6 : 5));
        }
    } else if (code.size() == 9) {
        out = std::string(code.substr(0, 3)) + ' ' + std::string(code.substr(3, 3)) + ' ' +
              std::string(code.substr(6, 3));
    } else {
        out = std::string(code);
    }
    return out;
}

void ApprovalWindow::set_profiles(std::vector<NativePermissionProfile> profiles, std::string default_id) {
    if (profiles.size() < 3 || profiles.size() > 53) throw std::invalid_argument("Invalid permission profile count");
    std::vector<std::string_view> seen;
    for (const NativePermissionProfile& profile : profiles) {
        const std::string& id = profile.id;
        const bool built_in = id == "basic" || id == "view" || id == "full";
        const bool custom = id.size() == 39 && id.starts_with("custom-") &&
                            std::all_of(id.begin() + 7, id.end(), [](char c) {
                                return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                            });
        if (!built_in && !custom) throw std::invalid_argument("Invalid permission profile identity");
        if (std::find(seen.begin(), seen.end(), id) != seen.end())
            throw std::invalid_argument("Invalid permission profile label");
        seen.push_back(id);
        const std::string& name = profile.name;
        if (name.empty() || name.size() > 192 || std::any_of(name.begin(), name.end(), [](char c) {
                const auto byte = static_cast<unsigned char>(c);
                return byte < 0x20 || byte == 0x7F;
            })) {
            throw std::invalid_argument("Invalid permission profile label");
        }
        if (!remote::is_valid_utf8(name)) throw std::runtime_error(kDecodeFailure);
        if ((profile.system_permissions & ~kSystemPermissionBits) != 0 || (id == "view" && profile.system_permissions != 0))
            throw std::invalid_argument("Invalid system permissions");
        const auto unchanged = [&profile](bool control, bool clipboard, std::uint32_t mask) {
            return profile.allow_control == control && profile.allow_clipboard == clipboard &&
                   profile.system_permissions == mask;
        };
        if ((id == "view" && !unchanged(false, false, 0)) || (id == "basic" && !unchanged(true, true, 0x23)) ||
            (id == "full" && !unchanged(true, true, 0xFB))) {
            throw std::invalid_argument("Built-in permission profile changed");
        }
    }
    for (std::string_view required : {"basic", "view", "full"}) {
        if (std::find(seen.begin(), seen.end(), required) == seen.end())
            throw std::invalid_argument("Missing permission profile");
    }
    if (std::find(seen.begin(), seen.end(), default_id) == seen.end())
        throw std::invalid_argument("Missing permission profile");
    profiles_ = std::move(profiles);
    default_profile_id_ = std::move(default_id);
}

void ApprovalWindow::show_request(const std::string& request_id, std::uint64_t control_generation,
                                  const std::string& peer_code, bool known_device, bool control_request,
                                  bool hotkey_available, bool default_control, bool clipboard_available,
                                  bool sound_available) {
    if (request_id.empty() || peer_code.empty()) throw std::invalid_argument("Approval request identity is required");
    if (surface_ != nullptr && request_id == request_id_ && control_generation == control_generation_) return;
    dismiss();
    last_error_.clear();
    request_id_ = request_id;
    control_generation_ = control_generation;
    control_request_ = control_request;
    hotkey_available_ = hotkey_available;
    clipboard_available_ = clipboard_available && !control_request;
    sound_available_ = sound_available && !control_request;
    bar_mode_ = false;
    sound_notice_.clear();
    bar_notice_.clear();
    shown_profiles_ = control_request ? std::vector<NativePermissionProfile>{} : profiles_;
    const std::string shown_code = format_peer_code(peer_code);
    from_utf8(shown_code);
    try {
        build(control_request, known_device, default_control, shown_code);
    } catch (...) {
        destroy_window();
        throw;
    }
}

void ApprovalWindow::build(bool control_request, bool known_device, bool default_control,
                           const std::string& shown_code) {
    surface_ = new ApprovalSurface(this, building_bar_);
    ApprovalSurface& s = *surface_;
    s.setObjectName(QStringLiteral("approvalWindow"));
    s.setWindowTitle(control_request ? QStringLiteral("ZERAV · 원격 제어 요청") : QStringLiteral("ZERAV · 원격 연결 요청"));
    if (!request_dark_title_bar(s)) throw std::runtime_error("Cannot apply ZERAV dark window chrome");

    const QFont body = ui_font(11, QFont::Normal);
    s.setFont(body);
    // Controls in creation order, which is also the tab order.
    auto label = [&s](const char* name, const QString& text) {
        auto* l = new QLabel(text, &s);
        l->setObjectName(QString::fromLatin1(name));
        l->setToolTip(text);
        return l;
    };
    auto tile = [&s](const char* name, Glyph glyph, const QString& text) {
        auto* t = new Tile(glyph, &s);
        t->setObjectName(QString::fromLatin1(name));
        t->setText(text);
        t->setToolTip(text);
        t->setAccessibleName(text);
        return t;
    };
    s.heading = label("heading", control_request ? QStringLiteral("원격 제어 요청") : QStringLiteral("원격 연결 요청"));
    s.heading->setFont(ui_font(22, QFont::DemiBold));
    s.peer = label("peerCode", from_utf8(shown_code));
    s.peer->setFont(ui_font(24, QFont::Medium));
    s.status = label("status", known_device ? QStringLiteral("● 승인 대기 · 최근 기기") : QStringLiteral("● 승인 대기 · 새 기기"));
    s.permissions = label("permissions", QStringLiteral("권한"));
    s.marker = tile("screenView", Glyph::screen, QStringLiteral("화면 보기"));
    s.marker->set_always_on(true);
    s.marker->setEnabled(false);
    s.control = tile("controlToggle", Glyph::input, QStringLiteral("키보드·마우스 제어 허용"));
    s.clipboard = tile("clipboardToggle", Glyph::clipboard, QStringLiteral("텍스트 클립보드 공유 허용"));
    s.sound = tile("soundToggle", Glyph::sound, QStringLiteral("기기 출력 사운드 공유 허용"));
    for (Tile* t : {s.control, s.clipboard, s.sound}) t->setCheckable(true);

    s.control->setChecked(hotkey_available_ && (default_control || control_request));
    s.control->setEnabled(hotkey_available_ && !control_request);
    s.clipboard->setEnabled(clipboard_available_);
    s.sound->setEnabled(sound_available_);

    if (!shown_profiles_.empty() && !building_bar_) {
        s.profiles = new ProfileCombo(&s);
        s.profiles->setObjectName(QStringLiteral("profiles"));
        s.profiles->setAccessibleName(QStringLiteral("권한 프로필"));
        s.profiles->setMaxVisibleItems(220 / kItemHeight);
        for (const NativePermissionProfile& profile : shown_profiles_) s.profiles->addItem(from_utf8(profile.name));
        s.profiles->setCurrentIndex(-1);
        for (std::size_t i = 0; i < shown_profiles_.size(); ++i) {
            const NativePermissionProfile& profile = shown_profiles_[i];
            if (profile.id != default_profile_id_) continue;
            s.profiles->setCurrentIndex(static_cast<int>(i));
            s.control->setChecked(hotkey_available_ && profile.allow_control && default_control);
            s.clipboard->setChecked(clipboard_available_ && profile.allow_clipboard);
            s.sound->setChecked(sound_available_ && (profile.system_permissions & kSoundBit) != 0);
        }
        QObject::connect(s.profiles, &QComboBox::activated, &s, [&s](int index) {
            s.run([index](ApprovalWindow& owner) { owner.select_profile(index); });
        });
    }

    QString hint;
    if (!hotkey_available_) {
        hint = QStringLiteral("비상 중단 단축키를 사용할 수 없어 제어를 허용할 수 없습니다.");
    } else if (control_request) {
        hint = QStringLiteral("수락하면 키보드와 마우스 제어를 허용합니다. 언제든 중단할 수 있습니다.");
    } else {
        hint = QStringLiteral("제어를 끄면 보기만 허용합니다. 설정에 따라 기기 대표 이미지를 공유합니다.");
    }
    s.hint = label("hint", hint);
    s.hint->setWordWrap(true);
    s.hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    s.approve = new ActionButton(QStringLiteral("승인"), kAccent, &s);
    s.approve->setObjectName(QStringLiteral("approve"));
    s.approve->setToolTip(QStringLiteral("승인"));
    s.approve->setEnabled(!control_request || hotkey_available_);
    s.reject = new ActionButton(QStringLiteral("거절"), kNeutralFill, &s);
    s.reject->setObjectName(QStringLiteral("reject"));
    s.reject->setDefault(true);

    for (Tile* t : {s.control, s.clipboard, s.sound}) {
        const int id = t == s.control ? 1001 : t == s.clipboard ? 1003 : 1005;
        QObject::connect(t, &QAbstractButton::clicked, &s, [&s, id] {
            const bool tagged = s.input_tagged();
            s.run([id, tagged](ApprovalWindow& owner) { owner.toggle_clicked(id, tagged); });
        });
    }
    QObject::connect(s.approve, &QAbstractButton::clicked, &s, [&s] {
        s.run([&s](ApprovalWindow& owner) {
            if (s.bar()) {
                owner.end_session();
            } else {
                owner.decide(true);
            }
        });
    });
    QObject::connect(s.reject, &QAbstractButton::clicked, &s, [&s] {
        s.run([](ApprovalWindow& owner) { owner.decide(false); });
    });

    s.setFixedSize(kPromptWidth, kPromptHeight);
    layout();
    if (building_bar_) return;
    s.show();
    s.raise();
    s.activateWindow();
    s.reject->setFocus(Qt::ActiveWindowFocusReason);
    // The window manager's focus-stealing prevention may keep it inactive:
    // then it asks for attention instead (Qt clears the mark on activation).
    if (!s.isActiveWindow()) QApplication::alert(&s);
}

void ApprovalWindow::select_profile(int index) {
    ApprovalSurface* s = surface_;
    if (s == nullptr || bar_mode_ || index < 0 || static_cast<std::size_t>(index) >= shown_profiles_.size()) return;
    const NativePermissionProfile& profile = shown_profiles_[static_cast<std::size_t>(index)];
    s->control->setChecked(hotkey_available_ && profile.allow_control);
    s->clipboard->setChecked(clipboard_available_ && profile.allow_clipboard);
    s->sound->setChecked(sound_available_ && (profile.system_permissions & kSoundBit) != 0);
    for (Tile* t : {s->control, s->clipboard, s->sound}) t->update();
}

void ApprovalWindow::decide(bool approved) {
    ApprovalSurface* s = surface_;
    if (s == nullptr) return;
    if (approved && control_request_ && !hotkey_available_) return;
    const bool control = approved && hotkey_available_ && (control_request_ || s->control->isChecked());
    const bool clipboard = approved && !control_request_ && clipboard_available_ && s->clipboard->isChecked();
    std::uint32_t mask = 0;
    const int index = s->profiles != nullptr ? s->profiles->currentIndex() : -1;
    if (approved && !control_request_ && index >= 0 && static_cast<std::size_t>(index) < shown_profiles_.size()) {
        mask = shown_profiles_[static_cast<std::size_t>(index)].system_permissions &
               (control ? kSystemPermissionBits : kSoundBit);
    }
    if (!(sound_available_ && s->sound->isChecked())) mask &= ~kSoundBit;
    const DecisionCallback decide = decide_;
    const std::string request_id = request_id_;
    const std::uint64_t generation = control_generation_;
    dismiss();
    decide(request_id, generation, approved, control, clipboard, mask);
}

void ApprovalWindow::dismiss() {
    allow_tagged_input_ = nullptr;
    destroy_window();
    request_id_.clear();
    control_generation_ = 0;
}

void ApprovalWindow::destroy_window() {
    ApprovalSurface* s = surface_;
    if (s == nullptr) return;
    surface_ = nullptr;
    s->detach();
    s->hide();
    // Possibly called from inside one of the window's own handlers.
    s->deleteLater();
}

void ApprovalWindow::fail(const std::exception& error) {
    last_error_ = error.what();
    destroy_window();
}

bool ApprovalWindow::tagged_input_allowed() const {
    // Asked from inside Qt's event delivery: a check that fails allows nothing.
    try {
        return allow_tagged_input_ && allow_tagged_input_();
    } catch (...) {
        return false;
    }
}

// ---- Connected bar -------------------------------------------------------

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

void ApprovalWindow::refresh_notice() {
    ApprovalSurface* s = surface_;
    if (s == nullptr) return;
    const std::string& notice = bar_notice_.empty() ? sound_notice_ : bar_notice_;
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
    const bool notice = !bar_notice_.empty() || !sound_notice_.empty();
    const int height = notice ? kBarNoticeHeight : kBarHeight;
    const QPoint origin = centre ? QPoint(area.x() + (area.width() - width) / 2, area.y() + 16) : s->pos();
    s->setFixedSize(width, height);
    s->move(origin);
    s->raise();
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, width + 1, height + 1), 8, 8);
    s->setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

void ApprovalWindow::layout() {
    ApprovalSurface* s = surface_;
    if (s == nullptr || s->reject == nullptr) return;
    const int w = s->width();
    const int h = s->height();
    if (bar_mode_) {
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
        return;
    }
    const int m = 32;
    const int cw = std::max(1, w - 2 * m);
    s->heading->setGeometry(m, 28, cw, 44);
    s->peer->setGeometry(m, 86, 264, 42);
    s->status->setGeometry(m + 280, 98, cw - 280, 24);
    s->permissions->setGeometry(m, 154, s->profiles != nullptr ? cw - 262 : cw, 28);
    if (s->profiles != nullptr) s->profiles->setGeometry(w - m - 250, 150, 250, kItemHeight + 6);
    int x = m;
    for (Tile* t : {s->marker, s->control, s->clipboard, s->sound}) {
        t->setGeometry(x, 194, 58, 58);
        x += 72;
    }
    s->hint->setGeometry(m, 272, cw, 42);
    s->reject->setGeometry(w - 2 * 112 - 12 - m, h - 42 - m, 112, 42);
    s->approve->setGeometry(w - 112 - m, h - 42 - m, 112, 42);
}

}  // namespace runner
