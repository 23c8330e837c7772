// test-labels: unit
#include "remote/input/input_heartbeat.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using remote::kInputHeartbeat;
using remote::kInputKey;
using remote::kInputPointerMove;
using remote::kInputReleaseAll;
using remote::input::InputHeartbeat;

struct Sent {
    std::uint64_t generation;
    std::uint32_t type;
    std::thread::id thread;
};

// Records what reaches the sink, from any thread.
struct Recorder {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Sent> sent;
    bool fail = false;

    InputHeartbeat::Sink sink() {
        return [this](std::uint64_t generation, const RcInputEvent& event) {
            std::lock_guard lock(mutex);
            sent.push_back({generation, event.type, std::this_thread::get_id()});
            arrived.notify_all();
            if (fail) throw std::runtime_error("session ended");
        };
    }
    // Heartbeats of `generation` that the keeper's own thread sent.
    std::size_t kept(std::uint64_t generation) const {
        std::size_t n = 0;
        for (const Sent& s : sent)
            n += s.type == kInputHeartbeat && s.generation == generation && s.thread != std::this_thread::get_id();
        return n;
    }
    // Waits (the deadline only guards a broken keeper) until `n` kept heartbeats of `generation` arrived.
    bool wait_kept(std::uint64_t generation, std::size_t n) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, 60s, [&] { return kept(generation) >= n; });
    }
    std::vector<Sent> taken() {
        std::lock_guard lock(mutex);
        return sent;
    }
};

TEST(InputHeartbeat, KeepsTheHeartbeatOfTheArmedGenerationWhileTheCallerIsSilent) {
    Recorder r;
    InputHeartbeat keeper(r.sink(), 1ms);
    EXPECT_FALSE(keeper.armed());

    // The collector's own events pass through on the caller's thread.
    keeper.send(4, RcInputEvent{kInputHeartbeat, 0, 0, 0, 0});
    EXPECT_EQ(keeper.armed(), 4u);
    ASSERT_TRUE(r.wait_kept(4, 3));

    // A release-all ends the heartbeat; a new generation gets its own.
    keeper.send(4, RcInputEvent{kInputPointerMove, 10, 20, 0, 0});
    keeper.send(4, RcInputEvent{kInputReleaseAll, 0, 0, 0, 0});
    EXPECT_FALSE(keeper.armed());
    keeper.send(5, RcInputEvent{kInputKey, 30, 0, 1, 0});
    ASSERT_TRUE(r.wait_kept(5, 3));
    EXPECT_GE(keeper.sent(), 6u);

    const std::vector<Sent> sent = r.taken();
    const std::thread::id caller = std::this_thread::get_id();
    std::size_t release = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].type == kInputReleaseAll) release = i;
        // Nothing of generation 4 follows its release-all, and every event
        // the keeper made itself is a heartbeat.
        if (i > release) {
            EXPECT_EQ(sent[i].generation, 5u) << i;
        }
        if (sent[i].thread != caller) {
            EXPECT_EQ(sent[i].type, static_cast<std::uint32_t>(kInputHeartbeat)) << i;
        }
    }
    ASSERT_LT(release, sent.size());
    EXPECT_EQ(sent[release].generation, 4u);
    EXPECT_EQ(sent[release].thread, caller);
}

TEST(InputHeartbeat, AFailingSinkReachesTheCallerAndStillDisarms) {
    Recorder r;
    InputHeartbeat keeper(r.sink(), 1ms);
    keeper.send(2, RcInputEvent{kInputHeartbeat, 0, 0, 0, 0});
    // The keeper's own sends swallow the failure and go on.
    {
        std::lock_guard lock(r.mutex);
        r.fail = true;
    }
    ASSERT_TRUE(r.wait_kept(2, 2));
    EXPECT_THROW(keeper.send(2, RcInputEvent{kInputReleaseAll, 0, 0, 0, 0}), std::runtime_error);
    EXPECT_FALSE(keeper.armed());
}

}  // namespace
