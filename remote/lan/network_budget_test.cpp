// test-labels: unit
#include "remote/lan/network_budget.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/lan/codec_test_support.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/lan/network_budget_messages.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;
using remote::Bytes32;

using remote::lan::testing::binding_of;

NetworkFeedback lossy() { return {1, 1000, 60, 58, 2, true}; }
NetworkFeedback clean() { return {1, 1000, 60, 60, 0, true}; }

TEST(NetworkBudget, StepsDownToTheFloor) {
    NetworkBudget budget(8'000'000, 60);
    const std::vector<BudgetRate> expected{
        {6'000'000, 45}, {4'500'000, 33}, {3'375'000, 24}, {2'531'250, 18}, {1'898'437, 15},
        {1'423'827, 15}, {1'067'870, 15}, {800'902, 15},   {600'676, 15},   {500'000, 15},
    };
    for (const BudgetRate& want : expected) {
        EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);  // one bad report is not enough
        EXPECT_EQ(budget.apply_feedback(lossy(), 0), want);
    }
    // At the floor two more bad reports change nothing.
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);
    EXPECT_EQ(budget.current_bitrate, 500'000u);
    EXPECT_EQ(budget.current_fps, 15u);
}

TEST(NetworkBudget, FloorIsNominalWhenNominalIsLower) {
    NetworkBudget budget(400'000, 30);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), (BudgetRate{400'000, 22}));
}

TEST(NetworkBudget, RecoversAfterSixGoodReports) {
    struct Case {
        BudgetRate from;
        BudgetRate want;
    } cases[] = {
        {{6'000'000, 45}, {6'600'000, 50}},
        {{500'000, 15}, {600'000, 20}},
        {{7'900'000, 58}, {8'000'000, 60}},  // capped at the nominal rate
    };
    for (const Case& c : cases) {
        NetworkBudget budget(8'000'000, 60);
        budget.restore(c.from.bitrate, c.from.fps);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(budget.apply_feedback(clean(), 0), std::nullopt);
        EXPECT_EQ(budget.apply_feedback(clean(), 0), c.want);
        EXPECT_EQ(budget.good_reports, 0u);
    }
    // At the nominal rate good reports change nothing.
    NetworkBudget at_nominal(8'000'000, 60);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(at_nominal.apply_feedback(clean(), 0), std::nullopt);
}

TEST(NetworkBudget, KindsOfBadReport) {
    struct Case {
        const char* name;
        NetworkFeedback feedback;
        std::uint32_t first_rtt, rtt;
        bool bad;
    } cases[] = {
        {"losses", {1, 1000, 60, 60, 1, true}, 0, 0, true},
        {"decoded below 85%", {1, 1000, 100, 84, 0, true}, 0, 0, true},
        {"decoded exactly 85%", {1, 1000, 100, 85, 0, true}, 0, 0, false},
        {"rtt above 120 with small minimum", {1, 1000, 60, 60, 0, true}, 40, 121, true},
        {"rtt at 120 with small minimum", {1, 1000, 60, 60, 0, true}, 40, 120, false},
        {"rtt above twice the minimum", {1, 1000, 60, 60, 0, true}, 100, 201, true},
        {"rtt at twice the minimum", {1, 1000, 60, 60, 0, true}, 100, 200, false},
        {"rtt unknown now", {1, 1000, 60, 60, 0, true}, 100, 0, false},
        {"losses with few units", {1, 1000, 1, 0, 1, true}, 0, 0, true},
    };
    for (const Case& c : cases) {
        NetworkBudget budget(8'000'000, 60);
        // A first clean report teaches the smallest round-trip time.
        EXPECT_EQ(budget.apply_feedback(clean(), c.first_rtt), std::nullopt);
        EXPECT_EQ(budget.min_rtt_ms, c.first_rtt);
        budget.apply_feedback(c.feedback, c.rtt);
        EXPECT_EQ(budget.bad_reports, c.bad ? 1u : 0u) << c.name;
        EXPECT_EQ(budget.good_reports, c.bad ? 0u : 2u) << c.name;
    }
}

TEST(NetworkBudget, SmallestRoundTripTimeIsKept) {
    NetworkBudget budget(8'000'000, 60);
    for (const std::uint32_t rtt : {80u, 0u, 50u, 70u}) budget.apply_feedback(clean(), rtt);
    EXPECT_EQ(budget.min_rtt_ms, 50u);
    budget.reset(4'000'000, 30);
    EXPECT_EQ(budget.min_rtt_ms, 0u);
    EXPECT_EQ(budget.current_bitrate, 4'000'000u);
    EXPECT_EQ(budget.current_fps, 30u);
}

TEST(NetworkBudget, NeutralReportsResetTheCounts) {
    NetworkFeedback long_interval = lossy();
    long_interval.interval_ms = 3000;
    NetworkFeedback idle{1, 1000, 2, 2, 0, true};
    for (const NetworkFeedback& neutral : {long_interval, idle}) {
        NetworkBudget budget(8'000'000, 60);
        EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);
        EXPECT_EQ(budget.apply_feedback(neutral, 0), std::nullopt);
        EXPECT_EQ(budget.bad_reports, 0u);
        EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);  // not two in a row
        EXPECT_EQ(budget.current_bitrate, 8'000'000u);

        for (int i = 0; i < 5; ++i) budget.apply_feedback(clean(), 0);
        EXPECT_EQ(budget.apply_feedback(neutral, 0), std::nullopt);
        EXPECT_EQ(budget.good_reports, 0u);
    }
    // A report of the other kind also breaks a run.
    NetworkBudget budget(8'000'000, 60);
    budget.apply_feedback(lossy(), 0);
    budget.apply_feedback(clean(), 0);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);
}

TEST(NetworkBudget, AdaptiveOffRestoresNominalAtOnce) {
    NetworkBudget budget(8'000'000, 60);
    budget.apply_feedback(lossy(), 0);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), (BudgetRate{6'000'000, 45}));
    budget.apply_feedback(lossy(), 0);
    NetworkFeedback off = lossy();
    off.adaptive = false;
    EXPECT_EQ(budget.apply_feedback(off, 0), (BudgetRate{8'000'000, 60}));
    EXPECT_EQ(budget.bad_reports, 0u);
    EXPECT_EQ(budget.apply_feedback(off, 0), std::nullopt);  // already nominal
}

TEST(NetworkBudget, RestoreForgetsTheCounts) {
    NetworkBudget budget(8'000'000, 60);
    budget.apply_feedback(lossy(), 0);
    budget.restore(6'000'000, 45);
    EXPECT_EQ(budget.bad_reports, 0u);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), std::nullopt);
    EXPECT_EQ(budget.apply_feedback(lossy(), 0), (BudgetRate{4'500'000, 33}));
}

TEST(NetworkFeedbackMessage, LayoutRoundTripAndLimits) {
    const Bytes32 binding = binding_of(0x61);
    const NetworkFeedback f{7, 1000, 5000, 4999, 3, true};
    const auto wire = encode_network_feedback(f, binding);
    ASSERT_EQ(wire.size(), kNetworkFeedbackSize);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "ZFB1");
    EXPECT_EQ(wire[36], 7);
    EXPECT_EQ(wire[40], 0xE8);  // 1000
    EXPECT_EQ(wire[41], 0x03);
    EXPECT_EQ(wire[56], 1);
    EXPECT_EQ(decode_network_feedback(wire, binding), f);

    struct Case {
        const char* name;
        NetworkFeedback feedback;
        bool ok;
    } cases[] = {
        {"interval 499", {1, 499, 0, 0, 0, false}, false},     {"interval 500", {1, 500, 0, 0, 0, false}, true},
        {"interval 5000", {1, 5000, 0, 0, 0, false}, true},    {"interval 5001", {1, 5001, 0, 0, 0, false}, false},
        {"sequence 0", {0, 1000, 0, 0, 0, false}, false},      {"received 5001", {1, 1000, 5001, 0, 0, false}, false},
        {"decoded 5001", {1, 1000, 0, 5001, 0, false}, false}, {"lost 5001", {1, 1000, 0, 0, 5001, false}, false},
    };
    for (const Case& c : cases) {
        const auto m = encode_network_feedback(c.feedback, binding);
        if (c.ok) {
            EXPECT_EQ(decode_network_feedback(m, binding), c.feedback) << c.name;
        } else {
            EXPECT_THAT([&] { decode_network_feedback(m, binding); },
                        ThrowsMessage<std::invalid_argument>(StrEq("Network feedback exceeds limits")))
                << c.name;
        }
    }
    auto flag2 = wire;
    flag2[56] = 2;
    EXPECT_THAT([&] { decode_network_feedback(flag2, binding); },
                ThrowsMessage<std::invalid_argument>(StrEq("Network feedback exceeds limits")));
    auto flag_high = wire;
    flag_high[59] = 1;
    EXPECT_THAT([&] { decode_network_feedback(flag_high, binding); },
                ThrowsMessage<std::invalid_argument>(StrEq("Network feedback exceeds limits")));

    auto longer = wire;
    longer.push_back(0);
    auto bad_magic = wire;
    bad_magic[2] = 'X';
    for (const auto* m : {&longer, &bad_magic}) {
        EXPECT_THAT([&] { decode_network_feedback(*m, binding); },
                    ThrowsMessage<std::invalid_argument>(StrEq("Invalid session network feedback")));
    }
    EXPECT_THAT([&] { decode_network_feedback(wire, binding_of(0x62)); },
                ThrowsMessage<std::invalid_argument>(StrEq("Invalid session network feedback")));
}

TEST(BudgetStatusMessage, LayoutRoundTripAndLimits) {
    const Bytes32 binding = binding_of(0x71);
    const BudgetStatus s{32'000'000, 144, true, false};
    const auto wire = encode_budget_status(s, binding);
    ASSERT_EQ(wire.size(), kBudgetStatusSize);
    EXPECT_EQ(std::string(wire.begin(), wire.begin() + 4), "ZBS1");
    EXPECT_EQ(wire[40], 144);
    EXPECT_EQ(wire[44], 1);
    EXPECT_EQ(wire[45], 0);
    EXPECT_EQ(decode_budget_status(wire, binding), s);

    struct Case {
        BudgetStatus status;
        bool ok;
    } cases[] = {
        {{100'000, 1, false, true}, true},       {{99'999, 30, false, false}, false},
        {{32'000'001, 30, false, false}, false}, {{1'000'000, 0, false, false}, false},
        {{1'000'000, 145, false, false}, false},
    };
    for (const Case& c : cases) {
        const auto m = encode_budget_status(c.status, binding);
        if (c.ok) {
            EXPECT_EQ(decode_budget_status(m, binding), c.status);
        } else {
            EXPECT_THAT([&] { decode_budget_status(m, binding); },
                        ThrowsMessage<std::invalid_argument>(StrEq("Network budget exceeds limits")));
        }
    }
    auto adaptive2 = wire;
    adaptive2[44] = 2;
    auto error2 = wire;
    error2[45] = 2;
    std::vector<std::uint8_t> shorter(wire.begin(), wire.end() - 1);
    auto bad_binding = wire;
    bad_binding[20] = 0;
    for (const auto* m : {&adaptive2, &error2, &shorter, &bad_binding}) {
        EXPECT_THAT([&] { decode_budget_status(*m, binding); },
                    ThrowsMessage<std::invalid_argument>(StrEq("Invalid network budget status")));
    }
}

}  // namespace
