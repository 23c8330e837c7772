#include "app/server/diagnostic_report.hpp"

#include <array>
#include <cmath>

#include <QFrame>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QRegularExpression>
#include <QString>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/core/text.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr std::array<const char*, 11> kPhases = {
    "idle",         "listening", "signaling", "discovering", "connecting", "verifying", "awaiting_consent",
    "awaiting_ack", "active",    "closed",    "failed"};
constexpr std::array<const char*, 13> kCounters = {contract::lan::key::kCaptured,
                                                   contract::lan::key::kSent,
                                                   contract::lan::key::kReceived,
                                                   contract::lan::key::kDecoded,
                                                   contract::lan::key::kPublished,
                                                   contract::lan::key::kIncompleteFrames,
                                                   contract::lan::key::kRecoveryRequests,
                                                   contract::lan::key::kVideoBacklogDrops,
                                                   contract::lan::key::kCoreReason,
                                                   contract::lan::key::kInputSent,
                                                   contract::lan::key::kInputApplied,
                                                   contract::lan::key::kPresentationTargetFps,
                                                   contract::lan::key::kInterpolationSkipped};
constexpr std::array<const char*, 4> kRates = {contract::lan::key::kSourceFps, contract::lan::key::kDisplayFps,
                                               contract::lan::key::kReceiveDisplayMs,
                                               contract::lan::key::kInterpolationWorkMs};
constexpr std::array<const char*, 11> kCollected = {
    contract::lan::key::kWindowsBuild, contract::lan::key::kGpu,          contract::lan::key::kVendorId,
    contract::lan::key::kDeviceId,     contract::lan::key::kDisplayWidth, contract::lan::key::kDisplayHeight,
    contract::lan::key::kDisplayHz,    contract::lan::key::kRotation,     contract::lan::key::kScalePercent,
    contract::lan::key::kColorSpace,   contract::lan::key::kHdrActive};
constexpr std::int64_t kMaxSafeInteger = 9007199254740991;  // 2^53 - 1
constexpr std::size_t kMaxMessageUnits = 2048;

bool isPhase(const std::string& text) {
    for (const char* phase : kPhases) {
        if (text == phase) return true;
    }
    return false;
}

// Unicode white space, as a character class body, for the patterns' \s.
#define WS_CLASS \
    "\\x{09}-\\x{0D}\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}"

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
    const std::string role = textOr(status, contract::lan::key::kRole);
    runtime["role"] = role == "host" || role == "viewer" ? role : "unknown";
    const std::string phase = textOr(status, contract::lan::key::kPhase);
    runtime["phase"] = isPhase(phase) ? phase : "idle";
    const std::string failurePhase = textOr(status, contract::lan::key::kFailurePhase);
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
    for (const char* key :
         {contract::lan::key::kQualityError, contract::lan::key::kInputError, contract::lan::key::kClipboardError}) {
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
            report[key] = std::string_view(key) == contract::lan::key::kDisplayHz ? Json(0) : Json();
        }
    }
    for (const char* key :
         {contract::lan::key::kVideoWidth, contract::lan::key::kVideoHeight, contract::lan::key::kVideoFps})
        report[key] = integerOr(statusCopy, key, 0);
    return report;
}

}  // namespace app

// ----- the dialog

namespace app {
namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A report value as the summary writes it: texts bare, numbers and flags as
// in JSON, an absent value as "null".
QString valueText(const Json& report, const char* key) {
    const auto found = report.find(key);
    if (found == report.end()) return QStringLiteral("null");
    if (found->is_string()) return qtext(found->get_ref<const std::string&>());
    return qtext(found->dump());
}

QLabel* wrapped(const QString& text, const QString& name = {}) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    if (!name.isEmpty()) label->setObjectName(name);
    return label;
}

}  // namespace

std::string diagnosticVersionText(std::string_view version) {
    return std::string(version.substr(0, version.find('+')));
}

DiagnosticReportDialog::DiagnosticReportDialog(QWidget* root, LanController& controller,
                                               toolkit::BinaryMessenger& messenger)
    : OverlayDialog(root, QStringLiteral("ZERAV 오류 보고"), nullptr, false),
      controller_(controller),
      lan_(messenger, kLanChannel),
      desktop_(messenger, kDesktopChannel),
      sessionState_(controller.diagnosticStatus()),
      shownError_(shownErrorText(controller.reportedError(), controller.status())),
      scope_([](const std::exception& failure) { qWarning("error report: %s", failure.what()); }) {
    setObjectName(QStringLiteral("diagnosticReportDialog"));
    panel()->setMaximumWidth(kContentWidth + 64);

    auto* column = new QWidget();
    column->setObjectName(QStringLiteral("diagnosticContent"));
    column->setFixedWidth(kContentWidth);
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);

    before_ = new QWidget();
    auto* beforeLayout = new QVBoxLayout(before_);
    beforeLayout->setContentsMargins(0, 0, 0, 0);
    beforeLayout->setSpacing(10);
    beforeLayout->addWidget(wrapped(QStringLiteral(
        "오류 문구, 앱·운영체제 버전, GPU, 해상도·주사율·HDR, 영상 처리 상태와 최근 세션 기록을 함께 전송합니다. "
        "아래 내용을 확인한 뒤 전송 또는 취소를 선택하세요.")));
    serverCode_ = wrapped({}, QStringLiteral("reportServerCode"));
    beforeLayout->addWidget(serverCode_);
    auto* privacy = wrapped(QStringLiteral(
        "세션 기록에는 연결 시각·방향·종료 상태·제어 및 클립보드 허용 상태가 포함됩니다. 상대 코드·별칭·화면·키 "
        "입력·클립보드 내용·전체 로그는 제외합니다. 오류 문구의 인증정보·경로·주소는 가립니다. 전송 전에는 서버로 "
        "보내지 않습니다."));
    privacy->setProperty("secondary", true);
    beforeLayout->addWidget(privacy);

    summary_ = new QFrame();
    summary_->setObjectName(QStringLiteral("reportSummary"));
    summary_->setProperty("card", true);
    auto* summaryLayout = new QVBoxLayout(summary_);
    summaryLayout->setContentsMargins(16, 12, 16, 12);
    summaryLayout->setSpacing(6);
    resolution_ = wrapped({}, QStringLiteral("reportResolution"));
    video_ = wrapped({}, QStringLiteral("reportVideo"));
    refreshRate_ = wrapped({}, QStringLiteral("reportRefreshRate"));
    hdr_ = wrapped({}, QStringLiteral("reportHdr"));
    version_ = wrapped({}, QStringLiteral("reportVersion"));
    sessions_ = wrapped({}, QStringLiteral("reportSessions"));
    errorText_ = wrapped({}, QStringLiteral("reportErrorText"));
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    for (QLabel* line : {resolution_, video_, refreshRate_, hdr_, version_, sessions_, errorText_})
        summaryLayout->addWidget(line);
    detailsToggle_ = new QToolButton();
    detailsToggle_->setObjectName(QStringLiteral("diagnosticDetails"));
    detailsToggle_->setText(QStringLiteral("상세 내역"));
    detailsToggle_->setCheckable(true);
    detailsToggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    detailsToggle_->setArrowType(Qt::RightArrow);
    summaryLayout->addWidget(detailsToggle_);
    json_ = new QLabel();
    json_->setObjectName(QStringLiteral("diagnosticJson"));
    json_->setFont(ZeravTheme::monospaceFont(12));
    json_->setStyleSheet(QStringLiteral("font-family: \"%1\"; font-size: 12px;")
                             .arg(QString::fromLatin1(ZeravTheme::kMonospaceFamily)));
    json_->setTextFormat(Qt::PlainText);
    json_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    json_->setWordWrap(true);
    json_->hide();
    summaryLayout->addWidget(json_);
    connect(detailsToggle_, &QToolButton::toggled, this, [this](bool open) {
        detailsToggle_->setArrowType(open ? Qt::DownArrow : Qt::RightArrow);
        json_->setVisible(open);
    });
    beforeLayout->addWidget(summary_);
    layout->addWidget(before_);

    sent_ = new QWidget();
    auto* sentLayout = new QVBoxLayout(sent_);
    sentLayout->setContentsMargins(0, 0, 0, 0);
    sentLayout->setSpacing(6);
    sentTitle_ = wrapped({}, QStringLiteral("reportSent"));
    sentTitle_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    sentLayout->addWidget(sentTitle_);
    sentLayout->addWidget(wrapped(QStringLiteral("관리자가 서버에서 확인할 수 있습니다.")));
    layout->addWidget(sent_);

    progress_ = new QProgressBar();
    progress_->setObjectName(QStringLiteral("reportProgress"));
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    layout->addWidget(progress_);
    failure_ = wrapped({}, QStringLiteral("reportFailure"));
    failure_->setProperty("error", true);
    failure_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(failure_);
    layout->addStretch(1);

    panel()->layout()->addWidget(new FittingScrollArea(column));

    close_ = makeButton(QStringLiteral("취소"), "text", QStringLiteral("reportClose"));
    connect(close_, &QPushButton::clicked, this, [this] { dismiss(); });
    addAction(close_);
    main_ = makeButton(QStringLiteral("다시 확인"), "filled", QStringLiteral("reportSend"));
    connect(main_, &QPushButton::clicked, this, [this] { mainAction(); });
    addAction(main_);
    refresh();

    // Collecting starts once the dialog has been drawn, if it is still open.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (!dismissed() && !busy_ && !report_) scope_.start(collect());
        },
        Qt::QueuedConnection);
}

DiagnosticReportDialog::~DiagnosticReportDialog() = default;

QString DiagnosticReportDialog::reportText() const {
    if (!report_) return {};
    return qtext(report_->dump(2, ' ', false, Json::error_handler_t::replace));
}

void DiagnosticReportDialog::keyPressEvent(QKeyEvent* event) {
    if (busy_ && event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    OverlayDialog::keyPressEvent(event);
}

void DiagnosticReportDialog::mainAction() {
    if (busy_ || reportId_) return;
    if (report_) {
        scope_.start(send());
    } else {
        scope_.start(collect());
    }
}

Task<void> DiagnosticReportDialog::collect() {
    busy_ = true;
    error_.reset();
    refresh();
    try {
        Task<toolkit::EncodableValue> collecting =
            lan_.invoke(contract::lan::method::kCollectDiagnostics,
                        toolkit::EncodableValue(toolkit::EncodableMap{{contract::lan::key::kConsent, true}}));
        const toolkit::EncodableValue collected = co_await std::move(collecting);
        Task<toolkit::EncodableValue> asking =
            desktop_.invoke(contract::desktop::method::kVersion, toolkit::EncodableValue(toolkit::EncodableMap{}));
        const toolkit::EncodableValue answer = co_await std::move(asking);
        static const toolkit::EncodableMap kNone;
        const auto* facts = collected.get_if<toolkit::EncodableMap>();
        const auto* versionMap = answer.get_if<toolkit::EncodableMap>();
        const std::string version =
            versionMap != nullptr ? textOr(*versionMap, contract::desktop::key::kVersion) : std::string();
        report_ = buildDiagnosticReport(shownError_, sessionState_, controller_.history(),
                                        facts != nullptr ? *facts : kNone, version);
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        error_ = failureText(failure);
    }
    busy_ = false;
    refresh();
}

Task<void> DiagnosticReportDialog::send() {
    busy_ = true;
    error_.reset();
    refresh();
    try {
        Task<std::int64_t> sending = controller_.server().sendDiagnostic(*report_);
        reportId_ = co_await std::move(sending);
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        error_ = failureText(failure);
    }
    busy_ = false;
    refresh();
}

void DiagnosticReportDialog::refresh() {
    before_->setVisible(!reportId_);
    sent_->setVisible(reportId_.has_value());
    if (reportId_) sentTitle_->setText(QStringLiteral("보고서 #%1 전송 완료").arg(*reportId_));

    const std::string& code = controller_.disposed() ? std::string() : controller_.server().code();
    serverCode_->setText(QStringLiteral("전송 시 등록 기기 코드 ") +
                         (code.empty() ? QStringLiteral("(서버 인증 필요)") : qtext(code)) +
                         QStringLiteral("와 연결됩니다. 관리자만 확인하며 30일 후 삭제됩니다."));

    summary_->setVisible(report_.has_value());
    if (report_) {
        const Json& r = *report_;
        resolution_->setText(QStringLiteral("해상도: ") + valueText(r, "displayWidth") + QStringLiteral(" × ") +
                             valueText(r, "displayHeight") + QStringLiteral(" · 배율 ") + valueText(r, "scalePercent") +
                             QStringLiteral("%"));
        video_->setText(QStringLiteral("영상: ") + valueText(r, "videoWidth") + QStringLiteral(" × ") +
                        valueText(r, "videoHeight") + QStringLiteral(" · 전송 목표 ") + valueText(r, "videoFps") +
                        QStringLiteral(" FPS"));
        const auto hz = r.find("displayHz");
        const bool noRate = hz == r.end() || (hz->is_number() && hz->get<double>() == 0);
        refreshRate_->setText(QStringLiteral("주사율: ") + (noRate
                                                                ? QStringLiteral("확인 불가")
                                                                : valueText(r, "displayHz") + QStringLiteral(" Hz")));
        const auto hdr = r.find("hdrActive");
        const bool hdrOn = hdr != r.end() && hdr->is_boolean() && hdr->get<bool>();
        hdr_->setText(QStringLiteral("HDR: ") + (hdrOn ? QStringLiteral("켜짐") : QStringLiteral("꺼짐")) +
                      QStringLiteral(" · GPU: ") + valueText(r, "gpu"));
        const auto app = r.find("appVersion");
        version_->setText(
            QStringLiteral("앱 버전: ") +
            qtext(diagnosticVersionText(app != r.end() && app->is_string() ? app->get<std::string>() : "")));
        const auto sessions = r.find("sessions");
        const std::size_t count = sessions != r.end() && sessions->is_array() ? sessions->size() : 0;
        sessions_->setText(QStringLiteral("세션 기록: %1건 (최대 200건)").arg(count));
        const auto message = r.find("errorMessage");
        const std::string text = message != r.end() && message->is_string() ? message->get<std::string>() : "";
        errorText_->setText(QStringLiteral("오류 내역: ") +
                            (text.empty() ? QStringLiteral("표시된 오류 없음") : qtext(text)));
        const QString json = reportText();
        if (json_->text() != json) json_->setText(json);
    }

    progress_->setVisible(busy_);
    failure_->setVisible(error_.has_value());
    failure_->setText(error_ ? qtext(*error_) : QString());

    close_->setText(reportId_ ? QStringLiteral("닫기") : QStringLiteral("취소"));
    close_->setEnabled(!busy_);
    main_->setVisible(!reportId_);
    main_->setText(report_ ? QStringLiteral("동의하고 서버로 전송")
                   : busy_ ? QStringLiteral("정보 확인 중…")
                           : QStringLiteral("다시 확인"));
    main_->setEnabled(!busy_);
}

DiagnosticReportButton::DiagnosticReportButton(LanController& controller, toolkit::BinaryMessenger& messenger,
                                               QWidget* parent)
    : QPushButton(QStringLiteral("오류 보고"), parent), controller_(controller), messenger_(messenger) {
    setObjectName(QStringLiteral("reportError"));
    setProperty("kind", QStringLiteral("text"));
    setCursor(Qt::PointingHandCursor);
    setAutoDefault(false);
    setIcon(themeIcon(IconKind::bug, QColor::fromRgba(ZeravTheme::kPrimary)));
    connect(this, &QPushButton::clicked, this,
            [this] { new DiagnosticReportDialog(overlayRoot(this), controller_, messenger_); });
}

}  // namespace app
