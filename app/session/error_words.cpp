#include "app/session/error_words.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>

namespace app {
namespace {

struct Words {
    std::string_view original;
    std::string_view shown;
};

// Whole texts, compared exactly.
constexpr Words kExact[] = {
    // Arming input refused, and the input collector's own failures.
    {"Show the entire remote image before enabling input", "원격 화면 전체가 보이게 한 뒤 입력을 재개하세요."},
    {"The host has not granted this control request", "상대 PC가 이 제어 요청을 허용하지 않았습니다."},
    {"Focus the viewer before enabling input", "ZERAV 창을 선택한 뒤 입력을 재개하세요."},
    {"Release local modifier keys before enabling remote input",
     "이 PC의 Shift·Ctrl·Alt·Super 키를 뗀 뒤 입력을 재개하세요."},
    {"This key requires an unsupported keyboard scan sequence",
     "상대 PC로 보낼 수 없는 키라서 입력을 일시중지했습니다."},
    {"Pause requires an unsupported keyboard scan sequence", "상대 PC로 보낼 수 없는 키라서 입력을 일시중지했습니다."},
    // Connecting and the connection's end.
    {"WebRTC connection failed", "상대 PC와의 연결이 끊어졌습니다."},
    {"LAN signaling deadline exceeded",
     "상대 PC가 제시간에 응답하지 않아 연결하지 못했습니다. 상대 PC에서 ZERAV가 실행 중인지 확인하고 다시 연결해 "
     "주세요."},
    {"Peer closed LAN signaling",
     "상대 PC가 연결 준비 중에 연결을 닫았습니다. 상대 PC에서 '연결 요청 받기'가 켜져 있는지 확인하고 다시 연결해 "
     "주세요."},
    {"Encrypted transport connection deadline exceeded",
     "상대 PC와 암호화 연결을 제시간에 맺지 못했습니다. 두 PC의 네트워크 연결을 확인하고 다시 연결해 주세요."},
    {"ICE gathering deadline exceeded",
     "연결 경로를 제시간에 찾지 못했습니다. 이 PC의 네트워크 연결을 확인하고 다시 연결해 주세요."},
    {"Connection cancelled locally", "연결을 취소했습니다."},
    {"Gave way to a device this host knows",
     "이 PC가 알고 있는 기기가 연결해 와서, 확인을 마치지 않은 새 기기의 연결 대신 그 기기를 받았습니다."},
    {"Server signaling timed out",
     "서버를 통한 연결 준비가 제시간에 끝나지 않았습니다. 상대 PC가 온라인인지 확인하고 다시 연결해 주세요."},
    {"The LAN viewer is closing", "ZERAV가 종료되는 중입니다. 다시 실행한 뒤 연결해 주세요."},
    {"Stop the current session before starting another", "현재 연결을 먼저 종료해 주세요."},
    {"No active connection request", "응답할 연결 요청이 없습니다. 요청이 이미 끝났을 수 있습니다."},
    {"Enter a numeric LAN IPv4 address", "내부망 주소를 숫자로 입력해 주세요. (예: 192.168.0.10)"},
    {"This stage accepts loopback and private LAN IPv4 addresses only",
     "같은 내부망의 사설 IPv4 주소로만 연결할 수 있습니다. 주소를 확인해 주세요."},
    {"Invalid discovery code", "상대 PC의 숫자 코드 9자리를 입력하세요."},
    // The device password and the trusted devices.
    {"Password requires at least 8 characters without control characters",
     "비밀번호는 제어 문자 없이 8자 이상이어야 합니다."},
    {"Password exceeds 256 UTF-8 bytes", "비밀번호가 너무 깁니다. 더 짧게 입력해 주세요."},
    {"Password requires 1..256 UTF-8 bytes", "비밀번호를 입력해 주세요. 너무 긴 비밀번호는 쓸 수 없습니다."},
    {"Trusted-device limit reached",
     "항상 허용 기기가 최대 개수에 이르렀습니다. 쓰지 않는 기기를 목록에서 지운 뒤 다시 시도해 주세요."},
    {"Password authentication is not available for this request",
     "이 요청에는 기기 비밀번호로 접속할 수 없습니다. 상대 PC에서 요청을 승인받아 주세요."},
    {"Invalid LAN port", "연결 포트 번호가 올바르지 않습니다. 포트 설정을 확인해 주세요."},
    // The video quality and the monitor, in a session.
    {"Video quality cannot change in this session state",
     "지금은 화질을 바꿀 수 없습니다. 화면이 나온 뒤 다시 시도해 주세요."},
    {"Video quality activation did not complete before its deadline",
     "화질 변경이 제시간에 끝나지 않아 기존 화질을 유지합니다. 잠시 후 다시 시도해 주세요."},
    {"Quality change unavailable", "이 연결에서는 화질을 바꿀 수 없습니다."},
    {"Unsupported video quality choice", "지원하지 않는 화질입니다. 다른 화질을 골라 주세요."},
    {"Quality request is already pending", "앞서 요청한 화질 변경을 처리하고 있습니다. 잠시 후 다시 시도해 주세요."},
    {"Monitor selection unavailable", "이 연결에서는 모니터를 바꿀 수 없습니다."},
    {"Unknown monitor", "그 모니터를 찾지 못했습니다. 모니터 목록을 다시 열어 골라 주세요."},
};

// Texts whose beginning names what failed: the proof of the peer device
// (its signed offer, the certificate fingerprint bound to it) and the
// session's messages.
constexpr Words kPrefixes[] = {
    {"Invalid device proof",
     "상대 기기의 확인 정보가 올바르지 않아 연결을 중단했습니다. 두 PC의 ZERAV를 최신 버전으로 "
     "맞춘 뒤 다시 연결해 주세요."},
    {"Expected WAN device proof",
     "상대 기기의 확인 정보가 올바르지 않아 연결을 중단했습니다. 두 PC의 ZERAV를 최신 "
     "버전으로 맞춘 뒤 다시 연결해 주세요."},
    {"Invalid server challenge",
     "서버의 기기 확인 요청이 올바르지 않아 연결을 중단했습니다. 잠시 후 다시 연결해 "
     "주세요."},
    {"Missing SDP certificate fingerprint",
     "상대 기기의 보안 인증서를 확인하지 못해 연결을 중단했습니다. 다시 연결해 "
     "주세요."},
    {"Conflicting SDP fingerprints",
     "상대 기기의 보안 인증서를 확인하지 못해 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Invalid SHA-256", "상대 기기의 보안 인증서를 확인하지 못해 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Invalid fingerprint", "상대 기기의 보안 인증서를 확인하지 못해 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Expected the host offer", "상대 PC가 예상과 다른 연결 정보를 보내 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Viewer answer changed", "상대 PC가 예상과 다른 연결 정보를 보내 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Unexpected renegotiation", "연결 도중 연결 조건이 바뀌어 연결을 중단했습니다. 다시 연결해 주세요."},
    {"SDP ", "상대 PC가 예상과 다른 연결 정보를 보내 연결을 중단했습니다. 다시 연결해 주세요."},
    {"NUL in SDP", "상대 PC가 예상과 다른 연결 정보를 보내 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Unknown LAN signaling",
     "상대 PC와 연결 방식이 맞지 않습니다. 두 PC의 ZERAV를 최신 버전으로 맞춘 뒤 다시 연결해 "
     "주세요."},
    {"Invalid WAN", "서버를 통한 연결 정보가 올바르지 않아 연결을 중단했습니다. 다시 연결해 주세요."},
    {"Unexpected WAN", "서버를 통한 연결 정보가 올바르지 않아 연결을 중단했습니다. 다시 연결해 주세요."},
    {"WAN ", "서버를 통한 연결이 너무 많은 메시지로 막혔습니다. 다시 연결해 주세요."},
    {"Session event queue exceeded",
     "이 PC가 연결을 제때 처리하지 못해 연결을 끊었습니다. 다른 작업을 줄인 뒤 다시 "
     "연결해 주세요."},
    // The sign-in's issuer answered with an HTTP error.
    {"Discovery answered", "로그인 서버가 요청을 처리하지 못했습니다. 잠시 후 다시 로그인해 주세요."},
    {"Token endpoint answered", "로그인 서버가 로그인을 완료하지 못했습니다. 잠시 후 다시 로그인해 주세요."},
    {"JWKS answered", "로그인 서버의 서명 키를 받지 못했습니다. 잠시 후 다시 로그인해 주세요."},
    {"OAuth error answer", "로그인 서버가 로그인을 거절했습니다. 다시 로그인해 주세요."},
    {"The redirect does not belong to this sign-in",
     "다른 로그인 창의 응답이 도착했습니다. 열려 있는 로그인 창을 닫고 다시 로그인해 주세요."},
    {"No implementation found for method", "ZERAV 구성요소의 버전이 맞지 않습니다. ZERAV를 다시 설치해 주세요."},
};

// The network's answers as Qt words them (sign-in and the product server),
// matched anywhere in the text, lower-cased.
constexpr Words kNetwork[] = {
    {"connection refused", "서버가 연결을 거부했습니다. 서버 주소가 맞는지 확인하고 잠시 후 다시 시도해 주세요."},
    {"not found", "서버 주소를 찾지 못했습니다. 인터넷 연결과 서버 주소를 확인해 주세요."},
    {"timed out", "서버가 제시간에 응답하지 않았습니다. 인터넷 연결을 확인하고 다시 시도해 주세요."},
    {"timeout", "서버가 제시간에 응답하지 않았습니다. 인터넷 연결을 확인하고 다시 시도해 주세요."},
    {"unreachable", "서버에 닿을 수 없습니다. 인터넷 연결을 확인하고 다시 시도해 주세요."},
    {"no route", "서버에 닿을 수 없습니다. 인터넷 연결을 확인하고 다시 시도해 주세요."},
    {"ssl", "서버와 보안 연결을 맺지 못했습니다. PC의 날짜와 시간, 서버 주소를 확인해 주세요."},
    {"tls", "서버와 보안 연결을 맺지 못했습니다. PC의 날짜와 시간, 서버 주소를 확인해 주세요."},
    {"certificate", "서버와 보안 연결을 맺지 못했습니다. PC의 날짜와 시간, 서버 주소를 확인해 주세요."},
    {"closed", "서버와의 연결이 끊어졌습니다. 인터넷 연결을 확인하고 다시 시도해 주세요."},
    {"server replied", "서버가 요청을 처리하지 못했습니다. 잠시 후 다시 시도해 주세요."},
    {"network", "인터넷 연결에 문제가 있어 서버에 연결하지 못했습니다. 네트워크를 확인하고 다시 시도해 주세요."},
};

// "<step> failed (errno N)": the number, when the text ends so.
std::optional<int> errnoOf(std::string_view text) {
    constexpr std::string_view kMark = " failed (errno ";
    const std::size_t at = text.rfind(kMark);
    if (at == std::string_view::npos || !text.ends_with(')')) return std::nullopt;
    const std::string_view digits = text.substr(at + kMark.size(), text.size() - 1 - at - kMark.size());
    int value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
    return value;
}

// A system call of a LAN connection that failed with `code`.
std::string lanSystemWords(std::string_view text, int code) {
    const std::string_view step = text.substr(0, text.rfind(" failed (errno "));
    const bool binding = step.starts_with("Bind") || step.starts_with("Set exclusive");
    const bool discovery = step.find("discovery") != std::string_view::npos;
    const bool network = discovery || step.find("LAN") != std::string_view::npos ||
                         step.find("signaling") != std::string_view::npos ||
                         step.find("socket") != std::string_view::npos;
    if (!network) {
        // A step of this PC's own (a file of the profile folder, a timer).
        return "이 PC에서 필요한 작업을 하지 못했습니다(오류 " + std::to_string(code) +
               "). ZERAV를 다시 실행해 보시고, 계속되면 '오류 보고'로 알려 주세요.";
    }
    switch (code) {
    case ECONNREFUSED:
        return "상대 PC가 연결을 받지 않았습니다. 상대 PC에서 ZERAV가 실행 중이고 '연결 요청 받기'가 켜져 있는지 "
               "확인해 주세요.";
    case EHOSTUNREACH:
    case ENETUNREACH:
    case EHOSTDOWN:
    case ENETDOWN:
        return "상대 PC에 닿을 수 없습니다. 두 PC가 같은 내부망에 연결되어 있는지 확인하고 다시 연결해 주세요.";
    case ETIMEDOUT:
        return "상대 PC가 응답하지 않아 연결 시간이 초과되었습니다. 상대 PC와 네트워크 연결을 확인하고 다시 연결해 "
               "주세요.";
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE: return "상대 PC와의 연결이 끊어졌습니다. 다시 연결해 주세요.";
    case EADDRINUSE:
        if (binding)
            return discovery ? "다른 프로그램이 ZERAV의 기기 찾기 포트를 쓰고 있습니다. 다른 ZERAV를 종료한 뒤 다시 "
                               "시도해 주세요."
                             : "다른 프로그램이 ZERAV의 연결 포트를 쓰고 있습니다. 다른 ZERAV를 종료한 뒤 다시 "
                               "시도해 주세요.";
        break;
    case EADDRNOTAVAIL: return "이 PC의 내부망 주소를 쓸 수 없습니다. Wi-Fi 또는 유선 LAN 연결을 확인해 주세요.";
    case EACCES:
    case EPERM: return "이 PC에서 네트워크 사용이 허용되지 않았습니다. 방화벽 설정을 확인해 주세요.";
    default: break;
    }
    return "네트워크 오류(" + std::to_string(code) + ")로 " + (discovery ? "상대 PC를 찾지" : "연결하지") +
           " 못했습니다. 네트워크 연결을 확인하고 다시 시도해 주세요.";
}

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

bool hasKorean(std::string_view text) noexcept {
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0xE0 || lead >= 0xF0) continue;
        const std::uint32_t point = ((lead & 0x0Fu) << 12) | ((static_cast<unsigned char>(text[i + 1]) & 0x3Fu) << 6) |
                                    (static_cast<unsigned char>(text[i + 2]) & 0x3Fu);
        // Hangul syllables, jamo and compatibility jamo.
        if ((point >= 0xAC00 && point <= 0xD7A3) || (point >= 0x1100 && point <= 0x11FF) ||
            (point >= 0x3130 && point <= 0x318F))
            return true;
    }
    return false;
}

bool worthReporting(std::string_view shown) noexcept {
    // Exact texts as shown: the runner's, the server client's and the
    // session engine's own, and inAppWords' for the English ones.
    constexpr std::string_view kOrdinary[] = {
        // A code that names no PC, in the LAN and on the server.
        "이 코드의 PC를 같은 내부망에서 찾지 못했습니다. 상대 앱과 네트워크 연결을 확인해 주세요.",
        "상대 PC가 오프라인입니다.",
        // A code that is not one.
        "상대 PC의 숫자 코드 9자리를 입력하세요.",
        "서버에서 발급한 9자리 코드를 입력하세요.",
        // This PC's own code.
        "이 PC의 코드입니다. 상대 PC의 코드를 입력해 주세요.",
        "이 PC의 코드입니다.",
        // The host took control back, also because this PC's input had
        // stopped going out; it declined a control request; the person
        // cancelled.
        "상대 PC에서 제어를 중단했습니다.",
        "이 PC의 입력 신호가 1.5초 넘게 끊겨 상대 PC에서 제어를 중단했습니다.",
        "상대 PC에서 제어 요청을 거절했습니다.",
        "연결을 취소했습니다.",
        // The host took a device it knows in place of a new one.
        "이 PC가 알고 있는 기기가 연결해 와서, 확인을 마치지 않은 새 기기의 연결 대신 그 기기를 받았습니다.",
    };
    if (shown.empty()) return false;
    for (const std::string_view ordinary : kOrdinary) {
        if (shown == ordinary) return false;
    }
    return true;
}

std::string inAppWords(std::string text) {
    if (text.empty() || hasKorean(text)) return text;
    for (const Words& words : kExact) {
        if (text == words.original) return std::string(words.shown);
    }
    if (const std::optional<int> code = errnoOf(text)) return lanSystemWords(text, *code);
    for (const Words& words : kPrefixes) {
        if (std::string_view(text).starts_with(words.original)) return std::string(words.shown);
    }
    const std::string lower = lowered(text);
    for (const Words& words : kNetwork) {
        if (lower.find(words.original) != std::string::npos) return std::string(words.shown);
    }
    return kUnknownFailureText;
}

}  // namespace app
