// test-labels: unit
#include "remote/input/host_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <chrono>
#include <deque>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::input;
using Ev = InjectedEvent;

// Records every injection call; can be told to take only some events.
class FakeBackend : public InputBackend {
public:
    struct Call {
        std::vector<Ev> events;
        bool text;
    };
    std::vector<Call>* calls;
    std::deque<std::size_t> takes;  // events the next calls take (all when empty)
    bool fail_all = false;          // every call takes nothing
    std::uint32_t desktop_error = 0;
    std::vector<std::uint32_t> keys_down;
    int resets = 0;

    explicit FakeBackend(std::vector<Call>* log) : calls(log) {}

    SendOutcome send(std::span<const Ev> events, bool text) override {
        std::size_t take = events.size();
        if (fail_all) {
            take = 0;
        } else if (!takes.empty()) {
            take = std::min(takes.front(), events.size());
            takes.pop_front();
        }
        calls->push_back({std::vector<Ev>(events.begin(), events.begin() + take), text});
        return {take, take < events.size() ? 109u : 0u};
    }
    std::uint32_t input_desktop_error() override { return desktop_error; }
    bool local_key_down(std::uint32_t vk) override {
        return std::find(keys_down.begin(), keys_down.end(), vk) != keys_down.end();
    }
    void reset() override { ++resets; }
};

class FakeHelper : public AdminInputChannel {
public:
    std::vector<std::string>* log;
    bool fail = false;
    HostInputStats reply{};
    explicit FakeHelper(std::vector<std::string>* l) : log(l) { reply.armed = 1; }
    HostInputStats send_event(const RcInputEvent& e, bool virtual_desktop) override {
        log->push_back("event " + std::to_string(e.type) + (virtual_desktop ? " vd" : ""));
        if (fail) throw std::runtime_error("helper pipe broke");
        reply.injected += 1;
        return reply;
    }
    HostInputStats send_text(std::string_view text) override {
        log->push_back("text " + std::string(text));
        return reply;
    }
    HostInputStats release() override {
        log->push_back("release");
        reply.released += 1;
        reply.armed = 0;  // the helper's armed flag must not disarm this side on release
        return reply;
    }
};

class HostInputTest : public testing::Test {
protected:
    std::vector<FakeBackend::Call> calls;
    FakeBackend* backend = nullptr;
    HostInput input{make()};

    std::unique_ptr<InputBackend> make() {
        auto owned = std::make_unique<FakeBackend>(&calls);
        backend = owned.get();
        return owned;
    }
    void armed() {
        input.grant_control();
        calls.clear();
    }
    static RcInputEvent ev(std::uint32_t type, std::int32_t a = 0, std::int32_t b = 0, std::int32_t c = 0,
                           std::int32_t d = 0) {
        return {type, a, b, c, d};
    }
};

TEST_F(HostInputTest, EventsBecomeTheExpectedSystemEvents) {
    armed();
    struct Case {
        RcInputEvent event;
        bool virtual_desktop;
        bool result;
        std::vector<Ev> injected;
    } cases[] = {
        {ev(1, 100, 200), false, true, {Ev::mouse(100, 200, 0, Ev::kMove | Ev::kAbsolute)}},
        {ev(1, 7, 8), true, true, {Ev::mouse(7, 8, 0, Ev::kMove | Ev::kAbsolute | Ev::kVirtualDesk)}},
        {ev(2, 5, 6, 2, 1),
         false,
         true,
         {Ev::mouse(5, 6, 0, Ev::kMove | Ev::kAbsolute), Ev::mouse(0, 0, 0, Ev::kRightDown)}},
        {ev(2, 5, 6, 2, 1), false, false, {}},  // already down
        {ev(2, 5, 6, 2, 0),
         false,
         true,
         {Ev::mouse(5, 6, 0, Ev::kMove | Ev::kAbsolute), Ev::mouse(0, 0, 0, Ev::kRightUp)}},
        {ev(2, 5, 6, 3, 7), false, false, {}},  // middle up while not held
        {ev(3, 1, 2, -240, 0),
         false,
         true,
         {Ev::mouse(1, 2, 0, Ev::kMove | Ev::kAbsolute), Ev::mouse(0, 0, -240, Ev::kWheel)}},
        {ev(3, 1, 2, 120, 1),
         false,
         true,
         {Ev::mouse(1, 2, 0, Ev::kMove | Ev::kAbsolute), Ev::mouse(0, 0, 120, Ev::kHWheel)}},
        {ev(4, 0x1D, 1, 1, 0), false, true, {Ev::keyboard(0x1D, Ev::kScanCode | Ev::kExtendedKey)}},
        {ev(4, 0x1D, 1, 0, 0), false, true, {Ev::keyboard(0x1D, Ev::kScanCode | Ev::kExtendedKey | Ev::kKeyUp)}},
        {ev(4, 0x1E, 0, 0, 0), false, false, {}},  // up of a key not held
        {ev(4, 0x1E, 0, 1, 1), false, true, {Ev::keyboard(0x1E, Ev::kScanCode)}},
        {ev(4, 0x1E, 0, 1, 0), false, true, {Ev::keyboard(0x1E, Ev::kScanCode)}},  // held key pressed again
        {ev(4, 0x1E, 0, 0, 0), false, true, {Ev::keyboard(0x1E, Ev::kScanCode | Ev::kKeyUp)}},
        {ev(4, 0x1E, 0, 0, 0), false, false, {}},  // one up released it
        {ev(4, 0x30, 0, 1, 5), false, true, std::vector<Ev>(5, Ev::keyboard(0x30, Ev::kScanCode))},
    };
    for (const auto& c : cases) {
        calls.clear();
        const auto& e = c.event;
        EXPECT_EQ(input.apply(e, c.virtual_desktop), c.result) << e.type << " " << e.c << " " << e.d;
        if (c.injected.empty()) {
            EXPECT_TRUE(calls.empty()) << e.type;
        } else {
            ASSERT_EQ(calls.size(), 1u) << "one injection call per event";
            EXPECT_EQ(calls[0].events, c.injected) << e.type << " " << e.c << " " << e.d;
        }
    }
}

TEST_F(HostInputTest, TextIsOneCallOfUnitPairs) {
    armed();
    ASSERT_TRUE(input.commit_text("\xC3\xA9\xE2\x82\xAC"));  // é€
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_TRUE(calls[0].text);
    EXPECT_EQ(calls[0].events,
              (std::vector<Ev>{Ev::keyboard(0xE9, Ev::kUnicode), Ev::keyboard(0xE9, Ev::kUnicode | Ev::kKeyUp),
                               Ev::keyboard(0x20AC, Ev::kUnicode), Ev::keyboard(0x20AC, Ev::kUnicode | Ev::kKeyUp)}));
    calls.clear();
    ASSERT_TRUE(input.commit_text("\xF0\x9F\x98\x80"));  // U+1F600: two units, two pairs
    EXPECT_EQ(calls[0].events,
              (std::vector<Ev>{Ev::keyboard(0xD83D, Ev::kUnicode), Ev::keyboard(0xD83D, Ev::kUnicode | Ev::kKeyUp),
                               Ev::keyboard(0xDE00, Ev::kUnicode), Ev::keyboard(0xDE00, Ev::kUnicode | Ev::kKeyUp)}));
    EXPECT_EQ(input.stats().injected, 8u);
}

TEST_F(HostInputTest, TextCutAfterAKeyDownReleasesThatUnitOnce) {
    armed();
    backend->takes = {3};
    EXPECT_THAT([&] { input.commit_text("ab"); },
                ThrowsMessage<std::exception>(StrEq("XTest inserted 3/4 events (Win32 109)")));
    // The failure disarmed and released the pending unit's key-up in a call of its own.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].events, std::vector<Ev>{Ev::keyboard('b', Ev::kUnicode | Ev::kKeyUp)});
    const auto stats = input.stats();
    EXPECT_EQ(stats.armed, 0);
    EXPECT_EQ(stats.injected, 4u);
    EXPECT_EQ(stats.released, 1u);
    EXPECT_EQ(stats.failures, 1u);
    EXPECT_EQ(stats.last_error, 109u);
    EXPECT_EQ(stats.held_keys, 0);
}

TEST_F(HostInputTest, TextRefusals) {
    armed();
    EXPECT_THAT([&] { input.commit_text(""); },
                ThrowsMessage<std::exception>(StrEq("Convert committed text to UTF-16 failed (Win32 87)")));
    EXPECT_EQ(input.stats().last_error, 87u);
    armed();
    EXPECT_THAT([&] { input.commit_text("\xC3"); },
                ThrowsMessage<std::exception>(StrEq("Convert committed text to UTF-16 failed (Win32 1113)")));
    EXPECT_EQ(input.stats().armed, 0);
    armed();
    input.apply(ev(4, 0x2A, 0, 1, 0), false);  // shift held
    calls.clear();
    EXPECT_THAT([&] { input.commit_text("x"); },
                ThrowsMessage<std::exception>(StrEq("Release owned physical input before a text commit")));
    const auto stats = input.stats();
    EXPECT_EQ(stats.refused, 1u);
    EXPECT_EQ(stats.armed, 0);
    EXPECT_EQ(stats.held_keys, 0);  // released on the way out
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events, std::vector<Ev>{Ev::keyboard(0x2A, Ev::kScanCode | Ev::kKeyUp)});
}

TEST_F(HostInputTest, DisarmedInputIsRefusedAndCounted) {
    EXPECT_FALSE(input.apply(ev(1, 1, 1), false));
    EXPECT_FALSE(input.commit_text("x"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(input.stats().refused, 2u);
}

TEST_F(HostInputTest, NonCanonicalEventDisarmsAndReleases) {
    armed();
    input.apply(ev(2, 0, 0, 1, 1), false);  // left button held
    calls.clear();
    try {
        input.apply(ev(7, 1), false);
        FAIL() << "type 7 was applied";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "HostInput requires a canonical session input event");
    }
    EXPECT_EQ(input.stats().armed, 0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events, std::vector<Ev>{Ev::mouse(0, 0, 0, Ev::kLeftUp)});
    armed();
    EXPECT_THROW(input.apply(ev(2, 0, 0, 4, 1), false), std::out_of_range);
    armed();
    EXPECT_THROW(input.apply(ev(4, 1, 2, 1, 0), false), std::out_of_range);  // index 257
}

TEST_F(HostInputTest, FailedReleaseIsReportedWithTheFirstFailure) {
    armed();
    input.apply(ev(4, 0x1E, 0, 1, 0), false);
    backend->fail_all = true;
    EXPECT_THAT(
        [&] { input.apply(ev(1, 1, 1), false); },
        ThrowsMessage<std::exception>(StrEq("XTest inserted 0/1 events (Win32 109); remote input release also failed: "
                                            "XTest inserted 0/1 events (Win32 109)")));
    EXPECT_EQ(input.stats().held_keys, 1);  // what could not be released stays held
}

TEST_F(HostInputTest, PartlyInjectedRepeatStillOwesItsKeyUp) {
    armed();
    backend->takes = {2};
    EXPECT_THROW(input.apply(ev(4, 0x1E, 0, 1, 5), false), std::runtime_error);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].events, std::vector<Ev>{Ev::keyboard(0x1E, Ev::kScanCode | Ev::kKeyUp)});
    EXPECT_EQ(input.stats().released, 1u);
}

TEST_F(HostInputTest, ReleaseAllReportsWhetherItInjected) {
    armed();
    EXPECT_FALSE(input.apply(ev(5), false));
    input.apply(ev(4, 0x48, 1, 1, 0), false);  // extended Up arrow
    input.apply(ev(2, 9, 9, 3, 1), false);     // middle button
    calls.clear();
    EXPECT_TRUE(input.apply(ev(5), false));
    ASSERT_EQ(calls.size(), 2u);  // one call per released key or button, keys first
    EXPECT_EQ(calls[0].events, std::vector<Ev>{Ev::keyboard(0x48, Ev::kScanCode | Ev::kExtendedKey | Ev::kKeyUp)});
    EXPECT_EQ(calls[1].events, std::vector<Ev>{Ev::mouse(0, 0, 0, Ev::kMiddleUp)});
    EXPECT_EQ(input.stats().armed, 1);
    EXPECT_FALSE(input.apply(ev(6), false));  // heartbeat: nothing without a helper
}

TEST_F(HostInputTest, DesktopCheckDisarms) {
    armed();
    backend->desktop_error = 5;
    EXPECT_THAT([&] { input.apply(ev(1, 1, 1), false); },
                ThrowsMessage<std::exception>(StrEq("Input desktop is unavailable or changed (Win32 5)")));
    const auto stats = input.stats();
    EXPECT_EQ(stats.armed, 0);
    EXPECT_EQ(stats.failures, 1u);
    EXPECT_EQ(stats.last_error, 5u);
    EXPECT_THROW(input.grant_control(), std::runtime_error);
    backend->desktop_error = 0;
    input.grant_control();
    EXPECT_EQ(input.stats().armed, 1);
}

TEST_F(HostInputTest, GrantRules) {
    backend->keys_down = {0xA3};  // right Ctrl held locally
    EXPECT_THAT([&] { input.grant_control(); },
                ThrowsMessage<std::exception>(
                    StrEq("Release the local modifier keys and mouse buttons before allowing control")));
    backend->keys_down = {0x04};  // middle mouse button
    EXPECT_THROW(input.grant_control(), std::runtime_error);
    backend->keys_down.clear();
    input.grant_control();
    input.apply(ev(4, 0x1E, 0, 1, 0), false);
    input.grant_control();  // already armed: nothing happens, even with a key held
    EXPECT_EQ(input.stats().armed, 1);

    // A key that could not be released blocks the next grant.
    backend->fail_all = true;
    EXPECT_THROW(input.revoke_control(), std::runtime_error);
    backend->fail_all = false;
    EXPECT_THAT(
        [&] { input.grant_control(); },
        ThrowsMessage<std::exception>(StrEq("Prior remote input still requires release before a new control grant")));
}

TEST_F(HostInputTest, StatsLayoutAndHeldCounts) {
    static_assert(offsetof(HostInputStats, injected) == 8);
    static_assert(offsetof(HostInputStats, released) == 16);
    static_assert(offsetof(HostInputStats, refused) == 24);
    static_assert(offsetof(HostInputStats, failures) == 32);
    static_assert(offsetof(HostInputStats, held_keys) == 40);
    static_assert(offsetof(HostInputStats, held_buttons) == 44);
    static_assert(offsetof(HostInputStats, last_error) == 48);
    armed();
    input.apply(ev(4, 0x38, 1, 1, 0), false);  // right Alt (extended) held
    input.apply(ev(2, 0, 0, 1, 1), false);     // left button held
    auto stats = input.stats();
    EXPECT_EQ(stats.held_keys, 1);
    EXPECT_EQ(stats.held_buttons, 1u);
    input.release_all();
    backend->takes = {1, 0};  // the text stops after a key-down and its release fails
    EXPECT_THROW(input.commit_text("q"), std::runtime_error);
    stats = input.stats();
    EXPECT_EQ(stats.held_keys, 1);  // the pending text unit
    EXPECT_EQ(stats.held_buttons, 0u);
}

TEST_F(HostInputTest, HelperTakesOverInjection) {
    std::vector<std::string> log;
    FakeHelper* helper = nullptr;
    input.start_admin_helper([&] {
        auto channel = std::make_unique<FakeHelper>(&log);
        helper = channel.get();
        return channel;
    });
    EXPECT_TRUE(input.has_admin_helper());
    auto stats = input.stats();
    EXPECT_EQ(stats.armed, 1);
    EXPECT_EQ(stats.injected, 0u);  // own counters until the first forwarded event

    EXPECT_TRUE(input.apply(ev(1, 3, 4), true));
    EXPECT_FALSE(input.apply(ev(6), false));    // heartbeat forwarded, still false
    EXPECT_TRUE(input.apply(ev(7, 2), false));  // the helper judges system keys
    EXPECT_TRUE(input.commit_text("hi"));
    EXPECT_TRUE(calls.empty());
    EXPECT_EQ(input.stats().injected, 3u);

    input.release_all();
    EXPECT_EQ(input.stats().armed, 1);  // our armed flag stays on release
    EXPECT_EQ(log, (std::vector<std::string>{"event 1 vd", "event 6", "event 7", "text hi", "release"}));

    helper->fail = true;
    EXPECT_THROW(input.apply(ev(1, 0, 0), false), std::runtime_error);
    EXPECT_FALSE(input.has_admin_helper());
    EXPECT_EQ(input.stats().armed, 0);
}

TEST_F(HostInputTest, RevokeDuringHelperStartWins) {
    std::vector<std::string> log;
    input.start_admin_helper([&] {
        input.revoke_control();  // the user revokes while the helper is starting
        return std::make_unique<FakeHelper>(&log);
    });
    EXPECT_FALSE(input.has_admin_helper());
    EXPECT_EQ(input.stats().armed, 0);
}

}  // namespace

namespace {

// The process-wide armed state that decides whether XTEST input is ours:
// every way an injector leaves the armed state is published, and the grace
// period after the last disarm ends where it should.
TEST(InjectionActivityTest, EveryDisarmIsPublishedAndTheGraceEnds) {
    using namespace std::chrono_literals;
    std::vector<FakeBackend::Call> calls;
    struct Case {
        const char* name;
        std::function<void(HostInput&, FakeBackend&)> disarm;
    };
    const std::vector<Case> cases = {
        {"revoke", [](HostInput& in, FakeBackend&) { in.revoke_control(); }},
        {"failed desktop check",
         [](HostInput& in, FakeBackend& b) {
             b.desktop_error = 5;
             EXPECT_THROW(in.apply({1, 0, 0, 0, 0}, false), std::runtime_error);
         }},
        {"failed injection",
         [](HostInput& in, FakeBackend& b) {
             b.fail_all = true;
             EXPECT_THROW(in.apply({1, 0, 0, 0, 0}, false), std::runtime_error);
         }},
        {"destroyed", [](HostInput& in, FakeBackend&) { in = HostInput(std::make_unique<FakeBackend>(nullptr)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto owned = std::make_unique<FakeBackend>(&calls);
        FakeBackend& backend = *owned;
        HostInput input(std::move(owned));
        const int before = injection_activity().armed;
        input.grant_control();
        EXPECT_EQ(injection_activity().armed, before + 1);
        EXPECT_TRUE(xtest_input_is_ours(std::chrono::steady_clock::now() + 1h));
        const auto earliest = std::chrono::steady_clock::now();
        c.disarm(input, backend);
        const auto latest = std::chrono::steady_clock::now();
        const InjectionActivity after = injection_activity();
        EXPECT_EQ(after.armed, before);
        ASSERT_TRUE(after.ever_disarmed);
        EXPECT_GE(after.last_disarmed, earliest);
        EXPECT_LE(after.last_disarmed, latest);
        EXPECT_TRUE(xtest_input_is_ours(after.last_disarmed + kXTestGrace - 1ms));
        EXPECT_FALSE(xtest_input_is_ours(after.last_disarmed + kXTestGrace));
    }
}

}  // namespace
