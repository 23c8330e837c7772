// test-labels: unit
#include "app/session/lan_options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/core/failure.hpp"

namespace app {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

const std::string kBadInteger = "잘못된 정수입니다: ";

// The message of the failure, or nullopt when parsing succeeded.
template <class Options>
std::optional<std::string> failureOf(const std::vector<std::string>& arguments) {
    try {
        Options::parse(arguments);
        return std::nullopt;
    } catch (const FormatFailure& failure) {
        return std::string(failure.what());
    }
}

struct LanCase {
    std::vector<std::string> arguments;
    std::optional<std::string> failure;  // nullopt: parses
    EncodableMap initialize;             // when it parses
};

TEST(LanOptionsTest, ParsesOrFailsWithTheFirstFailingCheck) {
    const std::vector<LanCase> cases = {
        {{}, std::nullopt, {}},
        {{"--background=true", "--profile-dir=/home/u/p"}, std::nullopt, {{"profileDir", EncodableValue("/home/u/p")}}},
        {{"--background=false"}, std::nullopt, {}},
        {{"--port=0"}, kBadLanOptionsText, {}},
        {{"--port=70000"}, kBadLanOptionsText, {}},
        {{"--port=65535", "--discovery-port=1", "--lookup-port=+2", "--bind=127.0.0.1"},
         std::nullopt,
         {{"bindAddress", EncodableValue("127.0.0.1")},
          {"port", EncodableValue(65535)},
          {"discoveryPort", EncodableValue(1)},
          {"lookupPort", EncodableValue(2)}}},
        {{"--port=5", "--port=6"}, std::nullopt, {{"port", EncodableValue(6)}}},
        {{"--width=2560"}, kBadLanOptionsText, {}},
        {{"--width=1920", "--lan-role=viewer", "--host=h", "--report=r.json"}, std::nullopt, {}},
        {{"--lan-role=Host"}, kBadLanOptionsText, {}},
        {{"--host="}, kBadLanOptionsText, {}},
        {{"--report="}, kBadLanOptionsText, {}},
        {{"--bind="}, kBadLanOptionsText, {}},
        // A bare "--profile-dir=" selects the runner's default folder.
        {{"--profile-dir=/a", "--profile-dir="}, std::nullopt, {}},
        {{"--profile-dir=", "--profile-dir=/b"}, std::nullopt, {{"profileDir", EncodableValue("/b")}}},
        {{"--background"}, std::string(kUnknownOptionText) + "--background", {}},
        {{"--profile-dir"}, std::string(kUnknownOptionText) + "--profile-dir", {}},
        {{"--fixture=1"}, std::string(kUnknownOptionText) + "--fixture=1", {}},
        {{"--Port=5"}, std::string(kUnknownOptionText) + "--Port=5", {}},
        {{"--background=TRUE"}, kBadBackgroundText, {}},
        {{"--port=99999999999999999999"}, kBadInteger + "99999999999999999999", {}},
        {{"--port="}, kBadInteger, {}},
        {{"--width=1280.0"}, kBadInteger + "1280.0", {}},
        {{"--port=0x10"}, kBadInteger + "0x10", {}},
        {{"--port= 5"}, kBadInteger + " 5", {}},
        {{"--port=+-5"}, kBadInteger + "+-5", {}},
        // The first failure wins: option errors stop at once, checks run in order.
        {{"--port=x", "--nope=1"}, kBadInteger + "x", {}},
        {{"--port=0", "--nope=1"}, std::string(kUnknownOptionText) + "--nope=1", {}},
        {{"--port=0", "--width=7", "--lan-role=x"}, kBadLanOptionsText, {}},
        {{"--port=-1"}, kBadLanOptionsText, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(failureOf<LanOptions>(c.arguments), c.failure);
        if (!c.failure) {
            EXPECT_EQ(LanOptions::parse(c.arguments).initializeArguments(), c.initialize);
        }
    }
}

TEST(LanOptionsTest, InitializeArgumentsCarryPortsAs32BitIntegers) {
    const auto arguments =
        LanOptions::parse({"--port=48674", "--discovery-port=48675", "--lookup-port=65535"}).initializeArguments();
    for (const char* key : {"port", "discoveryPort", "lookupPort"}) {
        EXPECT_TRUE(arguments.at(key).is<std::int32_t>()) << key;
    }
}

struct LaunchCase {
    std::vector<std::string> arguments;
    std::optional<std::string> failure;
};

TEST(LaunchOptionsTest, ParsesOrFailsWithTheFirstFailingCheck) {
    const std::vector<LaunchCase> cases = {
        {{"--fixture"}, std::nullopt},
        {{"--auto=gpu", "--width=2560", "--fps=60", "--presentation-fps=144", "--seconds=3600", "--cycles=20"},
         std::nullopt},
        {{"--auto=software", "--interpolate", "--seconds=1", "--cycles=1"}, std::nullopt},
        {{"--auto=GPU"}, kBadBackendText},
        {{"--auto="}, kBadBackendText},
        {{"--profile-dir=/x"}, std::string(kUnknownOptionText) + "--profile-dir"},
        {{"--fixture", "--bogus"}, std::string(kUnknownOptionText) + "--bogus"},
        {{"--width=1024"}, kBadPreviewFormatText},
        {{"--fps=144"}, kBadPreviewFormatText},
        {{"--presentation-fps=75"}, kBadRunText},
        {{"--seconds=0"}, kBadRunText},
        {{"--seconds=3601"}, kBadRunText},
        {{"--cycles=21"}, kBadRunText},
        {{"--report="}, kBadRunText},
        {{"--seconds=1.5"}, kBadInteger + "1.5"},
        {{"--cycles=99999999999999999999"}, kBadInteger + "99999999999999999999"},
        // Checks in order: the backend before the format before the run.
        {{"--auto=x", "--width=1", "--seconds=0"}, kBadBackendText},
        {{"--width=1", "--seconds=0"}, kBadPreviewFormatText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(failureOf<LaunchOptions>(c.arguments), c.failure);
    }
}

TEST(LaunchOptionsTest, FixtureAloneIsManualModeAndAutoIsAutomatic) {
    const LaunchOptions fixture = LaunchOptions::parse({"--fixture"});
    EXPECT_TRUE(fixture.fixture);
    EXPECT_FALSE(fixture.backend.has_value());
    EXPECT_EQ(fixture.report, LaunchOptions::defaultReport());
    EXPECT_TRUE(fixture.report.ends_with("/local_ui_report.json"));
    EXPECT_EQ(LaunchOptions::parse({"--auto=gpu"}).backend, "gpu");
    EXPECT_EQ(LaunchOptions::fallback().report, "local_ui_report.json");
}

TEST(LaunchOptionsTest, PreviewModeIsChosenByTheRunnersSwitches) {
    const std::vector<std::pair<std::vector<std::string>, bool>> cases = {
        {{}, false},          {{"--local"}, true},      {{"--fixture"}, true},
        {{"--auto="}, true},  {{"--auto=gpu"}, true},   {{"--auto"}, false},
        {{"--LOCAL"}, false}, {{"--fixture=1"}, false}, {{"--profile-dir=/p", "--background=true"}, false},
    };
    for (const auto& [arguments, preview] : cases) {
        EXPECT_EQ(isPreviewMode(arguments), preview) << ::testing::PrintToString(arguments);
    }
}

TEST(LaunchOptionsTest, ReportForCycle) {
    struct Case {
        std::string report;
        std::int64_t cycles;
        std::int64_t n;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"out/r.json", 1, 1, "out/r.json"},           {"out/r.json", 3, 2, "out/r-cycle-2.json"},
        {"out\\r.json", 3, 2, "out\\r-cycle-2.json"}, {"out.d\\r", 3, 2, "out.d\\r-cycle-2.json"},
        {"out.d/r", 3, 2, "out.d/r-cycle-2.json"},    {"report", 2, 1, "report-cycle-1.json"},
        {"a.b.csv", 2, 2, "a.b-cycle-2.csv"},         {".json", 2, 1, "-cycle-1.json"},
    };
    for (const auto& c : cases) {
        LaunchOptions options;
        options.report = c.report;
        options.cycles = c.cycles;
        EXPECT_EQ(options.reportForCycle(c.n), c.expected) << c.report;
    }
    // Three runs with the default report.
    LaunchOptions three = LaunchOptions::parse({"--auto=gpu", "--cycles=3"});
    const std::string stem = three.report.substr(0, three.report.size() - 5);
    for (int n = 1; n <= 3; ++n) EXPECT_EQ(three.reportForCycle(n), stem + "-cycle-" + std::to_string(n) + ".json");
}

}  // namespace
}  // namespace app
