#pragma once
// The runner's side of the app's channels for tests.
//
// A FakeRunner answers "remote.lan_media" and "zerav.desktop" as the runner
// does: a `LanStatus` of 103 keys (pre-initialize values until the test
// changes them), per method a scripted success, error, not-implemented or a
// reply held until the test releases it, a log of every call with its
// decoded arguments, and the runner's argument checks (integers 32-bit
// except a control "generation", doubles as doubles, required keys).
//
// Two ways to use it:
//   FakeRunner runner;                       channels only: the code under
//                                            test uses appMessenger()
//   FakeRunner runner(arguments, settings);  a real toolkit::Engine runs the
//   runner.start();                          app in-process (Engine::run with
//                                            the linked entry point) in a
//                                            1280x900 window, on the
//                                            runner's FakeClock
// Not part of the app library.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QImage>
#include <QWidget>

#include "app/core/clock.hpp"
#include "app/core/fixed_settings.hpp"
#include "app/roots.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/recent_devices.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"

namespace app::testing {

class FakeClock;

// The runner's status before "initialize", every key of its kind.
inline toolkit::EncodableMap preInitializeStatus() {
    return toolkit::EncodableMap{
        {contract::lan::key::kPasswordAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kPasswordPending, toolkit::EncodableValue(false)},
        {contract::lan::key::kAccessError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kAuthorization, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kPublicKey, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kWanId, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kPeerIdentity, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kSelectedIcePath, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kLocalCode, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kLocalIdentity, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kProfilePath, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kWallpaperError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kUserProtection, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kUserProtectionText, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kPeerCode, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kRequestId, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kRecentDevices, toolkit::EncodableValue(toolkit::EncodableList{})},
        {contract::lan::key::kListening, toolkit::EncodableValue(false)},
        {contract::lan::key::kReceiveRequests, toolkit::EncodableValue(true)},
        {contract::lan::key::kFullscreen, toolkit::EncodableValue(false)},
        {contract::lan::key::kCanRetryInitialize, toolkit::EncodableValue(true)},
        {contract::lan::key::kPhase, toolkit::EncodableValue(std::string("idle"))},
        {contract::lan::key::kRole, toolkit::EncodableValue(std::string("host"))},
        {contract::lan::key::kFailurePhase, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kComparison, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kLocalConfirmed, toolkit::EncodableValue(false)},
        {contract::lan::key::kPeerConfirmed, toolkit::EncodableValue(false)},
        {contract::lan::key::kCanConfirm, toolkit::EncodableValue(false)},
        {contract::lan::key::kCanApprove, toolkit::EncodableValue(false)},
        {contract::lan::key::kControlPhase, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kControlGeneration, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kCanRequestControl, toolkit::EncodableValue(false)},
        {contract::lan::key::kCanGrantControl, toolkit::EncodableValue(false)},
        {contract::lan::key::kCanRevokeControl, toolkit::EncodableValue(false)},
        {contract::lan::key::kControlGranted, toolkit::EncodableValue(false)},
        {contract::lan::key::kControlPermitted, toolkit::EncodableValue(false)},
        {contract::lan::key::kInputArmed, toolkit::EncodableValue(false)},
        {contract::lan::key::kInputAwaitingPointer, toolkit::EncodableValue(false)},
        {contract::lan::key::kHotkeyAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kInputError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kInputSent, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kInputApplied, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kTextureId, toolkit::EncodableValue(toolkit::EncodableValue())},
        {contract::lan::key::kVideoWidth, toolkit::EncodableValue(0)},
        {contract::lan::key::kVideoHeight, toolkit::EncodableValue(0)},
        {contract::lan::key::kVideoFps, toolkit::EncodableValue(0)},
        {contract::lan::key::kSourceMaxFps, toolkit::EncodableValue(0)},
        {contract::lan::key::kDisplayHz, toolkit::EncodableValue(0)},
        {contract::lan::key::kPresentationTargetFps, toolkit::EncodableValue(0)},
        {contract::lan::key::kInterpolationSkipped, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kInterpolationWorkMs, toolkit::EncodableValue(0.0)},
        {contract::lan::key::kInterpolationError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kVideoPreset, toolkit::EncodableValue(720)},
        {contract::lan::key::kQualityAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kQualityPending, toolkit::EncodableValue(false)},
        {contract::lan::key::kQualityError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kCaptured, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kSent, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kReceived, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kIncompleteFrames, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kRecoveryRequests, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kVideoBacklogDrops, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kCoreReason, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kDecoded, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kPublished, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kDisplayFps, toolkit::EncodableValue(toolkit::EncodableValue())},
        {contract::lan::key::kSourceFps, toolkit::EncodableValue(toolkit::EncodableValue())},
        {contract::lan::key::kReceiveDisplayMs, toolkit::EncodableValue(toolkit::EncodableValue())},
        {contract::lan::key::kAdaptiveBitrate, toolkit::EncodableValue(0)},
        {contract::lan::key::kAdaptiveFps, toolkit::EncodableValue(0)},
        {contract::lan::key::kAdaptiveAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kAdaptiveEnabled, toolkit::EncodableValue(false)},
        {contract::lan::key::kAdaptiveError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kMonitorsAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kSelectedMonitor, toolkit::EncodableValue(0)},
        {contract::lan::key::kMonitors, toolkit::EncodableValue(toolkit::EncodableList{})},
        {contract::lan::key::kAudioAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kAudioGranted, toolkit::EncodableValue(false)},
        {contract::lan::key::kAudioActive, toolkit::EncodableValue(false)},
        {contract::lan::key::kAudioMuted, toolkit::EncodableValue(false)},
        {contract::lan::key::kAudioError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kAudioVolume, toolkit::EncodableValue(100)},
        {contract::lan::key::kAudioCodec, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kAudioBytes, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kAudioPackets, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kAudioDropped, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kClipboardAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kSystemKeysAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kUserActionsAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kUserActionPending, toolkit::EncodableValue(false)},
        {contract::lan::key::kUserActionError, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kUserActionCompleted, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kSystemPermissions, toolkit::EncodableValue(0)},
        {contract::lan::key::kSystemError, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kCursorAvailable, toolkit::EncodableValue(false)},
        {contract::lan::key::kClipboardGranted, toolkit::EncodableValue(false)},
        {contract::lan::key::kClipboardSending, toolkit::EncodableValue(false)},
        {contract::lan::key::kClipboardReceiving, toolkit::EncodableValue(false)},
        {contract::lan::key::kClipboardError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kClipboardNotSent, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kConsumed, toolkit::EncodableValue(std::int64_t{0})},
        {contract::lan::key::kError, toolkit::EncodableValue(std::string())},
        {contract::lan::key::kDetail, toolkit::EncodableValue(std::string())},
    };
}

// One entry of "recentDevices".
inline toolkit::EncodableMap recentDevice(const std::string& code, const std::string& displayCode,
                                          std::int64_t lastConnected, const std::string& wallpaperPath = {},
                                          std::int64_t wallpaperRevision = 0) {
    return toolkit::EncodableMap{
        {contract::lan::key::kCode, code},
        {contract::lan::key::kDisplayCode, displayCode},
        {contract::lan::key::kLastConnected, toolkit::EncodableValue(static_cast<long>(lastConnected))},
        {contract::lan::key::kWallpaperPath, wallpaperPath},
        {contract::lan::key::kWallpaperRevision, toolkit::EncodableValue(static_cast<long>(wallpaperRevision))}};
}

inline constexpr char kRunnerVersion[] = "0.3.8+30";

class FakeRunner {
public:
    using Handler = std::function<void(const toolkit::EncodableValue& arguments, toolkit::MethodResult result)>;

    // A scripted answer.
    struct Reply {
        enum class Kind { success, error, notImplemented, held } kind = Kind::success;
        toolkit::EncodableValue value;
        std::string code;
        std::optional<std::string> message;

        static Reply ok(toolkit::EncodableValue value = {}) { return {Kind::success, std::move(value), {}, {}}; }
        static Reply fail(std::string code, std::optional<std::string> message = std::nullopt) {
            return {Kind::error, {}, std::move(code), std::move(message)};
        }
        static Reply missing() { return {Kind::notImplemented, {}, {}, {}}; }
        static Reply hold() { return {Kind::held, {}, {}, {}}; }
    };

    struct Call {
        std::string channel;
        std::string method;
        toolkit::EncodableValue arguments;
    };

    // Channels only, on a hub of its own; a method without handler answers
    // not implemented.
    FakeRunner() { toolkit::testing::application(); }

    // The app in a real engine, started by start(); both channels answer as
    // the runner does.
    FakeRunner(std::vector<std::string> arguments, AppSettings settings, Clock& clock)
        : settings_(std::move(settings)), clock_(&clock) {
        toolkit::testing::application();
        engine_ = std::make_unique<toolkit::Engine>(toolkit::Project{{}, std::move(arguments)});
        answerLikeTheRunner();
    }

    ~FakeRunner() {
        if (engine_) {
            // The app's widgets go before the channels they call.
            if (window_) delete window_;
            engine_.reset();
        }
        if (current() == this) current() = nullptr;
    }

    FakeRunner(const FakeRunner&) = delete;
    FakeRunner& operator=(const FakeRunner&) = delete;

    // Runs the app: the engine's view in a 1280x900 window.
    void start() {
        current() = this;
        window_ = new QWidget();
        window_->setObjectName(QStringLiteral("fakeRunnerWindow"));
        window_->resize(1280, 900);
        engine_->view()->setParent(window_);
        engine_->view()->setGeometry(0, 0, 1280, 900);
        engine_->run(&FakeRunner::entry);
        window_->show();
    }

    toolkit::Engine* engine() const noexcept { return engine_.get(); }

    // The unattended-access stores: opened by a successful "initialize" in
    // the folder the status names ("profilePath"), as the runner opens them;
    // null before. The protection key lives in that folder too.
    remote::identity::AccessPolicy* accessPolicy() const noexcept { return accessPolicy_.get(); }
    remote::identity::RecentDevices* recentDevices() const noexcept { return recentDevices_.get(); }

    // A device met in a session: kept among the recent devices (file and
    // status, newest first) as the runner keeps it. Needs the stores.
    void meetDevice(const remote::identity::PublicKey& key, std::int64_t lastSeen) {
        recentDevices_->remember(key, lastSeen);
        recentDevices_->save();
        toolkit::EncodableList list;
        for (const auto& entry : recentDevices_->entries()) {
            const std::string code = remote::identity::device_code(entry.key);
            list.emplace_back(recentDevice(code, remote::identity::numeric_code(code), entry.last_seen));
        }
        status_[contract::lan::key::kRecentDevices] = std::move(list);
    }

    // Registers a texture on the engine's registrar whose every frame is
    // `image` (RGBA, converted), announces one frame and returns its id.
    std::int64_t publishTexture(const QImage& image) {
        texturePixels_ = image.convertToFormat(QImage::Format_RGBA8888);
        textureFrame_ =
            toolkit::PixelBuffer{texturePixels_.constBits(), static_cast<std::size_t>(texturePixels_.width()),
                                 static_cast<std::size_t>(texturePixels_.height()), nullptr, nullptr};
        texture_ = std::make_unique<toolkit::PixelBufferTexture>(toolkit::PixelBufferTexture{
            [this](std::size_t, std::size_t) -> const toolkit::PixelBuffer* { return &textureFrame_; }});
        const std::int64_t id = engine_->texture_registrar().register_texture(texture_.get());
        engine_->texture_registrar().mark_texture_frame_available(id);
        return id;
    }
    QWidget* window() const noexcept { return window_; }

    toolkit::BinaryMessenger& appMessenger() { return hub_.app(); }
    toolkit::BinaryMessenger& runnerMessenger() { return engine_ ? engine_->messenger() : hub_.runner(); }

    // A handler of its own for a method (replaces a script).
    void handle(const std::string& channel, const std::string& method, Handler handler) {
        channel_(channel).handlers[method] = std::move(handler);
        channels_[channel].scripts.erase(method);
    }

    // Every later call of the method gets this answer.
    void script(const std::string& channel, const std::string& method, Reply reply) {
        channel_(channel).handlers.erase(method);
        channels_[channel].scripts[method] = std::move(reply);
    }

    // The calls of `method` held and not yet answered.
    std::size_t held(std::string_view method) const {
        std::size_t count = 0;
        for (const auto& entry : held_) count += entry.method == method ? 1 : 0;
        return count;
    }
    // Answers the oldest held call of `method`; false when none is held.
    bool release(std::string_view method, Reply reply = Reply::ok()) {
        for (auto it = held_.begin(); it != held_.end(); ++it) {
            if (it->method != method) continue;
            toolkit::MethodResult result = it->result;
            held_.erase(it);
            answer(result, reply);
            return true;
        }
        return false;
    }

    // Answers the newest held call of `method`; false when none is held.
    bool releaseNewest(std::string_view method, Reply reply = Reply::ok()) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
            if (it->method != method) continue;
            toolkit::MethodResult result = it->result;
            held_.erase(std::next(it).base());
            answer(result, reply);
            return true;
        }
        return false;
    }

    // The status "status" answers.
    toolkit::EncodableMap& status() { return status_; }

    // "channel.method" of every call received, in order.
    const std::vector<std::string>& calls() const { return calls_; }
    // Every call with its decoded arguments, in order.
    const std::vector<Call>& log() const { return log_; }
    std::vector<Call> callsOf(std::string_view method) const {
        std::vector<Call> found;
        for (const auto& call : log_) {
            if (call.method == method) found.push_back(call);
        }
        return found;
    }
    void clearLog() {
        log_.clear();
        calls_.clear();
    }

    // The runner's "visibility" call to the app; `reply` (may be empty) gets
    // the app's answer.
    void visibility(bool visible, toolkit::MethodReplyCallback reply = {}) {
        channel_(contract::desktop::kChannel)
            .channel->invoke_method(contract::desktop::method::kVisibility, toolkit::EncodableValue(visible),
                                    std::move(reply));
    }

private:
    struct Channel {
        std::unique_ptr<toolkit::MethodChannel> channel;
        std::map<std::string, Handler> handlers;
        std::map<std::string, Reply> scripts;
    };
    struct Held {
        std::string method;
        toolkit::MethodResult result;
    };

    static FakeRunner*& current() {
        static FakeRunner* runner = nullptr;
        return runner;
    }
    static void entry(toolkit::AppHost* host) {
        FakeRunner* runner = current();
        startApp(*host, runner->settings_, *runner->clock_);
    }

    Channel& channel_(const std::string& name) {
        auto& entry = channels_[name];
        if (!entry.channel) {
            entry.channel = std::make_unique<toolkit::MethodChannel>(runnerMessenger(), name);
            entry.channel->set_method_call_handler(
                [this, name](const toolkit::MethodCall& call, toolkit::MethodResult result) {
                    dispatch(name, call, std::move(result));
                });
        }
        return entry;
    }

    void dispatch(const std::string& name, const toolkit::MethodCall& call, toolkit::MethodResult result) {
        calls_.push_back(name + "." + call.method);
        log_.push_back(Call{name, call.method, call.arguments});
        auto& entry = channels_[name];
        if (auto found = entry.handlers.find(call.method); found != entry.handlers.end()) {
            found->second(call.arguments, result);
            return;
        }
        if (name == contract::lan::kChannel) {
            if (auto refusal = checkArguments(call)) {
                result.error("lan_media", *refusal);
                return;
            }
        }
        if (auto found = entry.scripts.find(call.method); found != entry.scripts.end()) {
            if (found->second.kind == Reply::Kind::held) {
                held_.push_back(Held{call.method, result});
                return;
            }
            answer(result, found->second);
            return;
        }
        if (!engine_) {
            result.not_implemented();
            return;
        }
        answerDefault(name, call, result);
    }

    static void answer(const toolkit::MethodResult& result, const Reply& reply) {
        switch (reply.kind) {
        case Reply::Kind::success: result.success(reply.value); return;
        case Reply::Kind::error: result.error(reply.code, reply.message); return;
        case Reply::Kind::notImplemented:
        case Reply::Kind::held: result.not_implemented(); return;
        }
    }

    void answerLikeTheRunner() {
        channel_(contract::lan::kChannel);
        channel_(contract::desktop::kChannel);
    }

    void answerDefault(const std::string& name, const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
        if (name == contract::lan::kChannel) {
            if (call.method == contract::lan::method::kStatus) {
                result.success(status_);
                return;
            }
            static const char* const known[] = {
                contract::lan::method::kInitialize,        contract::lan::method::kStop,
                contract::lan::method::kConnectCode,       contract::lan::method::kForgetDevice,
                contract::lan::method::kConfigure,         contract::lan::method::kConfigureProfiles,
                contract::lan::method::kServerMode,        contract::lan::method::kRevokeControl,
                contract::lan::method::kRequestControl,    contract::lan::method::kArmInput,
                contract::lan::method::kSetFullscreen,     contract::lan::method::kSetQuality,
                contract::lan::method::kSendText,          contract::lan::method::kViewport,
                contract::lan::method::kTrackpadScroll,    contract::lan::method::kAudioVolume,
                contract::lan::method::kSetAccessPassword, contract::lan::method::kAuthenticatePassword,
                contract::lan::method::kSetMonitor,        contract::lan::method::kAudioEnabled,
                contract::lan::method::kSystemAction,      contract::lan::method::kUserAction};
            if (answerAccess(call, result)) return;
            if (answerDeviceImage(call, result)) return;
            if (call.method == contract::lan::method::kCursor) {
                result.success(toolkit::EncodableMap{
                    {contract::lan::key::kVisible, false}, {contract::lan::key::kX, 0}, {contract::lan::key::kY, 0}});
                return;
            }
            for (const char* method : known) {
                if (call.method == method) {
                    result.success();
                    return;
                }
            }
        } else if (name == contract::desktop::kChannel) {
            if (call.method == contract::desktop::method::kVersion) {
                result.success(toolkit::EncodableMap{{contract::desktop::key::kVersion, kRunnerVersion},
                                                     {contract::desktop::key::kBuild, 30}});
                return;
            }
            // The release and installer checks pass; the log records them.
            if (call.method == contract::desktop::method::kQuit ||
                call.method == contract::desktop::method::kVerifyRelease ||
                call.method == contract::desktop::method::kInstallUpdate) {
                result.success();
                return;
            }
        }
        result.not_implemented();
    }

    // The device-image methods on the real image files of the profile
    // folder, once "initialize" opened it. True when answered.
    bool answerDeviceImage(const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
        namespace identity = remote::identity;
        if (call.method != contract::lan::method::kDeviceImage &&
            call.method != contract::lan::method::kSetDeviceImage &&
            call.method != contract::lan::method::kClearDeviceImage) {
            return false;
        }
        try {
            if (!accessPolicy_) throw std::logic_error("Device image requires initialization");
            const std::filesystem::path folder =
                status_.find_value(contract::lan::key::kProfilePath)->get<std::string>();
            if (call.method == contract::lan::method::kSetDeviceImage) {
                const auto* map = call.arguments.get_if<toolkit::EncodableMap>();
                const toolkit::EncodableValue* path =
                    map != nullptr ? map->find_value(contract::lan::key::kPath) : nullptr;
                const auto* text = path != nullptr ? path->get_if<std::string>() : nullptr;
                identity::set_device_image(folder, text != nullptr ? *text : std::string());
            } else if (call.method == contract::lan::method::kClearDeviceImage) {
                identity::clear_device_image(folder);
            }
            const bool custom = std::filesystem::exists(identity::device_image_path(folder));
            result.success(toolkit::EncodableMap{{contract::lan::key::kCustom, custom},
                                                 {contract::lan::key::kBytes, identity::load_device_image(folder)}});
        } catch (const std::exception& error) {
            result.error("lan_media", std::string(error.what()));
        }
        return true;
    }

    // "initialize" opens the access stores; "configureProfiles" hands the
    // tables to the policy; the unattended-access methods work on the real
    // stores with the runner's checks and texts. True when answered.
    bool answerAccess(const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
        namespace identity = remote::identity;
        static const std::string kInit = "Access settings require initialization";
        const auto* map = call.arguments.get_if<toolkit::EncodableMap>();
        const auto text = [map](const char* key) {
            const toolkit::EncodableValue* value = map != nullptr ? map->find_value(key) : nullptr;
            if (value == nullptr) throw std::runtime_error(std::string("Missing LAN argument: ") + key);
            return value->get<std::string>();
        };
        try {
            if (call.method == contract::lan::method::kInitialize) {
                const std::string folder =
                    status_.find_value(contract::lan::key::kProfilePath) != nullptr
                        ? status_.find_value(contract::lan::key::kProfilePath)->get<std::string>()
                        : std::string();
                if (!folder.empty() && !accessPolicy_) {
                    accessPolicy_ = std::make_unique<identity::AccessPolicy>(
                        folder, identity::UserProtection(std::filesystem::path(folder) / "protection"));
                    recentDevices_ = std::make_unique<identity::RecentDevices>(folder);
                }
                result.success();
                return true;
            }
            if (call.method == contract::lan::method::kConfigureProfiles) {
                if (accessPolicy_ && map != nullptr) {
                    identity::AccessPolicy::ControlTable control;
                    identity::AccessPolicy::ClipboardTable clipboard;
                    identity::AccessPolicy::PermissionTable permissions;
                    for (const auto& item :
                         map->find_value(contract::lan::key::kProfiles)->get<toolkit::EncodableList>()) {
                        const auto& profile = item.get<toolkit::EncodableMap>();
                        const std::string id = profile.find_value(contract::lan::key::kId)->get<std::string>();
                        const auto bits = profile.find_value(contract::lan::key::kSystemPermissions);
                        if (!bits->is<std::int32_t>()) throw std::runtime_error("bad variant access");
                        control.emplace(id, profile.find_value(contract::lan::key::kAllowControl)->get<bool>());
                        clipboard.emplace(id, profile.find_value(contract::lan::key::kAllowClipboard)->get<bool>());
                        permissions.emplace(id, static_cast<std::uint32_t>(bits->get<std::int32_t>()));
                    }
                    accessPolicy_->configure_profiles(std::move(control), std::move(clipboard), std::move(permissions));
                }
                result.success();
                return true;
            }
            if (call.method == contract::lan::method::kAccessSettings) {
                if (!accessPolicy_) throw std::logic_error(kInit);
                const identity::AccessSettings settings = accessPolicy_->settings();
                toolkit::EncodableList trusted;
                for (const auto& device : settings.trusted_devices)
                    trusted.emplace_back(
                        toolkit::EncodableMap{{contract::lan::key::kCode, identity::device_code(device.key)},
                                              {contract::lan::key::kProfile, device.profile}});
                result.success(toolkit::EncodableMap{{contract::lan::key::kPasswordEnabled, settings.password_enabled},
                                                     {contract::lan::key::kPasswordProfile, settings.password_profile},
                                                     {contract::lan::key::kTrusted, std::move(trusted)}});
                return true;
            }
            if (call.method == contract::lan::method::kSetAccessPassword) {
                if (!accessPolicy_) throw std::logic_error(kInit);
                accessPolicy_->set_password(std::string_view(text(contract::lan::key::kPassword)),
                                            text(contract::lan::key::kProfile));
                result.success();
                return true;
            }
            if (call.method == contract::lan::method::kClearAccessPassword) {
                if (!accessPolicy_) throw std::logic_error(kInit);
                accessPolicy_->clear_password();
                result.success();
                return true;
            }
            if (call.method == contract::lan::method::kTrustDevice) {
                if (!accessPolicy_) throw std::logic_error(kInit);
                const std::string code = text(contract::lan::key::kCode);
                const auto key = recentDevices_->find(code);
                if (!key || identity::device_code(*key) != code)
                    throw std::invalid_argument("먼저 실제로 연결했던 기기만 항상 허용할 수 있습니다.");
                accessPolicy_->trust_device(*key, text(contract::lan::key::kProfile));
                result.success();
                return true;
            }
            if (call.method == contract::lan::method::kUntrustDevice) {
                if (!accessPolicy_) throw std::logic_error(kInit);
                const std::string code = text(contract::lan::key::kCode);
                for (const auto& device : accessPolicy_->settings().trusted_devices) {
                    if (identity::device_code(device.key) == code) accessPolicy_->untrust_device(device.key);
                }
                result.success();
                return true;
            }
        } catch (const std::exception& failure) {
            result.error("lan_media", std::string(failure.what()));
            return true;
        }
        return false;
    }

    // The runner's reading of "remote.lan_media" arguments: the refusal text,
    // or nullopt when it reads them.
    static std::optional<std::string> checkArguments(const toolkit::MethodCall& call) {
        enum class Kind { text, int32, boolean, float64, generation };
        struct Key {
            const char* name;
            Kind kind;
        };
        static const std::map<std::string, std::vector<Key>, std::less<>> required = {
            {contract::lan::method::kConnectCode, {{contract::lan::key::kCode, Kind::text}}},
            {contract::lan::method::kForgetDevice, {{contract::lan::key::kCode, Kind::text}}},
            {contract::lan::method::kArmInput, {{contract::lan::key::kEnabled, Kind::boolean}}},
            {contract::lan::method::kSetFullscreen, {{contract::lan::key::kEnabled, Kind::boolean}}},
            {contract::lan::method::kSetQuality,
             {{contract::lan::key::kRequestId, Kind::text},
              {contract::lan::key::kPreset, Kind::int32},
              {contract::lan::key::kFps, Kind::int32}}},
            {contract::lan::key::kAudioVolume,
             {{contract::lan::key::kRequestId, Kind::text}, {contract::lan::key::kPercent, Kind::int32}}},
            {contract::lan::method::kSetMonitor,
             {{contract::lan::key::kRequestId, Kind::text}, {contract::lan::key::kMonitor, Kind::int32}}},
            {contract::lan::method::kAudioEnabled, {{contract::lan::key::kEnabled, Kind::boolean}}},
            {contract::lan::method::kSystemAction,
             {{contract::lan::key::kAction, Kind::int32}, {contract::lan::key::kGeneration, Kind::generation}}},
            {contract::lan::method::kUserAction,
             {{contract::lan::key::kOperation, Kind::int32}, {contract::lan::key::kGeneration, Kind::generation}}},
            {contract::lan::method::kSendText,
             {{contract::lan::key::kGeneration, Kind::generation}, {contract::lan::key::kText, Kind::text}}},
            {contract::lan::method::kViewport,
             {{contract::lan::key::kLeft, Kind::float64},
              {contract::lan::key::kTop, Kind::float64},
              {contract::lan::key::kWidth, Kind::float64},
              {contract::lan::key::kHeight, Kind::float64},
              {contract::lan::key::kVisible, Kind::boolean}}},
            {contract::lan::method::kTrackpadScroll,
             {{contract::lan::key::kGeneration, Kind::generation},
              {contract::lan::key::kDx, Kind::float64},
              {contract::lan::key::kDy, Kind::float64}}},
            {contract::lan::method::kAuthenticatePassword,
             {{contract::lan::key::kRequestId, Kind::text}, {contract::lan::key::kPassword, Kind::text}}},
        };
        const auto* map = call.arguments.get_if<toolkit::EncodableMap>();
        auto rule = required.find(call.method);
        if (map == nullptr) {
            if (rule != required.end()) return "bad variant access";
            return std::nullopt;
        }
        for (const auto& [key, value] : *map) {
            if (key == contract::lan::key::kGeneration) {
                if (!value.is<std::int32_t>() && !value.is<std::int64_t>()) return "bad variant access";
                if (value.long_value() < 0) return "Invalid control request generation";
            } else if (value.is<std::int64_t>()) {
                return "bad variant access";
            }
        }
        if (rule == required.end()) return std::nullopt;
        for (const Key& key : rule->second) {
            const toolkit::EncodableValue* value = map->find_value(key.name);
            if (value == nullptr) return std::string("Missing LAN argument: ") + key.name;
            bool fits = false;
            switch (key.kind) {
            case Kind::text: fits = value->is<std::string>(); break;
            case Kind::int32: fits = value->is<std::int32_t>(); break;
            case Kind::boolean: fits = value->is<bool>(); break;
            case Kind::float64: fits = value->is<double>(); break;
            case Kind::generation: fits = value->is<std::int32_t>() || value->is<std::int64_t>(); break;
            }
            if (!fits) return "bad variant access";
        }
        return std::nullopt;
    }

    // The application exists before the hub.
    bool applicationReady_ = (toolkit::testing::application(), true);
    toolkit::MessengerHub hub_;
    AppSettings settings_;
    Clock* clock_ = nullptr;
    QImage texturePixels_;
    toolkit::PixelBuffer textureFrame_;
    std::unique_ptr<toolkit::PixelBufferTexture> texture_;
    std::unique_ptr<remote::identity::AccessPolicy> accessPolicy_;
    std::unique_ptr<remote::identity::RecentDevices> recentDevices_;
    std::unique_ptr<toolkit::Engine> engine_;
    QWidget* window_ = nullptr;
    std::map<std::string, Channel> channels_;
    std::deque<Held> held_;
    toolkit::EncodableMap status_ = preInitializeStatus();
    std::vector<std::string> calls_;
    std::vector<Call> log_;
};

}  // namespace app::testing
