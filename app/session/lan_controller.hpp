#pragma once
// The session controller: the one object through which the screens of the
// session app see and drive the runner.
//
// It polls "status" on "remote.lan_media" and keeps the latest status map;
// sends the screens' commands one at a time (a second one answers false);
// turns failures into one visible error text with a frozen copy of the
// status for the error report; owns the device library, the session history
// and the permission profiles, in memory until the runner names the profile
// folder and from then on that folder's files; and owns the product-server
// client. Screens add listeners and rebuild from the getters when it
// notifies.
//
// Server mode is entered only when the app has a product-server address and
// the runner reports a device public key; without an address the controller
// never sends "serverMode" and connects over the LAN.
//
// The controller owns every step it runs: dispose() (and destruction)
// destroys a pending poll or command, and nothing is notified after it. The
// asynchronous operations below are awaited at once by their caller; a
// caller still waiting when the controller goes away is never resumed.
//
// A listener may dispose of the controller but must not destroy it.
//
// Everything runs on the GUI thread.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/change_notifier.hpp"
#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/fixed_settings.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "app/session/error_words.hpp"
#include "app/server/server_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/stores/device_library.hpp"
#include "app/stores/permission_profiles.hpp"
#include "app/stores/session_history.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr const char* kLanChannel = contract::lan::kChannel;
inline constexpr const char* kDesktopChannel = contract::desktop::kChannel;

// Makes product-server clients that each own their account identity client
// (on "remote.lan_media" of `messenger`). The messenger and the clock must
// outlive the clients.
ServerClientFactory deviceServerClientFactory(toolkit::BinaryMessenger& messenger, Clock& clock,
                                              TalvoIdentity::Settings identity, DeviceServerClient::Settings server);

// Why a session ended when this app did not end it: the other side ended it,
// or the connection between them went away.
inline constexpr char kPeerEndedSessionText[] = "상대 PC에서 연결을 종료했습니다.";
inline constexpr char kConnectionLostText[] = "상대 PC와의 연결이 끊어졌습니다.";
// The host refused the viewer's request ("거절" in its approval prompt).
inline constexpr char kRequestRejectedText[] = "상대 PC에서 연결 요청을 거절했습니다.";

class LanController : public ChangeNotifier {
public:
    static constexpr Clock::Duration kPollPeriod{250};
    static constexpr Clock::Duration kHiddenPollPeriod{2000};

    // The messenger and the clock must outlive the controller. Without a
    // factory the server client is a DeviceServerClient of the settings'
    // server (sign-in at the settings' issuer, loopback port 43827, the
    // desktop's browser), or the inert one when there is no server address.
    LanController(toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings,
                  std::optional<std::string> startupError, ServerClientFactory serverFactory = {});
    ~LanController() override;

    // Life.
    Task<void> initialize(toolkit::EncodableMap arguments);
    Task<void> retryInitialize();
    void dispose();

    // Polling and commands.
    Task<void> refresh();
    // A command that fails is shown as the visible error unless `report` is
    // false (a step the app takes on its own, which the user can redo).
    Task<bool> command(std::string method, toolkit::EncodableMap arguments = {}, bool report = true);
    void reportError(const std::exception& failure, bool connection = false);
    void reportServerError(const std::exception& failure);

    // Session actions.
    Task<void> connect(std::string code);
    Task<void> forgetDevice(std::string code);
    // Fails with "잘못된 앱 설정입니다." for a map that is not the 19 settings.
    Task<bool> saveSettings(Json settings);
    Task<void> changeAudioVolume(std::int64_t percent);
    using LibraryEdit = std::function<Task<void>(DeviceLibrary& library)>;
    using ProfilesEdit = std::function<Task<void>(PermissionProfiles& profiles)>;
    Task<bool> editLibrary(LibraryEdit edit);
    Task<bool> editProfiles(ProfilesEdit edit);

    // State.
    const toolkit::EncodableMap& status() const noexcept { return status_; }
    const std::optional<toolkit::EncodableMap>& failureStatus() const noexcept { return failureStatus_; }
    const DeviceLibrary& library() const noexcept { return *library_; }
    const SessionHistory& history() const noexcept { return history_; }
    SessionHistory& history() noexcept { return history_; }
    const PermissionProfiles& profiles() const noexcept { return *profiles_; }
    const std::optional<std::string>& profilePath() const noexcept { return profilePath_; }
    bool serverMode() const noexcept { return serverMode_; }
    // Made on first use.
    ServerClient& server();
    // Runs a step of the server client (a sign-in, a registration, a
    // connection) in the controller's scope: it goes on when the screen
    // that started it goes away. The caller awaits its outcome.
    Task<void> runServerStep(Task<void> step);
    const AppSettings& settings() const noexcept { return settings_; }
    bool libraryBusy() const noexcept { return libraryBusy_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    bool connectionError() const noexcept { return connectionError_; }
    bool busy() const noexcept { return busy_; }
    bool disposed() const noexcept { return disposed_; }
    bool refreshing() const noexcept { return refreshing_; }
    bool connecting() const noexcept { return connecting_; }
    bool hidden() const noexcept { return hidden_; }
    std::optional<Clock::Duration> pollInterval() const noexcept { return pollInterval_; }
    const std::optional<std::string>& audioRequestId() const noexcept { return audioRequestId_; }
    // Why the last session ended when this PC did not end it
    // (kPeerEndedSessionText or kConnectionLostText; for a hosted session only
    // once it was active), or kRequestRejectedText when the host refused a
    // viewer request before it became active, else empty; cleared by the next
    // connect and the next session that becomes active.
    const std::string& sessionEnd() const noexcept { return sessionEnd_; }
    // The person started something new (a code the app refused): the last
    // session's end is no longer shown.
    void clearSessionEnd();
    // The person started something new (typed another code, or one the app
    // refused): the error shown is no longer the news. The controller's own
    // error goes; the runner's stays hidden until it reports another.
    void dismissError();

    // Getters the screens read.
    std::string phase() const;
    bool terminal() const;
    bool activeViewer() const;
    bool controlGranted() const;
    bool inputArmed() const;
    std::int64_t controlGeneration() const;
    bool hasGrant(std::int64_t generation) const;
    bool showViewer() const;
    // The error shown, in the app's words (inAppWords); not the ended
    // session's while a new attempt starts and the runner still reports it.
    std::string visibleError() const;
    // The same error as it was first worded, for the error report.
    std::string reportedError() const;
    bool canRetryInitialization() const;
    // The failure copy while an error is shown, else the live status.
    const toolkit::EncodableMap& diagnosticStatus() const;

private:
    // Runs `work` in this controller's scope and hands its outcome to the
    // awaiting caller.
    template <class T>
    Task<T> owned(Task<T> work);

    Task<void> initializeStep(toolkit::EncodableMap arguments);
    Task<void> refreshStep();
    // Steps 2 to 11 of a pass; true when the screens are to be notified.
    Task<bool> pollPass(std::uint64_t serial);
    // False when the pass ends here.
    Task<bool> switchStores(std::string folder, std::uint64_t serial);
    Task<bool> commandStep(std::string method, toolkit::EncodableMap arguments, bool report = true);
    Task<void> connectStep(std::string code);
    Task<void> forgetDeviceStep(std::string code);
    Task<bool> saveSettingsStep(Json settings);
    Task<void> changeAudioVolumeStep(std::int64_t percent);
    Task<bool> editLibraryStep(LibraryEdit edit);
    Task<bool> editProfilesStep(ProfilesEdit edit);
    Task<void> startServer(std::filesystem::path folder, std::string publicKey);

    // A poll pass or a command started meanwhile overtook this pass.
    bool overtaken(std::uint64_t serial) const noexcept { return disposed_ || serial != commandSerial_; }
    void startRefresh();
    void updatePolling();
    void rememberFailureStatus();
    // Follows the session of the new status to its end.
    void followSession();
    void notify();
    void serverChanged();
    void handleDesktopCall(const toolkit::MethodCall& call, toolkit::MethodResult result);

    Clock& clock_;
    AppSettings settings_;
    ServerClientFactory serverFactory_;
    ChannelClient lan_;
    ChannelClient desktop_;

    toolkit::EncodableMap status_;
    std::optional<toolkit::EncodableMap> failureStatus_;
    std::shared_ptr<DeviceLibrary> library_;
    SessionHistory history_;
    std::shared_ptr<PermissionProfiles> profiles_;
    std::optional<std::string> profilePath_;
    bool serverMode_ = false;
    std::unique_ptr<ServerClient> server_;
    bool libraryBusy_ = false;
    std::optional<std::string> error_;
    // error_ as the failure worded it.
    std::string errorOriginal_;
    // The request of the session during which the error arose: the error
    // goes with that session's end.
    std::optional<std::string> errorSession_;
    bool connectionError_ = false;
    // The request of the ended session whose status the runner still
    // reports while a new attempt starts; its error is not shown.
    std::optional<std::string> staleSession_;
    // The runner's error text the person dismissed.
    std::optional<std::string> dismissedError_;
    bool busy_ = false;
    bool disposed_ = false;
    bool refreshing_ = false;
    bool connecting_ = false;
    bool hidden_ = false;
    std::optional<Clock::Duration> pollInterval_;
    std::uint64_t commandSerial_ = 0;
    // A "stop" of this app succeeded and no poll has recorded it in the
    // history yet.
    bool stoppedHere_ = false;
    std::optional<std::string> audioRequestId_;
    // The viewer session seen active and not yet seen ending.
    std::optional<std::string> viewedSession_;
    // The hosted session seen active and not yet seen ending.
    std::optional<std::string> hostedSession_;
    // The hosted session whose end `sessionEnd_` may tell; a request of
    // another one on this host takes the line away.
    std::string endedHostedSession_;
    // A viewer session under way that was not yet seen active or ending.
    bool requestedSession_ = false;
    std::string sessionEnd_;
    std::unique_ptr<Timer> pollTimer_;
    std::optional<toolkit::EncodableMap> initializeArguments_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

}  // namespace app
