// test-labels: x11
#include "runner/injected_input_detector.hpp"

#include <gtest/gtest.h>

#include <QInputEvent>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "remote/input/host_input.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/injection_test_support.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using remote::media::testing::NestedXServer;
using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;
using runner::testing::armed_injector;

struct Seen {
    QEvent::Type type;
    bool injected;
};

// A window covering the nested screen that records each input event with the
// detector's verdict, taken when the widget gets the event.
class Recorder : public QWidget {
public:
    explicit Recorder(const runner::InjectedInputDetector& detector) : detector_(detector) {
        setMouseTracking(true);
        setFocusPolicy(Qt::StrongFocus);
    }
    std::vector<Seen> seen;

protected:
    bool event(QEvent* e) override {
        switch (e->type()) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseMove:
        case QEvent::Wheel:
            // A quick second click arrives as a double click: a press here.
            seen.push_back({e->type() == QEvent::MouseButtonDblClick ? QEvent::MouseButtonPress : e->type(),
                            detector_.is_injected(*static_cast<QInputEvent*>(e))});
            e->accept();
            return true;
        default: return QWidget::event(e);
        }
    }

private:
    const runner::InjectedInputDetector& detector_;
};

class InjectedInputDetectorTest : public testing::Test {
protected:
    static inline std::unique_ptr<PrivateXServer> outer;
    static inline std::unique_ptr<NestedXServer> inner;
    // The detector's clock: the steady clock, or a fixed reading while one is
    // set (nanoseconds since the clock's epoch), so that the grace period
    // does not run out while a loaded machine delivers the input.
    static inline std::atomic<std::int64_t> fixed_now_ns{0};
    static inline std::unique_ptr<runner::InjectedInputDetector> detector;
    static inline std::unique_ptr<Recorder> window;

    static void SetUpTestSuite() {
        outer = std::make_unique<PrivateXServer>(800, 600);
        inner = std::make_unique<NestedXServer>(outer->display(), 640, 480);
        setenv("DISPLAY", inner->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
        detector = std::make_unique<runner::InjectedInputDetector>([] {
            const std::int64_t fixed = fixed_now_ns.load();
            return fixed != 0 ? std::chrono::steady_clock::time_point(std::chrono::nanoseconds(fixed))
                              : std::chrono::steady_clock::now();
        });
        window = std::make_unique<Recorder>(*detector);
        window->setGeometry(0, 0, 640, 480);
        window->show();
        window->activateWindow();
        ASSERT_TRUE(toolkit::testing::run_until([] { return window->isActiveWindow(); }));
        window->setFocus();
        // Fast autorepeat on both servers, so that a held key repeats at once.
        ASSERT_EQ(run_on_display(inner->display(), {"xset", "r", "rate", "40", "40"}), 0);
        ASSERT_EQ(run_on_display(outer->display(), {"xset", "r", "rate", "40", "40"}), 0);
    }
    static void TearDownTestSuite() {
        window.reset();
        detector.reset();
        inner.reset();
        outer.reset();
    }

    void SetUp() override {
        ASSERT_TRUE(detector->active());
        toolkit::testing::drain_events();
        window->seen.clear();
    }

    // Runs xdotool on the nested display (XTEST there) or on the outer display
    // (typed into Xephyr's window: the nested display's own devices), then
    // waits until `count` events of the listed kinds arrived.
    static std::vector<Seen> act(bool nested, std::vector<std::string> args, std::vector<QEvent::Type> kinds,
                                 std::size_t count) {
        args.insert(args.begin(), "xdotool");
        EXPECT_EQ(run_on_display(nested ? inner->display() : outer->display(), args), 0);
        std::vector<Seen> out;
        const bool arrived = toolkit::testing::run_until([&] {
            out.clear();
            for (const Seen& s : window->seen) {
                if (std::find(kinds.begin(), kinds.end(), s.type) != kinds.end()) out.push_back(s);
            }
            return out.size() >= count;
        });
        EXPECT_TRUE(arrived) << args[1];
        window->seen.clear();
        return out;
    }
};

const std::vector<QEvent::Type> kKeys = {QEvent::KeyPress, QEvent::KeyRelease};
const std::vector<QEvent::Type> kButtons = {QEvent::MouseButtonPress, QEvent::MouseButtonRelease};
const std::vector<QEvent::Type> kWheel = {QEvent::Wheel};
const std::vector<QEvent::Type> kMove = {QEvent::MouseMove};

TEST_F(InjectedInputDetectorTest, WhileArmedOnlyXTestInputIsOurs) {
    const auto injector = armed_injector();
    struct Case {
        const char* name;
        bool nested;
        std::vector<std::string> args;
        const std::vector<QEvent::Type>& kinds;
        std::size_t count;
        bool injected;
    };
    const std::vector<Case> cases = {
        {"outer move", false, {"mousemove", "200", "150"}, kMove, 1, false},
        {"outer click", false, {"click", "1"}, kButtons, 2, false},
        {"outer right click", false, {"click", "3"}, kButtons, 2, false},
        {"outer wheel", false, {"click", "5"}, kWheel, 1, false},
        {"outer key", false, {"key", "a"}, kKeys, 2, false},
        {"nested move", true, {"mousemove_relative", "30", "20"}, kMove, 1, true},
        {"nested click", true, {"click", "1"}, kButtons, 2, true},
        {"nested wheel", true, {"click", "4"}, kWheel, 1, true},
        {"nested key", true, {"key", "b"}, kKeys, 2, true},
        {"outer key again", false, {"key", "c"}, kKeys, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Seen> seen = act(c.nested, c.args, c.kinds, c.count);
        ASSERT_GE(seen.size(), c.count);
        for (const Seen& s : seen) EXPECT_EQ(s.injected, c.injected) << "event type " << s.type;
    }
}

TEST_F(InjectedInputDetectorTest, XTestInputStaysOursForOneSecondAfterTheLastDisarm) {
    auto injector = armed_injector();
    injector->revoke_control();
    const remote::input::InjectionActivity activity = remote::input::injection_activity();
    ASSERT_EQ(activity.armed, 0);
    ASSERT_TRUE(activity.ever_disarmed);
    const auto at = [&](std::chrono::milliseconds after) {
        fixed_now_ns = (activity.last_disarmed + after).time_since_epoch().count();
    };
    // The input arrives, as far as the detector's clock goes, just inside
    // the grace period and just after it.
    at(remote::input::kXTestGrace - 1ms);
    for (const Seen& s : act(true, {"key", "d"}, kKeys, 2)) EXPECT_TRUE(s.injected);
    for (const Seen& s : act(true, {"click", "1"}, kButtons, 2)) EXPECT_TRUE(s.injected);
    at(remote::input::kXTestGrace);
    for (const Seen& s : act(true, {"key", "e"}, kKeys, 2)) EXPECT_FALSE(s.injected);
    for (const Seen& s : act(true, {"click", "1"}, kButtons, 2)) EXPECT_FALSE(s.injected);
    fixed_now_ns = 0;
}

TEST_F(InjectedInputDetectorTest, AutorepeatedKeysAreClassifiedLikeTheirFirstPress) {
    const auto injector = armed_injector();
    for (const bool nested : {true, false}) {
        SCOPED_TRACE(nested ? "held through XTEST" : "held in the Xephyr window");
        EXPECT_EQ(run_on_display(nested ? inner->display() : outer->display(), {"xdotool", "keydown", "f"}), 0);
        std::size_t presses = 0;
        EXPECT_TRUE(toolkit::testing::run_until([&] {
            presses = 0;
            for (const Seen& s : window->seen) presses += s.type == QEvent::KeyPress ? 1 : 0;
            return presses >= 4;
        }));
        EXPECT_EQ(run_on_display(nested ? inner->display() : outer->display(), {"xdotool", "keyup", "f"}), 0);
        toolkit::testing::run_until([&] {
            return !window->seen.empty() && window->seen.back().type == QEvent::KeyRelease &&
                   window->seen.size() >= 2 * presses;
        });
        toolkit::testing::drain_events();
        for (const Seen& s : window->seen) {
            if (s.type == QEvent::KeyPress || s.type == QEvent::KeyRelease) {
                EXPECT_EQ(s.injected, nested);
            }
        }
        window->seen.clear();
    }
}

}  // namespace
