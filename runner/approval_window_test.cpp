// test-labels: x11
#include "runner/approval_window.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QLabel>
#include <QKeyEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/injected_input_detector.hpp"
#include "runner/injection_test_support.hpp"
#include "toolkit/qt_test_support.hpp"

// Rectangles in failure messages as x,y wxh.
void PrintTo(const QRect& r, std::ostream* out) {
    *out << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
}

namespace {

using remote::media::testing::NestedXServer;
using remote::media::testing::PrivateXServer;
using runner::ApprovalWindow;
using runner::NativePermissionProfile;
using runner::testing::armed_injector;
using runner::testing::xdotool;
using toolkit::testing::drain_events;
using toolkit::testing::run_until;

struct Decision {
    std::string request_id;
    std::uint64_t generation = 0;
    bool approved = false;
    bool control = false;
    bool clipboard = false;
    std::uint32_t mask = 0;
    friend bool operator==(const Decision&, const Decision&) = default;
};

std::ostream& operator<<(std::ostream& out, const Decision& d) {
    return out << "{" << d.request_id << ", " << d.generation << ", approved " << d.approved << ", control "
               << d.control << ", clipboard " << d.clipboard << ", mask 0x" << std::hex << d.mask << std::dec << "}";
}

std::vector<NativePermissionProfile> built_ins() {
    return {{"basic", "기본", true, true, 0x23},
            {"view", "화면공유", false, false, 0},
            {"full", "전체 액세스", true, true, 0xFB}};
}

// The widget as drawn, one image pixel per logical pixel.
QImage rendering(QWidget* widget) {
    QImage image = widget->grab().toImage().convertToFormat(QImage::Format_RGB32);
    if (image.size() != widget->size()) image = image.scaled(widget->size());
    return image;
}

int colour_distance(QRgb a, QRgb b) {
    return std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)), std::abs(qBlue(a) - qBlue(b))});
}

// Saves `widget` under build/test-artifacts/approval_window_test/<name>.png.
void save_screenshot(QWidget* widget, const std::string& name) {
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    const std::filesystem::path folder =
        program.parent_path().parent_path() / "test-artifacts" / "approval_window_test";
    std::filesystem::create_directories(folder);
    widget->grab().save(QString::fromStdString((folder / (name + ".png")).string()));
}

// Counts the Shift key releases that reach the application: a real Shift
// typed after other input marks that everything before it has been handled
// (also while a popup holds the keyboard).
class ShiftCounter : public QObject {
public:
    int releases = 0;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::KeyRelease && watched->isWindowType() &&
            static_cast<QKeyEvent*>(event)->key() == Qt::Key_Shift) {
            ++releases;
        }
        return false;
    }
};

class ApprovalWindowTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> outer;
    static inline std::unique_ptr<NestedXServer> inner;
    static inline std::unique_ptr<runner::InjectedInputDetector> detector;
    static inline std::unique_ptr<ShiftCounter> shifts;

    static void SetUpTestSuite() {
        outer = std::make_unique<PrivateXServer>(1000, 700);
        // 800 x 600 is one of Xephyr's RandR sizes, so a test can return to it.
        inner = std::make_unique<NestedXServer>(outer->display(), 800, 600);
        setenv("DISPLAY", inner->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
        // Far past any disarm: XTEST input is ours only while an injector is armed.
        detector = std::make_unique<runner::InjectedInputDetector>(
            [] { return std::chrono::steady_clock::now() + std::chrono::hours(1); });
        shifts = std::make_unique<ShiftCounter>();
        qApp->installEventFilter(shifts.get());
    }
    static void TearDownTestSuite() {
        shifts.reset();
        detector.reset();
        inner.reset();
        outer.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(detector->active());
        window = ApprovalWindow::create([this](const std::string& id, std::uint64_t generation, bool approved,
                                               bool control, bool clipboard, std::uint32_t mask) {
            decisions.push_back({id, generation, approved, control, clipboard, mask});
            window_at_decision = window->window();
        });
    }
    void TearDown() override {
        window.reset();
        drain_events();
    }

    // Shows a connection request and waits until the prompt is active.
    void show(const std::string& id, std::uint64_t generation, bool control_request = false, bool hotkey = true,
              bool clipboard = true, bool sound = true) {
        window->show_request(id, generation, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, control_request, hotkey, true,
                             clipboard, sound);
        ASSERT_NE(window->window(), nullptr);
        ASSERT_TRUE(run_until([this] { return window->window() != nullptr && window->window()->isActiveWindow(); }));
    }

    template <class T = QWidget>
    T* find(const char* name) const {
        return window->window() != nullptr ? window->window()->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    QAbstractButton* button(const char* name) const { return find<QAbstractButton>(name); }

    // Real input is typed into Xephyr's window on the outer display (the
    // nested display's own devices); injected input is XTEST on the nested one.
    static const std::string& display(bool real) { return real ? outer->display() : inner->display(); }
    static void click_at(bool real, QPoint at, int button = 1) {
        // Through Xephyr the nested pointer follows only a real motion, so
        // pass by a neighbouring pixel first.
        const std::string x = std::to_string(at.x());
        ASSERT_EQ(xdotool(display(real), {"mousemove", x, std::to_string(at.y() + 1), "mousemove", x,
                                          std::to_string(at.y()), "click", std::to_string(button)}),
                  0);
    }
    static void click(bool real, QWidget* w) {
        ASSERT_NE(w, nullptr);
        click_at(real, w->mapToGlobal(w->rect().center()));
    }
    static void key(bool real, const std::string& keys) {
        if (real) {
            ASSERT_EQ(xdotool(outer->display(), {"mousemove", "790", "300"}), 0);
        }
        ASSERT_EQ(xdotool(display(real), {"key", keys}), 0);
    }
    // Returns once everything sent before has reached the widgets.
    static void settle() {
        const int before = shifts->releases;
        key(true, "shift");
        ASSERT_TRUE(run_until([before] { return shifts->releases > before; }));
        drain_events();
    }
    bool wait_decision(std::size_t count = 1) {
        return run_until([this, count] { return decisions.size() >= count; });
    }

    // What the window manager sends when the user closes the window (Alt+F4).
    static void close_like_window_manager(QWidget* w) {
        xcb_connection_t* c = xcb_connect(inner->display().c_str(), nullptr);
        const xcb_atom_t protocols = remote::media::testing::intern(c, "WM_PROTOCOLS");
        const xcb_atom_t delete_window = remote::media::testing::intern(c, "WM_DELETE_WINDOW");
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(w->winId());
        message.type = protocols;
        message.data.data32[0] = delete_window;
        message.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c, 0, message.window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&message));
        remote::media::testing::x11_sync(c);
        xcb_disconnect(c);
    }

    std::unique_ptr<ApprovalWindow> window;
    std::vector<Decision> decisions;
    QWidget* window_at_decision = reinterpret_cast<QWidget*>(1);
};

TEST_F(ApprovalWindowTest, RepeatedShowKeepsTheUsersChangesAndANewGenerationRebuilds) {
    window->set_profiles(built_ins(), "full");
    show("REQ-A", 1);
    QWidget* const first = window->window();
    auto* profiles = find<QComboBox>("profiles");
    ASSERT_NE(profiles, nullptr);
    EXPECT_EQ(profiles->currentIndex(), 2);
    EXPECT_TRUE(button("controlToggle")->isChecked());

    // The user picks "화면공유" in the dropdown (pressing on it, moving to the
    // item and letting go there), then switches sound on. A release within
    // the double-click interval of the list opening is ignored by Qt, and a
    // later one over the list picks the item under it: a click on the closed
    // dropdown could therefore pick the current item and close the list
    // again on a loaded machine, before the list was ever seen.
    const QPoint at = profiles->mapToGlobal(profiles->rect().center());
    ASSERT_EQ(xdotool(display(true), {"mousemove", std::to_string(at.x()), std::to_string(at.y() + 1), "mousemove",
                                      std::to_string(at.x()), std::to_string(at.y()), "mousedown", "1"}),
              0);
    ASSERT_TRUE(run_until([profiles] { return profiles->view()->isVisible(); }));
    QAbstractItemView* list = profiles->view();
    const QPoint item = list->viewport()->mapToGlobal(list->visualRect(profiles->model()->index(1, 0)).center());
    ASSERT_EQ(xdotool(display(true), {"mousemove", std::to_string(item.x()), std::to_string(item.y()), "mouseup", "1"}),
              0);
    settle();
    if (list->isVisible()) click_at(true, item);  // the release came early and was ignored
    ASSERT_TRUE(run_until([profiles] { return profiles->currentIndex() == 1 && !profiles->view()->isVisible(); }));
    EXPECT_FALSE(button("controlToggle")->isChecked());
    EXPECT_FALSE(button("clipboardToggle")->isChecked());
    EXPECT_FALSE(button("soundToggle")->isChecked());
    click(true, button("soundToggle"));
    ASSERT_TRUE(run_until([this] { return button("soundToggle")->isChecked(); }));

    // The status poll shows the same request again and again.
    for (int poll = 0; poll < 8; ++poll) {
        window->show_request("REQ-A", 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, false, true, true, true, true);
        drain_events();
    }
    ASSERT_EQ(window->window(), first);
    EXPECT_EQ(profiles->currentIndex(), 1);
    EXPECT_TRUE(button("soundToggle")->isChecked());
    EXPECT_FALSE(button("controlToggle")->isChecked());

    // A new control generation for the same request id builds it anew.
    window->show_request("REQ-A", 2, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", false, false, true, true, true, true);
    ASSERT_NE(window->window(), first);
    EXPECT_EQ(find<QComboBox>("profiles")->currentIndex(), 2);
    EXPECT_TRUE(button("controlToggle")->isChecked());
    EXPECT_TRUE(decisions.empty());
}

TEST_F(ApprovalWindowTest, TilesKeepTheirPictogramsClearOfTheBorder) {
    window->set_profiles(built_ins(), "basic");
    show("REQ-T", 0);
    save_screenshot(window->window(), "prompt");
    ASSERT_EQ(window->window()->size(), QSize(620, 400));
    // Square pictogram tiles in a row, the hint under them; each tile's text
    // is its tool tip, not drawn in the tile.
    const struct {
        const char* name;
        const char* text;
        QRect place;
    } tiles[] = {{"screenView", "화면 보기", QRect(32, 194, 58, 58)},
                 {"controlToggle", "키보드·마우스 제어 허용", QRect(104, 194, 58, 58)},
                 {"clipboardToggle", "텍스트 클립보드 공유 허용", QRect(176, 194, 58, 58)},
                 {"soundToggle", "기기 출력 사운드 공유 허용", QRect(248, 194, 58, 58)}};
    EXPECT_EQ(find("hint")->geometry(), QRect(32, 272, 556, 42));
    for (const auto& t : tiles) {
        SCOPED_TRACE(t.name);
        QAbstractButton* tile = button(t.name);
        ASSERT_NE(tile, nullptr);
        ASSERT_FALSE(tile->hasFocus());
        EXPECT_EQ(tile->geometry(), t.place);
        EXPECT_EQ(tile->text(), QString::fromUtf8(t.text));
        EXPECT_EQ(tile->toolTip(), QString::fromUtf8(t.text));
        const QImage pictogram = rendering(tile);
        tile->setText(QString());
        EXPECT_TRUE(rendering(tile) == pictogram) << "the tile draws its text";
        tile->setText(QString::fromUtf8(t.text));
        // Between the border and the pictogram a clear band: no pictogram
        // colour 3 to 6 pixels in from the edge (the rounded corners aside).
        const QRgb ink = tile->isChecked() || std::string(t.name) == "screenView" ? QColor(0x4c, 0x8d, 0xf6).rgb()
                                                                                  : QColor(0xe8, 0xea, 0xed).rgb();
        const int w = pictogram.width(), h = pictogram.height();
        int touching = 0;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                const int edge = std::min({x, y, w - 1 - x, h - 1 - y});
                const bool corner = (x < 12 || x >= w - 12) && (y < 12 || y >= h - 12);
                if (edge < 3 || edge > 6 || corner) continue;
                if (colour_distance(pictogram.pixel(x, y), ink) <= 60) ++touching;
            }
        }
        EXPECT_EQ(touching, 0);
    }
    // The peer's code is shown whole in its place.
    auto* peer = find<QLabel>("peerCode");
    ASSERT_NE(peer, nullptr);
    EXPECT_LE(peer->fontMetrics().horizontalAdvance(peer->text()), peer->width());
    // The profile drop-down and its open list sit on the prompt's own dark
    // background, light only where their texts are.
    const QRgb background = QColor(0x20, 0x21, 0x24).rgb();
    const auto near_background = [background](const QImage& image, QRect area) {
        int count = 0;
        for (int y = area.top(); y <= area.bottom(); ++y) {
            for (int x = area.left(); x <= area.right(); ++x)
                count += colour_distance(image.pixel(x, y), background) <= 6;
        }
        return count * 100 / (area.width() * area.height());
    };
    const auto light = [](const QImage& image) {
        int count = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) count += qGray(image.pixel(x, y)) > 150;
        }
        return count * 100 / (image.width() * image.height());
    };
    auto* profiles = find<QComboBox>("profiles");
    ASSERT_NE(profiles, nullptr);
    const QImage closed = rendering(profiles);
    EXPECT_GE(near_background(closed, closed.rect().adjusted(3, 3, -3, -3)), 70);
    EXPECT_LE(light(closed), 12);
    profiles->showPopup();
    ASSERT_TRUE(run_until([profiles] { return profiles->view()->isVisible(); }));
    drain_events();
    QWidget* popup = profiles->view()->window();
    save_screenshot(popup, "profile-list");
    const QImage list = rendering(popup);
    QAbstractItemView* view = profiles->view();
    // "basic" is selected; "화면공유" below it is a plain item.
    const QRect plain =
        view->visualRect(profiles->model()->index(1, 0)).translated(view->viewport()->mapTo(popup, QPoint()));
    EXPECT_GE(near_background(list, plain & list.rect()), 70);
    EXPECT_LE(light(list), 12);
    // Around the items the list's frame is dark too: no light band above or
    // below them.
    const QRect items(view->mapTo(popup, QPoint()), view->size());
    int light_frame = 0;
    for (int y = 0; y < list.height(); ++y) {
        for (int x = 0; x < list.width(); ++x) light_frame += !items.contains(x, y) && qGray(list.pixel(x, y)) > 150;
    }
    EXPECT_EQ(light_frame, 0);
    profiles->hidePopup();
}

TEST_F(ApprovalWindowTest, ControlRequestWithoutTheHotkeyCanOnlyBeRejected) {
    show("REQ-B", 5, /*control_request=*/true, /*hotkey=*/false);
    EXPECT_EQ(find<QLabel>("hint")->text(),
              QStringLiteral("비상 중단 단축키를 사용할 수 없어 제어를 허용할 수 없습니다."));
    EXPECT_EQ(find<QLabel>("heading")->text(), QStringLiteral("원격 제어 요청"));
    EXPECT_EQ(window->window()->windowTitle(), QStringLiteral("ZERAV · 원격 제어 요청"));
    EXPECT_FALSE(button("approve")->isEnabled());
    EXPECT_FALSE(button("controlToggle")->isChecked());
    EXPECT_FALSE(button("controlToggle")->isEnabled());
    EXPECT_EQ(find("profiles"), nullptr);

    click(true, button("approve"));
    click(true, button("controlToggle"));
    settle();
    EXPECT_TRUE(decisions.empty());
    key(true, "Escape");
    ASSERT_TRUE(wait_decision());
    EXPECT_EQ(decisions.front(), (Decision{"REQ-B", 5, false, false, false, 0}));
}

TEST_F(ApprovalWindowTest, ConnectionRequestWithoutProfilesApprovesWithMaskZero) {
    show("REQ-C", 0);
    EXPECT_EQ(find("profiles"), nullptr);
    click(true, button("approve"));
    ASSERT_TRUE(wait_decision());
    EXPECT_EQ(decisions.front(), (Decision{"REQ-C", 0, true, true, false, 0}));
    // The prompt was gone before the callback ran.
    EXPECT_EQ(window_at_decision, nullptr);
}

TEST_F(ApprovalWindowTest, ReportedDecisions) {
    enum class Act {
        click_control,
        click_clipboard,
        click_sound,
        click_approve,
        click_reject,
        escape,
        enter,
        shift_tab_enter,
        close
    };
    struct Case {
        const char* name;
        bool control_request;
        bool sound_available;
        std::vector<Act> acts;
        Decision expected;
    };
    const std::vector<Case> cases = {
        {"full as is", false, true, {Act::click_approve}, {"R", 0, true, true, true, 0xFB}},
        {"control off keeps only sound",
         false,
         true,
         {Act::click_control, Act::click_approve},
         {"R", 0, true, false, true, 0x20}},
        {"control and sound off",
         false,
         true,
         {Act::click_control, Act::click_sound, Act::click_approve},
         {"R", 0, true, false, true, 0}},
        {"sound unavailable", false, false, {Act::click_approve}, {"R", 0, true, true, true, 0xDB}},
        {"clipboard off", false, true, {Act::click_clipboard, Act::click_approve}, {"R", 0, true, true, false, 0xFB}},
        {"control request approved", true, true, {Act::click_approve}, {"R", 9, true, true, false, 0}},
        {"control request: Enter on 승인", true, true, {Act::shift_tab_enter}, {"R", 9, true, true, false, 0}},
        {"rejected by 거절", false, true, {Act::click_reject}, {"R", 0, false, false, false, 0}},
        {"rejected by Escape", false, true, {Act::escape}, {"R", 0, false, false, false, 0}},
        {"rejected by closing (Alt+F4)", false, true, {Act::close}, {"R", 0, false, false, false, 0}},
        {"Enter right after showing rejects", false, true, {Act::enter}, {"R", 0, false, false, false, 0}},
        {"control request: Escape", true, true, {Act::escape}, {"R", 9, false, false, false, 0}},
    };
    window->set_profiles(built_ins(), "full");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decisions.clear();
        show("R", c.control_request ? 9 : 0, c.control_request, true, true, c.sound_available);
        for (const Act act : c.acts) {
            switch (act) {
            case Act::click_control: click(true, button("controlToggle")); break;
            case Act::click_clipboard: click(true, button("clipboardToggle")); break;
            case Act::click_sound: click(true, button("soundToggle")); break;
            case Act::click_approve: click(true, button("approve")); break;
            case Act::click_reject: click(true, button("reject")); break;
            case Act::escape: key(true, "Escape"); break;
            case Act::enter: key(true, "Return"); break;
            case Act::shift_tab_enter:
                key(true, "shift+Tab");
                ASSERT_TRUE(run_until([this] { return button("approve")->hasFocus(); }));
                key(true, "Return");
                break;
            case Act::close: close_like_window_manager(window->window()); break;
            }
            if (act != Act::click_approve && act != Act::click_reject && act != Act::escape && act != Act::enter &&
                act != Act::shift_tab_enter && act != Act::close) {
                settle();
            }
        }
        ASSERT_TRUE(wait_decision());
        drain_events();
        ASSERT_EQ(decisions.size(), 1u);
        EXPECT_EQ(decisions.front(), c.expected);
        EXPECT_EQ(window->window(), nullptr);
    }
}

// What the tiles show on when "승인" is pressed is granted, whichever profile
// filled them: a tile switched on after picking a profile without that right
// gives it, a tile switched off takes it away. The profile adds only the
// system actions, which no tile shows, and only with control.
TEST_F(ApprovalWindowTest, TilesShownOnAreWhatIsGranted) {
    enum class Tile { control, clipboard, sound };
    struct Case {
        const char* name;
        const char* profile;
        std::vector<Tile> clicks;
        Decision expected;
    };
    const std::vector<Case> cases = {
        {"화면공유, sound on", "view", {Tile::sound}, {"R", 0, true, false, false, 0x20}},
        {"화면공유, every tile on",
         "view",
         {Tile::control, Tile::clipboard, Tile::sound},
         {"R", 0, true, true, true, 0x20}},
        {"화면공유 as is", "view", {}, {"R", 0, true, false, false, 0}},
        {"기본, sound off", "basic", {Tile::sound}, {"R", 0, true, true, true, 0x03}},
        {"기본, control off, sound on stays", "basic", {Tile::control}, {"R", 0, true, false, true, 0x20}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        decisions.clear();
        window->set_profiles(built_ins(), c.profile);
        show("R", 0);
        for (const Tile tile : c.clicks) {
            QAbstractButton* const b = button(tile == Tile::control     ? "controlToggle"
                                              : tile == Tile::clipboard ? "clipboardToggle"
                                                                        : "soundToggle");
            const bool was = b->isChecked();
            click(true, b);
            ASSERT_TRUE(run_until([b, was] { return b->isChecked() != was; }));
        }
        click(true, button("approve"));
        ASSERT_TRUE(wait_decision());
        EXPECT_EQ(decisions.front(), c.expected);
    }
}

TEST_F(ApprovalWindowTest, ProfileListsAreCheckedWhole) {
    auto with = [](auto change) {
        std::vector<NativePermissionProfile> list = built_ins();
        change(list);
        return list;
    };
    const std::string custom = "custom-0123456789abcdef0123456789abcdef";
    struct Case {
        const char* name;
        std::vector<NativePermissionProfile> profiles;
        std::string default_id;
        const char* error;
    };
    const std::vector<Case> refused = {
        {"2 entries", with([](auto& l) { l.pop_back(); }), "basic", "Invalid permission profile count"},
        {"54 entries", with([](auto& l) {
             for (int i = 0; i < 51; ++i) {
                 char id[40];
                 std::snprintf(id, sizeof id, "custom-%032x", i);
                 l.push_back({id, "p", true, true, 0});
             }
         }),
         "basic", "Invalid permission profile count"},
        {"repeated id", with([&](auto& l) {
             l.push_back({"view", "again", false, false, 0});
         }),
         "basic", "Invalid permission profile label"},
        {"193-byte name", with([&](auto& l) {
             l.push_back({custom, std::string(193, 'n'), true, true, 0});
         }),
         "basic", "Invalid permission profile label"},
        {"tab in name", with([&](auto& l) {
             l.push_back({custom, "a\tb", true, true, 0});
         }),
         "basic", "Invalid permission profile label"},
        {"upper-case hex", with([](auto& l) {
             l.push_back({"custom-0123456789ABCDEF0123456789abcdef", "p", true, true, 0});
         }),
         "basic", "Invalid permission profile identity"},
        {"view with a permission", with([](auto& l) { l[1].system_permissions = 0x20; }), "basic",
         "Invalid system permissions"},
        {"bit 4", with([&](auto& l) {
             l.push_back({custom, "p", true, true, 0x04});
         }),
         "basic", "Invalid system permissions"},
        {"basic with 0x21", with([](auto& l) { l[0].system_permissions = 0x21; }), "basic",
         "Built-in permission profile changed"},
        {"full missing", with([](auto& l) {
             l[2] = {"custom-0123456789abcdef0123456789abcdef", "p", true, true, 0};
         }),
         "basic", "Missing permission profile"},
        {"default not in the list", built_ins(), custom, "Missing permission profile"},
    };
    window->set_profiles(built_ins(), "view");
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            window->set_profiles(c.profiles, c.default_id);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
    EXPECT_THROW(
        {
            try {
                window->set_profiles(with([&](auto& l) { l.push_back({custom, "\xC3\x28", true, true, 0}); }), "basic");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "Decode incoming peer code (Win32 1113)");
                throw;
            }
        },
        std::runtime_error);

    // Every refusal left the accepted list and default ("view") in place.
    show("P", 0);
    ASSERT_NE(find<QComboBox>("profiles"), nullptr);
    EXPECT_EQ(find<QComboBox>("profiles")->count(), 3);
    EXPECT_EQ(find<QComboBox>("profiles")->currentText(), QStringLiteral("화면공유"));
    window->dismiss();

    window->set_profiles(with([&](auto& l) {
                             l.push_back({custom, std::string(192, 'n'), false, true, 0x20});
                         }),
                         custom);
    show("P", 0);
    EXPECT_EQ(find<QComboBox>("profiles")->currentIndex(), 3);
    EXPECT_FALSE(button("controlToggle")->isChecked());
    EXPECT_TRUE(button("clipboardToggle")->isChecked());
    EXPECT_TRUE(button("soundToggle")->isChecked());
}

TEST_F(ApprovalWindowTest, PeerCodesAndIdentity) {
    struct Case {
        std::string code;
        std::string shown;
    };
    const std::vector<Case> cases = {
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDE-FGHIJ-KLMNO-PQRST-UVWXYZ"},
        {"123456789", "123 456 789"},
        {"1234567890", "1234567890"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ApprovalWindow::format_peer_code(c.code), c.shown);
        window->show_request("ID-" + c.code, 0, c.code, true, false, true, true, true, true);
        EXPECT_EQ(find<QLabel>("peerCode")->text().toStdString(), c.shown);
        EXPECT_EQ(find<QLabel>("status")->text(), QStringLiteral("● 승인 대기 · 최근 기기"));
    }
    for (const auto& [id, code] : std::vector<std::pair<std::string, std::string>>{{"", "123456789"}, {"X", ""}}) {
        try {
            window->show_request(id, 0, code, true, false, true, true, true, true);
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Approval request identity is required");
        }
    }
    try {
        window->show_request("X", 0, "\xFF\xFE", true, false, true, true, true, true);
        ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Decode incoming peer code (Win32 1113)");
    }
    EXPECT_EQ(window->window(), nullptr);
    try {
        ApprovalWindow::create({});
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "Approval callback is required");
    }
}

TEST_F(ApprovalWindowTest, InjectedInputChangesNothingAndRealInputStillWorks) {
    window->set_profiles(built_ins(), "basic");
    show("INJ", 0);
    auto* profiles = find<QComboBox>("profiles");
    ASSERT_NE(profiles, nullptr);
    struct State {
        bool control, clipboard, sound;
        int profile;
        bool operator==(const State&) const = default;
    };
    auto state = [&] {
        return State{button("controlToggle")->isChecked(), button("clipboardToggle")->isChecked(),
                     button("soundToggle")->isChecked(), profiles->currentIndex()};
    };
    const State before = state();

    const auto injector = armed_injector();
    click(false, button("approve"));
    click(false, button("controlToggle"));
    click(false, button("clipboardToggle"));
    click(false, button("soundToggle"));
    click(false, profiles);
    click(false, button("reject"));
    for (const char* keys : {"Tab", "shift+Tab", "space", "Down", "Return", "Escape", "alt+F4"}) key(false, keys);
    settle();
    EXPECT_TRUE(decisions.empty());
    EXPECT_EQ(state(), before);
    EXPECT_FALSE(profiles->view()->isVisible());
    EXPECT_TRUE(button("reject")->hasFocus());
    ASSERT_NE(window->window(), nullptr);
    EXPECT_TRUE(window->window()->isVisible());

    // With the list open (by the user), an injected click on an item picks nothing.
    click(true, profiles);
    ASSERT_TRUE(run_until([profiles] { return profiles->view()->isVisible(); }));
    QAbstractItemView* list = profiles->view();
    click_at(false, list->viewport()->mapToGlobal(list->visualRect(profiles->model()->index(1, 0)).center()));
    settle();
    EXPECT_EQ(profiles->currentIndex(), before.profile);
    EXPECT_TRUE(list->isVisible());
    key(true, "Escape");
    ASSERT_TRUE(run_until([list] { return !list->isVisible(); }));
    settle();
    EXPECT_TRUE(decisions.empty());

    // A person's click through Xephyr's window still approves.
    click(true, button("approve"));
    ASSERT_TRUE(wait_decision());
    EXPECT_EQ(decisions.front(), (Decision{"INJ", 0, true, true, true, 0x23}));
}

// The connected bar on a display whose size changes (RandR through Xephyr).
TEST_F(ApprovalWindowTest, ConnectedBarReturnsToTheTopCentreAfterADisplayChange) {
    auto bar = ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
    bar->show_connected(
        "S", 1, "123456789", true, [](const std::string&, std::uint64_t, bool) {}, false, [] {}, [] { return false; });
    QWidget* w = bar->window();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->geometry(), QRect(90, 16, 620, 60));
    w->move(150, 300);  // where the user dragged it
    ASSERT_EQ(remote::media::testing::run_on_display(inner->display(), {"xrandr", "-s", "640x480"}), 0);
    EXPECT_TRUE(run_until([w] { return w->geometry() == QRect(12, 16, 616, 60); }))
        << w->x() << "," << w->y() << " " << w->width();
    ASSERT_EQ(remote::media::testing::run_on_display(inner->display(), {"xrandr", "-s", "800x600"}), 0);
    EXPECT_TRUE(run_until([w] { return w->geometry() == QRect(90, 16, 620, 60); }))
        << w->x() << "," << w->y() << " " << w->width();
}

}  // namespace
