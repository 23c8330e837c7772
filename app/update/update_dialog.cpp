#include "app/update/update_dialog.hpp"

#include <cmath>

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/core/version.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/zerav_theme.hpp"
#include "app/update/update_controller.hpp"

namespace app {
namespace {

constexpr char kChecking[] = "확인 중…";

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QLabel* wrapped(const QString& name) {
    auto* label = new QLabel();
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

}  // namespace

VersionSummary::VersionSummary(const QString& current, const QString& latest, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("versionSummary"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* channel = new QLabel(QStringLiteral("RELEASE / STABLE"));
    channel->setObjectName(QStringLiteral("releaseChannel"));
    channel->setStyleSheet(QStringLiteral("font-size: 11px; font-weight: 600; letter-spacing: 1px; color: #83b9ff;"));
    column->addWidget(channel);
    current_ = new QLabel();
    current_->setObjectName(QStringLiteral("currentVersion"));
    current_->setStyleSheet(QStringLiteral("font-size: 14px;"));
    column->addWidget(current_);
    auto* divider = new QFrame();
    divider->setProperty("divider", true);
    column->addWidget(divider);
    latest_ = new QLabel();
    latest_->setObjectName(QStringLiteral("latestVersion"));
    latest_->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    column->addWidget(latest_);
    outer->addWidget(new ZeravPanel(content, QMargins(18, 14, 18, 14), true));
    set(current, latest);
}

void VersionSummary::set(const QString& current, const QString& latest) {
    const QString currentText = QStringLiteral("현재 버전: ") + current;
    const QString latestText = QStringLiteral("최신 버전: ") + latest;
    if (current_->text() != currentText) current_->setText(currentText);
    if (latest_->text() != latestText) latest_->setText(latestText);
}

QString VersionSummary::current() const { return current_->text(); }
QString VersionSummary::latest() const { return latest_->text(); }

QString updateCurrentVersionText(const UpdateController& controller) {
    const std::string& installed = controller.updater().installedVersion();
    return installed.empty() ? QString::fromUtf8(kChecking) : qtext(displayAppVersion(installed));
}

QString updateLatestVersionText(const UpdateController& controller) {
    if (controller.checking()) return QString::fromUtf8(kChecking);
    const auto& latest = controller.updater().latest();
    if (!controller.checkError() || latest) {
        return latest ? qtext(displayAppVersion(latest->version())) : QStringLiteral("공개 버전 없음");
    }
    return QStringLiteral("확인 실패");
}

UpdateCheckDialog::UpdateCheckDialog(QWidget* root, UpdateController& controller, bool manual)
    : OverlayDialog(root, {}, nullptr, false),
      controller_(controller),
      scope_([](const std::exception& failure) { qWarning("update dialog: %s", failure.what()); }) {
    setObjectName(QStringLiteral("updateDialog"));
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("updateContent"));
    content->setMaximumWidth(kContentWidth);
    content->setMinimumWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    titleRow->addWidget(new ZeravSectionHeading(themeIcon(IconKind::update, QColor::fromRgba(ZeravTheme::kPrimary)),
                                                QStringLiteral("ZERAV 업데이트"),
                                                QStringLiteral("설치된 앱과 최신 정식 버전을 확인합니다.")),
                        1);
    auto* minimize = minimize_ = new QToolButton();
    minimize->setObjectName(QStringLiteral("minimizeUpdate"));
    minimize->setToolTip(QStringLiteral("업데이트 창 최소화"));
    minimize->setIcon(themeIcon(IconKind::minus));
    minimize->setIconSize(QSize(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
    minimize->setCursor(Qt::PointingHandCursor);
    connect(minimize, &QToolButton::clicked, this, [this] { dismiss(); });
    titleRow->addWidget(minimize, 0, Qt::AlignTop);
    column->addLayout(titleRow);

    versions_ = new VersionSummary({}, {});
    column->addWidget(versions_);

    progress_ = new QProgressBar();
    progress_->setObjectName(QStringLiteral("updateProgress"));
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    column->addWidget(progress_);
    stateText_ = wrapped(QStringLiteral("updateStateText"));
    column->addWidget(stateText_);
    stateNote_ = wrapped(QStringLiteral("updateStateNote"));
    column->addWidget(stateNote_);
    stateDetail_ = wrapped(QStringLiteral("updateStateDetail"));
    stateDetail_->setProperty("secondary", true);
    column->addWidget(stateDetail_);
    error_ = wrapped(QStringLiteral("updateError"));
    error_->setProperty("error", true);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(error_);
    cleanup_ = wrapped(QStringLiteral("updateCleanup"));
    cleanup_->setProperty("secondary", true);
    column->addWidget(cleanup_);
    column->addStretch(1);
    panel()->layout()->addWidget(new FittingScrollArea(content));

    skip_ = makeButton(QStringLiteral("해당 버전 건너뛰기"), "text", QStringLiteral("updateSkip"));
    connect(skip_, &QPushButton::clicked, this, [this] { scope_.start(skip()); });
    addAction(skip_);
    close_ = makeButton(QStringLiteral("닫기"), "text", QStringLiteral("updateClose"));
    connect(close_, &QPushButton::clicked, this, [this] { dismiss(); });
    addAction(close_);
    install_ = makeButton(QStringLiteral("설치"), "filled", QStringLiteral("updateInstall"));
    // The installation outlives the dialog: minimising it never stops a download.
    connect(install_, &QPushButton::clicked, this, [this] { controller_.startInstall(); });
    addAction(install_);
    recheck_ = makeButton(QStringLiteral("다시 확인"), "filled", QStringLiteral("updateRecheck"));
    connect(recheck_, &QPushButton::clicked, this, [this] { scope_.start(controller_.check(true)); });
    addAction(recheck_);

    subscription_ = controller.subscribe([this] { refresh(); });
    refresh();
    if (manual) {
        QMetaObject::invokeMethod(
            this,
            [this] {
                if (!dismissed()) scope_.start(controller_.check(true));
            },
            Qt::QueuedConnection);
    }
}

UpdateCheckDialog::~UpdateCheckDialog() = default;

Task<void> UpdateCheckDialog::skip() {
    if (skipping_) co_return;
    skipping_ = true;
    ownError_.reset();
    refresh();
    try {
        Task<void> skipping = controller_.skip();
        co_await std::move(skipping);
        skipping_ = false;
        dismiss();
        co_return;
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        ownError_ = failureText(failure);
    }
    skipping_ = false;
    refresh();
}

void UpdateCheckDialog::refresh() {
    if (dismissed()) return;
    const UpdatePhase phase = controller_.phase();
    const bool working = phase == UpdatePhase::downloading || phase == UpdatePhase::applying;
    const bool restarting = working && controller_.restarting();
    const bool checking = controller_.checking();
    const auto& release = controller_.release();
    const bool offered = release.has_value();
    AppUpdater& updater = controller_.updater();

    versions_->set(updateCurrentVersionText(controller_), updateLatestVersionText(controller_));

    // The error line: the install error, else the check error, else the
    // dialog's own (a failed skip).
    std::optional<std::string> shownError = controller_.installError();
    if (!shownError) shownError = controller_.checkError();
    if (!shownError) shownError = ownError_;

    QString text;
    QString note;
    QString detail;
    bool bar = false;
    if (working) {
        bar = true;
        if (phase == UpdatePhase::downloading) {
            progress_->setRange(0, 1000);
            progress_->setValue(static_cast<int>(std::lround(std::clamp(controller_.progress(), 0.0, 1.0) * 1000)));
            text = QStringLiteral("업데이트 다운로드 · %1%")
                       .arg(static_cast<long long>(std::lround(std::clamp(controller_.progress(), 0.0, 1.0) * 100)));
        } else {
            progress_->setRange(0, 0);
            text =
                restarting ? QString::fromUtf8(kRestartNoticeText) : QStringLiteral("업데이트 검증 및 재실행 준비 중…");
        }
        // Once the installer runs the program is about to quit: nothing is
        // left to minimise or to follow from the top bar.
        if (!restarting)
            note =
                QStringLiteral("창을 최소화해도 업데이트는 계속됩니다. 상단 버튼에서 진행 상태를 확인할 수 있습니다.");
    } else if (checking) {
        bar = true;
        progress_->setRange(0, 0);
        text = QStringLiteral("최신 버전을 확인하고 있습니다.");
    } else if (offered) {
        text = QStringLiteral("새 버전 ") + qtext(release->version()) + QStringLiteral("을 설치할 수 있습니다.");
        note = QStringLiteral("다운로드가 끝나면 업데이트를 적용하고 ZERAV를 자동으로 다시 실행합니다.");
        detail = QStringLiteral(
            "설치 위치·바로가기·기기 코드·설정은 유지됩니다. 이전 설치파일은 재실행 후 자동으로 정리합니다.");
    } else if (!shownError) {
        const auto& latest = updater.latest();
        if (!latest) {
            text = QStringLiteral("서버에 공개된 버전 정보가 없습니다.");
        } else if (latest->build() == updater.installedBuild()) {
            text = QStringLiteral("최신 버전을 사용 중입니다.");
        } else {
            text = QStringLiteral("공개 최신 버전보다 새로운 빌드를 사용 중입니다.");
        }
    }
    progress_->setVisible(bar);
    stateText_->setText(text);
    stateText_->setVisible(!text.isEmpty());
    stateNote_->setText(note);
    stateNote_->setVisible(!note.isEmpty());
    stateDetail_->setText(detail);
    stateDetail_->setVisible(!detail.isEmpty());
    error_->setText(shownError ? qtext(*shownError) : QString());
    error_->setVisible(shownError.has_value());
    const auto& warning = updater.cleanupWarning();
    cleanup_->setText(warning ? qtext(*warning) : QString());
    cleanup_->setVisible(warning.has_value());

    skip_->setVisible(offered && !working);
    skip_->setEnabled(!checking && !skipping_);
    close_->setText(working ? QStringLiteral("최소화") : offered ? QStringLiteral("취소") : QStringLiteral("닫기"));
    close_->setVisible(!restarting);
    minimize_->setVisible(!restarting);
    install_->setVisible(offered && !working);
    install_->setText(phase == UpdatePhase::failed ? QStringLiteral("다시 시도") : QStringLiteral("설치"));
    install_->setEnabled(!checking && !skipping_);
    recheck_->setVisible(!offered && controller_.checkError().has_value());
    recheck_->setEnabled(!checking);
}

}  // namespace app
