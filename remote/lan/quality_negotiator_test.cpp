// test-labels: unit
#include "remote/lan/quality_negotiator.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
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
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using TimePoint = std::chrono::steady_clock::time_point;

constexpr std::uint32_t kLevel51 = 0x42C033;
const std::string kPeerFailed(kQualityPeerFailedText);
const std::string kTimedOut(kQualityTimedOutText);

Bytes sequence_header(std::uint32_t profile_level) {
    // clang-format off
    return {0, 0, 0, 1, 0x67, std::uint8_t(profile_level >> 16), std::uint8_t(profile_level >> 8),
            std::uint8_t(profile_level), 0xAC, 0xD9,
            0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
    // clang-format on
}

// One side with fake media callbacks that record what they were asked.
struct Side {
    Side(bool host, bool monitors, const Bytes32& binding, TimePoint& clock)
        : negotiator(host, binding, kLevel51, callbacks(), monitors, [&clock] { return clock; }) {}

    QualityCallbacks callbacks() {
        QualityCallbacks c;
        c.send = [this](Bytes b) { outbox.push_back(std::move(b)); };
        c.prepare = [this](std::uint32_t choice, std::uint32_t fps) {
            log.push_back("prepare " + std::to_string(choice) + "@" + std::to_string(fps));
            if (!prepare_error.empty()) throw std::runtime_error(prepare_error);
            QualityFormat f = compute_quality_format(1920, 1080, choice, fps);
            f.profile_level = kLevel51;
            f.sequence_header = sequence_header(kLevel51);
            f.monitor = 9;  // the negotiator puts the requested monitor in
            return f;
        };
        c.apply = [this](const QualityFormat& f) {
            log.push_back("apply " + std::to_string(f.width) + "x" + std::to_string(f.height));
            if (!apply_error.empty()) throw std::runtime_error(apply_error);
        };
        c.commit = [this] {
            log.push_back("commit");
            return boundary;
        };
        c.host_activate = [this] { log.push_back("host activate"); };
        c.viewer_activate = [this](std::uint32_t b) { log.push_back("viewer activate " + std::to_string(b)); };
        c.discard = [this] { log.push_back("discard"); };
        c.select_monitor = [this](std::uint32_t m) { log.push_back("monitor " + std::to_string(m)); };
        return c;
    }

    Bytes take() {
        EXPECT_FALSE(outbox.empty());
        if (outbox.empty()) return {};
        Bytes b = std::move(outbox.front());
        outbox.pop_front();
        return b;
    }

    std::deque<Bytes> outbox;
    std::vector<std::string> log;
    std::string prepare_error;
    std::string apply_error;
    std::uint32_t boundary = 0xFFFFF000;
    QualityNegotiator negotiator;
};

struct Pair {
    explicit Pair(bool monitors = false)
        : host(true, monitors, binding, clock), viewer(false, monitors, binding, clock) {}

    // Hands the next message of `from` to `to` and returns its type.
    static int pass(Side& from, Side& to) {
        const Bytes m = from.take();
        if (m.size() < 5) return -1;
        to.negotiator.receive(m);
        return m[4];
    }

    Bytes32 binding = [] {
        Bytes32 b;
        b.fill(0x5A);
        return b;
    }();
    TimePoint clock{};
    Side host;
    Side viewer;
};

// A hand-made message in the layout of the wire.
Bytes message(bool v2, std::uint8_t type, std::uint32_t id, const Bytes32& binding, std::uint32_t boundary = 0) {
    Bytes m;
    remote::ByteWriter writer(m);
    writer.text(v2 ? "ZQV2" : "ZQV1");
    writer.u8(type);
    writer.bytes(binding);
    writer.u32_le(id);
    writer.u32_le(boundary);
    return m;
}

TEST(QualityNegotiator, FullTransactionWithMonitorSelection) {
    Pair p(true);
    p.viewer.negotiator.request(720, 90, 3);
    EXPECT_EQ(p.viewer.negotiator.state(), kQualityRequested);
    ASSERT_EQ(p.viewer.outbox.size(), 1u);
    EXPECT_EQ(p.viewer.outbox.front().size(), 57u);  // header, choice, fps, monitor
    EXPECT_EQ(p.viewer.outbox.front()[3], '2');

    EXPECT_EQ(Pair::pass(p.viewer, p.host), 1);
    EXPECT_EQ(p.host.negotiator.state(), kQualityPrepared);
    EXPECT_EQ(p.host.negotiator.pending_format().monitor, 3u);
    ASSERT_EQ(p.host.outbox.front().size(), 57u + 16u + sequence_header(kLevel51).size());

    EXPECT_EQ(Pair::pass(p.host, p.viewer), 2);
    EXPECT_EQ(p.viewer.negotiator.state(), kQualityCommitting);
    EXPECT_EQ(p.viewer.negotiator.pending_format(), p.host.negotiator.pending_format());

    EXPECT_EQ(Pair::pass(p.viewer, p.host), 3);
    EXPECT_EQ(p.host.negotiator.state(), kQualityCommitted);
    EXPECT_EQ(Pair::pass(p.host, p.viewer), 4);
    EXPECT_EQ(p.viewer.negotiator.state(), kQualityActivated);
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 5);
    EXPECT_EQ(p.host.negotiator.state(), kQualityActivated);

    p.viewer.negotiator.finish();
    EXPECT_EQ(p.viewer.negotiator.state(), kQualityIdle);
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 6);
    EXPECT_EQ(p.host.negotiator.state(), kQualityIdle);
    EXPECT_TRUE(p.host.outbox.empty());
    EXPECT_TRUE(p.viewer.outbox.empty());

    EXPECT_EQ(p.host.log, (std::vector<std::string>{"monitor 3", "prepare 720@90", "commit", "host activate"}));
    EXPECT_EQ(p.viewer.log, (std::vector<std::string>{"apply 1280x720", "viewer activate 4294963200"}));
    EXPECT_EQ(p.host.negotiator.error_text(), "");

    // The next transaction takes the next id.
    p.viewer.negotiator.request(1080, 60, 0);
    EXPECT_EQ(p.viewer.negotiator.current_id(), 2u);
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 1);
    EXPECT_EQ(p.host.negotiator.current_id(), 2u);
}

TEST(QualityNegotiator, VersionOneCarriesNoMonitor) {
    Pair p(false);
    EXPECT_THAT([&] { p.viewer.negotiator.request(720, 60, 1); },
                ThrowsMessage<std::exception>(StrEq(kQualityMonitorUnavailableText)));
    p.viewer.negotiator.request(720, 60, 0);
    ASSERT_EQ(p.viewer.outbox.front().size(), 53u);
    EXPECT_EQ(p.viewer.outbox.front()[3], '1');
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 1);
    EXPECT_EQ(Pair::pass(p.host, p.viewer), 2);
    EXPECT_EQ(p.viewer.negotiator.pending_format().monitor, 0u);

    // A ZQV2 message on a session without monitor selection.
    Bytes m = message(true, 3, 1, p.binding);
    EXPECT_THAT([&] { p.host.negotiator.receive(m); }, ThrowsMessage<std::exception>(StrEq(kQualityUnnegotiatedText)));
}

TEST(QualityNegotiator, RequestRefusals) {
    Pair p(true);
    EXPECT_THAT([&] { p.viewer.negotiator.request(720, 60, 16); },
                ThrowsMessage<std::exception>(StrEq(kQualityMonitorUnavailableText)));
    EXPECT_THAT([&] { p.viewer.negotiator.request(700, 60, 0); },
                ThrowsMessage<std::exception>(StrEq(kQualityUnsupportedChoiceText)));
    EXPECT_THAT([&] { p.viewer.negotiator.request(720, 50, 0); },
                ThrowsMessage<std::exception>(StrEq(kQualityUnsupportedChoiceText)));
    EXPECT_THAT([&] { p.host.negotiator.request(720, 60, 0); },
                ThrowsMessage<std::exception>(StrEq(kQualityRequestPendingText)));
    p.viewer.negotiator.request(720, 60, 0);
    EXPECT_THAT([&] { p.viewer.negotiator.request(720, 60, 0); },
                ThrowsMessage<std::exception>(StrEq(kQualityRequestPendingText)));
    EXPECT_EQ(p.viewer.outbox.size(), 1u);
}

TEST(QualityNegotiator, DuplicateAndOverlappingRequests) {
    Pair p;
    p.viewer.negotiator.request(720, 60, 0);
    const Bytes first = p.viewer.outbox.front();
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 1);
    // The same request again is ignored.
    p.host.negotiator.receive(first);
    EXPECT_EQ(p.host.outbox.size(), 1u);
    EXPECT_EQ(p.host.negotiator.state(), kQualityPrepared);
    // A newer request while one is open ends the session.
    Bytes second = first;
    remote::byte_order::store_le<std::uint32_t>(second.data() + 37, 2);
    EXPECT_THAT([&] { p.host.negotiator.receive(second); },
                ThrowsMessage<std::exception>(StrEq(kQualityOverlappingRequestText)));
    // A viewer never takes a request.
    EXPECT_THAT([&] { p.viewer.negotiator.receive(second); },
                ThrowsMessage<std::exception>(StrEq(kQualityViewerOnlyText)));
}

TEST(QualityNegotiator, StaleAndMisorderedMessages) {
    Pair p;
    // Nothing open: anything but a request is dropped.
    p.host.negotiator.receive(message(false, 3, 1, p.binding));
    p.viewer.negotiator.receive(message(false, 4, 1, p.binding, 77));
    EXPECT_TRUE(p.host.log.empty());
    EXPECT_TRUE(p.viewer.log.empty());

    p.viewer.negotiator.request(720, 60, 0);
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 1);
    // Another transaction's id is dropped; this one's out of order is refused.
    p.host.negotiator.receive(message(false, 5, 7, p.binding));
    EXPECT_THAT([&] { p.host.negotiator.receive(message(false, 5, 1, p.binding)); },
                ThrowsMessage<std::exception>(StrEq(kQualityOrderingText)));
    EXPECT_THAT([&] { p.viewer.negotiator.receive(message(false, 4, 1, p.binding, 5)); },
                ThrowsMessage<std::exception>(StrEq(kQualityOrderingText)));
    EXPECT_THAT([&] { p.viewer.negotiator.receive(message(false, 6, 1, p.binding)); },
                ThrowsMessage<std::exception>(StrEq(kQualityOrderingText)));
}

TEST(QualityNegotiator, HostChangingTheRequestEndsTheSession) {
    Pair p;
    p.viewer.negotiator.request(720, 60, 0);
    EXPECT_EQ(Pair::pass(p.viewer, p.host), 1);
    Bytes prepared = p.host.take();
    remote::byte_order::store_le<std::uint32_t>(prepared.data() + 49, 30);  // fps
    EXPECT_THAT([&] { p.viewer.negotiator.receive(prepared); },
                ThrowsMessage<std::exception>(StrEq(kQualityHostChangedText)));
}

TEST(QualityNegotiator, PrepareFailureKeepsTheOldStream) {
    struct Case {
        const char* name;
        std::uint32_t choice, fps;
        std::string prepare_error;
        std::string host_error;
    } cases[] = {
        {"encoder", 1080, 60, "Encoder unavailable", "Encoder unavailable"},
        {"level", 1440, 144, "", "Frame rate exceeds negotiated H.264 processing level"},
    };
    for (const Case& c : cases) {
        Pair p;
        p.host.prepare_error = c.prepare_error;
        p.viewer.negotiator.request(c.choice, c.fps, 0);
        EXPECT_EQ(Pair::pass(p.viewer, p.host), 1) << c.name;
        EXPECT_EQ(p.host.negotiator.state(), kQualityIdle) << c.name;
        EXPECT_EQ(p.host.negotiator.error_text(), c.host_error) << c.name;
        EXPECT_EQ(p.host.log.back(), "discard") << c.name;
        EXPECT_EQ(Pair::pass(p.host, p.viewer), 7) << c.name;
        EXPECT_EQ(p.viewer.negotiator.state(), kQualityIdle) << c.name;
        EXPECT_EQ(p.viewer.negotiator.error_text(), kPeerFailed) << c.name;
        EXPECT_EQ(p.viewer.log, std::vector<std::string>{"discard"}) << c.name;
        // A new request after the abort works.
        p.host.prepare_error.clear();
        p.viewer.negotiator.request(720, 60, 0);
        EXPECT_EQ(p.viewer.negotiator.error_text(), "") << c.name;
        EXPECT_EQ(Pair::pass(p.viewer, p.host), 1) << c.name;
        EXPECT_EQ(p.host.negotiator.state(), kQualityPrepared) << c.name;
    }
}

TEST(QualityNegotiator, ViewerFailureAbortsBothSides) {
    // The decoder cannot be prepared.
    {
        Pair p;
        p.viewer.apply_error = "Decoder unavailable";
        p.viewer.negotiator.request(720, 60, 0);
        Pair::pass(p.viewer, p.host);
        EXPECT_EQ(Pair::pass(p.host, p.viewer), 2);
        EXPECT_EQ(p.viewer.negotiator.state(), kQualityIdle);
        EXPECT_EQ(p.viewer.negotiator.error_text(), "Decoder unavailable");
        EXPECT_EQ(Pair::pass(p.viewer, p.host), 7);
        EXPECT_EQ(p.host.negotiator.state(), kQualityIdle);
        EXPECT_EQ(p.host.negotiator.error_text(), kPeerFailed);
        EXPECT_EQ(p.host.log.back(), "discard");
    }
    // The host's replacement format breaks the negotiated profile: the viewer
    // refuses it before applying anything.
    {
        Pair p;
        p.viewer.negotiator.request(720, 60, 0);
        Pair::pass(p.viewer, p.host);
        Bytes prepared = p.host.take();
        prepared[prepared.size() - 18 + 5] = 0x64;  // SPS profile_idc: High instead of Baseline
        remote::byte_order::store_le<std::uint32_t>(prepared.data() + 65, 0x64C033);
        p.viewer.negotiator.receive(prepared);
        EXPECT_EQ(p.viewer.negotiator.state(), kQualityIdle);
        EXPECT_EQ(p.viewer.negotiator.error_text(), "Replacement encoder exceeds negotiated H.264 profile/level");
        EXPECT_EQ(p.viewer.log, std::vector<std::string>{"discard"});
        EXPECT_EQ(Pair::pass(p.viewer, p.host), 7);
        EXPECT_EQ(p.host.negotiator.state(), kQualityIdle);
    }
}

TEST(QualityNegotiator, NoRollBackOnceCommitted) {
    for (const std::uint8_t abort_type : {std::uint8_t{7}, std::uint8_t{8}}) {
        Pair p;
        p.viewer.negotiator.request(720, 60, 0);
        Pair::pass(p.viewer, p.host);
        Pair::pass(p.host, p.viewer);
        // Before the commit the viewer may still be told to give up.
        Pair::pass(p.viewer, p.host);  // commit: the host is now committed
        EXPECT_THAT([&] { p.host.negotiator.receive(message(false, abort_type, 1, p.binding)); },
                    ThrowsMessage<std::exception>(StrEq(kQualityNoRollbackText)));
        Pair::pass(p.host, p.viewer);  // boundary: the viewer is now activated
        EXPECT_THAT([&] { p.viewer.negotiator.receive(message(false, abort_type, 1, p.binding)); },
                    ThrowsMessage<std::exception>(StrEq(kQualityNoRollbackText)));
    }
    // In state 3 (viewer committing) an abort still rolls back.
    Pair p;
    p.viewer.negotiator.request(720, 60, 0);
    Pair::pass(p.viewer, p.host);
    Pair::pass(p.host, p.viewer);
    p.viewer.negotiator.receive(message(false, 8, 1, p.binding));
    EXPECT_EQ(p.viewer.negotiator.state(), kQualityIdle);
    EXPECT_EQ(p.viewer.negotiator.error_text(), kPeerFailed);
}

TEST(QualityNegotiator, Deadlines) {
    const std::string fatal(kQualityActivationDeadlineText);
    struct Case {
        const char* name;
        int steps;  // messages passed after the request
        bool host;  // whose deadline is checked
        std::chrono::seconds limit;
        std::string outcome;  // runtime error, or the abort text
    } cases[] = {
        {"requested", 0, false, 20s, kTimedOut},    {"prepared", 1, true, 20s, kTimedOut},
        {"committing", 2, false, 20s, fatal},       {"committed", 3, true, 10s, fatal},
        {"viewer activated", 4, false, 10s, fatal}, {"host activated", 5, true, 10s, fatal},
    };
    for (const Case& c : cases) {
        Pair p;
        p.clock = TimePoint{} + 1h;
        p.viewer.negotiator.request(720, 60, 0);
        for (int i = 0; i < c.steps; ++i) {
            if (i % 2 == 0) {
                Pair::pass(p.viewer, p.host);
            } else {
                Pair::pass(p.host, p.viewer);
            }
        }
        Side& side = c.host ? p.host : p.viewer;
        Side& peer = c.host ? p.viewer : p.host;
        const std::uint32_t state = side.negotiator.state();
        const std::uint32_t peer_state = peer.negotiator.state();
        side.outbox.clear();
        p.clock += c.limit - 1ms;
        side.negotiator.check_deadline();
        EXPECT_EQ(side.negotiator.state(), state) << c.name;
        p.clock += 1ms;
        const std::string error = test_support::error_of([&] { side.negotiator.check_deadline(); });
        if (c.outcome == fatal) {
            EXPECT_EQ(error, fatal) << c.name;
            continue;
        }
        EXPECT_EQ(error, "") << c.name;
        EXPECT_EQ(side.negotiator.state(), kQualityIdle) << c.name;
        EXPECT_EQ(side.negotiator.error_text(), c.outcome) << c.name;
        EXPECT_EQ(side.log.back(), "discard") << c.name;
        // The peer is told with type 8 and gives up too (a host that never
        // saw the request has nothing to give up).
        EXPECT_EQ(Pair::pass(side, peer), 8) << c.name;
        EXPECT_EQ(peer.negotiator.state(), kQualityIdle) << c.name;
        EXPECT_EQ(peer.negotiator.error_text(), peer_state == kQualityIdle ? "" : kPeerFailed) << c.name;
    }
}

TEST(QualityNegotiator, EachStepRestartsTheDeadline) {
    Pair p;
    p.viewer.negotiator.request(720, 60, 0);
    p.clock += 19s;
    Pair::pass(p.viewer, p.host);
    Pair::pass(p.host, p.viewer);  // viewer enters state 3 with a fresh 20 s
    p.clock += 19s;
    p.viewer.negotiator.check_deadline();
    EXPECT_EQ(p.viewer.negotiator.state(), kQualityCommitting);
}

TEST(QualityNegotiator, DecodingRefusals) {
    Pair p(true);
    const Bytes32& b = p.binding;
    auto with_request_fields = [&](std::uint8_t type, std::uint32_t choice, std::uint32_t fps, std::uint32_t monitor) {
        Bytes m = message(true, type, 1, b);
        remote::ByteWriter writer(m);
        writer.u32_le(choice);
        writer.u32_le(fps);
        writer.u32_le(monitor);
        return m;
    };
    Bytes wrong_binding = message(true, 3, 1, b);
    wrong_binding[20] ^= 1;
    Bytes wrong_magic = message(true, 3, 1, b);
    wrong_magic[0] = 'Y';
    Bytes long_message = with_request_fields(2, 720, 60, 0);
    long_message.resize(4257, 1);
    Bytes bad_type = message(true, 9, 1, b);
    Bytes prepared_no_header = with_request_fields(2, 720, 60, 0);
    remote::ByteWriter prepared_fields(prepared_no_header);
    for (int i = 0; i < 4; ++i) prepared_fields.u32_le(1);
    Bytes prepared_big_header = prepared_no_header;
    prepared_big_header.resize(prepared_big_header.size() + 4097, 0);
    Bytes header_cut = message(true, 3, 1, b);
    header_cut.resize(44);
    Bytes extra = message(true, 5, 1, b);
    extra.push_back(0);

    struct Case {
        const char* name;
        Bytes bytes;
        std::string_view error;
    } cases[] = {
        {"short", Bytes{'Z', 'Q'}, kQualityUnnegotiatedText},
        {"version 1", message(false, 3, 1, b), kQualityUnnegotiatedText},
        {"binding", wrong_binding, kQualityNotBoundText},
        {"magic", wrong_magic, kQualityNotBoundText},
        {"header cut", header_cut, kQualityNotBoundText},
        {"too long", long_message, kQualityNotBoundText},
        {"id", message(true, 3, 0, b), kQualityInvalidIdText},
        {"type 0", message(true, 0, 1, b), kQualityUnknownMessageText},
        {"type 9", bad_type, kQualityUnknownMessageText},
        {"boundary", message(true, 5, 1, b, 1), kQualityUnexpectedBoundaryText},
        {"truncated request", message(true, 1, 1, b), kQualityTruncatedText},
        {"choice", with_request_fields(1, 900, 60, 0), kQualityUnsupportedChoiceText},
        {"fps", with_request_fields(1, 720, 61, 0), kQualityUnsupportedChoiceText},
        {"monitor", with_request_fields(1, 720, 60, 16), kQualityInvalidMonitorText},
        {"truncated format", with_request_fields(2, 720, 60, 0), kQualityTruncatedText},
        {"no header", prepared_no_header, kQualityInvalidSequenceHeaderText},
        {"header too big", prepared_big_header, kQualityInvalidSequenceHeaderText},
        {"payload", extra, kQualityUnexpectedPayloadText},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(test_support::error_of([&] { p.host.negotiator.receive(c.bytes); }), c.error) << c.name;
    }
}

}  // namespace
