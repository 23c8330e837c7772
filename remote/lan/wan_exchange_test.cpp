// test-labels: unit
#include "remote/lan/wan_exchange.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "remote/lan/lan_signaling.hpp"

namespace {

using namespace remote::lan;
using remote::hex_lower;
using remote::identity::Signature;

template <typename Error, typename Fn>
void expect_error(Fn&& fn, std::string_view text) {
    try {
        fn();
        ADD_FAILURE() << "expected: " << text;
    } catch (const Error& error) {
        EXPECT_EQ(error.what(), std::string(text));
    } catch (const std::exception& error) {
        ADD_FAILURE() << "wrong kind of error: " << error.what() << " (expected " << text << ")";
    }
}

WanExchange::Clock stepping_clock(std::chrono::seconds step) {
    auto readings = std::make_shared<std::atomic<long>>(0);
    return [readings, step] { return std::chrono::steady_clock::time_point{} + step * readings->fetch_add(1); };
}

SignalMessage sample_message(std::uint8_t kind) {
    SignalMessage m;
    m.kind = kind;
    m.session_id.fill(0x21);
    m.nonce.fill(static_cast<std::uint8_t>(0x40 + kind));
    m.width = 1280;
    m.height = 720;
    m.frame_rate = 30;
    m.profile_level_id = 0x42E01F;
    m.session_description = kind == kSignalOffer ? "v=0\r\ns=offer\r\n" : "v=0\r\ns=answer\r\n";
    for (std::size_t i = 0; i < m.public_key.size(); ++i) m.public_key[i] = static_cast<std::uint8_t>(i + kind);
    return m;
}

Signature sample_proof(std::uint8_t seed) {
    Signature proof{};
    for (std::size_t i = 0; i < proof.size(); ++i) proof[i] = static_cast<std::uint8_t>(seed * 31 + i);
    return proof;
}

// Two session threads, each with its own mailbox, and a relay thread that
// plays the app and server: it drains one side and delivers to the other.
TEST(WanExchange, HandshakeThroughTwoMailboxesAndARelay) {
    auto host_box = std::make_shared<WanExchange>();
    auto viewer_box = std::make_shared<WanExchange>();
    std::vector<WanMessage> host_sent, viewer_sent;
    std::jthread relay([&](std::stop_token stop) {
        // Until both sides' three messages (the path reports included) passed.
        while (!stop.stop_requested() && (host_sent.size() < 3 || viewer_sent.size() < 3)) {
            for (auto& m : host_box->drain_outgoing()) {
                host_sent.push_back(m);
                if (m.type != "direct") viewer_box->deliver(m);
            }
            for (auto& m : viewer_box->drain_outgoing()) {
                viewer_sent.push_back(m);
                if (m.type != "direct") host_box->deliver(m);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const SignalMessage offer = sample_message(kSignalOffer);
    const SignalMessage answer = sample_message(kSignalAnswer);
    auto host = std::async(std::launch::async, [&] {
        host_box->send_description(offer);
        SignalMessage got = host_box->receive_description({});
        host_box->send_proof(sample_proof(1));
        Signature proof = host_box->receive_proof({});
        host_box->report_path(true);
        return std::make_pair(got, proof);
    });
    auto viewer = std::async(std::launch::async, [&] {
        SignalMessage got = viewer_box->receive_description({});
        viewer_box->send_description(answer);
        viewer_box->send_proof(sample_proof(2));
        Signature proof = viewer_box->receive_proof({});
        viewer_box->report_path(false);
        return std::make_pair(got, proof);
    });
    const auto [host_got, host_proof] = host.get();
    const auto [viewer_got, viewer_proof] = viewer.get();
    relay.join();

    EXPECT_TRUE(host_got == answer);
    EXPECT_TRUE(viewer_got == offer);
    EXPECT_EQ(host_proof, sample_proof(2));
    EXPECT_EQ(viewer_proof, sample_proof(1));
    ASSERT_EQ(host_sent.size(), 3u);
    EXPECT_EQ(host_sent[0].type, "offer");
    EXPECT_EQ(host_sent[1].type, "proof");
    EXPECT_EQ(host_sent[1].payload, hex_lower(sample_proof(1)));
    EXPECT_EQ(host_sent[1].metadata, "");
    EXPECT_EQ(host_sent[2].type, "direct");
    EXPECT_EQ(host_sent[2].payload, "relay");
    ASSERT_EQ(viewer_sent.size(), 3u);
    EXPECT_EQ(viewer_sent[0].type, "answer");
    EXPECT_EQ(viewer_sent[2].payload, "direct");
}

TEST(WanExchange, DescriptionMetadataLayout) {
    const SignalMessage m = sample_message(kSignalOffer);
    const std::string metadata = wan_description_metadata(m);
    ASSERT_EQ(metadata.size(), 290u);
    EXPECT_EQ(metadata.substr(0, 34),
              "01"
              "00000500"
              "000002d0"
              "0000001e"
              "0042e01f");
    EXPECT_EQ(metadata.substr(34, 64), hex_lower(m.session_id));
    EXPECT_EQ(metadata.substr(162), hex_lower(m.public_key));
}

TEST(WanExchange, DeliverChecksEachMessage) {
    WanExchange box;
    const struct {
        const char* name;
        WanMessage message;
    } refused[] = {
        {"direct", {"direct", "direct", ""}},
        {"letter case", {"Offer", "v=0", std::string(290, 'a')}},
        {"empty type", {"", "", ""}},
        {"payload 131073", {"offer", std::string(131073, 'v'), ""}},
        {"metadata 291", {"answer", "v=0", std::string(291, 'a')}},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        expect_error<std::invalid_argument>([&] { box.deliver(c.message); }, kWanInvalidMessageText);
    }
    // The largest accepted sizes; shape is checked only when read.
    box.deliver({"offer", std::string(131072, 'v'), std::string(290, 'a')});
    box.deliver({"proof", "", ""});
}

TEST(WanExchange, IncomingQueueHoldsFour) {
    WanExchange box;
    for (std::uint8_t i = 0; i < 4; ++i) box.deliver({"proof", hex_lower(sample_proof(i)), ""});
    expect_error<std::runtime_error>(
        [&] {
            box.deliver({"proof", hex_lower(sample_proof(9)), ""});
        },
        kWanIncomingFullText);
    EXPECT_EQ(box.receive_proof({}), sample_proof(0));
    box.deliver({"proof", hex_lower(sample_proof(4)), ""});
    for (std::uint8_t i = 1; i <= 4; ++i) EXPECT_EQ(box.receive_proof({}), sample_proof(i));
}

TEST(WanExchange, OutgoingQueueHoldsFourAndDrainsInOrder) {
    WanExchange box;
    box.send_description(sample_message(kSignalAnswer));
    box.send_proof(sample_proof(3));
    box.report_path(false);
    box.report_path(true);
    expect_error<std::runtime_error>([&] { box.send_proof(sample_proof(4)); }, kWanOutgoingFullText);
    expect_error<std::runtime_error>([&] { box.report_path(true); }, kWanOutgoingFullText);
    const std::vector<WanMessage> drained = box.drain_outgoing();
    ASSERT_EQ(drained.size(), 4u);
    EXPECT_EQ(drained[0].type, "answer");
    EXPECT_EQ(drained[0].payload, sample_message(kSignalAnswer).session_description);
    EXPECT_EQ(drained[0].metadata, wan_description_metadata(sample_message(kSignalAnswer)));
    EXPECT_EQ(drained[1].type, "proof");
    EXPECT_EQ(drained[2].payload, "direct");
    EXPECT_EQ(drained[3].payload, "relay");
    EXPECT_TRUE(box.drain_outgoing().empty());
    box.send_proof(sample_proof(5));
    EXPECT_EQ(box.drain_outgoing().size(), 1u);
}

TEST(WanExchange, ReceivedDescriptionsAreChecked) {
    const std::string offer_meta = wan_description_metadata(sample_message(kSignalOffer));
    const std::string answer_meta = wan_description_metadata(sample_message(kSignalAnswer));
    std::string upper_meta = offer_meta;
    upper_meta[40] = 'A';
    const struct {
        const char* name;
        WanMessage message;
        std::string_view text;
        bool invalid_argument;
    } cases[] = {
        {"offer with kind 2", {"offer", "v=0", answer_meta}, kWanRoleText, false},
        {"answer with kind 1", {"answer", "v=0", offer_meta}, kWanRoleText, false},
        {"kind 3", {"answer", "v=0", std::string("03") + answer_meta.substr(2)}, kWanRoleText, false},
        {"proof instead", {"proof", hex_lower(sample_proof(1)), ""}, "Invalid hex field length", true},
        {"short metadata", {"offer", "v=0", offer_meta.substr(2)}, "Invalid hex field length", true},
        {"upper-case metadata", {"offer", "v=0", upper_meta}, "Invalid hex field", true},
        {"empty description", {"answer", "", answer_meta}, kWanSdpText, false},
        {"zero byte", {"answer", std::string("v=0\0x", 5), answer_meta}, kWanSdpText, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WanExchange box;
        box.deliver(c.message);
        if (c.invalid_argument) {
            expect_error<std::invalid_argument>([&] { box.receive_description({}); }, c.text);
        } else {
            expect_error<std::runtime_error>([&] { box.receive_description({}); }, c.text);
        }
        // The refused message is gone: the next wait finds nothing.
        std::stop_source stopped;
        stopped.request_stop();
        expect_error<std::runtime_error>([&] { box.receive_description(stopped.get_token()); }, kCancelledText);
    }
    WanExchange box;
    box.deliver({"answer", "v=0\r\n", answer_meta});
    SignalMessage expected = sample_message(kSignalAnswer);
    expected.session_description = "v=0\r\n";
    EXPECT_TRUE(box.receive_description({}) == expected);
}

TEST(WanExchange, ReceivedProofsAreChecked) {
    const std::string good = hex_lower(sample_proof(7));
    std::string upper = good;
    upper[0] = 'F';
    const struct {
        const char* name;
        WanMessage message;
        std::string_view text;
        bool invalid_argument;
    } cases[] = {
        {"offer instead",
         {"offer", "v=0", wan_description_metadata(sample_message(kSignalOffer))},
         kWanProofTypeText,
         false},
        {"127 digits", {"proof", good.substr(1), ""}, "Invalid hex field length", true},
        {"upper case", {"proof", upper, ""}, "Invalid hex field", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WanExchange box;
        box.deliver(c.message);
        if (c.invalid_argument) {
            expect_error<std::invalid_argument>([&] { box.receive_proof({}); }, c.text);
        } else {
            expect_error<std::runtime_error>([&] { box.receive_proof({}); }, c.text);
        }
    }
}

TEST(WanExchange, WaitingTimesOutAfter45Seconds) {
    // Readings 0, 15, 30 are within the limit, 45 is not.
    auto readings = std::make_shared<std::atomic<long>>(0);
    WanExchange box([readings] {
        return std::chrono::steady_clock::time_point{} + std::chrono::seconds(15) * readings->fetch_add(1);
    });
    expect_error<std::runtime_error>([&] { box.receive_proof({}); }, kWanTimeoutText);
    EXPECT_EQ(readings->load(), 4);

    WanExchange slow(stepping_clock(std::chrono::seconds(44)));
    slow.deliver({"proof", hex_lower(sample_proof(1)), ""});
    EXPECT_EQ(slow.receive_proof({}), sample_proof(1));
}

TEST(WanExchange, OtherThreadsWakeOrStopTheWaiter) {
    WanExchange box;
    std::stop_source stop;
    auto waiting = std::async(std::launch::async, [&] { return box.receive_proof(stop.get_token()); });
    EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(120)), std::future_status::timeout);
    stop.request_stop();
    expect_error<std::runtime_error>([&] { waiting.get(); }, kCancelledText);

    auto woken = std::async(std::launch::async, [&] { return box.receive_proof({}); });
    box.deliver({"proof", hex_lower(sample_proof(6)), ""});
    EXPECT_EQ(woken.get(), sample_proof(6));
}

}  // namespace
