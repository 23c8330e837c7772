// test-labels: x11
// The session bridge's status poll: the 103 keys of the app's status and what
// each poll does on the bridge's clock, on a scripted engine, the real
// presenter on a manual clock, the real recent-device and wallpaper stores,
// the real approval windows and the real desktop-wide hotkey grab of a
// private Xvfb.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>

#include <QAbstractButton>
#include <QLabel>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/profile_file.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/wallpaper_cache.hpp"
#include "remote/media/gpu_device.hpp"
#include "runner/approval_window.hpp"
#include "runner/lan_bridge_test_support.hpp"
#include "runner/window_presentation.hpp"
#include "toolkit/channel_contract.hpp"

namespace {

using namespace lan_bridge_testing;
using remote::identity::PublicKey;
using remote::viewer::testing::ManualRegistrar;
using remote::viewer::testing::solid_frame;
using toolkit::EncodableList;
using toolkit::ValueKind;

// Request ids are 64 upper-case hex digits.
std::string request_id(char digit) { return std::string(64, digit); }

remote::identity::DeviceThumbnail thumbnail(std::uint8_t fill) {
    remote::identity::DeviceThumbnail bytes(remote::identity::kThumbnailSize, fill);
    std::copy(remote::identity::kThumbnailHeader.begin(), remote::identity::kThumbnailHeader.end(), bytes.begin());
    return bytes;
}

// A host session in `phase` whose peer holds `key`, its signature verified.
SessionStatus host_session(std::string_view phase, const PublicKey& key, char id) {
    SessionStatus s;
    s.role = "host";
    s.phase = std::string(phase);
    s.running = true;
    s.request_id = request_id(id);
    s.peer_public_key = key;
    s.peer_identity = remote::identity::device_code(key);
    s.device_signature_verified = true;
    return s;
}

// Another X client that holds Ctrl+Alt+Shift+F10 (Xvfb's keycode 76).
class KeyHolder {
public:
    explicit KeyHolder(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const std::uint16_t mods = XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1;
        xcb_generic_error_t* error = xcb_request_check(
            c_, xcb_grab_key_checked(c_, 1, root_, mods, 76, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
        held_ = error == nullptr;
        std::free(error);
    }
    ~KeyHolder() { let_go(); }
    bool held() const { return held_; }
    void let_go() {
        if (c_ == nullptr) return;
        xcb_disconnect(c_);
        c_ = nullptr;
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t root_ = 0;
    bool held_ = false;
};

class LanStatusTest : public LanBridgeTest {
protected:
    LanStatusTest() {
        desktop_hotkey = true;
        // The presentation thread only waits: the tests read the target rate.
        pacing = [](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            wake.wait(lock, stop, [] { return false; });
        };
    }

    // "initialize", then "configure" with these presentation and request
    // settings, as the app starts the bridge; the host listens after it.
    void initialize() {
        ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
        configure();
    }
    void configure(bool receive_requests = true, bool interpolation = false, int presentation_fps = 60) {
        const EncodableMap settings{{"width", 1280},
                                    {"receiveRequests", receive_requests},
                                    {"shareWallpaper", true},
                                    {"sendClipboard", true},
                                    {"receiveClipboard", true},
                                    {"adaptiveQuality", false},
                                    {"defaultControl", true},
                                    {"frameInterpolation", interpolation},
                                    {"presentationFps", presentation_fps}};
        ASSERT_EQ(outcome("configure", settings), "ok");
    }
    fs::path wallpaper_of(const PublicKey& key) {
        return profile / "wallpaper" / (remote::identity::device_code(key) + ".bmp");
    }
    // The starts the engine saw since the last call.
    std::size_t starts() {
        std::lock_guard lock(script->mutex);
        return std::exchange(script->starts, {}).size();
    }
    static std::vector<std::string> only(const std::vector<std::string>& calls, std::string_view prefix) {
        std::vector<std::string> out;
        for (const std::string& call : calls)
            if (call.starts_with(prefix)) out.push_back(call);
        return out;
    }

    remote::media::GpuDevice device;
};

// ----- the map

TEST_F(LanStatusTest, BeforeInitializeEveryKeyHasItsKind) {
    const std::map<std::string, ValueKind> kinds = {
        // Identity, access and devices.
        {"passwordAvailable", ValueKind::boolean},
        {"passwordPending", ValueKind::boolean},
        {"accessError", ValueKind::string},
        {"authorization", ValueKind::string},
        {"publicKey", ValueKind::string},
        {"wanId", ValueKind::string},
        {"peerIdentity", ValueKind::string},
        {"selectedIcePath", ValueKind::string},
        {"localCode", ValueKind::string},
        {"localIdentity", ValueKind::string},
        {"profilePath", ValueKind::string},
        {"wallpaperError", ValueKind::string},
        {"userProtection", ValueKind::string},
        {"userProtectionText", ValueKind::string},
        {"peerCode", ValueKind::string},
        {"requestId", ValueKind::string},
        {"recentDevices", ValueKind::list},
        // Session and phase.
        {"listening", ValueKind::boolean},
        {"receiveRequests", ValueKind::boolean},
        {"fullscreen", ValueKind::boolean},
        {"canRetryInitialize", ValueKind::boolean},
        {"phase", ValueKind::string},
        {"role", ValueKind::string},
        {"failurePhase", ValueKind::string},
        {"comparison", ValueKind::string},
        {"localConfirmed", ValueKind::boolean},
        {"peerConfirmed", ValueKind::boolean},
        {"canConfirm", ValueKind::boolean},
        {"canApprove", ValueKind::boolean},
        // Input control.
        {"controlPhase", ValueKind::string},
        {"controlGeneration", ValueKind::int64},
        {"canRequestControl", ValueKind::boolean},
        {"canGrantControl", ValueKind::boolean},
        {"canRevokeControl", ValueKind::boolean},
        {"controlGranted", ValueKind::boolean},
        {"controlPermitted", ValueKind::boolean},
        {"inputArmed", ValueKind::boolean},
        {"inputAwaitingPointer", ValueKind::boolean},
        {"hotkeyAvailable", ValueKind::boolean},
        {"inputError", ValueKind::string},
        {"inputSent", ValueKind::int64},
        {"inputApplied", ValueKind::int64},
        // Video and presentation (null where nothing was presented yet).
        {"textureId", ValueKind::null},
        {"videoWidth", ValueKind::int32},
        {"videoHeight", ValueKind::int32},
        {"videoFps", ValueKind::int32},
        {"sourceMaxFps", ValueKind::int32},
        {"displayHz", ValueKind::int32},
        {"presentationTargetFps", ValueKind::int32},
        {"interpolationSkipped", ValueKind::int64},
        {"interpolationWorkMs", ValueKind::float64},
        {"interpolationError", ValueKind::string},
        {"videoPreset", ValueKind::int32},
        {"qualityAvailable", ValueKind::boolean},
        {"qualityPending", ValueKind::boolean},
        {"qualityError", ValueKind::string},
        {"captured", ValueKind::int64},
        {"sent", ValueKind::int64},
        {"received", ValueKind::int64},
        {"incompleteFrames", ValueKind::int64},
        {"recoveryRequests", ValueKind::int64},
        {"videoBacklogDrops", ValueKind::int64},
        {"coreReason", ValueKind::int64},
        {"decoded", ValueKind::int64},
        {"published", ValueKind::int64},
        {"displayFps", ValueKind::null},
        {"sourceFps", ValueKind::null},
        {"receiveDisplayMs", ValueKind::null},
        // Adaptive quality and monitors.
        {"adaptiveBitrate", ValueKind::int32},
        {"adaptiveFps", ValueKind::int32},
        {"adaptiveAvailable", ValueKind::boolean},
        {"adaptiveEnabled", ValueKind::boolean},
        {"adaptiveError", ValueKind::string},
        {"monitorsAvailable", ValueKind::boolean},
        {"selectedMonitor", ValueKind::int32},
        {"monitors", ValueKind::list},
        // Sound.
        {"audioAvailable", ValueKind::boolean},
        {"audioGranted", ValueKind::boolean},
        {"audioActive", ValueKind::boolean},
        {"audioMuted", ValueKind::boolean},
        {"audioError", ValueKind::string},
        {"audioVolume", ValueKind::int32},
        {"audioCodec", ValueKind::string},
        {"audioBytes", ValueKind::int64},
        {"audioPackets", ValueKind::int64},
        {"audioDropped", ValueKind::int64},
        // Features, actions and clipboard.
        {"clipboardAvailable", ValueKind::boolean},
        {"systemKeysAvailable", ValueKind::boolean},
        {"userActionsAvailable", ValueKind::boolean},
        {"userActionPending", ValueKind::boolean},
        {"userActionError", ValueKind::int64},
        {"userActionCompleted", ValueKind::int64},
        {"systemPermissions", ValueKind::int32},
        {"systemError", ValueKind::int64},
        {"cursorAvailable", ValueKind::boolean},
        {"clipboardGranted", ValueKind::boolean},
        {"clipboardSending", ValueKind::boolean},
        {"clipboardReceiving", ValueKind::boolean},
        {"clipboardError", ValueKind::string},
        {"clipboardNotSent", ValueKind::string},
        // Presentation count and errors.
        {"consumed", ValueKind::int64},
        {"error", ValueKind::string},
        {"detail", ValueKind::string},
    };
    EncodableMap status = poll();
    std::map<std::string, ValueKind> seen;
    for (const auto& [key, value] : status) seen[key] = value.kind();
    EXPECT_EQ(seen, kinds);
    // The contract names exactly these keys, each once.
    const std::set<std::string> contract_keys(contract::lan::kStatusKeys.begin(), contract::lan::kStatusKeys.end());
    std::set<std::string> wire_keys;
    for (const auto& [key, kind] : kinds) wire_keys.insert(key);
    EXPECT_EQ(contract_keys, wire_keys);
    EXPECT_EQ(contract_keys.size(), contract::lan::kStatusKeys.size());

    for (const char* empty : {"publicKey", "localCode", "localIdentity", "profilePath"})
        EXPECT_EQ(status[empty], EncodableValue("")) << empty;
    EXPECT_EQ(status["recentDevices"], EncodableValue(EncodableList{}));
    EXPECT_EQ(status["canRetryInitialize"], EncodableValue(true));
    EXPECT_EQ(status["phase"], EncodableValue("idle"));
    EXPECT_EQ(status["role"], EncodableValue("host"));

    // After "initialize" the device shows itself and listens.
    initialize();
    status = poll();
    const auto& identity = *bridge->options_template().identity;
    const std::string public_key = status["publicKey"].get<std::string>();
    EXPECT_EQ(public_key.size(), 128u);
    EXPECT_EQ(public_key.find_first_not_of("0123456789abcdef"), std::string::npos) << public_key;
    EXPECT_EQ(remote::identity::testing::key_from_hex(public_key), identity.public_key());
    EXPECT_EQ(status["localIdentity"], EncodableValue(identity.device_code()));
    EXPECT_EQ(status["localCode"], EncodableValue(remote::identity::numeric_code(identity.device_code())));
    EXPECT_EQ(status["profilePath"], EncodableValue(profile.string()));
    EXPECT_EQ(status["listening"], EncodableValue(true));
    EXPECT_EQ(status["canRetryInitialize"], EncodableValue(false));
}

// Which protection holds the stored secrets: the key file while no session
// bus exists (the test environment has none); nothing at all when the key
// was moved into a keyring that cannot be reached, and then which sealed
// files stay shut, untouched.
TEST_F(LanStatusTest, StatusSaysWhichProtectionHoldsTheStoredSecrets) {
    struct Case {
        const char* name;
        bool moved_to_keyring;
        const char* mode;
        std::vector<std::string> texts;
    } cases[] = {
        {"key file", false, "file", {"설정 폴더의 키 파일로 보호됩니다(세션 버스가 없습니다)"}},
        {"keyring out of reach",
         true,
         "unavailable",
         {"사용자 키는 로그인 키링에 있는데 세션 버스가 없습니다.", "열 수 없는 파일: device-key.dpapi"}},
    };
    std::vector<std::uint8_t> sealed = {'R', 'C', 'I', 'D', '0', '0', '0', '4', 64, 0, 0, 0};
    sealed.resize(sealed.size() + 64, 0x42);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A key folder of its own, so this process decides afresh.
        ::setenv("XDG_CONFIG_HOME", (root / c.name).c_str(), 1);
        const fs::path key_folder = root / c.name / "Vorrine";
        if (c.moved_to_keyring) {
            remote::identity::create_private_directories(key_folder);
            remote::identity::create_private_directories(profile / c.name);
            remote::identity::write_file_atomically(key_folder / "user-protection.keyring",
                                                    std::vector<std::uint8_t>{'k'}, false);
            remote::identity::write_file_atomically(profile / c.name / "device-key.dpapi", sealed, false);
        }
        bridge.reset();  // a new start of the program
        bridge = make_bridge(script, hotkey);
        EncodableMap arguments = init_arguments();
        arguments[contract::lan::key::kProfileDir] = (profile / c.name).string();
        const std::string result = outcome("initialize", arguments);
        EXPECT_EQ(result == "ok", !c.moved_to_keyring) << result;
        EncodableMap status = poll();
        EXPECT_EQ(status["userProtection"], EncodableValue(c.mode));
        const std::string text = status["userProtectionText"].get<std::string>();
        for (const std::string& part : c.texts) EXPECT_NE(text.find(part), std::string::npos) << text;
        EXPECT_EQ(fs::exists(key_folder / "user-protection.key"), !c.moved_to_keyring);
        if (c.moved_to_keyring) {
            EXPECT_EQ(remote::identity::read_bounded_file(profile / c.name / "device-key.dpapi", 1024), sealed);
        }
    }
}

TEST_F(LanStatusTest, TextureIdAndPresentationWindows) {
    initialize();
    bridge->start_session(viewer_options());
    SessionStatus viewer;
    viewer.role = "viewer";
    viewer.phase = "active";
    viewer.running = true;
    script->set(viewer);

    EncodableMap status = poll();
    EXPECT_TRUE(status["textureId"].is_null()) << "no frame yet";
    const std::int64_t id = bridge->presenter().texture_id();
    toolkit::PixelBuffer taken{};

    // A frame ready 5 ms ago, taken by the UI now.
    script->sink(solid_frame(device, 4, 2, {1, 2, 3, 255}), clock->steady_now() - 5ms);
    ASSERT_NE(registrar.take(id, taken), nullptr);
    ManualRegistrar::release(taken);
    status = poll();
    EXPECT_EQ(status["textureId"], EncodableValue(id));
    EXPECT_EQ(status["published"], EncodableValue(std::int64_t{1}));
    EXPECT_EQ(status["consumed"], EncodableValue(std::int64_t{1}));
    EXPECT_EQ(status["receiveDisplayMs"], EncodableValue(5.0));
    EXPECT_TRUE(status["displayFps"].is_null()) << "first second";
    EXPECT_TRUE(status["sourceFps"].is_null()) << "first second";

    // 999 ms later a second frame, ready 2 ms before; at one second only it
    // is in the windows.
    clock->advance(999ms);
    EXPECT_TRUE(poll()["displayFps"].is_null());
    script->sink(solid_frame(device, 4, 2, {9, 9, 9, 255}), clock->steady_now() - 2ms);
    ASSERT_NE(registrar.take(id, taken), nullptr);
    ManualRegistrar::release(taken);
    clock->advance(1ms);
    status = poll();
    EXPECT_EQ(status["displayFps"], EncodableValue(1.0));
    EXPECT_EQ(status["sourceFps"], EncodableValue(1.0));
    EXPECT_EQ(status["receiveDisplayMs"], EncodableValue(2.0));

    // A second in which the UI took nothing.
    clock->advance(1000ms);
    status = poll();
    EXPECT_EQ(status["displayFps"], EncodableValue(0.0));
    EXPECT_TRUE(status["receiveDisplayMs"].is_null());

    // A host never reports the texture.
    script->set(host_session("active", remote::identity::testing::key_generator(), 'A'));
    EXPECT_TRUE(poll()["textureId"].is_null());
}

TEST_F(LanStatusTest, PresentationTargetFollowsTheMonitor) {
    initialize();
    refresh_rate = 59;
    configure(true, true, 144);
    // Each poll caps the rate again for the monitor the window is on now.
    struct Case {
        std::uint32_t refresh;
        std::int32_t target;
    };
    const std::vector<Case> cases = {{0, 144}, {59, 60}, {75, 60}, {144, 144}, {25, 30}, {121, 120}};
    for (const Case& c : cases) {
        refresh_rate = c.refresh;
        const EncodableMap status = poll();
        EXPECT_EQ(status.at("presentationTargetFps"), EncodableValue(c.target)) << c.refresh << " Hz";
        EXPECT_EQ(status.at("displayHz"), EncodableValue(static_cast<std::int32_t>(c.refresh)));
    }
    // Never above the setting.
    configure(true, true, 90);
    refresh_rate = 144;
    EXPECT_EQ(poll()["presentationTargetFps"], EncodableValue(90));
    // Without interpolation the poll leaves the rate alone.
    configure(true, false, 144);
    refresh_rate = 59;
    EXPECT_EQ(poll()["presentationTargetFps"], EncodableValue(144));
}

// ----- the poll's duties

TEST_F(LanStatusTest, VerifiedPeerIsRememberedOncePerRequestAndStaleWallpapersGo) {
    initialize();
    const PublicKey peer = remote::identity::testing::key_generator();
    const PublicKey stranger = remote::identity::testing::key_48765();
    // A wallpaper left from a device that is no recent device.
    const remote::identity::WallpaperCache cache(profile);
    cache.store(remote::identity::device_code(stranger), thumbnail(7));
    ASSERT_TRUE(fs::exists(wallpaper_of(stranger)));

    // Not yet verified: nothing is remembered.
    SessionStatus s = host_session("active", peer, 'A');
    s.device_signature_verified = false;
    script->set(s);
    EXPECT_EQ(poll()["recentDevices"], EncodableValue(EncodableList{}));

    s.device_signature_verified = true;
    script->set(s);
    EncodableMap status = poll();
    const std::string code = remote::identity::device_code(peer);
    const EncodableValue first(
        EncodableList{EncodableMap{{"code", code},
                                   {"displayCode", remote::identity::numeric_code(code)},
                                   {"wallpaperPath", ""},
                                   {"wallpaperRevision", EncodableValue(std::int64_t{0})},
                                   {"lastConnected", EncodableValue(std::int64_t{1'765'000'000})}}});
    EXPECT_EQ(status["recentDevices"], first);
    EXPECT_FALSE(fs::exists(wallpaper_of(stranger))) << "only recent devices keep a wallpaper";

    // The same request again later: remembered once.
    now += 100s;
    EXPECT_EQ(poll()["recentDevices"], first);
    // The next request of the same peer moves its time.
    script->set(host_session("active", peer, 'B'));
    status = poll();
    EXPECT_EQ(status["recentDevices"].get<EncodableList>().at(0).get<EncodableMap>().at("lastConnected"),
              EncodableValue(std::int64_t{1'765'000'100}));
    EXPECT_EQ(remote::identity::RecentDevices(profile).entries().size(), 1u);
}

TEST_F(LanStatusTest, PeerWallpaperIsStoredOnlyForARecentDevice) {
    initialize();
    const PublicKey peer = remote::identity::testing::key_generator();
    const auto image = std::make_shared<const std::vector<std::uint8_t>>(thumbnail(3));

    // Awaiting consent the peer is no recent device yet: not stored, and
    // looked up again at every poll.
    SessionStatus s = host_session("awaiting_consent", peer, 'A');
    s.peer_wallpaper_received = true;
    s.peer_wallpaper = image;
    script->set(s);
    poll();
    poll();
    EXPECT_FALSE(fs::exists(wallpaper_of(peer)));

    // Active and verified: remembered, then its wallpaper stored in the same poll.
    s.phase = "active";
    script->set(s);
    EncodableMap status = poll();
    ASSERT_TRUE(fs::exists(wallpaper_of(peer)));
    EXPECT_EQ(remote::identity::testing::read_all(wallpaper_of(peer)), *image);
    const EncodableMap entry = status["recentDevices"].get<EncodableList>().at(0).get<EncodableMap>();
    EXPECT_EQ(entry.at("wallpaperPath"), EncodableValue(wallpaper_of(peer).string()));

    // The revision is the file's last-write time in 100 ns since 1601.
    const timespec times[2] = {{1'577'836'800, 500'000'000},
                               {1'577'836'800, 500'000'000}};  // 2020-01-01 00:00:00.5 UTC
    ASSERT_EQ(::utimensat(AT_FDCWD, wallpaper_of(peer).c_str(), times, 0), 0);
    status = poll();
    EXPECT_EQ(status["recentDevices"].get<EncodableList>().at(0).get<EncodableMap>().at("wallpaperRevision"),
              EncodableValue(std::int64_t{132'223'104'005'000'000}));

    // Saved once per request: a file removed behind the bridge's back stays away.
    fs::remove(wallpaper_of(peer));
    poll();
    EXPECT_FALSE(fs::exists(wallpaper_of(peer)));
}

TEST_F(LanStatusTest, KnownCodeWithAnotherKeyIsBlockedOnEveryPoll) {
    initialize();
    // Both keys have the numeric code 352436973.
    const PublicKey known = remote::identity::testing::key_48765();
    const PublicKey other = remote::identity::testing::key_50170();
    script->set(host_session("active", known, 'A'));
    poll();
    script->take_calls();

    SessionStatus request = host_session("awaiting_consent", other, 'B');
    request.device_signature_verified = false;
    request.can_approve = true;
    script->set(request);
    for (int i = 0; i < 2; ++i) {
        std::string failure;
        poll(&failure);
        EXPECT_EQ(failure, "lan_media: 저장된 기기 키와 다른 요청을 차단했습니다.");
        EXPECT_EQ(only(script->take_calls(), "respond"), std::vector<std::string>{"respond 2 0"});
        EXPECT_EQ(bridge->approval_prompt().window(), nullptr);
    }

    // The known device itself is shown as known.
    request = host_session("awaiting_consent", known, 'C');
    request.can_approve = true;
    script->set(request);
    poll();
    ASSERT_NE(bridge->approval_prompt().window(), nullptr);
    EXPECT_TRUE(only(script->take_calls(), "respond").empty());
}

TEST_F(LanStatusTest, HotkeyHeldByAnotherClient) {
    initialize();
    auto holder = std::make_unique<KeyHolder>(xserver->display());
    ASSERT_TRUE(holder->held());

    SessionStatus s = host_session("active", remote::identity::testing::key_generator(), 'A');
    s.can_grant_control = true;
    s.control_generation = 3;
    script->set(s);
    EncodableMap status = poll();
    EXPECT_EQ(status["hotkeyAvailable"], EncodableValue(false));
    EXPECT_EQ(status["canGrantControl"], EncodableValue(false));
    EXPECT_EQ(status["inputError"], EncodableValue(std::string(runner::kHotkeyFailedText)));
    EXPECT_EQ(only(script->take_calls(), "report_hotkey"),
              std::vector<std::string>{"report_hotkey " + request_id('A') + " 0"});
    // The engine's own input error comes first.
    s.input_error = "Input injection failed";
    script->set(s);
    EXPECT_EQ(poll()["inputError"], EncodableValue("Input injection failed"));

    // Once the other client lets go, the same request id does not try again;
    // the session ends, listening starts again, and the next request
    // registers it.
    holder->let_go();
    EXPECT_EQ(poll()["hotkeyAvailable"], EncodableValue(false));
    s.phase = "closed";
    s.running = false;
    s.input_error.clear();
    script->set(s);
    poll();
    poll();  // the restart
    s = host_session("active", remote::identity::testing::key_generator(), 'B');
    s.can_grant_control = true;
    s.control_generation = 1;
    script->set(s);
    status = poll();
    EXPECT_EQ(status["hotkeyAvailable"], EncodableValue(true));
    EXPECT_EQ(status["canGrantControl"], EncodableValue(true));
    EXPECT_EQ(status["inputError"], EncodableValue(""));
    EXPECT_EQ(only(script->take_calls(), "report_hotkey"),
              std::vector<std::string>{"report_hotkey " + request_id('B') + " 1"});
}

TEST_F(LanStatusTest, PromptAndBarFollowTheSession) {
    initialize();
    const PublicKey peer = remote::identity::testing::key_generator();
    runner::ApprovalWindow& prompt = bridge->approval_prompt();
    runner::ApprovalWindow& bar = bridge->connected_bar();

    // A connection request: shown once. Gone from the screen (the user
    // decided), it is not shown again while the engine still reports it.
    SessionStatus s = host_session("awaiting_consent", peer, 'A');
    s.can_approve = true;
    script->set(s);
    poll();
    ASSERT_NE(prompt.window(), nullptr);
    prompt.dismiss();
    poll();
    EXPECT_EQ(prompt.window(), nullptr);

    // A control request is a new generation: shown, its clipboard and sound
    // tiles on as the session shares them; the bar of the session stays.
    s.phase = "active";
    s.can_approve = false;
    s.can_grant_control = true;
    s.control_generation = 2;
    s.clipboard_available = true;
    s.audio_available = true;
    s.clipboard_granted = true;
    s.audio_granted = true;
    script->set(s);
    poll();
    ASSERT_NE(prompt.window(), nullptr);
    EXPECT_NE(bar.window(), nullptr);
    for (const char* tile : {"clipboardToggle", "soundToggle"}) {
        const auto* shown = prompt.window()->findChild<QAbstractButton*>(QString::fromLatin1(tile));
        ASSERT_NE(shown, nullptr) << tile;
        EXPECT_TRUE(shown->isChecked()) << tile;
        EXPECT_FALSE(shown->isEnabled()) << tile;
    }
    // Not shared: off.
    s.clipboard_granted = false;
    s.audio_granted = false;
    s.control_generation = 4;
    script->set(s);
    poll();
    ASSERT_NE(prompt.window(), nullptr);
    for (const char* tile : {"clipboardToggle", "soundToggle"})
        EXPECT_FALSE(prompt.window()->findChild<QAbstractButton*>(QString::fromLatin1(tile))->isChecked()) << tile;

    // Nothing pending: the prompt goes and the bar shows the active session.
    s.can_grant_control = false;
    script->set(s);
    poll();
    EXPECT_EQ(prompt.window(), nullptr);
    EXPECT_NE(bar.window(), nullptr);

    // A copy on this PC too long to send is told under the bar, and no
    // longer once the status has it no more.
    const auto bar_notice = [&bar]() -> QString {
        const auto* hint = bar.window()->findChild<QLabel*>(QStringLiteral("hint"));
        return hint != nullptr && hint->isVisibleTo(bar.window()) ? hint->text() : QString();
    };
    s.clipboard_not_sent = "복사한 텍스트가 32KB를 넘어 상대 PC로 보내지 않았습니다.";
    script->set(s);
    EXPECT_EQ(poll()["clipboardNotSent"], EncodableValue(s.clipboard_not_sent));
    EXPECT_EQ(bar_notice(), QString::fromStdString(s.clipboard_not_sent));
    s.clipboard_not_sent.clear();
    script->set(s);
    poll();
    EXPECT_EQ(bar_notice(), QString());

    // A prompt that fails to show is tried again at the next poll.
    s.can_grant_control = true;
    s.control_generation = 3;
    s.peer_code = "\xff";
    script->set(s);
    std::string failure;
    poll(&failure);
    EXPECT_FALSE(failure.empty());
    EXPECT_EQ(prompt.window(), nullptr);
    s.peer_code.clear();
    script->set(s);
    poll(&failure);
    EXPECT_EQ(failure, "");
    EXPECT_NE(prompt.window(), nullptr);

    // The session ends: both go.
    s.phase = "closed";
    s.running = false;
    s.can_grant_control = false;
    script->set(s);
    poll();
    EXPECT_EQ(prompt.window(), nullptr);
    EXPECT_EQ(bar.window(), nullptr);
}

TEST_F(LanStatusTest, EndOfASessionAndListeningAgain) {
    struct Case {
        const char* name;
        const char* role;
        const char* phase;
        bool peer_reached;
        bool restarted;
    };
    const std::vector<Case> cases = {
        {"host closed", "host", "closed", false, true},
        {"host failed before a viewer", "host", "failed", false, false},
        {"host failed after a viewer", "host", "failed", true, true},
        {"viewer failed", "viewer", "failed", false, true},
    };
    initialize();
    window->show();
    for (const Case& c : cases) {
        starts();
        SessionStatus s;
        s.role = c.role;
        s.phase = c.phase;
        s.peer_connected = c.peer_reached;
        s.error = std::string("ended: ") + c.name;
        script->set(s);
        bridge->presentation().set_fullscreen(true);
        EXPECT_EQ(poll()["error"], EncodableValue(s.error)) << c.name;
        EXPECT_FALSE(bridge->presentation().is_fullscreen()) << c.name;
        EXPECT_EQ(starts(), 0u) << c.name << ": nothing before the next poll";
        const EncodableMap next = poll();
        EXPECT_EQ(starts(), c.restarted ? 1u : 0u) << c.name;
        EXPECT_EQ(next.at("listening"), EncodableValue(c.restarted)) << c.name;
        // The reason stays visible, also over the new listening session.
        EXPECT_EQ(next.at("error"), EncodableValue(s.error)) << c.name;
    }

    // A device that takes no requests does not listen again.
    configure(false);
    starts();
    SessionStatus ended;
    ended.role = "viewer";
    ended.phase = "closed";
    script->set(ended);
    poll();
    poll();
    EXPECT_EQ(starts(), 0u);
}

// The error of an ended session stays over the listening that follows it,
// and goes with what it reports: a failure with the next request; the host
// giving way to a device it knows with the session of that device.
TEST_F(LanStatusTest, AnEndedSessionsErrorGoesWithWhatItReports) {
    const PublicKey peer = remote::identity::testing::key_generator();
    const std::string gave_way(remote::engine::kGaveWayText);
    const std::string failed = "Encrypted transport connection deadline exceeded";
    const auto ended = [&](char id, const std::string& error) {
        SessionStatus s = host_session(error.empty() ? "closed" : "failed", peer, id);
        s.running = false;
        s.peer_connected = true;
        s.error = error;
        // A viewer gone without a word (killed) ends it as a lost connection.
        if (error.empty()) s.core_reason = contract::lan::core_reason::kConnectionLost;
        return s;
    };
    const auto asking = [&](char id) {
        SessionStatus s = host_session("awaiting_consent", peer, id);
        s.can_approve = true;
        return s;
    };
    const auto active = [&](char id) { return host_session("active", peer, id); };
    struct Step {
        std::optional<SessionStatus> set;  // none: the engine's own (the poll listens again)
        std::string error;                 // what the poll answers
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"the device taken instead: its prompt, its session and its end",
         {{ended('A', gave_way), gave_way},
          {std::nullopt, gave_way},
          {asking('B'), gave_way},
          {active('B'), gave_way},
          {ended('B', ""), ""},
          {std::nullopt, ""}}},
        {"the device taken instead, trusted, then a later session",
         {{ended('A', gave_way), gave_way},
          {std::nullopt, gave_way},
          {active('B'), gave_way},
          {asking('C'), ""},
          {active('C'), ""}}},
        {"a failed session, then the next request",
         {{ended('A', failed), failed}, {std::nullopt, failed}, {asking('B'), ""}, {active('B'), ""}}},
        {"a failed session, then one that ended before a poll saw it",
         {{ended('A', failed), failed}, {std::nullopt, failed}, {ended('B', ""), ""}, {std::nullopt, ""}}},
        {"the device taken instead ends with an error of its own",
         {{ended('A', gave_way), gave_way},
          {std::nullopt, gave_way},
          {active('B'), gave_way},
          {ended('B', failed), failed},
          {std::nullopt, failed},
          {asking('C'), ""}}},
    };
    initialize();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            if (step.set) script->set(*step.set);
            EXPECT_EQ(poll()["error"].get<std::string>(), step.error) << "step " << i;
        }
    }
}

TEST_F(LanStatusTest, StaleViewerInputIsReleased) {
    initialize();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(toolkit::testing::run_until([&] { return window->isActiveWindow(); }));
    view->setGeometry(0, 0, 640, 480);
    view->setFocus();
    bridge->start_session(viewer_options());
    SessionStatus viewer;
    viewer.role = "viewer";
    viewer.phase = "active";
    viewer.running = true;
    viewer.control_granted = true;
    viewer.control_generation = 3;
    script->set(viewer);
    ASSERT_EQ(
        outcome("viewport",
                EncodableMap{{"left", 0.0}, {"top", 0.0}, {"width", 640.0}, {"height", 480.0}, {"visible", true}}),
        "ok");
    ASSERT_EQ(outcome("armInput", EncodableMap{{"enabled", true}, {"generation", 3}}), "ok");
    EXPECT_EQ(poll()["inputArmed"], EncodableValue(true));

    // A new control generation: the collector armed for the old one lets go.
    viewer.control_generation = 4;
    script->set(viewer);
    EXPECT_EQ(poll()["inputArmed"], EncodableValue(false));
}

TEST_F(LanStatusTest, PeerCodeAndErrorOrder) {
    initialize();
    const PublicKey peer = remote::identity::testing::key_generator();
    SessionStatus s = host_session("awaiting_consent", peer, 'A');
    EXPECT_EQ(poll()["peerCode"], EncodableValue(""));
    script->set(s);
    EXPECT_EQ(poll()["peerCode"], EncodableValue(remote::identity::numeric_code(s.peer_identity)));
    s.peer_code = "987654321";
    script->set(s);
    EXPECT_EQ(poll()["peerCode"], EncodableValue("987654321"));

    // A session that ended leaves its error; the current session's own error
    // comes first.
    s.phase = "closed";
    s.running = false;
    s.error = "Peer closed the session";
    script->set(s);
    poll();
    EncodableMap status = poll();
    ASSERT_EQ(status["listening"], EncodableValue(true));
    EXPECT_EQ(status["error"], EncodableValue("Peer closed the session"));
    SessionStatus listening = host_session("listening", peer, 'B');
    listening.error = "Accept LAN viewer failed (errno 24)";
    script->set(listening);
    EXPECT_EQ(poll()["error"], EncodableValue("Accept LAN viewer failed (errno 24)"));
}

}  // namespace
