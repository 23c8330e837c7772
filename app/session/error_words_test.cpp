// test-labels: unit
// The error texts a person meets while connecting, in a session and at its
// end: each reads in Korean, says what happened and what to do; Korean texts
// of the system stay as they are.
#include "app/session/error_words.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/server/server_client.hpp"
#include "remote/engine/session_control.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_inbox.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/wan_exchange.hpp"

namespace app {
namespace {

struct Case {
    const char* name;
    std::string original;
    // A part of the shown text: what happened, and what to do ("" when the
    // text must stay exactly as it is).
    std::string happened;
    std::string todo;
};

TEST(ErrorWordsTest, EveryConnectionErrorReadsInKoreanWithWhatToDo) {
    const std::vector<Case> cases = {
        // The host refused the connection: "연결 요청 받기" off, or no ZERAV.
        {"refused", "Connect to LAN host failed (errno 111)", "연결을 받지 않았습니다", "'연결 요청 받기'"},
        {"host unreachable", "Connect to LAN host failed (errno 113)", "닿을 수 없습니다", "같은 내부망"},
        {"network unreachable", "Connect to LAN host failed (errno 101)", "닿을 수 없습니다", "같은 내부망"},
        {"timed out", "Connect to LAN host failed (errno 110)", "시간이 초과", "다시 연결해 주세요"},
        {"reset while signaling", "Receive LAN signaling failed (errno 104)", "연결이 끊어졌습니다", "다시 연결해"},
        {"broken pipe", "Send LAN signaling failed (errno 32)", "연결이 끊어졌습니다", "다시 연결해"},
        {"another errno", "Wait for LAN signaling socket failed (errno 9)", "네트워크 오류(9)", "네트워크 연결을 확인"},
        {"signaling deadline", std::string(remote::lan::kLanDeadlineText), "제시간에 응답하지 않아",
         "ZERAV가 실행 중인지"},
        {"peer closed signaling", std::string(remote::lan::kPeerClosedText), "연결을 닫았습니다", "'연결 요청 받기'"},
        {"transport deadline", std::string(remote::engine::kTransportDeadlineText), "암호화 연결",
         "다시 연결해 주세요"},
        {"ICE deadline", std::string(remote::engine::kIceGatheringDeadlineText), "연결 경로", "다시 연결해 주세요"},
        {"WebRTC failed", "WebRTC connection failed", "상대 PC와의 연결이 끊어졌습니다.", ""},
        {"cancelled", std::string(remote::lan::kCancelledText), "연결을 취소했습니다.", ""},
        {"gave way to a known device", std::string(remote::engine::kGaveWayText), "알고 있는 기기", ""},
        // A failed proof of the peer device.
        {"proof version", "Invalid device proof version", "확인 정보가 올바르지 않아", "최신 버전"},
        {"fingerprint missing", "Missing SDP certificate fingerprint", "보안 인증서", "다시 연결해 주세요"},
        {"fingerprint conflict", "Conflicting SDP fingerprints", "보안 인증서", "다시 연결해 주세요"},
        {"host offer", std::string(remote::engine::kExpectedOfferText), "예상과 다른", "다시 연결해 주세요"},
        {"signature (Korean)", std::string(remote::engine::kSignatureFailedText),
         std::string(remote::engine::kSignatureFailedText), ""},
        {"peer key (Korean)", std::string(remote::engine::kPeerCodeMismatchText),
         std::string(remote::engine::kPeerCodeMismatchText), ""},
        // Discovery.
        {"not found (Korean)", std::string(remote::lan::kDiscoveryNotFoundText),
         std::string(remote::lan::kDiscoveryNotFoundText), ""},
        {"collision (Korean)", std::string(remote::lan::kDiscoveryCollisionText),
         std::string(remote::lan::kDiscoveryCollisionText), ""},
        {"discovery port taken", "Bind LAN discovery failed (errno 98)", "기기 찾기 포트", "다른 ZERAV를 종료"},
        {"discovery receive", "Receive LAN discovery failed (errno 22)", "상대 PC를 찾지 못했습니다",
         "네트워크 연결을 확인"},
        {"signaling port taken", "Bind LAN signaling failed (errno 98)", "연결 포트", "다른 ZERAV를 종료"},
        {"invalid code", "Invalid discovery code", "숫자 코드 9자리", ""},
        // Server-relayed sessions.
        {"server signaling timed out", std::string(remote::lan::kWanTimeoutText), "제시간에 끝나지 않았습니다",
         "온라인인지 확인"},
        {"server signaling message", std::string(remote::lan::kWanInvalidMessageText), "올바르지 않아",
         "다시 연결해 주세요"},
        // Sign-in and the product server, as the network words them.
        {"issuer refused", "Connection refused", "연결을 거부했습니다", "서버 주소가 맞는지"},
        {"issuer not found", "Host issuer.example not found", "주소를 찾지 못했습니다", "인터넷 연결"},
        {"server timed out", "Socket operation timed out", "제시간에 응답하지 않았습니다", "인터넷 연결을 확인"},
        {"TLS", "SSL handshake failed", "보안 연결", "날짜와 시간"},
        {"server replied", "Error transferring https://server.example/api - server replied: Bad Gateway",
         "처리하지 못했습니다", "잠시 후 다시"},
        {"issuer discovery", "Discovery answered 503", "로그인 서버", "다시 로그인해 주세요"},
        {"token endpoint", "Token endpoint answered 400", "로그인을 완료하지 못했습니다", "다시 로그인해 주세요"},
        {"keys", "JWKS answered 500", "서명 키", "다시 로그인해 주세요"},
        {"OAuth", "OAuth error answer", "거절했습니다", "다시 로그인해 주세요"},
        // A file of this PC's own: no network words.
        {"profile file", "Open identity/history file failed (errno 21)",
         "이 PC에서 필요한 작업을 하지 못했습니다(오류 21)", "다시 실행"},
        // The video quality in a session.
        {"quality refused", std::string(remote::engine::kQualityRefusedText), "화질을 바꿀 수 없습니다",
         "다시 시도해 주세요"},
        {"quality deadline", "Video quality activation did not complete before its deadline", "기존 화질을 유지",
         "다시 시도해 주세요"},
        {"unknown monitor", std::string(remote::engine::kUnknownMonitorText), "모니터를 찾지 못했습니다", "다시 열어"},
        // The device password asked for by the host.
        {"password refused", std::string(remote::engine::kPasswordRefusedText), "비밀번호로 접속할 수 없습니다",
         "승인받아 주세요"},
        {"password length", std::string(remote::engine::kPasswordLengthText), "비밀번호를 입력해 주세요", "너무 긴"},
        // Anything else in English: said plainly, with the report to send.
        {"unknown English", "Unsupported screen quality", "작업을 마치지 못했습니다", "'오류 보고'"},
        {"runner code only", "lan_media", "작업을 마치지 못했습니다", "'오류 보고'"},
        // Korean texts of the system stay as they are.
        {"finish first", "현재 연결을 먼저 종료해 주세요.", "현재 연결을 먼저 종료해 주세요.", ""},
        {"Korean with English", "서버 주소(https://x) 오류", "서버 주소(https://x) 오류", ""},
        {"empty", "", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string shown = inAppWords(c.original);
        if (!c.original.empty()) {
            EXPECT_TRUE(hasKorean(shown)) << shown;
        }
        if (c.todo.empty() && (hasKorean(c.original) || c.original.empty())) {
            EXPECT_EQ(shown, c.original);
            continue;
        }
        EXPECT_NE(shown.find(c.happened), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.todo), std::string::npos) << shown;
        // Never the English original, nor a part of it.
        EXPECT_EQ(shown.find("errno"), std::string::npos) << shown;
        EXPECT_EQ(shown.find("failed"), std::string::npos) << shown;
    }
}

TEST(ErrorWordsTest, OnlyAWellFormedErrnoEndingCountsAsASystemCall) {
    // Texts that look like a system call's failure without being one fall to
    // the plain words, never to a network number.
    for (const char* text : {"Connect to LAN host failed (errno )", "Connect to LAN host failed (errno 111",
                             "Connect to LAN host failed (errno 11x)", "Connect to LAN host failed (errno -)",
                             "failed (errno 99999999999999999999)"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(inAppWords(text), kUnknownFailureText);
    }
}

TEST(ErrorWordsTest, KoreanIsFoundInEveryHangulBlockAndNotElsewhere) {
    EXPECT_TRUE(hasKorean("가"));
    EXPECT_TRUE(hasKorean("a 힣"));
    EXPECT_TRUE(hasKorean("ㄱ"));
    EXPECT_TRUE(hasKorean("\xE1\x84\x80"));  // U+1100, a jamo
    EXPECT_FALSE(hasKorean("abc · déjà 日本"));
    EXPECT_FALSE(hasKorean(""));
    EXPECT_FALSE(hasKorean("\xEA"));  // cut short
}

// The outcomes that need no error report, as the system words them, and
// failures that do.
TEST(ErrorWordsTest, OnlyAFailureIsWorthAReport) {
    struct Row {
        const char* name;
        std::string shown;
        bool worth;
    };
    const std::vector<Row> rows = {
        {"no PC answers the code", std::string(remote::lan::kDiscoveryNotFoundText), false},
        {"not a code", inAppWords("Invalid discovery code"), false},
        {"offline on the server", kPeerOfflineText, false},
        {"not a server code", kConnectCodeText, false},
        {"own code on the server", kOwnCodeText, false},
        {"own code in the LAN", "이 PC의 코드입니다. 상대 PC의 코드를 입력해 주세요.", false},
        {"control ended by the host", "상대 PC에서 제어를 중단했습니다.", false},
        {"control ended when this PC's input stopped",
         inAppWords(std::string(remote::engine::kControlEndedViewerSilentText)), false},
        {"control request declined", inAppWords(std::string(remote::engine::kControlRequestDeclinedText)), false},
        {"cancelled", inAppWords(std::string(remote::lan::kCancelledText)), false},
        {"gave way to a known device", inAppWords(std::string(remote::engine::kGaveWayText)), false},
        {"nothing", "", false},
        {"connection lost", inAppWords("WebRTC connection failed"), true},
        {"an errno", inAppWords("Wait for LAN signaling socket failed (errno 9)"), true},
        {"unknown", inAppWords("Unsupported screen quality"), true},
        {"several PCs answer the code", std::string(remote::lan::kDiscoveryCollisionText), true},
    };
    for (const Row& row : rows) EXPECT_EQ(worthReporting(row.shown), row.worth) << row.name;
}

}  // namespace
}  // namespace app
