// test-labels: audio
// The tests' own PulseAudio daemon starts without a word on standard error:
// a passing run (scripts/demo) prints only what it is about.
#include "remote/audio/audio_test_support.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PrivatePulseServerTest, StartsQuietlyAndAnswers) {
    ::testing::internal::CaptureStderr();
    std::string info;
    {
        remote::audio::testing::PrivatePulseServer pulse;
        info = remote::audio::testing::run_output({"pactl", "info"});
    }
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(info.find("Server"), std::string::npos) << info;
    EXPECT_EQ(errors, "");
}

}  // namespace
