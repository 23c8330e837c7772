// test-labels: unit
#include "remote/engine/session_capabilities.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "remote/lan/quality_format.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;

const std::string kLocal = "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\n";

TEST(SessionCapabilities, HostOffersTwelveLinesInOrder) {
    for (std::uint32_t fps : {30u, 60u, 90u, 120u, 144u}) {
        EXPECT_EQ(host_capability_lines(fps),
                  "a=x-zerav-access:1\r\n"
                  "a=x-zerav-quality:1\r\n"
                  "a=x-zerav-monitors:1\r\n"
                  "a=x-zerav-adaptive:1\r\n"
                  "a=x-zerav-source-fps:" +
                      std::to_string(fps) +
                      "\r\n"
                      "a=x-zerav-audio-pcm:1\r\n"
                      "a=x-zerav-audio-opus:1\r\n"
                      "a=x-zerav-host-restore:1\r\n"
                      "a=x-zerav-clipboard:1\r\n"
                      "a=x-zerav-cursor:1\r\n"
                      "a=x-zerav-system-keys:1\r\n"
                      "a=x-zerav-user-actions:1\r\n")
            << fps;
    }
    EXPECT_THROW(host_capability_lines(75), std::invalid_argument);
}

TEST(SessionCapabilities, FullOfferIsEchoedWithoutTheSourceRate) {
    const std::string offer = kLocal + host_capability_lines(144);
    const std::string echo = viewer_capability_lines(offer);
    EXPECT_EQ(echo,
              "a=x-zerav-access:1\r\n"
              "a=x-zerav-quality:1\r\n"
              "a=x-zerav-adaptive:1\r\n"
              "a=x-zerav-monitors:1\r\n"
              "a=x-zerav-audio-pcm:1\r\n"
              "a=x-zerav-audio-opus:1\r\n"
              "a=x-zerav-host-restore:1\r\n"
              "a=x-zerav-clipboard:1\r\n"
              "a=x-zerav-cursor:1\r\n"
              "a=x-zerav-system-keys:1\r\n"
              "a=x-zerav-user-actions:1\r\n");
    EXPECT_EQ(parse_source_fps_attribute(offer), 144u);
    EXPECT_EQ(parse_source_fps_attribute(kLocal + echo), 60u);  // absent: 60
    SessionCapabilities all;
    all.access = all.quality = all.monitors = all.adaptive = all.audio = all.audio_opus = all.host_restore =
        all.clipboard = all.cursor = all.system_keys = all.user_actions = true;
    EXPECT_EQ(agree_capabilities(offer, kLocal + echo, 0x42C034), all);
}

// Drops one whole line from a text.
std::string without(std::string text, std::string_view line) {
    const auto at = text.find(line);
    if (at != std::string::npos) text.erase(at, line.size());
    return text;
}

TEST(SessionCapabilities, EchoAndAgreementRules) {
    namespace line = capability_line;
    const std::string full = kLocal + host_capability_lines(60);
    struct Case {
        const char* name;
        std::string offer;
        std::function<std::string(const std::string& echo)> answer;  // from the viewer's echo
        std::uint32_t level;
        std::function<bool(const SessionCapabilities&)> expect;
    } cases[] = {
        {"access inside a line",
         kLocal + "a=x-note:a=x-zerav-access:1\r\n" + without(host_capability_lines(60), line::kAccess),
         [](const std::string& e) { return e.find("access") == std::string::npos ? e : std::string("echoed"); },
         0x42C033, [](const SessionCapabilities& c) { return !c.access && c.quality; }},
        {"level 50", full, [](const std::string& e) { return e; }, 0x42C032,
         [](const SessionCapabilities& c) { return !c.quality && !c.monitors && c.adaptive; }},
        {"level 51", full, [](const std::string& e) { return e; }, 0x42C033,
         [](const SessionCapabilities& c) { return c.quality && c.monitors; }},
        {"monitors without quality", full, [](const std::string& e) { return without(e, line::kQuality); }, 0x42C033,
         [](const SessionCapabilities& c) { return !c.quality && !c.monitors; }},
        {"user actions without system keys", full, [](const std::string& e) { return without(e, line::kSystemKeys); },
         0x42C01F, [](const SessionCapabilities& c) { return !c.system_keys && !c.user_actions && c.cursor; }},
        {"PCM only", without(full, line::kAudioOpus), [](const std::string& e) { return e; }, 0x42C01F,
         [](const SessionCapabilities& c) { return c.audio && !c.audio_opus; }},
        {"viewer without Opus", full, [](const std::string& e) { return without(e, line::kAudioOpus); }, 0x42C01F,
         [](const SessionCapabilities& c) { return c.audio && !c.audio_opus; }},
        {"Opus without PCM", full, [](const std::string& e) { return without(e, line::kAudioPcm); }, 0x42C01F,
         [](const SessionCapabilities& c) { return !c.audio && c.audio_opus; }},
        {"old viewer", full, [](const std::string&) { return std::string(); }, 0x42C034,
         [](const SessionCapabilities& c) { return c == SessionCapabilities{}; }},
        {"old host", kLocal, [](const std::string& e) { return e + std::string(line::kClipboard); }, 0x42C034,
         [](const SessionCapabilities& c) { return c == SessionCapabilities{}; }},
    };
    for (const auto& c : cases) {
        const std::string echo = viewer_capability_lines(c.offer);
        EXPECT_EQ(echo.find("source-fps"), std::string::npos) << c.name;
        // The echo never holds a line the offer lacks.
        for (std::size_t at = 0; at < echo.size();) {
            const std::size_t end = echo.find("\r\n", at) + 2;
            EXPECT_NE(c.offer.find(echo.substr(at, end - at)), std::string::npos) << c.name;
            at = end;
        }
        EXPECT_TRUE(c.expect(agree_capabilities(c.offer, kLocal + c.answer(echo), c.level))) << c.name;
    }
}

TEST(AudioAuthorization, RoundTripAndRefusals) {
    Bytes32 binding{};
    binding.fill(0x61);
    for (bool sharing : {false, true}) {
        const auto message = encode_audio_authorization(binding, sharing);
        ASSERT_EQ(message.size(), kAudioAuthorizationSize);
        EXPECT_EQ(std::string(message.begin(), message.begin() + 4), "ZAS1");
        EXPECT_EQ(message.back(), sharing ? 1 : 0);
        EXPECT_EQ(decode_audio_authorization(message, binding), sharing);
    }
    const auto good = encode_audio_authorization(binding, true);
    Bytes32 other = binding;
    other[31] ^= 1;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        Bytes32 binding;
    } cases[] = {
        {"36 bytes", {good.begin(), good.end() - 1}, binding},
        {"38 bytes",
         [&] {
             auto b = good;
             b.push_back(1);
             return b;
         }(),
         binding},
        {"byte 2",
         [&] {
             auto b = good;
             b.back() = 2;
             return b;
         }(),
         binding},
        {"magic",
         [&] {
             auto b = good;
             b[0] = 'Y';
             return b;
         }(),
         binding},
        {"another binding", good, other},
    };
    for (const auto& c : cases) {
        try {
            decode_audio_authorization(c.bytes, c.binding);
            ADD_FAILURE() << c.name << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), kInvalidAudioAuthorizationText) << c.name;
        }
    }
}

}  // namespace
