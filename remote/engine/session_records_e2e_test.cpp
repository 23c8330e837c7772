// test-labels: e2e
// A LAN host and a viewer engine in one process over real webrtcbin on
// 127.0.0.1: which ends of a chosen viewer's session before its transport
// was verified leave a record on its address and key (its next choice waits
// when another connection could prove), and which do not.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/peer/forwarding_transport_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace {

using namespace remote::engine;
using namespace std::chrono_literals;

// What the host's session thread reported, and waits for it.
struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    bool path = false;             // the host's ICE reported its first working pair
    std::optional<bool> recorded;  // the chosen session's end left a record
    // Safety net only: each wait is for an event that comes.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 60s, done);
    }
    void update(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed.notify_all();
    }
};

// The host's transport as a slow link shows it before a pair was selected:
// it never says it connected and has no selected pair; its ICE's first
// working pair is reported (progress) unless `hide_path`.
class UnselectedTransport final : public remote::peer::testing::ForwardingTransport {
public:
    UnselectedTransport(std::shared_ptr<remote::peer::WebrtcTransport> inner, bool hide_path,
                        std::shared_ptr<Seen> seen)
        : ForwardingTransport(std::move(inner)), hide_path_(hide_path), seen_(std::move(seen)) {}
    void set_handlers(remote::peer::WebrtcTransportHandlers h) override {
        h.on_state = [](remote::peer::WebrtcConnectionState) {};
        h.on_data_channel = [](std::shared_ptr<remote::peer::WebrtcDataChannel>) {};
        auto found = std::move(h.on_path_found);
        h.on_path_found = [this, found = std::move(found)] {
            if (hide_path_) return;
            if (found) found();
            seen_->update([&] { seen_->path = true; });
        };
        ForwardingTransport::set_handlers(std::move(h));
    }
    remote::peer::WebrtcStats stats() override {
        remote::peer::WebrtcStats s = ForwardingTransport::stats();
        s.local.reset();
        s.remote.reset();
        return s;
    }

private:
    const bool hide_path_;
    const std::shared_ptr<Seen> seen_;
};

class SessionRecordsTest : public remote::engine::testing::SessionPairTest {};

// A record follows only what an honest viewer's session never does: no ICE
// path at all within the short limit. A slow link whose ICE found a working
// pair and was cut by the long limit before a pair was selected leaves none,
// and neither does a fault of the host's own after the choice.
TEST_F(SessionRecordsTest, ARecordFollowsOnlyWhatAnHonestViewerNeverDoes) {
    const struct Case {
        const char* name;
        bool host_fault;            // the host's session thread fails once the viewer was chosen
        bool hide_path;             // the host's ICE never reports a working pair
        std::chrono::seconds jump;  // the host's clock, once "connecting" (and the path, if shown, found)
        bool recorded;
    } cases[] = {
        {"the host's own fault after the choice", true, false, 0s, false},
        {"a slow link cut before a pair was selected", false, false, kTransportLimit + 1s, false},
        {"no ICE path at all", false, true, kLanTransportLimit + 1s, true},
    };
    remote::media::testing::PrivateXServer x;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto seen = std::make_shared<Seen>();
        auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
        auto fault = std::make_shared<std::atomic<bool>>(false);
        SessionPlatform host_platform;
        host_platform.peer.make_transport = [seen, hide = c.hide_path](remote::peer::WebrtcConfig config) {
            return std::make_shared<UnselectedTransport>(remote::peer::make_webrtc_transport(std::move(config)), hide,
                                                         seen);
        };
        host_platform.clock = [offset] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
        };
        host_platform.before_pass = [fault] {
            if (fault->load()) throw std::runtime_error("A fault of the host's own");
        };
        host_platform.lan_choice_ended = [seen](bool recorded) { seen->update([&] { seen->recorded = recorded; }); };
        make_engines(x.display(), std::move(host_platform));
        start_pair(host_options(), viewer_options());
        ASSERT_EQ(wait_phase(*host, "connecting").phase, "connecting");
        if (c.host_fault) fault->store(true);
        if (!c.hide_path && !c.host_fault) {
            ASSERT_TRUE(seen->wait([&] { return seen->path; }));
        }
        offset->store(c.jump.count());
        const SessionStatus h = wait_ended(*host);
        EXPECT_EQ(h.phase, "failed");
        EXPECT_FALSE(h.transport_verified);
        ASSERT_TRUE(seen->wait([&] { return seen->recorded.has_value(); }));
        EXPECT_EQ(*seen->recorded, c.recorded) << h.error;
        viewer->stop();
        host->stop();
    }
}

}  // namespace
