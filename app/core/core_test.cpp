// test-labels: unit
// The asynchronous service layer, the channel client, timers, change
// notification, and the JSON, value and text helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/core/change_notifier.hpp"
#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/edit_chain.hpp"
#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "app/testing/test_support.hpp"
#include "app/core/text.hpp"
#include "remote/identity/profile_file.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeRunner;
using testing::run_until;
using testing::runTask;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr char kLan[] = "remote.lan_media";

// Marks its own destruction: a frame that was destroyed destroyed it.
struct Sentinel {
    std::shared_ptr<bool> destroyed;
    ~Sentinel() { *destroyed = true; }
};

class AppCoreTest : public ::testing::Test {
protected:
    AppCoreTest() { testing::application(); }
};

TEST_F(AppCoreTest, AChannelReplyResumesAfterTheInvokingCallReturned) {
    FakeRunner runner;
    runner.handle(kLan, "status", [](const EncodableValue& arguments, toolkit::MethodResult result) {
        // Answered at once, inside the handler.
        result.success(EncodableValue(EncodableMap{{"echo", arguments}}));
    });
    ChannelClient client(runner.appMessenger(), kLan);
    std::optional<EncodableValue> reply;
    TaskScope scope;
    scope.start([](ChannelClient& channel, std::optional<EncodableValue>& out) -> Task<void> {
        out = co_await channel.invoke("status", EncodableValue(7));
    }(client, reply));
    EXPECT_FALSE(reply.has_value());
    ASSERT_TRUE(run_until([&] { return reply.has_value(); }));
    EXPECT_EQ(*reply, EncodableValue(EncodableMap{{"echo", EncodableValue(7)}}));

    // A completion settled before the step waits still resumes from the loop.
    bool after = false;
    scope.start([](bool& flag) -> Task<void> {
        co_await yieldToEventLoop();
        flag = true;
    }(after));
    EXPECT_FALSE(after);
    ASSERT_TRUE(run_until([&] { return after; }));
}

TEST_F(AppCoreTest, ChannelAnswersBecomeOrdinaryFailuresWithTheirTexts) {
    FakeRunner runner;
    runner.handle(kLan, "withMessage", [](const EncodableValue&, toolkit::MethodResult result) {
        result.error("lan_media", std::string("Missing LAN argument: code"));
    });
    runner.handle(kLan, "withoutMessage",
                  [](const EncodableValue&, toolkit::MethodResult result) { result.error("lan_media"); });
    runner.handle(kLan, "emptyMessage",
                  [](const EncodableValue&, toolkit::MethodResult result) { result.error("c", std::string()); });
    runner.handle(kLan, "raises", [](const EncodableValue&, toolkit::MethodResult) -> void {
        throw std::runtime_error("bad variant access");
    });
    ChannelClient client(runner.appMessenger(), kLan);

    struct Case {
        const char* method;
        std::string text;
        bool notImplemented;
    };
    const std::vector<Case> cases = {
        {"withMessage", "Missing LAN argument: code", false},
        {"withoutMessage", "lan_media", false},
        {"emptyMessage", "", false},
        {"raises", "bad variant access", false},
        {"absent", "No implementation found for method absent on channel remote.lan_media", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        try {
            runTask(client.invoke(c.method));
            ADD_FAILURE() << "no failure";
        } catch (const std::exception& failure) {
            EXPECT_TRUE(isOrdinary(failure));
            EXPECT_EQ(failureText(failure), c.text);
            EXPECT_EQ(dynamic_cast<const NotImplementedFailure*>(&failure) != nullptr, c.notImplemented);
        }
    }
}

TEST_F(AppCoreTest, FailureKindsAreOrdinaryAndOtherExceptionsAreNot) {
    EXPECT_TRUE(isOrdinary(FormatFailure("x")));
    EXPECT_TRUE(isOrdinary(StateFailure("x")));
    EXPECT_TRUE(isOrdinary(NetworkFailure("x")));
    EXPECT_TRUE(isOrdinary(SocketFailure("x")));
    EXPECT_TRUE(isOrdinary(TimeoutFailure("x")));
    EXPECT_TRUE(isOrdinary(remote::identity::FileError(remote::identity::file_step::kOpen, 21)));
    EXPECT_FALSE(isOrdinary(std::logic_error("x")));
    EXPECT_FALSE(isOrdinary(toolkit::BadVariantAccess()));
    EXPECT_FALSE(isOrdinary(std::out_of_range("x")));
}

// A service with its own steps: destroying it must destroy what waits.
struct Service {
    explicit Service(toolkit::BinaryMessenger& messenger) : client(messenger, kLan) {}
    ChannelClient client;
    TaskScope steps;
    int resumed = 0;  // written after each wait: a resumed dead service is a use after free
};

TEST_F(AppCoreTest, ADestroyedServiceIsNeverResumed) {
    FakeRunner runner;
    std::vector<toolkit::MethodResult> held;
    runner.handle(kLan, "later", [&](const EncodableValue&, toolkit::MethodResult result) { held.push_back(result); });
    runner.handle(kLan, "now",
                  [](const EncodableValue&, toolkit::MethodResult result) { result.success(EncodableValue(1)); });
    FakeClock clock;

    enum class Wait { reply, timer, laterAnswer };
    for (Wait wait : {Wait::reply, Wait::timer, Wait::laterAnswer}) {
        SCOPED_TRACE(static_cast<int>(wait));
        auto destroyed = std::make_shared<bool>(false);
        auto service = std::make_unique<Service>(runner.appMessenger());
        service->steps.start([](Service& self, Clock& time, Wait kind, std::shared_ptr<bool> flag) -> Task<void> {
            Sentinel sentinel{std::move(flag)};
            if (kind == Wait::timer) {
                co_await delay(time, 1s);
            } else {
                co_await self.client.invoke(kind == Wait::reply ? "now" : "later");
            }
            ++self.resumed;
        }(*service, clock, wait, destroyed));
        if (wait == Wait::laterAnswer) {
            ASSERT_TRUE(run_until([&] { return !held.empty(); }));
        }
        service.reset();
        EXPECT_TRUE(*destroyed);
        // The reply, the timer and the late answer arrive at a dead guard.
        clock.advance(2s);
        for (auto& result : held) result.success(EncodableValue(2));
        held.clear();
        testing::drain_events();
        EXPECT_EQ(clock.activeTimers(), 0u);
    }
}

TEST_F(AppCoreTest, AServiceDestroyedByItsOwnStepEndsCleanly) {
    FakeRunner runner;
    runner.handle(kLan, "now",
                  [](const EncodableValue&, toolkit::MethodResult result) { result.success(EncodableValue(1)); });
    auto service = std::make_unique<Service>(runner.appMessenger());
    auto destroyed = std::make_shared<bool>(false);
    service->steps.start([](Service& self, std::unique_ptr<Service>& owner, std::shared_ptr<bool> flag) -> Task<void> {
        Sentinel sentinel{std::move(flag)};
        co_await self.client.invoke("now");
        owner.reset();  // the step's owner goes away while the step runs
        co_await yieldToEventLoop();
        ADD_FAILURE() << "resumed after its owner was destroyed";
    }(*service, service, destroyed));
    ASSERT_TRUE(run_until([&] { return *destroyed; }));
    EXPECT_EQ(service, nullptr);
    testing::drain_events();
}

TEST_F(AppCoreTest, AFireAndForgetFailureReachesTheSinkAndAFaultPropagates) {
    std::vector<std::string> sunk;
    TaskScope scope([&](const std::exception& failure) { sunk.push_back(failureText(failure)); });
    scope.start([]() -> Task<void> {
        co_await yieldToEventLoop();
        throw TimeoutFailure("시간 초과");
    }());
    scope.start([]() -> Task<void> {
        co_await yieldToEventLoop();
        throw remote::identity::FileError(remote::identity::file_step::kOpen, 21);
    }());
    ASSERT_TRUE(run_until([&] { return sunk.size() == 2; }));
    EXPECT_EQ(sunk, (std::vector<std::string>{"시간 초과", "Open identity/history file failed (errno 21)"}));
    EXPECT_EQ(scope.running(), 0u);

    // A programming fault is not an ordinary failure: it is not caught.
    EXPECT_THROW(scope.start([]() -> Task<void> {
        throw std::logic_error("fault");
        co_return;
    }()),
                 std::logic_error);
    EXPECT_EQ(sunk.size(), 2u);

    // A sink that destroys the scope that reported.
    std::unique_ptr<TaskScope> owned;
    owned = std::make_unique<TaskScope>([&](const std::exception&) { owned.reset(); });
    owned->start([]() -> Task<void> {
        co_await yieldToEventLoop();
        throw StateFailure("x");
    }());
    ASSERT_TRUE(run_until([&] { return owned == nullptr; }));
}

TEST_F(AppCoreTest, NestedTasksPassValuesAndFailuresUp) {
    auto inner = [](int value) -> Task<int> {
        co_await yieldToEventLoop();
        if (value < 0) throw FormatFailure("negative");
        co_return value * 2;
    };
    auto outer = [&]() -> Task<int> {
        int sum = 0;
        for (int i = 1; i <= 100; ++i) sum += co_await inner(i);
        try {
            co_await inner(-1);
        } catch (const FormatFailure&) {
            sum += 1;
        }
        co_return sum;
    };
    EXPECT_EQ(runTask(outer()), 10101);
}

TEST_F(AppCoreTest, FakeTimersFireInOrderAndStopWhenDestroyed) {
    FakeClock clock;
    std::vector<std::string> fired;
    std::unique_ptr<Timer> poll = clock.periodic(250ms, [&] { fired.push_back("poll"); });
    std::unique_ptr<Timer> once = clock.singleShot(600ms, [&] { fired.push_back("once"); });
    std::unique_ptr<Timer> self;
    self = clock.periodic(400ms, [&] {
        fired.push_back("self");
        self.reset();  // destroyed inside its own callback
    });
    const auto start = clock.steadyNow();
    const auto startUtc = clock.utcNow();
    clock.advance(1000ms);
    EXPECT_EQ(fired, (std::vector<std::string>{"poll", "self", "poll", "once", "poll", "poll"}));
    EXPECT_EQ(clock.steadyNow() - start, 1000ms);
    EXPECT_EQ(clock.utcNow() - startUtc, 1000ms);
    poll.reset();
    fired.clear();
    clock.advance(1000ms);
    EXPECT_TRUE(fired.empty());

    // delay() resumes only after the time passed, from the event loop.
    bool done = false;
    TaskScope scope;
    scope.start([](Clock& time, bool& flag) -> Task<void> {
        co_await delay(time, 2s);
        flag = true;
    }(clock, done));
    clock.advance(1999ms);
    testing::drain_events();
    EXPECT_FALSE(done);
    clock.advance(1ms);
    EXPECT_FALSE(done);
    ASSERT_TRUE(run_until([&] { return done; }));
}

TEST_F(AppCoreTest, SystemTimersFireFromTheEventLoop) {
    Clock& clock = Clock::system();
    int ticks = 0;
    std::unique_ptr<Timer> periodic;
    periodic = clock.periodic(1ms, [&] {
        if (++ticks == 3) periodic.reset();
    });
    bool once = false;
    std::unique_ptr<Timer> single = clock.singleShot(0ms, [&] { once = true; });
    EXPECT_FALSE(once);
    ASSERT_TRUE(run_until([&] { return once && periodic == nullptr; }));
    testing::drain_events();
    EXPECT_EQ(ticks, 3);
    EXPECT_LE(clock.utcNow() - std::chrono::system_clock::now(), 1s);
}

TEST_F(AppCoreTest, AListenerRemovedDuringANotificationIsNotCalledAfter) {
    ChangeNotifier notifier;
    std::vector<std::string> calls;
    int second = 0;
    int added = 0;
    notifier.addListener([&] {
        calls.push_back("first");
        notifier.removeListener(second);
        added = notifier.addListener([&] { calls.push_back("added"); });
    });
    second = notifier.addListener([&] { calls.push_back("second"); });
    notifier.notifyListeners();
    EXPECT_EQ(calls, (std::vector<std::string>{"first"}));
    notifier.removeListener(1);
    calls.clear();
    notifier.notifyListeners();
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
    notifier.removeListener(added);
    EXPECT_FALSE(notifier.hasListeners());

    // A listener that destroys the notifier ends the notification.
    auto owned = std::make_unique<ChangeNotifier>();
    owned->addListener([&] { owned.reset(); });
    owned->addListener([&] { calls.push_back("late"); });
    owned->notifyListeners();
    EXPECT_EQ(owned, nullptr);
    EXPECT_EQ(calls, (std::vector<std::string>{"added"}));
}

TEST_F(AppCoreTest, ASubscriptionRemovesItsListenerAndMayOutliveTheNotifier) {
    int calls = 0;
    auto notifier = std::make_unique<ChangeNotifier>();
    {
        ChangeNotifier::Subscription gone = notifier->subscribe([&] { ++calls; });
        notifier->notifyListeners();
    }
    notifier->notifyListeners();
    EXPECT_EQ(calls, 1);
    EXPECT_FALSE(notifier->hasListeners());
    // Destroyed after its notifier (under the sanitizers: no use after free).
    ChangeNotifier::Subscription outliving = notifier->subscribe([&] { ++calls; });
    ChangeNotifier::Subscription moved = std::move(outliving);
    notifier->notifyListeners();
    EXPECT_EQ(calls, 2);
    notifier.reset();
}

TEST_F(AppCoreTest, EditsOfAChainRunOneAfterAnotherWhateverTheirOutcome) {
    EditChain chain;
    std::vector<std::string> log;
    auto edit = [](EditChain& edits, std::vector<std::string>& out, std::string name, bool fail) -> Task<void> {
        auto turn = co_await edits.turn();
        out.push_back(name + " starts");
        co_await yieldToEventLoop();  // another edit would interleave here
        out.push_back(name + " ends");
        if (fail) throw StateFailure(name);
    };
    std::vector<std::string> failures;
    TaskScope scope([&](const std::exception& failure) { failures.push_back(failureText(failure)); });
    scope.start(edit(chain, log, "a", true));
    auto dropped = std::make_unique<TaskScope>();
    dropped->start(edit(chain, log, "dropped", false));
    scope.start(edit(chain, log, "b", false));
    auto granted = std::make_unique<TaskScope>();
    granted->start(edit(chain, log, "granted", false));
    scope.start(edit(chain, log, "c", false));
    dropped.reset();  // leaves the queue while it waits
    ASSERT_TRUE(run_until([&] { return log.size() == 4; }));
    // "granted" now has the turn but has not resumed yet: destroying it passes the turn on.
    granted.reset();
    ASSERT_TRUE(run_until([&] { return !chain.busy(); }));
    EXPECT_EQ(log, (std::vector<std::string>{"a starts", "a ends", "b starts", "b ends", "c starts", "c ends"}));
    EXPECT_EQ(failures, std::vector<std::string>{"a"});
}

// ---- values between the channel and JSON ----

std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(AppValueTest, ValuesCrossJsonByTheChannelsKinds) {
    struct Case {
        EncodableValue value;
        std::string json;
        EncodableValue back;  // what the JSON reads back as
    };
    const auto int64 = [](long long v) { return EncodableValue(v); };
    const std::vector<Case> cases = {
        {EncodableValue(2147483647), "2147483647", EncodableValue(2147483647)},
        {int64(2147483647), "2147483647", EncodableValue(2147483647)},
        {int64(2147483648LL), "2147483648", int64(2147483648LL)},
        {EncodableValue(-2147483647 - 1), "-2147483648", EncodableValue(-2147483647 - 1)},
        {int64(-2147483649LL), "-2147483649", int64(-2147483649LL)},
        {int64(std::numeric_limits<std::int64_t>::max()), "9223372036854775807",
         int64(std::numeric_limits<std::int64_t>::max())},
        {int64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808",
         int64(std::numeric_limits<std::int64_t>::min())},
        {EncodableValue(1280.0), "1280.0", EncodableValue(1280.0)},
        {EncodableValue(-0.5), "-0.5", EncodableValue(-0.5)},
        {EncodableValue(), "null", EncodableValue()},
        {EncodableValue(true), "true", EncodableValue(true)},
        {EncodableValue("한글 \"q\"\n"), "\"한글 \\\"q\\\"\\n\"", EncodableValue("한글 \"q\"\n")},
        {EncodableValue(EncodableMap{{"b", EncodableValue(EncodableList{EncodableValue(1), EncodableValue(2.5)})},
                                     {"a", EncodableValue(EncodableMap{{"c", EncodableValue()}})}}),
         R"({"a":{"c":null},"b":[1,2.5]})",
         EncodableValue(EncodableMap{{"a", EncodableValue(EncodableMap{{"c", EncodableValue()}})},
                                     {"b", EncodableValue(EncodableList{EncodableValue(1), EncodableValue(2.5)})}})},
        {EncodableValue(EncodableValue::Bytes{0, 255, 7}), R"({"bytes":[0,255,7],"subtype":null})",
         EncodableValue(EncodableValue::Bytes{0, 255, 7})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const Json json = toJson(c.value);
        EXPECT_EQ(dumpJson(json), c.json);
        EXPECT_EQ(fromJson(json), c.back);
        const EncodableValue parsed = fromJson(parseJson(dumpJson(json)));
        if (!c.back.is<EncodableValue::Bytes>()) {
            EXPECT_EQ(parsed, c.back);
            EXPECT_EQ(parsed.kind(), c.back.kind());
        }
    }
    // Kinds survive: an int64 that fits comes back as int32, a whole double as a double.
    EXPECT_TRUE(fromJson(parseJson("5")).is<std::int32_t>());
    EXPECT_TRUE(fromJson(parseJson("5.0")).is<double>());
    EXPECT_TRUE(fromJson(parseJson("2147483648")).is<std::int64_t>());
    EXPECT_TRUE(fromJson(parseJson("-2147483649")).is<std::int64_t>());
}

TEST(AppValueTest, NestingIsLimitedWhileParsing) {
    EXPECT_NO_THROW(parseJson(nested(64)));
    EXPECT_NO_THROW(fromJson(parseJson(nested(64))));
    EXPECT_NO_THROW(dumpJson(parseJson(nested(64))));
    const std::string deepObject = [] {
        std::string text;
        for (int i = 0; i < 65; ++i) text += "{\"k\":";
        text += "1";
        for (int i = 0; i < 65; ++i) text += "}";
        return text;
    }();
    for (const std::string& text : {nested(65), deepObject, nested(200000)}) {
        try {
            parseJson(text);
            ADD_FAILURE() << "accepted";
        } catch (const FormatFailure& failure) {
            EXPECT_STREQ(failure.what(), kJsonDepthText);
        }
    }
    // A channel value deeper than the limit does not convert.
    EncodableValue deep(EncodableList{});
    for (int i = 0; i < 64; ++i) deep = EncodableValue(EncodableList{deep});
    EXPECT_THROW(toJson(deep), FormatFailure);
}

TEST(AppValueTest, FailuresNeverQuoteTheInputOrEscapeAsTypeErrors) {
    for (const char* text : {"\"SECRETSECRET\" x", "{\"token\":\"SECRETSECRET\"", "\"SECRETSECRET\xff\"",
                             "18446744073709551616SECRETSECRET", "", "[1,]"}) {
        try {
            parseJson(text);
            ADD_FAILURE() << "accepted " << text;
        } catch (const FormatFailure& failure) {
            EXPECT_STREQ(failure.what(), kJsonSyntaxText);
        }
    }
    EXPECT_THROW(fromJson(parseJson("18446744073709551615")), FormatFailure);
    EXPECT_THROW(toJson(EncodableValue(std::nan(""))), FormatFailure);
    EXPECT_THROW(dumpJson(Json(std::string("\xff"))), FormatFailure);

    // Readers: absent is nullopt, another kind a format failure with the caller's text.
    const EncodableMap map{{"text", EncodableValue("t")}, {"int", EncodableValue(3LL)}, {"flag", EncodableValue(true)}};
    EXPECT_EQ(optionalText(map, "text"), "t");
    EXPECT_EQ(optionalText(map, "none"), std::nullopt);
    EXPECT_EQ(optionalInteger(map, "int"), 3);
    EXPECT_EQ(optionalBool(map, "flag"), true);
    try {
        optionalText(map, "int", "저장 파일이 잘못되었습니다.");
        ADD_FAILURE();
    } catch (const FormatFailure& failure) {
        EXPECT_STREQ(failure.what(), "저장 파일이 잘못되었습니다.");
    }
    EXPECT_THROW(asMap(EncodableValue(EncodableList{})), FormatFailure);
    EXPECT_EQ(textOr(map, "int", "idle"), "idle");
    EXPECT_EQ(integerOr(map, "text", 0), 0);

    const Json object = parseJson(R"({"width":1280.0,"height":720,"name":"n","on":false,"big":18446744073709551615})");
    EXPECT_THROW(jsonOptionalInteger(object, "width"), FormatFailure);
    EXPECT_EQ(jsonOptionalInteger(object, "height"), 720);
    EXPECT_THROW(jsonOptionalInteger(object, "big"), FormatFailure);
    EXPECT_EQ(jsonOptionalText(object, "name"), "n");
    EXPECT_THROW(jsonOptionalText(object, "on"), FormatFailure);
    EXPECT_EQ(jsonOptionalBool(object, "on"), false);
    EXPECT_EQ(jsonOptionalBool(object, "missing"), std::nullopt);
    EXPECT_THROW(jsonObject(parseJson("[]")), FormatFailure);
}

// ---- text ----

TEST(AppTextTest, MeasuresTrimsAndCutsWithoutSplittingPairs) {
    const std::string astral = "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    const std::string hangul = "\xED\x95\x9C";      // U+D55C
    const std::string nbsp = "\xC2\xA0";
    const std::string ideographic = "\xE3\x80\x80";
    const std::string nel = "\xC2\x85";
    struct Case {
        std::string text;
        std::size_t units;
        std::size_t points;
        std::string trimmed;
        bool control;
    };
    const std::vector<Case> cases = {
        {"", 0, 0, "", false},
        {"abc", 3, 3, "abc", false},
        {astral + "a", 3, 2, astral + "a", false},
        {hangul + hangul, 2, 2, hangul + hangul, false},
        {nbsp + ideographic + " x y\t" + nel, 8, 8, "x y", true},
        {ideographic + nbsp, 2, 2, "", false},
        {"a\x7F", 2, 2, "a\x7F", true},
        {"a\xC2\x9F", 2, 2, "a\xC2\x9F", true},
        {"a\xC2\xA1", 2, 2, "a\xC2\xA1", false},
        {"\x1F", 1, 1, "\x1F", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(utf16Length(c.text), c.units);
        EXPECT_EQ(codePointCount(c.text), c.points);
        EXPECT_EQ(trimUnicode(c.text), c.trimmed);
        EXPECT_EQ(hasControlCharacter(c.text), c.control);
    }

    const std::string text = "ab" + astral + "c";  // units: a b hi lo c
    const std::vector<std::pair<std::size_t, std::string>> cuts = {
        {0, ""}, {2, "ab"}, {3, "ab"}, {4, "ab" + astral}, {5, text}, {50, text},
    };
    for (const auto& [units, expected] : cuts) EXPECT_EQ(cutUtf16(text, units), expected) << units;
}

TEST(AppTextTest, IntegersAreWholeDecimalsWithinInt64) {
    const std::vector<std::pair<std::string, std::optional<std::int64_t>>> cases = {
        {"0", 0},
        {"+7", 7},
        {"-7", -7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"++1", std::nullopt},
        {"+-1", std::nullopt},
        {"1.0", std::nullopt},
        {"1e3", std::nullopt},
        {" 1", std::nullopt},
        {"1 ", std::nullopt},
        {"0x1", std::nullopt},
        {"\xEF\xBC\x91", std::nullopt},  // a full-width digit one
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        if (value) {
            EXPECT_EQ(parseInteger(text), *value);
        } else {
            try {
                parseInteger(text);
                ADD_FAILURE() << "accepted";
            } catch (const FormatFailure& failure) {
                EXPECT_EQ(std::string(failure.what()), "잘못된 정수입니다: " + text);
            }
        }
    }
}

}  // namespace
}  // namespace app
