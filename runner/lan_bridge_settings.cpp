// The session bridge's methods that change settings and the device's stores
// rather than a session: app settings, permission profiles, unattended
// access, forgetting a device, the device image, the saved sign-in session,
// the server-challenge signature, the administrator input service, the sound
// outputs and the display diagnostics.

#include <openssl/crypto.h>

#include <array>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/audio/audio_endpoint.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/identity_session.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/server_proof.hpp"
#include "remote/identity/wallpaper_cache.hpp"
#include "remote/input/service_clients.hpp"
#include "remote/viewer/display_diagnostics.hpp"
#include "runner/approval_window.hpp"
#include "runner/lan_arguments.hpp"
#include "runner/lan_bridge.hpp"
#include "toolkit/channel_contract.hpp"

namespace runner {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;

namespace {

constexpr std::string_view kSettingsInitText = "App settings require initialization";
constexpr std::string_view kProfilesInitText = "Profile settings require initialization";
constexpr std::string_view kAccessInitText = "Access settings require initialization";
constexpr std::string_view kHistoryText = "Device history unavailable";
constexpr std::string_view kImageInitText = "Device image requires initialization";
constexpr std::string_view kIdentityText = "Identity unavailable";
constexpr std::string_view kQualityText = "Unsupported screen quality";
constexpr std::string_view kPermissionsText = "Invalid system permissions";
constexpr std::string_view kTrustUnknownText = "먼저 실제로 연결했던 기기만 항상 허용할 수 있습니다.";
constexpr std::string_view kServiceBusyText = "연결을 종료한 뒤 관리자 제어를 등록하거나 제거해 주세요.";
constexpr std::string_view kConsentText = "진단 수집 동의가 필요합니다.";
constexpr std::uint32_t kAllowedPermissionBits = 0xFB;

std::string code_of(const remote::identity::PublicKey& key) { return remote::identity::device_code(key); }

}  // namespace

std::int32_t capped_presentation_rate(std::uint32_t refresh, std::int32_t wanted) {
    if (refresh == 0) return wanted;
    std::int32_t cap = 30;
    for (const std::int32_t rate : {144, 120, 90, 60, 30}) {
        if (static_cast<std::uint64_t>(rate) <= std::uint64_t{refresh} + 1) {
            cap = rate;
            break;
        }
    }
    return std::min(cap, wanted);
}

// ----- app settings

EncodableValue LanBridge::handle_configure(const MethodCall& call) {
    if (!identity_ || call.arguments.is_null()) throw std::logic_error(std::string(kSettingsInitText));
    const LanArguments arguments(call.arguments);
    const std::int32_t width = arguments.int32(contract::lan::key::kWidth);
    const std::int32_t fps = arguments.optional_int32(contract::lan::key::kFps).value_or(30);
    if ((width != 1280 && width != 1920 && width != 2560) || (fps != 30 && fps != 60))
        throw std::invalid_argument(std::string(kQualityText));
    const bool receive_requests = arguments.boolean(contract::lan::key::kReceiveRequests);
    options_template_.width = static_cast<std::uint32_t>(width);
    options_template_.fps = static_cast<std::uint32_t>(fps);
    options_template_.share_device_image = arguments.boolean(contract::lan::key::kShareWallpaper);

    const bool send_clipboard = arguments.boolean(contract::lan::key::kSendClipboard);
    options_template_.clipboard_send = send_clipboard;
    const bool receive_clipboard = arguments.boolean(contract::lan::key::kReceiveClipboard);
    options_template_.clipboard_receive = receive_clipboard;
    engine_->set_clipboard_preferences(send_clipboard, receive_clipboard);

    const std::string capture = arguments.text_or_empty(contract::lan::key::kAudioCaptureEndpoint);
    const std::string playback = arguments.text_or_empty(contract::lan::key::kAudioPlaybackEndpoint);
    engine_->set_audio_endpoints(capture, playback);
    options_template_.audio_capture_endpoint = capture;
    options_template_.audio_playback_endpoint = playback;

    const bool adaptive = arguments.boolean(contract::lan::key::kAdaptiveQuality);
    options_template_.adaptive_quality = adaptive;
    engine_->set_adaptive_quality(adaptive);
    default_control_ = arguments.boolean(contract::lan::key::kDefaultControl);

    frame_interpolation_ = arguments.optional_boolean(contract::lan::key::kFrameInterpolation).value_or(false);
    presentation_fps_ = arguments.optional_int32(contract::lan::key::kPresentationFps).value_or(60);
    const std::int32_t rate = capped_presentation_rate(platform_.refresh_rate(main_window_.data()), presentation_fps_);
    presenter_->configure(frame_interpolation_, static_cast<std::uint32_t>(rate));

    receive_requests_ = receive_requests;
    configured_ = true;

    const remote::engine::SessionStatus status = snapshot();
    if (status.phase == remote::engine::phase::kListening) {
        stop_session();
        if (receive_requests_) start_listening();
    } else if (!status.running && receive_requests_) {
        start_listening();
    }
    return {};
}

// ----- permission profiles

EncodableValue LanBridge::handle_configure_profiles(const MethodCall& call) {
    if (!identity_ || call.arguments.is_null()) throw std::logic_error(std::string(kProfilesInitText));
    const LanArguments arguments(call.arguments);
    const EncodableList& items = arguments.required(contract::lan::key::kProfiles).get<EncodableList>();
    const std::string& default_id = arguments.text(contract::lan::key::kDefaultId);

    std::vector<runner::NativePermissionProfile> profiles;
    for (const EncodableValue& item : items) {
        const LanArguments entry(item);
        runner::NativePermissionProfile profile;
        profile.id = entry.text(contract::lan::key::kId);
        profile.name = entry.text(contract::lan::key::kName);
        profile.allow_control = entry.boolean(contract::lan::key::kAllowControl);
        profile.allow_clipboard = entry.boolean(contract::lan::key::kAllowClipboard);
        const std::int32_t permissions = entry.int32(contract::lan::key::kSystemPermissions);
        if (permissions < 0 || (static_cast<std::uint32_t>(permissions) & ~kAllowedPermissionBits) != 0)
            throw std::invalid_argument(std::string(kPermissionsText));
        profile.system_permissions = static_cast<std::uint32_t>(permissions);
        profiles.push_back(std::move(profile));
    }

    remote::identity::AccessPolicy::ControlTable control;
    remote::identity::AccessPolicy::ClipboardTable clipboard;
    remote::identity::AccessPolicy::PermissionTable permissions;
    for (const runner::NativePermissionProfile& profile : profiles) {
        control.emplace(profile.id, profile.allow_control);
        clipboard.emplace(profile.id, profile.allow_clipboard);
        permissions.emplace(profile.id, profile.system_permissions);
    }
    approval_prompt_->set_profiles(std::move(profiles), default_id);
    access_policy_->configure_profiles(std::move(control), std::move(clipboard), std::move(permissions));
    return {};
}

// ----- unattended access

EncodableValue LanBridge::handle_access_settings(const MethodCall&) {
    if (!access_policy_) throw std::logic_error(std::string(kAccessInitText));
    const remote::identity::AccessSettings settings = access_policy_->settings();
    EncodableList trusted;
    for (const remote::identity::TrustedDevice& device : settings.trusted_devices)
        trusted.emplace_back(EncodableMap{{contract::lan::key::kCode, code_of(device.key)},
                                          {contract::lan::key::kProfile, device.profile}});
    return EncodableMap{{contract::lan::key::kPasswordEnabled, settings.password_enabled},
                        {contract::lan::key::kPasswordProfile, settings.password_profile},
                        {contract::lan::key::kTrusted, std::move(trusted)}};
}

EncodableValue LanBridge::handle_set_access_password(const MethodCall& call) {
    if (!access_policy_) throw std::logic_error(std::string(kAccessInitText));
    const LanArguments arguments(call.arguments);
    const std::string& call_password = arguments.text(contract::lan::key::kPassword);
    const std::string& profile = arguments.text(contract::lan::key::kProfile);
    std::string password(call_password);
    try {
        access_policy_->set_password(std::string_view(password), profile);
    } catch (...) {
        OPENSSL_cleanse(password.data(), password.capacity());
        throw;
    }
    OPENSSL_cleanse(password.data(), password.capacity());
    return {};
}

EncodableValue LanBridge::handle_clear_access_password(const MethodCall&) {
    if (!access_policy_) throw std::logic_error(std::string(kAccessInitText));
    access_policy_->clear_password();
    return {};
}

EncodableValue LanBridge::handle_trust_device(const MethodCall& call) {
    if (!access_policy_ || !recent_devices_) throw std::logic_error(std::string(kAccessInitText));
    const LanArguments arguments(call.arguments);
    const std::string& code = arguments.text(contract::lan::key::kCode);
    const std::string& profile = arguments.text(contract::lan::key::kProfile);
    const std::optional<remote::identity::PublicKey> key = recent_devices_->find(code);
    if (!key || code_of(*key) != code) throw std::invalid_argument(std::string(kTrustUnknownText));
    access_policy_->trust_device(*key, profile);
    return {};
}

EncodableValue LanBridge::handle_untrust_device(const MethodCall& call) {
    if (!access_policy_ || !recent_devices_) throw std::logic_error(std::string(kAccessInitText));
    const LanArguments arguments(call.arguments);
    const std::string& code = arguments.text(contract::lan::key::kCode);
    const remote::identity::AccessSettings settings = access_policy_->settings();
    for (const remote::identity::TrustedDevice& device : settings.trusted_devices) {
        if (code_of(device.key) == code) access_policy_->untrust_device(device.key);
    }
    return {};
}

EncodableValue LanBridge::handle_forget_device(const MethodCall& call) {
    if (!recent_devices_ || call.arguments.is_null()) throw std::logic_error(std::string(kHistoryText));
    const LanArguments arguments(call.arguments);
    const std::string& code = arguments.text(contract::lan::key::kCode);
    if (const std::optional<remote::identity::PublicKey> key = recent_devices_->find(code); key && access_policy_)
        access_policy_->untrust_device(*key);
    wallpapers_->remove(code);
    recent_devices_->forget(code);
    return {};
}

// ----- device image

EncodableValue LanBridge::device_image_reply() const {
    const bool custom = std::filesystem::exists(remote::identity::device_image_path(data_folder_));
    return EncodableMap{{contract::lan::key::kCustom, custom},
                        {contract::lan::key::kBytes, remote::identity::load_device_image(data_folder_)}};
}

EncodableValue LanBridge::handle_device_image(const MethodCall&) {
    if (!identity_) throw std::logic_error(std::string(kImageInitText));
    return device_image_reply();
}

EncodableValue LanBridge::handle_set_device_image(const MethodCall& call) {
    if (!identity_) throw std::logic_error(std::string(kImageInitText));
    const LanArguments arguments(call.arguments);
    remote::identity::set_device_image(data_folder_,
                                       std::filesystem::path(arguments.text_or_empty(contract::lan::key::kPath)));
    return device_image_reply();
}

EncodableValue LanBridge::handle_clear_device_image(const MethodCall&) {
    if (!identity_) throw std::logic_error(std::string(kImageInitText));
    remote::identity::clear_device_image(data_folder_);
    return device_image_reply();
}

// ----- saved sign-in session

EncodableValue LanBridge::handle_identity_session_read(const MethodCall&) {
    if (!identity_) throw std::logic_error(std::string(kIdentityText));
    return remote::identity::read_identity_session(data_folder_);
}

EncodableValue LanBridge::handle_identity_session_write(const MethodCall& call) {
    if (!identity_) throw std::logic_error(std::string(kIdentityText));
    const LanArguments arguments(call.arguments);
    const std::optional<std::string> session = arguments.optional_text(contract::lan::key::kSession);
    remote::identity::write_identity_session(data_folder_, session.value_or(std::string()));
    return {};
}

EncodableValue LanBridge::handle_identity_session_clear(const MethodCall&) {
    if (!identity_) throw std::logic_error(std::string(kIdentityText));
    remote::identity::clear_identity_session(data_folder_);
    return {};
}

// ----- server challenge signature

EncodableValue LanBridge::handle_server_proof(const MethodCall& call) {
    if (!identity_ || call.arguments.is_null()) throw std::logic_error(std::string(kIdentityText));
    const LanArguments arguments(call.arguments);
    const std::string proof = remote::identity::server_proof_text(
        arguments.text_or_empty(contract::lan::key::kPurpose),
        arguments.text_or_empty(contract::lan::key::kChallengeId), arguments.text_or_empty(contract::lan::key::kNonce),
        identity_->public_key(), arguments.text_or_empty(contract::lan::key::kTicket));
    const remote::identity::Signature signature = identity_->sign(
        remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size())));
    return remote::hex_lower(signature);
}

// ----- administrator input service

EncodableValue LanBridge::handle_input_service_status(const MethodCall&) {
    const std::uint32_t code =
        platform_.input_service_status ? platform_.input_service_status() : remote::input::input_service_status();
    return static_cast<std::int32_t>(code);
}

EncodableValue LanBridge::handle_input_service_configure(const MethodCall& call) {
    const LanArguments arguments(call.arguments);
    const bool remove = arguments.boolean(contract::lan::key::kRemove);
    const remote::engine::SessionStatus status = snapshot();
    if (status.running && status.phase == remote::engine::phase::kActive)
        throw std::logic_error(std::string(kServiceBusyText));
    if (platform_.configure_input_service) {
        platform_.configure_input_service(remove);
    } else {
        remote::input::configure_input_service(remove);
    }
    return {};
}

// ----- sound outputs and diagnostics

EncodableValue LanBridge::handle_audio_devices(const MethodCall&) {
    EncodableList devices;
    for (const remote::audio::AudioEndpoint& endpoint : remote::audio::list_audio_outputs())
        devices.emplace_back(EncodableMap{{contract::lan::key::kId, endpoint.id},
                                          {contract::lan::key::kName, endpoint.name},
                                          {contract::lan::key::kDefault, endpoint.is_default}});
    return devices;
}

EncodableValue LanBridge::handle_collect_diagnostics(const MethodCall& call) {
    if (call.arguments.is_null()) throw std::invalid_argument(std::string(kConsentText));
    const LanArguments arguments(call.arguments);
    if (!arguments.boolean(contract::lan::key::kConsent)) throw std::invalid_argument(std::string(kConsentText));
    return remote::viewer::collect_display_diagnostics();
}

}  // namespace runner
