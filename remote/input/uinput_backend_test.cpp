// test-labels: unit
#include "remote/input/uinput_backend.hpp"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <vector>

namespace {

using namespace remote::input;
using Ev = InjectedEvent;
using U = UinputEvent;

const PointerArea kPrimary{1920, 0, 1280, 1024};
const PointerArea kDesktop{0, 0, 3200, 1080};
const U kSyn{EV_SYN, SYN_REPORT, 0};

TEST(UinputTranslator, EventTable) {
    struct Case {
        const char* name;
        Ev event;
        std::vector<U> out;
    } cases[] = {
        {"move on the primary monitor", Ev::mouse(65535, 0, 0, Ev::kMove | Ev::kAbsolute),
         {{EV_ABS, ABS_X, 1920 + 1279}, {EV_ABS, ABS_Y, 0}, kSyn}},
        {"move on the virtual desktop", Ev::mouse(32768, 65535, 0, Ev::kMove | Ev::kAbsolute | Ev::kVirtualDesk),
         {{EV_ABS, ABS_X, (32768 * 3199 + 32767) / 65535}, {EV_ABS, ABS_Y, 1079}, kSyn}},
        {"left down", Ev::mouse(0, 0, 0, Ev::kLeftDown), {{EV_KEY, BTN_LEFT, 1}, kSyn}},
        {"left up", Ev::mouse(0, 0, 0, Ev::kLeftUp), {{EV_KEY, BTN_LEFT, 0}, kSyn}},
        {"right down", Ev::mouse(0, 0, 0, Ev::kRightDown), {{EV_KEY, BTN_RIGHT, 1}, kSyn}},
        {"middle up", Ev::mouse(0, 0, 0, Ev::kMiddleUp), {{EV_KEY, BTN_MIDDLE, 0}, kSyn}},
        {"A down", Ev::keyboard(0x1E, Ev::kScanCode), {{EV_KEY, KEY_A, 1}, kSyn}},
        {"keypad Enter up (extended)", Ev::keyboard(0x1C, Ev::kScanCode | Ev::kExtendedKey | Ev::kKeyUp),
         {{EV_KEY, KEY_KPENTER, 0}, kSyn}},
        {"Up (extended)", Ev::keyboard(0x48, Ev::kScanCode | Ev::kExtendedKey), {{EV_KEY, KEY_UP, 1}, kSyn}},
        {"key without a Linux code", Ev::keyboard(0x7F, Ev::kScanCode | Ev::kExtendedKey), {}},
        {"text unit", Ev::keyboard(0xC548, Ev::kUnicode), {}},
    };
    for (const Case& c : cases) {
        UinputTranslator t;
        EXPECT_EQ(t.translate(c.event, kPrimary, kDesktop), c.out) << c.name;
    }
}

TEST(UinputTranslator, WheelsKeepTheirRemainderPerAxis) {
    UinputTranslator t;
    struct Step {
        std::int32_t delta;
        std::uint32_t flag;
        std::vector<U> out;
    } steps[] = {
        {240, Ev::kWheel, {{EV_REL, REL_WHEEL_HI_RES, 240}, {EV_REL, REL_WHEEL, 2}, kSyn}},
        {-60, Ev::kWheel, {{EV_REL, REL_WHEEL_HI_RES, -60}, kSyn}},
        {30, Ev::kHWheel, {{EV_REL, REL_HWHEEL_HI_RES, 30}, kSyn}},
        {-60, Ev::kWheel, {{EV_REL, REL_WHEEL_HI_RES, -60}, {EV_REL, REL_WHEEL, -1}, kSyn}},
        {90, Ev::kHWheel, {{EV_REL, REL_HWHEEL_HI_RES, 90}, {EV_REL, REL_HWHEEL, 1}, kSyn}},
        {0, Ev::kWheel, {{EV_REL, REL_WHEEL_HI_RES, 0}, kSyn}},
    };
    for (const Step& s : steps) EXPECT_EQ(t.translate(Ev::mouse(0, 0, s.delta, s.flag), kPrimary, kDesktop), s.out) << s.delta;
    t.translate(Ev::mouse(0, 0, 100, Ev::kWheel), kPrimary, kDesktop);
    t.reset();
    EXPECT_EQ(t.translate(Ev::mouse(0, 0, 100, Ev::kWheel), kPrimary, kDesktop),
              (std::vector<U>{{EV_REL, REL_WHEEL_HI_RES, 100}, kSyn}))
        << "a reset forgets the remainder";
}

}  // namespace
