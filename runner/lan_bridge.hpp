#pragma once
// The session bridge of normal mode: the one object through which the app
// drives sessions over the channel "remote.lan_media". It owns the session
// engine, the viewer input collector, the presentation texture, the host's
// approval prompt and connected bar and the main window's fullscreen state;
// after "initialize" it also holds the device identity, the access policy,
// the recent devices, the peers' wallpapers and the profile lock.
//
// Everything runs on the GUI thread except present_frame, which the engine
// calls on its session thread and which touches only the presenter. The
// bridge has no timer of its own: the app's "status" poll is its clock.

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/common/runner_services.hpp"
#include "remote/engine/session_engine_api.hpp"
#include "remote/engine/session_records.hpp"
#include "remote/viewer/texture_presenter.hpp"
#include "runner/ui_window.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/texture_registrar.hpp"
#include "remote/lan/lan_forward.hpp"

class QWidget;

namespace remote::identity {
class AccessPolicy;
class DeviceIdentity;
class RecentDevices;
class WallpaperCache;
}  // namespace remote::identity

namespace runner {
class ApprovalWindow;
class InjectedInputDetector;
class ViewerInputAdapter;
class WindowPresentation;
}  // namespace runner

namespace runner {

inline constexpr std::string_view kLanChannelName = contract::lan::kChannel;
inline constexpr std::string_view kLanErrorCode = "lan_media";
inline constexpr std::string_view kClosingCode = "closing";
inline constexpr std::string_view kClosingText = "The LAN viewer is closing";
inline constexpr std::string_view kNoDataFolderText = "Cannot locate the user application data folder";
inline constexpr std::string_view kProfileLockedText =
    "이 기기 프로필을 이미 다른 앱에서 사용 중이거나 열 수 없습니다.";
inline constexpr std::string_view kFinishSessionFirstText = "현재 연결을 먼저 종료해 주세요.";
inline constexpr std::string_view kInvalidLanPortText = "Invalid LAN port";
inline constexpr std::string_view kReportCreateText = "Cannot create LAN presentation metrics report";
inline constexpr std::string_view kReportWriteText = "LAN presentation metrics report write failed";
inline constexpr std::string_view kHotkeyFailedText =
    "비상 중단 단축키를 등록하지 못해 자동 제어 접속을 허용하지 않았습니다.";
inline constexpr std::string_view kKeyMismatchText = "저장된 기기 키와 다른 요청을 차단했습니다.";
inline constexpr std::string_view kHostTitle = "ZERAV";
inline constexpr std::string_view kViewerTitle = "ZERAV · 원격 화면";
inline constexpr std::uint16_t kDefaultLanPort = 48674;
inline constexpr std::uint16_t kDefaultLanDiscoveryPort = 48675;

// The emergency-stop hotkey (Ctrl+Alt+Shift+F10) as the bridge uses it.
class EmergencyHotkey {
public:
    virtual ~EmergencyHotkey() = default;
    // True when the combination is now held for this program.
    virtual bool register_hotkey() = 0;
    virtual void unregister() = 0;
};

// What the bridge stands on. Empty members are the real facilities.
struct LanBridgePlatform {
    // Makes the engine around the bridge's decoded-frame sink; empty: the
    // session engine with frame option 1.
    std::function<std::unique_ptr<remote::engine::SessionEngineApi>(remote::DecodedFrameSink sink)> make_engine;
    // Makes the hotkey with the callback that runs when it is pressed; empty:
    // the desktop-wide key grab.
    std::function<std::unique_ptr<EmergencyHotkey>(std::function<void()> pressed)> make_hotkey;
    // The refresh rate of the monitor that shows the window (0 unknown);
    // empty: the RandR monitor of the window's screen.
    std::function<std::uint32_t(QWidget* window)> refresh_rate;
    // Names the session reports; empty: the system clock.
    std::function<std::chrono::system_clock::time_point()> system_clock;
    // The default profile folder; empty: the runner's default.
    std::function<std::filesystem::path()> default_profile_folder;
    remote::viewer::TexturePresenterOptions presenter;
    // The administrator input service's state code and its setup or removal;
    // empty: the installed service and its setup program through pkexec.
    std::function<std::uint32_t()> input_service_status;
    std::function<void(bool remove)> configure_input_service;
};

// The presentation rate for a monitor refresh rate (0 unknown): the largest
// of 144, 120, 90, 60, 30 not above refresh + 1 (30 when none is), and never
// more than `wanted`; `wanted` itself when the refresh rate is unknown.
std::int32_t capped_presentation_rate(std::uint32_t refresh, std::int32_t wanted);

// The RandR refresh rate of the monitor whose name is that of the window's
// screen; 0 when it cannot be read.
std::uint32_t window_refresh_rate(QWidget* window);

// One map {"id", "width", "height", "fps"} of 32-bit integers per monitor of
// the snapshot, in its order.
toolkit::EncodableList monitor_list(const remote::engine::SessionStatus& status);

class LanBridge final : public runner::WindowBridge {
public:
    // Builds the presenter, the engine, the fullscreen helper, the two
    // approval windows, the viewer input collector on `view` and the channel,
    // in that order; a failure destroys what was built and propagates.
    LanBridge(toolkit::BinaryMessenger& messenger, toolkit::TextureRegistrar& textures, QWidget* main_window,
              QWidget* view, LanBridgePlatform platform = {});
    ~LanBridge() override;
    LanBridge(const LanBridge&) = delete;
    LanBridge& operator=(const LanBridge&) = delete;

    // The channel handler: answers one call exactly once.
    void handle_method_call(const toolkit::MethodCall& call, toolkit::MethodResult result);

    void initialize(const toolkit::EncodableMap& arguments);
    // Starts a viewer session to the device the entered code names.
    void connect(const std::string& code);
    void start_listening();
    // Ends the current session and starts one with `options`; the relay
    // passwords in them are wiped on every way out, a start refused before
    // the engine takes them included.
    void start_session(remote::engine::SessionOptions options);
    void stop_session();
    // Sets closing, stops everything, writes the report and releases the
    // texture; `completion` runs once when the texture is released, possibly
    // on another thread.
    void close(std::function<void()> completion) override;
    // Closing without the display: stops the listener and the session (whose
    // thread writes the metrics report) and writes the presentation report;
    // the windows, the hotkey and the texture stay as they are. Nothing once
    // close has run.
    void stop_at_exit() override;
    bool session_running() const override;
    // Writes the presentation report of the session that session_metrics_path
    // names beside its metrics report, whole or not at all (0600, replacing
    // the file). Throws std::runtime_error kReportCreateText when the file
    // can't be created and kReportWriteText when a later step fails.
    void write_presentation_report();

    // The status poll (lan_status.cpp): takes one snapshot, does what the
    // bridge does on its clock and answers the 103 keys of the app's status.
    toolkit::EncodableMap status();

    // Callbacks handed to the components.
    void present_frame(remote::media::GpuFrame frame, std::chrono::steady_clock::time_point ready);
    void forward_input(std::uint64_t generation, const RcInputEvent& event);
    bool input_granted(std::uint64_t generation) const;
    std::optional<std::uint64_t> control_held() const;
    void decide_request(const std::string& request_id, std::uint64_t generation, bool accept, bool allow_control,
                        bool allow_clipboard, std::uint32_t permissions);
    void connected_bar_action(const std::string& request_id, std::uint64_t generation, bool end_session);
    // The emergency-stop hotkey was pressed.
    void hotkey_pressed();

    // One handler of the method table: reads the call and returns the reply.
    using Handler = toolkit::EncodableValue (LanBridge::*)(const toolkit::MethodCall& call);
    struct Method {
        std::string_view name;
        Handler handler;  // null: answered not implemented, like an unknown name (no entry of kMethods is)
    };
    static const Method kMethods[44];

    // For the bridge's tests.
    const std::string& last_error() const { return last_error_; }
    const std::filesystem::path& data_folder() const { return data_folder_; }
    const std::filesystem::path& session_metrics_path() const { return session_metrics_path_; }
    const remote::engine::SessionOptions& options_template() const { return options_template_; }
    bool closing() const { return closing_; }
    // The discovery responder's failure text (a port it cannot bind, for
    // one); empty while it is healthy or absent.
    std::string discovery_error() const;
    runner::WindowPresentation& presentation() { return *presentation_; }
    runner::ApprovalWindow& approval_prompt() { return *approval_prompt_; }
    remote::viewer::TexturePresenter& presenter() { return *presenter_; }
    // Registers the hotkey once, as the status poll does for a verified host
    // request; its failure text goes to hotkey_error.
    bool register_hotkey();
    bool hotkey_registered() const { return hotkey_registered_; }
    const std::string& hotkey_error() const { return hotkey_error_; }
    void set_configured(bool configured) { configured_ = configured; }
    runner::ApprovalWindow& connected_bar() { return *connected_bar_; }

private:
    toolkit::EncodableValue handle_initialize(const toolkit::MethodCall& call);

    // Sessions and viewer commands (lan_bridge_sessions.cpp).
    toolkit::EncodableValue handle_connect_code(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_server_mode(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_wan_start(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_wan_deliver(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_wan_drain(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_stop(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_request_control(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_revoke_control(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_arm_input(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_send_text(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_trackpad_scroll(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_viewport(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_cursor(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_set_fullscreen(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_set_quality(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_set_monitor(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_system_action(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_user_action(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_audio_volume(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_audio_enabled(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_clipboard_preferences(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_revoke_clipboard(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_authenticate_password(const toolkit::MethodCall& call);

    // Settings, access, identity and device methods (lan_bridge_settings.cpp).
    toolkit::EncodableValue handle_configure(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_configure_profiles(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_access_settings(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_set_access_password(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_clear_access_password(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_trust_device(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_untrust_device(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_forget_device(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_device_image(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_set_device_image(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_clear_device_image(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_identity_session_read(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_identity_session_write(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_identity_session_clear(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_server_proof(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_input_service_status(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_input_service_configure(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_audio_devices(const toolkit::MethodCall& call);
    toolkit::EncodableValue handle_collect_diagnostics(const toolkit::MethodCall& call);

    // The device image answer {"custom", "bytes"}.
    toolkit::EncodableValue device_image_reply() const;
    // Makes the discovery responder for the template's interface and port.
    void make_discovery_responder();

    // The status poll (lan_status.cpp).
    toolkit::EncodableValue handle_status(const toolkit::MethodCall& call);
    // Steps of the status poll.
    void cap_presentation_rate(std::uint32_t refresh_rate);
    void remember_peer(const remote::engine::SessionStatus& status);
    void save_peer_wallpaper(const remote::engine::SessionStatus& status);
    void update_hotkey(const remote::engine::SessionStatus& status);
    void update_prompt(const remote::engine::SessionStatus& status, bool pending);
    void update_connected_bar(const remote::engine::SessionStatus& status, bool pending);
    void session_ended(const remote::engine::SessionStatus& status);
    void expire_ended_error(const remote::engine::SessionStatus& status);
    toolkit::EncodableList recent_device_list() const;
    void unregister_hotkey();
    void dismiss_windows();
    remote::engine::SessionStatus snapshot() const;

    LanBridgePlatform platform_;
    std::unique_ptr<remote::viewer::TexturePresenter> presenter_;
    std::unique_ptr<remote::engine::SessionEngineApi> engine_;
    std::unique_ptr<runner::ViewerInputAdapter> viewer_input_;
    std::unique_ptr<toolkit::MethodChannel> channel_;
    QPointer<QWidget> main_window_;
    std::unique_ptr<runner::WindowPresentation> presentation_;
    // Lets the prompt and the bar tell this process's injected input from the
    // user's; none is made when the process already has one.
    std::unique_ptr<runner::InjectedInputDetector> injected_input_;
    std::unique_ptr<runner::ApprovalWindow> approval_prompt_;
    std::unique_ptr<runner::ApprovalWindow> connected_bar_;
    std::shared_ptr<remote::identity::DeviceIdentity> identity_;
    std::shared_ptr<remote::identity::AccessPolicy> access_policy_;
    std::unique_ptr<remote::identity::RecentDevices> recent_devices_;
    std::unique_ptr<remote::identity::WallpaperCache> wallpapers_;
    std::filesystem::path data_folder_;
    // The profile folder "initialize" last opened or tried to open.
    std::filesystem::path sealed_folder_;
    bool initialize_tried_ = false;
    std::string wallpaper_request_id_;
    std::unique_ptr<remote::lan::DiscoveryResponder> lan_listener_;
    std::uint16_t responder_port_ = kDefaultLanDiscoveryPort;
    remote::engine::SessionOptions options_template_;
    std::string prompt_request_id_;
    std::string recent_request_id_;
    std::string last_error_;
    // The error of an ended session that last_error_ keeps visible once
    // listening started again. It goes when what it reports is over: when
    // the next session starts (a peer's request), or, when it explains the
    // session the host took in that one's place (kGaveWayText), when that
    // session ends or another starts.
    struct EndedError {
        std::string text;   // as kept in last_error_; another text there is not this one's
        std::string ended;  // the request id of the session that ended with it
        bool explains_next = false;
        std::string next;  // the session it explains, once a poll saw its request id
    };
    std::optional<EndedError> ended_error_;
    std::string hotkey_request_id_;
    std::uint64_t prompt_generation_ = 0;
    bool restart_listening_ = false;
    bool receive_requests_ = true;
    bool default_control_ = true;
    bool configured_ = false;
    bool frame_interpolation_ = false;
    std::int32_t presentation_fps_ = 60;
    bool server_mode_ = false;
    std::shared_ptr<remote::lan::WanExchange> wan_exchange_;
    std::string wan_session_id_;
    int profile_lock_ = -1;
    std::filesystem::path session_metrics_path_;
    bool closing_ = false;
    bool hotkey_registered_ = false;
    std::string hotkey_error_;
    std::unique_ptr<EmergencyHotkey> hotkey_;
    QMetaObject::Connection activation_;
};

}  // namespace runner
