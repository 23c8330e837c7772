// The session bridge's commands that start, steer and end sessions:
// connecting by code, server-relayed sessions, server mode, input control,
// the viewer's input and geometry, quality and monitor, actions, sound,
// clipboard and password entry.

#include <openssl/crypto.h>

#include <stdexcept>
#include <string>

#include "remote/common/text.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/input/viewer_input.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "runner/lan_arguments.hpp"
#include "runner/lan_bridge.hpp"
#include "runner/viewer_input_adapter.hpp"
#include "runner/window_presentation.hpp"
#include "toolkit/channel_contract.hpp"

namespace runner {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;

namespace {

constexpr std::string_view kInitializeFirstText = "기기 초기화를 먼저 완료해 주세요.";
constexpr std::string_view kOwnCodeText = "이 PC의 코드입니다. 상대 PC의 코드를 입력해 주세요.";
constexpr std::string_view kRequestsOffText = "연결 요청 수신이 꺼져 있습니다.";
constexpr std::string_view kSystemActionRefusedText = "상대 PC가 이 시스템 동작을 허용하지 않았습니다.";
constexpr std::size_t kMaxRelays = 2;

// Overwrites every byte the text's buffer holds, then empties it. After a
// move from a short text the characters are still in its inline buffer.
void wipe_text(std::string& text) noexcept {
    OPENSSL_cleanse(text.data(), text.capacity());
    text.clear();
}

void require_value(const MethodCall& call, std::string_view missing) {
    if (call.arguments.is_null()) throw std::invalid_argument(std::string(missing));
}

// A session other than listening runs.
bool busy(const remote::engine::SessionStatus& status) {
    return status.running && status.phase != remote::engine::phase::kListening;
}

void add_relays(const EncodableValue& servers, remote::engine::SessionOptions& options) {
    const EncodableList& list = servers.get<EncodableList>();
    if (list.size() > kMaxRelays) throw std::invalid_argument("Too many relay endpoints");
    for (const EncodableValue& entry : list) {
        const LanArguments relay_arguments(entry);
        const std::int32_t port = relay_arguments.int32(contract::lan::key::kPort);
        const std::optional<std::string> transport = relay_arguments.optional_text(contract::lan::key::kTransport);
        if ((transport && *transport != "udp") || port < 1 || port > 65535)
            throw std::invalid_argument("Unsupported relay transport");
        remote::peer::RelayEndpoint relay;
        relay.port = static_cast<std::uint16_t>(port);
        relay.host = relay_arguments.text_or_empty(contract::lan::key::kHost);
        relay.username = relay_arguments.text_or_empty(contract::lan::key::kUsername);
        // Assigned from the call's own text, not from a temporary copy.
        if (const EncodableValue* password = relay_arguments.map().find_value(contract::lan::key::kPassword))
            relay.password.assign(password->get<std::string>());
        options.relays.push_back(std::move(relay));
        wipe_text(relay.password);
    }
}

}  // namespace

// ----- connecting and sessions

EncodableValue LanBridge::handle_connect_code(const MethodCall& call) {
    require_value(call, "Missing target code");
    const LanArguments arguments(call.arguments);
    connect(arguments.text(contract::lan::key::kCode));
    return {};
}

void LanBridge::connect(const std::string& code) {
    if (!identity_) throw std::logic_error(std::string(kInitializeFirstText));
    const std::string normalized = remote::identity::normalize_entered_code(code);
    if (remote::identity::code_matches(identity_->public_key(), normalized))
        throw std::invalid_argument(std::string(kOwnCodeText));
    if (busy(snapshot())) throw std::runtime_error(std::string(kFinishSessionFirstText));
    remote::engine::SessionOptions options = options_template_;
    options.host = false;
    options.discover = true;
    options.target_code = normalized;
    const std::optional<remote::identity::PublicKey> saved = recent_devices_->find(normalized);
    options.has_saved_peer_key = saved.has_value();
    options.saved_peer_key = saved.value_or(remote::identity::PublicKey{});
    last_error_.clear();
    start_session(std::move(options));
}

EncodableValue LanBridge::handle_server_mode(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const bool enabled = arguments.boolean(contract::lan::key::kEnabled);
    if (busy(snapshot())) throw std::runtime_error(std::string(kFinishSessionFirstText));
    stop_session();
    server_mode_ = enabled;
    if (enabled) {
        lan_listener_.reset();
    } else {
        // Listening without a responder could not be found by its code.
        if (identity_) make_discovery_responder();
        start_listening();
    }
    return {};
}

EncodableValue LanBridge::handle_wan_start(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    if (!identity_ || !configured_ || !server_mode_ || busy(snapshot()))
        throw std::runtime_error(std::string(kFinishSessionFirstText));
    remote::engine::SessionOptions options = options_template_;
    // A refusal after the first relay (a second one refused, say) drops them.
    const remote::engine::RelayPasswordWipe wipe(options);
    options.host = arguments.boolean(contract::lan::key::kHost);
    options.discover = false;
    if (options.host && !receive_requests_) throw std::logic_error(std::string(kRequestsOffText));

    const std::vector<std::uint8_t> peer_key =
        remote::parse_hex_exact(arguments.text_or_empty(contract::lan::key::kPeerKey), 64);
    std::copy(peer_key.begin(), peer_key.end(), options.wan_peer_key.begin());
    options.wan_peer_code =
        remote::identity::normalize_entered_code(arguments.text_or_empty(contract::lan::key::kPeerCode));
    if (options.wan_peer_code.size() != remote::identity::kNumericCodeLength)
        throw std::invalid_argument("Invalid server device code");

    const std::optional<remote::identity::PublicKey> saved =
        recent_devices_->find(remote::identity::device_code(options.wan_peer_key));
    options.has_saved_peer_key = saved.has_value();
    options.saved_peer_key = saved.value_or(remote::identity::PublicKey{});

    if (const EncodableValue* servers = arguments.map().find_value(contract::lan::key::kIceServers))
        add_relays(*servers, options);

    auto exchange = std::make_shared<remote::lan::WanExchange>();
    options.wan = exchange;
    last_error_.clear();
    std::string session_id = arguments.text_or_empty(contract::lan::key::kSessionId);
    start_session(std::move(options));
    wan_exchange_ = std::move(exchange);
    wan_session_id_ = std::move(session_id);
    return {};
}

EncodableValue LanBridge::handle_wan_deliver(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const std::string& session_id = arguments.text(contract::lan::key::kSessionId);
    if (!wan_exchange_ || session_id != wan_session_id_) throw std::logic_error("Expired WAN session");
    remote::lan::WanMessage message;
    message.type = arguments.text_or_empty(contract::lan::key::kType);
    message.payload = arguments.text_or_empty(contract::lan::key::kPayload);
    message.metadata = arguments.text_or_empty(contract::lan::key::kMetadata);
    wan_exchange_->deliver(std::move(message));
    return {};
}

EncodableValue LanBridge::handle_wan_drain(const MethodCall&) {
    EncodableList messages;
    if (!wan_exchange_) return messages;
    for (remote::lan::WanMessage& message : wan_exchange_->drain_outgoing()) {
        messages.emplace_back(EncodableMap{{contract::lan::key::kSessionId, wan_session_id_},
                                           {contract::lan::key::kType, std::move(message.type)},
                                           {contract::lan::key::kPayload, std::move(message.payload)},
                                           {contract::lan::key::kMetadata, std::move(message.metadata)}});
    }
    return messages;
}

EncodableValue LanBridge::handle_stop(const MethodCall&) {
    stop_session();
    if (identity_) start_listening();
    return {};
}

// ----- input control and viewer input

EncodableValue LanBridge::handle_request_control(const MethodCall&) {
    engine_->respond(remote::engine::kCommandRequestInput, 0);
    return {};
}

EncodableValue LanBridge::handle_revoke_control(const MethodCall&) {
    viewer_input_->input().release();
    engine_->respond(remote::engine::kCommandRevokeInput, 0);
    return {};
}

EncodableValue LanBridge::handle_arm_input(const MethodCall& call) {
    require_value(call, "Missing input collection command");
    const LanArguments arguments(call.arguments);
    if (arguments.boolean(contract::lan::key::kEnabled)) {
        viewer_input_->arm(arguments.generation());
    } else {
        viewer_input_->input().release();
    }
    return {};
}

EncodableValue LanBridge::handle_send_text(const MethodCall& call) {
    require_value(call, "Missing committed text");
    const LanArguments arguments(call.arguments);
    const std::uint64_t generation = arguments.generation();
    const std::string& text = arguments.text(contract::lan::key::kText);
    viewer_input_->input().release();
    engine_->submit_text(generation, text);
    return {};
}

EncodableValue LanBridge::handle_trackpad_scroll(const MethodCall& call) {
    require_value(call, "Missing trackpad movement");
    const LanArguments arguments(call.arguments);
    const double dy = arguments.float64(contract::lan::key::kDy);
    const double dx = arguments.float64(contract::lan::key::kDx);
    const std::uint64_t generation = arguments.generation();
    viewer_input_->input().trackpad_move(generation, dx, dy);
    return {};
}

EncodableValue LanBridge::handle_viewport(const MethodCall& call) {
    require_value(call, "Missing image geometry");
    const LanArguments arguments(call.arguments);
    const double left = arguments.float64(contract::lan::key::kLeft);
    const double top = arguments.float64(contract::lan::key::kTop);
    const double width = arguments.float64(contract::lan::key::kWidth);
    const double height = arguments.float64(contract::lan::key::kHeight);
    const bool visible = arguments.boolean(contract::lan::key::kVisible);
    viewer_input_->input().set_image_rect(left, top, width, height, visible);
    return {};
}

EncodableValue LanBridge::handle_cursor(const MethodCall&) {
    const remote::engine::SessionStatus status = snapshot();
    const bool visible = status.role == remote::engine::role::kViewer &&
                         status.phase == remote::engine::phase::kActive && status.cursor_available &&
                         status.cursor.visible != 0;
    return EncodableMap{{contract::lan::key::kVisible, visible},
                        {contract::lan::key::kX, static_cast<std::int32_t>(status.cursor.x)},
                        {contract::lan::key::kY, static_cast<std::int32_t>(status.cursor.y)}};
}

EncodableValue LanBridge::handle_set_fullscreen(const MethodCall& call) {
    require_value(call, "Missing fullscreen choice");
    const LanArguments arguments(call.arguments);
    const bool enabled = arguments.boolean(contract::lan::key::kEnabled);
    viewer_input_->input().release();
    presentation_->set_fullscreen(enabled);
    return {};
}

// ----- quality and monitor

EncodableValue LanBridge::handle_set_quality(const MethodCall& call) {
    require_value(call, "Missing video quality choice");
    const LanArguments arguments(call.arguments);
    const std::int32_t fps = arguments.int32(contract::lan::key::kFps);
    const std::int32_t preset = arguments.int32(contract::lan::key::kPreset);
    const std::string& request_id = arguments.text(contract::lan::key::kRequestId);
    engine_->request_quality(request_id, preset, fps, -1);
    return {};
}

EncodableValue LanBridge::handle_set_monitor(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const std::int32_t monitor = arguments.int32(contract::lan::key::kMonitor);
    const std::string& request_id = arguments.text(contract::lan::key::kRequestId);
    const remote::engine::SessionStatus status = snapshot();
    if (monitor < 0 || static_cast<std::size_t>(monitor) >= status.monitors.size())
        throw std::invalid_argument("Unknown monitor");
    viewer_input_->input().release();
    const std::uint32_t fps = std::min(status.monitors[static_cast<std::size_t>(monitor)].refresh, status.video_fps);
    engine_->request_quality(request_id, static_cast<std::int32_t>(status.video_preset), static_cast<std::int32_t>(fps),
                             monitor);
    return {};
}

// ----- actions

EncodableValue LanBridge::handle_system_action(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const std::int32_t action = arguments.int32(contract::lan::key::kAction);
    const std::uint64_t generation = arguments.generation();
    const remote::engine::SessionStatus status = snapshot();
    const bool allowed = action >= 1 && action <= 3 && status.control_granted &&
                         status.role == remote::engine::role::kViewer && generation == status.control_generation &&
                         (status.system_permissions & (1u << (action - 1))) != 0;
    if (!allowed) throw std::logic_error(std::string(kSystemActionRefusedText));
    viewer_input_->input().release();
    engine_->submit_input(status.control_generation, RcInputEvent{remote::kInputSystemKeys, action, 0, 0, 0});
    return {};
}

EncodableValue LanBridge::handle_user_action(const MethodCall& call) {
    viewer_input_->input().release();
    const LanArguments arguments(call.arguments);
    remote::lan::UserRequest request;
    request.kind = static_cast<std::uint32_t>(arguments.int32(contract::lan::key::kOperation));
    request.target = arguments.text_or_empty(contract::lan::key::kTarget);
    request.arguments = arguments.text_or_empty(contract::lan::key::kArguments);
    engine_->submit_user_request(arguments.generation(), request);
    return {};
}

// ----- sound and clipboard

EncodableValue LanBridge::handle_audio_volume(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const std::int32_t percent = arguments.int32(contract::lan::key::kPercent);
    const std::string& request_id = arguments.text(contract::lan::key::kRequestId);
    engine_->set_audio_volume(request_id, static_cast<std::uint32_t>(percent));
    return {};
}

EncodableValue LanBridge::handle_audio_enabled(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    engine_->set_audio_enabled(arguments.boolean(contract::lan::key::kEnabled));
    return {};
}

EncodableValue LanBridge::handle_clipboard_preferences(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const bool send = arguments.boolean(contract::lan::key::kSend);
    const bool receive = arguments.boolean(contract::lan::key::kReceive);
    options_template_.clipboard_send = send;
    options_template_.clipboard_receive = receive;
    engine_->set_clipboard_preferences(send, receive);
    return {};
}

EncodableValue LanBridge::handle_revoke_clipboard(const MethodCall&) {
    engine_->pause_clipboard();
    return {};
}

// ----- password

EncodableValue LanBridge::handle_authenticate_password(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const std::string& call_password = arguments.text(contract::lan::key::kPassword);
    const std::string& request_id = arguments.text(contract::lan::key::kRequestId);
    std::string password(call_password);
    try {
        engine_->authenticate_password(request_id, std::move(password));
    } catch (...) {
        wipe_text(password);
        throw;
    }
    wipe_text(password);
    return {};
}

}  // namespace runner
