// test-labels: unit
#include "remote/input/input_heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using remote::kInputButton;
using remote::kInputHeartbeat;
using remote::kInputKey;
using remote::kInputPointerMove;
using remote::kInputReleaseAll;
using remote::input::InputHeartbeat;

struct Sent {
    std::uint64_t generation;
    std::uint32_t type;
    bool kept;  // sent by the keeper's own thread
};

// Records what reaches the sink and what the keeper asked, from any thread.
struct Recorder {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Sent> sent;
    std::optional<std::uint64_t> held;
    std::uint64_t asked = 0;  // the keeper's looks at the held generation
    bool fail = false;
    const std::thread::id caller = std::this_thread::get_id();

    InputHeartbeat::Sink sink() {
        return [this](std::uint64_t generation, const RcInputEvent& event) {
            std::lock_guard lock(mutex);
            sent.push_back({generation, event.type, std::this_thread::get_id() != caller});
            changed.notify_all();
            if (fail) throw std::runtime_error("session ended");
        };
    }
    InputHeartbeat::Held held_generation() {
        return [this] {
            std::lock_guard lock(mutex);
            ++asked;
            changed.notify_all();
            return held;
        };
    }
    void hold(std::optional<std::uint64_t> generation) {
        std::lock_guard lock(mutex);
        held = generation;
    }
    // Heartbeats the keeper sent of `generation` from the `from`th record on.
    std::size_t kept(std::uint64_t generation, std::size_t from = 0) const {
        std::size_t n = 0;
        for (std::size_t i = from; i < sent.size(); ++i)
            n += sent[i].kept && sent[i].type == kInputHeartbeat && sent[i].generation == generation;
        return n;
    }
    // Waits (the deadline only guards a broken keeper) for `n` kept
    // heartbeats of `generation` after the `from`th record.
    bool wait_kept(std::uint64_t generation, std::size_t n, std::size_t from) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, [&] { return kept(generation, from) >= n; });
    }
    // Waits until the keeper has looked `n` more times whether to speak.
    bool wait_asked(std::uint64_t n) {
        std::unique_lock lock(mutex);
        const std::uint64_t until = asked + n;
        return changed.wait_for(lock, 60s, [&] { return asked >= until; });
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return sent.size();
    }
};

RcInputEvent key(std::int32_t scan, bool extended, bool down) { return {kInputKey, scan, extended ? 1 : 0, down, 0}; }
RcInputEvent button(std::int32_t number, bool down) { return {kInputButton, 100, 200, number, down}; }
RcInputEvent event(std::uint32_t type) { return {type, 0, 0, 0, 0}; }

struct Events {
    std::uint64_t generation;
    RcInputEvent event;
};

TEST(InputHeartbeat, StandsInForTheCollectorOnlyWhileNothingItPressedIsDown) {
    struct Case {
        std::string name;
        std::vector<Events> events;
        std::optional<std::uint64_t> held;
        bool stands_in;
    };
    const std::vector<Case> cases = {
        {"armed, nothing down", {{4, event(kInputHeartbeat)}, {4, event(kInputPointerMove)}}, 4, true},
        {"a key down", {{4, event(kInputHeartbeat)}, {4, key(30, false, true)}}, 4, false},
        {"a key down and up", {{4, key(30, false, true)}, {4, key(30, false, false)}}, 4, true},
        {"a button down", {{4, button(1, true)}}, 4, false},
        {"a button down and up", {{4, button(1, true)}, {4, button(1, false)}}, 4, true},
        {"another button up", {{4, button(1, true)}, {4, button(2, false)}}, 4, false},
        {"the extended key of that scan code up", {{4, key(28, false, true)}, {4, key(28, true, false)}}, 4, false},
        {"paused: a release-all let go of everything",
         {{4, key(30, false, true)}, {4, button(3, true)}, {4, event(kInputReleaseAll)}},
         4,
         true},
        {"paused before any input", {}, 4, true},
        {"a key down, then a new generation held", {{4, key(30, false, true)}}, 5, true},
        {"a key down of an old generation, the new one's key up",
         {{4, key(30, false, true)}, {5, key(31, false, true)}, {5, key(31, false, false)}},
         5,
         true},
        {"no control held", {{4, event(kInputReleaseAll)}}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        r.hold(c.held);
        InputHeartbeat keeper(r.sink(), r.held_generation(), 1ms);
        for (const Events& e : c.events) keeper.send(e.generation, e.event);
        const std::size_t from = r.count();
        if (c.stands_in) {
            ASSERT_TRUE(r.wait_kept(*c.held, 3, from));
        } else {
            // The keeper looked three times and kept quiet each time.
            ASSERT_TRUE(r.wait_asked(3));
            std::lock_guard lock(r.mutex);
            EXPECT_EQ(r.sent.size(), from);
        }
    }
}

TEST(InputHeartbeat, SpeaksAgainOnceTheLastHeldKeyIsUpAndNeverBetween) {
    Recorder r;
    r.hold(7);
    InputHeartbeat keeper(r.sink(), r.held_generation(), 1ms);
    keeper.send(7, key(42, false, true));
    keeper.send(7, button(1, true));
    keeper.send(7, key(30, false, true));
    keeper.send(7, key(30, false, true));  // a repeat
    EXPECT_EQ(keeper.down(), 3u);
    ASSERT_TRUE(r.wait_asked(3));
    keeper.send(7, key(30, false, false));
    keeper.send(7, button(1, false));
    ASSERT_TRUE(r.wait_asked(3));
    const std::size_t last_key = r.count();
    keeper.send(7, key(42, false, false));
    EXPECT_EQ(keeper.down(), 0u);
    ASSERT_TRUE(r.wait_kept(7, 2, last_key));
    // Asked before the recorder's lock is taken: the keeper's worker holds
    // its own lock while it asks the recorder.
    EXPECT_GE(keeper.sent(), 2u);
    std::lock_guard lock(r.mutex);
    // With nothing down yet the keeper may speak before the first press
    // reaches it; from that press to the last key up it never does.
    std::size_t first_press = 0;
    while (first_press < last_key && r.sent[first_press].kept) ++first_press;
    ASSERT_LT(first_press, last_key);
    EXPECT_EQ(r.sent[first_press].type, kInputKey);
    for (std::size_t i = first_press; i < last_key; ++i) EXPECT_FALSE(r.sent[i].kept) << i;
}

TEST(InputHeartbeat, AFailingSinkReachesTheCallerAndTheKeeperGoesOn) {
    Recorder r;
    r.hold(2);
    InputHeartbeat keeper(r.sink(), r.held_generation(), 1ms);
    keeper.send(2, event(kInputHeartbeat));
    {
        std::lock_guard lock(r.mutex);
        r.fail = true;
    }
    // The keeper's own sends swallow the failure and go on.
    ASSERT_TRUE(r.wait_kept(2, 2, 0));
    EXPECT_THROW(keeper.send(2, key(30, false, true)), std::runtime_error);
    // The press counts: the host may have taken it.
    EXPECT_EQ(keeper.down(), 1u);
}

}  // namespace
