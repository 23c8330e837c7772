#pragma once
// The runner's side of the app's channels for tests.
//
// A FakeRunner answers "remote.lan_media" and "zerav.desktop" as the runner
// does: a `LanStatus` of 98 keys (pre-initialize values until the test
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

#include "app/roots.hpp"
#include "app/core/fixed_settings.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/recent_devices.hpp"
#include "app/core/clock.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/encodable_value.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"

namespace app::testing {

class FakeClock;

// The runner's status before "initialize", every key of its kind.
inline toolkit::EncodableMap preInitializeStatus() {
    return toolkit::EncodableMap{
        {"passwordAvailable", toolkit::EncodableValue(false)},
        {"passwordPending", toolkit::EncodableValue(false)},
        {"accessError", toolkit::EncodableValue(std::string())},
        {"authorization", toolkit::EncodableValue(std::string())},
        {"publicKey", toolkit::EncodableValue(std::string())},
        {"wanId", toolkit::EncodableValue(std::string())},
        {"peerIdentity", toolkit::EncodableValue(std::string())},
        {"selectedIcePath", toolkit::EncodableValue(std::string())},
        {"localCode", toolkit::EncodableValue(std::string())},
        {"localIdentity", toolkit::EncodableValue(std::string())},
        {"profilePath", toolkit::EncodableValue(std::string())},
        {"wallpaperError", toolkit::EncodableValue(std::string())},
        {"peerCode", toolkit::EncodableValue(std::string())},
        {"requestId", toolkit::EncodableValue(std::string())},
        {"recentDevices", toolkit::EncodableValue(toolkit::EncodableList{})},
        {"listening", toolkit::EncodableValue(false)},
        {"receiveRequests", toolkit::EncodableValue(true)},
        {"fullscreen", toolkit::EncodableValue(false)},
        {"canRetryInitialize", toolkit::EncodableValue(true)},
        {"phase", toolkit::EncodableValue(std::string("idle"))},
        {"role", toolkit::EncodableValue(std::string("host"))},
        {"failurePhase", toolkit::EncodableValue(std::string())},
        {"comparison", toolkit::EncodableValue(std::string())},
        {"localConfirmed", toolkit::EncodableValue(false)},
        {"peerConfirmed", toolkit::EncodableValue(false)},
        {"canConfirm", toolkit::EncodableValue(false)},
        {"canApprove", toolkit::EncodableValue(false)},
        {"controlPhase", toolkit::EncodableValue(std::string())},
        {"controlGeneration", toolkit::EncodableValue(std::int64_t{0})},
        {"canRequestControl", toolkit::EncodableValue(false)},
        {"canGrantControl", toolkit::EncodableValue(false)},
        {"canRevokeControl", toolkit::EncodableValue(false)},
        {"controlGranted", toolkit::EncodableValue(false)},
        {"inputArmed", toolkit::EncodableValue(false)},
        {"hotkeyAvailable", toolkit::EncodableValue(false)},
        {"inputError", toolkit::EncodableValue(std::string())},
        {"inputSent", toolkit::EncodableValue(std::int64_t{0})},
        {"inputApplied", toolkit::EncodableValue(std::int64_t{0})},
        {"textureId", toolkit::EncodableValue(toolkit::EncodableValue())},
        {"videoWidth", toolkit::EncodableValue(0)},
        {"videoHeight", toolkit::EncodableValue(0)},
        {"videoFps", toolkit::EncodableValue(0)},
        {"sourceMaxFps", toolkit::EncodableValue(0)},
        {"displayHz", toolkit::EncodableValue(0)},
        {"presentationTargetFps", toolkit::EncodableValue(0)},
        {"interpolationSkipped", toolkit::EncodableValue(std::int64_t{0})},
        {"interpolationWorkMs", toolkit::EncodableValue(0.0)},
        {"interpolationError", toolkit::EncodableValue(std::string())},
        {"videoPreset", toolkit::EncodableValue(720)},
        {"qualityAvailable", toolkit::EncodableValue(false)},
        {"qualityPending", toolkit::EncodableValue(false)},
        {"qualityError", toolkit::EncodableValue(std::string())},
        {"captured", toolkit::EncodableValue(std::int64_t{0})},
        {"sent", toolkit::EncodableValue(std::int64_t{0})},
        {"received", toolkit::EncodableValue(std::int64_t{0})},
        {"incompleteFrames", toolkit::EncodableValue(std::int64_t{0})},
        {"recoveryRequests", toolkit::EncodableValue(std::int64_t{0})},
        {"videoBacklogDrops", toolkit::EncodableValue(std::int64_t{0})},
        {"coreReason", toolkit::EncodableValue(std::int64_t{0})},
        {"decoded", toolkit::EncodableValue(std::int64_t{0})},
        {"published", toolkit::EncodableValue(std::int64_t{0})},
        {"displayFps", toolkit::EncodableValue(toolkit::EncodableValue())},
        {"sourceFps", toolkit::EncodableValue(toolkit::EncodableValue())},
        {"receiveDisplayMs", toolkit::EncodableValue(toolkit::EncodableValue())},
        {"adaptiveBitrate", toolkit::EncodableValue(0)},
        {"adaptiveFps", toolkit::EncodableValue(0)},
        {"adaptiveAvailable", toolkit::EncodableValue(false)},
        {"adaptiveEnabled", toolkit::EncodableValue(false)},
        {"adaptiveError", toolkit::EncodableValue(std::string())},
        {"monitorsAvailable", toolkit::EncodableValue(false)},
        {"selectedMonitor", toolkit::EncodableValue(0)},
        {"monitors", toolkit::EncodableValue(toolkit::EncodableList{})},
        {"audioAvailable", toolkit::EncodableValue(false)},
        {"audioGranted", toolkit::EncodableValue(false)},
        {"audioActive", toolkit::EncodableValue(false)},
        {"audioMuted", toolkit::EncodableValue(false)},
        {"audioError", toolkit::EncodableValue(std::string())},
        {"audioVolume", toolkit::EncodableValue(100)},
        {"audioCodec", toolkit::EncodableValue(std::string())},
        {"audioBytes", toolkit::EncodableValue(std::int64_t{0})},
        {"audioPackets", toolkit::EncodableValue(std::int64_t{0})},
        {"audioDropped", toolkit::EncodableValue(std::int64_t{0})},
        {"clipboardAvailable", toolkit::EncodableValue(false)},
        {"systemKeysAvailable", toolkit::EncodableValue(false)},
        {"userActionsAvailable", toolkit::EncodableValue(false)},
        {"userActionPending", toolkit::EncodableValue(false)},
        {"userActionError", toolkit::EncodableValue(std::int64_t{0})},
        {"userActionCompleted", toolkit::EncodableValue(std::int64_t{0})},
        {"systemPermissions", toolkit::EncodableValue(0)},
        {"systemError", toolkit::EncodableValue(std::int64_t{0})},
        {"cursorAvailable", toolkit::EncodableValue(false)},
        {"clipboardGranted", toolkit::EncodableValue(false)},
        {"clipboardSending", toolkit::EncodableValue(false)},
        {"clipboardReceiving", toolkit::EncodableValue(false)},
        {"clipboardError", toolkit::EncodableValue(std::string())},
        {"consumed", toolkit::EncodableValue(std::int64_t{0})},
        {"error", toolkit::EncodableValue(std::string())},
        {"detail", toolkit::EncodableValue(std::string())},
    };
}

// One entry of "recentDevices".
inline toolkit::EncodableMap recentDevice(const std::string& code, const std::string& displayCode,
                                          std::int64_t lastConnected, const std::string& wallpaperPath = {},
                                          std::int64_t wallpaperRevision = 0) {
    return toolkit::EncodableMap{{"code", code},
                                 {"displayCode", displayCode},
                                 {"lastConnected", toolkit::EncodableValue(static_cast<long>(lastConnected))},
                                 {"wallpaperPath", wallpaperPath},
                                 {"wallpaperRevision", toolkit::EncodableValue(static_cast<long>(wallpaperRevision))}};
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
        status_["recentDevices"] = std::move(list);
    }

    // Registers a texture on the engine's registrar whose every frame is
    // `image` (RGBA, converted), announces one frame and returns its id.
    std::int64_t publishTexture(const QImage& image) {
        texturePixels_ = image.convertToFormat(QImage::Format_RGBA8888);
        textureFrame_ = toolkit::PixelBuffer{texturePixels_.constBits(), static_cast<std::size_t>(texturePixels_.width()),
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
        channel_("zerav.desktop").channel->invoke_method("visibility", toolkit::EncodableValue(visible),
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
        if (name == "remote.lan_media") {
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
        case Reply::Kind::success:
            result.success(reply.value);
            return;
        case Reply::Kind::error:
            result.error(reply.code, reply.message);
            return;
        case Reply::Kind::notImplemented:
        case Reply::Kind::held:
            result.not_implemented();
            return;
        }
    }

    void answerLikeTheRunner() {
        channel_("remote.lan_media");
        channel_("zerav.desktop");
    }

    void answerDefault(const std::string& name, const toolkit::MethodCall& call, const toolkit::MethodResult& result) {
        if (name == "remote.lan_media") {
            if (call.method == "status") {
                result.success(status_);
                return;
            }
            static const char* const known[] = {
                "initialize", "stop", "connectCode", "forgetDevice", "configure", "configureProfiles",
                "serverMode", "revokeControl", "requestControl", "armInput", "setFullscreen", "setQuality",
                "sendText", "viewport", "trackpadScroll", "audioVolume", "setAccessPassword", "authenticatePassword",
                "setMonitor", "audioEnabled", "systemAction", "userAction"};
            if (answerAccess(call, result)) return;
            if (answerDeviceImage(call, result)) return;
            if (call.method == "cursor") {
                result.success(toolkit::EncodableMap{{"visible", false}, {"x", 0}, {"y", 0}});
                return;
            }
            for (const char* method : known) {
                if (call.method == method) {
                    result.success();
                    return;
                }
            }
        } else if (name == "zerav.desktop") {
            if (call.method == "version") {
                result.success(toolkit::EncodableMap{{"version", kRunnerVersion}, {"build", 30}});
                return;
            }
            // The release and installer checks pass; the log records them.
            if (call.method == "quit" || call.method == "verifyRelease" || call.method == "installUpdate") {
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
        if (call.method != "deviceImage" && call.method != "setDeviceImage" && call.method != "clearDeviceImage") {
            return false;
        }
        try {
            if (!accessPolicy_) throw std::logic_error("Device image requires initialization");
            const std::filesystem::path folder = status_.find_value("profilePath")->get<std::string>();
            if (call.method == "setDeviceImage") {
                const auto* map = call.arguments.get_if<toolkit::EncodableMap>();
                const toolkit::EncodableValue* path = map != nullptr ? map->find_value("path") : nullptr;
                const auto* text = path != nullptr ? path->get_if<std::string>() : nullptr;
                identity::set_device_image(folder, text != nullptr ? *text : std::string());
            } else if (call.method == "clearDeviceImage") {
                identity::clear_device_image(folder);
            }
            const bool custom = std::filesystem::exists(identity::device_image_path(folder));
            result.success(toolkit::EncodableMap{{"custom", custom}, {"bytes", identity::load_device_image(folder)}});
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
            if (call.method == "initialize") {
                const std::string folder = status_.find_value("profilePath") != nullptr
                                               ? status_.find_value("profilePath")->get<std::string>()
                                               : std::string();
                if (!folder.empty() && !accessPolicy_) {
                    accessPolicy_ = std::make_unique<identity::AccessPolicy>(
                        folder, identity::UserProtection(std::filesystem::path(folder) / "protection"));
                    recentDevices_ = std::make_unique<identity::RecentDevices>(folder);
                }
                result.success();
                return true;
            }
            if (call.method == "configureProfiles") {
                if (accessPolicy_ && map != nullptr) {
                    identity::AccessPolicy::ControlTable control;
                    identity::AccessPolicy::ClipboardTable clipboard;
                    identity::AccessPolicy::PermissionTable permissions;
                    for (const auto& item : map->find_value("profiles")->get<toolkit::EncodableList>()) {
                        const auto& profile = item.get<toolkit::EncodableMap>();
                        const std::string id = profile.find_value("id")->get<std::string>();
                        const auto bits = profile.find_value("systemPermissions");
                        if (!bits->is<std::int32_t>()) throw std::runtime_error("bad variant access");
                        control.emplace(id, profile.find_value("allowControl")->get<bool>());
                        clipboard.emplace(id, profile.find_value("allowClipboard")->get<bool>());
                        permissions.emplace(id, static_cast<std::uint32_t>(bits->get<std::int32_t>()));
                    }
                    accessPolicy_->configure_profiles(std::move(control), std::move(clipboard), std::move(permissions));
                }
                result.success();
                return true;
            }
            if (call.method == "accessSettings") {
                if (!accessPolicy_) throw std::logic_error(kInit);
                const identity::AccessSettings settings = accessPolicy_->settings();
                toolkit::EncodableList trusted;
                for (const auto& device : settings.trusted_devices)
                    trusted.emplace_back(
                        toolkit::EncodableMap{{"code", identity::device_code(device.key)}, {"profile", device.profile}});
                result.success(toolkit::EncodableMap{{"passwordEnabled", settings.password_enabled},
                                                     {"passwordProfile", settings.password_profile},
                                                     {"trusted", std::move(trusted)}});
                return true;
            }
            if (call.method == "setAccessPassword") {
                if (!accessPolicy_) throw std::logic_error(kInit);
                accessPolicy_->set_password(std::string_view(text("password")), text("profile"));
                result.success();
                return true;
            }
            if (call.method == "clearAccessPassword") {
                if (!accessPolicy_) throw std::logic_error(kInit);
                accessPolicy_->clear_password();
                result.success();
                return true;
            }
            if (call.method == "trustDevice") {
                if (!accessPolicy_) throw std::logic_error(kInit);
                const std::string code = text("code");
                const auto key = recentDevices_->find(code);
                if (!key || identity::device_code(*key) != code)
                    throw std::invalid_argument("먼저 실제로 연결했던 기기만 항상 허용할 수 있습니다.");
                accessPolicy_->trust_device(*key, text("profile"));
                result.success();
                return true;
            }
            if (call.method == "untrustDevice") {
                if (!accessPolicy_) throw std::logic_error(kInit);
                const std::string code = text("code");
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
            {"connectCode", {{"code", Kind::text}}},
            {"forgetDevice", {{"code", Kind::text}}},
            {"armInput", {{"enabled", Kind::boolean}}},
            {"setFullscreen", {{"enabled", Kind::boolean}}},
            {"setQuality", {{"requestId", Kind::text}, {"preset", Kind::int32}, {"fps", Kind::int32}}},
            {"audioVolume", {{"requestId", Kind::text}, {"percent", Kind::int32}}},
            {"setMonitor", {{"requestId", Kind::text}, {"monitor", Kind::int32}}},
            {"audioEnabled", {{"enabled", Kind::boolean}}},
            {"systemAction", {{"action", Kind::int32}, {"generation", Kind::generation}}},
            {"userAction", {{"operation", Kind::int32}, {"generation", Kind::generation}}},
            {"sendText", {{"generation", Kind::generation}, {"text", Kind::text}}},
            {"viewport",
             {{"left", Kind::float64}, {"top", Kind::float64}, {"width", Kind::float64}, {"height", Kind::float64},
              {"visible", Kind::boolean}}},
            {"trackpadScroll", {{"generation", Kind::generation}, {"dx", Kind::float64}, {"dy", Kind::float64}}},
            {"authenticatePassword", {{"requestId", Kind::text}, {"password", Kind::text}}},
        };
        const auto* map = call.arguments.get_if<toolkit::EncodableMap>();
        auto rule = required.find(call.method);
        if (map == nullptr) {
            if (rule != required.end()) return "bad variant access";
            return std::nullopt;
        }
        for (const auto& [key, value] : *map) {
            if (key == "generation") {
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
