// test-labels: unit
#include "app/server/diagnostic_report.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/testing/test_support.hpp"
#include "app/core/text.hpp"
#include "remote/common/text.hpp"

namespace app {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

std::string repeat(const std::string& piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

const std::string kHangul = "\xEA\xB0\x80";      // U+AC00, one UTF-16 unit
const std::string kAstral = "\xF0\x9F\x98\x80";  // U+1F600, two units

TEST(DiagnosticMessageTest, MessagesAreRedactedTrimmedAndCut) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"  \t x \n", "x"},
        {"header Basic dXNlcjpwYXNz end", "header [authentication removed] end"},
        {"BEARER abc", "[authentication removed]"},
        {"token=abc123; next", "[credential removed]; next"},
        {"Password : \"a b\" ok", "[credential removed] ok"},
        {"private-key='x y'", "[credential removed]"},
        {"privatekey=xyz,rest", "[credential removed],rest"},
        {"tokens=abc", "tokens=abc"},
        {"see https://example.com/a?b=c now", "see [URL removed] now"},
        {"Failed C:\\Users\\me\\file.txt\"; rest", "Failed [path removed]\"; rest"},
        {"\\\\server\\share\\x;y", "[path removed];y"},
        {"/home/user/file.txt was missing", "[path removed] was missing"},
        {"open /var/log/x failed", "open [path removed] failed"},
        {"peer 192.168.1.20 refused", "peer [address removed] refused"},
        {"mail a.b+c@example.co.kr now", "mail [email removed] now"},
        {std::string(32, 'A'), "[identifier removed]"},
        {std::string(31, 'A'), std::string(31, 'A')},
        {"a\x01\x02"
         "b\nc\x7f"
         "d",
         "a b c d"},
        {kHangul + "\xC2\xA0", kHangul},
        {repeat(kHangul, 2048), repeat(kHangul, 2048)},
        {repeat(kHangul, 3000), repeat(kHangul, 2045) + "..."},
        // A cut never splits a surrogate pair: it backs off one unit.
        {repeat(kHangul, 2044) + kAstral + repeat(kHangul, 10), repeat(kHangul, 2044) + "..."},
        {repeat(kHangul, 2043) + kAstral + repeat(kHangul, 10), repeat(kHangul, 2043) + kAstral + "..."},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(diagnosticMessage(text), expected) << text.substr(0, 80);
    }
}

TEST(DiagnosticMessageTest, AdversarialLongTextsAreRedactedAndBounded) {
    const std::size_t n = 140000;
    struct Case {
        std::string text;
        std::string start;
    };
    const std::vector<Case> cases = {
        {"https://" + std::string(n, 'a'), "[URL removed]"},
        {repeat("a.", n / 2) + "@", repeat("a.", 40)},
        {repeat("1.", n / 2), "[address removed].[address removed]."},
        {repeat("/ ", n / 2), "[path removed] [path removed] [path removed]"},
        {repeat("token=x;", n / 8), "[credential removed];[credential removed];"},
        {repeat("a", n), "[identifier removed]"},
    };
    for (const auto& c : cases) {
        const std::string result = diagnosticMessage(c.text);
        EXPECT_TRUE(result.starts_with(c.start)) << result.substr(0, 100);
        EXPECT_TRUE(remote::is_valid_utf8(result));
        EXPECT_LE(utf16Length(result), 2048u);
    }
}

TEST(DiagnosticMessageTest, FailuresAreClassified) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"({"category":"other","errorCode":"OTHER","errorMessage":"","hresult":""})"},
        {"GPU capture dimensions changed: duplication=2560x1440",
         R"({"category":"capture_dimensions","errorCode":"CAPTURE_DIMENSIONS",)"
         R"("errorMessage":"GPU capture dimensions changed: duplication=2560x1440","hresult":"",)"
         R"("captureWidth":2560,"captureHeight":1440})"},
        {"GPU capture format is unsupported: DXGI format=87",
         R"({"category":"capture_format","errorCode":"CAPTURE_FORMAT",)"
         R"("errorMessage":"GPU capture format is unsupported: DXGI format=87","hresult":"","captureFormat":87})"},
        {"Desktop duplication failed HRESULT 0x887A0026",
         R"({"category":"capture_access","errorCode":"CAPTURE_ACCESS",)"
         R"("errorMessage":"Desktop duplication failed HRESULT 0x887A0026","hresult":"0x887A0026"})"},
        {"Encoder failed HRESULT 0x887A002", R"({"category":"video_codec","errorCode":"VIDEO_CODEC",)"
                                             R"("errorMessage":"Encoder failed HRESULT 0x887A002","hresult":""})"},
        {"Receiver exceeded its bounded four-frame queue after a capture",
         R"({"category":"video_backlog","errorCode":"RECEIVER_VIDEO_BACKLOG",)"
         R"("errorMessage":"Receiver exceeded its bounded four-frame queue after a capture","hresult":""})"},
        {"화질 변경 실패",
         R"({"category":"video_quality","errorCode":"VIDEO_QUALITY","errorMessage":"화질 변경 실패","hresult":""})"},
        {"H.264 stream broken",
         R"({"category":"video_codec","errorCode":"VIDEO_CODEC","errorMessage":"H.264 stream broken","hresult":""})"},
        {"Certificate FINGERPRINT mismatch", R"({"category":"authentication","errorCode":"AUTHENTICATION",)"
                                             R"("errorMessage":"Certificate FINGERPRINT mismatch","hresult":""})"},
        {"연결이 끊어졌습니다",
         R"({"category":"network","errorCode":"NETWORK","errorMessage":"연결이 끊어졌습니다","hresult":""})"},
        {"Socket closed by 10.0.0.1",
         R"({"category":"network","errorCode":"NETWORK","errorMessage":"Socket closed by [address removed]","hresult":""})"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(diagnosticFailure(text).dump(), expected) << text;
}

TEST(DiagnosticMessageTest, RuntimeKeepsOnlyValuesWithinBounds) {
    const EncodableMap status = {
        {"role", EncodableValue("admin")},
        {"phase", EncodableValue("weird")},
        {"failurePhase", EncodableValue("signaling")},
        {"captured", EncodableValue(-1)},
        {"sent", EncodableValue(9007199254740991LL)},
        {"received", EncodableValue(9007199254740992LL)},
        {"decoded", EncodableValue(5)},
        {"published", EncodableValue("7")},
        {"coreReason", EncodableValue(3.0)},
        {"sourceFps", EncodableValue(std::nan(""))},
        {"displayFps", EncodableValue(1000000.5)},
        {"receiveDisplayMs", EncodableValue(12.5)},
        {"interpolationWorkMs", EncodableValue(3)},
        {"videoWidth", EncodableValue(1920)},
    };
    EXPECT_EQ(diagnosticRuntime(status).dump(),
              R"({"role":"unknown","phase":"idle","failurePhase":"signaling","sent":9007199254740991,"decoded":5,)"
              R"("receiveDisplayMs":12.5,"interpolationWorkMs":3})");
    EXPECT_EQ(diagnosticRuntime({{"role", EncodableValue("viewer")},
                                 {"phase", EncodableValue("awaiting_ack")},
                                 {"failurePhase", EncodableValue(1)}})
                  .dump(),
              R"({"role":"viewer","phase":"awaiting_ack","failurePhase":""})");
}

TEST(DiagnosticMessageTest, TheReportHasItsKeysInOrderWithNullsAndDisplayHzZero) {
    testing::FakeClock clock;
    SessionHistory history(clock);
    testing::application();
    testing::runTask(history.observe({{"phase", EncodableValue("active")},
                                      {"requestId", EncodableValue("r")},
                                      {"role", EncodableValue("host")},
                                      {"peerCode", EncodableValue("SECRETCODE")}}));
    const EncodableMap status = {{"phase", EncodableValue("failed")},
                                 {"videoWidth", EncodableValue(1920)},
                                 {"videoFps", EncodableValue(60LL)},
                                 {"videoHeight", EncodableValue("1080")}};
    const EncodableMap collected = {{"windowsBuild", EncodableValue("6.1.0-18-amd64")},
                                    {"vendorId", EncodableValue(4318)},
                                    {"deviceId", EncodableValue(7)},
                                    {"displayWidth", EncodableValue(2560)},
                                    {"displayHeight", EncodableValue(1440)},
                                    {"rotation", EncodableValue(0)},
                                    {"scalePercent", EncodableValue(100)},
                                    {"colorSpace", EncodableValue("sRGB")},
                                    {"hdrActive", EncodableValue(false)}};
    const Json report = buildDiagnosticReport(shownErrorText("", {{"inputError", EncodableValue("socket gone")}}),
                                              status, history, collected, "0.3.8+30");
    EXPECT_EQ(report.dump(),
              R"({"schemaVersion":3,"consent":true,"appVersion":"0.3.8+30","category":"network",)"
              R"("errorCode":"NETWORK","errorMessage":"socket gone","hresult":"",)"
              R"("runtime":{"role":"unknown","phase":"failed","failurePhase":""},)"
              R"("sessions":[{"role":"host","started":1700000000000,"ended":null,"outcome":"active",)"
              R"("control":false,"clipboard":false}],)"
              R"("windowsBuild":"6.1.0-18-amd64","gpu":null,"vendorId":4318,"deviceId":7,"displayWidth":2560,)"
              R"("displayHeight":1440,"displayHz":0,"rotation":0,"scalePercent":100,"colorSpace":"sRGB",)"
              R"("hdrActive":false,"videoWidth":1920,"videoHeight":0,"videoFps":60})");
}

TEST(DiagnosticMessageTest, TheShownErrorIsTheFirstNonEmptyText) {
    const EncodableMap status = {{"qualityError", EncodableValue("")},
                                 {"inputError", EncodableValue("input")},
                                 {"clipboardError", EncodableValue("clipboard")}};
    EXPECT_EQ(shownErrorText("visible", status), "visible");
    EXPECT_EQ(shownErrorText("", status), "input");
    EXPECT_EQ(shownErrorText("", {{"qualityError", EncodableValue(5)}}), "");
}

}  // namespace
}  // namespace app
