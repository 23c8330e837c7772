// test-labels: unit
// The bounded waits of the webrtcbin transport: a promise or a state change
// that is not done by its deadline, or when a stop is requested, is given up
// at once instead of waited for.

#include "remote/peer/webrtc_gst.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

namespace remote::peer::gst {
namespace {

using namespace std::chrono_literals;

class GstWaits : public ::testing::Test {
protected:
    // A critical (a reply read from a promise that has none) ends the test.
    static void SetUpTestSuite() {
        gst_init(nullptr, nullptr);
        g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK | G_LOG_LEVEL_CRITICAL));
    }
};

TEST_F(GstWaits, APromiseRepliedFromAnotherThreadIsWaitedFor) {
    Promise promise;
    std::jthread replier([&] { gst_promise_reply(promise.get(), gst_structure_new_empty("reply")); });
    EXPECT_EQ(promise.wait_until(std::chrono::steady_clock::now() + 60s, {}), GST_PROMISE_RESULT_REPLIED);
    ASSERT_NE(gst_promise_get_reply(promise.get()), nullptr);
}

// Nobody replies: the wait ends at its deadline (here one already past) or
// at a stop request, interrupts the promise, and a late reply is dropped.
TEST_F(GstWaits, AnUnansweredPromiseEndsAtItsDeadlineOrAStopRequest) {
    {
        Promise promise;
        EXPECT_EQ(promise.wait_until(std::chrono::steady_clock::now(), {}), GST_PROMISE_RESULT_INTERRUPTED);
        gst_promise_reply(promise.get(), gst_structure_new_empty("late"));
        EXPECT_EQ(gst_promise_wait(promise.get()), GST_PROMISE_RESULT_INTERRUPTED);
    }
    {
        Promise promise;
        std::stop_source stop;
        std::jthread stopper([&] { stop.request_stop(); });
        EXPECT_EQ(promise.wait_until(std::chrono::steady_clock::now() + 3600s, stop.get_token()),
                  GST_PROMISE_RESULT_INTERRUPTED);
    }
}

// A state change that blocks (here on the element's state lock, held by
// this thread) is given up at the stop request; it finishes by itself once
// the lock is free.
TEST_F(GstWaits, AStateChangeThatBlocksIsGivenUpAtAStopRequest) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    ASSERT_NE(pipeline, nullptr);
    GST_STATE_LOCK(pipeline);
    std::stop_source stop;
    std::jthread stopper([&] { stop.request_stop(); });
    const std::shared_ptr<StateChange> blocked = start_state_change(pipeline, GST_STATE_PAUSED);
    EXPECT_FALSE(blocked->done.wait_until(std::chrono::steady_clock::now() + 3600s, stop.get_token()));
    GST_STATE_UNLOCK(pipeline);
    EXPECT_TRUE(blocked->done.wait_until(std::chrono::steady_clock::now() + 60s, {}));
    EXPECT_NE(blocked->result, GST_STATE_CHANGE_FAILURE);
    EXPECT_EQ(change_state_within(pipeline, GST_STATE_NULL, std::chrono::steady_clock::now() + 60s, {}),
              GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipeline);
}

TEST_F(GstWaits, AStateChangeIsWaitedFor) {
    GstElement* pipeline = gst_pipeline_new(nullptr);
    ASSERT_NE(pipeline, nullptr);
    EXPECT_EQ(change_state_within(pipeline, GST_STATE_READY, std::chrono::steady_clock::now() + 60s, {}),
              GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ(change_state_within(pipeline, GST_STATE_NULL, std::chrono::steady_clock::now() + 60s, {}),
              GST_STATE_CHANGE_SUCCESS);
    gst_object_unref(pipeline);
}

}  // namespace
}  // namespace remote::peer::gst
