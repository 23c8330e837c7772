// test-labels: unit
// The network budget's two sides over a session run whose peer link records
// what is sent: the viewer's report pacing on a stepped clock, and the host's
// handling of the reports with its answer.

#include "remote/engine/session_features.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <vector>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/lan/network_budget_messages.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct Recorder final : PeerLink {
    std::vector<std::vector<std::uint8_t>> sent;
    void send_control(std::span<const std::uint8_t> bytes) override { sent.emplace_back(bytes.begin(), bytes.end()); }
    void accept_video(bool) override {}
};

// An active session of one role with the adaptive feature agreed.
struct Side {
    SessionRun run;
    Recorder link;
    TimePoint now{std::chrono::seconds(1000)};

    explicit Side(bool host) {
        run.options.host = host;
        run.inbox = std::make_shared<Inbox>();
        run.sync.status = &run.status;
        run.sync.host = host;
        run.sync.peer = &link;
        run.sync.binding.fill(0x33);
        run.sync.policy.state = kStateActive;
        run.capabilities.adaptive = true;
        run.status.adaptive_available = true;
        run.status.adaptive_bitrate = 4'000'000;
        run.status.adaptive_fps = 30;
        run.features.clock = [this] { return now; };
        run.features.budget.reset(4'000'000, 30);
        run.features.last_report = now;
    }
    std::vector<NetworkFeedback> reports() const {
        std::vector<NetworkFeedback> out;
        for (const auto& m : link.sent) out.push_back(decode_network_feedback(m, run.sync.binding));
        return out;
    }
};

TEST(NetworkReport, OneReportPerSecondCarryingOnlyItsOwnInterval) {
    Side viewer(false);
    viewer.run.inbox->adaptive_quality = true;
    SessionStatus& s = viewer.run.status;
    struct Step {
        std::chrono::milliseconds advance;
        std::uint64_t received, decoded, incomplete, backlog;  // the status counters after the step
        bool quality_pending;
        std::optional<NetworkFeedback> sent;
    };
    const Step steps[] = {
        {999ms, 20, 20, 0, 0, false, std::nullopt},
        {1ms, 30, 29, 1, 0, false, NetworkFeedback{1, 1000, 30, 29, 1, true}},
        {1200ms, 60, 55, 1, 2, false, NetworkFeedback{2, 1200, 30, 26, 2, true}},
        // A stalled thread: the 7 s interval is dropped, not carried over.
        {7000ms, 300, 290, 5, 2, false, std::nullopt},
        {1000ms, 330, 320, 6, 2, false, NetworkFeedback{3, 1000, 30, 30, 1, true}},
        // During a quality change the interval is dropped as well.
        {1000ms, 360, 350, 6, 2, true, std::nullopt},
        {1500ms, 390, 385, 6, 2, false, NetworkFeedback{4, 1500, 30, 35, 0, true}},
    };
    for (const Step& step : steps) {
        viewer.link.sent.clear();
        viewer.now += step.advance;
        s.received_access_units = step.received;
        s.decoded_frames = step.decoded;
        s.incomplete_frames = step.incomplete;
        s.video_backlog_drops = step.backlog;
        s.quality_pending = step.quality_pending;
        features_after_dispatch(viewer.run);
        const auto sent = viewer.reports();
        if (step.sent) {
            ASSERT_EQ(sent.size(), 1u) << step.received;
            EXPECT_EQ(sent[0], *step.sent) << step.received;
        } else {
            EXPECT_TRUE(sent.empty()) << step.received;
        }
    }
    EXPECT_TRUE(s.adaptive_enabled);
}

TEST(NetworkReport, NothingBeforeTheSessionIsActiveOrWithoutTheFeature) {
    for (const bool active : {false, true}) {
        Side viewer(false);
        viewer.run.sync.policy.state = active ? std::uint32_t{kStateActive} : std::uint32_t{4};
        viewer.run.capabilities.adaptive = !active;
        viewer.now += 2s;
        features_after_dispatch(viewer.run);
        EXPECT_TRUE(viewer.link.sent.empty());
    }
}

NetworkFeedback feedback(std::uint32_t sequence, std::uint32_t lost, bool adaptive = true) {
    return NetworkFeedback{sequence, 1000, 30, 30 - lost, lost, adaptive};
}

TEST(NetworkFeedbackOnTheHost, TwoLossyReportsInARowLowerTheRateAndTheAnswerCarriesIt) {
    Side host(true);
    const Bytes32& binding = host.run.sync.binding;
    struct Step {
        NetworkFeedback received;
        std::chrono::milliseconds after;
        BudgetStatus answer;
    };
    const Step steps[] = {
        {feedback(1, 0), 1000ms, {4'000'000, 30, true, false}},
        {feedback(2, 3), 1000ms, {4'000'000, 30, true, false}},
        {feedback(3, 2), 1000ms, {3'000'000, 22, true, false}},
        // A report after a gap of more than 3 s changes nothing.
        {feedback(4, 4), 3500ms, {3'000'000, 22, true, false}},
        {feedback(5, 4), 1000ms, {3'000'000, 22, true, false}},
        // Adaptive quality switched off: back to the nominal rate.
        {feedback(6, 0, false), 1000ms, {4'000'000, 30, false, false}},
    };
    for (const Step& step : steps) {
        host.link.sent.clear();
        host.now += step.after;
        receive_network_feedback(host.run, encode_network_feedback(step.received, binding));
        ASSERT_EQ(host.link.sent.size(), 1u);
        EXPECT_EQ(decode_budget_status(host.link.sent[0], binding), step.answer) << step.received.sequence;
        EXPECT_EQ(host.run.status.adaptive_enabled, step.received.adaptive);
    }
    EXPECT_EQ(host.run.capture_interval, std::chrono::nanoseconds(1'000'000'000 / 30));
}

TEST(NetworkFeedbackOnTheHost, AReplayedOrOlderReportEndsTheSession) {
    Side host(true);
    const Bytes32& binding = host.run.sync.binding;
    receive_network_feedback(host.run, encode_network_feedback(feedback(5, 0), binding));
    for (const std::uint32_t sequence : {5u, 4u}) {
        try {
            receive_network_feedback(host.run, encode_network_feedback(feedback(sequence, 0), binding));
            ADD_FAILURE() << sequence;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), kReplayedFeedbackText);
        }
    }
}

}  // namespace
