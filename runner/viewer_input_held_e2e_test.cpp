// test-labels: e2e
// The viewer's input collector on its Qt main thread, armed over a real
// session between two engines on 127.0.0.1, while that thread is held (as a
// window change on a loaded machine holds it, or a hung viewer): with nothing
// held down the heartbeat goes on and the host keeps control, however long
// the hold; a key or button held down when the hold began is let go by the
// host at its 1.5 s liveness limit, and what the viewer's X server queued
// meanwhile is no burst on the host; a viewer whose input is paused keeps
// control past the host's screen saver.
//
// The viewer's window is on one X server, the host injects into another.
#include <gtest/gtest.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "remote/engine/session_control.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/viewer_input_adapter.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using remote::engine::SessionEngine;
using remote::engine::SessionPlatform;
using remote::engine::SessionStatus;
using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;

constexpr std::uint8_t kKeycodeA = 38;  // evdev 30 on the X servers of the tests

// Real time until frozen; then the frozen time plus what the test added.
// Also counts the passes of the host's session thread that began.
struct HostClock {
    std::atomic<bool> frozen{false};
    std::atomic<std::int64_t> frozen_at{0};  // steady ns
    std::atomic<std::int64_t> added{0};      // ms
    std::atomic<std::uint64_t> passes{0};

    std::chrono::steady_clock::time_point now() const {
        if (!frozen) return std::chrono::steady_clock::now();
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(frozen_at.load())) +
               std::chrono::milliseconds(added.load());
    }
    void freeze() {
        frozen_at = std::chrono::steady_clock::now().time_since_epoch().count();
        frozen = true;
    }
};

// What one X server shows: key A and button 1 down, the saver on, the idle time.
struct XState {
    bool key_a = false;
    bool button_1 = false;
    bool saver_on = false;
};

XState x_state(const std::string& display) {
    XState state;
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) == 0) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        if (auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
            state.key_a = (keys->keys[kKeycodeA / 8] & (1u << (kKeycodeA % 8))) != 0;
            std::free(keys);
        }
        if (auto* pointer = xcb_query_pointer_reply(c, xcb_query_pointer(c, root), nullptr)) {
            state.button_1 = (pointer->mask & XCB_KEY_BUT_MASK_BUTTON_1) != 0;
            std::free(pointer);
        }
        if (auto* info = xcb_screensaver_query_info_reply(c, xcb_screensaver_query_info(c, root), nullptr)) {
            state.saver_on = info->state == XCB_SCREENSAVER_STATE_ON;
            std::free(info);
        }
    }
    xcb_disconnect(c);
    return state;
}

// Counts the X key presses of A that reach this process's event loop, and
// whether the last event of A was its release.
struct KeyCounter : QAbstractNativeEventFilter {
    int presses = 0;
    bool released = false;
    KeyCounter() { QCoreApplication::instance()->installNativeEventFilter(this); }
    ~KeyCounter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        if (type != "xcb_generic_event_t") return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        const std::uint8_t response = event->response_type & 0x7F;
        if ((response == XCB_KEY_PRESS || response == XCB_KEY_RELEASE) &&
            reinterpret_cast<const xcb_key_press_event_t*>(event)->detail == kKeycodeA) {
            presses += response == XCB_KEY_PRESS ? 1 : 0;
            released = response == XCB_KEY_RELEASE;
        }
        return false;
    }
};

class HeldViewerThread : public remote::engine::testing::SessionPairTest {
public:
    static inline std::unique_ptr<PrivateXServer> server;       // the viewer's
    static inline std::unique_ptr<PrivateXServer> host_server;  // the host's

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(800, 600);
        host_server = std::make_unique<PrivateXServer>(800, 600);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
    }
    static void TearDownTestSuite() {
        server.reset();
        host_server.reset();
    }

protected:
    void TearDown() override {
        adapter.reset();
        top.reset();
        toolkit::testing::drain_events();
        SessionPairTest::TearDown();
    }

    // A session with control between the engines, the host's clock given by
    // `clock`; returns the control generation.
    std::uint64_t start_with_control() {
        SessionPlatform host_platform;
        host_platform.clock = [clock = clock] { return clock->now(); };
        host_platform.before_pass = [clock = clock] { ++clock->passes; };
        make_engines(host_server->display(), std::move(host_platform));
        start_pair(host_options(), viewer_options());
        accept_with_control(0xFB);
        return viewer->snapshot().control_generation;
    }

    // The viewer's window and its collector, wired to the viewer's engine as
    // the session bridge wires them, armed for `generation` with the pointer
    // on the image.
    void arm_collector(std::uint64_t generation) {
        top = std::make_unique<QWidget>();
        top->setGeometry(0, 0, 420, 320);
        auto* view = new QWidget(top.get());
        view->setGeometry(10, 10, 400, 300);
        SessionEngine* viewer_engine = viewer.get();
        adapter = std::make_unique<runner::ViewerInputAdapter>(
            view, [viewer_engine](std::uint64_t g, const RcInputEvent& e) { viewer_engine->submit_input(g, e); },
            [viewer_engine]() -> std::optional<std::uint64_t> {
                const SessionStatus s = viewer_engine->snapshot();
                if (!s.control_granted) return std::nullopt;
                return s.control_generation;
            });
        top->show();
        top->activateWindow();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return top->isActiveWindow(); }));
        adapter->input().set_image_rect(0, 0, 400, 300, true);
        adapter->input().arm(generation);
        ASSERT_TRUE(adapter->input().armed());
    }

    // Runs the viewer's X input through the collector, its thread running.
    void viewer_x(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        ASSERT_EQ(run_on_display(server->display(), args), 0);
    }

    // Moves the host's frozen clock on by `ms` and returns the host's status
    // from a pass that began after the move: the host publishes its status
    // at the end of each pass, and whatever input it counts beyond that
    // status it applies in a later pass, at the moved time or later.
    SessionStatus move_host_clock(std::int64_t ms) {
        clock->added += ms;
        const std::uint64_t begun = clock->passes;
        // Pass begun + 1 began after the move; begun + 2 begins once it published.
        return wait_for(*host, [&](const SessionStatus& s) { return clock->passes >= begun + 2 || !s.running; });
    }

    // The host's status once everything the viewer sent so far reached it.
    SessionStatus host_has_all() {
        const std::uint64_t sent = viewer->snapshot().input_sent;
        return wait_for(*host, [&](const SessionStatus& s) {
            return s.input_received + s.input_merged + s.input_shed >= sent || !s.running;
        });
    }

    std::shared_ptr<HostClock> clock = std::make_shared<HostClock>();
    std::unique_ptr<QWidget> top;
    std::unique_ptr<runner::ViewerInputAdapter> adapter;
};

TEST_F(HeldViewerThread, TheHostKeepsControlWhileTheViewersMainThreadIsHeld) {
    const std::uint64_t generation = start_with_control();
    ASSERT_FALSE(HasFatalFailure());
    // The host's clock stands still from before the viewer's first input:
    // from here it moves only when the test moves it, so the time the host
    // heard each input at is the time the test gave it, whatever a loaded
    // machine takes between the steps.
    clock->freeze();
    arm_collector(generation);
    ASSERT_FALSE(HasFatalFailure());

    // From here the main thread handles no event: it only waits for the
    // host's status. The arming heartbeat arrives first. The host's clock
    // moves by 1 s before each heartbeat the test waits for, so four steps
    // stand for 4 s of a held thread, past the host's 1.5 s liveness limit.
    SessionStatus h = wait_for(*host, [](const SessionStatus& s) { return s.input_received >= 1 || !s.running; });
    ASSERT_GE(h.input_received, 1u) << h.error;
    for (int step = 1; step <= 4; ++step) {
        // Moved first, then counted from a status made after the move: a
        // heartbeat it does not count yet is applied at the moved time.
        const std::uint64_t heard = move_host_clock(1000).input_received;
        h = wait_for(*host, [&](const SessionStatus& s) {
            return s.input_received > heard || s.control_phase != "enabled" || !s.running;
        });
        ASSERT_EQ(h.control_phase, "enabled") << "step " << step << ": " << h.input_error;
        ASSERT_GT(h.input_received, heard) << "step " << step;
    }
    EXPECT_EQ(h.input_error, "");
    EXPECT_EQ(viewer->snapshot().control_phase, "enabled");
    EXPECT_GE(adapter->heartbeat().sent(), 4u);
}

TEST_F(HeldViewerThread, AKeyAndAButtonDownWhenTheThreadIsHeldAreLetGoAtTheLivenessLimitAndNothingFollows) {
    const std::uint64_t generation = start_with_control();
    ASSERT_FALSE(HasFatalFailure());
    arm_collector(generation);
    ASSERT_FALSE(HasFatalFailure());

    // A and the left button go down on the viewer and reach the host.
    viewer_x({"mousemove", "100", "100", "keydown", "a", "mousedown", "1"});
    ASSERT_TRUE(toolkit::testing::run_until([&] {
        const SessionStatus s = host->snapshot();
        return (s.held_keys >= 1 && s.held_buttons >= 1) || !s.running;
    }));
    XState on_host = x_state(host_server->display());
    ASSERT_TRUE(on_host.key_a);
    ASSERT_TRUE(on_host.button_1);
    const std::uint64_t heard = host->snapshot().input_received;

    // From here the collector's thread handles no event while the viewer's
    // X server repeats A for it. The host hears nothing more from the viewer
    // and lets go at its liveness limit, counted from the last event of the
    // collector.
    const SessionStatus h = wait_for(*host, [&](const SessionStatus& s) {
        return (s.held_keys == 0 && s.held_buttons == 0) || s.input_received > heard || !s.running;
    });
    EXPECT_EQ(h.input_received, heard) << "something stood in for the held thread with a key down";
    EXPECT_EQ(h.held_keys, 0u);
    EXPECT_EQ(h.held_buttons, 0u);
    EXPECT_EQ(h.input_error, remote::engine::kInputLivenessText);
    on_host = x_state(host_server->display());
    EXPECT_FALSE(on_host.key_a);
    EXPECT_FALSE(on_host.button_1);

    // The viewer lets go too, still held; then its thread runs again and
    // takes what its X server queued, A's repeats among it.
    const SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) { return !s.control_granted || !s.running; });
    ASSERT_FALSE(v.control_granted);
    // The viewer says why: its own input had stopped going out, not a
    // choice of the host.
    EXPECT_EQ(v.input_error, remote::engine::kControlEndedViewerSilentText);
    viewer_x({"keyup", "a", "mouseup", "1"});
    KeyCounter keys;
    ASSERT_TRUE(toolkit::testing::run_until([&] { return !adapter->input().armed() && keys.released; }));
    toolkit::testing::drain_events();
    const SessionStatus after = host_has_all();
    EXPECT_EQ(after.input_received, heard);
    EXPECT_EQ(after.held_keys, 0u);
    EXPECT_EQ(after.held_buttons, 0u);
    on_host = x_state(host_server->display());
    EXPECT_FALSE(on_host.key_a);
    EXPECT_FALSE(on_host.button_1);
}

TEST_F(HeldViewerThread, AKeyPressedWhileTheThreadIsHeldReachesTheHostOnceWithoutItsQueuedRepeats) {
    const std::uint64_t generation = start_with_control();
    ASSERT_FALSE(HasFatalFailure());
    arm_collector(generation);
    ASSERT_FALSE(HasFatalFailure());
    // Somewhere the pointer was not before: one move.
    viewer_x({"mousemove", "200", "150"});
    ASSERT_TRUE(toolkit::testing::run_until([&] { return host->snapshot().input_applied >= 1; }));
    toolkit::testing::drain_events();
    const std::uint64_t applied = host_has_all().input_applied;

    // The thread is held with nothing down: the keeper stands in for it.
    // A goes down on the viewer's X server and stays down for four of the
    // keeper's heartbeats (past the X server's repeat delay), then up.
    const std::uint64_t kept = adapter->heartbeat().sent();
    viewer_x({"keydown", "a"});
    const SessionStatus h = wait_for(*host, [&](const SessionStatus& s) {
        return adapter->heartbeat().sent() >= kept + 4 || s.control_phase != "enabled" || !s.running;
    });
    ASSERT_EQ(h.control_phase, "enabled") << h.input_error;
    viewer_x({"keyup", "a"});

    // The thread runs again: A down and up reach the host, and of the
    // repeats the X server queued none.
    KeyCounter keys;
    ASSERT_TRUE(toolkit::testing::run_until([&] { return keys.released; }));
    // The collector sends on its next tick; the release is the last thing
    // it sends, after whatever of the repeats it let through.
    ASSERT_TRUE(toolkit::testing::run_until([&] {
        const SessionStatus s = host->snapshot();
        return (s.input_applied >= applied + 2 && s.held_keys == 0) || !s.running;
    }));
    toolkit::testing::drain_events();
    const SessionStatus after = host_has_all();
    EXPECT_GT(keys.presses, 1) << "the X server queued no repeat";
    EXPECT_EQ(after.input_applied, applied + 2);
    EXPECT_EQ(after.held_keys, 0u);
    EXPECT_EQ(after.control_phase, "enabled");
    EXPECT_FALSE(x_state(host_server->display()).key_a);
}

TEST_F(HeldViewerThread, AViewerWhoseInputIsPausedKeepsControlPastTheHostsScreenSaver) {
    const std::uint64_t generation = start_with_control();
    ASSERT_FALSE(HasFatalFailure());
    arm_collector(generation);
    ASSERT_FALSE(HasFatalFailure());
    // The host's screen saver starts after 2 s without input (for this
    // test only).
    ASSERT_EQ(run_on_display(host_server->display(), {"xset", "s", "2", "0"}), 0);
    struct SaverBack {
        ~SaverBack() { run_on_display(host_server->display(), {"xset", "s", "default"}); }
    } saver_back;

    // Paused, as the pause button, the text composer and a full-screen
    // switch pause it: the collector let go of everything.
    adapter->input().release();
    ASSERT_FALSE(adapter->input().armed());
    const std::uint64_t heard = host->snapshot().input_received;
    // Eight heartbeats of the keeper, at least half a second apart: past
    // the saver's time.
    const SessionStatus h = wait_for(*host, [&](const SessionStatus& s) {
        return s.input_received >= heard + 8 || s.control_phase != "enabled" || !s.running;
    });
    EXPECT_EQ(h.control_phase, "enabled") << h.input_error;
    EXPECT_GE(h.input_received, heard + 8);
    EXPECT_EQ(h.input_error, "");
    EXPECT_FALSE(x_state(host_server->display()).saver_on);
    EXPECT_EQ(viewer->snapshot().control_phase, "enabled");
    EXPECT_EQ(adapter->heartbeat().down(), 0u);
}

}  // namespace
