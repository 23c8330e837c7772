// test-labels: unit
#include "remote/engine/session_inbox.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/engine/session_records.hpp"
#include "remote/lan/control_message.hpp"
#include "remote/lan/remote_cursor_messages.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/identity/wipe_test_support.hpp"
#include "remote/lan/session_core.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;
using namespace std::chrono_literals;
using remote::peer::ReceivedVideo;

TEST(SessionRecords, DefaultsOfAFreshStatusAndOptions) {
    const SessionStatus s;
    EXPECT_EQ(s.phase, "idle");
    EXPECT_EQ(s.role, "host");
    EXPECT_EQ(s.video_preset, 720u);
    EXPECT_EQ(s.source_max_fps, 60u);
    EXPECT_EQ(s.control_phase, "off");
    EXPECT_EQ(s.authorization, "interactive");
    EXPECT_EQ(s.audio_volume, 100u);
    EXPECT_FALSE(s.running);
    EXPECT_EQ(s.active_elapsed_ms, 0.0);
    EXPECT_EQ(s.cursor, RemoteCursor{});

    const SessionOptions o;
    EXPECT_TRUE(o.host);
    EXPECT_EQ(o.bind_address, "127.0.0.1");
    EXPECT_EQ(o.peer_address, "127.0.0.1");
    EXPECT_EQ(o.port, 48652);
    EXPECT_EQ(o.width, 1280u);
    EXPECT_EQ(o.fps, 30u);
    EXPECT_TRUE(o.metrics_path.empty());
    EXPECT_FALSE(o.identity);
    EXPECT_FALSE(o.has_saved_peer_key);
    EXPECT_FALSE(o.auto_confirm);
    EXPECT_FALSE(o.discover);
    EXPECT_TRUE(o.share_device_image);
    EXPECT_TRUE(o.clipboard_send);
    EXPECT_TRUE(o.clipboard_receive);
    EXPECT_FALSE(o.adaptive_quality);
    EXPECT_FALSE(o.wan);
    EXPECT_EQ(o.discovery_port, 48675);
}

TEST(SessionRecords, PhaseAndControlPhaseOfCoreStates) {
    struct Case {
        std::uint32_t value;
        std::string_view phase, control;
    } cases[] = {
        {0, "", "off"},
        {1, "", "requested"},
        {2, "verifying", "awaiting_ack"},
        {3, "awaiting_consent", "enabled"},
        {4, "awaiting_ack", "off"},
        {5, "active", "off"},
        {6, "closed", "off"},
        {7, "", "off"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(phase_for_core_state(c.value), c.phase) << c.value;
        EXPECT_EQ(control_phase_text(c.value), c.control) << c.value;
    }
}

// Events written as tokens: "v<ts>" a frame with bytes, "e<ts>" an empty
// frame, "C" peer closed, "K" key frame requested.
std::deque<SessionEvent> events_of(std::string_view spec) {
    std::deque<SessionEvent> out;
    std::istringstream in{std::string(spec)};
    for (std::string token; in >> token;) {
        if (token == "C") {
            out.emplace_back(PeerClosed{});
        } else if (token == "K") {
            out.emplace_back(KeyframeRequested{});
        } else {
            ReceivedVideo video;
            video.rtp_timestamp = static_cast<std::uint32_t>(std::stoul(token.substr(1)));
            if (token[0] == 'v') video.bytes = {0, 0, 0, 1, 0x65};
            out.emplace_back(std::move(video));
        }
    }
    return out;
}

std::string spec_of(const std::deque<SessionEvent>& events) {
    std::string out;
    for (const SessionEvent& event : events) {
        if (!out.empty()) out += ' ';
        if (std::holds_alternative<PeerClosed>(event)) {
            out += "C";
        } else if (std::holds_alternative<KeyframeRequested>(event)) {
            out += "K";
        } else if (const auto* video = std::get_if<ReceivedVideo>(&event)) {
            out += (video->bytes.empty() ? "e" : "v") + std::to_string(video->rtp_timestamp);
        } else {
            out += "?" + std::to_string(event.index());
        }
    }
    return out;
}

TEST(Inbox, VideoBacklogIsCoalescedFromTheFourthQueuedFrame) {
    struct Case {
        std::string_view queued;
        std::string_view after;  // after pushing the frame v9
        std::uint64_t drops;
    } cases[] = {
        {"v1 v2 v3", "v1 v2 v3 v9", 0},          {"v1 e2 v3 v4", "e9 v9", 3}, {"v1 C v2 K v3 v4", "C K e9 v9", 4},
        {"C e1 e2 K e3 e4 C", "C K C e9 v9", 0}, {"C K", "C K v9", 0},
    };
    for (const auto& c : cases) {
        Inbox inbox;
        inbox.events = events_of(c.queued);
        inbox.push(ReceivedVideo{{0, 0, 1, 0x65}, 9});
        EXPECT_EQ(spec_of(inbox.events), c.after) << c.queued;
        EXPECT_EQ(inbox.video_backlog_drops, c.drops) << c.queued;
        EXPECT_TRUE(inbox.error.empty());
    }
}

TEST(Inbox, ThirtyTwoEventsAreKeptTheThirtyThirdFailsTheSession) {
    Inbox inbox;
    for (int i = 0; i < 32; ++i) inbox.push(KeyframeRequested{});
    EXPECT_TRUE(inbox.error.empty());
    inbox.push(PeerClosed{});
    EXPECT_EQ(inbox.events.size(), 32u);
    EXPECT_TRUE(std::holds_alternative<KeyframeRequested>(inbox.events.back()));
    EXPECT_EQ(inbox.error, kInboxOverflowText);

    // The overflow text replaces a text recorded earlier.
    Inbox earlier;
    earlier.error = "Peer failed";
    for (int i = 0; i < 33; ++i) earlier.push(KeyframeRequested{});
    EXPECT_EQ(earlier.error, kInboxOverflowText);
}

TEST(Inbox, WheelStepsBehindAQueuedStepOfTheirAxisAreAddedToIt) {
    auto wheel = [](std::int32_t c, std::int32_t d, std::int32_t a = 10, std::uint64_t generation = 7) {
        return LocalInput{generation, RcInputEvent{remote::kInputWheel, a, 20, c, d}};
    };
    struct Case {
        const char* name;
        std::vector<LocalInput> pushed;
        std::vector<std::pair<std::int32_t, std::int32_t>> queued;  // c and d of each queued wheel step
    } cases[] = {
        {"same axis", {wheel(120, 0), wheel(120, 0), wheel(-40, 0)}, {{200, 0}}},
        {"other axis", {wheel(120, 0), wheel(120, 1), wheel(120, 1)}, {{120, 0}, {240, 1}}},
        {"up to the limit", {wheel(1000, 0), wheel(200, 0), wheel(1, 0)}, {{1200, 0}, {1, 0}}},
        {"a sum of 0 is no step", {wheel(120, 0), wheel(-120, 0)}, {{120, 0}, {-120, 0}}},
        {"other generation", {wheel(120, 0), wheel(120, 0, 10, 8)}, {{120, 0}, {120, 0}}},
        {"not right behind",
         {wheel(120, 0), LocalInput{7, RcInputEvent{remote::kInputHeartbeat, 0, 0, 0, 0}}, wheel(120, 0)},
         {{120, 0}, {120, 0}}},
    };
    for (auto& c : cases) {
        Inbox inbox;
        for (const LocalInput& e : c.pushed) inbox.push(e);
        std::vector<std::pair<std::int32_t, std::int32_t>> queued;
        for (const SessionEvent& e : inbox.events) {
            const auto& input = std::get<LocalInput>(e);
            if (input.event.type == remote::kInputWheel) queued.emplace_back(input.event.c, input.event.d);
        }
        EXPECT_EQ(queued, c.queued) << c.name;
    }
    // A merged step is at the newer position.
    Inbox inbox;
    inbox.push(wheel(120, 0, 10));
    inbox.push(wheel(120, 0, 30));
    ASSERT_EQ(inbox.events.size(), 1u);
    EXPECT_EQ(std::get<LocalInput>(inbox.events.front()).event.a, 30);

    // 200 single notches with heartbeats between them fit in the queue.
    Inbox burst;
    for (int i = 0; i < 200; ++i) {
        burst.push(wheel(120, 0));
        if (i % 50 == 0) burst.push(LocalInput{7, RcInputEvent{remote::kInputHeartbeat, 0, 0, 0, 0}});
    }
    EXPECT_TRUE(burst.error.empty()) << burst.error;
    std::int64_t total = 0;
    for (const SessionEvent& e : burst.events) {
        const auto& input = std::get<LocalInput>(e);
        if (input.event.type == remote::kInputWheel) total += input.event.c;
    }
    EXPECT_EQ(total, 200 * 120);
}

// The viewer's input as the host receives it: an "RCS4" input event (or, with
// `text`, a text) of the viewer's session control.
struct Sent {
    std::uint64_t sequence;
    RcInputEvent event{};
    std::uint64_t generation = 7;
    std::string text{};
    std::uint8_t transcript = 0x33;
};
ControlReceived received(const Sent& sent) {
    RcControlMessage m;
    m.type = sent.text.empty() ? kMsgInputEvent : kMsgText;
    m.sender_role = kRoleViewer;
    m.session_id.fill(0x5A);
    m.sequence = sent.sequence;
    m.transcript.fill(sent.transcript);
    m.value = sent.generation;
    m.event = sent.event;
    std::vector<std::uint8_t> bytes(kControlMessageSize);
    write_control_message(m, bytes.data());
    bytes.insert(bytes.end(), sent.text.begin(), sent.text.end());
    return ControlReceived{remote::identity::SecretBytes(bytes)};
}
Sent received_move(std::int32_t x, std::uint64_t sequence, std::uint64_t generation = 7) {
    return {sequence, RcInputEvent{remote::kInputPointerMove, x, 20, 0, 0}, generation};
}
// A queued received message as "r<type>:<a>@<sequence>", with "+<merged>" when it stands for more.
std::string received_token(const ControlReceived& control) {
    const RcControlMessage m = read_control_message(control.bytes.data());
    return std::string(control.shed ? "shed" : "r") + std::to_string(m.event.type) + ":" + std::to_string(m.event.a) +
           "@" + std::to_string(m.sequence) + (control.merged != 0 ? "+" + std::to_string(control.merged) : "");
}

TEST(Inbox, APointerMoveBehindAQueuedMoveReplacesIt) {
    auto move = [](std::int32_t x, std::uint64_t generation = 7) {
        return LocalInput{generation, RcInputEvent{remote::kInputPointerMove, x, 20, 0, 0}};
    };
    const LocalInput press{7, RcInputEvent{remote::kInputButton, 5, 20, 1, 1}};
    const LocalInput wheel{7, RcInputEvent{remote::kInputWheel, 5, 20, 120, 0}};
    const Sent received_press{0, RcInputEvent{remote::kInputButton, 5, 20, 1, 1}};
    auto at = [](Sent sent, std::uint64_t sequence) {
        sent.sequence = sequence;
        return sent;
    };
    // Queued events as "<type>:<a>", received ones as received_token.
    auto queued = [](const Inbox& inbox) {
        std::string out;
        for (const SessionEvent& e : inbox.events) {
            out += out.empty() ? "" : " ";
            if (const auto* control = std::get_if<ControlReceived>(&e)) {
                out += received_token(*control);
                continue;
            }
            const auto& input = std::get<LocalInput>(e);
            out += std::to_string(input.event.type) + ":" + std::to_string(input.event.a);
        }
        return out;
    };
    using Pushed = std::variant<LocalInput, Sent>;
    struct Case {
        const char* name;
        std::vector<Pushed> pushed;
        std::string queued;
    } cases[] = {
        {"moves", {move(1), move(2), move(3)}, "1:3"},
        {"other generation", {move(1), move(2, 8)}, "1:1 1:2"},
        {"a press between", {move(1), press, move(2), move(3)}, "1:1 2:5 1:3"},
        {"behind a wheel step", {wheel, move(2)}, "3:5 1:2"},
        {"a press behind a move", {move(1), press}, "1:1 2:5"},
        {"sequenced moves merged on the host",
         {received_move(1, 5), received_move(2, 6), received_move(3, 7)},
         "r1:3@7+2"},
        {"a received press between",
         {received_move(1, 5), at(received_press, 6), received_move(2, 7), received_move(3, 8)},
         "r1:1@5 r2:5@6 r1:3@8+1"},
        {"a received move out of sequence", {received_move(1, 5), received_move(2, 7)}, "r1:1@5 r1:2@7"},
        {"a received move of another generation", {received_move(1, 5), received_move(2, 6, 8)}, "r1:1@5 r1:2@6"},
        {"a received move off the screen", {received_move(1, 5), received_move(70000, 6)}, "r1:1@5 r1:70000@6"},
        {"a received move of another transcript",
         {received_move(1, 5), Sent{6, RcInputEvent{remote::kInputPointerMove, 2, 20, 0, 0}, 7, {}, 0x34}},
         "r1:1@5 r1:2@6"},
    };
    for (const Case& c : cases) {
        Inbox inbox;
        for (const Pushed& e : c.pushed) {
            if (const auto* local = std::get_if<LocalInput>(&e)) {
                inbox.push(*local);
            } else {
                inbox.push(received(std::get<Sent>(e)));
            }
        }
        EXPECT_EQ(queued(inbox), c.queued) << c.name;
        EXPECT_TRUE(inbox.error.empty()) << c.name;
    }

    // Half a second of moves at 1 kHz, with a heartbeat each 250 ms, while
    // nothing drains the queue.
    Inbox burst;
    for (int i = 0; i < 500; ++i) {
        if (i % 250 == 0) burst.push(LocalInput{7, RcInputEvent{remote::kInputHeartbeat, 0, 0, 0, 0}});
        burst.push(move(i));
    }
    EXPECT_TRUE(burst.error.empty()) << burst.error;
    EXPECT_EQ(queued(burst), "6:0 1:249 6:0 1:499");

    // The same on the host: two seconds of the viewer's moves, a click and a
    // key among them, while nothing drains the queue.
    Inbox host;
    std::uint64_t sequence = 0;
    for (int i = 0; i < 2000; ++i) {
        if (i == 700) host.push(received(at(received_press, ++sequence)));
        if (i == 1300) host.push(received(Sent{++sequence, RcInputEvent{remote::kInputKey, 30, 0, 1, 0}}));
        host.push(received(received_move(i, ++sequence)));
    }
    EXPECT_TRUE(host.error.empty()) << host.error;
    EXPECT_EQ(queued(host), "r1:699@700+699 r2:5@701 r1:1299@1301+599 r4:30@1302 r1:1999@2002+699");
}

// The viewer's input past kInputBacklogLimit queued messages is given up
// while each message follows on from the one before; the session goes on,
// and the queue stays within its bounds whatever the viewer sends.
TEST(Inbox, TheViewersInputPastItsBoundIsShedNotTheSession) {
    auto key = [](std::uint64_t sequence, std::int32_t down = 1) {
        return received(Sent{sequence, RcInputEvent{remote::kInputKey, 30, 0, down, 0}});
    };
    auto fill = [&](Inbox& inbox) {
        for (std::uint64_t s = 1; s <= kInputBacklogLimit; ++s) inbox.push(key(s, static_cast<std::int32_t>(s % 2)));
        ASSERT_EQ(inbox.events.size(), kInputBacklogLimit);
    };
    // The queue after the bound as tokens, "K" a key frame request, "A" another control message.
    auto tail = [](const Inbox& inbox) {
        std::string out;
        for (std::size_t i = kInputBacklogLimit; i < inbox.events.size(); ++i) {
            const SessionEvent& e = inbox.events[i];
            out += out.empty() ? "" : " ";
            if (std::holds_alternative<KeyframeRequested>(e)) {
                out += "K";
            } else if (const auto& control = std::get<ControlReceived>(e); control.viewer_input) {
                out += received_token(control);
            } else {
                out += "A";
            }
        }
        return out;
    };
    // A grant acknowledgement: the viewer's session control that is no input.
    auto acknowledgement = [](std::uint64_t sequence) {
        ControlReceived message = received(Sent{sequence, {}});
        message.bytes.data()[remote::lan::rcs4::kType] = kMsgInputGrantAcknowledged;
        return message;
    };
    struct Case {
        const char* name;
        std::function<void(Inbox&)> after_fill;
        std::string tail;
        bool broken;
    };
    const std::vector<Case> cases = {
        {"keys given up as one run",
         [&](Inbox& i) {
             for (std::uint64_t s = 513; s <= 612; ++s) i.push(key(s));
         },
         "shed4:30@612+99", false},
        {"a text given up with them",
         [&](Inbox& i) {
             i.push(key(513));
             i.push(received(Sent{514, {}, 7, "abc"}));
         },
         "shed0:0@514+1", false},
        {"a run per gap in the queue",
         [&](Inbox& i) {
             i.push(key(513));
             i.push(KeyframeRequested{});
             i.push(key(514));
             i.push(key(515));
         },
         "shed4:30@513 K shed4:30@515+1", false},
        {"moves past the bound are given up with the run",
         [&](Inbox& i) {
             i.push(received(received_move(1, 513)));
             i.push(received(received_move(2, 514)));
         },
         "shed1:2@514+1", false},
        {"a gap in the sequence is queued for the core to refuse, and later input is dropped",
         [&](Inbox& i) {
             i.push(key(514));
             i.push(key(515));
             i.push(received(received_move(2, 516)));
         },
         "r4:30@514", true},
        {"a bad event is queued for the core to refuse",
         [&](Inbox& i) {
             i.push(received(Sent{513, RcInputEvent{remote::kInputKey, 30, 0, 1, 1}}));
         },
         "r4:30@513", true},
        {"after other session control the next input is queued",
         [&](Inbox& i) {
             i.push(acknowledgement(513));
             i.push(key(514));
             i.push(key(515));
         },
         "A r4:30@514 shed4:30@515", false},
    };
    for (const Case& c : cases) {
        Inbox inbox;
        ASSERT_NO_FATAL_FAILURE(fill(inbox));
        c.after_fill(inbox);
        EXPECT_EQ(tail(inbox), c.tail) << c.name;
        EXPECT_EQ(inbox.input_broken, c.broken) << c.name;
        EXPECT_TRUE(inbox.error.empty()) << c.name << ": " << inbox.error;
    }

    // A flood of keys with a key frame request between every two stays within
    // the bounds: the viewer's input, the runs given up between the other
    // events, and the other events themselves.
    Inbox flood;
    ASSERT_NO_FATAL_FAILURE(fill(flood));
    std::uint64_t sequence = kInputBacklogLimit;
    for (int i = 0; i < 20'000; ++i) {
        flood.push(key(++sequence));
        if (i % 2 == 0 && i < 2 * static_cast<int>(kInboxCapacity)) flood.push(KeyframeRequested{});
    }
    EXPECT_TRUE(flood.error.empty()) << flood.error;
    // The first run given up, then each request with the run behind it.
    EXPECT_EQ(flood.events.size(), kInputBacklogLimit + 1 + 2 * kInboxCapacity);
    std::uint64_t shed = 0;
    for (const SessionEvent& e : flood.events) {
        if (const auto* control = std::get_if<ControlReceived>(&e); control != nullptr && control->shed) {
            shed += control->merged + 1;
        }
    }
    EXPECT_EQ(shed, 20'000u);
    // Other events keep their bound of kInboxCapacity.
    flood.push(KeyframeRequested{});
    EXPECT_EQ(flood.error, kInboxOverflowText);
    // Session control that found no place does not start a new chain for the
    // input behind it: a viewer alternating the two adds one message, the
    // first key, which no longer follows on (the core would refuse it); later
    // input is dropped.
    const std::size_t size = flood.events.size();
    for (int i = 0; i < 1000; ++i) {
        flood.push(acknowledgement(++sequence));
        flood.push(key(++sequence));
    }
    EXPECT_EQ(flood.events.size(), size + 1);
    EXPECT_TRUE(flood.input_broken);
}

// The viewer's own input and text past kInputBacklogLimit queued events are
// given up into one release-all, never the session; other events keep their
// own bound.
TEST(Inbox, TheViewersOwnInputPastItsBoundIsGivenUpNotTheSession) {
    auto key = [](std::int32_t down, std::uint64_t generation = 7) {
        return LocalInput{generation, RcInputEvent{remote::kInputKey, 30, 0, down, 0}};
    };
    auto move = [](std::int32_t x) { return LocalInput{7, RcInputEvent{remote::kInputPointerMove, x, 20, 0, 0}}; };
    auto wheel = [](std::int32_t c) { return LocalInput{7, RcInputEvent{remote::kInputWheel, 5, 20, c, 0}}; };
    auto text = [](std::string t, std::uint64_t generation = 7) { return LocalText{generation, std::move(t)}; };
    auto fill = [&](Inbox& inbox) {
        for (std::size_t i = 0; i < kInputBacklogLimit; ++i) inbox.push(key(static_cast<std::int32_t>(i % 2)));
        ASSERT_EQ(inbox.events.size(), kInputBacklogLimit);
    };
    // The queue from the last place of the bound: "<type>:<a>" input, "T" a text, "R<generation>x<given up>" the
    // release-all that stands for input given up, "K" a key frame request, "v"/"e" a frame.
    auto tail = [](const Inbox& inbox) {
        std::string out;
        for (std::size_t i = kInputBacklogLimit - 1; i < inbox.events.size(); ++i) {
            const SessionEvent& e = inbox.events[i];
            out += out.empty() ? "" : " ";
            if (std::holds_alternative<KeyframeRequested>(e)) {
                out += "K";
            } else if (const auto* video = std::get_if<ReceivedVideo>(&e)) {
                out += video->bytes.empty() ? "e" : "v";
            } else if (std::holds_alternative<LocalText>(e)) {
                out += "T";
            } else if (const auto& input = std::get<LocalInput>(e); input.given_up != 0) {
                EXPECT_EQ(input.event.type, remote::kInputReleaseAll);
                out += "R" + std::to_string(input.generation) + "x" + std::to_string(input.given_up);
            } else {
                out += std::to_string(input.event.type) + ":" + std::to_string(input.event.a);
            }
        }
        return out;
    };
    const ReceivedVideo frame{{0, 0, 1, 0x65}, 9};
    struct Case {
        const char* name;
        std::function<void(Inbox&)> after_fill;
        std::string tail;
    };
    const std::vector<Case> cases = {
        {"keys given up into one release-all",
         [&](Inbox& i) {
             for (int k = 0; k < 100; ++k) i.push(key(k % 2));
         },
         "4:30 R7x100"},
        {"texts and keys alike", [&](Inbox& i) { i.push(key(1)), i.push(text("abc")), i.push(key(0)); }, "4:30 R7x3"},
        {"a text first", [&](Inbox& i) { i.push(text("abc")), i.push(key(1)); }, "4:30 R7x2"},
        {"one release-all across other events and frames",
         [&](Inbox& i) {
             for (int k = 0; k < 12; ++k) i.push(key(k % 2)), i.push(ReceivedVideo(frame)), i.push(KeyframeRequested{});
         },
         "4:30 R7x12 K K K K K K K K K K e v K v K"},
        {"the newest generation given up", [&](Inbox& i) { i.push(key(1, 9)), i.push(key(1, 8)); }, "4:30 R9x2"},
        {"a move behind a queued one still merges at the bound",
         [&](Inbox& i) {
             i.events.pop_back();
             i.push(move(1));
             i.push(move(2));
             i.push(wheel(120));
             i.push(wheel(120));
         },
         "1:2 R7x2"},
        {"moves and wheel steps past the bound are given up", [&](Inbox& i) { i.push(move(1)), i.push(wheel(120)); },
         "4:30 R7x2"},
    };
    for (const Case& c : cases) {
        Inbox inbox;
        ASSERT_NO_FATAL_FAILURE(fill(inbox));
        c.after_fill(inbox);
        EXPECT_EQ(tail(inbox), c.tail) << c.name;
        EXPECT_TRUE(inbox.error.empty()) << c.name << ": " << inbox.error;
    }

    // Two seconds of typing at 1000 keys a second, with moves, wheel steps,
    // texts, frames and key frame requests between them, while nothing
    // drains the queue: the session goes on, every key is queued or counted
    // as given up, and the queue stays at its bounds.
    Inbox flood;
    std::uint64_t pushed = 0;
    for (int i = 0; i < 2000; ++i) {
        flood.push(key(i % 2)), ++pushed;
        if (i % 3 == 0) flood.push(move(i)), ++pushed;
        if (i % 7 == 0) flood.push(wheel(1200)), ++pushed;
        if (i % 50 == 0) flood.push(text("x")), ++pushed;
        if (i % 16 == 0) flood.push(ReceivedVideo(frame));
        if (i % 100 == 0) flood.push(KeyframeRequested{});
    }
    EXPECT_TRUE(flood.error.empty()) << flood.error;
    std::uint64_t queued = 0, given_up = 0, releases = 0, others = 0;
    for (const SessionEvent& e : flood.events) {
        const auto* input = std::get_if<LocalInput>(&e);
        if (input != nullptr && input->given_up != 0) {
            given_up += input->given_up, ++releases;
        } else if (input != nullptr || std::holds_alternative<LocalText>(e)) {
            ++queued;
        } else {
            ++others;
        }
    }
    EXPECT_EQ(queued, kInputBacklogLimit);
    EXPECT_EQ(releases, 1u);
    EXPECT_LE(others, kVideoBacklogLimit + 20);
    EXPECT_LE(flood.events.size(), kInputBacklogLimit + 1 + kVideoBacklogLimit + 20);
    // Nothing merges here (keys come between), nothing is lost uncounted.
    EXPECT_EQ(queued + given_up, pushed);
    EXPECT_GT(given_up, 2000u - kInputBacklogLimit);
    // Other events keep their bound of kInboxCapacity.
    for (std::size_t i = others; i < kInboxCapacity; ++i) flood.push(KeyframeRequested{});
    EXPECT_TRUE(flood.error.empty()) << flood.error;
    flood.push(KeyframeRequested{});
    EXPECT_EQ(flood.error, kInboxOverflowText);

    // The first 33 keys of a burst no longer fill the places of other events.
    Inbox burst;
    for (int i = 0; i < 33; ++i) burst.push(key(i % 2));
    EXPECT_EQ(burst.events.size(), 33u);
    EXPECT_TRUE(burst.error.empty()) << burst.error;

    // On the viewer, a message of the viewer's sender role from the host is
    // not the viewer's input: it takes a place of the other events, and the
    // core refuses it.
    Inbox viewer;
    viewer.takes_viewer_input = false;
    for (std::uint64_t s = 1; s <= kInboxCapacity; ++s) {
        viewer.push(received(Sent{s, RcInputEvent{remote::kInputKey, 30, 0, 1, 0}}));
    }
    EXPECT_TRUE(viewer.error.empty()) << viewer.error;
    EXPECT_FALSE(std::get<ControlReceived>(viewer.events.back()).viewer_input);
    viewer.push(received(Sent{kInboxCapacity + 1, RcInputEvent{remote::kInputKey, 30, 0, 1, 0}}));
    EXPECT_EQ(viewer.error, kInboxOverflowText);
}

// The host's cursor messages merge while each follows on from the newest one
// queued; anything else is queued for the reader, which refuses what does not
// fit.
TEST(Inbox, AHostsCursorMessageFollowingTheQueuedOneReplacesIt) {
    Bytes32 binding{};
    binding.fill(0x42);
    auto cursor = [&](std::uint32_t sequence, std::uint16_t x, const Bytes32& bound = Bytes32{}) {
        const Bytes32& b = bound == Bytes32{} ? binding : bound;
        return ControlReceived{remote::identity::SecretBytes(encode_cursor(b, sequence, RemoteCursor{1, x, 7}))};
    };
    auto with_byte = [](ControlReceived message, std::size_t at, std::uint8_t value) {
        message.bytes.data()[at] = value;
        return message;
    };
    Bytes32 other{};
    other.fill(0x43);
    // Queued events: "c<x>@<sequence>[+merged]" a cursor message, "v" a frame, "K" a key frame request.
    auto queued = [](const Inbox& inbox) {
        std::string out;
        for (const SessionEvent& e : inbox.events) {
            out += out.empty() ? "" : " ";
            if (const auto* control = std::get_if<ControlReceived>(&e)) {
                const auto b = control->bytes.span();
                const std::uint32_t sequence = b[36] | b[37] << 8 | b[38] << 16 | std::uint32_t{b[39]} << 24;
                out += "c" + std::to_string(b[41] | b[42] << 8) + "@" + std::to_string(sequence) +
                       (control->merged != 0 ? "+" + std::to_string(control->merged) : "");
            } else {
                out += std::holds_alternative<KeyframeRequested>(e) ? "K" : "v";
            }
        }
        return out;
    };
    const ReceivedVideo frame{{0, 0, 1, 0x65}, 9};
    struct Case {
        const char* name;
        std::function<void(Inbox&)> push;
        std::string queued;
    };
    const std::vector<Case> cases = {
        {"sequenced", [&](Inbox& i) { i.push(cursor(3, 1)), i.push(cursor(4, 2)), i.push(cursor(5, 3)); }, "c3@5+2"},
        {"across other events, in the first one's place",
         [&](Inbox& i) {
             i.push(cursor(3, 1)), i.push(ReceivedVideo(frame)), i.push(KeyframeRequested{}), i.push(cursor(4, 2));
         },
         "c2@4+1 v K"},
        {"out of sequence", [&](Inbox& i) { i.push(cursor(3, 1)), i.push(cursor(5, 2)); }, "c1@3 c2@5"},
        {"a repeated sequence", [&](Inbox& i) { i.push(cursor(3, 1)), i.push(cursor(3, 2)); }, "c1@3 c2@3"},
        {"another binding", [&](Inbox& i) { i.push(cursor(3, 1)), i.push(cursor(4, 2, other)); }, "c1@3 c2@4"},
        {"an invalid visibility", [&](Inbox& i) { i.push(cursor(3, 1)), i.push(with_byte(cursor(4, 2), 40, 2)); },
         "c1@3 c2@4"},
        {"behind an invalid visibility",
         [&](Inbox& i) { i.push(with_byte(cursor(3, 1), 40, 2)), i.push(cursor(4, 2)); }, "c1@3 c2@4"},
        {"only behind the newest", [&](Inbox& i) { i.push(cursor(3, 1)), i.push(cursor(9, 2)), i.push(cursor(4, 3)); },
         "c1@3 c2@9 c3@4"},
        {"the sequence does not wrap",
         [&](Inbox& i) { i.push(cursor(0xFFFFFFFF, 1)), i.push(with_byte(cursor(1, 2), 36, 0)); },
         "c1@4294967295 c2@0"},
    };
    for (const Case& c : cases) {
        Inbox inbox;
        c.push(inbox);
        EXPECT_EQ(queued(inbox), c.queued) << c.name;
        EXPECT_TRUE(inbox.error.empty()) << c.name << ": " << inbox.error;
    }

    // Two seconds of a moving pointer sampled every 16 ms, with frames and
    // key frame requests between, while nothing drains the queue.
    Inbox held;
    for (std::uint32_t i = 1; i <= 125; ++i) {
        held.push(cursor(i, static_cast<std::uint16_t>(i)));
        held.push(ReceivedVideo(frame));
        if (i % 25 == 0) held.push(KeyframeRequested{});
    }
    EXPECT_TRUE(held.error.empty()) << held.error;
    // One cursor message, five requests, at most the video backlog.
    EXPECT_LE(held.events.size(), 1u + 5 + kVideoBacklogLimit);
    EXPECT_EQ(std::count_if(held.events.begin(), held.events.end(),
                            [](const SessionEvent& e) { return std::holds_alternative<ControlReceived>(e); }),
              1);
    const auto& merged = std::get<ControlReceived>(held.events.front());
    EXPECT_EQ(merged.merged, 124u);

    // What the reader gets of a merged run: the newest message, one past the
    // messages it stands for.
    std::uint32_t last = 0 + static_cast<std::uint32_t>(merged.merged);
    EXPECT_EQ(decode_cursor(merged.bytes.span(), binding, last), (RemoteCursor{1, 125, 7}));
    EXPECT_EQ(last, 125u);
}

TEST(Inbox, PushAfterClosingIsDroppedSilently) {
    Inbox inbox;
    inbox.push(PeerClosed{});
    inbox.closing = true;
    for (int i = 0; i < 40; ++i) inbox.push(KeyframeRequested{});
    EXPECT_EQ(spec_of(inbox.events), "C");
    EXPECT_TRUE(inbox.error.empty());
}

TEST(InboxCallbacks, EachCallbackQueuesItsEvent) {
    auto inbox = std::make_shared<Inbox>();
    const auto cb = callbacks(inbox);
    Bytes32 digest{};
    digest.fill(0x5A);
    cb.on_opened(digest);
    cb.on_control({'Z', 'C', 'R', '1'});
    cb.on_closed();
    cb.on_keyframe_request();
    cb.on_video(ReceivedVideo{{1, 2, 3}, 77});
    cb.on_audio({'Z', 'O', 'P', '1'});  // goes to the session's sound, never into the queue
    ASSERT_EQ(inbox->events.size(), 5u);
    EXPECT_EQ(std::get<TransportUp>(inbox->events[0]).certificate_digest, digest);
    const auto& control = std::get<ControlReceived>(inbox->events[1]).bytes;
    EXPECT_EQ(std::string(control.data(), control.data() + control.size()), "ZCR1");
    EXPECT_TRUE(std::holds_alternative<PeerClosed>(inbox->events[2]));
    EXPECT_TRUE(std::holds_alternative<KeyframeRequested>(inbox->events[3]));
    EXPECT_EQ(std::get<ReceivedVideo>(inbox->events[4]).rtp_timestamp, 77u);
    EXPECT_TRUE(inbox->error.empty());
}

TEST(InboxCallbacks, FirstErrorWinsAndASecondDescriptionIsRenegotiation) {
    auto inbox = std::make_shared<Inbox>();
    const auto cb = callbacks(inbox);
    cb.on_error("first");
    cb.on_error("second");
    EXPECT_EQ(inbox->error, "first");

    auto other = std::make_shared<Inbox>();
    const auto cb2 = callbacks(other);
    cb2.on_local_description("v=0 first");
    EXPECT_TRUE(other->error.empty());
    cb2.on_local_description("v=0 second");
    EXPECT_EQ(other->local_description, "v=0 first");
    EXPECT_EQ(other->error, kRenegotiationText);
    // The renegotiation text replaces an earlier error, a later error does not replace it.
    cb2.on_error("late");
    EXPECT_EQ(other->error, kRenegotiationText);
}

TEST(InboxCallbacks, NothingChangesOnceClosingOrGone) {
    auto inbox = std::make_shared<Inbox>();
    const auto cb = callbacks(inbox);
    inbox->closing = true;
    cb.on_error("late");
    cb.on_local_description("v=0");
    cb.on_closed();
    cb.on_control({1, 2, 3});
    EXPECT_TRUE(inbox->error.empty());
    EXPECT_FALSE(inbox->local_description);
    EXPECT_TRUE(inbox->events.empty());

    auto gone = callbacks(std::make_shared<Inbox>());  // the Inbox dies with the temporary
    gone.on_error("x");
    gone.on_local_description("v=0");
    gone.on_opened(Bytes32{});
    gone.on_control({1});
    gone.on_video(ReceivedVideo{});
    gone.on_audio({1});
    gone.on_keyframe_request();
    gone.on_closed();
}

// A clock that the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::chrono::steady_clock::rep>> ticks =
        std::make_shared<std::atomic<std::chrono::steady_clock::rep>>(0);
    void set(std::chrono::steady_clock::duration d) { ticks->store(d.count()); }
    SteadyClock clock() const {
        return [t = ticks] {
            return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(t->load()));
        };
    }
};

std::string wait_error(Inbox& inbox, std::stop_token stop, const SteadyClock& clock) {
    try {
        wait_local_description(inbox, stop, clock);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(returned)";
}

TEST(LocalDescriptionWait, ReturnsTheDescriptionOrFailsWithItsReason) {
    {
        Inbox inbox;
        inbox.local_description = "v=0 here";
        EXPECT_EQ(wait_local_description(inbox, {}, ManualClock().clock()), "v=0 here");
    }
    {
        Inbox inbox;
        inbox.error = "ICE failed";
        EXPECT_EQ(wait_error(inbox, {}, ManualClock().clock()), "ICE failed");
    }
    {
        Inbox inbox;
        std::stop_source stop;
        stop.request_stop();
        inbox.local_description.reset();
        EXPECT_EQ(wait_error(inbox, stop.get_token(), ManualClock().clock()), kCancelledLocallyText);
    }
    {
        // The clock jumps straight to the deadline after the start.
        Inbox inbox;
        int readings = 0;
        const SteadyClock stepped = [&readings] {
            return std::chrono::steady_clock::time_point(readings++ == 0 ? 0s : 20s);
        };
        EXPECT_EQ(wait_error(inbox, {}, stepped), kIceGatheringDeadlineText);
    }
}

TEST(LocalDescriptionWait, JustBeforeTheDeadlineItKeepsWaiting) {
    auto inbox = std::make_shared<Inbox>();
    ManualClock clock;
    clock.set(0s);
    std::string got;
    std::thread waiter([&] { got = wait_local_description(*inbox, {}, clock.clock()); });
    clock.set(20s - 1ms);
    // Until the description arrives the waiter sits below the deadline.
    callbacks(inbox).on_local_description("v=0 late");
    waiter.join();
    EXPECT_EQ(got, "v=0 late");
}

TEST(LocalDescriptionWait, StopWakesAWaitingThread) {
    Inbox inbox;
    std::stop_source stop;
    std::string got;
    std::thread waiter([&] { got = wait_error(inbox, stop.get_token(), ManualClock().clock()); });
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(got, kCancelledLocallyText);
}

TEST(LocalDescriptionWait, AnErrorRecordedWhileWaitingEndsTheWait) {
    auto inbox = std::make_shared<Inbox>();
    std::string got;
    std::thread waiter([&] { got = wait_error(*inbox, {}, ManualClock().clock()); });
    callbacks(inbox).on_error("DTLS failed");
    waiter.join();
    EXPECT_EQ(got, "DTLS failed");
}

class WipeTest : public testing::Test {
protected:
    bool saw_zeroed(const std::uint8_t* data, std::size_t size) const { return wipes_.saw_zeroed(data, size); }
    remote::identity::testing::WipeRecorder wipes_;
};

TEST_F(WipeTest, PasswordBufferIsZeroedBeforeItIsFreed) {
    auto buffer = std::make_shared<PasswordBuffer>(std::string("correct horse battery staple"));
    EXPECT_EQ(buffer->text(), "correct horse battery staple");
    const std::uint8_t* data = buffer->bytes().data();
    const std::size_t size = buffer->bytes().size();
    // Dropped with its queued entry, as a refused or overflowing push drops it.
    Inbox inbox;
    inbox.closing = true;
    inbox.push(PasswordEntry{"", std::move(buffer)});
    EXPECT_TRUE(saw_zeroed(data, size));
}

TEST_F(WipeTest, DroppedPasswordMessageIsZeroedBeforeItIsFreed) {
    // A "ZRA1" password message that arrives when the queue is full.
    std::vector<std::uint8_t> message = {'Z', 'R', 'A', '1'};
    message.resize(46, 0x77);
    auto inbox = std::make_shared<Inbox>();
    for (std::size_t i = 0; i < kInboxCapacity; ++i) inbox->push(KeyframeRequested{});
    callbacks(inbox).on_control(message);
    EXPECT_EQ(inbox->error, kInboxOverflowText);
    EXPECT_TRUE(saw_zeroed(nullptr, message.size()));

    // The same message queued and then dropped with the queue.
    wipes_.clear();
    auto open = std::make_shared<Inbox>();
    callbacks(open).on_control(message);
    const auto& queued = std::get<ControlReceived>(open->events.front()).bytes;
    const std::uint8_t* data = queued.data();
    open->events.clear();
    EXPECT_TRUE(saw_zeroed(data, message.size()));
}

TEST(WipeString, ZeroesTheWholeCapacity) {
    for (std::string text : {std::string("short"), std::string(100, 'p')}) {
        text.reserve(text.size() + 10);
        text.resize(3);  // leaves old characters past the end
        wipe_string(text);
        EXPECT_TRUE(text.empty());
        text.resize(text.capacity());
        EXPECT_EQ(std::count(text.begin(), text.end(), '\0'), static_cast<std::ptrdiff_t>(text.size()));
    }
}

// Whether the signal's eventfd would wake a poll now.
bool signalled(const WakeSignal& signal) {
    pollfd fd{signal.fd(), POLLIN, 0};
    return ::poll(&fd, 1, 0) == 1 && (fd.revents & POLLIN) != 0;
}

TEST(SessionTimer, APushWakesTheTickWaitWhichClearsTheSignal) {
    SessionTimer timer;
    struct Case {
        const char* name;
        std::function<void(Inbox&)> act;
        bool wakes;
    };
    const std::vector<Case> cases = {
        {"queued event", [](Inbox& i) { i.push(KeyframeRequested{}); }, true},
        {"received frame",
         [](Inbox& i) {
             i.push(ReceivedVideo{{0, 0, 1, 0x65}, 9});
         },
         true},
        {"overflow",
         [](Inbox& i) {
             for (int n = 0; n < 33; ++n) i.push(KeyframeRequested{});
         },
         true},
        {"after closing",
         [](Inbox& i) {
             i.closing = true;
             i.push(KeyframeRequested{});
         },
         false},
    };
    for (const Case& c : cases) {
        Inbox inbox;
        ASSERT_GE(inbox.arrival.fd(), 0);
        c.act(inbox);
        EXPECT_EQ(signalled(inbox.arrival), c.wakes) << c.name;
        wait_tick(timer, &inbox.arrival);
        EXPECT_FALSE(signalled(inbox.arrival)) << c.name << ": the wait forgets what woke it";
    }
}

// A descriptor given to the wait ends it once it can be read or was hung up,
// and is left unread; a signal comes first and is cleared.
TEST(SessionTimer, AReadableDescriptorEndsTheTickWait) {
    SessionTimer timer;
    struct Case {
        const char* name;
        bool write_byte, close_writer, signal;
        TickEnd end;
    };
    const Case cases[] = {
        {"nothing to read", false, false, false, TickEnd::elapsed},
        {"a byte to read", true, false, false, TickEnd::readable},
        {"writer gone", false, true, false, TickEnd::readable},
        {"signal and a byte", true, false, true, TickEnd::signalled},
    };
    for (const Case& c : cases) {
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
        const char byte = 'x';
        if (c.write_byte) {
            ASSERT_EQ(::write(pipe_fds[1], &byte, 1), 1);
        }
        if (c.close_writer) ::close(pipe_fds[1]);
        Inbox inbox;
        if (c.signal) inbox.arrival.signal();
        EXPECT_EQ(wait_tick(timer, &inbox.arrival, pipe_fds[0]), c.end) << c.name;
        EXPECT_FALSE(signalled(inbox.arrival)) << c.name;
        char got = 0;
        EXPECT_EQ(::read(pipe_fds[0], &got, 1), c.write_byte ? 1 : c.close_writer ? 0 : -1) << c.name;
        ::close(pipe_fds[0]);
        if (!c.close_writer) ::close(pipe_fds[1]);
    }
    // Without a signal the descriptor alone is watched too.
    int pipe_fds[2];
    ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
    ::close(pipe_fds[1]);
    EXPECT_EQ(wait_tick(timer, nullptr, pipe_fds[0]), TickEnd::readable);
    ::close(pipe_fds[0]);
}

TEST(SessionTimer, TickReturnsAfterItsMillisecond) {
    SessionTimer timer;
    const auto before = std::chrono::steady_clock::now();
    wait_tick(timer);
    wait_tick(timer);
    EXPECT_GE(std::chrono::steady_clock::now() - before, 2ms);
}

}  // namespace
