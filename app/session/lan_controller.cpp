#include "app/session/lan_controller.hpp"

#include <set>
#include <type_traits>
#include <utility>

#include "app/core/failure.hpp"
#include "app/server/diagnostic_report.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// Runs `work` to its end and hands its outcome on. A fault that nobody
// waits for any more propagates.
template <class T>
Task<void> deliver(Task<T> work, typename Completion<T>::Resolver done) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(work);
            done.resolve();
        } else {
            done.resolve(co_await std::move(work));
        }
    } catch (...) {
        if (!done.open()) throw;
        done.fail(std::current_exception());
    }
}

// Nothing of the controller is touched after the wait: it may be gone.
template <class T>
Task<T> awaitIn(TaskScope& scope, Task<T> work) {
    Completion<T> done;
    scope.start(deliver<T>(std::move(work), done.resolver()));
    if constexpr (std::is_void_v<T>) {
        co_await done;
    } else {
        co_return co_await done;
    }
}

// An integer as the channel carries it: 32-bit when it fits.
EncodableValue channelInteger(std::int64_t value) { return fromJson(Json(value)); }

// The text under `key`, none when absent or of another kind.
std::optional<std::string> textIfAny(const EncodableMap& map, std::string_view key) {
    const EncodableValue* value = map.find_value(key);
    if (value == nullptr) return std::nullopt;
    if (const auto* text = value->get_if<std::string>()) return *text;
    return std::nullopt;
}

bool isTerminalPhase(std::string_view phase) { return phase == "idle" || phase == "closed" || phase == "failed"; }

}  // namespace

namespace {

// A server client with the identity client it uses.
struct IdentityHolder {
    IdentityHolder(toolkit::BinaryMessenger& messenger, Clock& clock, TalvoIdentity::Settings settings)
        : channel(messenger, kLanChannel), identity(channel, clock, std::move(settings)) {}
    ChannelClient channel;
    TalvoIdentity identity;
};

class OwningServerClient final : private IdentityHolder, public DeviceServerClient {
public:
    OwningServerClient(ServerClientHooks hooks, toolkit::BinaryMessenger& messenger, Clock& clock,
                       TalvoIdentity::Settings identitySettings, DeviceServerClient::Settings serverSettings)
        : IdentityHolder(messenger, clock, std::move(identitySettings)),
          DeviceServerClient(std::move(hooks), identity, clock, std::move(serverSettings)) {}
};

}  // namespace

ServerClientFactory deviceServerClientFactory(toolkit::BinaryMessenger& messenger, Clock& clock,
                                              TalvoIdentity::Settings identity, DeviceServerClient::Settings server) {
    return [&messenger, &clock, identity, server](ServerClientHooks hooks) -> std::unique_ptr<ServerClient> {
        return std::make_unique<OwningServerClient>(std::move(hooks), messenger, clock, identity, server);
    };
}

LanController::LanController(toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings,
                             std::optional<std::string> startupError, ServerClientFactory serverFactory)
    : clock_(clock),
      settings_(std::move(settings)),
      serverFactory_(std::move(serverFactory)),
      lan_(messenger, kLanChannel),
      desktop_(messenger, kDesktopChannel),
      library_(DeviceLibrary::memory()),
      history_(clock),
      profiles_(PermissionProfiles::memory()),
      error_(std::move(startupError)) {
    if (error_) {
        errorOriginal_ = *error_;
        error_ = inAppWords(errorOriginal_);
    }
    if (!serverFactory_ && settings_.hasServer()) {
        TalvoIdentity::Settings identity;
        identity.issuer = settings_.signInIssuer();
        if (settings_.redirectPort) identity.redirectPort = *settings_.redirectPort;
        if (settings_.browserProgram) identity.browserProgram = *settings_.browserProgram;
        serverFactory_ = deviceServerClientFactory(messenger, clock, std::move(identity),
                                                   DeviceServerClient::Settings{settings_.serverUrl, {}});
    }
}

LanController::~LanController() { dispose(); }

template <class T>
Task<T> LanController::owned(Task<T> work) {
    return awaitIn(scope_, std::move(work));
}

// Life

Task<void> LanController::initialize(toolkit::EncodableMap arguments) {
    return owned(initializeStep(std::move(arguments)));
}

Task<void> LanController::initializeStep(toolkit::EncodableMap arguments) {
    if (disposed_) co_return;
    desktop_.setMethodCallHandler(
        [this](const toolkit::MethodCall& call, toolkit::MethodResult result) { handleDesktopCall(call, result); });
    initializeArguments_ = arguments;
    Task<bool> initializing = commandStep(contract::lan::method::kInitialize, std::move(arguments));
    co_await std::move(initializing);
    if (!disposed_) updatePolling();
}

Task<void> LanController::retryInitialize() {
    return owned([](LanController& self) -> Task<void> {
        if (!self.canRetryInitialization()) co_return;
        Task<void> initializing = self.initializeStep(*self.initializeArguments_);
        co_await std::move(initializing);
    }(*this));
}

void LanController::dispose() {
    if (disposed_) return;
    disposed_ = true;
    pollTimer_.reset();
    desktop_.setMethodCallHandler({});
    if (server_) server_->dispose();
    removeAllListeners();
    scope_.cancelAll();
    // Only the app's ordered end disposes of the controller, after the
    // runner stopped the session; no poll will see that end.
    history_.endAtExit();
}

// Polling

Task<void> LanController::refresh() { return owned(refreshStep()); }

void LanController::startRefresh() {
    if (!disposed_) scope_.start(refreshStep());
}

Task<void> LanController::refreshStep() {
    if (disposed_ || refreshing_ || busy_) co_return;
    refreshing_ = true;
    const std::uint64_t serial = commandSerial_;
    bool wanted = false;
    std::exception_ptr failure;
    try {
        wanted = co_await pollPass(serial);
    } catch (...) {
        failure = std::current_exception();
    }
    refreshing_ = false;
    if (failure) {
        handleFailure(failure, [&](const std::exception& error) {
            if (!overtaken(serial)) reportError(error);
        });
        co_return;
    }
    if (wanted) notify();
}

Task<bool> LanController::pollPass(std::uint64_t serial) {
    Task<EncodableValue> asking = lan_.invoke(contract::lan::method::kStatus);
    EncodableValue reply = co_await std::move(asking);
    if (overtaken(serial)) co_return false;
    auto* map = reply.get_if<EncodableMap>();
    if (map == nullptr) co_return false;
    status_ = std::move(*map);
    if (staleSession_ && (!terminal() || textOr(status_, contract::lan::key::kRequestId) != *staleSession_))
        staleSession_.reset();
    if (dismissedError_ && textOr(status_, contract::lan::key::kError) != *dismissedError_) dismissedError_.reset();
    if (error_ && errorSession_ && (terminal() || textOr(status_, contract::lan::key::kRequestId) != *errorSession_)) {
        // That session is over: what failed in it is no longer the news.
        error_.reset();
        errorSession_.reset();
        failureStatus_.reset();
        connectionError_ = false;
    }
    if (!textOr(status_, contract::lan::key::kError).empty()) rememberFailureStatus();
    followSession();

    const std::string folder = textOr(status_, contract::lan::key::kProfilePath);
    if (!folder.empty() && folder != profilePath_) {
        Task<bool> switching = switchStores(folder, serial);
        if (!co_await std::move(switching)) co_return false;
    }
    if (overtaken(serial)) co_return false;

    if (serverMode_) {
        ServerClient& client = server();
        const Json* receive = jsonField(library_->settings(), "receiveRequests");
        client.setReceiveRequests(receive != nullptr && receive->is_boolean() && receive->get<bool>());
        Task<void> pumping = client.pump(status_);
        co_await std::move(pumping);
        status_[contract::lan::key::kLocalCode] = client.code();
        status_[contract::lan::key::kListening] =
            client.state() == "online" && client.receiveRequests() && !client.sessionId().has_value();
        if (auto* recent = status_[contract::lan::key::kRecentDevices].get_if<EncodableList>()) {
            for (EncodableValue& item : *recent) {
                auto* entry = item.get_if<EncodableMap>();
                if (entry == nullptr) continue;
                const std::string known = client.displayCode(textOr(*entry, contract::lan::key::kCode), "");
                if (!known.empty()) (*entry)[contract::lan::key::kDisplayCode] = known;
            }
        } else {
            status_[contract::lan::key::kRecentDevices] = EncodableList{};
        }
    }

    if (terminal() || boolOr(status_, contract::lan::key::kListening, false)) {
        if (!server_ || (!server_->requesting() && !server_->sessionId())) connecting_ = false;
    }
    if (terminal()) audioRequestId_.reset();

    // The peer's saved volume, once per session.
    if (activeViewer() && boolOr(status_, contract::lan::key::kAudioGranted, false)) {
        const std::optional<std::string> requestId = textIfAny(status_, contract::lan::key::kRequestId);
        const std::string peer = textOr(status_, contract::lan::key::kPeerIdentity);
        if (requestId && requestId != audioRequestId_ && isDeviceIdentity(peer)) {
            audioRequestId_ = *requestId;
            const EncodableValue percent = channelInteger(library_->audioVolume(peer));
            EncodableMap arguments{{contract::lan::key::kRequestId, *requestId},
                                   {contract::lan::key::kPercent, percent}};
            Task<EncodableValue> sending = lan_.invoke(contract::lan::method::kAudioVolume, std::move(arguments));
            co_await std::move(sending);
            if (overtaken(serial)) co_return false;
            status_[contract::lan::key::kAudioVolume] = percent;
        }
    }

    Task<void> observing = history_.observe(status_, std::exchange(stoppedHere_, false));
    co_await std::move(observing);
    if (overtaken(serial)) co_return false;

    updatePolling();
    co_return !(hidden_ && terminal());
}

Task<bool> LanController::switchStores(std::string folder, std::uint64_t serial) {
    library_ = DeviceLibrary::load(folder);
    history_ = SessionHistory::load(folder, clock_);
    profiles_ = PermissionProfiles::load(folder);
    if (overtaken(serial)) co_return false;
    Task<EncodableValue> configuringProfiles =
        lan_.invoke(contract::lan::method::kConfigureProfiles, profiles_->nativeConfiguration());
    co_await std::move(configuringProfiles);
    profilePath_ = folder;
    const std::string publicKey = textOr(status_, contract::lan::key::kPublicKey);
    // Server mode needs a product server; without one the LAN path stays.
    const bool server = settings_.hasServer() && !publicKey.empty();
    if (server) {
        EncodableMap arguments{{contract::lan::key::kEnabled, true}};
        Task<EncodableValue> switching = lan_.invoke(contract::lan::method::kServerMode, std::move(arguments));
        co_await std::move(switching);
    }
    Task<EncodableValue> configuring =
        lan_.invoke(contract::lan::method::kConfigure, settingsArguments(library_->settings()));
    co_await std::move(configuring);
    if (server) {
        serverMode_ = true;
        scope_.start(startServer(folder, publicKey));
    }
    co_return true;
}

Task<void> LanController::startServer(std::filesystem::path folder, std::string publicKey) {
    std::exception_ptr failure;
    try {
        Task<void> starting = server().initialize(std::move(folder), std::move(publicKey));
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) handleFailure(failure, [&](const std::exception& error) { reportError(error, true); });
}

void LanController::updatePolling() {
    if (disposed_) return;
    const bool serverSession = server_ && server_->sessionId().has_value();
    const Clock::Duration wanted = hidden_ && terminal() && !serverSession ? kHiddenPollPeriod : kPollPeriod;
    if (pollInterval_ == wanted) return;
    pollInterval_ = wanted;
    pollTimer_.reset();
    pollTimer_ = clock_.periodic(wanted, [this] { startRefresh(); });
}

void LanController::handleDesktopCall(const toolkit::MethodCall& call, toolkit::MethodResult result) {
    if (call.method != contract::desktop::method::kVisibility) {
        result.not_implemented();
        return;
    }
    const bool visible = call.arguments.get<bool>();
    hidden_ = !visible;
    updatePolling();
    result.success();
    if (visible) startRefresh();
}

// Commands

Task<bool> LanController::command(std::string method, toolkit::EncodableMap arguments, bool report) {
    return owned(commandStep(std::move(method), std::move(arguments), report));
}

Task<bool> LanController::commandStep(std::string method, toolkit::EncodableMap arguments, bool report) {
    if (disposed_ || busy_) co_return false;
    ++commandSerial_;
    busy_ = true;
    error_.reset();
    failureStatus_.reset();
    notify();

    bool accepted = false;
    std::exception_ptr failure;
    try {
        if (method == contract::lan::method::kStop && serverMode_) {
            // A runner whose earlier "stop" failed after the client had
            // already let go of the session still runs it: stop it here.
            const bool clientSession = server().sessionId().has_value();
            Task<void> ending = server().end();
            co_await std::move(ending);
            if (!clientSession && !disposed_) {
                Task<EncodableValue> stopping = lan_.invoke(contract::lan::method::kStop, EncodableMap{});
                co_await std::move(stopping);
            }
        } else {
            const std::optional<std::string> requestId = textIfAny(arguments, contract::lan::key::kRequestId);
            Task<EncodableValue> calling = lan_.invoke(method, std::move(arguments));
            co_await std::move(calling);
            if (method == contract::lan::method::kAudioVolume) audioRequestId_ = requestId;
        }
        // The runner answers "stop" once the session has ended; it listens
        // again at once, so no status will show that end.
        if (method == contract::lan::method::kStop) stoppedHere_ = true;
        accepted = true;
    } catch (...) {
        failure = std::current_exception();
    }
    // The runner has taken the new attempt (or refused it): its status is
    // this attempt's from now on.
    if (method == contract::lan::method::kConnectCode) staleSession_.reset();
    std::exception_ptr fault;
    if (failure) {
        try {
            handleFailure(failure, [&](const std::exception& error) {
                if (!disposed_ && report) reportError(error);
            });
        } catch (...) {
            fault = std::current_exception();
        }
    }
    if (!disposed_) {
        busy_ = false;
        Task<void> polling = refreshStep();
        co_await std::move(polling);
        notify();
    }
    if (fault) std::rethrow_exception(fault);
    co_return accepted;
}

void LanController::followSession() {
    using namespace contract::lan::core_reason;
    const std::string requestId = textOr(status_, contract::lan::key::kRequestId);
    const bool host = textOr(status_, contract::lan::key::kRole) == "host";
    // The last session's end is over once another device's request is
    // being set up or waits for this PC's user.
    const std::string phaseNow = phase();
    if (host && !requestId.empty() && requestId != endedHostedSession_ &&
        (phaseNow == "verifying" || phaseNow == "awaiting_consent" || phaseNow == "awaiting_ack"))
        sessionEnd_.clear();
    if (host && phaseNow == "active" && !requestId.empty()) {
        if (hostedSession_ != requestId) sessionEnd_.clear();
        hostedSession_ = requestId;
        return;
    }
    if (auto ended = std::exchange(hostedSession_, std::nullopt)) {
        endedHostedSession_ = std::move(*ended);
        // The runner reports the end in one status and listens again at the
        // next; an end of this PC's own (its "stop", the connected bar's
        // "연결 종료", a changed setting) and a failure, which shows its
        // error, say nothing here.
        const std::int64_t reason = terminal() ? integerOr(status_, contract::lan::key::kCoreReason, 0) : 0;
        if (!stoppedHere_ && reason == kPeerStopped) sessionEnd_ = kPeerEndedSessionText;
        if (!stoppedHere_ && reason == kConnectionLost) sessionEnd_ = kConnectionLostText;
        return;
    }
    if (activeViewer() && !requestId.empty()) {
        if (viewedSession_ != requestId) sessionEnd_.clear();
        viewedSession_ = requestId;
        requestedSession_ = false;
        return;
    }
    const bool viewer = textOr(status_, contract::lan::key::kRole) == "viewer";
    if (viewer && !terminal() && phase() != "idle") {
        requestedSession_ = true;
        return;
    }
    if (std::exchange(requestedSession_, false)) {
        // Ended before it was ever active: refused or ended by the host, or
        // its connection went away; the other early ends (not found,
        // failed) are reported as errors.
        if (stoppedHere_ || !viewer || !terminal()) return;
        const std::int64_t reason = integerOr(status_, contract::lan::key::kCoreReason, 0);
        if (reason == kPeerRejected) sessionEnd_ = kRequestRejectedText;
        if (reason == kPeerStopped) sessionEnd_ = kPeerEndedSessionText;
        if (reason == kConnectionLost) sessionEnd_ = kConnectionLostText;
        return;
    }
    if (!viewedSession_) return;
    viewedSession_.reset();
    // This app's own "stop" ended it.
    if (stoppedHere_) return;
    const std::int64_t reason = terminal() ? integerOr(status_, contract::lan::key::kCoreReason, 0) : 0;
    if (reason == kStoppedLocally) return;
    sessionEnd_ = reason == kPeerStopped ? kPeerEndedSessionText : kConnectionLostText;
}

void LanController::reportError(const std::exception& failure, bool connection) {
    if (disposed_) return;
    connectionError_ = connection;
    errorOriginal_ = failureText(failure);
    error_ = inAppWords(errorOriginal_);
    errorSession_.reset();
    if (!terminal()) errorSession_ = textIfAny(status_, contract::lan::key::kRequestId);
    rememberFailureStatus();
    notify();
}

void LanController::reportServerError(const std::exception& failure) {
    reportError(failure, dynamic_cast<const ServerConnectionFailure*>(&failure) != nullptr);
}

void LanController::rememberFailureStatus() {
    EncodableValue runtime = fromJson(diagnosticRuntime(status_));
    EncodableMap copy = std::move(runtime.get<EncodableMap>());
    for (const char* key :
         {contract::lan::key::kVideoWidth, contract::lan::key::kVideoHeight, contract::lan::key::kVideoFps}) {
        copy[key] = channelInteger(integerOr(status_, key, 0));
    }
    failureStatus_ = std::move(copy);
}

void LanController::clearSessionEnd() {
    if (sessionEnd_.empty()) return;
    sessionEnd_.clear();
    notify();
}

void LanController::dismissError() {
    bool changed = false;
    if (error_) {
        error_.reset();
        errorSession_.reset();
        failureStatus_.reset();
        connectionError_ = false;
        changed = true;
    }
    const std::string reported = textOr(status_, contract::lan::key::kError);
    if (!reported.empty() && dismissedError_ != reported) {
        dismissedError_ = reported;
        changed = true;
    }
    if (changed) notify();
}

void LanController::notify() {
    if (!disposed_) notifyListeners();
}

// Session actions

Task<void> LanController::connect(std::string code) { return owned(connectStep(std::move(code))); }

Task<void> LanController::connectStep(std::string code) {
    if (busy_) co_return;
    connecting_ = true;
    sessionEnd_.clear();
    // Until the runner reports the new attempt, its status is still the
    // last session's: what failed there is not this attempt's error.
    if (terminal()) staleSession_ = textOr(status_, contract::lan::key::kRequestId);
    if (serverMode_) {
        std::exception_ptr failure;
        try {
            Task<void> connecting = server().connect(std::move(code));
            co_await std::move(connecting);
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            handleFailure(failure, [&](const std::exception& error) {
                connecting_ = false;
                reportError(error, server().state() != "online");
            });
        }
        notify();
        co_return;
    }
    EncodableMap arguments{{contract::lan::key::kCode, std::move(code)}};
    Task<bool> connecting = commandStep(contract::lan::method::kConnectCode, std::move(arguments));
    const bool accepted = co_await std::move(connecting);
    if (!accepted && !disposed_) {
        connecting_ = false;
        notify();
    }
}

Task<void> LanController::forgetDevice(std::string code) { return owned(forgetDeviceStep(std::move(code))); }

Task<void> LanController::forgetDeviceStep(std::string code) {
    EncodableMap arguments{{contract::lan::key::kCode, std::move(code)}};
    Task<bool> forgetting = commandStep(contract::lan::method::kForgetDevice, std::move(arguments));
    if (!co_await std::move(forgetting)) co_return;
    // The status is the one polled after the command.
    std::set<std::string, std::less<>> listed;
    if (const EncodableValue* recent = field(status_, contract::lan::key::kRecentDevices)) {
        if (const auto* items = recent->get_if<EncodableList>()) {
            for (const EncodableValue& item : *items) {
                if (const auto* entry = item.get_if<EncodableMap>()) {
                    if (auto code = textIfAny(*entry, contract::lan::key::kCode)) listed.insert(std::move(*code));
                }
            }
        }
    }
    LibraryEdit prune = [listed = std::move(listed)](DeviceLibrary& library) { return library.retain(listed); };
    Task<bool> pruning = editLibraryStep(std::move(prune));
    co_await std::move(pruning);
}

Task<bool> LanController::saveSettings(Json settings) { return owned(saveSettingsStep(std::move(settings))); }

Task<bool> LanController::saveSettingsStep(Json settings) {
    validateSettings(settings);
    Task<bool> configuring = commandStep(contract::lan::method::kConfigure, settingsArguments(settings));
    if (!co_await std::move(configuring)) co_return false;
    LibraryEdit save = [settings = std::move(settings)](DeviceLibrary& library) {
        return library.saveSettings(settings);
    };
    Task<bool> saving = editLibraryStep(std::move(save));
    co_return co_await std::move(saving);
}

Task<void> LanController::changeAudioVolume(std::int64_t percent) { return owned(changeAudioVolumeStep(percent)); }

Task<void> LanController::changeAudioVolumeStep(std::int64_t percent) {
    if (!activeViewer() || !boolOr(status_, contract::lan::key::kAudioGranted, false)) co_return;
    EncodableMap arguments{{contract::lan::key::kRequestId, textOr(status_, contract::lan::key::kRequestId)},
                           {contract::lan::key::kPercent, channelInteger(percent)}};
    Task<bool> sending = commandStep(contract::lan::method::kAudioVolume, std::move(arguments));
    if (!co_await std::move(sending)) co_return;
    const std::string peer = textOr(status_, contract::lan::key::kPeerIdentity);
    if (!isDeviceIdentity(peer)) co_return;
    LibraryEdit save = [peer, percent](DeviceLibrary& library) { return library.saveAudioVolume(peer, percent); };
    Task<bool> saving = editLibraryStep(std::move(save));
    co_await std::move(saving);
}

Task<bool> LanController::editLibrary(LibraryEdit edit) { return owned(editLibraryStep(std::move(edit))); }

Task<bool> LanController::editLibraryStep(LibraryEdit edit) {
    if (libraryBusy_) co_return false;
    libraryBusy_ = true;
    // The edit keeps its store even when a store switch replaces it meanwhile.
    const std::shared_ptr<DeviceLibrary> library = library_;
    std::exception_ptr failure;
    try {
        Task<void> editing = edit(*library);
        co_await std::move(editing);
    } catch (...) {
        failure = std::current_exception();
    }
    libraryBusy_ = false;
    if (failure) {
        handleFailure(failure, [&](const std::exception& error) { reportError(error); });
        co_return false;
    }
    notify();
    co_return true;
}

Task<bool> LanController::editProfiles(ProfilesEdit edit) { return owned(editProfilesStep(std::move(edit))); }

Task<bool> LanController::editProfilesStep(ProfilesEdit edit) {
    const std::shared_ptr<PermissionProfiles> profiles = profiles_;
    std::exception_ptr failure;
    try {
        Task<void> editing = edit(*profiles);
        co_await std::move(editing);
        Task<EncodableValue> configuring =
            lan_.invoke(contract::lan::method::kConfigureProfiles, profiles_->nativeConfiguration());
        co_await std::move(configuring);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        handleFailure(failure, [&](const std::exception& error) { reportError(error); });
        co_return false;
    }
    notify();
    co_return true;
}

// Server client

Task<void> LanController::runServerStep(Task<void> step) { return owned(std::move(step)); }

ServerClient& LanController::server() {
    if (!server_) {
        ServerClientHooks hooks;
        hooks.invoke = [this](std::string method, EncodableMap arguments) {
            return lan_.invoke(std::move(method), std::move(arguments));
        };
        hooks.changed = [this] { serverChanged(); };
        hooks.reportError = [this](const std::exception& failure) { reportServerError(failure); };
        server_ = serverFactory_ ? serverFactory_(std::move(hooks)) : makeInertServerClient(std::move(hooks));
    }
    return *server_;
}

void LanController::serverChanged() {
    if (disposed_) return;
    if (server_ && server_->state() == "online" && connectionError_) {
        error_.reset();
        connectionError_ = false;
        failureStatus_.reset();
    }
    notify();
}

// Getters

std::string LanController::phase() const { return textOr(status_, contract::lan::key::kPhase, "idle"); }

bool LanController::terminal() const { return isTerminalPhase(phase()); }

bool LanController::activeViewer() const {
    return phase() == "active" && textOr(status_, contract::lan::key::kRole) == "viewer";
}

bool LanController::controlGranted() const {
    return activeViewer() && boolOr(status_, contract::lan::key::kControlGranted, false);
}

bool LanController::inputArmed() const {
    return controlGranted() && boolOr(status_, contract::lan::key::kInputArmed, false);
}

std::int64_t LanController::controlGeneration() const {
    return integerOr(status_, contract::lan::key::kControlGeneration, 0);
}

bool LanController::hasGrant(std::int64_t generation) const {
    return controlGranted() && generation > 0 && generation == controlGeneration();
}

bool LanController::showViewer() const {
    return connecting_ || (textOr(status_, contract::lan::key::kRole) == "viewer" && !terminal());
}

std::string LanController::visibleError() const {
    if (error_) return *error_;
    if (staleSession_) return {};
    const std::string reported = textOr(status_, contract::lan::key::kError);
    if (reported == dismissedError_) return {};
    return inAppWords(reported);
}

std::string LanController::reportedError() const {
    if (error_) return errorOriginal_;
    return textOr(status_, contract::lan::key::kError);
}

bool LanController::canRetryInitialization() const {
    if (busy_ || !initializeArguments_) return false;
    return boolOr(status_, contract::lan::key::kCanRetryInitialize, false) || phase() == "failed" ||
           (textOr(status_, contract::lan::key::kLocalCode).empty() && !visibleError().empty());
}

const toolkit::EncodableMap& LanController::diagnosticStatus() const {
    if (!visibleError().empty() && failureStatus_) return *failureStatus_;
    return status_;
}

}  // namespace app
