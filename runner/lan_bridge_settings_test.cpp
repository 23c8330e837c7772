// test-labels: x11 audio
// The session bridge's settings, access, identity and device methods against
// a scripted engine, with real stores in a temporary profile folder and the
// test sound server's outputs.
#include <algorithm>
#include <string>
#include <vector>

#include "remote/common/text.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/identity/picture_test_support.hpp"
#include "remote/identity/recent_devices.hpp"
#include "remote/identity/server_proof.hpp"
#include "remote/identity/wallpaper_cache.hpp"
#include "runner/lan_bridge_test_support.hpp"

namespace {

using namespace lan_bridge_testing;

EncodableMap settings(int width = 1280) {
    return EncodableMap{{"width", width},         {"receiveRequests", true},  {"shareWallpaper", false},
                        {"sendClipboard", false}, {"receiveClipboard", true}, {"adaptiveQuality", true},
                        {"defaultControl", false}};
}

class LanBridgeSettingsTest : public LanBridgeTest {
protected:
    void SetUp() override {
        LanBridgeTest::SetUp();
        // The system's MIME database without its desktop settings schemas:
        // the desktop names no wallpaper.
        fs::create_directories(root / "data");
        fs::create_directory_symlink("/usr/share/mime", root / "data" / "mime");
        setenv("XDG_DATA_DIRS", (root / "data").c_str(), 1);
        remember_peer();
    }

    void initialize() {
        ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
        ASSERT_EQ(outcome("configureProfiles", EncodableMap{{"profiles", builtin_profiles()}, {"defaultId", "basic"}}),
                  "ok");
    }

    std::uint32_t presented_fps() { return bridge->presenter().stats().target_fps; }
};

TEST_F(LanBridgeSettingsTest, InitializationTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"configure", "App settings require initialization"},
        {"configureProfiles", "Profile settings require initialization"},
        {"accessSettings", "Access settings require initialization"},
        {"clearAccessPassword", "Access settings require initialization"},
        {"forgetDevice", "Device history unavailable"},
        {"deviceImage", "Device image requires initialization"},
        {"identitySessionRead", "Identity unavailable"},
        {"serverProof", "Identity unavailable"},
        {"collectDiagnostics", "진단 수집 동의가 필요합니다."},
    };
    for (const auto& [method, text] : cases) EXPECT_EQ(outcome(method), "lan_media: " + text) << method;
    EXPECT_EQ(outcome("collectDiagnostics", EncodableMap{{"consent", false}}),
              "lan_media: 진단 수집 동의가 필요합니다.");
}

TEST_F(LanBridgeSettingsTest, ConfigureChecksQualityThenStartsListening) {
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    EXPECT_TRUE(script->starts.empty());

    // Nothing changes on a refused quality.
    EXPECT_EQ(outcome("configure", settings(1366)), "lan_media: Unsupported screen quality");
    EncodableMap bad_fps = settings(1920);
    bad_fps["fps"] = 50;
    EXPECT_EQ(outcome("configure", bad_fps), "lan_media: Unsupported screen quality");
    EXPECT_TRUE(bridge->options_template().share_device_image);
    EXPECT_TRUE(script->take_calls().empty());

    // The first configure starts listening with the new settings; no "fps" is 30.
    ASSERT_EQ(outcome("configure", settings(1920)), "ok");
    ASSERT_EQ(script->starts.size(), 1u);
    const SessionOptions& listening = script->starts.back();
    EXPECT_TRUE(listening.host);
    EXPECT_EQ(listening.width, 1920u);
    EXPECT_EQ(listening.fps, 30u);
    EXPECT_FALSE(listening.share_device_image);
    EXPECT_FALSE(listening.clipboard_send);
    EXPECT_TRUE(listening.clipboard_receive);
    EXPECT_TRUE(listening.adaptive_quality);

    // While listening it restarts listening; during a viewer session nothing restarts.
    script->take_calls();
    EncodableMap sixty = settings(2560);
    sixty["fps"] = 60;
    ASSERT_EQ(outcome("configure", sixty), "ok");
    EXPECT_EQ(script->take_calls(), (std::vector<std::string>{"set_clipboard_preferences", "set_audio_endpoints",
                                                              "set_adaptive_quality", "stop", "start"}));
    EXPECT_EQ(script->starts.back().fps, 60u);
    EXPECT_EQ(script->starts.back().width, 2560u);
    SessionOptions viewer = bridge->options_template();
    viewer.host = false;
    bridge->start_session(viewer);
    script->take_calls();
    ASSERT_EQ(outcome("configure", settings(1280)), "ok");
    EXPECT_EQ(script->take_calls(),
              (std::vector<std::string>{"set_clipboard_preferences", "set_audio_endpoints", "set_adaptive_quality"}));

    // Not receiving requests: a listening session ends and none starts.
    ASSERT_EQ(outcome("stop"), "ok");
    script->take_calls();
    EncodableMap off = settings();
    off["receiveRequests"] = false;
    ASSERT_EQ(outcome("configure", off), "ok");
    const std::vector<std::string> calls = script->take_calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "start"), 0);
}

TEST_F(LanBridgeSettingsTest, PresentationRateFollowsTheMonitor) {
    ASSERT_EQ(outcome("initialize", init_arguments()), "ok");
    struct Case {
        std::uint32_t refresh;
        int wanted;
        std::uint32_t presented;
    };
    const std::vector<Case> cases = {
        {75, 120, 60}, {0, 120, 120}, {144, 144, 144}, {143, 144, 144}, {59, 60, 60}, {58, 60, 30}, {240, 90, 90},
    };
    for (const Case& c : cases) {
        refresh_rate = c.refresh;
        EncodableMap arguments = settings();
        arguments["presentationFps"] = c.wanted;
        ASSERT_EQ(outcome("configure", arguments), "ok") << c.refresh << " " << c.wanted;
        EXPECT_EQ(presented_fps(), c.presented) << c.refresh << " " << c.wanted;
    }
    refresh_rate = 0;
    EncodableMap bad = settings();
    bad["presentationFps"] = 75;
    EXPECT_EQ(outcome("configure", bad), "lan_media: Unsupported presentation target FPS");
}

TEST_F(LanBridgeSettingsTest, ProfilesReachThePolicyOnlyWhenThePromptTakesThem) {
    initialize();
    ASSERT_EQ(outcome("setAccessPassword", EncodableMap{{"password", "correct horse"}, {"profile", "full"}}), "ok");
    const auto profiles_with = [](EncodableMap extra) {
        EncodableList list = builtin_profiles();
        list.push_back(std::move(extra));
        return EncodableMap{{"profiles", std::move(list)}, {"defaultId", "basic"}};
    };
    const std::string custom = "custom-" + std::string(32, 'a');
    for (const int bits : {0x04, -1})
        EXPECT_EQ(outcome("configureProfiles", profiles_with(profile_map(custom, true, false, bits))),
                  "lan_media: Invalid system permissions")
            << bits;
    // The prompt refuses a list without "full"; the policy keeps "full".
    EncodableList without_full = builtin_profiles();
    without_full.pop_back();
    without_full.push_back(profile_map(custom, true, false, 0));
    EXPECT_EQ(outcome("configureProfiles", EncodableMap{{"profiles", without_full}, {"defaultId", "basic"}}),
              "lan_media: Missing permission profile");
    EXPECT_EQ(outcome("setAccessPassword", EncodableMap{{"password", "correct horse"}, {"profile", "full"}}), "ok");
    EXPECT_EQ(outcome("setAccessPassword", EncodableMap{{"password", "correct horse"}, {"profile", custom}}),
              "lan_media: Unknown access profile");

    const EncodableMap access = call("accessSettings").value.get<EncodableMap>();
    EXPECT_TRUE(access.find_value("passwordEnabled")->get<bool>());
    EXPECT_EQ(access.find_value("passwordProfile")->get<std::string>(), "full");
    ASSERT_EQ(outcome("clearAccessPassword"), "ok");
    EXPECT_FALSE(call("accessSettings").value.get<EncodableMap>().find_value("passwordEnabled")->get<bool>());
}

TEST_F(LanBridgeSettingsTest, TrustUntrustAndForget) {
    initialize();
    const std::string code = peer->device_code();
    std::string lower = code;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const std::string refused = "lan_media: 먼저 실제로 연결했던 기기만 항상 허용할 수 있습니다.";
    for (const std::string& form : {remote::identity::numeric_code(code), lower, std::string("123456789")})
        EXPECT_EQ(outcome("trustDevice", EncodableMap{{"code", form}, {"profile", "basic"}}), refused) << form;
    EXPECT_EQ(outcome("untrustDevice", EncodableMap{{"code", code}}), "ok");

    ASSERT_EQ(outcome("trustDevice", EncodableMap{{"code", code}, {"profile", "basic"}}), "ok");
    const auto trusted = [&] {
        std::vector<std::string> codes;
        const MethodReply reply = call("accessSettings");
        for (const EncodableValue& entry : reply.value.get<EncodableMap>().find_value("trusted")->get<EncodableList>())
            codes.push_back(entry.get<EncodableMap>().find_value("code")->get<std::string>() + " " +
                            entry.get<EncodableMap>().find_value("profile")->get<std::string>());
        return codes;
    };
    EXPECT_EQ(trusted(), std::vector<std::string>{code + " basic"});
    EXPECT_EQ(outcome("untrustDevice", EncodableMap{{"code", "123456789"}}), "ok");
    EXPECT_EQ(trusted(), std::vector<std::string>{code + " basic"});

    // The peer's cached wallpaper, then forgetting the peer.
    const fs::path picture = root / "wallpaper.png";
    remote::identity::testing::write_picture(picture, 64, 36, "png", [](int, int) {
        return remote::identity::testing::Rgb{10, 20, 30};
    });
    const remote::identity::WallpaperCache cache(profile);
    cache.store(code, remote::identity::decode_thumbnail(picture));
    ASSERT_TRUE(fs::exists(cache.path(code)));
    ASSERT_EQ(outcome("forgetDevice", EncodableMap{{"code", code}}), "ok");
    EXPECT_TRUE(trusted().empty());
    EXPECT_FALSE(fs::exists(cache.path(code)));
    EXPECT_FALSE(remote::identity::RecentDevices(profile).find(code).has_value());
    EXPECT_EQ(outcome("trustDevice", EncodableMap{{"code", code}, {"profile", "basic"}}), refused);
}

TEST_F(LanBridgeSettingsTest, ServerProof) {
    initialize();
    const std::string id(128, 'A');
    struct Case {
        const char* name;
        EncodableMap arguments;
        std::string expected;  // "ok" or the error
    };
    const std::string invalid = "lan_media: Invalid server challenge";
    const std::vector<Case> cases = {
        {"auth without ticket", {{"purpose", "auth"}, {"challengeId", id}, {"nonce", "n-1_Z"}}, "ok"},
        {"auth with odd ticket", {{"purpose", "auth"}, {"challengeId", "c"}, {"nonce", "n"}, {"ticket", "+"}}, "ok"},
        {"register with ticket",
         {{"purpose", "register"}, {"challengeId", "c"}, {"nonce", "n"}, {"ticket", "t_1"}},
         "ok"},
        {"register without ticket", {{"purpose", "register"}, {"challengeId", "c"}, {"nonce", "n"}}, invalid},
        {"long nonce", {{"purpose", "auth"}, {"challengeId", "c"}, {"nonce", std::string(129, 'n')}}, invalid},
        {"plus in nonce", {{"purpose", "auth"}, {"challengeId", "c"}, {"nonce", "a+b"}}, invalid},
        {"other purpose", {{"purpose", "login"}, {"challengeId", "c"}, {"nonce", "n"}}, invalid},
    };
    const remote::identity::PublicKey& key = bridge->options_template().identity->public_key();
    for (const Case& c : cases) {
        const MethodReply reply = call("serverProof", c.arguments);
        if (c.expected != "ok") {
            EXPECT_EQ(reply.code + ": " + reply.message.value_or(""), c.expected) << c.name;
            continue;
        }
        ASSERT_EQ(reply.kind, toolkit::ReplyKind::success) << c.name << " " << reply.message.value_or("");
        const std::string hex = reply.value.get<std::string>();
        const auto text = [&](const char* k) {
            const EncodableValue* v = c.arguments.find_value(k);
            return v ? v->get<std::string>() : std::string();
        };
        const std::string proof = remote::identity::server_proof_text(text("purpose"), text("challengeId"),
                                                                      text("nonce"), key, text("ticket"));
        const std::vector<std::uint8_t> bytes = remote::parse_hex_exact(hex, 64);
        remote::identity::Signature signature{};
        std::copy(bytes.begin(), bytes.end(), signature.begin());
        EXPECT_TRUE(remote::identity::verify_signature(
            key, remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size())),
            signature))
            << c.name;
    }
}

TEST_F(LanBridgeSettingsTest, IdentitySessionAndDeviceImage) {
    initialize();
    EXPECT_EQ(call("identitySessionRead").value.get<std::string>(), "");
    ASSERT_EQ(outcome("identitySessionWrite", EncodableMap{{"session", "{\"token\":\"x\"}"}}), "ok");
    EXPECT_EQ(call("identitySessionRead").value.get<std::string>(), "{\"token\":\"x\"}");
    EXPECT_EQ(outcome("identitySessionWrite", EncodableMap{}), "lan_media: Invalid Talvo session size");
    ASSERT_EQ(outcome("identitySessionClear"), "ok");
    EXPECT_EQ(call("identitySessionRead").value.get<std::string>(), "");

    const fs::path picture = root / "picture.png";
    remote::identity::testing::write_picture(picture, 320, 200, "png", [](int x, int y) {
        return remote::identity::testing::Rgb{static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y), 7};
    });
    const auto image = [&](const std::string& method, EncodableValue arguments = {}) {
        const MethodReply reply = call(method, std::move(arguments));
        EXPECT_EQ(reply.kind, toolkit::ReplyKind::success) << method << " " << reply.message.value_or("");
        if (reply.kind != toolkit::ReplyKind::success) return std::string("error");
        const EncodableMap& map = reply.value.get<EncodableMap>();
        return std::string(map.find_value("custom")->get<bool>() ? "custom " : "default ") +
               std::to_string(map.find_value("bytes")->get<EncodableValue::Bytes>().size());
    };
    EXPECT_EQ(image("setDeviceImage", EncodableMap{{"path", picture.string()}}), "custom 48054");
    EXPECT_EQ(image("deviceImage"), "custom 48054");
    EXPECT_EQ(remote::identity::load_device_image(profile), remote::identity::decode_thumbnail(picture));
    // Without a saved image the desktop wallpaper stands in; the test
    // desktop names none, so the bytes are empty.
    EXPECT_EQ(image("clearDeviceImage"), "default 0");
}

TEST_F(LanBridgeSettingsTest, InputServiceSoundAndDiagnostics) {
    initialize();
    ASSERT_EQ(outcome("configure", settings()), "ok");  // listening
    ASSERT_EQ(outcome("inputServiceConfigure", EncodableMap{{"remove", true}}), "ok");
    EXPECT_EQ(service_launches, std::vector<bool>{true});
    {
        std::lock_guard lock(script->mutex);
        script->status.phase = "active";
    }
    EXPECT_EQ(outcome("inputServiceConfigure", EncodableMap{{"remove", false}}),
              "lan_media: 연결을 종료한 뒤 관리자 제어를 등록하거나 제거해 주세요.");
    EXPECT_EQ(service_launches, std::vector<bool>{true});

    std::vector<std::string> outputs;
    const MethodReply devices = call("audioDevices");
    for (const EncodableValue& entry : devices.value.get<EncodableList>()) {
        const EncodableMap& map = entry.get<EncodableMap>();
        // The sound tests that run beside this one add null sinks of their
        // own to the shared server for a while.
        if (map.find_value("id")->get<std::string>().starts_with("remote_audio_")) continue;
        outputs.push_back(map.find_value("id")->get<std::string>() + " " + map.find_value("name")->get<std::string>() +
                          (map.find_value("default")->get<bool>() ? " default" : ""));
    }
    EXPECT_EQ(outputs, (std::vector<std::string>{"speakers Speakers default", "headphones Headphones"}));

    const MethodReply diagnostics = call("collectDiagnostics", EncodableMap{{"consent", true}});
    ASSERT_EQ(diagnostics.kind, toolkit::ReplyKind::success) << diagnostics.message.value_or("");
    for (const char* key : {"gpu", "displayWidth", "displayHeight", "displayHz", "hdrActive"})
        EXPECT_NE(diagnostics.value.get<EncodableMap>().find_value(key), nullptr) << key;
}

}  // namespace
