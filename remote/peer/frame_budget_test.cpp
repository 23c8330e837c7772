// test-labels: unit
#include "remote/peer/frame_budget.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace remote::peer;

MediaMessage rtp_of_size(std::size_t size, std::uint32_t ts) {
    RtpBytes p(size, 0);
    if (size < kRtpHeaderSize) return MediaMessage::rtp(std::move(p));
    p[0] = 0x80;
    p[1] = 96;
    p[4] = static_cast<std::uint8_t>(ts >> 24);
    p[5] = static_cast<std::uint8_t>(ts >> 16);
    p[6] = static_cast<std::uint8_t>(ts >> 8);
    p[7] = static_cast<std::uint8_t>(ts);
    return MediaMessage::rtp(std::move(p));
}

MediaMessage rtcp() { return MediaMessage::rtcp({0x80, 0xc9, 0x00, 0x01, 0, 0, 0, 1}); }

struct Budget {
    bool accepted = true;
    std::vector<std::string> errors;
    FrameBudget budget{[this] { return accepted; }, [this](const std::string& e) { errors.push_back(e); }};

    std::size_t pass(MessageList list) {
        budget.incoming(list);
        return list.size();
    }
};

TEST(FrameBudget, EightMiBPerTimestampAcrossCalls) {
    Budget b;
    // 128 packets of 65536 bytes are exactly 8 MiB of one timestamp.
    for (int i = 0; i < 127; ++i) ASSERT_EQ(b.pass({rtp_of_size(65536, 3000)}), 1u);
    ASSERT_EQ(b.pass({rtcp(), rtp_of_size(65536, 3000)}), 2u);
    EXPECT_TRUE(b.errors.empty());
    // One byte more: the whole list, RTCP included, goes and the connection fails.
    EXPECT_EQ(b.pass({rtcp(), rtp_of_size(12, 6000), rtp_of_size(13, 3000)}), 3u);  // a new timestamp resets
    EXPECT_TRUE(b.errors.empty());
    Budget c;
    for (int i = 0; i < 128; ++i) c.pass({rtp_of_size(65536, 3000)});
    EXPECT_EQ(c.pass({rtcp(), rtp_of_size(12, 3000)}), 0u);
    ASSERT_EQ(c.errors.size(), 1u);
    EXPECT_EQ(c.errors[0], "Incoming H.264 frame exceeds the 8 MiB assembly limit");
}

TEST(FrameBudget, SinglePacketLargerThanTheLimit) {
    Budget b;
    EXPECT_EQ(b.pass({rtp_of_size(8388609, 1)}), 0u);
    EXPECT_EQ(b.errors.size(), 1u);
    Budget c;
    EXPECT_EQ(c.pass({rtp_of_size(8388608, 1)}), 1u);
    EXPECT_TRUE(c.errors.empty());
}

TEST(FrameBudget, NotAcceptedLetsOnlyRtcpThroughAndForgetsTheCount) {
    Budget b;
    for (int i = 0; i < 127; ++i) b.pass({rtp_of_size(65536, 3000)});
    b.accepted = false;
    MessageList list = {rtp_of_size(100, 3000), rtcp(), rtp_of_size(5, 3000), rtcp()};
    b.budget.incoming(list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, MessageKind::rtcp);
    EXPECT_EQ(list[1].kind, MessageKind::rtcp);
    b.accepted = true;
    EXPECT_EQ(b.pass({rtp_of_size(65536, 3000), rtp_of_size(65536, 3000)}), 2u);  // counting starts over
    EXPECT_TRUE(b.errors.empty());
    EXPECT_EQ(b.pass({rtp_of_size(11, 3000), rtp_of_size(5, 3000)}), 2u);  // too short to count: passed on
}

}  // namespace
