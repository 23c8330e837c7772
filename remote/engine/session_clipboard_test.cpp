// test-labels: x11
// The session's clipboard step on either side, on a private display, with the
// other side's clipboard channel played by the test: a copy whose text is too
// long to send is told on the side that made it until a later copy of that
// side within the limit, sent or not, whatever text arrives meanwhile.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/engine/session_features.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

struct Recorder final : PeerLink {
    std::vector<std::vector<std::uint8_t>> sent;
    void send_control(std::span<const std::uint8_t> bytes) override { sent.emplace_back(bytes.begin(), bytes.end()); }
    void accept_video(bool) override {}
};

bool is_clipboard_message(const std::vector<std::uint8_t>& bytes) {
    return bytes.size() >= 4 && bytes[0] == 'Z' && bytes[1] == 'C' && bytes[2] == 'L' && bytes[3] == '1';
}

// Another program on `display` (xclip) takes the clipboard with `text`, which
// it holds in the background; the copy counts as made once the display's
// clipboard reads as the text.
void copy_on(const std::string& display, const std::string& text) {
    const std::string env = "DISPLAY=" + display + " ";
    FILE* in = ::popen((env + "xclip -selection clipboard -i >/dev/null 2>&1").c_str(), "w");
    if (in == nullptr) throw std::runtime_error("popen failed");
    std::fwrite(text.data(), 1, text.size(), in);
    ::pclose(in);
    for (int attempt = 0; attempt < 1000; ++attempt) {
        FILE* out = ::popen((env + "xclip -selection clipboard -o 2>/dev/null").c_str(), "r");
        if (out == nullptr) throw std::runtime_error("popen failed");
        std::string read;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) read.append(buffer, n);
        ::pclose(out);
        if (read == text) return;
        std::this_thread::sleep_for(5ms);
    }
    throw std::runtime_error("the copy did not take the clipboard of " + display);
}

// One side of an active session with clipboard sharing, and its peer's
// clipboard channel, joined by the test.
class Side {
public:
    explicit Side(bool host) {
        SessionOptions& o = run.options;
        o.host = host;
        o.clipboard_send = true;
        o.clipboard_receive = true;
        o.share_device_image = false;
        run.inbox = std::make_shared<Inbox>();
        run.sync.status = &run.status;
        run.sync.host = host;
        run.sync.peer = &link;
        run.sync.binding.fill(0x5A);
        run.sync.policy.state = kStateActive;
        run.sync.clipboard_grant = host;
        run.capabilities.clipboard = true;
        run.control.x_display = x.display();
        SessionPlatform platform;
        platform.x_display = x.display();
        platform.clock = [this] { return now; };
        set_up_features(run, platform);

        ClipboardCallbacks callbacks;
        callbacks.send = [this](std::vector<std::uint8_t> bytes) { to_side.push_back(std::move(bytes)); };
        callbacks.text = [this](std::string text) { peer_texts.push_back(std::move(text)); };
        callbacks.send_allowed = [] {};
        peer = std::make_unique<ClipboardChannel>(!host, run.sync.binding, std::move(callbacks));
        // The host grants on its first active pass; a viewer peer states its
        // directions first, a host peer grants at once.
        peer->set_policy(!host, true, true);
        route();
        features_first_active(run);
        route();
        pass();
        if (!run.status.clipboard_granted || !peer->can_send() || !peer->can_receive())
            throw std::runtime_error("clipboard sharing did not start");
    }

    // One pass of the session thread, the clipboard step due.
    void pass() {
        now += kClipboardPollInterval;
        features_before_drain(run);
        route();
        features_after_dispatch(run);
        route();
    }

    // Passes until `done`, each after a moment for the X server and the
    // copying program.
    bool passes_until(const std::function<bool()>& done) {
        for (int i = 0; i < 2000; ++i) {
            if (done()) return true;
            pass();
            std::this_thread::sleep_for(5ms);
        }
        return done();
    }

    remote::media::testing::PrivateXServer x{320, 240};
    SessionRun run;
    Recorder link;
    TimePoint now{std::chrono::seconds(1000)};
    std::unique_ptr<ClipboardChannel> peer;
    std::vector<std::vector<std::uint8_t>> to_side;
    std::vector<std::string> peer_texts;

private:
    void route() {
        while (!link.sent.empty() || !to_side.empty()) {
            std::vector<std::vector<std::uint8_t>> out = std::move(link.sent);
            link.sent.clear();
            for (const auto& bytes : out)
                if (is_clipboard_message(bytes)) peer->receive(bytes);
            std::vector<std::vector<std::uint8_t>> in = std::move(to_side);
            to_side.clear();
            for (const auto& bytes : in) receive_clipboard(run, bytes);
        }
    }
};

TEST(SessionClipboard, ACopyTooLongToSendIsToldOnItsSideUntilALaterCopyIsSent) {
    // The sizes a person met: 40000 bytes copied on the host, 33000 and
    // 70000 on the viewer.
    struct Case {
        const char* name;
        bool host;
        std::size_t too_long;
    } cases[] = {{"host", true, 40000}, {"viewer", false, 33000}, {"viewer", false, 70000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.too_long));
        Side side(c.host);
        const SessionStatus& s = side.run.status;
        const std::string display = side.x.display();

        copy_on(display, "a small text");
        ASSERT_TRUE(side.passes_until([&] { return side.peer_texts.size() == 1; }));
        EXPECT_EQ(side.peer_texts.back(), "a small text");
        EXPECT_EQ(s.clipboard_not_sent, "");

        // Too long: nothing goes, and the side says so.
        copy_on(display, std::string(c.too_long, 'x'));
        ASSERT_TRUE(side.passes_until([&] { return !s.clipboard_not_sent.empty(); }));
        EXPECT_EQ(s.clipboard_not_sent, kClipboardTooLongText);
        EXPECT_EQ(s.clipboard_sent, 1u);

        // Text from the peer is written; the notice about this side's own
        // copy stays.
        side.peer->send_text("from the peer");
        ASSERT_TRUE(side.passes_until([&] { return s.clipboard_received == 1; }));
        EXPECT_EQ(s.clipboard_error, "");
        EXPECT_EQ(s.clipboard_not_sent, kClipboardTooLongText);

        // A text within the limit goes whole and ends the notice.
        const std::string within(32000, 'y');
        copy_on(display, within);
        ASSERT_TRUE(side.passes_until([&] { return side.peer_texts.size() == 2; }));
        EXPECT_EQ(side.peer_texts.back(), within);
        EXPECT_EQ(s.clipboard_not_sent, "");
        EXPECT_EQ(s.clipboard_sent, 2u);

        // Again too long, then a small copy: sent, and the notice goes.
        copy_on(display, std::string(c.too_long, 'z'));
        ASSERT_TRUE(side.passes_until([&] { return !s.clipboard_not_sent.empty(); }));
        copy_on(display, "the next small text");
        ASSERT_TRUE(side.passes_until([&] { return side.peer_texts.size() == 3; }));
        EXPECT_EQ(side.peer_texts.back(), "the next small text");
        EXPECT_EQ(s.clipboard_not_sent, "");
        EXPECT_EQ(s.clipboard_sent, 3u);
    }
}

// Sharing stopped on this side's way out (the host's pause, this side's own
// direction, both directions, or the host's pause seen on the viewer): a
// later copy within the limit is not sent and still ends the notice, since
// the notice is about the person's latest copy. Once sending is allowed
// again, only what is copied from then on goes.
TEST(SessionClipboard, ALaterCopyWithinTheLimitEndsTheNoticeWhileSendingIsOff) {
    enum class Stop { host_pause, own_direction, both_directions, peer_pause };
    struct Case {
        const char* name;
        bool host;
        Stop stop;
        std::size_t too_long;
    } cases[] = {
        {"host, sharing paused on the host's bar", true, Stop::host_pause, 40000},
        {"host, its own sending off", true, Stop::own_direction, 40000},
        {"viewer, its own sending off", false, Stop::own_direction, 33000},
        {"viewer, both directions off", false, Stop::both_directions, 33000},
        {"viewer, sharing paused on the host", false, Stop::peer_pause, 33000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Side side(c.host);
        SessionRun& run = side.run;
        const SessionStatus& s = run.status;
        const std::string display = side.x.display();

        copy_on(display, std::string(c.too_long, 'x'));
        ASSERT_TRUE(side.passes_until([&] { return !s.clipboard_not_sent.empty(); }));

        switch (c.stop) {
        case Stop::host_pause: run.inbox->clipboard_paused = true; break;
        case Stop::own_direction: clipboard_preferences_changed(run, ClipboardPreferences{false, true}); break;
        case Stop::both_directions: clipboard_preferences_changed(run, ClipboardPreferences{false, false}); break;
        case Stop::peer_pause: side.peer->set_policy(false, true, true); break;
        }
        ASSERT_TRUE(side.passes_until([&] { return !s.clipboard_sending; }));
        EXPECT_EQ(s.clipboard_not_sent, kClipboardTooLongText);

        // A small copy: not sent, and the notice ends.
        copy_on(display, "copied while sending is off");
        if (!side.passes_until([&] { return s.clipboard_not_sent.empty(); })) {
            ADD_FAILURE() << "the notice outlived a later copy within the limit";
            continue;
        }
        EXPECT_TRUE(side.peer_texts.empty());
        EXPECT_EQ(s.clipboard_sent, 0u);

        // Too long again while sending is off: nothing would have been sent.
        copy_on(display, std::string(c.too_long, 'z'));

        switch (c.stop) {
        case Stop::host_pause:
            run.status.clipboard_permitted = true;
            host_feature_resumed(run, HostFeatureResume{run.status.request_id, kResumeClipboard,
                                                        run.inbox->resume_sequences[kResumeClipboard].load(), 0});
            break;
        case Stop::own_direction:
        case Stop::both_directions: clipboard_preferences_changed(run, ClipboardPreferences{true, true}); break;
        case Stop::peer_pause: side.peer->set_policy(true, true, true); break;
        }
        ASSERT_TRUE(side.passes_until([&] { return s.clipboard_sending; }));

        // Sending again: the copies made while it was off stay here.
        copy_on(display, "copied after sending is back");
        ASSERT_TRUE(side.passes_until([&] { return !side.peer_texts.empty(); }));
        EXPECT_EQ(side.peer_texts, std::vector<std::string>{"copied after sending is back"});
        EXPECT_EQ(s.clipboard_sent, 1u);
        EXPECT_EQ(s.clipboard_not_sent, "");
    }
}

}  // namespace
