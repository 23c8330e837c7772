// test-labels: e2e
// Control given back in full screen and after it, under a window manager:
// two real ombrix programs, each on a 1280×720 X display of the test's own
// managed by openbox, driven from outside with xdotool at the places their
// UI maps give. B controls A, enters full screen, and asks for control back
// each way a person does: a click into the video, the "입력 재개" button
// clicked, and Space on that button once it has the keyboard focus; then
// the same after leaving full screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>

#include "tools/two_instance_test_support.hpp"

namespace remote::tools::testing {
namespace {

namespace fs = std::filesystem;

constexpr char kControlling[] = "제어 중";
// Armed from the toolbar, the pointer not on the picture yet.
constexpr char kKeysAwaitPointer[] = "제어 중 · 포인터를 영상 위에 올려야 키 입력이 전달됩니다";

class ViewerFullscreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::remove_all(artifacts_);
        fs::create_directories(artifacts_);
        desk_a_ = std::make_unique<Desk>("a", 1280, 720, true);
        desk_b_ = std::make_unique<Desk>("b", 1280, 720, true);
        program_.emplace(folder_.path() / "program", OMBRIX_PROGRAM, APP_LIBRARY);
        start_pair(*desk_a_, *desk_b_, program_->program(), folder_.path(), a_, b_);
    }

    void TearDown() override {
        if (HasFailure() && desk_a_ && desk_b_) {
            desk_a_->photograph(artifacts_ / "failed-a.png");
            desk_b_->photograph(artifacts_ / "failed-b.png");
            std::cout << "Screenshots: " << artifacts_.string() << std::endl;
        }
        if (HasFailure() && a_ && b_)
            std::cout << "--- ombrix A ---\n" << a_->log() << "--- ombrix B ---\n" << b_->log() << std::endl;
        b_.reset();
        a_.reset();
    }

    // The status line's text, its lines joined.
    std::string status() const {
        std::string text = b_->text("inputArmedStatus");
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    }
    bool controlling() const {
        const std::string now = status();
        return now == kControlling || now == kKeysAwaitPointer;
    }
    bool paused() const { return !status().empty() && !controlling(); }

    // B's input is paused by its button (input is armed before). One click:
    // a second one could come after a slow first and resume again.
    void pause_by_button() {
        ASSERT_TRUE(wait_for([&] { return controlling(); })) << status();
        ASSERT_TRUE(b_->click("armInput"));
        ASSERT_TRUE(wait_for([&] { return paused(); })) << status();
    }

    // Each way a person asks for control back, input paused at first.
    void every_way_back(const std::string& where) {
        SCOPED_TRACE(where);
        // A click into the video (clicked again while the screen may still
        // be settling, as a person would).
        EXPECT_TRUE(b_->click_until(
            "remoteVideo", [&] { return status() == kControlling; }, 20s))
            << "video click: " << status();
        ASSERT_TRUE(desk_b_->photograph(artifacts_ / (where + "-video-click.png")));

        // "입력 재개": the pointer stays on the button, and the status says
        // at once that keys wait for it on the picture.
        pause_by_button();
        EXPECT_EQ(b_->text("armInput"), "입력 재개");
        ASSERT_TRUE(b_->click("armInput"));
        EXPECT_TRUE(wait_for([&] { return status() == kKeysAwaitPointer; }, 20s)) << "button: " << status();

        // The keyboard: the button keeps the focus the pause click gave it,
        // and Space on it resumes.
        pause_by_button();
        ASSERT_TRUE(wait_for([&] {
            const auto button = b_->widget("armInput");
            return button && button->enabled && b_->map()["widgets"]["armInput"].value("focused", false);
        })) << b_->map().dump();
        ASSERT_TRUE(desk_b_->key("space"));
        EXPECT_TRUE(wait_for([&] { return status() == kKeysAwaitPointer; }, 20s)) << "Space: " << status();
    }

    const fs::path artifacts_ = fs::path(VIEWER_FULLSCREEN_ARTIFACTS);
    TempFolder folder_;
    std::unique_ptr<Desk> desk_a_, desk_b_;
    std::optional<runner::testing::ProgramFolder> program_;
    std::unique_ptr<Instance> a_, b_;
};

TEST_F(ViewerFullscreenTest, EveryWayBackToControlWorksInFullScreenAndAfter) {
    Instance& a = *a_;
    Instance& b = *b_;
    std::string code_a;
    ASSERT_TRUE(wait_for([&] {
        code_a = a.text("localCode");
        return digits(code_a).size() == 9 && a.text("localStatusDot") == "연결 요청 대기 중";
    })) << a.map().dump();

    // B connects by code; A approves with control.
    // The field is clicked until it has the keyboard focus (the window
    // manager may still be giving B's window the focus), and the code typed
    // again, all selected first, should a key still have been lost.
    const auto field_focused = [&] { return b.map()["widgets"]["targetCode"].value("focused", false); };
    bool typed = false;
    for (int attempt = 0; attempt < 3 && !typed; ++attempt) {
        ASSERT_TRUE(b.click_until("targetCode", field_focused)) << b.map().dump();
        if (attempt > 0) {
            ASSERT_TRUE(b.desk().key("ctrl+a") && b.desk().key("BackSpace"));
        }
        ASSERT_TRUE(b.desk().type(code_a));
        typed = wait_for([&] { return digits(b.text("targetCode")) == digits(code_a); });
    }
    ASSERT_TRUE(typed) << b.text("targetCode");
    // (Clicked until B's request replaced its home screen or A's prompt shows:
    // a click on a loaded machine can come before the button takes input.)
    ASSERT_TRUE(b.click_until("connectCode", [&] {
        const auto field = b.widget("targetCode");
        return a.widget("approve").has_value() || !field || !field->visible;
    })) << b.map().dump();
    ASSERT_TRUE(wait_for([&] { return a.widget("approve").has_value(); }))
        << "A: " << a.map().dump() << "\nB: " << b.map().dump();
    // The prompt is brought to the front before each click, as a person
    // would bring it back from under the main window: a click that met the
    // prompt's place the UI map gave before the window manager moved it went
    // to the main window, which then came up over the prompt.
    bool approved = false;
    for (int attempt = 0; attempt < 45 && !approved; ++attempt) {
        a.desk().xdotool({"search", "--name", "원격 연결 요청", "windowactivate"});
        if (const auto button = a.widget("approve"); button && button->visible && button->enabled) a.click(*button);
        approved = wait_for([&] { return !a.widget("approvalWindow").has_value(); }, 1s);
    }
    ASSERT_TRUE(approved) << a.map().dump();
    ASSERT_TRUE(wait_for([&] {
        const auto video = b.widget("remoteVideo");
        return video && video->visible && b.widget("armInput").has_value();
    })) << b.map().dump();
    // Control as a person takes it: the video clicked until input is armed
    // (the window manager may still be giving the new window the focus).
    ASSERT_TRUE(b.click_until("remoteVideo", [&] { return status() == kControlling; })) << status();

    // Full screen: the window covers the display.
    const auto windowed = b.widget("mainWindow");
    ASSERT_TRUE(windowed.has_value());
    ASSERT_TRUE(b.click("toggleFullscreen"));
    ASSERT_TRUE(wait_for([&] {
        const auto window = b.widget("mainWindow");
        const auto video = b.widget("remoteVideo");
        return window && window->width == 1280 && window->height == 720 && window->x == 0 && window->y == 0 && video &&
               video->visible && paused();
    })) << b.map().dump();
    every_way_back("fullscreen");
    ASSERT_FALSE(HasFatalFailure());

    // And after leaving it: the window is back at exactly its old place
    // and size, framed again.
    ASSERT_TRUE(b.click("toggleFullscreen"));
    ASSERT_TRUE(wait_for([&] {
        const auto window = b.widget("mainWindow");
        const auto video = b.widget("remoteVideo");
        return window && window->x == windowed->x && window->y == windowed->y && window->width == windowed->width &&
               window->height == windowed->height && video && video->visible && paused();
    })) << "windowed at "
        << windowed->x << "," << windowed->y << " " << windowed->width << "x" << windowed->height << ": "
        << b.map().dump();
    every_way_back("windowed");
}

}  // namespace
}  // namespace remote::tools::testing
