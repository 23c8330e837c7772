// The approval prompt, and what the prompt and the connected bar share: the
// object's life, its window's removal and the profile list it is given. The
// bar itself is in connected_bar.cpp, the widgets in approval_widgets.cpp.
#include "runner/approval_window.hpp"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFontMetrics>
#include <QLabel>

#include <algorithm>
#include <stdexcept>

#include "remote/common/text.hpp"
#include "runner/approval_widgets.hpp"
#include "runner/dark_title_bar.hpp"

namespace runner {

using namespace approval_ui;

namespace {

constexpr std::uint32_t kSoundBit = 0x20;
constexpr std::uint32_t kSystemPermissionBits = 0xFB;

// Sizes are 96-DPI units, used as Qt logical pixels.
constexpr int kPromptWidth = 620;
constexpr int kPromptHeight = 400;

}  // namespace

std::unique_ptr<ApprovalWindow> ApprovalWindow::create(DecisionCallback decide) {
    if (!decide) throw std::invalid_argument("Approval callback is required");
    return std::unique_ptr<ApprovalWindow>(new ApprovalWindow(std::move(decide)));
}

ApprovalWindow::ApprovalWindow(DecisionCallback decide) : decide_(std::move(decide)) {
    // The tiles say what they do in tooltips: dark ones, like the windows.
    approval_ui::style_tooltips();
}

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
                            std::all_of(id.begin() + 7, id.end(),
                                        [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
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
        if ((profile.system_permissions & ~kSystemPermissionBits) != 0 ||
            (id == "view" && profile.system_permissions != 0))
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
                                  bool sound_available, bool clipboard_shared, bool sound_shared) {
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
    clipboard_notice_.clear();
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
    if (control_request) {
        // Shared since the connection was approved: on, as the screen view
        // is, and not to be switched here.
        surface_->clipboard->set_always_on(clipboard_shared);
        surface_->clipboard->setChecked(clipboard_shared);
        surface_->sound->set_always_on(sound_shared);
        surface_->sound->setChecked(sound_shared);
    }
}

void ApprovalWindow::build(bool control_request, bool known_device, bool default_control,
                           const std::string& shown_code) {
    surface_ = new ApprovalSurface(this, building_bar_);
    ApprovalSurface& s = *surface_;
    s.setObjectName(QStringLiteral("approvalWindow"));
    s.setWindowTitle(control_request ? QStringLiteral("ZERAV · 원격 제어 요청")
                                     : QStringLiteral("ZERAV · 원격 연결 요청"));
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
    // A 26-character device code at 24 pt is wider than its 264-pixel place:
    // the font shrinks until the whole code fits.
    QFont peer_font = ui_font(24, QFont::Medium);
    while (peer_font.pixelSize() > 12 && QFontMetrics(peer_font).horizontalAdvance(s.peer->text()) > 264)
        peer_font.setPixelSize(peer_font.pixelSize() - 1);
    s.peer->setFont(peer_font);
    s.status = label(
        "status", known_device ? QStringLiteral("● 승인 대기 · 최근 기기") : QStringLiteral("● 승인 대기 · 새 기기"));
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
        s.profiles->setMaxVisibleItems(220 / kListRowHeight);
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
        QObject::connect(s.profiles, &QComboBox::activated, &s,
                         [&s](int index) { s.run([index](ApprovalWindow& owner) { owner.select_profile(index); }); });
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
    QObject::connect(s.reject, &QAbstractButton::clicked, &s,
                     [&s] { s.run([](ApprovalWindow& owner) { owner.decide(false); }); });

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
    // The profile gives the system actions, which no tile shows, and only
    // together with control; sound is what its tile shows, whichever profile
    // filled the tiles.
    std::uint32_t mask = 0;
    const int index = s->profiles != nullptr ? s->profiles->currentIndex() : -1;
    if (approved && control && !control_request_ && index >= 0 &&
        static_cast<std::size_t>(index) < shown_profiles_.size()) {
        mask = shown_profiles_[static_cast<std::size_t>(index)].system_permissions & kSystemPermissionBits & ~kSoundBit;
    }
    if (approved && !control_request_ && sound_available_ && s->sound->isChecked()) mask |= kSoundBit;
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

void ApprovalWindow::layout() {
    ApprovalSurface* s = surface_;
    if (s == nullptr || s->reject == nullptr) return;
    if (bar_mode_) {
        layout_bar();
        return;
    }
    const int w = s->width();
    const int h = s->height();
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
