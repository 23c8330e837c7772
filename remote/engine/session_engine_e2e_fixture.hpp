#pragma once
// Test support: the fixture of the engine's end-to-end tests
// (session_engine_e2e_test and its attack table,
// session_engine_attack_e2e_test): a host and a viewer engine that write
// their session metrics, and the host's approval.

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_pair_fixture.hpp"

namespace remote::engine::testing {

inline std::uint16_t free_tcp_port() { return remote::engine::test_ports::free_loopback_port(); }

class EngineE2eTest : public remote::engine::testing::SessionPairTest {
protected:
    void SetUp() override {
        SessionPairTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root / "metrics");
    }

    // Each side writes its session metrics into the metrics folder.
    SessionOptions host_options() {
        SessionOptions o = SessionPairTest::host_options();
        o.metrics_path = root / "metrics" / "1-host.json";
        return o;
    }
    SessionOptions viewer_options() {
        SessionOptions o = SessionPairTest::viewer_options();
        o.metrics_path = root / "metrics" / "2-viewer.json";
        return o;
    }
    // The host approves viewing once it may.
    void approve() {
        const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
        ASSERT_TRUE(s.can_approve) << s.phase << " " << s.error;
        host->accept_permissions(s.request_id, false, false, 0);
        // A second acceptance queued right behind finds the request decided
        // and does nothing.
        host->accept_permissions(s.request_id, true, true, 0xFB);
    }
    std::string report(const std::string& name) {
        std::ifstream in(root / "metrics" / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    remote::peer::PeerCallbacks session_callbacks() { return callbacks_of(true); }
};

}  // namespace remote::engine::testing
