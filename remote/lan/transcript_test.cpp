// test-labels: unit
#include "remote/lan/transcript.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace remote::lan;
using remote::Bytes32;

TEST(BindRules, VideoParameterTable) {
    struct Case {
        std::uint32_t width, height, fps, plid;
        bool allowed;
    } cases[] = {
        {1920, 1080, 30, 0x424028, true},   {1920, 1080, 30, 0x42401F, false},  // 8160 macroblocks above level 3.1
        {2560, 1440, 30, 0x424033, true},   {2560, 1440, 60, 0x424034, true},
        {2560, 1440, 30, 0x424028, false},  // width above 1920 at level 4.0
        {1280, 720, 60, 0x42401F, false},   {1280, 720, 60, 0x424033, true},
        {1280, 720, 144, 0x424033, false},  {1280, 720, 144, 0x424034, true},
        {1280, 720, 90, 0x424034, true},    {1280, 720, 45, 0x424034, false},
        {1281, 720, 30, 0x42401F, false},  // odd
        {2562, 720, 30, 0x424034, false},  // above 2560
        {46, 720, 30, 0x42401F, false},    // below 48
        {48, 48, 30, 0x42401F, true},       {1280, 720, 30, 0x42C01F, true},
        {1280, 720, 30, 0x42E01F, false},    // constraints
        {1280, 720, 30, 0x4D401F, false},    // main profile
        {1280, 720, 30, 0x01424028, false},  // top byte set
        {1280, 720, 30, 0x424029, false},    // unknown level
        {1920, 1920, 30, 0x424028, false},   // 14400 macroblocks
        {2560, 1456, 30, 0x424034, false},   // 14720 macroblocks
    };
    for (const auto& c : cases) {
        EXPECT_EQ(video_parameters_allowed(c.width, c.height, c.fps, c.plid), c.allowed)
            << c.width << "x" << c.height << "@" << c.fps << " " << std::hex << c.plid;
    }
}

class TranscriptTest : public testing::Test {
protected:
    std::string offer = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n";
    std::string answer = "v=0\r\no=- 3 4 IN IP4 127.0.0.1\r\n";
    TranscriptInputs inputs() {
        TranscriptInputs in;
        in.session_id.fill(1);
        in.host_nonce.fill(2);
        in.viewer_nonce.fill(3);
        in.host_fingerprint.fill(4);
        in.viewer_fingerprint.fill(5);
        in.width = 1280, in.height = 720, in.frame_rate = 30, in.profile_level_id = 0x42401F;
        in.offer = std::span(reinterpret_cast<const std::uint8_t*>(offer.data()), offer.size());
        in.answer = std::span(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
        return in;
    }
};

TEST_F(TranscriptTest, SameInputsSameDigestAnyChangeDiffers) {
    const Bytes32 base = compute_transcript(inputs());
    EXPECT_EQ(compute_transcript(inputs()), base);

    auto swapped = inputs();
    std::swap(swapped.host_nonce, swapped.viewer_nonce);
    EXPECT_NE(compute_transcript(swapped), base);

    auto fingerprints = inputs();
    std::swap(fingerprints.host_fingerprint, fingerprints.viewer_fingerprint);
    EXPECT_NE(compute_transcript(fingerprints), base);

    auto rate = inputs();
    rate.frame_rate = 60;
    EXPECT_NE(compute_transcript(rate), base);

    offer[5] ^= 1;
    EXPECT_NE(compute_transcript(inputs()), base);
    offer[5] ^= 1;
    answer.back() = ' ';
    EXPECT_NE(compute_transcript(inputs()), base);
}

TEST_F(TranscriptTest, MovingABoundaryBetweenOfferAndAnswerChangesDigest) {
    // The lengths are part of the transcript, so bytes can't slide between fields.
    const Bytes32 base = compute_transcript(inputs());
    answer = offer.back() + answer;
    offer.pop_back();
    EXPECT_NE(compute_transcript(inputs()), base);
}

TEST(ComparisonCode, GroupsOfEight) {
    Bytes32 digest{};
    digest[0] = 0xAB;
    const std::string code = comparison_code(digest);
    EXPECT_EQ(code.size(), 71u);
    EXPECT_EQ(code.rfind("AB", 0), 0u);
}

}  // namespace
