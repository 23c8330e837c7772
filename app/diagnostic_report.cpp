#include "app/diagnostic_report.hpp"

#include <array>
#include <cmath>

#include <QRegularExpression>
#include <QString>

#include "app/text.hpp"

namespace app {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr std::array<const char*, 11> kPhases = {"idle",       "listening",        "signaling",    "discovering",
                                                 "connecting", "verifying",        "awaiting_consent",
                                                 "awaiting_ack", "active",         "closed",       "failed"};
constexpr std::array<const char*, 13> kCounters = {
    "captured",  "sent",      "received",     "decoded",      "published",
    "incompleteFrames", "recoveryRequests", "videoBacklogDrops", "coreReason", "inputSent",
    "inputApplied", "presentationTargetFps", "interpolationSkipped"};
constexpr std::array<const char*, 4> kRates = {"sourceFps", "displayFps", "receiveDisplayMs", "interpolationWorkMs"};
constexpr std::array<const char*, 11> kCollected = {"windowsBuild", "gpu",          "vendorId",    "deviceId",
                                                    "displayWidth", "displayHeight", "displayHz",  "rotation",
                                                    "scalePercent", "colorSpace",   "hdrActive"};
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kMaxMessageUnits = 2048;

bool isPhase(const std::string& text) {
    for (const char* phase : kPhases) {
        if (text == phase) return true;
    }
    return false;
}

// Unicode white space, as a character class body, for the patterns' \s.
#define WS_CLASS "\\x{09}-\\x{0D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

struct Replacement {
    QRegularExpression pattern;
    QString replacement;
};

const std::vector<Replacement>& replacements() {
    static const std::vector<Replacement> table = [] {
        const auto caseless = QRegularExpression::CaseInsensitiveOption;
        const auto plain = QRegularExpression::NoPatternOption;
        const auto make = [](const char* pattern, QRegularExpression::PatternOptions options, const char* by) {
            Replacement replacement{QRegularExpression(QString::fromUtf8(pattern), options), QString::fromUtf8(by)};
            replacement.pattern.optimize();
            return replacement;
        };
        return std::vector<Replacement>{
            make("\\b(?:Bearer|Basic)[" WS_CLASS "]+[^" WS_CLASS "]+", caseless, "[authentication removed]"),
            make("\\b(?:password|passwd|secret|token|authorization|cookie|ticket|private[_ -]?key)\\b"
                 "[" WS_CLASS "]*[:=][" WS_CLASS "]*(?:\"[^\"]*\"|'[^']*'|[^" WS_CLASS ",;]+)",
                 caseless, "[credential removed]"),
            make("https?://[^" WS_CLASS "]+", caseless, "[URL removed]"),
            make("(?:[A-Za-z]:\\\\|\\\\\\\\)[^\\r\\n\"';]*", plain, "[path removed]"),
            make("(?:^|[" WS_CLASS "])/(?:[^" WS_CLASS "/]+/)*[^" WS_CLASS ",;]*", plain, " [path removed]"),
            make("\\b\\d{1,3}(?:\\.\\d{1,3}){3}\\b", plain, "[address removed]"),
            make("\\b[\\w.+-]+@[\\w.-]+\\.[A-Za-z]{2,}\\b", plain, "[email removed]"),
            make("[A-Za-z0-9_+/=-]{32,}", plain, "[identifier removed]"),
            make("[\\x{00}-\\x{1f}\\x{7f}]+", plain, " "),
        };
    }();
    return table;
}

#undef WS_CLASS

// A bounded non-negative integer of either kind.
std::optional<std::int64_t> boundedInteger(const EncodableValue& value) {
    std::optional<std::int64_t> number;
    if (const auto* small = value.get_if<std::int32_t>()) number = *small;
    if (const auto* large = value.get_if<std::int64_t>()) number = *large;
    if (!number || *number < 0 || *number > kMaxSafeInteger) return std::nullopt;
    return number;
}

}  // namespace

Json diagnosticRuntime(const EncodableMap& status) {
    Json runtime = Json::object();
    const std::string role = textOr(status, "role");
    runtime["role"] = role == "host" || role == "viewer" ? role : "unknown";
    const std::string phase = textOr(status, "phase");
    runtime["phase"] = isPhase(phase) ? phase : "idle";
    const std::string failurePhase = textOr(status, "failurePhase");
    runtime["failurePhase"] = isPhase(failurePhase) ? failurePhase : "";
    for (const char* key : kCounters) {
        const EncodableValue* value = status.find_value(key);
        if (value == nullptr) continue;
        if (const auto number = boundedInteger(*value)) runtime[key] = *number;
    }
    for (const char* key : kRates) {
        const EncodableValue* value = status.find_value(key);
        if (value == nullptr) continue;
        if (const auto* number = value->get_if<double>()) {
            if (std::isfinite(*number) && *number >= 0 && *number <= 1'000'000) runtime[key] = *number;
        } else if (const auto integer = boundedInteger(*value)) {
            if (*integer <= 1'000'000) runtime[key] = *integer;
        }
    }
    return runtime;
}

std::string diagnosticMessage(std::string_view text) {
    QString message = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (const Replacement& replacement : replacements()) message.replace(replacement.pattern, replacement.replacement);
    const QByteArray utf8 = message.toUtf8();
    std::string result = trimUnicode(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    if (utf16Length(result) > kMaxMessageUnits) result = cutUtf16(result, kMaxMessageUnits - 3) + "...";
    return result;
}

Json diagnosticFailure(std::string_view errorText) {
    const QString original = QString::fromUtf8(errorText.data(), static_cast<qsizetype>(errorText.size()));
    const QString lower = original.toLower();
    const auto has = [&](const char* needle) { return lower.contains(QString::fromUtf8(needle)); };
    std::string category = "other";
    if (has("bounded four-frame queue")) {
        category = "video_backlog";
    } else if (has("capture dimensions")) {
        category = "capture_dimensions";
    } else if (has("capture format")) {
        category = "capture_format";
    } else if (has("desktop") || has("capture")) {
        category = "capture_access";
    } else if (has("quality") || has("화질")) {
        category = "video_quality";
    } else if (has("h.264") || has("decoder") || has("encoder")) {
        category = "video_codec";
    } else if (has("인증") || has("fingerprint")) {
        category = "authentication";
    } else if (has("연결") || has("socket")) {
        category = "network";
    }
    std::string code = "RECEIVER_VIDEO_BACKLOG";
    if (category != "video_backlog") {
        code = category;
        for (char& c : code) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }

    static const QRegularExpression hresult(QStringLiteral("HRESULT (0x[0-9a-fA-F]{8})"));
    static const QRegularExpression duplication(QStringLiteral("duplication=(\\d{1,5})x(\\d{1,5})"));
    static const QRegularExpression format(QStringLiteral("DXGI format=(\\d{1,3})"));

    Json failure = Json::object();
    failure["category"] = category;
    failure["errorCode"] = code;
    failure["errorMessage"] = diagnosticMessage(errorText);
    const QRegularExpressionMatch hresultMatch = hresult.match(original);
    failure["hresult"] = hresultMatch.hasMatch() ? hresultMatch.captured(1).toStdString() : std::string();
    const QRegularExpressionMatch size = duplication.match(original);
    if (size.hasMatch()) {
        failure["captureWidth"] = size.captured(1).toLongLong();
        failure["captureHeight"] = size.captured(2).toLongLong();
    }
    const QRegularExpressionMatch formatMatch = format.match(original);
    if (formatMatch.hasMatch()) failure["captureFormat"] = formatMatch.captured(1).toLongLong();
    return failure;
}

std::string shownErrorText(std::string_view visibleError, const EncodableMap& liveStatus) {
    if (!visibleError.empty()) return std::string(visibleError);
    for (const char* key : {"qualityError", "inputError", "clipboardError"}) {
        std::string text = textOr(liveStatus, key);
        if (!text.empty()) return text;
    }
    return {};
}

Json buildDiagnosticReport(std::string_view shownError, const EncodableMap& statusCopy, const SessionHistory& history,
                           const EncodableMap& collected, std::string_view version) {
    Json report = Json::object();
    report["schemaVersion"] = 3;
    report["consent"] = true;
    report["appVersion"] = std::string(version);
    const Json failure = diagnosticFailure(shownError);
    for (const auto& [key, value] : failure.items()) report[key] = value;
    report["runtime"] = diagnosticRuntime(statusCopy);
    report["sessions"] = history.diagnosticEntries();
    for (const char* key : kCollected) {
        const EncodableValue* value = collected.find_value(key);
        if (value != nullptr) {
            report[key] = toJson(*value);
        } else {
            report[key] = std::string_view(key) == "displayHz" ? Json(0) : Json();
        }
    }
    for (const char* key : {"videoWidth", "videoHeight", "videoFps"}) report[key] = integerOr(statusCopy, key, 0);
    return report;
}

}  // namespace app
