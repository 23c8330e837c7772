// test-labels: unit
#include "toolkit/method_channel.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "toolkit/binary_messenger.hpp"
#include "toolkit/qt_test_support.hpp"

namespace toolkit {
namespace {

class MethodChannelTest : public ::testing::Test {
protected:
    QApplication& app_ = testing::application();
    MessengerHub hub;
};

TEST_F(MethodChannelTest, EveryAnswerKindArrivesOnceAndNeverInsideTheCall) {
    MethodChannel runner(hub.runner(), "remote.lan_media");
    MethodChannel app(hub.app(), "remote.lan_media");
    std::vector<std::string> handled;
    runner.set_method_call_handler([&](const MethodCall& call, MethodResult result) {
        handled.push_back(call.method);
        if (call.method == "status") {
            result.success(EncodableValue(EncodableMap{{"phase", EncodableValue("idle")}}));
        } else if (call.method == "audioVolume") {
            result.error("lan_media", std::string("Missing LAN argument: requestId"), EncodableValue(7));
        } else if (call.method == "raises") {
            throw std::runtime_error("handler failed");
        } else if (call.method == "later") {
            // Answered after the handler returned.
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [result] { result.success(EncodableValue(true)); },
                Qt::QueuedConnection);
        } else {
            result.not_implemented();
        }
    });

    struct Seen {
        int count = 0;
        MethodReply reply;
    };
    std::map<std::string, Seen> seen;
    bool inside_call = false;
    bool synchronous = false;
    auto call = [&](const char* method, EncodableValue arguments) {
        inside_call = true;
        app.invoke_method(method, std::move(arguments), [&, method](const MethodReply& reply) {
            if (inside_call) synchronous = true;
            seen[method].count += 1;
            seen[method].reply = reply;
        });
        inside_call = false;
    };
    call("status", {});
    call("audioVolume", EncodableValue(EncodableMap{{"percent", EncodableValue(5)}}));
    call("unknownMethod", {});
    call("raises", {});
    call("later", {});
    EXPECT_TRUE(handled.empty()) << "delivered inside invoke_method";

    ASSERT_TRUE(testing::run_until([&] { return seen.size() == 5; }));
    testing::drain_events();
    EXPECT_FALSE(synchronous);
    for (const auto& [method, entry] : seen) EXPECT_EQ(entry.count, 1) << method;

    EXPECT_EQ(seen["status"].reply.kind, ReplyKind::success);
    EXPECT_EQ(seen["status"].reply.value.get<EncodableMap>().at("phase").get<std::string>(), "idle");
    const MethodReply& error = seen["audioVolume"].reply;
    EXPECT_EQ(error.kind, ReplyKind::error);
    EXPECT_EQ(error.code, "lan_media");
    EXPECT_EQ(error.message, std::optional<std::string>("Missing LAN argument: requestId"));
    EXPECT_EQ(error.details, EncodableValue(7));
    EXPECT_EQ(seen["unknownMethod"].reply.kind, ReplyKind::not_implemented);
    EXPECT_EQ(seen["raises"].reply.kind, ReplyKind::error);
    EXPECT_EQ(seen["raises"].reply.message, std::optional<std::string>("handler failed"));
    EXPECT_EQ(seen["later"].reply.kind, ReplyKind::success);
    EXPECT_EQ(handled, (std::vector<std::string>{"status", "audioVolume", "unknownMethod", "raises", "later"}));
}

TEST_F(MethodChannelTest, RunnerCallsReachTheAppAndMissingHandlersAnswerNotImplemented) {
    MethodChannel runner(hub.runner(), "zerav.desktop");
    MethodChannel app(hub.app(), "zerav.desktop");
    std::optional<bool> visible;
    app.set_method_call_handler([&](const MethodCall& call, MethodResult result) {
        if (call.method == "visibility") visible = call.arguments.get<bool>();
        result.success();
    });
    std::vector<MethodReply> replies;
    runner.invoke_method("visibility", EncodableValue(false),
                         [&](const MethodReply& reply) { replies.push_back(reply); });
    // No handler on the runner's side of this name: not implemented.
    MethodChannel orphan(hub.app(), "remote.local_media");
    orphan.invoke_method("start", {}, [&](const MethodReply& reply) { replies.push_back(reply); });

    ASSERT_TRUE(testing::run_until([&] { return replies.size() == 2; }));
    EXPECT_EQ(visible, std::optional<bool>(false));
    EXPECT_EQ(replies[0].kind, ReplyKind::success);
    EXPECT_TRUE(replies[0].value.is_null());
    EXPECT_EQ(replies[1].kind, ReplyKind::not_implemented);

    // Removing the handler turns later calls into not implemented.
    app.set_method_call_handler({});
    runner.invoke_method("visibility", EncodableValue(true),
                         [&](const MethodReply& reply) { replies.push_back(reply); });
    ASSERT_TRUE(testing::run_until([&] { return replies.size() == 3; }));
    EXPECT_EQ(replies[2].kind, ReplyKind::not_implemented);
    EXPECT_EQ(visible, std::optional<bool>(false));
}

TEST_F(MethodChannelTest, ResultAnswersOnlyOnceAndAnUnansweredResultAnswersNotImplemented) {
    MethodChannel runner(hub.runner(), "c");
    MethodChannel app(hub.app(), "c");
    bool second_refused = false;
    runner.set_method_call_handler([&](const MethodCall& call, MethodResult result) {
        if (call.method == "twice") {
            result.success(EncodableValue(1));
            try {
                result.success(EncodableValue(2));
            } catch (const std::logic_error&) {
                second_refused = true;
            }
        }
        // "dropped": the result goes out of scope unanswered.
    });
    std::vector<MethodReply> replies;
    app.invoke_method("twice", {}, [&](const MethodReply& reply) { replies.push_back(reply); });
    app.invoke_method("dropped", {}, [&](const MethodReply& reply) { replies.push_back(reply); });
    ASSERT_TRUE(testing::run_until([&] { return replies.size() == 2; }));
    testing::drain_events();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_TRUE(second_refused);
    EXPECT_EQ(replies[0].value, EncodableValue(1));
    EXPECT_EQ(replies[1].kind, ReplyKind::not_implemented);
}

TEST_F(MethodChannelTest, CallsFromAnotherThreadAreHandledOnTheHubThread) {
    MethodChannel runner(hub.runner(), "c");
    MethodChannel app(hub.app(), "c");
    const auto hub_thread = std::this_thread::get_id();
    std::thread::id handler_thread, reply_thread;
    runner.set_method_call_handler([&](const MethodCall&, MethodResult result) {
        handler_thread = std::this_thread::get_id();
        result.success();
    });
    bool replied = false;
    std::thread sender([&] {
        app.invoke_method("ping", {}, [&](const MethodReply&) {
            reply_thread = std::this_thread::get_id();
            replied = true;
        });
    });
    sender.join();
    ASSERT_TRUE(testing::run_until([&] { return replied; }));
    EXPECT_EQ(handler_thread, hub_thread);
    EXPECT_EQ(reply_thread, hub_thread);
}

TEST_F(MethodChannelTest, MalformedCallBytesAnswerAnError) {
    MethodChannel runner(hub.runner(), "c");
    bool handler_ran = false;
    runner.set_method_call_handler([&](const MethodCall&, MethodResult result) {
        handler_ran = true;
        result.success();
    });
    std::optional<MethodReply> reply;
    hub.app().send("c", MessageBytes{9, 0, 0, 0, 'x'},
                   [&](std::span<const std::uint8_t> bytes) { reply = StandardCodec::decode_reply(bytes); });
    ASSERT_TRUE(testing::run_until([&] { return reply.has_value(); }));
    EXPECT_FALSE(handler_ran);
    EXPECT_EQ(reply->kind, ReplyKind::error);
    EXPECT_EQ(reply->code, "codec");
}

TEST_F(MethodChannelTest, DeliveriesQueuedForADestroyedHubAreDropped) {
    int replies = 0;
    {
        MessengerHub local;
        MethodChannel runner(local.runner(), "c");
        MethodChannel app(local.app(), "c");
        runner.set_method_call_handler([](const MethodCall&, MethodResult result) { result.success(); });
        app.invoke_method("ping", {}, [&](const MethodReply&) { ++replies; });
    }
    testing::drain_events();
    EXPECT_EQ(replies, 0);
}

}  // namespace
}  // namespace toolkit
