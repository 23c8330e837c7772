// test-labels: e2e
// The whole product for a person: two real ombrix programs with their app,
// each on a 1920×1080 X display of the test's own, both on one PulseAudio
// daemon of the test's own with the outputs "speakers" and "headphones".
// The test drives them only from outside, like a person: xdotool clicks and
// types at the places the programs' UI maps give, and state is read from
// those maps, the screens' pixels, the X pointer, the clipboards and the
// sound. Both displays are photographed at every step.
//
// Desk A shares its screen and is driven by B. On A, a helper window away
// from A's own window shows four coloured blocks and a text field that
// writes what it receives to a file.
//
// Once more on two 1280×720 displays: every window and the controls a
// person needs (the save bar, the host's top row beside the connected bar,
// the viewer's video) lie on the screen and uncovered.
//
// And under a window manager: what A's approval prompt shows on is granted,
// its refusal is told on B, and its ordered quit keeps both histories' end.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "tools/two_instance_test_support.hpp"

namespace remote::tools::testing {
namespace {

namespace fs = std::filesystem;
namespace at = remote::audio::testing;

// Where the helper window stands on desk A, and its blocks' middles and
// colours (see two_instance_desk.cpp).
constexpr int kDeskX = 1340, kDeskY = 150;
struct Block {
    int x, y;
    std::uint32_t rgb;
};
constexpr Block kBlocks[4] = {{kDeskX + 125, kDeskY + 125, 0xD03030},
                              {kDeskX + 395, kDeskY + 125, 0x30B040},
                              {kDeskX + 125, kDeskY + 395, 0x3050D0},
                              {kDeskX + 395, kDeskY + 395, 0xE0C020}};
// The middle of the helper's text field.
constexpr int kFieldX = kDeskX + 260, kFieldY = kDeskY + 570;
// A's device image: one colour.
constexpr std::uint32_t kImageColour = 0x10C0C0;

class TwoInstanceTest : public ::testing::Test {
protected:
    // Both displays' size, and the folder of the screenshots; the helper
    // window stands only on a desk wide enough for it.
    int desk_width_ = 1920, desk_height_ = 1080;
    fs::path artifacts_ = TWO_INSTANCE_ARTIFACTS;
    // Openbox frames, places and focuses the windows.
    bool window_manager_ = false;

    void SetUp() override {
        fs::remove_all(artifacts_);
        fs::create_directories(artifacts_);
        std::cout << "Screenshots: " << artifacts_.string() << std::endl;

        pulse_ = std::make_unique<at::PrivatePulseServer>();
        for (const auto& [name, description] :
             {std::pair{"speakers", "Speakers"}, std::pair{"headphones", "Headphones"}}) {
            at::run_output({"pactl", "load-module", "module-null-sink", std::string("sink_name=") + name, "rate=48000",
                            std::string("sink_properties=device.description=") + description});
        }
        desk_a_ = std::make_unique<Desk>("a", desk_width_, desk_height_, window_manager_);
        desk_b_ = std::make_unique<Desk>("b", desk_width_, desk_height_, window_manager_);

        desk_file_ = folder_.path() / "desk-field.txt";
        if (desk_width_ >= 1920) {
            helper_ = std::make_unique<at::Child>(
                std::vector<std::string>{"env", "DISPLAY=" + desk_a_->display(), "QT_QPA_PLATFORM=xcb",
                                         TWO_INSTANCE_DESK, desk_file_.string(), std::to_string(kDeskX),
                                         std::to_string(kDeskY)},
                false);
        }

        program_.emplace(folder_.path() / "program", OMBRIX_PROGRAM, APP_LIBRARY);
        start_pair(*desk_a_, *desk_b_, program_->program(), folder_.path(), a_, b_);
    }

    void TearDown() override {
        if (HasFailure() && desk_a_ && desk_b_) photograph("failed");
        if (HasFailure() && a_ && b_)
            std::cout << "--- ombrix A ---\n" << a_->log() << "--- ombrix B ---\n" << b_->log() << std::endl;
        b_.reset();
        a_.reset();
        helper_.reset();
        std::cout << "Screenshots: " << artifacts_.string() << std::endl;
    }

    // Types `text` where the keyboard focus is until `shown` reads it: like a
    // person who sees a key lost (a field still taking the focus), it selects
    // all, deletes and types again.
    template <class Shown>
    static bool retype(Desk& desk, const std::string& text, Shown shown) {
        for (int attempt = 0; attempt < 4; ++attempt) {
            if (attempt > 0 && !(desk.key("ctrl+a") && desk.key("BackSpace"))) return false;
            if (!desk.type(text)) return false;
            if (wait_for([&] { return shown() == text; }, 5s)) return true;
        }
        return false;
    }

    static void announce(const std::string& step) { std::cout << "step " << step << std::endl; }

    // Both displays as <step>-a.png and <step>-b.png.
    void photograph(const std::string& step) {
        EXPECT_TRUE(desk_a_->photograph(artifacts_ / (step + "-a.png")));
        EXPECT_TRUE(desk_b_->photograph(artifacts_ / (step + "-b.png")));
    }

    std::string helper_text() const {
        std::ifstream in(desk_file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Where a point of desk A shows in B's video.
    std::pair<int, int> on_video(int x, int y) const {
        const auto video = b_->widget("remoteVideo");
        if (!video) return {-1, -1};
        return {video->x + (x * video->width + 960) / 1920, video->y + (y * video->height + 540) / 1080};
    }

    // Opens the settings' sound section and saves `device` as the output
    // chosen for `setting`.
    void choose_output(Instance& who, const std::string& setting, const std::string& device) {
        ASSERT_TRUE(who.click("settings"));
        ASSERT_TRUE(who.click("settings-audio"));
        std::optional<Mapped> box;
        ASSERT_TRUE(wait_for([&] {
            box = who.widget_like(setting + "-");
            return box && box->enabled;
        }));
        std::optional<Mapped> item;
        ASSERT_TRUE(wait_for([&] {
            if ((item = who.menu_item(device))) return true;
            who.click(*box);
            return wait_for([&] { return (item = who.menu_item(device)).has_value(); }, 1s);
        })) << who.map().dump();
        ASSERT_TRUE(who.click(*item));
        ASSERT_TRUE(wait_for([&] { return who.widget_like(setting + "-", device).has_value(); }));
        ASSERT_TRUE(who.click("saveSettings"));
        ASSERT_TRUE(wait_for([&] { return who.showing("설정을 저장했습니다.").has_value(); })) << who.map().dump();
    }

    // The title of the history entry of the session with `peer` once it is
    // no longer shown as running; its outcome, the text after the last
    // " · ", must read exactly "종료".
    static std::optional<Mapped> ended_entry(Instance& who, const std::string& peer) {
        const std::string separator = " · ";
        std::optional<Mapped> title;
        const bool ended = wait_for([&] {
            title = who.widget_like("historyTitle-", separator);
            return title && digits(title->text) == digits(peer) && !title->text.ends_with(separator + "연결 중");
        });
        if (!ended) return std::nullopt;
        EXPECT_EQ(title->text.substr(title->text.rfind(separator) + separator.size()), "종료") << title->text;
        return title;
    }

    // While the connected bar shows on the host, none of the host window's
    // top-row controls lies under it.
    static void expect_top_row_clear_of_bar(Instance& host) {
        std::optional<Mapped> bar;
        ASSERT_TRUE(wait_for([&] { return (bar = host.widget("connectedBar")) && bar->visible; }));
        for (const char* key : {"newConnectionTab", "settings", "appMenu"}) {
            const std::optional<Mapped> control = host.widget(key);
            ASSERT_TRUE(control && control->visible) << key;
            EXPECT_FALSE(control->overlaps(*bar))
                << key << " at " << control->x << "," << control->y << " " << control->width << "x" << control->height
                << " under the bar at " << bar->x << "," << bar->y << " " << bar->width << "x" << bar->height;
        }
    }

    TempFolder folder_;
    std::unique_ptr<at::PrivatePulseServer> pulse_;
    std::unique_ptr<Desk> desk_a_, desk_b_;
    fs::path desk_file_;
    std::unique_ptr<at::Child> helper_;
    std::optional<runner::testing::ProgramFolder> program_;
    std::unique_ptr<Instance> a_, b_;
};

TEST_F(TwoInstanceTest, OneLanSessionDrivenLikeAPerson) {
    Instance& a = *a_;
    Instance& b = *b_;

    announce("1. home screens and codes");
    // 1. Both home screens show their own grouped 9-digit code; A's status
    //    dot reads that it waits for requests.
    std::string code_a, code_b;
    ASSERT_TRUE(wait_for([&] {
        code_a = a.text("localCode");
        code_b = b.text("localCode");
        return code_a.size() == 11 && digits(code_a).size() == 9 && code_b.size() == 11 && digits(code_b).size() == 9 &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    })) << code_a
        << " / " << code_b << " / " << a.text("localStatusDot");
    EXPECT_EQ(code_a[3], ' ');
    EXPECT_EQ(code_a[7], ' ');
    EXPECT_NE(code_a, code_b);
    ASSERT_TRUE(
        wait_for([&] { return close_colour(a.desk().screen().pixel(kBlocks[0].x, kBlocks[0].y), kBlocks[0].rgb, 0); }));
    photograph("01-home");

    announce("2. settings: sound outputs and device image");
    // 2. Settings: A sends "Speakers", B plays on "Headphones", both saved;
    //    A's device image is a picture chosen in the program's file dialog.
    choose_output(a, "audioCaptureEndpoint", "Speakers");
    choose_output(b, "audioPlaybackEndpoint", "Headphones");
    ASSERT_FALSE(HasFatalFailure());
    const fs::path image = folder_.path() / "device.png";
    char colour[16];
    std::snprintf(colour, sizeof colour, "xc:#%06X", kImageColour);
    at::run_output({"convert", "-size", "320x200", colour, image.string()});
    ASSERT_TRUE(a.click("settings-devices"));
    ASSERT_TRUE(a.click("chooseDeviceImage"));
    ASSERT_TRUE(a.click("fileNameEdit"));
    ASSERT_TRUE(retype(a.desk(), image.string(), [&] { return a.text("fileNameEdit"); })) << a.text("fileNameEdit");
    ASSERT_TRUE(a.desk().key("Return"));
    ASSERT_TRUE(wait_for([&] { return a.text("deviceImageSource") == "사용자 지정 이미지"; }))
        << a.text("deviceImageSource") << " " << a.text("deviceImageError");
    photograph("02-settings");
    ASSERT_TRUE(a.click("newConnectionTab"));
    ASSERT_TRUE(b.click("newConnectionTab"));
    ASSERT_TRUE(wait_for([&] { return a.text("connectCode") == "연결" && b.text("connectCode") == "연결"; }));

    announce("3. connect by code and approve");
    // 3. B types A's code with its blanks and connects; B waits for A's
    //    consent; A approves with the default profile.
    ASSERT_TRUE(b.click("targetCode"));
    ASSERT_TRUE(retype(b.desk(), code_a, [&] { return b.text("targetCode"); })) << b.text("targetCode");
    ASSERT_TRUE(b.click("connectCode"));
    ASSERT_TRUE(wait_for([&] { return b.showing("상대방의 수락을 기다리고 있습니다.").has_value(); }));
    std::optional<Mapped> prompt;
    ASSERT_TRUE(wait_for([&] {
        prompt = a.widget("approvalWindow");
        return prompt && prompt->visible && a.widget("approve").has_value();
    }));
    EXPECT_EQ(prompt->text, "ZERAV · 원격 연결 요청");
    EXPECT_EQ(digits(a.text("peerCode")), digits(code_b));
    photograph("03-approval");
    ASSERT_TRUE(a.click_until("approve", [&] { return !a.widget("approvalWindow").has_value(); }));

    announce("4. video and control armed");
    // 4. B's video shows A's desktop; once armed, B controls.
    ASSERT_TRUE(wait_for([&] {
        if (!b.widget("remoteVideo")) return false;
        for (const Block& block : kBlocks) {
            const auto [x, y] = on_video(block.x, block.y);
            if (!close_colour(b.desk().screen().pixel(x, y), block.rgb, 16)) return false;
        }
        return true;
    })) << "video at "
        << b.widget("remoteVideo").value_or(Mapped{}).x;
    // No window manager: the test gives the viewer's window the focus.
    ASSERT_TRUE(b.desk().xdotool({"search", "--onlyvisible", "--name", "^ZERAV · 원격 화면$", "windowfocus"}));
    // Armed: "제어 중", followed by the hint that keys wait for the pointer
    // while it is not on the picture yet.
    ASSERT_TRUE(wait_for([&] {
        std::string status = b.text("inputArmedStatus");
        std::replace(status.begin(), status.end(), '\n', ' ');
        return status == "제어 중" || status == "제어 중 · 포인터를 영상 위에 올려야 키 입력이 전달됩니다";
    })) << b.text("inputArmedStatus");
    photograph("04-video");
    expect_top_row_clear_of_bar(a);

    announce("5. pointer, click, keys and text composer");
    // 5. Control: the pointer over B's video moves A's; a click into the
    //    helper's field and typed keys arrive there; the text composer sends
    //    Korean text.
    for (const std::pair<int, int>& target : {std::pair{1000, 800}, std::pair{300, 1000}, std::pair{1700, 100}}) {
        // Plain variables: the lambda below captures them.
        const int x = target.first;
        const int y = target.second;
        const auto [vx, vy] = on_video(x, y);
        ASSERT_TRUE(b.desk().xdotool({"mousemove", std::to_string(vx), std::to_string(vy)}));
        std::pair<int, int> pointer;
        EXPECT_TRUE(wait_for([&] {
            pointer = a.desk().mouse_location();
            return std::abs(pointer.first - x) <= 2 && std::abs(pointer.second - y) <= 2;
        })) << x
            << "," << y << " -> " << pointer.first << "," << pointer.second
            << "; viewer: " << b.text("inputArmedStatus");
    }
    {
        const auto [vx, vy] = on_video(kFieldX, kFieldY);
        ASSERT_TRUE(b.desk().click_at(vx, vy));
        ASSERT_TRUE(wait_for([&] {
            const auto pointer = a.desk().mouse_location();
            return std::abs(pointer.first - kFieldX) <= 2 && std::abs(pointer.second - kFieldY) <= 2;
        }));
        ASSERT_TRUE(retype(b.desk(), "hello", [&] { return helper_text(); })) << helper_text();
    }
    ASSERT_TRUE(b.click("openTextComposer"));
    ASSERT_TRUE(b.click("remoteTextDraft"));
    ASSERT_TRUE(retype(b.desk(), "안녕하세요", [&] { return b.text("remoteTextDraft"); })) << b.text("remoteTextDraft");
    photograph("05-control");
    ASSERT_TRUE(b.click("sendText"));
    ASSERT_TRUE(wait_for([&] { return helper_text() == "hello안녕하세요"; })) << helper_text();
    ASSERT_TRUE(wait_for([&] { return !b.widget("remoteTextDraft").has_value(); }));

    announce("6. clipboard both ways");
    // 6. Clipboard text crosses both ways.
    const std::string to_viewer = "host → viewer 한글", to_host = "viewer → host 텍스트";
    set_clipboard(a.desk().display(), to_viewer);
    EXPECT_TRUE(wait_for([&] { return clipboard_of(b.desk().display()) == to_viewer; }, 5s))
        << clipboard_of(b.desk().display());
    set_clipboard(b.desk().display(), to_host);
    EXPECT_TRUE(wait_for([&] { return clipboard_of(a.desk().display()) == to_host; }, 5s))
        << clipboard_of(a.desk().display());
    photograph("06-clipboard");

    announce("6b. a copy too long to share is told where it was made");
    // A copy above the 32 KB the sessions carry stays where it was made and
    // is told there, under A's connected bar or on B's status line, until a
    // later copy of that side is shared; the other side keeps its text.
    const std::string not_sent = "복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.";
    const auto viewer_tells = [&] {
        std::string line = b.text("inputArmedStatus");
        std::replace(line.begin(), line.end(), '\n', ' ');
        return line.ends_with(not_sent) || b.text("inputArmedStatusWhole").ends_with(not_sent);
    };
    const std::string host_long(40000, 'a');
    set_clipboard(a.desk().display(), host_long);
    EXPECT_TRUE(wait_for([&] { return a.text("hint") == not_sent; })) << a.text("hint");
    EXPECT_FALSE(viewer_tells()) << b.text("inputArmedStatus");
    EXPECT_EQ(clipboard_of(b.desk().display()), to_host);
    photograph("06-too-long-on-a");
    for (const std::size_t size : {33000, 70000}) {
        set_clipboard(b.desk().display(), std::string(size, 'b'));
        EXPECT_TRUE(wait_for(viewer_tells)) << size << ": " << b.text("inputArmedStatus");
    }
    EXPECT_EQ(clipboard_of(a.desk().display()), host_long);
    photograph("06-too-long-on-both");
    // 32000 bytes from B arrive whole; B's notice goes, A's stays.
    const std::string within(32000, 'c');
    set_clipboard(b.desk().display(), within);
    EXPECT_TRUE(wait_for([&] { return clipboard_of(a.desk().display()) == within; }, 5s));
    EXPECT_TRUE(wait_for([&] { return !viewer_tells(); })) << b.text("inputArmedStatus");
    EXPECT_EQ(a.text("hint"), not_sent);
    // A's next small copy is shared and its notice goes.
    set_clipboard(a.desk().display(), to_viewer);
    EXPECT_TRUE(wait_for([&] { return clipboard_of(b.desk().display()) == to_viewer; }, 5s));
    EXPECT_TRUE(wait_for([&] { return a.text("hint").empty(); })) << a.text("hint");
    photograph("06-shared-again");

    announce("7. sound and mute");
    // 7. Sound: a tone played into A's "speakers" plays on B's "headphones";
    //    muted on B, it is gone.
    const double quiet = tone_band_db(record("headphones.monitor", 500));
    {
        at::TonePlayer tone("speakers");
        double heard = 0;
        EXPECT_TRUE(wait_for([&] { return (heard = tone_band_db(record("headphones.monitor", 300))) >= quiet + 20; }))
            << quiet << " " << heard;
        photograph("07-sound");
        ASSERT_TRUE(b.click("viewerSound"));
        EXPECT_TRUE(wait_for([&] { return (heard = tone_band_db(record("headphones.monitor", 300))) < quiet + 10; }))
            << quiet << " " << heard;
    }

    announce("8. session ended");
    // 8. B ends the session: B is home again, A's bar goes and A listens.
    ASSERT_TRUE(b.click("stopLan"));
    ASSERT_TRUE(wait_for([&] {
        return b.text("connectCode") == "연결" && !a.widget("connectedBar").has_value() &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    }));
    photograph("08-ended");

    announce("9. session histories and recent devices");
    // 9. Both histories show the session; B's recent devices show A's tile
    //    with A's chosen image. A's windows take test input again a moment
    //    after its injector disarmed: its clicks are repeated until they act.
    const auto history_of = [&](Instance& who, const std::string& peer, const std::string& kinds) {
        ASSERT_TRUE(who.click_until("settings", [&] { return who.widget("settings-history").has_value(); }));
        ASSERT_TRUE(who.click_until("settings-history", [&] { return who.widget_like("historyTitle-").has_value(); }));
        const std::optional<Mapped> title = ended_entry(who, peer);
        ASSERT_TRUE(title) << who.map().dump();
        const std::string id = title->key.substr(std::string("historyTitle-").size());
        const std::string subtitle = who.text("historySubtitle-" + id);
        EXPECT_EQ(subtitle.substr(subtitle.find('\n') + 1), kinds) << subtitle;
    };
    history_of(a, code_b, "내 화면 공유 · 제어 · 텍스트 공유 · 사운드");
    history_of(b, code_a, "상대 화면 보기 · 제어 · 텍스트 공유 · 사운드");
    photograph("09-history");
    ASSERT_TRUE(b.click("newConnectionTab"));
    std::optional<Mapped> tile;
    ASSERT_TRUE(wait_for([&] {
        tile = b.widget("deviceWallpaper");
        return tile && tile->visible &&
               close_colour(b.desk().screen().pixel(tile->centre_x(), tile->centre_y()), kImageColour, 24);
    })) << (tile ? b.desk().screen().pixel(tile->centre_x(), tile->centre_y()) : 0u);
    EXPECT_EQ(digits(b.text("deviceName")), digits(code_a));
    photograph("09-devices");
}

// The same two programs on two 1280×720 displays.
class SmallScreenTest : public TwoInstanceTest {
protected:
    SmallScreenTest() {
        desk_width_ = 1280;
        desk_height_ = 720;
        artifacts_ = fs::path(TWO_INSTANCE_ARTIFACTS).concat("_1280x720");
    }

    // Where a widget of `who` lies, for the failure messages.
    static std::string place(Instance& who, const std::string& key) {
        const std::optional<Mapped> w = who.widget(key);
        if (!w) return key + " not shown";
        return key + " at " + std::to_string(w->x) + "," + std::to_string(w->y) + " " + std::to_string(w->width) + "x" +
               std::to_string(w->height) + " on " + std::to_string(who.desk().width()) + "x" +
               std::to_string(who.desk().height());
    }
    static bool on_screen(Instance& who, const std::string& key) {
        const std::optional<Mapped> w = who.widget(key);
        return w && w->visible && w->on_screen(who.desk().width(), who.desk().height());
    }
};

TEST_F(SmallScreenTest, EveryWindowAndControlStaysOnTheScreen) {
    Instance& a = *a_;
    Instance& b = *b_;

    announce("1. home screens within the screens");
    std::string code_a;
    ASSERT_TRUE(wait_for([&] {
        code_a = a.text("localCode");
        return digits(code_a).size() == 9 && digits(b.text("localCode")).size() == 9 &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    }));
    photograph("01-home");
    EXPECT_TRUE(on_screen(a, "LanApp")) << place(a, "LanApp");
    EXPECT_TRUE(on_screen(b, "LanApp")) << place(b, "LanApp");

    announce("2. a changed setting is saved");
    // The save bar comes with the first change, at the bottom of the window.
    ASSERT_TRUE(b.click("settings"));
    ASSERT_TRUE(b.click("settings-connection"));
    ASSERT_TRUE(b.click("setting-defaultControl"));
    ASSERT_TRUE(wait_for([&] { return b.widget("saveSettings").has_value(); })) << b.map().dump();
    photograph("02-unsaved-settings");
    ASSERT_TRUE(on_screen(b, "saveSettings")) << place(b, "saveSettings");
    ASSERT_TRUE(b.click("saveSettings"));
    ASSERT_TRUE(wait_for([&] { return b.showing("설정을 저장했습니다.").has_value(); })) << b.map().dump();
    ASSERT_TRUE(b.click("newConnectionTab"));

    announce("3. connect, approve: the host keeps its controls, the viewer its video");
    ASSERT_TRUE(b.click("targetCode"));
    ASSERT_TRUE(retype(b.desk(), code_a, [&] { return b.text("targetCode"); })) << b.text("targetCode");
    ASSERT_TRUE(b.click("connectCode"));
    ASSERT_TRUE(wait_for([&] { return a.widget("approve").has_value(); }));
    photograph("03-approval");
    EXPECT_TRUE(on_screen(a, "approvalWindow")) << place(a, "approvalWindow");
    ASSERT_TRUE(a.click_until("approve", [&] { return !a.widget("approvalWindow").has_value(); }));
    expect_top_row_clear_of_bar(a);
    ASSERT_TRUE(wait_for([&] {
        const auto video = b.widget("remoteVideo");
        return video && video->visible && b.widget("stopLan").has_value();
    }));
    photograph("04-session");
    EXPECT_TRUE(on_screen(b, "remoteVideo")) << place(b, "remoteVideo");
    EXPECT_TRUE(on_screen(b, "stopLan")) << place(b, "stopLan");

    announce("4. the viewer ends the session");
    ASSERT_TRUE(b.click("stopLan"));
    ASSERT_TRUE(wait_for([&] {
        return b.text("connectCode") == "연결" && !a.widget("connectedBar").has_value() &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    }));
    ASSERT_TRUE(b.click_until("settings", [&] { return b.widget("settings-history").has_value(); }));
    ASSERT_TRUE(b.click_until("settings-history", [&] { return b.widget_like("historyTitle-").has_value(); }));
    EXPECT_TRUE(ended_entry(b, code_a).has_value()) << b.map().dump();
    photograph("05-history");
}

// The host's prompt, its refusal and its ordered quit, under a window
// manager: a refusal is told on B; the sound tile switched on over the
// "화면공유" profile is granted, and B hears A's sound; A quits by its app
// menu during the session, and both histories keep the session's end.
class PromptAndQuitTest : public TwoInstanceTest {
protected:
    PromptAndQuitTest() {
        window_manager_ = true;
        artifacts_ = fs::path(TWO_INSTANCE_ARTIFACTS).concat("_prompt");
    }
};

TEST_F(PromptAndQuitTest, WhatThePromptShowsIsGrantedARefusalIsToldAndAQuitKeepsTheEnd) {
    Instance& a = *a_;
    Instance& b = *b_;

    announce("1. home screens and sound outputs");
    std::string code_a;
    ASSERT_TRUE(wait_for([&] {
        code_a = a.text("localCode");
        return digits(code_a).size() == 9 && digits(b.text("localCode")).size() == 9 &&
               a.text("localStatusDot") == "연결 요청 대기 중";
    }));
    choose_output(a, "audioCaptureEndpoint", "Speakers");
    choose_output(b, "audioPlaybackEndpoint", "Headphones");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a.click("newConnectionTab"));
    ASSERT_TRUE(b.click("newConnectionTab"));
    ASSERT_TRUE(wait_for([&] { return a.text("connectCode") == "연결" && b.text("connectCode") == "연결"; }));

    // B asks for A's screen; A's prompt shows. After a request B's home
    // screen is built anew, its field keeping the code typed before: the
    // code is typed only when the field lacks it, once the field takes
    // input, clicking it before each try (a click may still meet the screen
    // that went).
    const auto request = [&] {
        ASSERT_TRUE(wait_for([&] {
            const auto field = b.widget("targetCode");
            const auto connect = b.widget("connectCode");
            return field && field->visible && field->enabled && connect && connect->visible && connect->enabled;
        })) << b.map().dump();
        bool typed = digits(b.text("targetCode")) == digits(code_a);
        for (int attempt = 0; attempt < 4 && !typed; ++attempt) {
            ASSERT_TRUE(b.click("targetCode"));
            ASSERT_TRUE(b.desk().key("ctrl+a") && b.desk().key("BackSpace") && b.desk().type(code_a));
            typed = wait_for([&] { return b.text("targetCode") == code_a; }, 5s);
        }
        ASSERT_TRUE(typed) << b.text("targetCode");
        // With the code kept nothing was typed, so the first click may still
        // meet the home screen that went: it is clicked until B's request
        // replaced the home screen or A's prompt shows.
        ASSERT_TRUE(b.click_until("connectCode", [&] {
            const auto prompt = a.widget("approvalWindow");
            const auto field = b.widget("targetCode");
            return (prompt && prompt->visible) || !field || !field->visible;
        })) << b.map().dump();
        ASSERT_TRUE(wait_for([&] {
            const auto prompt = a.widget("approvalWindow");
            return prompt && prompt->visible && a.widget("reject").has_value();
        })) << a.map().dump();
    };

    announce("2. A refuses");
    request();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(a.click_until("reject", [&] { return !a.widget("approvalWindow").has_value(); }));
    EXPECT_TRUE(wait_for([&] { return b.text("sessionEnd") == "상대 PC에서 연결 요청을 거절했습니다."; }))
        << b.map().dump();
    photograph("02-refused");

    announce("3. 화면공유 with the sound tile switched on");
    request();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(b.text("sessionEnd").empty()) << b.text("sessionEnd");
    std::optional<Mapped> view_only;
    ASSERT_TRUE(a.click_until("profiles", [&] { return (view_only = a.menu_item("화면공유")).has_value(); }))
        << a.map().dump();
    ASSERT_TRUE(a.click(*view_only));
    ASSERT_TRUE(wait_for([&] {
        const auto sound = a.widget("soundToggle");
        return !a.menu_item("화면공유") && a.text("profiles") == "화면공유" && sound && !sound->checked;
    })) << a.map().dump();
    ASSERT_TRUE(a.click_until(
        "soundToggle", [&] { return a.widget("soundToggle")->checked; }, 10s))
        << a.map().dump();
    EXPECT_FALSE(a.widget("controlToggle")->checked);
    EXPECT_FALSE(a.widget("clipboardToggle")->checked);
    photograph("03-prompt");
    ASSERT_TRUE(a.click_until("approve", [&] { return !a.widget("approvalWindow").has_value(); }));
    ASSERT_TRUE(wait_for([&] { return a.widget("connectedBar").has_value() && b.widget("remoteVideo").has_value(); }))
        << a.map().dump();
    // The bar's sound tile is on, and B hears a tone played on A.
    EXPECT_TRUE(wait_for([&] {
        const auto sound = a.widget("soundToggle");
        return sound && sound->checked;
    })) << a.map().dump();
    const double quiet = tone_band_db(record("headphones.monitor", 500));
    {
        at::TonePlayer tone("speakers");
        double heard = 0;
        EXPECT_TRUE(wait_for([&] { return (heard = tone_band_db(record("headphones.monitor", 300))) >= quiet + 20; }))
            << quiet << " " << heard;
    }
    photograph("03-sound");

    announce("4. A quits by its app menu during the session");
    std::optional<Mapped> quit;
    ASSERT_TRUE(a.click_until("appMenu", [&] { return (quit = a.menu_item("종료")).has_value(); })) << a.map().dump();
    ASSERT_TRUE(a.click(*quit));
    const runner::testing::ProcessEnd end = a.process().wait(std::chrono::minutes(2));
    EXPECT_TRUE(end.ended && end.exited && end.code == 0) << end;
    EXPECT_TRUE(wait_for([&] { return b.text("sessionEnd") == "상대 PC에서 연결을 종료했습니다."; })) << b.map().dump();
    photograph("04-quit");

    // A's history, as its next start reads it: the session ended, with sound.
    std::ifstream stored(a.process().profile() / "session-history.json");
    const nlohmann::json history = nlohmann::json::parse(stored, nullptr, false);
    ASSERT_TRUE(history.is_object() && history.contains("entries") && !history["entries"].empty()) << history.dump();
    const nlohmann::json& entry = history["entries"][0];
    EXPECT_EQ(entry.value("outcome", ""), "closed") << entry.dump();
    EXPECT_TRUE(entry.contains("ended") && entry["ended"].is_number()) << entry.dump();
    EXPECT_EQ(entry.value("role", ""), "host") << entry.dump();
    EXPECT_TRUE(entry.value("sound", false)) << entry.dump();
    EXPECT_EQ(history["entries"].size(), 1u) << "the refused request is no session: " << history.dump();

    // B's history shows the session ended ("종료"), with sound only.
    ASSERT_TRUE(b.click_until("settings", [&] { return b.widget("settings-history").has_value(); }));
    ASSERT_TRUE(b.click_until("settings-history", [&] { return b.widget_like("historyTitle-").has_value(); }));
    const std::optional<Mapped> title = ended_entry(b, code_a);
    ASSERT_TRUE(title) << b.map().dump();
    const std::string subtitle = b.text("historySubtitle-" + title->key.substr(std::string("historyTitle-").size()));
    EXPECT_EQ(subtitle.substr(subtitle.find('\n') + 1), "상대 화면 보기 · 사운드") << subtitle;
    photograph("04-history");
}

}  // namespace
}  // namespace remote::tools::testing
