// test-labels: e2e
// test-shards: 2
// Photographs of every main screen as a person sees it, at 1920×1080 and at
// 1280×720: two real ombrix programs on two X displays of the test's own,
// each managed by openbox with a notification area, driven from outside
// with xdotool at the places their UI maps give, and the preview program on
// a third. The pictures go to build/test-artifacts/ui_screens/<width>x<height>/:
//   home-a, home-b            both home screens
//   closed-to-tray            A's window closed: the message at the tray icon
//   tray-menu                 the tray icon's menu
//   settings-unsaved          settings with a changed, unsaved setting
//   settings-list             a settings drop-down open
//   settings-password         a refused device password
//   settings-profiles         a built-in permission profile
//   settings-profiles-narrowest  the same in the window at its minimum size
//   file-dialog               the device image's file dialog
//   approval                  the host's approval prompt over its window
//   approval-list             its profile list open
//   connected-bar             the host's connected bar over its window
//   viewer-panel              the viewer with a toolbar panel open
//   viewer-narrowest          the viewer in its window at its minimum size
//   session-ended             the viewer's home screen once the host quit
//   preview                   the preview program running
// No window, frame included, reaches past the screen in any of them. The
// test checks what it needs to reach each screen and the few things a
// person would trip over; what the pictures show is for a person to look at.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "runner/testapp/tray_manager.hpp"
#include "tools/two_instance_test_support.hpp"

namespace remote::tools::testing {
namespace {

namespace fs = std::filesystem;

struct Screen {
    int width, height;
};

class UiScreensTest : public ::testing::TestWithParam<Screen> {
protected:
    void SetUp() override {
        const Screen screen = GetParam();
        artifacts_ =
            fs::path(UI_SCREENS_ARTIFACTS) / (std::to_string(screen.width) + "x" + std::to_string(screen.height));
        fs::remove_all(artifacts_);
        fs::create_directories(artifacts_);
        std::cout << "Screenshots: " << artifacts_.string() << std::endl;
        desk_a_ = std::make_unique<Desk>("a", screen.width, screen.height, true);
        desk_b_ = std::make_unique<Desk>("b", screen.width, screen.height, true);
        tray_a_.emplace(desk_a_->display());
        program_.emplace(folder_.path() / "program", OMBRIX_PROGRAM, APP_LIBRARY);
        start_pair(*desk_a_, *desk_b_, program_->program(), folder_.path(), a_, b_);
    }

    void TearDown() override {
        if (HasFailure() && desk_a_ && desk_b_) {
            desk_a_->photograph(artifacts_ / "failed-a.png");
            desk_b_->photograph(artifacts_ / "failed-b.png");
        }
        if (HasFailure() && a_ && b_)
            std::cout << "--- ombrix A ---\n" << a_->log() << "--- ombrix B ---\n" << b_->log() << std::endl;
        b_.reset();
        a_.reset();
    }

    void photograph(Desk& desk, const std::string& name) {
        EXPECT_TRUE(desk.photograph(artifacts_ / (name + ".png"))) << name;
        EXPECT_EQ(desk.windows_off_screen(), std::vector<std::string>()) << name;
    }

    // Asks the window manager for another size of a window, as a person
    // dragging its border does.
    static void resize_window(Instance& instance, xcb_window_t window, int width, int height) {
        EXPECT_TRUE(instance.desk().xdotool(
            {"windowsize", std::to_string(window), std::to_string(width), std::to_string(height)}));
    }

    // Every visible widget whose key starts with one of `prefixes` lies
    // wholly inside the widget `outer`: nothing cut at an edge.
    static void expect_inside(const Instance& instance, const std::string& outer,
                              const std::vector<std::string>& prefixes) {
        const auto frame = instance.widget(outer);
        ASSERT_TRUE(frame) << outer;
        const nlohmann::json m = instance.map();
        int seen = 0;
        for (const auto& [key, entry] : m["widgets"].items()) {
            const Mapped w = Mapped::from(entry, key);
            if (!w.visible || w.width <= 0 || key == outer) continue;
            if (std::none_of(prefixes.begin(), prefixes.end(),
                             [&w](const std::string& p) { return w.key.starts_with(p); }))
                continue;
            ++seen;
            EXPECT_GE(w.x, frame->x) << key;
            EXPECT_LE(w.x + w.width, frame->x + frame->width)
                << key << " at " << w.x << "+" << w.width << ", window " << frame->x << "+" << frame->width;
        }
        EXPECT_GT(seen, 0);
    }

    TempFolder folder_;
    fs::path artifacts_;
    std::unique_ptr<Desk> desk_a_, desk_b_;
    std::optional<runner::testing::TrayManager> tray_a_;
    std::optional<runner::testing::ProgramFolder> program_;
    std::unique_ptr<Instance> a_, b_;
};

TEST_P(UiScreensTest, EveryMainScreenIsPhotographed) {
    Instance& a = *a_;
    Instance& b = *b_;

    // Home: both show their grouped code and A waits for requests.
    std::string code_a;
    ASSERT_TRUE(wait_for([&] {
        code_a = a.text("localCode");
        return digits(code_a).size() == 9 && digits(b.text("localCode")).size() == 9 &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    })) << a.map().dump();
    photograph(a.desk(), "home-a");
    photograph(b.desk(), "home-b");

    // A's window closed: it goes on in the tray and says so, once.
    runner::testing::TrayManager& tray = *tray_a_;
    // What the close button of the window's frame sends.
    const auto main_a = static_cast<xcb_window_t>(
        std::strtoul(run_on(a.desk().display(), "xdotool search --onlyvisible --name '^ZERAV$'").c_str(), nullptr, 10));
    ASSERT_NE(main_a, 0u);
    runner::testing::DeskView(a.desk().display()).request_close(main_a);
    ASSERT_TRUE(wait_for([&] { return tray.docked() && !a.widget("localCode").has_value(); }))
        << tray.describe() << a.map().dump();
    photograph(a.desk(), "closed-to-tray");
    // The icon's menu, then its first item brings the window back.
    // On a loaded machine the menu can close again before its item is
    // clicked: then it is opened once more.
    bool menu_photographed = false;
    ASSERT_TRUE(wait_for([&] {
        if (a.widget("localCode").has_value()) return true;
        if (!a.desk().xdotool(
                {"mousemove", std::to_string(tray.icon_x()), std::to_string(tray.icon_y()), "click", "3"}))
            return false;
        std::optional<Mapped> open_item;
        if (!wait_for([&] { return (open_item = a.menu_item("ZERAV 열기")).has_value(); }, 5s)) return false;
        if (!menu_photographed) photograph(a.desk(), "tray-menu");
        menu_photographed = true;
        a.click(*open_item);
        return wait_for([&] { return a.widget("localCode").has_value(); }, 5s);
    })) << a.map().dump();

    // Settings on A with a change not yet saved: the save bar shows.
    ASSERT_TRUE(a.click("settings"));
    ASSERT_TRUE(a.click("settings-connection"));
    ASSERT_TRUE(a.click("setting-defaultControl"));
    ASSERT_TRUE(wait_for([&] { return a.widget("saveBar").has_value(); })) << a.map().dump();
    photograph(a.desk(), "settings-unsaved");

    // A drop-down's list.
    ASSERT_TRUE(a.click("settings-display"));
    ASSERT_TRUE(a.click("videoQuality-1280"));
    ASSERT_TRUE(wait_for([&] { return a.menu_item("1080p").has_value(); })) << a.map().dump();
    photograph(a.desk(), "settings-list");
    ASSERT_TRUE(a.desk().key("Escape"));
    ASSERT_TRUE(wait_for([&] { return !a.menu_item("1080p").has_value(); })) << a.map().dump();

    // A device password too short: the rule stands by the password fields,
    // above the always-allowed devices.
    ASSERT_TRUE(a.click("settings-access"));
    ASSERT_TRUE(a.click("accessPassword"));
    ASSERT_TRUE(a.desk().type("short"));
    ASSERT_TRUE(a.click("setAccessPassword"));
    ASSERT_TRUE(wait_for([&] { return a.widget("accessDialogError").has_value(); })) << a.map().dump();
    {
        const auto error = a.widget("accessDialogError");
        const auto field = a.widget("accessPasswordConfirm");
        const auto devices = a.widget("trustDeviceChoice");
        ASSERT_TRUE(error && field && devices) << a.map().dump();
        EXPECT_GT(error->y, field->y);
        EXPECT_LT(error->y, devices->y);
    }
    photograph(a.desk(), "settings-password");
    ASSERT_TRUE(a.click("settings-profiles"));
    ASSERT_TRUE(wait_for([&] { return a.widget("permission-control").has_value(); })) << a.map().dump();
    photograph(a.desk(), "settings-profiles");
    // The window asked to be narrower than its pages: it stays at its
    // minimum and the profile editor shows whole, its right column too.
    {
        const auto before = a.widget("mainWindow");
        ASSERT_TRUE(before) << a.map().dump();
        resize_window(a, main_a, 900, 520);
        ASSERT_TRUE(wait_for([&] {
            const auto now = a.widget("mainWindow");
            return now && now->width == 960 && now->height == 600;
        })) << a.map().dump();
        expect_inside(a, "mainWindow", {"permission-", "defaultProfile", "profileName", "addProfile"});
        photograph(a.desk(), "settings-profiles-narrowest");
        resize_window(a, main_a, before->width, before->height);
        ASSERT_TRUE(wait_for([&] { return a.widget("mainWindow")->width == before->width; })) << a.map().dump();
    }

    // Qt's own file dialog speaks Korean.
    ASSERT_TRUE(a.click("settings-devices"));
    ASSERT_TRUE(a.click("chooseDeviceImage"));
    ASSERT_TRUE(wait_for([&] { return a.widget("lookInLabel").has_value(); })) << a.map().dump();
    EXPECT_NE(a.text("lookInLabel").find("찾"), std::string::npos) << a.text("lookInLabel");
    // On the screen (the map has it from its making on), its list filled:
    // the type column reads "폴더", not "Folder".
    EXPECT_TRUE(wait_for([&] {
        return !run_on(a.desk().display(), "xdotool search --onlyvisible --name '^ZERAV · 내 기기 대표 이미지 선택$'")
                    .empty() &&
               a.widget("treeView").has_value();
    })) << a.map().dump();
    photograph(a.desk(), "file-dialog");
    // Escape in its field (once the window manager gave it the focus).
    ASSERT_TRUE(a.click_until("fileNameEdit", [&] {
        return a.desk().key("Escape") && wait_for([&] { return !a.widget("lookInLabel").has_value(); }, 2s);
    })) << a.map().dump();

    // B asks A for a session: A's approval prompt over its window.
    ASSERT_TRUE(b.focus("targetCode")) << b.map().dump();
    ASSERT_TRUE(b.desk().type(code_a));
    ASSERT_TRUE(wait_for([&] { return digits(b.text("targetCode")) == digits(code_a); })) << b.text("targetCode");
    ASSERT_TRUE(b.click("connectCode"));
    ASSERT_TRUE(wait_for([&] {
        const auto prompt = a.widget("approvalWindow");
        return prompt && prompt->visible && a.widget("approve").has_value();
    })) << a.map().dump();
    photograph(a.desk(), "approval");

    // A profile picked in the list, then one click on the control tile
    // switches control on.
    // (A release that Qt takes late, past the double-click interval, picks
    // the current item and closes the list at once: then it is clicked again.)
    std::optional<Mapped> view_only;
    ASSERT_TRUE(a.click_until("profiles", [&] { return (view_only = a.menu_item("화면공유")).has_value(); }))
        << a.map().dump();
    photograph(a.desk(), "approval-list");
    ASSERT_TRUE(a.click(*view_only));
    ASSERT_TRUE(wait_for([&] {
        const auto control = a.widget("controlToggle");
        return !a.menu_item("화면공유") && a.text("profiles") == "화면공유" && control && !control->checked;
    })) << a.map().dump();
    ASSERT_TRUE(a.click("controlToggle"));
    EXPECT_TRUE(wait_for([&] { return a.widget("controlToggle")->checked; }, 10s)) << a.map().dump();
    ASSERT_TRUE(a.click_until("approve", [&] { return !a.widget("approvalWindow").has_value(); }));

    // A's connected bar over A's window; B's video.
    ASSERT_TRUE(wait_for([&] { return a.widget("connectedBar").has_value() && b.widget("remoteVideo").has_value(); }))
        << a.map().dump();
    photograph(a.desk(), "connected-bar");

    // B opens the quality panel of its toolbar.
    const auto panel_open = [&] {
        const auto panel = b.widget("qualityPanel");
        return panel && panel->visible;
    };
    EXPECT_TRUE(b.click_until("viewerQuality", panel_open, 30s)) << b.map().dump();
    EXPECT_TRUE(wait_for(panel_open, 5s));
    photograph(b.desk(), "viewer-panel");
    b.desk().key("Escape");
    // B's window asked to be narrower than the viewer's toolbar: it stays at
    // its minimum, every control of the toolbar inside it.
    {
        const auto main_b = static_cast<xcb_window_t>(std::strtoul(
            run_on(b.desk().display(), "xdotool search --onlyvisible --name '^ZERAV · 원격 화면$'").c_str(), nullptr,
            10));
        ASSERT_NE(main_b, 0u);
        resize_window(b, main_b, 900, 520);
        ASSERT_TRUE(wait_for([&] {
            const auto now = b.widget("mainWindow");
            return now && now->width == 960 && now->height == 600;
        })) << b.map().dump();
        expect_inside(b, "mainWindow",
                      {"viewer", "requestControl", "armInput", "openTextComposer", "stopLan", "toggleFullscreen",
                       "inputArmedStatus", "systemActions"});
        photograph(b.desk(), "viewer-narrowest");
    }

    // A quits during the session: B's home screen says why the session ended.
    a_.reset();
    EXPECT_TRUE(wait_for([&] { return b.text("sessionEnd") == "상대 PC에서 연결을 종료했습니다."; })) << b.map().dump();
    photograph(b.desk(), "session-ended");

    // The preview program on a display of its own, running.
    b_.reset();
    const Screen screen = GetParam();
    Desk desk("preview", screen.width, screen.height, true);
    runner::testing::RunnerInstance::Options options;
    options.display = desk.display();
    options.home = folder_.path() / "preview";
    options.driver = false;
    options.arguments = {"--local"};
    const fs::path map_file = folder_.path() / "preview-map.json";
    options.environment = {{"HOME", options.home.string()}, {"ZERAV_UI_MAP", map_file.string()}};
    // A manual run writes its report into the working folder: the test's own.
    const fs::path working = fs::current_path();
    fs::current_path(folder_.path());
    runner::testing::RunnerInstance preview(program_->program(), std::move(options));
    fs::current_path(working);
    const auto widget = [&map_file](const std::string& key) -> std::optional<Mapped> {
        std::ifstream in(map_file);
        std::stringstream text;
        text << in.rdbuf();
        try {
            const nlohmann::json m = nlohmann::json::parse(text.str());
            if (!m.contains("widgets") || !m["widgets"].contains(key)) return std::nullopt;
            return Mapped::from(m["widgets"][key], key);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    std::optional<Mapped> start;
    ASSERT_TRUE(wait_for([&] {
        start = widget("previewStart");
        return start && start->visible && start->enabled;
    })) << preview.errors();
    // Under the window manager the map can still give the window's first
    // place for a moment after it maps, so a click may miss: it is repeated
    // while the button still offers the first start (it is disabled while the
    // preview runs).
    EXPECT_TRUE(wait_for([&] {
        const auto decoded = widget("previewDecoded");
        if (decoded && !digits(decoded->text).empty() && digits(decoded->text) != "0") return true;
        start = widget("previewStart");
        if (start && start->visible && start->enabled && start->text == "미리보기 시작") {
            desk.click_at(start->centre_x(), start->centre_y());
            wait_for([&] { return !widget("previewStart").value_or(*start).enabled; }, 2s);
        }
        return false;
    })) << preview.errors();
    photograph(desk, "preview");
    EXPECT_NE(run_on(desk.display(), "xdotool search --onlyvisible --name '^ZERAV · 로컬 화면 미리보기$'"), "");
    preview.signal(SIGTERM);
    preview.wait(std::chrono::seconds(10));
}

INSTANTIATE_TEST_SUITE_P(Sizes, UiScreensTest, ::testing::Values(Screen{1920, 1080}, Screen{1280, 720}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace remote::tools::testing
