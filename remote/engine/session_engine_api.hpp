#pragma once
// The operations through which the runner's session bridge drives sessions.
// SessionEngine implements them; the bridge holds only this interface, so
// its own tests can run it against a scripted engine.

#include <cstdint>
#include <string>

#include "remote/common/input_event.hpp"
#include "remote/engine/session_records.hpp"
#include "remote/input/host_input.hpp"
#include "remote/lan/user_action_channel.hpp"

namespace remote::engine {

using remote::lan::UserRequest;

class SessionEngineApi {
public:
    virtual ~SessionEngineApi() = default;

    virtual void start(SessionOptions options) = 0;
    virtual void stop() = 0;
    virtual SessionStatus snapshot() const = 0;

    virtual void respond(std::int32_t code, std::uint64_t value) = 0;
    virtual void accept_permissions(const std::string& peer_id, bool with_control, bool allow_clipboard,
                                    std::uint32_t permissions) = 0;
    virtual void set_adaptive_quality(bool enabled) = 0;
    virtual void set_audio_enabled(bool enabled) = 0;
    virtual void set_audio_endpoints(const std::string& capture_id, const std::string& playback_id) = 0;
    virtual void set_audio_volume(const std::string& peer_id, std::uint32_t percent) = 0;
    virtual void set_clipboard_preferences(bool send, bool receive) = 0;
    virtual void arm_admin_input(const input::HostInput::AdminChannelFactory& build) = 0;
    virtual void report_hotkey(const std::string& request_id, bool registered) = 0;
    virtual void submit_input(std::uint64_t generation, const RcInputEvent& event) = 0;
    virtual void authenticate_password(const std::string& peer_id, std::string password) = 0;
    virtual void request_quality(const std::string& peer_id, std::int32_t height_choice, std::int32_t fps,
                                 std::int32_t monitor) = 0;
    virtual void resume_host_feature(const std::string& peer_id, std::uint8_t kind) = 0;
    virtual void pause_clipboard() = 0;
    virtual void submit_text(std::uint64_t generation, const std::string& text) = 0;
    virtual void submit_user_request(std::uint64_t generation, const UserRequest& request) = 0;
};

}  // namespace remote::engine
