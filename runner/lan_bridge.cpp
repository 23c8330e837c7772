#include "runner/lan_bridge.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <array>
#include <charconv>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <system_error>

#include "remote/common/text.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/profile_file.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/identity/wallpaper_cache.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "remote/media/x11_desktop.hpp"
#include "runner/app_instance.hpp"
#include "runner/approval_window.hpp"
#include "runner/global_hotkey.hpp"
#include "runner/injected_input_detector.hpp"
#include "runner/lan_arguments.hpp"
#include "runner/viewer_input_adapter.hpp"
#include "runner/window_presentation.hpp"
#include "toolkit/channel_contract.hpp"

namespace runner {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodCall;
using toolkit::MethodResult;

namespace {

class DesktopHotkey final : public EmergencyHotkey {
public:
    explicit DesktopHotkey(std::function<void()> pressed) : hotkey_(std::move(pressed)) {}
    bool register_hotkey() override { return hotkey_.register_hotkey(); }
    void unregister() override { hotkey_.unregister(); }

private:
    runner::GlobalHotkey hotkey_;
};

std::uint16_t read_port(const LanArguments& arguments, std::string_view key, std::uint16_t fallback) {
    const std::optional<std::int32_t> value = arguments.optional_int32(key);
    if (!value) return fallback;
    if (*value < 1 || *value > 65535) throw std::invalid_argument(std::string(kInvalidLanPortText));
    return static_cast<std::uint16_t>(*value);
}

// printf's %.6g, the default form of a double on an output stream.
std::string default_double(double value) {
    std::array<char, 64> digits{};
    const auto [end, ec] =
        std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::general, 6);
    if (ec != std::errc()) throw std::runtime_error(std::string(kReportWriteText));
    return std::string(digits.data(), end);
}

}  // namespace

std::uint32_t window_refresh_rate(QWidget* window) {
    if (window == nullptr || qGuiApp == nullptr ||
        qGuiApp->nativeInterface<QNativeInterface::QX11Application>() == nullptr) {
        return 0;
    }
    const QScreen* screen = window->screen();
    if (screen == nullptr) return 0;
    const std::string name = screen->name().toStdString();
    try {
        const remote::media::X11Connection connection("");
        for (const remote::media::X11Monitor& monitor : remote::media::read_x11_monitors(connection)) {
            if (!monitor.readable) continue;
            std::string monitor_name;
            for (char16_t unit : monitor.name) monitor_name.push_back(static_cast<char>(unit));
            if (monitor_name == name) return monitor.refresh_hz > 1 ? monitor.refresh_hz : 0;
        }
    } catch (const std::exception&) {}
    return 0;
}

EncodableList monitor_list(const remote::engine::SessionStatus& status) {
    EncodableList list;
    for (const remote::lan::DisplayDescriptor& monitor : status.monitors) {
        list.emplace_back(EncodableMap{{contract::lan::key::kId, static_cast<std::int32_t>(monitor.index)},
                                       {contract::lan::key::kWidth, static_cast<std::int32_t>(monitor.width)},
                                       {contract::lan::key::kHeight, static_cast<std::int32_t>(monitor.height)},
                                       {contract::lan::key::kFps, static_cast<std::int32_t>(monitor.refresh)}});
    }
    return list;
}

// The method table in the order of comparison. A null handler answers not
// implemented.
const LanBridge::Method LanBridge::kMethods[44] = {
    {contract::lan::method::kCollectDiagnostics, &LanBridge::handle_collect_diagnostics},
    {contract::lan::method::kInitialize, &LanBridge::handle_initialize},
    {contract::lan::method::kDeviceImage, &LanBridge::handle_device_image},
    {contract::lan::method::kSetDeviceImage, &LanBridge::handle_set_device_image},
    {contract::lan::method::kClearDeviceImage, &LanBridge::handle_clear_device_image},
    {contract::lan::method::kIdentitySessionRead, &LanBridge::handle_identity_session_read},
    {contract::lan::method::kIdentitySessionWrite, &LanBridge::handle_identity_session_write},
    {contract::lan::method::kIdentitySessionClear, &LanBridge::handle_identity_session_clear},
    {contract::lan::method::kServerProof, &LanBridge::handle_server_proof},
    {contract::lan::method::kServerMode, &LanBridge::handle_server_mode},
    {contract::lan::method::kWanStart, &LanBridge::handle_wan_start},
    {contract::lan::method::kWanDeliver, &LanBridge::handle_wan_deliver},
    {contract::lan::method::kWanDrain, &LanBridge::handle_wan_drain},
    {contract::lan::method::kConfigureProfiles, &LanBridge::handle_configure_profiles},
    {contract::lan::method::kInputServiceStatus, &LanBridge::handle_input_service_status},
    {contract::lan::method::kInputServiceConfigure, &LanBridge::handle_input_service_configure},
    {contract::lan::method::kAudioVolume, &LanBridge::handle_audio_volume},
    {contract::lan::method::kAudioEnabled, &LanBridge::handle_audio_enabled},
    {contract::lan::method::kClipboardPreferences, &LanBridge::handle_clipboard_preferences},
    {contract::lan::method::kSystemAction, &LanBridge::handle_system_action},
    {contract::lan::method::kUserAction, &LanBridge::handle_user_action},
    {contract::lan::method::kRevokeClipboard, &LanBridge::handle_revoke_clipboard},
    {contract::lan::method::kAccessSettings, &LanBridge::handle_access_settings},
    {contract::lan::method::kSetAccessPassword, &LanBridge::handle_set_access_password},
    {contract::lan::method::kClearAccessPassword, &LanBridge::handle_clear_access_password},
    {contract::lan::method::kTrustDevice, &LanBridge::handle_trust_device},
    {contract::lan::method::kUntrustDevice, &LanBridge::handle_untrust_device},
    {contract::lan::method::kAuthenticatePassword, &LanBridge::handle_authenticate_password},
    {contract::lan::method::kAudioDevices, &LanBridge::handle_audio_devices},
    {contract::lan::method::kConfigure, &LanBridge::handle_configure},
    {contract::lan::method::kConnectCode, &LanBridge::handle_connect_code},
    {contract::lan::method::kForgetDevice, &LanBridge::handle_forget_device},
    {contract::lan::method::kSetFullscreen, &LanBridge::handle_set_fullscreen},
    {contract::lan::method::kCursor, &LanBridge::handle_cursor},
    {contract::lan::method::kStatus, &LanBridge::handle_status},
    {contract::lan::method::kStop, &LanBridge::handle_stop},
    {contract::lan::method::kRequestControl, &LanBridge::handle_request_control},
    {contract::lan::method::kSetMonitor, &LanBridge::handle_set_monitor},
    {contract::lan::method::kSetQuality, &LanBridge::handle_set_quality},
    {contract::lan::method::kRevokeControl, &LanBridge::handle_revoke_control},
    {contract::lan::method::kArmInput, &LanBridge::handle_arm_input},
    {contract::lan::method::kSendText, &LanBridge::handle_send_text},
    {contract::lan::method::kTrackpadScroll, &LanBridge::handle_trackpad_scroll},
    {contract::lan::method::kViewport, &LanBridge::handle_viewport},
};

LanBridge::LanBridge(toolkit::BinaryMessenger& messenger, toolkit::TextureRegistrar& textures, QWidget* main_window,
                     QWidget* view, LanBridgePlatform platform)
    : platform_(std::move(platform)) {
    if (!platform_.system_clock) platform_.system_clock = [] { return std::chrono::system_clock::now(); };
    if (!platform_.default_profile_folder)
        platform_.default_profile_folder = [] { return runner::default_profile_folder(); };
    if (!platform_.refresh_rate) platform_.refresh_rate = window_refresh_rate;
    presenter_ = std::make_unique<remote::viewer::TexturePresenter>(textures, platform_.presenter);
    remote::DecodedFrameSink sink = [this](remote::media::GpuFrame frame, std::chrono::steady_clock::time_point ready) {
        present_frame(std::move(frame), ready);
    };
    // The presenter converts the decoder's NV12 pictures straight into the
    // buffers it shows.
    engine_ = platform_.make_engine ? platform_.make_engine(std::move(sink))
                                    : std::make_unique<remote::engine::SessionEngine>(
                                          std::move(sink), remote::engine::kFrameOptionDecoded);
    main_window_ = main_window;
    presentation_ = std::make_unique<runner::WindowPresentation>(main_window);
    if (runner::InjectedInputDetector::instance() == nullptr)
        injected_input_ = std::make_unique<runner::InjectedInputDetector>();
    approval_prompt_ = runner::ApprovalWindow::create(
        [this](const std::string& id, std::uint64_t generation, bool accept, bool control, bool clipboard,
               std::uint32_t permissions) { decide_request(id, generation, accept, control, clipboard, permissions); });
    connected_bar_ =
        runner::ApprovalWindow::create([](const std::string&, std::uint64_t, bool, bool, bool, std::uint32_t) {});
    // The bar shows where it hides none of the main window's controls, and
    // keeps to that as the window moves or changes its size.
    connected_bar_->set_keep_clear([this] { return runner::ApprovalWindow::control_areas(main_window_.data()); },
                                   main_window);
    options_template_ = remote::engine::SessionOptions{};
    hotkey_ = platform_.make_hotkey ? platform_.make_hotkey([this] { hotkey_pressed(); })
                                    : std::make_unique<DesktopHotkey>([this] { hotkey_pressed(); });
    viewer_input_ = std::make_unique<runner::ViewerInputAdapter>(
        view, [this](std::uint64_t generation, const RcInputEvent& event) { forward_input(generation, event); },
        [this] { return control_held(); });
    // Application activation stands for the top-level window's activation:
    // the frame diagnostics note focus changes.
    activation_ = QObject::connect(
        qGuiApp, &QGuiApplication::applicationStateChanged,
        [this](Qt::ApplicationState state) { presenter_->focus_changed(state == Qt::ApplicationActive); });
    channel_ = std::make_unique<toolkit::MethodChannel>(messenger, std::string(kLanChannelName));
    channel_->set_method_call_handler(
        [this](const MethodCall& call, MethodResult result) { handle_method_call(call, std::move(result)); });
}

LanBridge::~LanBridge() {
    channel_->set_method_call_handler({});
    QObject::disconnect(activation_);
    dismiss_windows();
    lan_listener_.reset();
    viewer_input_->input().release();
    engine_->stop();
    unregister_hotkey();
    if (profile_lock_ >= 0) {
        ::close(profile_lock_);
        profile_lock_ = -1;
    }
}

void LanBridge::handle_method_call(const MethodCall& call, MethodResult result) {
    if (closing_) {
        result.error(kClosingCode, std::string(kClosingText));
        return;
    }
    const Method* method = nullptr;
    for (const Method& candidate : kMethods) {
        if (candidate.name == call.method) {
            method = &candidate;
            break;
        }
    }
    if (method == nullptr || method->handler == nullptr) {
        result.not_implemented();
        return;
    }
    try {
        const EncodableValue reply = (this->*(method->handler))(call);
        result.success(reply);
    } catch (const std::exception& e) {
        if (!result.answered()) result.error(kLanErrorCode, std::string(e.what()));
    }
}

remote::engine::SessionStatus LanBridge::snapshot() const { return engine_->snapshot(); }

bool LanBridge::session_running() const {
    namespace phase = remote::engine::phase;
    const std::string now = snapshot().phase;
    return now != phase::kIdle && now != phase::kListening && now != phase::kClosed && now != phase::kFailed;
}

std::string LanBridge::discovery_error() const { return lan_listener_ ? lan_listener_->last_error() : std::string(); }

void LanBridge::dismiss_windows() {
    approval_prompt_->dismiss();
    connected_bar_->dismiss();
}

void LanBridge::unregister_hotkey() {
    if (hotkey_registered_) hotkey_->unregister();
    hotkey_registered_ = false;
}

bool LanBridge::register_hotkey() {
    if (!hotkey_registered_) {
        hotkey_registered_ = hotkey_->register_hotkey();
        if (!hotkey_registered_) hotkey_error_ = std::string(kHotkeyFailedText);
    }
    return hotkey_registered_;
}

// ----- initialization and listening

EncodableValue LanBridge::handle_initialize(const MethodCall& call) {
    if (call.arguments.is_null()) {
        initialize(EncodableMap{});
    } else {
        const EncodableMap arguments = call.arguments.get<EncodableMap>();
        initialize(arguments);
    }
    return {};
}

void LanBridge::initialize(const EncodableMap& argument_map) {
    const EncodableValue argument_value(argument_map);
    const LanArguments arguments(argument_value);
    const bool repeated = identity_ != nullptr;
    if (repeated) {
        const remote::engine::SessionStatus status = snapshot();
        if (status.running && status.phase != remote::engine::phase::kListening)
            throw std::runtime_error(std::string(kFinishSessionFirstText));
        stop_session();
        lan_listener_.reset();
    }

    std::filesystem::path folder;
    const std::string profile_dir = arguments.text_or_empty(contract::lan::key::kProfileDir);
    if (!profile_dir.empty()) {
        folder = std::filesystem::path(profile_dir);
    } else {
        try {
            folder = platform_.default_profile_folder();
        } catch (const std::exception&) {
            throw std::runtime_error(std::string(kNoDataFolderText));
        }
    }

    const remote::lan::LanInterface lan_interface =
        remote::lan::choose_lan_interface(arguments.text_or_empty(contract::lan::key::kBindAddress));
    options_template_.lan_interface = lan_interface;
    options_template_.bind_address = lan_interface.address;

    options_template_.port = read_port(arguments, contract::lan::key::kPort, kDefaultLanPort);
    const std::uint16_t discovery_port =
        read_port(arguments, contract::lan::key::kDiscoveryPort, kDefaultLanDiscoveryPort);
    options_template_.discovery_port = read_port(arguments, contract::lan::key::kLookupPort, discovery_port);

    options_template_.auto_confirm = true;
    last_error_.clear();

    responder_port_ = discovery_port;
    if (repeated) {
        make_discovery_responder();
        start_listening();
        return;
    }

    // A new attempt after a failed one asks the login keyring again: the
    // user may have unlocked it meanwhile.
    if (initialize_tried_) remote::identity::UserProtection::retry_undecided();
    initialize_tried_ = true;
    sealed_folder_ = folder;

    remote::identity::create_private_directories(folder / "metrics");

    const int lock = ::open((folder / "profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw std::runtime_error(std::string(kProfileLockedText));
    if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock);
        throw std::runtime_error(std::string(kProfileLockedText));
    }

    std::shared_ptr<remote::identity::DeviceIdentity> device_identity;
    std::unique_ptr<remote::identity::RecentDevices> recent;
    std::shared_ptr<remote::identity::AccessPolicy> policy;
    try {
        device_identity = std::make_shared<remote::identity::DeviceIdentity>(folder);
        recent = std::make_unique<remote::identity::RecentDevices>(folder);
        policy = std::make_shared<remote::identity::AccessPolicy>(folder);
    } catch (...) {
        ::close(lock);
        throw;
    }

    profile_lock_ = lock;
    identity_ = std::move(device_identity);
    recent_devices_ = std::move(recent);
    access_policy_ = std::move(policy);
    data_folder_ = folder;
    options_template_.device_image_path = folder;
    wallpapers_ = std::make_unique<remote::identity::WallpaperCache>(folder);
    options_template_.identity = identity_;
    options_template_.access_policy = access_policy_;
    options_template_.metrics_path = folder / "metrics";

    make_discovery_responder();
    start_listening();
}

void LanBridge::make_discovery_responder() {
    lan_listener_.reset();
    lan_listener_ = remote::lan::make_discovery_responder(options_template_.lan_interface, identity_->device_code(),
                                                          options_template_.port, responder_port_);
}

void LanBridge::start_listening() {
    if (!configured_ || !receive_requests_ || server_mode_) return;
    remote::engine::SessionOptions options = options_template_;
    options.host = true;
    options.discover = false;
    options.target_code.clear();
    options.has_saved_peer_key = false;
    // Devices met in a verified session and trusted ones go before keys
    // this host has never verified.
    if (recent_devices_) {
        for (const remote::identity::RecentDevice& entry : recent_devices_->entries())
            options.known_peer_keys.push_back(entry.key);
    }
    if (access_policy_) {
        for (const remote::identity::TrustedDevice& device : access_policy_->settings().trusted_devices)
            options.known_peer_keys.push_back(device.key);
    }
    start_session(std::move(options));
}

// ----- sessions

void LanBridge::start_session(remote::engine::SessionOptions options) {
    // Any step below may raise before the engine takes the options.
    const remote::engine::RelayPasswordWipe wipe(options);
    // A session that ended is joined by the start below, which keeps the
    // LAN pool a failed host session held for the next listen.
    if (engine_->snapshot().running) engine_->stop();
    dismiss_windows();
    prompt_request_id_.clear();
    prompt_generation_ = 0;
    restart_listening_ = false;
    recent_request_id_.clear();
    hotkey_request_id_.clear();
    wallpaper_request_id_.clear();
    viewer_input_->input().release();
    unregister_hotkey();
    hotkey_error_.clear();
    write_presentation_report();
    session_metrics_path_.clear();

    const auto since_epoch = platform_.system_clock().time_since_epoch();
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count();
    options.metrics_path /= std::to_string(micros) + (options.host ? "-host.json" : "-viewer.json");
    presenter_->reset(options.host ? std::string() : options.metrics_path.string());

    const bool host = options.host;
    std::filesystem::path metrics_path = options.metrics_path;
    engine_->start(std::move(options));
    session_metrics_path_ = std::move(metrics_path);
    if (main_window_ != nullptr)
        main_window_->setWindowTitle(QString::fromUtf8(host ? kHostTitle.data() : kViewerTitle.data()));
}

void LanBridge::stop_session() {
    dismiss_windows();
    prompt_request_id_.clear();
    viewer_input_->input().release();
    engine_->stop();
    wan_exchange_.reset();
    wan_session_id_.clear();
    unregister_hotkey();
    // A report that cannot be written still lets the window leave
    // fullscreen: no fullscreen window stays behind without a session.
    std::exception_ptr failure;
    try {
        write_presentation_report();
    } catch (const std::exception&) {
        failure = std::current_exception();
    }
    presentation_->set_fullscreen(false);
    restart_listening_ = false;
    if (failure) std::rethrow_exception(failure);
}

void LanBridge::close(std::function<void()> completion) {
    closing_ = true;
    dismiss_windows();
    lan_listener_.reset();
    viewer_input_->input().release();
    unregister_hotkey();
    engine_->stop();
    try {
        write_presentation_report();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    presenter_->unregister(std::move(completion));
}

void LanBridge::stop_at_exit() {
    if (closing_) return;
    closing_ = true;
    lan_listener_.reset();
    viewer_input_->input().release();
    engine_->stop();
    try {
        write_presentation_report();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

void LanBridge::write_presentation_report() {
    if (session_metrics_path_.empty()) return;
    std::filesystem::path path = session_metrics_path_;
    path += ".presentation.json";
    const remote::engine::SessionStatus status = snapshot();
    const remote::viewer::PresenterStats stats = presenter_->stats();

    std::string text = "{\n";
    text += "  \"schema_version\": 1,\n";
    text += "  \"role\": " + remote::json_quote(status.role) + ",\n";
    text += "  \"phase\": " + remote::json_quote(status.phase) + ",\n";
    text += "  \"published_textures\": " + std::to_string(stats.published) + ",\n";
    text += "  \"consumed_distinct_textures\": " + std::to_string(stats.consumed) + ",\n";
    text += "  \"interpolated_presentations\": " + std::to_string(stats.interpolated_consumed) + ",\n";
    text += "  \"ignored_tagged_input_messages\": " + std::to_string(viewer_input_->input().ignored_tagged_messages()) +
            ",\n";
    text += "  \"receiver_decode_to_ui_callback_p95_ms\": " + default_double(stats.callback_latency_ms.percentile95()) +
            ",\n";
    text += "  \"presentation_backend\": \"retained_rgba_upload\",\n";
    text +=
        "  \"measurement_scope\": \"Receiver local clock before decode to UI pixel upload callback; not network or "
        "physical display latency\",\n";
    text += "  \"desktop_pixels_saved\": false,\n";
    text += "  \"error\": " + remote::json_quote(!status.error.empty() ? status.error : stats.error) + "\n";
    text += "}\n";

    remote::identity::write_report_atomically(path, text, kReportCreateText, kReportWriteText);
}

// ----- callbacks

void LanBridge::present_frame(remote::media::GpuFrame frame, std::chrono::steady_clock::time_point ready) {
    presenter_->submit(std::move(frame), ready);
}

void LanBridge::forward_input(std::uint64_t generation, const RcInputEvent& event) {
    engine_->submit_input(generation, event);
}

bool LanBridge::input_granted(std::uint64_t generation) const { return control_held() == generation; }

std::optional<std::uint64_t> LanBridge::control_held() const {
    const remote::engine::SessionStatus status = snapshot();
    if (status.role != remote::engine::role::kViewer || !status.control_granted) return std::nullopt;
    return status.control_generation;
}

void LanBridge::decide_request(const std::string& request_id, std::uint64_t generation, bool accept, bool allow_control,
                               bool allow_clipboard, std::uint32_t permissions) {
    try {
        const remote::engine::SessionStatus status = snapshot();
        if (status.request_id != request_id) return;
        if (status.role != remote::engine::role::kHost) return;
        // The hotkey's own failure text; registration may not have been tried.
        const std::string hotkey_failure = hotkey_error_.empty() ? std::string(kHotkeyFailedText) : hotkey_error_;
        if (generation != 0) {
            if (!status.can_grant_control || status.control_generation != generation) return;
            if (accept && !hotkey_registered_) throw std::runtime_error(hotkey_failure);
            engine_->respond(accept ? remote::engine::kCommandGrantInput : remote::engine::kCommandDenyInput,
                             generation);
            return;
        }
        if (!status.can_approve) return;
        if (accept) {
            if (allow_control && !hotkey_registered_) throw std::runtime_error(hotkey_failure);
            engine_->accept_permissions(request_id, allow_control, allow_clipboard, permissions);
        } else {
            engine_->respond(remote::engine::kCommandRejectViewing, 0);
        }
    } catch (const std::exception& e) {
        last_error_ = e.what();
    }
}

void LanBridge::connected_bar_action(const std::string& request_id, std::uint64_t generation, bool end_session) {
    const remote::engine::SessionStatus status = snapshot();
    if (status.request_id != request_id || status.role != remote::engine::role::kHost ||
        status.phase != remote::engine::phase::kActive)
        return;
    if (end_session) {
        stop_session();
        return;
    }
    if (status.control_granted && status.control_generation == generation)
        engine_->respond(remote::engine::kCommandRevokeInput, generation);
}

void LanBridge::hotkey_pressed() {
    try {
        if (snapshot().running) engine_->respond(remote::engine::kCommandRevokeInput, 0);
    } catch (const std::exception& e) {
        hotkey_error_ = e.what();
    }
}

}  // namespace runner
