// test-labels: unit
#include "remote/viewer/frames_similar.hpp"

#include <gtest/gtest.h>

namespace remote::viewer {
namespace {

PublishedFrame filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    PublishedFrame frame;
    frame.width = width;
    frame.height = height;
    frame.pixels.assign(std::size_t{width} * height * 4, value);
    return frame;
}

TEST(FramesSimilar, MeanDifferenceOfFortyPerChannelOverSampledPixels) {
    const PublishedFrame grey = filled(200, 3, 100);
    PublishedFrame wrong_count = grey;
    wrong_count.pixels.pop_back();
    PublishedFrame alpha_only = grey;
    for (std::size_t i = 3; i < alpha_only.pixels.size(); i += 4) alpha_only.pixels[i] = 0;
    // Unsampled pixels (1..96) may differ freely.
    PublishedFrame unsampled = grey;
    for (std::size_t i = 4; i < 97 * 4; ++i) unsampled.pixels[i] = 255;

    struct Case {
        const char* name;
        PublishedFrame other;
        bool similar;
    };
    const Case cases[] = {
        {"identical", grey, true},
        {"40 brighter", filled(200, 3, 140), true},
        {"41 brighter", filled(200, 3, 141), false},
        {"black and white", filled(200, 3, 255), false},
        {"other size", filled(3, 200, 100), false},
        {"byte count off", wrong_count, false},
        {"alpha differs", alpha_only, true},
        {"only unsampled pixels differ", unsampled, true},
    };
    for (const Case& c : cases) EXPECT_EQ(frames_similar(grey, c.other), c.similar) << c.name;
    EXPECT_FALSE(frames_similar(PublishedFrame{}, PublishedFrame{})) << "empty frames";
    EXPECT_TRUE(frames_similar(filled(1, 1, 0), filled(1, 1, 40)));
}

}  // namespace
}  // namespace remote::viewer
