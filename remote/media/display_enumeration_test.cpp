// test-labels: unit
#include "remote/media/display_enumeration.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace remote::media {
namespace {

using Rect = DisplayInfo::Rect;

class FakeMonitors final : public MonitorSource {
public:
    bool for_each_monitor(const std::function<bool(const MonitorEntry&)>& visit) override {
        for (const MonitorEntry& m : monitors) {
            ++visited;
            if (!visit(m)) break;
        }
        return listed;
    }
    std::vector<MonitorEntry> monitors;
    bool listed = true;
    int visited = 0;
};

MonitorEntry monitor(std::u16string name, bool primary, Rect rect = {0, 0, 1920, 1080}, std::uint32_t hz = 60) {
    MonitorEntry m;
    m.name = std::move(name);
    m.primary = primary;
    m.rectangle = rect;
    m.refresh_hz = hz;
    return m;
}

std::vector<std::u16string> names(const std::vector<DisplayInfo>& list) {
    std::vector<std::u16string> out;
    for (const auto& d : list) out.push_back(d.name);
    return out;
}

TEST(RefreshRateClass, Table) {
    const struct {
        std::uint32_t hz, cls;
    } cases[] = {{0, 60},    {1, 30},    {24, 30},   {28, 30},   {29, 30},   {50, 30},   {58, 30},
                 {59, 60},   {60, 60},   {75, 60},   {89, 90},   {90, 90},   {100, 90},  {119, 120},
                 {120, 120}, {143, 144}, {144, 144}, {165, 144}, {240, 144}, {0xffffffffu, 144}};
    for (const auto& c : cases) EXPECT_EQ(refresh_rate_class(c.hz), c.cls) << c.hz;
}

TEST(EnumerateDisplays, PrimaryFirstThenNamesByCodeUnits) {
    FakeMonitors source;
    source.monitors = {monitor(u"DISPLAY1", false), monitor(u"DISPLAY2", true)};
    EXPECT_EQ(names(enumerate_displays(source)), (std::vector<std::u16string>{u"DISPLAY2", u"DISPLAY1"}));

    source.monitors = {monitor(u"DISPLAY2", false), monitor(u"DISPLAY1", true)};
    EXPECT_EQ(names(enumerate_displays(source)), (std::vector<std::u16string>{u"DISPLAY1", u"DISPLAY2"}));

    // A prefix sorts first; upper-case code units before lower-case ones.
    source.monitors = {monitor(u"b", false), monitor(u"DP-10", false), monitor(u"DP-1", false),
                       monitor(u"HDMI-1", true), monitor(u"DP-2", false)};
    EXPECT_EQ(names(enumerate_displays(source)),
              (std::vector<std::u16string>{u"HDMI-1", u"DP-1", u"DP-10", u"DP-2", u"b"}));
}

TEST(EnumerateDisplays, EntriesCarryRectangleClassAndPrimary) {
    FakeMonitors source;
    source.monitors = {monitor(u"A", true, {0, 0, 2560, 1440}, 0), monitor(u"B", false, {-1280, 100, 0, 1124}, 165),
                       monitor(u"C", false, {2560, 0, 3840, 720}, 1)};
    const auto list = enumerate_displays(source);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (DisplayInfo{u"A", {0, 0, 2560, 1440}, 60, true}));
    EXPECT_EQ(list[1], (DisplayInfo{u"B", {-1280, 100, 0, 1124}, 144, false}));
    EXPECT_EQ(list[2], (DisplayInfo{u"C", {2560, 0, 3840, 720}, 60, false}));
}

TEST(EnumerateDisplays, SixteenListedSeventeenFail) {
    FakeMonitors source;
    for (int i = 0; i < 16; ++i) {
        std::u16string name = u"M";
        name.push_back(static_cast<char16_t>(u'a' + i));
        source.monitors.push_back(monitor(name, i == 5));
    }
    const auto list = enumerate_displays(source);
    ASSERT_EQ(list.size(), 16u);
    EXPECT_EQ(list[0].name, u"Mf");

    source.monitors.push_back(monitor(u"Mz", false));
    source.visited = 0;
    try {
        enumerate_displays(source);
        FAIL() << "17 monitors listed";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Cannot enumerate attached displays (maximum 16)");
    }
    EXPECT_EQ(source.visited, 17);  // the seventeenth stops the walk
}

TEST(EnumerateDisplays, FailuresRaiseTheOneText) {
    const auto expect_failure = [](FakeMonitors& source) {
        try {
            enumerate_displays(source);
            ADD_FAILURE() << "no failure";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot enumerate attached displays (maximum 16)");
        }
    };
    FakeMonitors empty;
    expect_failure(empty);

    FakeMonitors unreadable;
    unreadable.monitors = {monitor(u"A", true), monitor(u"B", false)};
    unreadable.monitors[1].readable = false;
    expect_failure(unreadable);

    FakeMonitors refused;
    refused.monitors = {monitor(u"A", true)};
    refused.listed = false;
    expect_failure(refused);
}

TEST(MapToDesktop, Table) {
    const Rect single{0, 0, 1920, 1080};
    const Rect left{0, 0, 1920, 1080};
    const Rect right{1920, 0, 3840, 1080};
    const Rect both{0, 0, 3840, 1080};
    const Rect offset_desktop{-1920, -200, 1920, 1080};
    const struct {
        Rect selected, desktop;
        std::uint32_t x, y;
        DesktopPoint expected;
    } cases[] = {
        {single, single, 0, 0, {0, 0}},
        {single, single, 65535, 65535, {65535, 65535}},
        {single, single, 32767, 32767, {(1919LL * 32767 / 65535) * 65535 / 1919, (1079LL * 32767 / 65535) * 65535 / 1079}},
        // x = 65535 on the left half: pixel 1919 of 3840, just below half.
        {left, both, 65535, 0, {1919u * 65535u / 3839u, 0}},
        {right, both, 0, 65535, {1920u * 65535u / 3839u, 65535}},
        {right, both, 65535, 65535, {65535, 65535}},
        // The desktop's origin is not (0, 0).
        {Rect{0, 0, 1920, 1080}, offset_desktop, 0, 0, {1920u * 65535u / 3839u, 200u * 65535u / 1279u}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_to_desktop(c.selected, c.desktop, c.x, c.y), c.expected)
            << c.selected.left << "," << c.selected.top << " " << c.x << "," << c.y;
    }
    EXPECT_LT(map_to_desktop(left, both, 65535, 0).x, 65535u / 2);
}

TEST(MapToDesktop, RefusesBadInput) {
    const Rect desktop{0, 0, 3840, 1080};
    const struct {
        Rect selected, desktop;
        std::uint32_t x, y;
    } cases[] = {
        {{0, 0, 1920, 1080}, desktop, 65536, 0},
        {{0, 0, 1920, 1080}, desktop, 0, 65536},
        {{1920, 0, 3841, 1080}, desktop, 0, 0},    // past the right edge
        {{-1, 0, 1919, 1080}, desktop, 0, 0},      // past the left edge
        {{0, 0, 1920, 1081}, desktop, 0, 0},       // past the bottom
        {{100, 0, 100, 1080}, desktop, 0, 0},      // empty
        {{0, 500, 1920, 400}, desktop, 0, 0},      // inverted
        {{0, 0, 1, 1}, {0, 0, 1, 1080}, 0, 0},     // desktop one pixel wide
        {{0, 0, 1, 1}, {0, 0, 1920, 1}, 0, 0},     // desktop one pixel high
    };
    for (const auto& c : cases) {
        try {
            map_to_desktop(c.selected, c.desktop, c.x, c.y);
            ADD_FAILURE() << "accepted " << c.selected.left << "," << c.selected.top << "," << c.selected.right << ","
                          << c.selected.bottom << " " << c.x << "," << c.y;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Invalid selected display bounds");
        }
    }
    // The smallest desktop that is accepted.
    EXPECT_EQ(map_to_desktop({0, 0, 2, 2}, {0, 0, 2, 2}, 65535, 65535), (DesktopPoint{65535, 65535}));
}

}  // namespace
}  // namespace remote::media
