// test-labels: e2e
// The viewer's control of the host through two engines over real webrtcbin on
// 127.0.0.1: the host injects into a private Xvfb whose full-screen window
// records what arrives.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "remote/engine/session_control.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/engine/session_policy.hpp"
#include "remote/input/admin_input_client.hpp"
#include "remote/input/viewer_input.hpp"
#include "remote/input/x11_test_window.hpp"
#include "remote/input/xtest_backend.hpp"
#include "remote/peer/forwarding_transport_test_support.hpp"
#include "remote/peer/peer.hpp"
#include "testing/child_process.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using namespace remote;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::input::testing::Received;
using remote::input::testing::TestWindow;
using Control = remote::engine::testing::SessionPairTest;

RcInputEvent ev(std::uint32_t type, std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d) {
    return RcInputEvent{type, a, b, c, d};
}

std::vector<std::pair<std::uint8_t, std::uint8_t>> kinds(const std::vector<Received>& events) {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> out;
    for (const Received& e : events) {
        if (e.type != XCB_MOTION_NOTIFY) out.emplace_back(e.type, e.detail);
    }
    return out;
}

// A recording channel stands in for the administrator helper's client.
struct Recorded {
    std::mutex mutex;
    std::vector<RcInputEvent> events;
};
class Channel final : public remote::input::AdminInputChannel {
public:
    explicit Channel(std::shared_ptr<Recorded> r) : recorded_(std::move(r)) {}
    remote::input::HostInputStats send_event(const RcInputEvent& e, bool) override {
        std::lock_guard lock(recorded_->mutex);
        recorded_->events.push_back(e);
        return stats();
    }
    remote::input::HostInputStats send_text(std::string_view) override { return stats(); }
    remote::input::HostInputStats release() override { return stats(); }

private:
    static remote::input::HostInputStats stats() {
        remote::input::HostInputStats s;
        s.armed = 1;
        return s;
    }
    std::shared_ptr<Recorded> recorded_;
};

// Puts up a small window of one colour over the recording window.
void show_window(TestWindow& window, std::uint32_t colour) {
    xcb_connection_t* conn = window.connection();
    const xcb_window_t id = xcb_generate_id(conn);
    const std::uint32_t values[] = {colour};
    xcb_create_window(conn, XCB_COPY_FROM_PARENT, id, window.screen()->root, 10, 10, 200, 200, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, values);
    xcb_map_window(conn, id);
    xcb_flush(conn);
}

// Waits until the host applied `count` events or texts in all.
SessionStatus wait_applied(remote::engine::SessionEngine& host, std::uint64_t inputs, std::uint64_t texts = 0) {
    return Control::wait_for(host, [&](const SessionStatus& s) {
        return (s.input_applied >= inputs && s.text_applied >= texts) || !s.running;
    });
}

// Holds a session thread at the start of its next pass until opened again.
struct PassGate {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false, held = false;
    // The session thread, at the start of every pass.
    void at_pass() {
        std::unique_lock lock(mutex);
        if (!hold) return;
        held = true;
        cv.notify_all();
        cv.wait(lock, [&] { return !hold; });
    }
    // Returns once the session thread waits at the gate.
    void close() {
        std::unique_lock lock(mutex);
        hold = true;
        held = false;
        cv.wait(lock, [&] { return held; });
    }
    void open() {
        {
            std::lock_guard lock(mutex);
            hold = held = false;
        }
        cv.notify_all();
    }
    // Opens the gate when it goes out of scope, however the scope is left: a
    // failed assertion while the gate is closed ends the test with the
    // session thread free again, instead of the engine's stop waiting on it.
    class Closed {
    public:
        explicit Closed(PassGate& gate) : gate_(gate) { gate_.close(); }
        ~Closed() { gate_.open(); }
        Closed(const Closed&) = delete;
        Closed& operator=(const Closed&) = delete;

    private:
        PassGate& gate_;
    };
};

TEST_F(Control, InputTextSystemActionsRevokeAndRestore) {
    remote::media::testing::PrivateXServer x;
    TestWindow window(x.display());
    auto locks = std::make_shared<std::atomic<int>>(0);
    auto host_pass = std::make_shared<PassGate>();
    SessionPlatform host_platform;
    host_platform.lock_session = [locks] {
        ++*locks;
        return 0u;
    };
    host_platform.before_pass = [host_pass] { host_pass->at_pass(); };
    // This viewer is silent between the steps, which a loaded machine can
    // stretch past the host's input liveness limit: the host's clock stands
    // still, so control ends only where the test ends it.
    const auto start = std::chrono::steady_clock::now();
    host_platform.clock = [start] { return start; };
    make_engines(x.display(), std::move(host_platform));
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) { return s.system_permissions != 0; });
    EXPECT_EQ(v.system_permissions, 0x1Eu);  // no security service: lock, task manager, programs, settings
    const std::uint64_t generation = v.control_generation;

    // Pointer, buttons 1-3, the wheel and a key.
    const std::vector<RcInputEvent> inputs = {
        ev(kInputPointerMove, 32767, 16384, 0, 0),
        ev(kInputButton, 32767, 16384, 1, 1),
        ev(kInputButton, 32767, 16384, 1, 0),
        ev(kInputButton, 32767, 16384, 2, 1),
        ev(kInputButton, 32767, 16384, 2, 0),
        ev(kInputButton, 32767, 16384, 3, 1),
        ev(kInputButton, 32767, 16384, 3, 0),
        ev(kInputWheel, 32767, 16384, -120, 0),
        ev(kInputKey, 30, 0, 1, 0),
        ev(kInputKey, 30, 0, 0, 0),
    };
    for (const RcInputEvent& e : inputs) viewer->submit_input(generation, e);
    SessionStatus h = wait_applied(*host, inputs.size());
    ASSERT_EQ(h.input_applied, inputs.size()) << h.input_error;
    auto* pointer = xcb_query_pointer_reply(window.connection(),
                                            xcb_query_pointer(window.connection(), window.screen()->root), nullptr);
    ASSERT_NE(pointer, nullptr);
    EXPECT_EQ(pointer->root_x, remote::input::position_pixel(32767, 1920));
    EXPECT_EQ(pointer->root_y, remote::input::position_pixel(16384, 1080));
    std::free(pointer);
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {
        {XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}, {XCB_BUTTON_PRESS, 3}, {XCB_BUTTON_RELEASE, 3},
        {XCB_BUTTON_PRESS, 2}, {XCB_BUTTON_RELEASE, 2}, {XCB_BUTTON_PRESS, 5}, {XCB_BUTTON_RELEASE, 5},
        {XCB_KEY_PRESS, 38},   {XCB_KEY_RELEASE, 38},
    };
    EXPECT_EQ(kinds(window.take()), expected);

    // Text with Hangul, an accent and an emoji.
    const std::string text = "한é😀";
    viewer->submit_text(generation, text);
    h = wait_applied(*host, inputs.size(), 1);
    EXPECT_EQ(h.text_applied, 1u);
    EXPECT_EQ(window.typed(window.take()), remote::input::testing::utf32(text));
    v = wait_for(*viewer, [](const SessionStatus& s) { return s.text_sent == 1; });
    EXPECT_EQ(v.input_sent, h.input_received);
    EXPECT_EQ(h.input_received, h.input_applied);
    EXPECT_EQ(v.text_sent, h.text_received);

    // System action 3: Ctrl, Shift, Esc down, then up in reverse order.
    viewer->submit_input(generation, ev(kInputSystemKeys, 3, 0, 0, 0));
    h = wait_applied(*host, inputs.size() + 1, 1);
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> combination = {
        {XCB_KEY_PRESS, 37},  {XCB_KEY_PRESS, 50},   {XCB_KEY_PRESS, 9},
        {XCB_KEY_RELEASE, 9}, {XCB_KEY_RELEASE, 50}, {XCB_KEY_RELEASE, 37},
    };
    EXPECT_EQ(kinds(window.take()), combination);
    EXPECT_EQ(h.system_error, 0u);

    // System action 2 goes to the platform's lock and injects nothing.
    viewer->submit_input(generation, ev(kInputSystemKeys, 2, 0, 0, 0));
    h = wait_applied(*host, inputs.size() + 2, 1);
    EXPECT_EQ(locks->load(), 1);
    EXPECT_EQ(h.system_error, 0u);
    EXPECT_TRUE(kinds(window.take()).empty());
    // Without its bit (no security service here) the action is refused at once.
    EXPECT_THROW(viewer->submit_input(generation, ev(kInputSystemKeys, 1, 0, 0, 0)), std::logic_error);
    EXPECT_THROW(viewer->submit_input(generation, ev(kInputSystemKeys, 4, 0, 0, 0)), std::logic_error);

    // The host revokes: both "off", and later input is not applied.
    host->respond(kCommandRevokeInput, 0);
    wait_control("off");
    viewer->submit_input(generation, ev(kInputKey, 30, 0, 1, 0));
    viewer->submit_input(generation, ev(kInputKey, 30, 0, 0, 0));
    h = host->snapshot();
    EXPECT_EQ(h.input_applied, inputs.size() + 2);

    // A request granted with its generation gives control back.
    grant_control();
    v = viewer->snapshot();
    viewer->submit_input(v.control_generation, ev(kInputKey, 30, 0, 1, 0));
    viewer->submit_input(v.control_generation, ev(kInputKey, 30, 0, 0, 0));
    h = wait_applied(*host, inputs.size() + 4, 1);
    EXPECT_EQ(h.input_applied, inputs.size() + 4);
    host->respond(kCommandRevokeInput, 0);
    wait_control("off");

    // A restore overtaken by another revocation sends nothing: the viewer's
    // next request is left to the host's user. The host's session thread is
    // held while both are queued, so the revocation surely comes before the
    // restore is taken up (a restore already sent has the viewer request on
    // its own, which is not this case).
    const std::string request_id = h.request_id;
    ASSERT_FALSE(HasFatalFailure());  // the gate waits for a running session's next pass
    {
        const PassGate::Closed held(*host_pass);
        host->resume_host_feature(request_id, kResumeRemoteControl);
        host->respond(kCommandRevokeInput, 0);
    }
    wait_control("off");
    viewer->respond(kCommandRequestInput, 0);
    h = wait_for(*host,
                 [](const SessionStatus& s) { return s.can_grant_control || s.control_phase != "off" || !s.running; });
    EXPECT_TRUE(h.can_grant_control);
    EXPECT_EQ(h.control_phase, "requested");
    host->respond(kCommandDenyInput, h.control_generation);
    wait_control("off");
    // The viewer is told that the host declined.
    EXPECT_EQ(viewer->snapshot().input_error, kControlRequestDeclinedText);
    const std::uint64_t denied_generation = host->snapshot().control_generation;

    // A current restore has the viewer's request granted at once.
    host->resume_host_feature(request_id, kResumeRemoteControl);
    wait_control("enabled");
    v = viewer->snapshot();
    EXPECT_EQ(v.control_generation, denied_generation + 1);
    viewer->submit_input(v.control_generation, ev(kInputKey, 30, 0, 1, 0));
    viewer->submit_input(v.control_generation, ev(kInputKey, 30, 0, 0, 0));
    h = wait_applied(*host, inputs.size() + 6, 1);
    EXPECT_EQ(h.input_applied, inputs.size() + 6);
    EXPECT_TRUE(h.running) << h.error;
}

// The viewer's transport, keeping the control channel the host opened: what
// the viewer has not yet passed on to the network is its buffered amount.
class WatchedTransport final : public remote::peer::testing::ForwardingTransport {
public:
    struct Watch {
        std::mutex mutex;
        std::weak_ptr<remote::peer::WebrtcDataChannel> control;
        // The control channel's buffered amount, none before it opened.
        std::optional<std::size_t> buffered() {
            std::lock_guard lock(mutex);
            const auto channel = control.lock();
            return channel ? std::optional(channel->buffered_amount()) : std::nullopt;
        }
    };
    WatchedTransport(std::shared_ptr<remote::peer::WebrtcTransport> inner, std::shared_ptr<Watch> watch)
        : ForwardingTransport(std::move(inner)), watch_(std::move(watch)) {}
    void set_handlers(remote::peer::WebrtcTransportHandlers h) override {
        h.on_data_channel = [pass = std::move(h.on_data_channel),
                             watch = watch_](std::shared_ptr<remote::peer::WebrtcDataChannel> channel) {
            if (channel->label() == remote::peer::kControlChannelLabel) {
                std::lock_guard lock(watch->mutex);
                watch->control = channel;
            }
            pass(std::move(channel));
        };
        ForwardingTransport::set_handlers(std::move(h));
    }

private:
    std::shared_ptr<Watch> watch_;
};

// Starts a pair whose host's session thread passes `gate` at every pass, with
// control granted; returns the control generation. The host's clock stands
// still, so its input liveness cannot end control however long a loaded
// machine stretches the steps.
struct HeldHost : Control {
    std::uint64_t start_held_pair(const std::string& display, const std::shared_ptr<PassGate>& gate) {
        SessionPlatform host_platform, viewer_platform;
        host_platform.before_pass = [gate] { gate->at_pass(); };
        const auto start = std::chrono::steady_clock::now();
        host_platform.clock = [start] { return start; };
        viewer_platform.peer.make_transport = [watch = viewer_control](remote::peer::WebrtcConfig config) {
            return std::make_shared<WatchedTransport>(remote::peer::make_webrtc_transport(std::move(config)), watch);
        };
        make_engines(display, std::move(host_platform), std::move(viewer_platform));
        start_pair(host_options(), viewer_options());
        accept_with_control(0xFB);
        return viewer->snapshot().control_generation;
    }
    // Waits until the viewer's control channel passed everything sent on it
    // to the network; returns its buffered amount then (none: no channel).
    std::optional<std::size_t> wait_viewer_control_drained() {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        for (;;) {
            const std::optional<std::size_t> buffered = viewer_control->buffered();
            if (buffered == std::size_t{0} || std::chrono::steady_clock::now() > limit) return buffered;
            std::this_thread::sleep_for(2ms);
        }
    }
    std::shared_ptr<WatchedTransport::Watch> viewer_control = std::make_shared<WatchedTransport::Watch>();
};

// The host's session thread is held for two seconds (as a starved core holds
// it before its first picture) while the viewer moves the pointer at 1 kHz
// and clicks and types among the moves: more messages than the host's queue
// has places. The moves merge; the click and the key land once each, in
// order, where they were made; the pointer ends where the last move put it.
TEST_F(HeldHost, TwoSecondsOfInputWhileTheHostsThreadIsHeldKeepTheSession) {
    remote::media::testing::PrivateXServer x;
    TestWindow window(x.display());
    auto host_pass = std::make_shared<PassGate>();
    const std::uint64_t generation = start_held_pair(x.display(), host_pass);
    viewer->submit_input(generation, ev(kInputPointerMove, 100, 100, 0, 0));
    ASSERT_EQ(wait_applied(*host, 1).input_applied, 1u);
    window.take();

    constexpr int kMoves = 2000, kClickAt = 700, kKeyAt = 1300;
    auto position = [](int i) { return std::pair{1000 + i * 16, 20000 + (i % 7) * 3000}; };
    {
        const PassGate::Closed held(*host_pass);
        const auto paced_from = std::chrono::steady_clock::now();
        for (int i = 0; i < kMoves; ++i) {
            // One move a millisecond: the pace of the input, not a wait for an outcome.
            std::this_thread::sleep_until(paced_from + std::chrono::milliseconds(i));
            if (i % 250 == 0) viewer->submit_input(generation, ev(kInputHeartbeat, 0, 0, 0, 0));
            const auto [px, py] = position(i);
            viewer->submit_input(generation, ev(kInputPointerMove, px, py, 0, 0));
            if (i == kClickAt) {
                viewer->submit_input(generation, ev(kInputButton, px, py, 1, 1));
                viewer->submit_input(generation, ev(kInputButton, px, py, 1, 0));
            }
            if (i == kKeyAt) {
                viewer->submit_input(generation, ev(kInputKey, 30, 0, 1, 0));
                viewer->submit_input(generation, ev(kInputKey, 30, 0, 0, 0));
            }
        }
    }

    const auto [last_x, last_y] = position(kMoves - 1);
    const int end_x = remote::input::position_pixel(last_x, 1920), end_y = remote::input::position_pixel(last_y, 1080);
    auto pointer_at_end = [&] {
        auto* pointer = xcb_query_pointer_reply(window.connection(),
                                                xcb_query_pointer(window.connection(), window.screen()->root), nullptr);
        const bool there = pointer != nullptr && pointer->root_x == end_x && pointer->root_y == end_y;
        std::free(pointer);
        return there;
    };
    const SessionStatus h = wait_for(*host, [&](const SessionStatus& s) { return !s.running || pointer_at_end(); });
    ASSERT_TRUE(h.running) << h.error;
    EXPECT_TRUE(pointer_at_end());
    const std::vector<Received> got = window.take();
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> expected = {
        {XCB_BUTTON_PRESS, 1}, {XCB_BUTTON_RELEASE, 1}, {XCB_KEY_PRESS, 38}, {XCB_KEY_RELEASE, 38}};
    EXPECT_EQ(kinds(got), expected);
    const auto [click_x, click_y] = position(kClickAt);
    for (const Received& e : got) {
        if (e.type != XCB_BUTTON_PRESS && e.type != XCB_BUTTON_RELEASE) continue;
        EXPECT_EQ(e.x, remote::input::position_pixel(click_x, 1920));
        EXPECT_EQ(e.y, remote::input::position_pixel(click_y, 1080));
    }
    // The moves that queued up behind the held thread were merged there, and
    // nothing was given up. (The status of the pass that moved the pointer
    // may not be out yet.)
    const SessionStatus merged =
        wait_for(*host, [](const SessionStatus& s) { return s.input_merged > 0 || !s.running; });
    EXPECT_GT(merged.input_merged, 0u);
    EXPECT_EQ(merged.input_shed, 0u);
    for (SessionEngine* engine : {host.get(), viewer.get()}) {
        const SessionStatus s = engine->snapshot();
        EXPECT_TRUE(s.running) << s.role << " " << s.error;
        EXPECT_EQ(s.phase, "active") << s.role;
        EXPECT_EQ(s.control_phase, "enabled") << s.role << " " << s.input_error;
    }
}

// A viewer that sends more keys than the host's input backlog holds while the
// host's session thread is held: the backlog's keys land, the rest is given
// up, the keys still held are released, and the session goes on.
TEST_F(HeldHost, KeysPastTheHostsInputBacklogAreGivenUpNotTheSession) {
    remote::media::testing::PrivateXServer x;
    TestWindow window(x.display());
    auto host_pass = std::make_shared<PassGate>();
    const std::uint64_t generation = start_held_pair(x.display(), host_pass);
    const std::uint64_t sent_before = viewer->snapshot().input_sent;

    // Key 30 down, then key 31 down and up by turns: key 30 is held until
    // the input given up releases it. The viewer sends its own input only
    // while its control channel has room (the rest it gives up itself), so
    // each batch goes in once the channel passed the one before on to the
    // network, and then goes out whole; the viewer's own queue is fed as
    // fast as it sends.
    constexpr std::uint64_t kKeys = kInputBacklogLimit + 601;  // the last one lets key 31 up
    {
        const PassGate::Closed held(*host_pass);
        for (std::uint64_t i = 0; i < kKeys; i += 16) {
            ASSERT_EQ(wait_viewer_control_drained(), std::size_t{0});
            for (std::uint64_t k = i; k < std::min(i + 16, kKeys); ++k) {
                viewer->submit_input(generation, k == 0 ? ev(kInputKey, 30, 0, 1, 0) : ev(kInputKey, 31, 0, k % 2, 0));
            }
            const std::uint64_t sent = std::min(i + 16, kKeys) + sent_before;
            const SessionStatus v =
                wait_for(*viewer, [&](const SessionStatus& s) { return s.input_sent >= sent || !s.running; });
            ASSERT_EQ(v.input_sent, sent) << "given up by the viewer: " << v.input_shed << " " << v.error;
        }
    }

    const SessionStatus h =
        wait_for(*host, [&](const SessionStatus& s) { return s.input_shed + s.input_received >= kKeys || !s.running; });
    ASSERT_TRUE(h.running) << h.error;
    // What was still on its way when the gate opened is queued after the
    // backlog was taken, so the split is not exact.
    EXPECT_EQ(h.input_received + h.input_shed, kKeys);
    EXPECT_GE(h.input_received, kInputBacklogLimit);
    EXPECT_GT(h.input_shed, 0u);
    EXPECT_EQ(h.held_keys, 0u);
    // Key 30 (keycode 38) went down once and came up with the release.
    std::vector<std::pair<std::uint8_t, std::uint8_t>> key_30;
    for (const auto& kind : kinds(window.take())) {
        if (kind.second == 38) key_30.push_back(kind);
    }
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> down_up = {{XCB_KEY_PRESS, 38}, {XCB_KEY_RELEASE, 38}};
    EXPECT_EQ(key_30, down_up);
    for (SessionEngine* engine : {host.get(), viewer.get()}) {
        const SessionStatus s = engine->snapshot();
        EXPECT_TRUE(s.running) << s.role << " " << s.error;
        EXPECT_EQ(s.control_phase, "enabled") << s.role << " " << s.input_error;
    }
}

TEST_F(Control, SilentViewerLosesControlAfterTheLivenessLimit) {
    // One clock moved for both sides: the viewer sends nothing while it moves.
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    SessionPlatform host_platform;
    host_platform.clock = [offset] {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(offset->load());
    };
    SessionPlatform viewer_platform;
    viewer_platform.clock = host_platform.clock;
    remote::media::testing::PrivateXServer x;
    TestWindow window(x.display());
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    const std::uint64_t generation = viewer->snapshot().control_generation;
    viewer->submit_input(generation, ev(kInputHeartbeat, 0, 0, 0, 0));
    viewer->submit_input(generation, ev(kInputPointerMove, 100, 100, 0, 0));
    ASSERT_EQ(wait_applied(*host, 1).input_applied, 1u);
    offset->store(1000);
    EXPECT_EQ(host->snapshot().control_phase, "enabled");
    offset->store(1600);
    const SessionStatus h = wait_for(*host, [](const SessionStatus& s) { return s.control_phase == "off"; });
    EXPECT_EQ(h.control_phase, "off");
    EXPECT_EQ(h.input_error, kInputLivenessText);
    // The viewer hears that the host ended control, and knows why: its own
    // input had stopped going out.
    const SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) { return s.control_phase == "off"; });
    EXPECT_EQ(v.control_phase, "off");
    EXPECT_EQ(v.input_error, kControlEndedViewerSilentText);
}

// Holds the viewer's session thread at the start of a pass while an input
// burst goes in; its session then runs with control granted, a first move
// applied and the host's window emptied.
class InputBurst : public Control {
protected:
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool hold = false, held = false;
        void pass() {
            std::unique_lock lock(mutex);
            if (!hold) return;
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !hold; });
            held = false;
        }
        // Whether the session thread got to the gate (it may have ended).
        bool close() {
            std::unique_lock lock(mutex);
            hold = true;
            return cv.wait_for(lock, 60s, [&] { return held; });
        }
        void open() {
            std::lock_guard lock(mutex);
            hold = false;
            cv.notify_all();
        }
    };

    // A host clock that moves only as the test's input goes in (`advance`),
    // at the pace the viewer's collector would send it: the host's input
    // liveness then judges that pace, not how long a loaded machine takes
    // for the steps between.
    SessionPlatform paced_host() {
        SessionPlatform platform;
        platform.clock = [start = std::chrono::steady_clock::now(), paced = paced_] {
            return start + std::chrono::milliseconds(paced->load());
        };
        return platform;
    }
    void advance(std::chrono::milliseconds by) { *paced_ += by.count(); }

    void start_with_control(SessionPlatform host_platform = {}) {
        SessionPlatform viewer_platform;
        viewer_platform.before_pass = [gate = gate] { gate->pass(); };
        x.emplace();
        window.emplace(x->display());
        make_engines(x->display(), std::move(host_platform), std::move(viewer_platform));
        start_pair(host_options(), viewer_options());
        accept_with_control(0xFB);
        generation = viewer->snapshot().control_generation;
        viewer->submit_input(generation, ev(kInputPointerMove, 32767, 16384, 0, 0));
        ASSERT_EQ(wait_applied(*host, 1).input_applied, 1u);
        window->take();
    }
    void hold_viewer() {
        const bool closed = gate->close();
        if (!closed) gate->open();
        ASSERT_TRUE(closed) << viewer->snapshot().error;
    }
    void TearDown() override {
        gate->open();  // a failed step may leave it closed
        Control::TearDown();
    }
    void expect_both_in_control() {
        for (SessionEngine* engine : {host.get(), viewer.get()}) {
            const SessionStatus s = engine->snapshot();
            EXPECT_TRUE(s.running) << s.role << " " << s.error;
            EXPECT_EQ(s.phase, "active") << s.role;
            EXPECT_EQ(s.control_phase, "enabled") << s.role << " " << s.input_error;
        }
    }

    std::shared_ptr<Gate> gate = std::make_shared<Gate>();
    std::shared_ptr<std::atomic<std::int64_t>> paced_ = std::make_shared<std::atomic<std::int64_t>>(0);
    std::optional<remote::media::testing::PrivateXServer> x;
    std::optional<TestWindow> window;
    std::uint64_t generation = 0;
};

TEST_F(InputBurst, AWheelBurstWhileTheViewersThreadIsHeldKeepsTheSession) {
    ASSERT_NO_FATAL_FAILURE(start_with_control(paced_host()));

    // Ten seconds of scrolling as the viewer's input collector sends it: one
    // notch down each tick, a heartbeat each heartbeat period. Each period's
    // input goes in at once, then the test waits for the host to scroll that
    // far; half a second's input arrives while the viewer's session thread
    // is held: more events than its queue has places.
    using remote::input::ViewerInput;
    constexpr int kTicks = std::chrono::milliseconds(10s) / ViewerInput::kTickPeriod;
    constexpr int kPeriodTicks = ViewerInput::kHeartbeatPeriod / ViewerInput::kTickPeriod;
    constexpr int kHeldTicks = (500ms + ViewerInput::kTickPeriod - 1ms) / ViewerInput::kTickPeriod;
    constexpr int kHeldFrom = kTicks / 2, kHeldTo = kHeldFrom + kHeldTicks;
    int notches = 0;
    auto scrolled = [&](int expected) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (notches < expected && host->snapshot().running && viewer->snapshot().running &&
               std::chrono::steady_clock::now() < limit) {
            for (const Received& e : window->take(XCB_BUTTON_PRESS)) notches += e.detail == 5 ? 1 : 0;
            if (notches < expected) std::this_thread::sleep_for(2ms);
        }
        return notches;
    };
    for (int tick = 0; tick < kTicks; ++tick) {
        if (tick == kHeldFrom) {
            ASSERT_NO_FATAL_FAILURE(hold_viewer());
        }
        if (tick % kPeriodTicks == 0) viewer->submit_input(generation, ev(kInputHeartbeat, 0, 0, 0, 0));
        viewer->submit_input(generation, ev(kInputWheel, 32767, 16384, -120, 0));
        advance(ViewerInput::kTickPeriod);
        const bool held = tick >= kHeldFrom && tick < kHeldTo;
        if (tick + 1 == kHeldTo) gate->open();
        if (!held && (tick + 1) % kPeriodTicks == 0) {
            ASSERT_EQ(scrolled(tick + 1), tick + 1) << "at tick " << tick;
        }
    }
    EXPECT_EQ(scrolled(kTicks), kTicks);
    expect_both_in_control();
}

TEST_F(InputBurst, PointerMovesAtOneKilohertzWhileTheViewersThreadIsHeldKeepTheSession) {
    ASSERT_NO_FATAL_FAILURE(start_with_control(paced_host()));

    // Ten seconds of pointer moves at 1 kHz, a heartbeat each heartbeat
    // period. They go in a tick's worth at a time: a tick's moves wander
    // over the lower half of the screen and its last one ends at the top,
    // left and right by turns, where the test waits for the host's pointer.
    // Half a second's moves go in while the viewer's session thread is held:
    // more events than its queue has places.
    using remote::input::ViewerInput;
    constexpr int kMoves = 10'000;
    constexpr int kPerTick = ViewerInput::kTickPeriod / 1ms;
    constexpr int kPerHeartbeat = ViewerInput::kHeartbeatPeriod / 1ms;
    constexpr int kHeldFrom = kMoves / 2, kHeldTo = kHeldFrom + 500;
    const int width = window->screen()->width_in_pixels, height = window->screen()->height_in_pixels;
    // Whether the host's pointer got to the end of tick `tick`.
    auto arrived = [&](int tick) {
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (host->snapshot().running && viewer->snapshot().running && std::chrono::steady_clock::now() < limit) {
            for (const Received& e : window->take(XCB_MOTION_NOTIFY)) {
                if (e.y < height / 4 && (tick % 2 == 0 ? e.x < width / 4 : e.x > width * 3 / 4)) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    };
    for (int i = 0; i < kMoves; ++i) {
        if (i == kHeldFrom) {
            ASSERT_NO_FATAL_FAILURE(hold_viewer());
        }
        if (i % kPerHeartbeat == 0) viewer->submit_input(generation, ev(kInputHeartbeat, 0, 0, 0, 0));
        const int tick = i / kPerTick;
        const bool tick_end = (i + 1) % kPerTick == 0;
        viewer->submit_input(generation, tick_end ? ev(kInputPointerMove, tick % 2 == 0 ? 0 : 65535, 0, 0, 0)
                                                  : ev(kInputPointerMove, 16384 + (i % kPerTick) * 1000, 45000, 0, 0));
        advance(1ms);
        if (i + 1 == kHeldTo) gate->open();
        const bool held = i >= kHeldFrom && i < kHeldTo;
        if (!held && tick_end) {
            ASSERT_TRUE(arrived(tick)) << "at move " << i << ": " << host->snapshot().error << " / "
                                       << viewer->snapshot().error;
        }
    }
    expect_both_in_control();
}

using HeldViewer = InputBurst;

// The viewer's session thread is held for two seconds (as a starved core
// holds it while it builds its decoder) while its user moves the pointer at
// 1 kHz and clicks, types, scrolls and commits text: more input than its
// backlog holds. The session goes on; what was not given up lands once each
// and in order; Shift and the middle button, which the viewer pressed and
// never let up, are let go of on the host.
TEST_F(HeldViewer, TwoSecondsOfInputWhileTheViewersThreadIsHeldKeepTheSession) {
    // The host's clock stands still, so its input liveness cannot end
    // control while the viewer is held.
    SessionPlatform host_platform;
    const auto start = std::chrono::steady_clock::now();
    host_platform.clock = [start] { return start; };
    ASSERT_NO_FATAL_FAILURE(start_with_control(std::move(host_platform)));

    // What the host's window sees of each input, in the order sent: X key
    // codes are scan codes + 8, the text "42" types the keys 13 and 11.
    using Kind = std::pair<std::uint8_t, std::uint8_t>;
    std::vector<Kind> sent;
    auto submit = [&](const RcInputEvent& e, std::vector<Kind> seen = {}) {
        viewer->submit_input(generation, e);
        sent.insert(sent.end(), seen.begin(), seen.end());
    };
    auto key = [&](std::int32_t scan, bool down) {
        submit(ev(kInputKey, scan, 0, down ? 1 : 0, 0),
               {{down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, static_cast<std::uint8_t>(scan + 8)}});
    };
    auto button = [&](std::int32_t x, std::int32_t y, std::int32_t which, bool down) {
        submit(ev(kInputButton, x, y, which, down ? 1 : 0),
               {{down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, static_cast<std::uint8_t>(which == 1 ? 1 : 5 - which)}});
    };
    constexpr int kMoves = 2000, kShiftScan = 42;
    constexpr std::uint8_t kShiftKeycode = kShiftScan + 8, kMiddle = 2;
    int keys = 0;
    ASSERT_NO_FATAL_FAILURE(hold_viewer());
    const auto paced_from = std::chrono::steady_clock::now();
    for (int i = 0; i < kMoves; ++i) {
        // One move a millisecond: the pace of the input, not a wait for an outcome.
        std::this_thread::sleep_until(paced_from + std::chrono::milliseconds(i));
        if (i % 250 == 0) submit(ev(kInputHeartbeat, 0, 0, 0, 0));
        const std::int32_t px = 16384 + (i % 1000) * 30, py = 45000;
        submit(ev(kInputPointerMove, px, py, 0, 0));
        if (i == 100) button(px, py, 1, true), button(px, py, 1, false);
        if (i == 150 || i == 1700) {
            viewer->submit_text(generation, "42");
            if (i == 150)
                sent.insert(sent.end(),
                            {{XCB_KEY_PRESS, 13}, {XCB_KEY_RELEASE, 13}, {XCB_KEY_PRESS, 11}, {XCB_KEY_RELEASE, 11}});
        }
        if (i == 190) key(kShiftScan, true);
        if (i == 195) button(px, py, 3, true);
        if (i >= 200 && i < 1000 && i % 2 == 0) key(16 + (keys / 2) % 10, keys % 2 == 0), ++keys;
        if (i >= 1000 && i < 1600 && i % 2 == 0) submit(ev(kInputWheel, px, py, -120, 0));
    }
    const std::size_t early = 2 + 4 + 2;  // the click, the text, Shift and the middle button
    gate->open();

    // The host's window: everything up to the release of the middle button.
    std::vector<Received> got;
    auto released = [&](std::uint8_t type, std::uint8_t detail) {
        return std::count_if(got.begin(), got.end(),
                             [&](const Received& e) { return e.type == type && e.detail == detail; });
    };
    const SessionStatus h = wait_for(*host, [&](const SessionStatus& s) {
        const std::vector<Received> more = window->take();
        got.insert(got.end(), more.begin(), more.end());
        return !s.running || released(XCB_BUTTON_RELEASE, kMiddle) != 0;
    });
    const SessionStatus v = viewer->snapshot();
    ASSERT_TRUE(v.running) << v.error;
    ASSERT_TRUE(h.running) << h.error;
    EXPECT_GT(v.input_shed, 0u);

    // Shift and the middle button came up once, by the release. Everything
    // else that landed is what was sent, once each and in order, with what
    // was given up left out: the click, the text, Shift and the middle
    // button first, then keys; no wheel step and not the second text.
    EXPECT_EQ(released(XCB_KEY_RELEASE, kShiftKeycode), 1);
    EXPECT_EQ(released(XCB_BUTTON_RELEASE, kMiddle), 1);
    std::vector<Kind> landed;
    for (const Kind& kind : kinds(got)) {
        if (kind != Kind{XCB_KEY_RELEASE, kShiftKeycode} && kind != Kind{XCB_BUTTON_RELEASE, kMiddle}) {
            landed.push_back(kind);
        }
    }
    ASSERT_GT(landed.size(), early + 20) << "landed " << landed.size() << " of " << sent.size();
    EXPECT_EQ(std::vector<Kind>(landed.begin(), landed.begin() + early),
              std::vector<Kind>(sent.begin(), sent.begin() + early));
    auto next = sent.begin();
    for (const Kind& kind : landed) {
        next = std::find(next, sent.end(), kind);
        ASSERT_NE(next, sent.end()) << "landed out of order or twice: " << int(kind.first) << " " << int(kind.second);
        ++next;
    }
    EXPECT_LT(landed.size(), sent.size());
    for (const Received& e : got) {
        EXPECT_FALSE(e.type == XCB_BUTTON_PRESS && e.detail >= 4) << "a wheel step landed";
    }

    const SessionStatus settled =
        wait_for(*host, [](const SessionStatus& s) { return (s.held_keys == 0 && s.held_buttons == 0) || !s.running; });
    EXPECT_EQ(settled.held_keys, 0u);
    EXPECT_EQ(settled.held_buttons, 0u);
    EXPECT_EQ(settled.text_applied, 1u);
    expect_both_in_control();
}

// Texts committed while the viewer's session thread is held go out at once
// when it goes on: more bytes than the control channel may hold, unless its
// sending keeps up. What finds no room in it is given up, not the session;
// the texts that went out are typed on the host.
TEST_F(HeldViewer, TextsPastTheControlChannelsRoomAreGivenUpNotTheSession) {
    // The texts are committed at once and nothing more goes in while the
    // host types them: its clock stands still, so its input liveness cannot
    // end control however long typing them takes.
    ASSERT_NO_FATAL_FAILURE(start_with_control(paced_host()));
    constexpr std::uint64_t kTexts = 400;  // 400 * (112 + 256) bytes, the longest texts the core takes
    const std::uint64_t input_before = viewer->snapshot().input_sent;
    ASSERT_NO_FATAL_FAILURE(hold_viewer());
    for (std::uint64_t i = 0; i < kTexts; ++i) viewer->submit_text(generation, std::string(256, 'a'));
    gate->open();

    const SessionStatus v =
        wait_for(*viewer, [](const SessionStatus& s) { return s.text_sent + s.input_shed >= kTexts || !s.running; });
    ASSERT_TRUE(v.running) << v.error;
    EXPECT_EQ(v.text_sent + v.input_shed, kTexts);
    EXPECT_GT(v.text_sent, 0u);
    if (v.input_shed != 0) {
        // A release owed for each stretch given up goes out once there is room.
        EXPECT_GT(wait_for(*viewer, [&](const SessionStatus& s) { return s.input_sent > input_before || !s.running; })
                      .input_sent,
                  input_before);
    }
    const SessionStatus h =
        wait_for(*host, [&](const SessionStatus& s) { return s.text_applied >= v.text_sent || !s.running; });
    ASSERT_TRUE(h.running) << h.error;
    EXPECT_EQ(h.text_applied, v.text_sent);
    EXPECT_EQ(h.held_keys, 0u);
    expect_both_in_control();
}

TEST_F(Control, UserActionRunsAProgramAndASecondQueuedRequestIsDropped) {
    // The viewer's session thread can be held after a pass dispatched
    // (its clock) and at the start of the next pass.
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool hold_clock = false, hold_pass = false, held = false;
        void wait_held() {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return held; });
        }
        void release() {
            std::lock_guard lock(mutex);
            hold_clock = hold_pass = held = false;
            cv.notify_all();
        }
        void hold(bool& which) {
            std::unique_lock lock(mutex);
            if (!which) return;
            held = true;
            cv.notify_all();
            cv.wait(lock, [&] { return !which; });
        }
    };
    auto gate = std::make_shared<Gate>();
    SessionPlatform viewer_platform;
    viewer_platform.clock = [gate] {
        gate->hold(gate->hold_clock);
        return std::chrono::steady_clock::now();
    };
    viewer_platform.before_pass = [gate] { gate->hold(gate->hold_pass); };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    const std::uint64_t generation =
        wait_for(*viewer, [](const SessionStatus& s) { return s.system_permissions != 0; }).control_generation;

    const fs::path program = root / "write-marker";
    const fs::path marker = root / "marker";
    {
        std::ofstream out(program);
        // Written aside and renamed, so the marker appears with its whole text.
        out << "#!/bin/sh\nprintf '%s %s' \"$1\" \"$2\" > \"$3.part\" && /bin/mv \"$3.part\" \"$3\"\n";
    }
    fs::permissions(program, fs::perms::owner_all);
    const UserRequest run{kUserActionRunProgram, program.string(), "one 'two words' " + marker.string()};

    // The first request is queued while a pass is past its drain, whose
    // publication then clears the engine's pending flag, so a second request
    // gets queued behind the first.
    {
        std::lock_guard lock(gate->mutex);
        gate->hold_clock = true;
    }
    gate->wait_held();
    viewer->submit_user_request(generation, run);
    EXPECT_THROW(viewer->submit_user_request(generation, run), std::logic_error);
    {
        std::lock_guard lock(gate->mutex);
        gate->hold_clock = false;
        gate->held = false;
        gate->hold_pass = true;
        gate->cv.notify_all();
    }
    gate->wait_held();
    EXPECT_FALSE(viewer->snapshot().user_action_pending);
    viewer->submit_user_request(generation, run);
    gate->release();

    const SessionStatus v =
        wait_for(*viewer, [](const SessionStatus& s) { return s.user_actions_completed >= 1 || !s.running; });
    EXPECT_TRUE(v.running) << v.error;
    EXPECT_EQ(v.user_actions_completed, 1u);
    EXPECT_EQ(v.user_action_error, 0u);
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(2ms);
    std::ifstream in(marker);
    std::string written;
    std::getline(in, written);
    EXPECT_EQ(written, "one two words");
    EXPECT_TRUE(host->snapshot().running);
}

TEST_F(Control, WithoutTheRunBitARequestIsRefusedAtSubmit) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    accept_with_control(0xF3);  // no bit 8
    const SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) { return s.system_permissions != 0; });
    EXPECT_EQ(v.system_permissions, 0x16u);
    EXPECT_THROW(viewer->submit_user_request(v.control_generation, {kUserActionRunProgram, "/bin/true", ""}),
                 std::logic_error);
}

TEST_F(Control, ArmingPausesInputAndRoutesItThroughTheHelper) {
    auto recorded = std::make_shared<Recorded>();
    remote::media::testing::PrivateXServer x;
    TestWindow window(x.display());
    // This viewer is silent between the steps, which a loaded machine can
    // stretch past the host's input liveness limit: the host's clock runs at
    // a tenth of the real pace, so capture still goes on but control ends
    // only where the test ends it.
    SessionPlatform host_platform;
    const auto start = std::chrono::steady_clock::now();
    host_platform.clock = [start] { return start + (std::chrono::steady_clock::now() - start) / 10; };
    make_engines(x.display(), std::move(host_platform));
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    const std::uint64_t generation = viewer->snapshot().control_generation;
    viewer->submit_input(generation, ev(kInputPointerMove, 10, 10, 0, 0));
    ASSERT_EQ(wait_applied(*host, 1).input_applied, 1u);
    ASSERT_TRUE(host->snapshot().elevated_windows_allowed);

    const std::uint64_t captured =
        wait_for(*host, [](const SessionStatus& s) { return s.captured_frames > 0; }).captured_frames;
    host->arm_admin_input([recorded] { return std::make_unique<Channel>(recorded); });
    EXPECT_TRUE(wait_for(*host, [](const SessionStatus& s) { return s.admin_helper_attached; }).admin_helper_attached);
    // Capture goes on with a new duplicator: a window put up now is captured.
    show_window(window, 0xFF0000);
    EXPECT_GT(wait_for(*host, [&](const SessionStatus& s) { return s.captured_frames > captured; }).captured_frames,
              captured);
    viewer->submit_input(generation, ev(kInputKey, 30, 0, 1, 0));
    const SessionStatus h = wait_applied(*host, 2);
    EXPECT_EQ(h.input_applied, 2u) << h.input_error;
    std::lock_guard lock(recorded->mutex);
    ASSERT_EQ(recorded->events.size(), 1u);
    EXPECT_EQ(recorded->events[0].a, 30);
    EXPECT_TRUE(kinds(window.take()).empty());
}

// Runs this program's test `name` again in a child whose initial environment
// names `display` and a private runtime folder, and returns its exit status.
int run_in_child(const std::string& name, const std::string& display, const fs::path& runtime) {
    test_support::ChildOptions options;
    options.environment = {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime.string(), "OMBRIX_TEST_CHILD=1"};
    test_support::ChildProcess child({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name}, options);
    const int status = child.wait();
    return status < 1000 ? status : -1;
}

TEST_F(Control, ArmingStartsTheRealHelper) {
#ifndef ZERAV_INPUT_HELPER
    GTEST_SKIP() << "built without the helper";
#else
    if (::geteuid() != 0) GTEST_SKIP() << "the helper runs as root";
    if (std::getenv("OMBRIX_TEST_CHILD") == nullptr) {
        // The helper injects into the display its owner started with, so the
        // session runs in a child started with the private display.
        remote::media::testing::PrivateXServer x;
        const fs::path runtime = root / "run";
        fs::create_directory(runtime);
        ::chmod(runtime.c_str(), 0700);
        EXPECT_EQ(run_in_child("Control.ArmingStartsTheRealHelper", x.display(), runtime), 0);
        return;
    }
    const std::string display = std::getenv("DISPLAY");
    TestWindow window(display);
    make_engines(display);
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    const std::uint64_t generation = viewer->snapshot().control_generation;
    viewer->submit_input(generation, ev(kInputPointerMove, 10, 10, 0, 0));
    ASSERT_EQ(wait_applied(*host, 1).input_applied, 1u);
    window.take();

    // Throws unless the session thread acknowledged within its 3 s.
    host->arm_admin_input([] {
        remote::input::DirectLauncher launcher(ZERAV_INPUT_HELPER);
        return std::make_unique<remote::input::AdminInputClient>(launcher);
    });
    ASSERT_TRUE(wait_for(*host, [](const SessionStatus& s) { return s.admin_helper_attached; }).admin_helper_attached);
    viewer->submit_input(generation, ev(kInputKey, 30, 0, 1, 0));
    viewer->submit_input(generation, ev(kInputKey, 30, 0, 0, 0));
    const SessionStatus h = wait_applied(*host, 3);
    EXPECT_EQ(h.input_applied, 3u) << h.input_error;
    const std::vector<std::pair<std::uint8_t, std::uint8_t>> key = {{XCB_KEY_PRESS, 38}, {XCB_KEY_RELEASE, 38}};
    EXPECT_EQ(kinds(window.take()), key);
#endif
}

TEST_F(Control, ARevocationDuringTheHelpersStartWins) {
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool building = false, revoked = false;
    };
    auto gate = std::make_shared<Gate>();
    auto recorded = std::make_shared<Recorded>();
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    std::jthread revoker([&] {
        std::unique_lock lock(gate->mutex);
        gate->cv.wait(lock, [&] { return gate->building; });
        host->respond(kCommandRevokeInput, 0);
        gate->revoked = true;
        gate->cv.notify_all();
    });
    host->arm_admin_input([gate, recorded] {
        std::unique_lock lock(gate->mutex);
        gate->building = true;
        gate->cv.notify_all();
        gate->cv.wait(lock, [&] { return gate->revoked; });
        return std::make_unique<Channel>(recorded);
    });
    wait_control("off");
    const SessionStatus h = host->snapshot();
    EXPECT_FALSE(h.admin_helper_attached);
    EXPECT_TRUE(h.running) << h.error;
}

TEST_F(Control, ASlowServiceHelperStartDoesNotStopTheSession) {
    // The service double answers only once the host has dispatched input
    // sent while it was starting.
    struct Release {
        std::mutex mutex;
        std::condition_variable cv;
        bool go = false;
        int calls = 0;
    };
    auto release = std::make_shared<Release>();
    SessionPlatform host_platform;
    // Each input waits for the host to receive the ones before, a step a
    // loaded machine can stretch past the host's input liveness limit: the
    // host's clock stands still, so control does not end on its own.
    const auto start = std::chrono::steady_clock::now();
    host_platform.clock = [start] { return start; };
    host_platform.start_service_helper = [release](remote::input::HostInput&) {
        std::unique_lock lock(release->mutex);
        ++release->calls;
        release->cv.wait(lock, [&] { return release->go; });
        return false;
    };
    remote::media::testing::PrivateXServer x;
    TestWindow window(x.display());
    make_engines(x.display(), std::move(host_platform));
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    const std::uint64_t generation = viewer->snapshot().control_generation;
    // At most kInFlight inputs are on their way at a time: a real viewer sends
    // one pointer move per 16 ms tick, and a burst faster than the session
    // threads drain would overflow a queue (a loaded machine stalls a pass
    // for tens of milliseconds), which is not what this test is about.
    constexpr std::uint64_t kInFlight = 8;
    for (std::uint64_t i = 0; i < 100; ++i) {
        if (i >= kInFlight && !wait_for(*host, [&](const SessionStatus& s) {
                                   return s.input_received > i - kInFlight || !s.running;
                               }).running) {
            break;  // the checks below report it
        }
        const auto x = static_cast<std::int32_t>(100 + i);
        viewer->submit_input(generation, i % 2 ? ev(kInputHeartbeat, 0, 0, 0, 0) : ev(kInputPointerMove, x, 100, 0, 0));
    }
    const SessionStatus h =
        wait_for(*host, [](const SessionStatus& s) { return s.input_received >= 100 || !s.running; });
    {
        std::lock_guard lock(release->mutex);
        release->go = true;
        EXPECT_EQ(release->calls, 1);
    }
    release->cv.notify_all();
    EXPECT_TRUE(h.running) << h.error;
    EXPECT_EQ(h.input_received, 100u) << h.input_error;
    EXPECT_EQ(h.input_applied, 50u);
}

}  // namespace
