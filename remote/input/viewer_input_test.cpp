// test-labels: unit
#include "remote/input/viewer_input.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace remote::input;
using namespace std::chrono_literals;
using Kind = ViewerMouse::Kind;

class FakePlatform : public ViewerInputPlatform {
public:
    bool foreground = true;
    bool modifier = false;
    std::optional<Point> pointer = Point{50, 50};
    std::string grab_error;
    int grabs = 0;
    int ungrabs = 0;
    bool grabbed = false;
    std::chrono::steady_clock::time_point clock{std::chrono::seconds(1000)};

    bool is_foreground() override { return foreground; }
    bool local_modifier_down() override { return modifier; }
    std::optional<Point> pointer_position() override { return pointer; }
    void grab_keyboard() override {
        if (!grab_error.empty()) throw std::runtime_error(grab_error);
        ++grabs;
        grabbed = true;
    }
    void ungrab_keyboard() noexcept override {
        ++ungrabs;
        grabbed = false;
    }
    std::chrono::steady_clock::time_point now() override { return clock; }
};

struct Sent {
    std::uint64_t generation;
    RcInputEvent event;
    bool operator==(const Sent& o) const {
        return generation == o.generation && event.type == o.event.type && event.a == o.event.a &&
               event.b == o.event.b && event.c == o.event.c && event.d == o.event.d;
    }
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{gen " << s.generation << ": " << s.event.type << " " << s.event.a << " " << s.event.b << " "
              << s.event.c << " " << s.event.d << "}";
}

Sent ev(std::uint32_t type, std::int32_t a = 0, std::int32_t b = 0, std::int32_t c = 0, std::int32_t d = 0,
        std::uint64_t generation = 7) {
    return {generation, {type, a, b, c, d}};
}

// evdev codes used below.
constexpr std::uint16_t kA = 30, kCtrl = 29, kAlt = 56, kShift = 42, kF10 = 68, kEnd = 107, kEsc = 1, kL = 38,
                        kMeta = 125, kPause = 119, kRightCtrl = 97, kUnknown = 240;

class ViewerInputTest : public testing::Test {
public:
    FakePlatform platform;
    std::vector<Sent> sent;
    std::uint64_t granted = 7;
    std::function<void()> sink_hook;
    ViewerInput input{platform,
                      [this](std::uint64_t g, const RcInputEvent& e) {
                          if (sink_hook) sink_hook();
                          sent.push_back({g, e});
                      },
                      [this](std::uint64_t g) { return g == granted; }};

    // A 101 x 201 image at (10, 20): x 10 maps to 0 and x 110 to 65535.
    void SetUp() override { input.set_image_rect(10, 20, 101, 201, true); }

    void armed() {
        input.arm(7);
        sent.clear();
    }
    void inside() {
        armed();
        EXPECT_TRUE(input.mouse_event({Kind::move, 60, 120}));
        sent.clear();
    }
    bool key(std::uint16_t evdev, bool down) { return input.key_event({down, evdev, false}); }
    bool wheel_after_tick(const ViewerMouse& wheel) {
        platform.clock += ViewerInput::kTickPeriod;
        return input.mouse_event(wheel);
    }
    std::string arm_error(std::uint64_t generation) {
        try {
            input.arm(generation);
        } catch (const std::logic_error& e) {
            return e.what();
        }
        return "";
    }
};

TEST_F(ViewerInputTest, ArmRefusalsComeInTheirOrderAndChangeNothing) {
    struct Case {
        const char* name;
        bool fully_visible;
        double width;
        std::uint64_t generation;
        bool foreground;
        bool modifier;
        const char* error;
    };
    const Case cases[] = {
        {"everything wrong", false, 1, 8, false, true, "Show the entire remote image before enabling input"},
        {"1-pixel image", true, 1, 7, true, false, "Show the entire remote image before enabling input"},
        {"not granted", true, 101, 8, false, true, "The host has not granted this control request"},
        {"not in front", true, 101, 7, false, true, "Focus the viewer before enabling input"},
        {"modifier held", true, 101, 7, true, true, "Release local modifier keys before enabling remote input"},
        {"all well", true, 101, 7, true, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input.set_image_rect(10, 20, c.width, 201, c.fully_visible);
        platform.foreground = c.foreground;
        platform.modifier = c.modifier;
        EXPECT_EQ(arm_error(c.generation), c.error);
        EXPECT_EQ(input.armed(), std::string(c.error).empty());
        EXPECT_EQ(platform.grabbed, std::string(c.error).empty());
    }
    // Arming sends a heartbeat at once.
    EXPECT_EQ(sent, std::vector<Sent>({ev(6)}));
}

TEST_F(ViewerInputTest, InputBecomesTheExpectedEvents) {
    struct Step {
        const char* name;
        std::function<bool(ViewerInputTest&)> act;
        bool swallowed;
        std::vector<Sent> events;
    };
    const std::vector<Step> steps = {
        {"a key before the pointer entered stays local", [](auto& t) { return t.key(kA, true); }, false, {}},
        {"its release too", [](auto& t) { return t.key(kA, false); }, false, {}},
        {"a move inside is sent (16 ms passed since arming)",
         [](auto& t) {
             t.platform.clock += 16ms;
             return t.input.mouse_event({Kind::move, 10, 220});
         },
         true,
         {ev(1, 0, 65535)}},
        {"a key now goes to the host", [](auto& t) { return t.key(kA, true); }, true, {ev(4, 0x1E, 0, 1, 0)}},
        {"and its release", [](auto& t) { return t.key(kA, false); }, true, {ev(4, 0x1E, 0, 0, 0)}},
        {"an extended key", [](auto& t) { return t.key(kRightCtrl, true); }, true, {ev(4, 0x1D, 1, 1, 0)}},
        {"", [](auto& t) { return t.key(kRightCtrl, false); }, true, {ev(4, 0x1D, 1, 0, 0)}},
        {"left button",
         [](auto& t) {
             return t.input.mouse_event({Kind::press, 60, 120, 1});
         },
         true,
         {ev(2, 32768, 32768, 1, 1)}},
        {"",
         [](auto& t) {
             return t.input.mouse_event({Kind::release, 60, 120, 1});
         },
         true,
         {ev(2, 32768, 32768, 1, 0)}},
        {"middle button",
         [](auto& t) {
             return t.input.mouse_event({Kind::press, 60, 120, 3});
         },
         true,
         {ev(2, 32768, 32768, 3, 1)}},
        {"another button is taken without an event",
         [](auto& t) {
             return t.input.mouse_event({Kind::press, 60, 120, 0});
         },
         true,
         {}},
        {"a double click is taken without an event",
         [](auto& t) {
             return t.input.mouse_event({Kind::other, 60, 120});
         },
         true,
         {}},
        // Each wheel step a tick after the last one, so none waits to be merged.
        {"wheel 120",
         [](auto& t) {
             return t.wheel_after_tick({Kind::wheel, 60, 120, 0, 120});
         },
         true,
         {ev(3, 32768, 32768, 120, 0)}},
        {"wheel 5000 is cut to 1200",
         [](auto& t) {
             return t.wheel_after_tick({Kind::wheel, 60, 120, 0, 5000});
         },
         true,
         {ev(3, 32768, 32768, 1200, 0)}},
        {"horizontal wheel -240",
         [](auto& t) {
             return t.wheel_after_tick({Kind::wheel, 60, 120, 0, -240, true});
         },
         true,
         {ev(3, 32768, 32768, -240, 1)}},
        {"wheel 0 sends nothing",
         [](auto& t) {
             return t.wheel_after_tick({Kind::wheel, 60, 120, 0, 0});
         },
         true,
         {}},
        {"Pause is refused and releases", [](auto& t) { return t.key(kPause, true); }, true, {ev(5)}},
    };
    inside();
    platform.clock += 1h;  // no move waits for the coalescing period
    input.release();
    input.arm(7);
    sent.clear();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        EXPECT_EQ(s.act(*this), s.swallowed);
        EXPECT_EQ(sent, s.events);
        sent.clear();
    }
    EXPECT_FALSE(input.armed());
    EXPECT_EQ(input.last_error(), "This key requires an unsupported keyboard scan sequence");
}

TEST_F(ViewerInputTest, WheelStepsOfOneAxisAreSummedUntilTheNextTick) {
    const ViewerMouse up{Kind::wheel, 60, 120, 0, 120};
    const ViewerMouse right{Kind::wheel, 60, 120, 0, 120, true};
    struct Case {
        const char* name;
        std::function<void(ViewerInputTest&)> act;
        std::vector<Sent> events;  // after the act and one tick
    } cases[] = {
        {"a burst within one tick: the first at once, the rest summed",
         [&](auto& t) {
             for (int i = 0; i < 5; ++i) t.input.mouse_event(up);
         },
         {ev(3, 32768, 32768, 120, 0), ev(3, 32768, 32768, 480, 0)}},
        {"the sum at the newest position",
         [&](auto& t) {
             t.input.mouse_event(up);
             t.input.mouse_event(up);
             t.input.mouse_event({Kind::wheel, 10, 220, 0, 120});
         },
         {ev(3, 32768, 32768, 120, 0), ev(3, 0, 65535, 240, 0)}},
        {"another axis sends the summed steps first",
         [&](auto& t) {
             for (const ViewerMouse& m : {up, up, up, right, right}) t.input.mouse_event(m);
         },
         {ev(3, 32768, 32768, 120, 0), ev(3, 32768, 32768, 240, 0), ev(3, 32768, 32768, 240, 1)}},
        {"a sum past 1200 sends a full step at once",
         [&](auto& t) {
             t.input.mouse_event(up);
             for (int i = 0; i < 3; ++i) t.input.mouse_event({Kind::wheel, 60, 120, 0, 500});
         },
         {ev(3, 32768, 32768, 120, 0), ev(3, 32768, 32768, 1200, 0), ev(3, 32768, 32768, 300, 0)}},
        {"a button, a key and a move come after the steps before them",
         [&](auto& t) {
             t.input.mouse_event(up);
             t.input.mouse_event(up);
             t.input.mouse_event({Kind::press, 60, 120, 1});
             t.input.mouse_event(up);
             t.key(kA, true);
             t.input.mouse_event(up);
             t.input.mouse_event({Kind::move, 10, 220});
         },
         {ev(3, 32768, 32768, 120, 0), ev(3, 32768, 32768, 120, 0), ev(2, 32768, 32768, 1, 1),
          ev(3, 32768, 32768, 120, 0), ev(4, 0x1E, 0, 1, 0), ev(3, 32768, 32768, 120, 0), ev(1, 0, 65535)}},
        {"steps that cancel out send nothing more",
         [&](auto& t) {
             t.input.mouse_event(up);
             t.input.mouse_event(up);
             t.input.mouse_event({Kind::wheel, 60, 120, 0, -120});
         },
         {ev(3, 32768, 32768, 120, 0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inside();
        platform.clock += 1h;
        c.act(*this);
        platform.clock += ViewerInput::kTickPeriod;
        input.tick();
        std::erase_if(sent, [](const Sent& s) { return s.event.type == remote::kInputHeartbeat; });
        EXPECT_EQ(sent, c.events);
        input.release();
        sent.clear();
    }
    // Released with steps waiting: they are dropped, only the release-all goes.
    inside();
    platform.clock += 1h;
    input.mouse_event(up);
    input.mouse_event(up);
    input.release();
    EXPECT_EQ(sent, (std::vector<Sent>{ev(3, 32768, 32768, 120, 0), ev(5)}));
}

TEST_F(ViewerInputTest, SystemCombinationsAndTheLocalEscape) {
    struct Case {
        const char* name;
        std::vector<std::uint16_t> held;
        std::uint16_t key;
        std::vector<Sent> after_modifiers;  // what the last key sends
    };
    const Case cases[] = {
        {"Ctrl+Alt+Shift+F10 releases and sends nothing", {kCtrl, kAlt, kShift}, kF10, {ev(5)}},
        {"Ctrl+Alt+End", {kCtrl, kAlt}, kEnd, {ev(7, 1), ev(5)}},
        {"Super+L", {kMeta}, kL, {ev(7, 2), ev(5)}},
        {"Ctrl+Shift+Esc", {kCtrl, kShift}, kEsc, {ev(7, 3), ev(5)}},
        {"Ctrl+Alt+F10 is an ordinary key", {kCtrl, kAlt}, kF10, {ev(4, 0x44, 0, 1, 0)}},
        {"an unknown key is refused", {}, kUnknown, {ev(5)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        inside();
        for (std::uint16_t k : c.held) EXPECT_TRUE(key(k, true));
        sent.clear();
        EXPECT_TRUE(key(c.key, true));
        EXPECT_EQ(sent, c.after_modifiers);
        input.release();
        sent.clear();
    }
}

TEST_F(ViewerInputTest, ImageMappingAndRectangleChanges) {
    inside();
    platform.clock += 1h;
    // x = left + width is off the image: the pointer leaves it, which counts as focus lost.
    EXPECT_FALSE(input.mouse_event({Kind::move, 111, 120}));
    EXPECT_EQ(sent, std::vector<Sent>({ev(5)}));
    EXPECT_FALSE(input.armed());
    sent.clear();

    struct Case {
        const char* name;
        double left, top, width, height;
        bool visible;
        bool releases;
    };
    const Case cases[] = {
        {"the same rectangle", 10, 20, 101, 201, true, false},
        {"moved by half a pixel", 10.5, 20, 101, 201, true, true},
        {"one pixel wider", 10, 20, 102, 201, true, true},
        {"no longer fully visible", 10, 20, 101, 201, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        input.set_image_rect(10, 20, 101, 201, true);
        armed();
        input.set_image_rect(c.left, c.top, c.width, c.height, c.visible);
        EXPECT_EQ(input.armed(), !c.releases);
        EXPECT_EQ(sent, c.releases ? std::vector<Sent>({ev(5)}) : std::vector<Sent>());
        input.release();
        sent.clear();
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_THROW(input.set_image_rect(0, 0, -1, 5, true), std::invalid_argument);
    EXPECT_THROW(input.set_image_rect(nan, 0, 1, 5, true), std::invalid_argument);
}

TEST_F(ViewerInputTest, ReleaseAllIsSentExactlyOnce) {
    input.release();
    EXPECT_TRUE(sent.empty());
    armed();
    input.release();
    input.release();
    input.top_level_message(ViewerInput::TopLevelMessage::size);
    EXPECT_EQ(sent, std::vector<Sent>({ev(5)}));
    EXPECT_FALSE(platform.grabbed);
    // A new generation releases the previous one's input under its own generation.
    granted = 7;
    armed();
    granted = 9;
    input.arm(9);
    EXPECT_EQ(sent, std::vector<Sent>({ev(5, 0, 0, 0, 0, 7), ev(6, 0, 0, 0, 0, 9)}));
}

TEST_F(ViewerInputTest, MovesAreCoalescedAndHeartbeatsFollowEvery250ms) {
    inside();
    // Moves within 16 ms of the last one wait; the next tick sends only the latest.
    platform.clock += 5ms;
    input.mouse_event({Kind::move, 10, 20});
    input.mouse_event({Kind::move, 110, 20});
    EXPECT_TRUE(sent.empty());
    input.tick();
    EXPECT_EQ(sent, std::vector<Sent>({ev(1, 65535, 0)}));
    sent.clear();
    platform.clock += 16ms;
    input.mouse_event({Kind::move, 10, 220});
    EXPECT_EQ(sent, std::vector<Sent>({ev(1, 0, 65535)}));
    sent.clear();
    // A button drops a waiting move.
    input.mouse_event({Kind::move, 60, 120});
    input.mouse_event({Kind::press, 60, 120, 2});
    input.tick();
    EXPECT_EQ(sent, std::vector<Sent>({ev(2, 32768, 32768, 2, 1)}));
    sent.clear();

    // Heartbeats: 250 ms after the one sent at arming, on the ticks.
    input.release();
    armed();
    int heartbeats = 0;
    for (int ms = 16; ms <= 1000; ms += 16) {
        platform.clock += 16ms;
        input.tick();
        for (const Sent& s : sent) heartbeats += s.event.type == 6 ? 1 : 0;
        if (ms == 240) {
            EXPECT_EQ(heartbeats, 0);
        } else if (ms == 256) {
            EXPECT_EQ(heartbeats, 1);
        } else if (ms == 512) {
            EXPECT_EQ(heartbeats, 2);
        }
        sent.clear();
    }
    // A tick while the window is not in front counts as focus lost.
    platform.foreground = false;
    input.tick();
    EXPECT_EQ(sent, std::vector<Sent>({ev(5)}));
}

TEST_F(ViewerInputTest, InputQueuedWhileTheThreadWasHeldIsNotSentAsABurst) {
    inside();
    platform.clock += 1h;  // no move waits for the coalescing period
    // The window system's clock, near its wrap: it passes zero during the hold.
    const std::uint32_t start = 0xFFFFF000u;
    auto key = [&](bool down, std::uint16_t evdev, bool repeat, std::uint32_t ms) {
        return input.key_event({down, evdev, false, repeat, start + ms});
    };
    auto mouse = [&](Kind kind, double x, double y, std::int32_t button, std::uint32_t ms) {
        ViewerMouse m{kind, x, y, button};
        m.time = start + ms;
        return input.mouse_event(m);
    };
    struct Step {
        const char* name;
        std::chrono::milliseconds wait;  // the collector's thread before the step
        std::function<bool()> act;
        std::vector<Sent> events;
    };
    const std::vector<Step> steps = {
        {"A goes down", 0ms, [&] { return key(true, kA, false, 0); }, {ev(4, 0x1E, 0, 1)}},
        {"its repeat, on time, goes as ever", 500ms, [&] { return key(true, kA, true, 500); }, {ev(4, 0x1E, 0, 1)}},
        // The thread is held 8 s; what the window system queued meanwhile
        // comes at once.
        {"a repeat press of A", 8000ms, [&] { return key(true, kA, true, 1000); }, {}},
        {"a repeat as a release and a press at one time",
         0ms,
         [&] { return key(false, kA, true, 1033) && key(true, kA, true, 1033); },
         {}},
        {"a press of the held A without the repeat mark", 0ms, [&] { return key(true, kA, false, 1066); }, {}},
        {"moves wait", 0ms, [&] { return mouse(Kind::move, 10, 220, 0, 2000) && mouse(Kind::move, 110, 20, 0, 3000); }, {}},
        {"another key goes down and up",
         0ms,
         [&] { return key(true, kL, false, 4000) && key(false, kL, false, 4100); },
         {ev(4, 0x26, 0, 1), ev(4, 0x26, 0, 0)}},
        {"a click goes, at its place",
         0ms,
         [&] { return mouse(Kind::press, 60, 120, 1, 5000) && mouse(Kind::release, 60, 120, 1, 5100); },
         {ev(2, 32768, 32768, 1, 1), ev(2, 32768, 32768, 1, 0)}},
        {"more moves wait", 0ms, [&] { return mouse(Kind::move, 10, 220, 0, 6000) && mouse(Kind::move, 110, 20, 0, 7000); }, {}},
        {"a repeat queued just before the thread ran again, with the late input",
         0ms,
         [&] { return key(false, kA, true, 8400) && key(true, kA, true, 8400); },
         {}},
        {"A's release goes", 1ms, [&] { return key(false, kA, false, 8450); }, {ev(4, 0x1E, 0, 0)}},
        {"the tick sends the last place, and the heartbeat that is due",
         1ms,
         [&] {
             input.tick();
             return true;
         },
         {ev(1, 65535, 0), ev(6)}},
        // Input on time again.
        {"a key on time goes", 16ms, [&] { return key(true, kA, false, 8518); }, {ev(4, 0x1E, 0, 1)}},
        {"its repeat on time goes", 33ms, [&] { return key(true, kA, true, 8551); }, {ev(4, 0x1E, 0, 1)}},
        {"a move on time goes", 17ms, [&] { return mouse(Kind::move, 10, 20, 0, 8568); }, {ev(1, 0, 0)}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        platform.clock += step.wait;
        EXPECT_TRUE(step.act());
        EXPECT_EQ(sent, step.events);
        sent.clear();
    }
    EXPECT_TRUE(input.armed());
}

TEST_F(ViewerInputTest, TrackpadScrollKeepsItsRemainders) {
    inside();
    platform.pointer = FakePlatform::Point{60, 120};
    input.trackpad_move(7, 0.4, 0);
    input.trackpad_move(7, 0.4, 0);
    EXPECT_TRUE(sent.empty());
    input.trackpad_move(7, 0.4, 0);
    EXPECT_EQ(sent, std::vector<Sent>({ev(3, 32768, 32768, -1, 1)}));
    sent.clear();
    input.trackpad_move(7, 0, 5000.5);
    EXPECT_EQ(sent, std::vector<Sent>({ev(3, 32768, 32768, 1200, 0)}));
    sent.clear();
    input.trackpad_move(8, 0, 500);  // another generation: ignored
    EXPECT_TRUE(sent.empty());
    EXPECT_THROW(input.trackpad_move(7, std::numeric_limits<double>::infinity(), 0), std::invalid_argument);
    platform.pointer.reset();
    EXPECT_THROW(input.trackpad_move(7, 1, 1), std::runtime_error);
    platform.pointer = FakePlatform::Point{5, 5};  // off the image
    input.trackpad_move(7, 0, 500);
    EXPECT_EQ(sent, std::vector<Sent>({ev(5)}));
}

TEST_F(ViewerInputTest, FocusLossReArmsOnAClickOnTheImage) {
    inside();
    input.focus_lost();
    EXPECT_EQ(sent, std::vector<Sent>({ev(5)}));
    sent.clear();
    // A click off the image does nothing; on the image it re-arms.
    EXPECT_FALSE(input.mouse_event({Kind::press, 5, 5, 1}));
    EXPECT_TRUE(input.mouse_event({Kind::press, 60, 120, 1}));
    EXPECT_FALSE(input.armed());
    EXPECT_TRUE(input.mouse_event({Kind::release, 60, 120, 1}));
    EXPECT_TRUE(input.armed());
    EXPECT_EQ(sent, std::vector<Sent>({ev(6)}));
    sent.clear();
    // Keys reach the host at once: the click put the pointer inside.
    EXPECT_TRUE(key(kA, true));
    EXPECT_EQ(sent, std::vector<Sent>({ev(4, 0x1E, 0, 1, 0)}));
    // A stale grant ends the re-arm too.
    input.focus_lost();
    input.release_if_stale(true, 7);
    EXPECT_FALSE(input.mouse_event({Kind::leave, 0, 0}));
    input.release_if_stale(false, 7);
    sent.clear();
    EXPECT_FALSE(input.mouse_event({Kind::press, 60, 120, 1}));
    EXPECT_TRUE(sent.empty());
}

TEST_F(ViewerInputTest, InjectedInputIsCountedAndDropped) {
    inside();
    EXPECT_TRUE(input.key_event({true, kA, true}));
    EXPECT_TRUE(input.mouse_event({Kind::press, 60, 120, 1, 0, false, true}));
    input.release();
    EXPECT_TRUE(input.mouse_event({Kind::move, 60, 120, 0, 0, false, true}));
    EXPECT_EQ(input.ignored_tagged_messages(), 3u);
    EXPECT_EQ(sent, std::vector<Sent>({ev(5)}));
}

TEST_F(ViewerInputTest, FailuresOfTheSinkAndTheGrab) {
    inside();
    // A sink that throws on a key: its text is kept and input is released;
    // the release-all that follows throws too and is swallowed.
    sink_hook = [] { throw std::runtime_error("engine refused"); };
    EXPECT_TRUE(key(kA, true));
    EXPECT_FALSE(input.armed());
    EXPECT_EQ(input.last_error(), "engine refused");
    EXPECT_FALSE(platform.grabbed);
    sink_hook = nullptr;

    platform.grab_error = "Cannot capture system shortcuts (X grab status 1)";
    try {
        input.arm(7);
        ADD_FAILURE() << "arm did not fail";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot capture system shortcuts (X grab status 1)");
    }
    EXPECT_FALSE(input.armed());
    platform.grab_error.clear();

    // One collector at a time owns the keyboard grab of a thread.
    armed();
    FakePlatform other_platform;
    ViewerInput other(
        other_platform, [](std::uint64_t, const RcInputEvent&) {}, [](std::uint64_t) { return true; });
    other.set_image_rect(0, 0, 10, 10, true);
    EXPECT_THROW(other.arm(1), std::logic_error);
    input.release();
    EXPECT_NO_THROW(other.arm(1));
}

}  // namespace
