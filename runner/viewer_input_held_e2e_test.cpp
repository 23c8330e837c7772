// test-labels: e2e
// The viewer's input collector on its Qt main thread, armed over a real
// session between two engines on 127.0.0.1, while that thread is held (as a
// window change on a loaded machine holds it): the heartbeat goes on and the
// host keeps control, however long the hold. The host's clock moves only
// when the test moves it, by 1 s before each heartbeat it waits for, so
// four steps stand for 4 s of a held thread, past the host's 1.5 s
// liveness limit.
#include <gtest/gtest.h>

#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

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

// Real time until frozen; then the frozen time plus what the test added.
struct HostClock {
    std::atomic<bool> frozen{false};
    std::atomic<std::int64_t> frozen_at{0};  // steady ns
    std::atomic<std::int64_t> added{0};      // ms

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

class HeldViewerThread : public remote::engine::testing::SessionPairTest {
public:
    static inline std::unique_ptr<PrivateXServer> server;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(800, 600);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
    }
    static void TearDownTestSuite() { server.reset(); }

protected:
    void TearDown() override {
        adapter.reset();
        top.reset();
        toolkit::testing::drain_events();
        SessionPairTest::TearDown();
    }

    std::shared_ptr<HostClock> clock = std::make_shared<HostClock>();
    std::unique_ptr<QWidget> top;
    std::unique_ptr<runner::ViewerInputAdapter> adapter;
};

TEST_F(HeldViewerThread, TheHostKeepsControlWhileTheViewersMainThreadIsHeld) {
    SessionPlatform host_platform;
    host_platform.clock = [clock = clock] { return clock->now(); };
    make_engines(server->display(), std::move(host_platform));
    start_pair(host_options(), viewer_options());
    accept_with_control(0xFB);
    ASSERT_FALSE(HasFatalFailure());
    const std::uint64_t generation = viewer->snapshot().control_generation;

    // The viewer's window and its collector, wired to the viewer's engine as
    // the session bridge wires them.
    top = std::make_unique<QWidget>();
    top->setGeometry(0, 0, 420, 320);
    auto* view = new QWidget(top.get());
    view->setGeometry(10, 10, 400, 300);
    SessionEngine* viewer_engine = viewer.get();
    adapter = std::make_unique<runner::ViewerInputAdapter>(
        view, [viewer_engine](std::uint64_t g, const RcInputEvent& e) { viewer_engine->submit_input(g, e); },
        [viewer_engine](std::uint64_t g) {
            const SessionStatus s = viewer_engine->snapshot();
            return s.control_granted && s.control_generation == g;
        });
    top->show();
    top->activateWindow();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return top->isActiveWindow(); }));
    adapter->input().set_image_rect(0, 0, 400, 300, true);
    adapter->input().arm(generation);
    ASSERT_TRUE(adapter->input().armed());

    // From here the main thread handles no event: it only waits for the
    // host's status. The arming heartbeat arrives first.
    SessionStatus h = wait_for(*host, [](const SessionStatus& s) { return s.input_received >= 1 || !s.running; });
    ASSERT_GE(h.input_received, 1u) << h.error;
    clock->freeze();
    for (int step = 1; step <= 4; ++step) {
        // Moved first, then counted: a heartbeat not counted yet is applied
        // at the moved time.
        clock->added += 1000;
        const std::uint64_t heard = host->snapshot().input_received;
        h = wait_for(*host, [&](const SessionStatus& s) {
            return s.input_received > heard || s.control_phase != "enabled" || !s.running;
        });
        ASSERT_EQ(h.control_phase, "enabled") << "step " << step << ": " << h.input_error;
        ASSERT_GT(h.input_received, heard) << "step " << step;
    }
    EXPECT_EQ(h.input_error, "");
    EXPECT_EQ(viewer->snapshot().control_phase, "enabled");
    EXPECT_GE(adapter->heartbeat().sent(), 4u);

    // Let go: the collector's release-all ends the heartbeat.
    adapter->input().release();
    EXPECT_FALSE(adapter->heartbeat().armed());
}

}  // namespace
