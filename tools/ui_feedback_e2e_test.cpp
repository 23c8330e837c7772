// test-labels: e2e
// What a person sees answer their actions, with two real ombrix programs on
// displays of the test's own under openbox, driven with xdotool at the
// places their UI maps give, at 1280×720 and 1920×1080:
//   - A's connected bar, when it first shows, covers none of the controls
//     of A's main window, which is at its smallest at the top left;
//   - on B, the greyed system-action entries say why in a dark tooltip;
//   - on A, a device allowed for unattended access is said to be so.
// The pictures go to build/test-artifacts/ui_feedback/<width>x<height>/.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "tools/two_instance_test_support.hpp"

namespace remote::tools::testing {
namespace {

namespace fs = std::filesystem;

struct Screen {
    int width, height;
};

// The controls of the home screen a person presses: none of them may lie
// under the bar.
const char* const kHomeControls[] = {"settings",    "appMenu",  "targetCode",       "connectCode",      "copyLocalCode",
                                     "gridView",    "listView", "favoritesTab",     "newConnectionTab", "recentTab",
                                     "settingsTab", "update",   "serverStateButton"};

class UiFeedbackTest : public ::testing::TestWithParam<Screen> {
protected:
    void SetUp() override {
        const Screen screen = GetParam();
        artifacts_ =
            fs::path(UI_FEEDBACK_ARTIFACTS) / (std::to_string(screen.width) + "x" + std::to_string(screen.height));
        fs::remove_all(artifacts_);
        fs::create_directories(artifacts_);
        std::cout << "Screenshots: " << artifacts_.string() << std::endl;
        desk_a_ = std::make_unique<Desk>("a", screen.width, screen.height, true);
        desk_b_ = std::make_unique<Desk>("b", screen.width, screen.height, true);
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
    }

    TempFolder folder_;
    fs::path artifacts_;
    std::unique_ptr<Desk> desk_a_, desk_b_;
    std::optional<runner::testing::ProgramFolder> program_;
    std::unique_ptr<Instance> a_, b_;
};

TEST_P(UiFeedbackTest, TheBarLeavesTheWindowFreeAndGreyedOrDoneThingsSaySo) {
    Instance& a = *a_;
    Instance& b = *b_;
    const Screen screen = GetParam();

    std::string code_a;
    ASSERT_TRUE(wait_for([&] {
        code_a = a.text("localCode");
        return digits(code_a).size() == 9 && digits(b.text("localCode")).size() == 9 &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    })) << a.map().dump();
    // A's window at its smallest, at the top left of the screen: its top
    // bar's right end lies under the top centre of any larger screen.
    const auto main_a = static_cast<xcb_window_t>(
        std::strtoul(run_on(a.desk().display(), "xdotool search --onlyvisible --name '^ZERAV$'").c_str(), nullptr, 10));
    ASSERT_NE(main_a, 0u);
    ASSERT_TRUE(a.desk().xdotool({"windowsize", std::to_string(main_a), "900", "520"}));
    // Moved by its frame's top left (the window manager places the window
    // inside the frame).
    int frame_top = 0;
    ASSERT_TRUE(wait_for([&] {
        const std::string extents =
            run_on(a.desk().display(), "xprop -id " + std::to_string(main_a) + " _NET_FRAME_EXTENTS");
        int left = 0, right = 0, top = 0, bottom = 0;
        const auto equals = extents.find('=');
        return equals != std::string::npos &&
               std::sscanf(extents.c_str() + equals + 1, " %d, %d, %d, %d", &left, &right, &top, &bottom) == 4 &&
               (frame_top = top) > 0;
    })) << run_on(a.desk().display(), "xprop -id " + std::to_string(main_a));
    ASSERT_TRUE(a.desk().xdotool({"windowmove", std::to_string(main_a), "0", std::to_string(frame_top)}));
    ASSERT_TRUE(wait_for([&] {
        const auto now = a.widget("mainWindow");
        const auto menu = a.widget("appMenu");
        return now && now->width == 960 && now->height == 600 && now->x < 10 && now->y == frame_top && menu &&
               menu->x + menu->width <= now->x + 960;
    })) << a.map().dump();

    // B asks A; A approves with the default profile and control, which the
    // prompt already has chosen ("승인 창에서 제어를 기본 선택" is on by default).
    ASSERT_TRUE(b.focus("targetCode")) << b.map().dump();
    ASSERT_TRUE(b.desk().type(code_a));
    ASSERT_TRUE(wait_for([&] { return digits(b.text("targetCode")) == digits(code_a); })) << b.text("targetCode");
    ASSERT_TRUE(b.click("connectCode"));
    ASSERT_TRUE(wait_for([&] {
        const auto prompt = a.widget("approvalWindow");
        return prompt && prompt->visible && a.widget("approve").has_value();
    })) << a.map().dump();
    // The tile is left alone: a click on it turns control off, and on a
    // loaded machine the map can still show it on while that click waits.
    ASSERT_TRUE(wait_for([&] {
        const auto toggle = a.widget("controlToggle");
        return toggle && toggle->checked;
    })) << a.map().dump();
    ASSERT_TRUE(a.click_until("approve", [&] { return !a.widget("approvalWindow").has_value(); }));

    // The bar, where it first shows, covers none of the main window's controls.
    // (Until the window manager has taken the new bar, the map can read it at
    // the screen's origin, where it is never placed: at least 16 from the top.)
    std::optional<Mapped> bar;
    ASSERT_TRUE(wait_for([&] {
        bar = a.widget("connectedBar");
        return bar && bar->visible && bar->y >= 16 && b.widget("remoteVideo").has_value();
    })) << a.map().dump();
    const Mapped shown = *bar;
    EXPECT_TRUE(shown.on_screen(screen.width, screen.height)) << shown.x << "," << shown.y;
    int seen = 0;
    for (const char* key : kHomeControls) {
        const auto control = a.widget(key);
        if (!control || !control->visible || control->width <= 0) continue;
        ++seen;
        EXPECT_FALSE(shown.overlaps(*control))
            << key << " at " << control->x << "," << control->y << " " << control->width << "x" << control->height
            << "; bar at " << shown.x << "," << shown.y << " " << shown.width << "x" << shown.height;
    }
    EXPECT_GE(seen, 3);
    photograph(a.desk(), "connected-bar");

    // B's system actions: a greyed entry says why when the pointer rests on
    // it ("기본" grants no program runs; no profile grants Ctrl+Shift+Esc).
    ASSERT_TRUE(b.click_until(
        "systemActions", [&] { return b.menu_item("Ctrl+Shift+Esc 보내기").has_value(); }, 60s))
        << b.map().dump();
    auto run = b.menu_item("프로그램 실행…");
    if (!run) run = b.menu_item("Ctrl+Shift+Esc 보내기");
    ASSERT_TRUE(run);
    std::cout << "Greyed entry: " << run->text << std::endl;
    EXPECT_FALSE(run->enabled);
    ASSERT_TRUE(b.desk().xdotool({"mousemove", std::to_string(run->centre_x()), std::to_string(run->centre_y())}));
    ASSERT_TRUE(b.desk().xdotool({"mousemove", std::to_string(run->centre_x() + 3), std::to_string(run->centre_y())}));
    ASSERT_TRUE(
        wait_for([&] { return b.widget_like("", "권한 프로필이 이 동작을 허용하지 않습니다").has_value(); }, 20s))
        << b.map().dump();
    photograph(b.desk(), "system-actions-tooltip");
    b.desk().key("Escape");

    // B ends the session; on A the device is allowed and the editor says so.
    ASSERT_TRUE(b.click_until(
        "stopLan", [&] { return b.widget("localCode").has_value(); }, 60s))
        << b.map().dump();
    ASSERT_TRUE(wait_for([&] { return !a.widget("connectedBar").has_value(); })) << a.map().dump();
    // The window as large as the screen again, so that the access page shows whole.
    ASSERT_TRUE(a.desk().xdotool(
        {"windowsize", std::to_string(main_a), std::to_string(screen.width - 40), std::to_string(screen.height - 60)}));
    ASSERT_TRUE(wait_for([&] { return a.widget("mainWindow")->width > 960; })) << a.map().dump();
    ASSERT_TRUE(a.click_until("settings", [&] { return a.widget("settings-access").has_value(); })) << a.map().dump();
    ASSERT_TRUE(a.click_until("settings-access", [&] { return a.widget("trustDeviceChoice").has_value(); }))
        << a.map().dump();
    // The devices' part of the page, scrolled into view with the wheel.
    ASSERT_TRUE(wait_for([&] {
        const auto field = a.widget("accessPassword");
        const auto button = a.widget("trustDevice");
        if (button && button->visible && button->y + button->height < screen.height - 20) return true;
        if (field && field->visible)
            a.desk().xdotool({"mousemove", std::to_string(field->centre_x()), std::to_string(field->centre_y()),
                              "click", "5", "click", "5", "click", "5"});
        return false;
    })) << a.map().dump();
    std::optional<Mapped> device;
    ASSERT_TRUE(a.click_until("trustDeviceChoice", [&] {
        const nlohmann::json m = a.map();
        if (!m.contains("menu")) return false;
        for (const auto& entry : m["menu"]) {
            if (!entry.value("key", "").empty()) {
                device = Mapped::from(entry, entry.value("key", ""));
                return true;
            }
        }
        return false;
    })) << a.map().dump();
    ASSERT_TRUE(a.click(*device));
    ASSERT_TRUE(a.click("trustDevice"));
    ASSERT_TRUE(wait_for([&] { return !a.text("trustDeviceState").empty(); })) << a.map().dump();
    EXPECT_EQ(a.text("trustDeviceState").rfind("이 기기는 항상 허용되어 있습니다 · ", 0), 0u)
        << a.text("trustDeviceState");
    EXPECT_FALSE(a.widget("trustDevice")->enabled);
    photograph(a.desk(), "trusted");

    // The sound section's device list, open with the pointer on a row.
    ASSERT_TRUE(a.click_until("settings-audio", [&] { return a.widget_like("audioPlaybackEndpoint-").has_value(); }))
        << a.map().dump();
    const auto playback = a.widget_like("audioPlaybackEndpoint-");
    ASSERT_TRUE(playback);
    std::optional<Mapped> speakers;
    ASSERT_TRUE(a.click_until(playback->key, [&] { return (speakers = a.menu_item("Speakers")).has_value(); }))
        << a.map().dump();
    ASSERT_TRUE(
        a.desk().xdotool({"mousemove", std::to_string(speakers->centre_x()), std::to_string(speakers->centre_y())}));
    ASSERT_TRUE(a.desk().xdotool(
        {"mousemove", std::to_string(speakers->centre_x() + 4), std::to_string(speakers->centre_y())}));
    // Still open, its current row marked, after the polls since.
    ASSERT_TRUE(wait_for([&] {
        const nlohmann::json m = a.map();
        for (const auto& entry : m["menu"])
            if (entry.value("checked", false)) return true;
        return false;
    })) << a.map().dump();
    photograph(a.desk(), "sound-list");
    a.desk().key("Escape");
}

INSTANTIATE_TEST_SUITE_P(Sizes, UiFeedbackTest, ::testing::Values(Screen{1280, 720}, Screen{1920, 1080}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                             return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

}  // namespace
}  // namespace remote::tools::testing
