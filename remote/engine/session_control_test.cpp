// test-labels: unit
// The viewer's own input on its way out, between two real session cores:
// what finds no room in the control channel is given up, and a release-all
// goes out in its place once there is room.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/input/input_backend.hpp"
#include "remote/lan/control_message.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
using Bytes = std::vector<std::uint8_t>;

Bytes32 filled(std::uint8_t v) {
    Bytes32 b{};
    b.fill(v);
    return b;
}

// A connection that records what goes out and holds as much as a test says.
struct Link final : PeerLink {
    std::vector<Bytes> sent;
    std::size_t buffered = 0;
    void send_control(std::span<const std::uint8_t> bytes) override {
        sent.emplace_back(bytes.begin(), bytes.end());
        buffered += bytes.size();
    }
    void accept_video(bool) override {}
    std::size_t control_buffered() override { return buffered; }
};

// An injector that takes every event and touches no display.
struct NullBackend final : remote::input::InputBackend {
    remote::input::SendOutcome send(std::span<const remote::input::InjectedEvent> events, bool) override {
        return {events.size(), 0};
    }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
};

// One side of a session bound to the other's transcript.
struct Side {
    SessionRun run;
    Link link;

    explicit Side(bool host) {
        run.options.host = host;
        run.inbox = std::make_shared<Inbox>();
        run.sync.status = &run.status;
        run.sync.host = host;
        run.sync.inbox = run.inbox;
        run.sync.peer = &link;
        run.sync.video_format = {1280, 720, 30, 4'000'000, {}};
        run.status.device_signature_verified = true;
        RcSession* raw = nullptr;
        const Bytes32 id = filled(0x5A);
        EXPECT_EQ(rc_session_create(host ? kRoleHost : kRoleViewer, id.data(), &raw), kRcOk);
        run.sync.core.reset(raw);
        static const std::string offer = "v=0\r\ns=host\r\n", answer = "v=0\r\ns=viewer\r\n";
        EXPECT_EQ(rc_session_bind(raw, filled(1).data(), filled(2).data(), filled(3).data(), filled(4).data(), 1280,
                                  720, 30, 0x42C01F, reinterpret_cast<const std::uint8_t*>(offer.data()), offer.size(),
                                  reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size()),
                  kRcOk);
        EXPECT_EQ(rc_session_read_transcript(raw, run.sync.binding.data()), kRcOk);
        EXPECT_EQ(rc_session_authenticate_transport(raw, filled(host ? 4 : 3).data()), kRcOk);
        run.sync.sync_core_policy();
        if (host) {
            run.host_input = std::make_shared<remote::input::HostInput>(std::make_unique<NullBackend>());
            run.sync.host_input = run.host_input;
        }
    }
    // What went out since the last call, as "<type>" for an input event and
    // "T<length>" for a text, delivered to `peer`.
    std::vector<std::string> deliver(Side& peer) {
        std::vector<std::string> out;
        std::vector<Bytes> sent;
        sent.swap(link.sent);
        for (const Bytes& m : sent) {
            const RcControlMessage c = read_control_message(m.data());
            out.push_back(c.type == kMsgText ? "T" + std::to_string(m.size() - kControlMessageSize)
                                             : std::to_string(c.event.type));
            dispatch_control_message(peer.run, m);
        }
        return out;
    }
};

// Both confirmed, the host accepted with input control.
void make_active(Side& host, Side& viewer) {
    host.run.sync.plain(rc_session_confirm, "Confirm connection");
    viewer.run.sync.plain(rc_session_confirm, "Confirm connection");
    for (int i = 0; i < 4; ++i) {
        std::vector<Bytes> h, v;
        h.swap(host.link.sent);
        v.swap(viewer.link.sent);
        for (const Bytes& m : h) dispatch_control_message(viewer.run, m);
        for (const Bytes& m : v) dispatch_control_message(host.run, m);
        if (i == 1) host.run.sync.accept_permissions(true, "Accept connection permissions");
    }
}

TEST(ViewerInput, InputPastTheControlChannelsRoomIsGivenUpAndReleasedWhenThereIsRoom) {
    Side host(true), viewer(false);
    ASSERT_NO_FATAL_FAILURE(make_active(host, viewer));
    ASSERT_EQ(viewer.run.status.control_phase, "enabled");
    ASSERT_EQ(host.run.status.control_phase, "enabled");
    ASSERT_TRUE(viewer.link.sent.empty());
    const std::uint64_t generation = viewer.run.status.control_generation;
    const SessionStatus& s = viewer.run.status;
    // Half the control channel's send buffer is kept for other messages.
    constexpr std::size_t kRoom = remote::peer::kMaxControlMessageBytes / 2;
    auto key = [&](std::int32_t down) {
        SessionEvent e = LocalInput{generation, RcInputEvent{remote::kInputKey, 30, 0, down, 0}};
        dispatch_control_event(viewer.run, e);
    };
    auto text = [&](std::size_t length) {
        SessionEvent e = LocalText{generation, std::string(length, 'a')};
        dispatch_control_event(viewer.run, e);
    };
    struct Step {
        const char* name;
        std::size_t buffered;
        std::function<void()> act;
        std::vector<std::string> sent;
        std::uint64_t shed;  // in all so far
    };
    const Step steps[] = {
        {"room for a key", kRoom - kControlMessageSize, [&] { key(1); }, {"4"}, 0},
        {"no room for a key", kRoom - kControlMessageSize + 1, [&] { key(0); }, {}, 1},
        {"room again, but a release is owed first: no room for both",
         kRoom - kControlMessageSize,
         [&] { key(1); },
         {"5"},
         2},
        {"then input goes out again, after the release", 0, [&] { key(0); }, {"5", "4"}, 2},
        {"room for a text of 256 bytes", kRoom - kControlMessageSize - 256, [&] { text(256); }, {"T256"}, 2},
        {"no room for it", kRoom - kControlMessageSize - 255, [&] { text(256); }, {}, 3},
        {"the owed release goes out at the next pass", 0, [&] { control_pass_start(viewer.run); }, {"5"}, 3},
        {"and only once", 0, [&] { control_pass_start(viewer.run); }, {}, 3},
        {"input given up in the inbox is released",
         0,
         [&] {
             SessionEvent e = LocalInput{generation, RcInputEvent{remote::kInputReleaseAll, 0, 0, 0, 0}, 7};
             dispatch_control_event(viewer.run, e);
         },
         {"5"},
         10},
        {"and without room that release is owed",
         kRoom,
         [&] {
             SessionEvent e = LocalInput{generation, RcInputEvent{remote::kInputReleaseAll, 0, 0, 0, 0}, 2};
             dispatch_control_event(viewer.run, e);
         },
         {},
         12},
        {"until there is room", 0, [&] { control_pass_start(viewer.run); }, {"5"}, 12},
    };
    for (const Step& step : steps) {
        viewer.link.buffered = step.buffered;
        step.act();
        EXPECT_EQ(viewer.deliver(host), step.sent) << step.name;
        EXPECT_EQ(s.input_shed, step.shed) << step.name;
    }

    // The host's core took all that went out: what was given up never took
    // a sequence number.
    EXPECT_EQ(host.run.status.input_received, s.input_sent);
    EXPECT_EQ(host.run.status.text_received, s.text_sent);
    EXPECT_EQ(s.input_sent, 7u);
    EXPECT_EQ(s.text_sent, 1u);
    EXPECT_EQ(host.run.status.control_phase, "enabled");
}

}  // namespace
