#pragma once
// The session bridge's platform with the real session engine, and the
// private X server its windows open on, for tests that run real sessions on
// 127.0.0.1.

#include <stdlib.h>

#include <functional>
#include <memory>
#include <utility>

#include "remote/engine/session_engine.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/lan_bridge.hpp"
#include "toolkit/qt_test_support.hpp"

namespace lan_engine_testing {

// Starts a private X server of the given size, points DISPLAY and Qt's xcb
// platform at it and makes the one QApplication there. The returned server
// is kept for the whole test suite.
inline std::unique_ptr<remote::media::testing::PrivateXServer> start_private_display(int width, int height) {
    auto xserver = std::make_unique<remote::media::testing::PrivateXServer>(width, height);
    setenv("DISPLAY", xserver->display().c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    toolkit::testing::application();
    return xserver;
}

// Every engine the bridge makes is the real one without a STUN server, so
// nothing leaves the machine; `made` is told of each engine made.
inline runner::LanBridgePlatform real_engine_platform(std::function<void(remote::engine::SessionEngine*)> made = {}) {
    runner::LanBridgePlatform platform;
    platform.make_engine = [made = std::move(made)](remote::DecodedFrameSink sink) {
        remote::engine::SessionPlatform session;
        session.peer.public_stun_server.clear();
        auto engine = std::make_unique<remote::engine::SessionEngine>(
            std::move(sink), remote::engine::kFrameOptionDecoded, std::move(session));
        if (made) made(engine.get());
        return engine;
    };
    return platform;
}

}  // namespace lan_engine_testing
