// test-labels: unit
#include "remote/lan/clipboard_channel.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "remote/lan/codec_test_support.hpp"

#include <deque>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/common/bytes.hpp"
#include "testing/error_text.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace remote::lan;
using remote::Bytes32;
using Bytes = std::vector<std::uint8_t>;

using remote::lan::testing::binding_of;

// One side: its channel plus what it sent and received.
struct Side {
    explicit Side(bool host, const Bytes32& binding)
        : channel(host, binding,
                  ClipboardCallbacks{[this](Bytes b) { outbox.push_back(std::move(b)); },
                                     [this](std::string t) { texts.push_back(std::move(t)); },
                                     [this] { ++send_allowed; }}) {}
    std::deque<Bytes> outbox;
    std::vector<std::string> texts;
    int send_allowed = 0;
    ClipboardChannel channel;
};

// A host and a viewer joined by two queues that the test delivers by hand, so
// messages can be kept in flight.
struct Pair {
    Bytes32 binding = binding_of(0xC1);
    Side host{true, binding};
    Side viewer{false, binding};

    static void deliver(Side& from, Side& to) {
        while (!from.outbox.empty()) {
            Bytes m = std::move(from.outbox.front());
            from.outbox.pop_front();
            to.channel.receive(m);
        }
    }
    void settle() {
        while (!host.outbox.empty() || !viewer.outbox.empty()) {
            deliver(host, viewer);
            deliver(viewer, host);
        }
    }
};

// A message as the given side would write it next, for hand-made refusals.
Bytes message(const Bytes32& binding, std::uint8_t kind, std::uint8_t flags, std::uint32_t epoch,
              std::uint32_t sequence, const std::string& text = {}) {
    Bytes out;
    remote::ByteWriter writer(out);
    writer.text("ZCL1");
    writer.u8(kind);
    writer.u8(flags);
    writer.bytes(binding);
    writer.u32_le(epoch);
    writer.u32_le(sequence);
    writer.text(text);
    return out;
}

TEST(ClipboardChannel, GrantedDirectionsAreHonoured) {
    struct Case {
        bool host_send, host_receive, viewer_send, viewer_receive;
        bool host_to_viewer, viewer_to_host;
    } cases[] = {
        {true, true, false, true, true, false}, {true, true, true, false, false, true},
        {true, true, true, true, true, true},   {false, true, true, true, false, true},
        {true, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        Pair p;
        p.viewer.channel.set_policy(false, c.viewer_send, c.viewer_receive);
        EXPECT_TRUE(p.viewer.outbox.empty());  // no grant yet: nothing to acknowledge
        p.host.channel.set_policy(true, c.host_send, c.host_receive);
        p.settle();
        EXPECT_EQ(p.host.channel.can_send(), c.host_to_viewer);
        EXPECT_EQ(p.viewer.channel.can_receive(), c.host_to_viewer);
        EXPECT_EQ(p.viewer.channel.can_send(), c.viewer_to_host);
        EXPECT_EQ(p.host.channel.can_receive(), c.viewer_to_host);
        EXPECT_EQ(p.host.send_allowed, c.host_to_viewer ? 1 : 0);
        EXPECT_EQ(p.viewer.send_allowed, c.viewer_to_host ? 1 : 0);

        p.host.channel.send_text("from host");
        p.viewer.channel.send_text("from viewer");
        EXPECT_EQ(p.host.outbox.size(), c.host_to_viewer ? 1u : 0u);
        EXPECT_EQ(p.viewer.outbox.size(), c.viewer_to_host ? 1u : 0u);
        p.settle();
        EXPECT_EQ(p.viewer.texts,
                  c.host_to_viewer ? std::vector<std::string>{"from host"} : std::vector<std::string>{});
        EXPECT_EQ(p.host.texts,
                  c.viewer_to_host ? std::vector<std::string>{"from viewer"} : std::vector<std::string>{});
    }
}

TEST(ClipboardChannel, NothingFlowsUntilAcknowledged) {
    Pair p;
    p.viewer.channel.set_policy(false, true, true);
    p.host.channel.set_policy(true, true, true);
    EXPECT_FALSE(p.host.channel.can_send());
    p.host.channel.send_text("early");
    EXPECT_EQ(p.host.outbox.size(), 1u);  // only the grant
    Pair::deliver(p.host, p.viewer);
    EXPECT_TRUE(p.viewer.channel.can_send());
    EXPECT_FALSE(p.host.channel.can_send());
    Pair::deliver(p.viewer, p.host);
    EXPECT_TRUE(p.host.channel.can_send());
    // The same policy again changes nothing and sends nothing.
    p.host.channel.set_policy(true, true, true);
    EXPECT_TRUE(p.host.outbox.empty());
    EXPECT_EQ(p.host.channel.epoch(), 1u);
}

TEST(ClipboardChannel, WithdrawnGrantDropsTextInFlight) {
    Pair p;
    p.viewer.channel.set_policy(false, true, true);
    p.host.channel.set_policy(true, true, true);
    p.settle();
    p.viewer.channel.send_text("sent under epoch 1");
    ASSERT_EQ(p.viewer.outbox.size(), 1u);
    p.host.channel.set_policy(false, true, true);  // epoch 2, withdrawn
    EXPECT_EQ(p.host.channel.epoch(), 2u);
    Pair::deliver(p.viewer, p.host);  // the text of epoch 1 arrives now
    EXPECT_TRUE(p.host.texts.empty());
    p.settle();
    EXPECT_FALSE(p.viewer.channel.can_send());
    EXPECT_FALSE(p.host.channel.can_receive());

    // Granted again (epoch 3): texts flow again; a text still carrying an older
    // epoch is dropped without ending anything.
    p.host.channel.set_policy(true, true, true);
    p.settle();
    EXPECT_EQ(p.viewer.send_allowed, 2);
    p.viewer.channel.send_text("fresh");
    p.settle();
    EXPECT_EQ(p.host.texts, std::vector<std::string>{"fresh"});
}

TEST(ClipboardChannel, StaleAcknowledgementIsIgnored) {
    Pair p;
    p.viewer.channel.set_policy(false, true, true);
    p.host.channel.set_policy(true, true, true);
    Pair::deliver(p.host, p.viewer);               // viewer acknowledges epoch 1; keep it in flight
    p.host.channel.set_policy(true, true, false);  // epoch 2
    Pair::deliver(p.viewer, p.host);               // acknowledgement of epoch 1 arrives
    EXPECT_FALSE(p.host.channel.handshake());
    EXPECT_FALSE(p.host.channel.can_send());
    p.settle();
    EXPECT_TRUE(p.host.channel.handshake());
    EXPECT_TRUE(p.host.channel.can_send());
}

TEST(ClipboardChannel, TextSizeLimits) {
    Pair p;
    p.viewer.channel.set_policy(false, true, true);
    p.host.channel.set_policy(true, true, true);
    p.settle();

    const std::string largest(kMaxClipboardText, 'a');
    p.host.channel.send_text(largest);
    p.settle();
    ASSERT_EQ(p.viewer.texts.size(), 1u);
    EXPECT_EQ(p.viewer.texts[0], largest);

    EXPECT_THAT([&] { p.host.channel.send_text(largest + "a"); },
                ThrowsMessage<std::invalid_argument>(StrEq(kClipboardInvalidLocalText)));
    // One byte more on the wire is past the largest message.
    Bytes too_long = message(p.binding, kClipboardText, 0, 1, 3, largest + "a");
    EXPECT_THAT([&] { p.viewer.channel.receive(too_long); },
                ThrowsMessage<std::invalid_argument>(StrEq(kClipboardInvalidBindingText)));

    // An empty text is passed on as an empty text.
    p.host.channel.send_text("");
    p.settle();
    ASSERT_EQ(p.viewer.texts.size(), 2u);
    EXPECT_EQ(p.viewer.texts[1], "");
}

TEST(ClipboardChannel, LocalTextRules) {
    Pair p;
    for (const std::string& bad : {std::string("a\0b", 3), std::string("\xC3\x28"), std::string("\xED\xA0\x80")}) {
        EXPECT_THAT([&] { p.host.channel.send_text(bad); },
                    ThrowsMessage<std::invalid_argument>(StrEq(kClipboardInvalidLocalText)));
    }
    EXPECT_NO_THROW(p.host.channel.send_text("not yet allowed"));
    EXPECT_TRUE(p.host.outbox.empty());
}

TEST(ClipboardChannel, ReceiveRefusals) {
    const Bytes32 binding = binding_of(0xC1);
    // A viewer that has accepted grant epoch 1 (sequence 1 received).
    auto viewer_after_grant = [&](Side& v) { v.channel.receive(message(binding, kClipboardGrant, 7, 1, 1)); };
    // A host that announced epoch 1.
    auto host_after_grant = [&](Side& h) { h.channel.set_policy(true, true, true); };

    struct Case {
        const char* name;
        bool host;
        Bytes bytes;
        std::string_view error;
    } cases[] = {
        {"header too short", false, Bytes(45, 0), kClipboardInvalidBindingText},
        {"wrong binding", false, message(binding_of(0xC2), kClipboardGrant, 7, 2, 2), kClipboardInvalidBindingText},
        {"sequence gap", false, message(binding, kClipboardGrant, 7, 2, 3), kClipboardInvalidSequenceText},
        {"sequence repeat", false, message(binding, kClipboardGrant, 7, 2, 1), kClipboardInvalidSequenceText},
        {"grant same epoch", false, message(binding, kClipboardGrant, 7, 1, 2), kClipboardInvalidGrantText},
        {"grant flags 8", false, message(binding, kClipboardGrant, 8, 2, 2), kClipboardInvalidGrantText},
        {"grant with text", false, message(binding, kClipboardGrant, 7, 2, 2, "x"), kClipboardInvalidGrantText},
        {"grant to host", true, message(binding, kClipboardGrant, 7, 2, 1), kClipboardInvalidGrantText},
        {"ack to viewer", false, message(binding, kClipboardAcknowledgement, 3, 1, 2),
         kClipboardInvalidAcknowledgementText},
        {"ack future epoch", true, message(binding, kClipboardAcknowledgement, 3, 2, 1),
         kClipboardInvalidAcknowledgementText},
        {"ack epoch 0", true, message(binding, kClipboardAcknowledgement, 3, 0, 1),
         kClipboardInvalidAcknowledgementText},
        {"ack flags 4", true, message(binding, kClipboardAcknowledgement, 4, 1, 1),
         kClipboardInvalidAcknowledgementText},
        {"ack with text", true, message(binding, kClipboardAcknowledgement, 3, 1, 1, "x"),
         kClipboardInvalidAcknowledgementText},
        {"text future epoch", false, message(binding, kClipboardText, 0, 2, 2, "x"), kClipboardInvalidTextEpochText},
        {"text epoch 0", false, message(binding, kClipboardText, 0, 0, 2, "x"), kClipboardInvalidTextEpochText},
        {"text flags", false, message(binding, kClipboardText, 1, 1, 2, "x"), kClipboardInvalidTextEpochText},
        {"text with NUL", false, message(binding, kClipboardText, 0, 1, 2, std::string("a\0", 2)),
         kClipboardInvalidUtf8Text},
        {"text bad UTF-8", false, message(binding, kClipboardText, 0, 1, 2, "\xFF"), kClipboardInvalidUtf8Text},
        {"kind 4", false, message(binding, 4, 0, 1, 2), kClipboardUnknownMessageText},
        {"kind 0", true, message(binding, 0, 0, 1, 1), kClipboardUnknownMessageText},
    };
    for (const Case& c : cases) {
        Side side(c.host, binding);
        if (c.host) {
            host_after_grant(side);
        } else {
            viewer_after_grant(side);
        }
        EXPECT_EQ(test_support::error_of<std::invalid_argument>([&] { side.channel.receive(c.bytes); }), c.error)
            << c.name;
        EXPECT_TRUE(side.texts.empty()) << c.name;
    }
}

TEST(ClipboardChannel, ViewerAcknowledgesPreferenceChangesInTheSameEpoch) {
    Pair p;
    p.viewer.channel.set_policy(false, false, true);
    p.host.channel.set_policy(true, true, true);
    p.settle();
    EXPECT_FALSE(p.host.channel.can_receive());
    p.viewer.channel.set_policy(true /* ignored on the viewer */, true, true);
    EXPECT_EQ(p.viewer.send_allowed, 1);
    p.settle();
    EXPECT_EQ(p.viewer.channel.epoch(), 1u);
    EXPECT_TRUE(p.host.channel.can_receive());
    // The viewer's grant flag comes only from the host.
    Pair q;
    q.viewer.channel.set_policy(true, true, true);
    EXPECT_FALSE(q.viewer.channel.enabled());
}

}  // namespace
