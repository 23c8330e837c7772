// test-labels: e2e
// The session's feature channels between two engines in one process over real
// webrtcbin on 127.0.0.1, each side on its own private Xvfb: clipboard text
// both ways, the host's cursor and display list, the device images and the
// network budget.

#include <stdlib.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_features.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/picture_test_support.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/identity/wallpaper_message.hpp"
#include "remote/lan/network_budget_messages.hpp"
#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
namespace fs = std::filesystem;
namespace xt = remote::media::testing;
using namespace std::chrono_literals;

// Runs a shell command line with DISPLAY set; its standard output.
std::string run_on(const std::string& display, const std::string& command) {
    const std::string line = "DISPLAY=" + display + " " + command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) throw std::runtime_error("popen failed");
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

std::string clipboard_of(const std::string& display) {
    return run_on(display, "xclip -selection clipboard -o 2>/dev/null");
}

bool eventually(const std::function<bool()>& condition) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// Puts text on a display's CLIPBOARD the way a desktop program does: xclip
// keeps owning it in the background until another client takes it or the
// display goes away. xclip's parent returns before its forked child has
// sent the request that takes the selection; the copy counts as made once
// the display's clipboard reads as the text.
void copy_on(const std::string& display, const fs::path& scratch, const std::string& text) {
    {
        std::ofstream out(scratch, std::ios::binary | std::ios::trunc);
        out << text;
    }
    run_on(display, "xclip -selection clipboard -i < '" + scratch.string() + "' >/dev/null 2>&1");
    if (!eventually([&] { return clipboard_of(display) == text; })) {
        throw std::runtime_error("the copy did not take the clipboard of " + display);
    }
}

// The session binding from the comparison code both users see.
Bytes32 binding_of(const SessionStatus& s) {
    Bytes32 out{};
    std::string hex;
    for (char c : s.comparison) {
        if (c != ' ') hex.push_back(c);
    }
    if (hex.size() != 64) throw std::runtime_error("no comparison code");
    for (std::size_t i = 0; i < 32; ++i)
        out[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

// Holds a session thread at the start of its passes while asked to, and
// counts the passes it began.
struct PassGate {
    std::mutex mutex;
    std::condition_variable changed;
    bool hold = false;
    bool held = false;
    std::uint64_t passes = 0;

    std::function<void()> hook() {
        return [this] {
            std::unique_lock lock(mutex);
            ++passes;
            changed.notify_all();
            if (!hold) return;
            held = true;
            changed.wait(lock, [&] { return !hold; });
            held = false;
        };
    }
    void close() {
        std::unique_lock lock(mutex);
        hold = true;
        changed.wait(lock, [&] { return held; });
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            hold = false;
        }
        changed.notify_all();
    }
    // Waits until the thread began `count` more passes.
    void wait_passes(std::uint64_t count) {
        std::unique_lock lock(mutex);
        const std::uint64_t target = passes + count;
        changed.wait(lock, [&] { return passes >= target; });
    }
};

class FeaturesE2eTest : public remote::engine::testing::SessionPairTest {
protected:
    // Each side on its own display; the viewer's sink can be made to block.
    void make_engines(SessionPlatform host_platform = {}, SessionPlatform viewer_platform = {}) {
        host_platform.x_display = host_x.display();
        viewer_platform.x_display = viewer_x.display();
        auto user = std::move(host_platform.session_began);
        host_platform.session_began = [this, user](const SessionOptions& o, const remote::peer::PeerCallbacks& cb) {
            {
                std::lock_guard lock(callbacks_mutex);
                host_callbacks = cb;
            }
            if (user) user(o, cb);
        };
        host = std::make_unique<SessionEngine>([](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {}, 1,
                                               std::move(host_platform));
        viewer = std::make_unique<SessionEngine>(
            [this](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {
                if (block_sink.exchange(false)) std::this_thread::sleep_for(300ms);
            },
            1, std::move(viewer_platform));
    }
    // Neither side shares its device image unless a test asks.
    SessionOptions host_options() {
        SessionOptions o = SessionPairTest::host_options();
        o.share_device_image = false;
        return o;
    }
    SessionOptions viewer_options() {
        SessionOptions o = SessionPairTest::viewer_options();
        o.share_device_image = false;
        return o;
    }
    // Starts both, lets the host accept, waits until both are active.
    void start_active(const SessionOptions& h, const SessionOptions& v, bool allow_clipboard,
                      const std::function<void()>& while_awaiting = {}) {
        host->start(h);
        ASSERT_EQ(wait_for(*host, [](const SessionStatus& s) { return s.phase == "listening" || !s.running; }).phase,
                  "listening");
        viewer->start(v);
        const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
        ASSERT_TRUE(s.can_approve) << s.phase << " " << s.error;
        if (while_awaiting) while_awaiting();
        host->accept_permissions(s.request_id, false, allow_clipboard, 0);
        ASSERT_EQ(wait_for(*host, [](const SessionStatus& st) { return st.phase == "active" || !st.running; }).phase,
                  "active");
        const SessionStatus vs =
            wait_for(*viewer, [](const SessionStatus& st) { return st.phase == "active" || !st.running; });
        ASSERT_EQ(vs.phase, "active") << vs.error;
    }
    remote::peer::PeerCallbacks session_callbacks() {
        std::lock_guard lock(callbacks_mutex);
        return host_callbacks;
    }
    // Copies on one display and waits until the text shows on the other.
    bool crosses(const std::string& from, const std::string& to, const std::string& text) {
        copy_on(from, root / "copy.txt", text);
        return eventually([&] { return clipboard_of(to) == text; });
    }

    xt::PrivateXServer host_x;
    xt::PrivateXServer viewer_x;
    std::atomic<bool> block_sink{false};  // the viewer's sink blocks 300 ms once
    std::mutex callbacks_mutex;
    remote::peer::PeerCallbacks host_callbacks;
};

TEST_F(FeaturesE2eTest, ClipboardTextCrossesBothWaysPausesAndResumes) {
    PassGate gate;
    SessionPlatform host_platform;
    host_platform.before_pass = gate.hook();
    make_engines(std::move(host_platform));
    start_active(host_options(), viewer_options(), true);
    ASSERT_TRUE(eventually([&] { return host->snapshot().clipboard_granted && viewer->snapshot().clipboard_granted; }));

    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "from the host"));
    ASSERT_TRUE(crosses(viewer_x.display(), host_x.display(), "from the viewer 한글"));
    EXPECT_TRUE(eventually([&] { return host->snapshot().clipboard_received == 1; }));
    SessionStatus h = host->snapshot();
    SessionStatus v = viewer->snapshot();
    EXPECT_EQ(h.clipboard_sent, 1u);
    EXPECT_EQ(v.clipboard_received, 1u);
    EXPECT_EQ(v.clipboard_sent, 1u);

    // A text too large to share is skipped; the next one goes through.
    copy_on(host_x.display(), root / "big.txt", std::string(40000, 'x'));
    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "after the large one"));
    const std::uint64_t sent_before_pause = host->snapshot().clipboard_sent;

    // Paused: the grant is withdrawn in both directions.
    host->pause_clipboard();
    ASSERT_TRUE(
        eventually([&] { return !viewer->snapshot().clipboard_granted && !host->snapshot().clipboard_granted; }));
    copy_on(host_x.display(), root / "copy.txt", "while paused on the host");
    copy_on(viewer_x.display(), root / "copy.txt", "while paused on the viewer");

    // A resume overtaken by another pause is stale and does nothing.
    const std::string request = host->snapshot().request_id;
    gate.close();
    host->resume_host_feature(request, kResumeClipboard);
    host->pause_clipboard();
    gate.open();
    gate.wait_passes(20);
    EXPECT_FALSE(host->snapshot().clipboard_granted);

    host->resume_host_feature(request, kResumeClipboard);
    ASSERT_TRUE(eventually([&] { return viewer->snapshot().clipboard_granted && host->snapshot().clipboard_granted; }));
    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "after the resume"));
    ASSERT_TRUE(crosses(viewer_x.display(), host_x.display(), "back after the resume"));
    // What was copied while paused was never sent.
    EXPECT_EQ(host->snapshot().clipboard_sent, sent_before_pause + 1);
    EXPECT_EQ(clipboard_of(viewer_x.display()), "back after the resume");
}

// A copy too long to share stays on its side and is told there until a later
// copy of that side is shared, whatever arrives meanwhile, and no longer once
// the session ended; the other side keeps its own text.
TEST_F(FeaturesE2eTest, ACopyTooLongToShareIsToldOnItsSideUntilALaterOneIsShared) {
    make_engines();
    start_active(host_options(), viewer_options(), true);
    ASSERT_TRUE(eventually([&] { return host->snapshot().clipboard_granted && viewer->snapshot().clipboard_granted; }));
    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "host text"));
    ASSERT_TRUE(crosses(viewer_x.display(), host_x.display(), "viewer text"));

    const std::string host_long(40000, 'h');
    copy_on(host_x.display(), root / "copy.txt", host_long);
    ASSERT_TRUE(eventually([&] { return host->snapshot().clipboard_not_sent == kClipboardTooLongText; }));
    EXPECT_EQ(viewer->snapshot().clipboard_not_sent, "");
    EXPECT_EQ(clipboard_of(viewer_x.display()), "viewer text");

    for (const std::size_t size : {33000, 70000}) {
        const std::string viewer_long(size, 'v');
        copy_on(viewer_x.display(), root / "copy.txt", viewer_long);
        ASSERT_TRUE(eventually([&] { return viewer->snapshot().clipboard_not_sent == kClipboardTooLongText; }));
        EXPECT_EQ(clipboard_of(host_x.display()), host_long);
    }
    EXPECT_EQ(host->snapshot().clipboard_sent, 1u);
    EXPECT_EQ(viewer->snapshot().clipboard_sent, 1u);

    // 32000 bytes arrive whole; the viewer's notice goes, the host's stays
    // although the host wrote that text.
    const std::string within(32000, 'w');
    ASSERT_TRUE(crosses(viewer_x.display(), host_x.display(), within));
    EXPECT_TRUE(eventually([&] { return viewer->snapshot().clipboard_not_sent.empty(); }));
    EXPECT_TRUE(eventually([&] { return host->snapshot().clipboard_received == 2; }));
    EXPECT_EQ(host->snapshot().clipboard_not_sent, kClipboardTooLongText);

    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "next host text"));
    EXPECT_TRUE(eventually([&] { return host->snapshot().clipboard_not_sent.empty(); }));

    // Told at the end of the session, gone with it.
    copy_on(viewer_x.display(), root / "copy.txt", std::string(33000, 'e'));
    ASSERT_TRUE(eventually([&] { return viewer->snapshot().clipboard_not_sent == kClipboardTooLongText; }));
    viewer->stop();
    EXPECT_FALSE(viewer->snapshot().running);
    EXPECT_EQ(viewer->snapshot().clipboard_not_sent, "");
}

// The host's resume counts from the moment it is given: text copied on the
// host while the viewer's acknowledgement of the new grant is still on its
// way goes out once it arrives.
TEST_F(FeaturesE2eTest, TextCopiedOnTheHostBeforeTheViewerTookTheResumedGrantIsSent) {
    // The gates outlive the test's body: the engines end after it.
    auto host_gate_kept = std::make_shared<PassGate>();
    auto viewer_gate_kept = std::make_shared<PassGate>();
    PassGate& host_gate = *host_gate_kept;
    PassGate& viewer_gate = *viewer_gate_kept;
    SessionPlatform host_platform;
    host_platform.before_pass = [host_gate_kept, hook = host_gate.hook()] { hook(); };
    SessionPlatform viewer_platform;
    viewer_platform.before_pass = [viewer_gate_kept, hook = viewer_gate.hook()] { hook(); };
    make_engines(std::move(host_platform), std::move(viewer_platform));
    start_active(host_options(), viewer_options(), true);
    ASSERT_TRUE(eventually([&] { return host->snapshot().clipboard_granted && viewer->snapshot().clipboard_granted; }));
    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "before the pause"));
    host->pause_clipboard();
    ASSERT_TRUE(
        eventually([&] { return !viewer->snapshot().clipboard_granted && !host->snapshot().clipboard_granted; }));

    // The viewer's session thread is held: the new grant waits there.
    viewer_gate.close();
    host->resume_host_feature(host->snapshot().request_id, kResumeClipboard);
    // Two passes begun: the one that took the resume has ended.
    host_gate.wait_passes(2);
    copy_on(host_x.display(), root / "copy.txt", "copied right after the resume");
    // And the host's clipboard owner has read the change's notification.
    host_gate.wait_passes(2);
    EXPECT_FALSE(host->snapshot().clipboard_granted);
    viewer_gate.open();

    ASSERT_TRUE(eventually([&] { return clipboard_of(viewer_x.display()) == "copied right after the resume"; }));
    EXPECT_TRUE(host->snapshot().clipboard_granted);
}

TEST_F(FeaturesE2eTest, AViewerThatSwitchedSendingOffDuringApprovalNeverSends) {
    make_engines();
    start_active(host_options(), viewer_options(), true, [&] { viewer->set_clipboard_preferences(false, true); });
    ASSERT_TRUE(eventually([&] { return host->snapshot().clipboard_granted && viewer->snapshot().clipboard_granted; }));
    copy_on(viewer_x.display(), root / "copy.txt", "must stay on the viewer");
    // Host-to-viewer text still flows; by the time it arrived the viewer
    // has polled its own clipboard several times.
    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "host text"));
    ASSERT_TRUE(crosses(host_x.display(), viewer_x.display(), "second host text"));
    const SessionStatus v = viewer->snapshot();
    const SessionStatus h = host->snapshot();
    EXPECT_FALSE(v.clipboard_sending);
    EXPECT_TRUE(v.clipboard_receiving);
    EXPECT_FALSE(h.clipboard_receiving);
    EXPECT_EQ(v.clipboard_sent, 0u);
    EXPECT_EQ(h.clipboard_received, 0u);
    EXPECT_EQ(clipboard_of(host_x.display()), "second host text");
}

// Text received in a session stays pasteable on the side that received it
// after the session ended, whichever side ended it, until that side's next
// session writes other received text or a copy there replaces it; a later
// session does not send the kept text on as a copy of that side.
TEST_F(FeaturesE2eTest, ReceivedTextStaysOnTheClipboardAfterTheSessionEnds) {
    make_engines();
    struct Case {
        const char* name;
        bool host_receives;
        bool host_ends;
    } cases[] = {
        {"the viewer receives, the host ends", false, true},
        {"the viewer receives again and ends", false, false},
        {"the host receives, the viewer ends", true, false},
        {"the host receives again and ends", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start_active(host_options(), viewer_options(), true);
        ASSERT_TRUE(
            eventually([&] { return host->snapshot().clipboard_granted && viewer->snapshot().clipboard_granted; }));
        SessionEngine& receiver = c.host_receives ? *host : *viewer;
        SessionEngine& sender = c.host_receives ? *viewer : *host;
        const std::string to = c.host_receives ? host_x.display() : viewer_x.display();
        const std::string from = c.host_receives ? viewer_x.display() : host_x.display();
        const std::string text = std::string(c.name) + " \xED\x95\x9C\xEA\xB8\x80";  // 한글
        ASSERT_TRUE(crosses(from, to, text));

        SessionEngine& ender = c.host_ends ? *host : *viewer;
        SessionEngine& other = c.host_ends ? *viewer : *host;
        ender.stop();
        ASSERT_FALSE(wait_ended(other).running);
        EXPECT_EQ(run_on(to, "timeout 10 xclip -selection clipboard -o 2>/dev/null"), text);
        // One text crossed in this session: neither side sent on the text
        // it kept from the session before.
        EXPECT_EQ(sender.snapshot().clipboard_sent, 1u);
        EXPECT_EQ(receiver.snapshot().clipboard_received, 1u);
        EXPECT_EQ(receiver.snapshot().clipboard_sent, 0u);
    }
}

TEST_F(FeaturesE2eTest, TheCursorFollowsTheHostPointerAndTheDisplayListReachesTheViewer) {
    {
        xcb_connection_t* c = xcb_connect(host_x.display().c_str(), nullptr);
        ASSERT_EQ(xcb_connection_has_error(c), 0);
        const xcb_window_t root_window = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        // The left monitor takes over the server's automatic monitor of the
        // screen's output.
        auto* resources = xcb_randr_get_screen_resources_current_reply(
            c, xcb_randr_get_screen_resources_current(c, root_window), nullptr);
        ASSERT_NE(resources, nullptr);
        const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources)[0];
        std::free(resources);
        ASSERT_TRUE(xt::set_monitor(c, root_window, "LEFT", 0, 0, 960, 1080, true, output));
        ASSERT_TRUE(xt::set_monitor(c, root_window, "RIGHT", 960, 0, 960, 1080, false));
        xcb_disconnect(c);
    }
    make_engines();
    run_on(host_x.display(), "xdotool mousemove 480 540");
    start_active(host_options(), viewer_options(), false);

    const SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) { return s.monitors.size() == 2; });
    ASSERT_EQ(v.monitors.size(), 2u);
    EXPECT_EQ(v.monitors[0], (DisplayDescriptor{0, 960, 1080, 60}));
    EXPECT_EQ(v.monitors[1], (DisplayDescriptor{1, 960, 1080, 60}));

    const remote::media::DisplayInfo::Rect left{0, 0, 960, 1080};
    struct Case {
        int x, y;
        RemoteCursor expected;
    };
    const Case cases[] = {
        {480, 540, cursor_from_position(left, true, 480, 540)},
        {959, 1079, RemoteCursor{1, 65535, 65535}},
        {1500, 500, RemoteCursor{}},  // on the other monitor: not on the captured one
        {10, 20, cursor_from_position(left, true, 10, 20)},
    };
    for (const Case& c : cases) {
        run_on(host_x.display(), "xdotool mousemove " + std::to_string(c.x) + " " + std::to_string(c.y));
        const SessionStatus s = wait_for(*viewer, [&](const SessionStatus& st) { return st.cursor == c.expected; });
        EXPECT_EQ(s.cursor, c.expected) << c.x << "," << c.y;
    }

    // A cursor message is the host's alone.
    const Bytes32 binding = binding_of(host->snapshot());
    session_callbacks().on_control(encode_cursor(binding, 1, RemoteCursor{1, 5, 5}));
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.error, "Cursor received outside approved viewing");
}

// The host's user moves the pointer for two seconds while the viewer's
// session thread is held (as a starved core holds it while it builds its
// decoder): a cursor message every sample, more than the viewer's queue has
// places for other events. The session goes on and the viewer's cursor ends
// where the host's pointer stopped.
TEST_F(FeaturesE2eTest, TheHostsPointerMovingWhileTheViewersThreadIsHeldKeepsTheSession) {
    auto gate = std::make_shared<PassGate>();
    SessionPlatform viewer_platform;
    viewer_platform.before_pass = gate->hook();
    make_engines({}, std::move(viewer_platform));
    xcb_connection_t* c = xcb_connect(host_x.display().c_str(), nullptr);
    ASSERT_EQ(xcb_connection_has_error(c), 0);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const remote::media::DisplayInfo::Rect whole{0, 0, screen->width_in_pixels, screen->height_in_pixels};
    auto move_to = [&](int x, int y) {
        xcb_warp_pointer(c, XCB_NONE, screen->root, 0, 0, 0, 0, static_cast<std::int16_t>(x),
                         static_cast<std::int16_t>(y));
        xcb_flush(c);
    };
    move_to(100, 100);
    start_active(host_options(), viewer_options(), false);
    const RemoteCursor first = cursor_from_position(whole, true, 100, 100);
    ASSERT_EQ(wait_for(*viewer, [&](const SessionStatus& s) { return s.cursor == first || !s.running; }).cursor, first);

    gate->close();
    const auto paced_from = std::chrono::steady_clock::now();
    int x = 100, y = 100;
    for (int i = 0; i < 1000; ++i) {
        // A move every 2 ms: the pace of the user's hand, not a wait for an outcome.
        std::this_thread::sleep_until(paced_from + std::chrono::milliseconds(2 * i));
        x = 100 + (i % 500) * 3, y = 100 + (i / 500) * 400 + (i % 7) * 20;
        move_to(x, y);
    }
    gate->open();
    const RemoteCursor last = cursor_from_position(whole, true, x, y);
    const SessionStatus v = wait_for(*viewer, [&](const SessionStatus& s) { return s.cursor == last || !s.running; });
    xcb_disconnect(c);
    ASSERT_TRUE(v.running) << v.error;
    EXPECT_EQ(v.cursor, last);
    const SessionStatus h = host->snapshot();
    EXPECT_TRUE(h.running) << h.error;
    EXPECT_EQ(v.phase, "active");
}

TEST_F(FeaturesE2eTest, EachSideSeesTheOthersDeviceImageOnce) {
    const auto make_image = [&](const std::string& name, remote::identity::testing::Rgb colour) {
        const fs::path profile = root / (name + "-profile");
        fs::create_directories(profile);
        remote::identity::testing::write_picture(root / (name + ".png"), 320, 200, "png",
                                                 [colour](int, int) { return colour; });
        remote::identity::set_device_image(profile, root / (name + ".png"));
        return profile;
    };
    const fs::path host_profile = make_image("host", {200, 30, 30});
    const fs::path viewer_profile = make_image("viewer", {30, 30, 200});
    make_engines();
    SessionOptions h = host_options();
    h.share_device_image = true;
    h.device_image_path = host_profile;
    SessionOptions v = viewer_options();
    v.share_device_image = true;
    v.device_image_path = viewer_profile;
    start_active(h, v, false);
    const SessionStatus hs = wait_for(*host, [](const SessionStatus& s) { return s.peer_wallpaper_received; });
    const SessionStatus vs = wait_for(*viewer, [](const SessionStatus& s) { return s.peer_wallpaper_received; });
    ASSERT_TRUE(hs.peer_wallpaper && vs.peer_wallpaper);
    EXPECT_EQ(*hs.peer_wallpaper, remote::identity::load_device_image(viewer_profile));
    EXPECT_EQ(*vs.peer_wallpaper, remote::identity::load_device_image(host_profile));
    EXPECT_EQ(hs.peer_wallpaper->size(), 48054u);
    EXPECT_TRUE(hs.device_image_sent && vs.device_image_sent);
    EXPECT_EQ(hs.wallpaper_error, "");

    // A second device image ends the session.
    session_callbacks().on_control(remote::identity::encode_wallpaper_message({}));
    const SessionStatus ended = wait_ended(*host);
    EXPECT_EQ(ended.phase, "failed");
    EXPECT_EQ(ended.error, remote::identity::kWallpaperOutsideSessionText);
}

// The image is read ahead of the first active pass: a saved image that cannot
// be loaded still goes out empty then, with its error.
TEST_F(FeaturesE2eTest, ADeviceImageThatCannotBeLoadedIsSentEmptyWithItsError) {
    const fs::path profile = root / "broken-profile";
    fs::create_directories(profile);
    std::ofstream(remote::identity::device_image_path(profile), std::ios::binary) << std::string(48053, '\0');
    make_engines();
    SessionOptions h = host_options();
    h.share_device_image = true;
    h.device_image_path = profile;
    start_active(h, viewer_options(), false);
    const SessionStatus vs = wait_for(*viewer, [](const SessionStatus& s) { return s.peer_wallpaper_received; });
    ASSERT_TRUE(vs.peer_wallpaper);
    EXPECT_TRUE(vs.peer_wallpaper->empty());
    const SessionStatus hs = wait_for(*host, [](const SessionStatus& s) { return s.device_image_sent; });
    EXPECT_EQ(hs.wallpaper_error, remote::identity::kSavedImageSizeText);
}

TEST_F(FeaturesE2eTest, ASideThatSharesNoImageSendsAnEmptyOne) {
    make_engines();
    start_active(host_options(), viewer_options(), false);
    const SessionStatus hs = wait_for(*host, [](const SessionStatus& s) { return s.peer_wallpaper_received; });
    const SessionStatus vs = wait_for(*viewer, [](const SessionStatus& s) { return s.peer_wallpaper_received; });
    ASSERT_TRUE(hs.peer_wallpaper && vs.peer_wallpaper);
    EXPECT_TRUE(hs.peer_wallpaper->empty());
    EXPECT_TRUE(vs.peer_wallpaper->empty());
}

TEST_F(FeaturesE2eTest, TheViewerReportsItsReceptionAndAReplayedReportEndsTheSession) {
    make_engines();
    start_active(host_options(), viewer_options(), false);
    viewer->set_adaptive_quality(true);
    // The host learns the viewer's preference from a report, and the viewer
    // the host's rate from the answer.
    const SessionStatus h = wait_for(*host, [](const SessionStatus& s) { return s.adaptive_enabled; });
    ASSERT_TRUE(h.adaptive_enabled);
    const SessionStatus v =
        wait_for(*viewer, [&](const SessionStatus& s) { return s.adaptive_bitrate == h.adaptive_bitrate; });
    EXPECT_EQ(v.adaptive_bitrate, h.adaptive_bitrate);
    EXPECT_EQ(v.adaptive_fps, h.adaptive_fps);
    EXPECT_EQ(v.adaptive_error, "");

    NetworkFeedback replay;
    replay.sequence = 1;
    replay.interval_ms = 1000;
    replay.adaptive = true;
    session_callbacks().on_control(encode_network_feedback(replay, binding_of(h)));
    const SessionStatus ended = wait_ended(*host);
    EXPECT_EQ(ended.phase, "failed");
    EXPECT_EQ(ended.error, "Replayed network feedback");
}

// Repaints a window on the display with changing colours until destroyed,
// so that the host has frames to send.
class Animation {
public:
    explicit Animation(const std::string& display) : thread_([this, display] { run(display); }) {}
    ~Animation() {
        done_ = true;
        thread_.join();
    }

private:
    void run(const std::string& display) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t& screen = *xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t window = xt::paint_window(c, screen, 0, 0, 640, 480, 0x000000);
        for (std::uint32_t i = 0; !done_; ++i) {
            xt::fill_window(c, window, 640, 480, (i * 0x2F1D07u) & 0xFFFFFF);
            std::this_thread::sleep_for(10ms);
        }
        xcb_disconnect(c);
    }
    std::atomic<bool> done_{false};
    std::thread thread_;
};

TEST_F(FeaturesE2eTest, LossesInTwoReportsInARowLowerTheHostsRate) {
    Animation animation(host_x.display());
    make_engines();
    start_active(host_options(), viewer_options(), false);
    viewer->set_adaptive_quality(true);
    const SessionStatus before = wait_for(*host, [](const SessionStatus& s) { return s.adaptive_enabled; });
    ASSERT_TRUE(before.adaptive_enabled);
    ASSERT_TRUE(eventually([&] { return viewer->snapshot().decoded_frames > 10; }));
    // The sink stalls twice a second: frames pile up and are dropped, and each
    // report counts losses.
    const auto lowered = [&] { return host->snapshot().adaptive_bitrate < before.adaptive_bitrate; };
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!lowered() && std::chrono::steady_clock::now() < limit) {
        block_sink = true;
        std::this_thread::sleep_for(500ms);
    }
    const SessionStatus h = host->snapshot();
    ASSERT_LT(h.adaptive_bitrate, before.adaptive_bitrate);
    EXPECT_LT(h.adaptive_fps, before.adaptive_fps);
    EXPECT_GT(viewer->snapshot().video_backlog_drops, 0u);
    // The viewer learns the host's new rate from its answer.
    const SessionStatus v =
        wait_for(*viewer, [&](const SessionStatus& s) { return s.adaptive_bitrate < before.adaptive_bitrate; });
    EXPECT_LT(v.adaptive_bitrate, before.adaptive_bitrate);
    EXPECT_EQ(v.adaptive_error, "");
}

}  // namespace
