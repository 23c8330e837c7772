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

TEST(Inbox, APointerMoveBehindAQueuedMoveReplacesIt) {
    auto move = [](std::int32_t x, std::uint64_t generation = 7) {
        return LocalInput{generation, RcInputEvent{remote::kInputPointerMove, x, 20, 0, 0}};
    };
    const LocalInput press{7, RcInputEvent{remote::kInputButton, 5, 20, 1, 1}};
    const LocalInput wheel{7, RcInputEvent{remote::kInputWheel, 5, 20, 120, 0}};
    // Queued events as "<type>:<a>".
    auto queued = [](const Inbox& inbox) {
        std::string out;
        for (const SessionEvent& e : inbox.events) {
            const auto& input = std::get<LocalInput>(e);
            out += (out.empty() ? "" : " ") + std::to_string(input.event.type) + ":" + std::to_string(input.event.a);
        }
        return out;
    };
    struct Case {
        const char* name;
        std::vector<LocalInput> pushed;
        std::string queued;
    } cases[] = {
        {"moves", {move(1), move(2), move(3)}, "1:3"},
        {"other generation", {move(1), move(2, 8)}, "1:1 1:2"},
        {"a press between", {move(1), press, move(2), move(3)}, "1:1 2:5 1:3"},
        {"behind a wheel step", {wheel, move(2)}, "3:5 1:2"},
        {"a press behind a move", {move(1), press}, "1:1 2:5"},
    };
    for (const Case& c : cases) {
        Inbox inbox;
        for (const LocalInput& e : c.pushed) inbox.push(e);
        EXPECT_EQ(queued(inbox), c.queued) << c.name;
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
