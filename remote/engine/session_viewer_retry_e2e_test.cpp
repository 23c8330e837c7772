// test-labels: e2e
// A LAN host, a first-time viewer and a viewer the host knows, as engines in
// one process over real webrtcbin on 127.0.0.1: a viewer whose connection the
// host closed before its proof connects again with nothing of its last try.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <utility>

#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/peer/forwarding_transport_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace {

using namespace remote::engine;

// The first transport made through it never tells its owner that it came
// up; the rest are left as they are.
class FirstStaysDown final : public remote::peer::testing::ForwardingTransport {
public:
    FirstStaysDown(std::shared_ptr<remote::peer::WebrtcTransport> inner, bool first)
        : ForwardingTransport(std::move(inner)), first_(first) {}
    void set_handlers(remote::peer::WebrtcTransportHandlers h) override {
        if (first_) h.on_state = [](remote::peer::WebrtcConnectionState) {};
        ForwardingTransport::set_handlers(std::move(h));
    }

private:
    const bool first_;
};

// Keeps the state handler of the first transport made through it, so that
// the test can report that transport failed.
struct FirstTransportState {
    std::mutex mutex;
    std::function<void(remote::peer::WebrtcConnectionState)> on_state;
    bool made = false;
};

class KeepsStateHandler final : public remote::peer::testing::ForwardingTransport {
public:
    KeepsStateHandler(std::shared_ptr<remote::peer::WebrtcTransport> inner, std::shared_ptr<FirstTransportState> first)
        : ForwardingTransport(std::move(inner)), first_(std::move(first)) {}
    void set_handlers(remote::peer::WebrtcTransportHandlers h) override {
        {
            std::lock_guard lock(first_->mutex);
            if (!first_->made) first_->on_state = h.on_state;
            first_->made = true;
        }
        ForwardingTransport::set_handlers(std::move(h));
    }

private:
    const std::shared_ptr<FirstTransportState> first_;
};

class ViewerRetryTest : public remote::engine::testing::SessionPairTest {};

// The viewer the host knows proves while a first-time device's session sets
// up; its first transport fails meanwhile (its ICE checks meet a host bound
// to the other device, as on a real LAN); the host gives way and closes it,
// and its next try, to the host's next listen, reaches "active". Before, the
// failure of the closed try's transport ended the next try at once.
TEST_F(ViewerRetryTest, ATryAfterTheHostClosedCarriesNothingOfTheLast) {
    remote::media::testing::PrivateXServer x;
    auto host_transports = std::make_shared<std::atomic<int>>(0);
    SessionPlatform host_platform;
    host_platform.peer.make_transport = [host_transports](remote::peer::WebrtcConfig config) {
        const bool first = host_transports->fetch_add(1) == 0;
        return std::make_shared<FirstStaysDown>(remote::peer::make_webrtc_transport(std::move(config)), first);
    };
    auto first = std::make_shared<FirstTransportState>();
    SessionPlatform viewer_platform;
    viewer_platform.peer.make_transport = [first](remote::peer::WebrtcConfig config) {
        return std::make_shared<KeepsStateHandler>(remote::peer::make_webrtc_transport(std::move(config)), first);
    };
    // Its first proof goes out with its first transport failed.
    auto proofs = std::make_shared<std::atomic<int>>(0);
    viewer_platform.outgoing_proof = [first, proofs](remote::identity::Signature&) {
        if (proofs->fetch_add(1) != 0) return;
        std::function<void(remote::peer::WebrtcConnectionState)> report;
        {
            std::lock_guard lock(first->mutex);
            report = first->on_state;
        }
        if (report) report(remote::peer::WebrtcConnectionState::failed);
    };
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    auto sink = [](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {};
    SessionEngine newcomer(sink, 1);

    SessionOptions h = host_options();
    h.known_peer_keys = {viewer_identity->public_key()};
    host->start(h);
    ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
    SessionOptions n = viewer_options();
    n.identity = make_identity("newcomer");
    newcomer.start(n);
    ASSERT_EQ(wait_phase(*host, "connecting").phase, "connecting");

    viewer->start(viewer_options());
    const SessionStatus gave_way = wait_ended(*host);
    EXPECT_EQ(gave_way.error, kGaveWayText);
    host->start(h);
    const SessionStatus asked = wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
    ASSERT_TRUE(asked.can_approve) << asked.error;
    host->accept_permissions(asked.request_id, false, false, 0);
    const SessionStatus v = wait_phase(*viewer, "active");
    EXPECT_EQ(v.phase, "active") << v.error;
    EXPECT_GE(proofs->load(), 2);
    newcomer.stop();
    viewer->stop();
    host->stop();
}

}  // namespace
