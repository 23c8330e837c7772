#pragma once
// The session bridge's platform with the real session engine, for tests
// that run real sessions on 127.0.0.1.

#include <functional>
#include <memory>
#include <utility>

#include "remote/engine/session_engine.hpp"
#include "runner/lan_bridge.hpp"

namespace lan_engine_testing {

// Every engine the bridge makes is the real one without a STUN server, so
// nothing leaves the machine; `made` is told of each engine made.
inline remote::viewer::LanBridgePlatform real_engine_platform(
    std::function<void(remote::lan::SessionEngine*)> made = {}) {
    remote::viewer::LanBridgePlatform platform;
    platform.make_engine = [made = std::move(made)](remote::DecodedFrameSink sink) {
        remote::lan::SessionPlatform session;
        session.peer.public_stun_server.clear();
        auto engine = std::make_unique<remote::lan::SessionEngine>(std::move(sink), remote::lan::kFrameOptionDecoded,
                                                                   std::move(session));
        if (made) made(engine.get());
        return engine;
    };
    return platform;
}

}  // namespace lan_engine_testing
