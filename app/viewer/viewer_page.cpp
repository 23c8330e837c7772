#include "app/viewer/viewer_page.hpp"

#include <QAction>
#include <QApplication>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include <utility>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/home/device_tile.hpp"
#include "app/server/diagnostic_report.hpp"
#include "app/session/lan_controller.hpp"
#include "app/stores/device_library.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "app/viewer/password_panel.hpp"
#include "app/viewer/quality_controls.hpp"
#include "app/viewer/remote_text_composer.hpp"
#include "app/viewer/system_actions.hpp"
#include "app/viewer/toolbar_icons.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

Task<void> commandStep(LanController& controller, std::string method, EncodableMap arguments = {}) {
    Task<bool> sending = controller.command(std::move(method), std::move(arguments));
    co_await std::move(sending);
}

Task<void> saveSettingsStep(LanController& controller, Json settings) {
    Task<bool> saving = controller.saveSettings(std::move(settings));
    co_await std::move(saving);
}

Task<void> rememberStep(LanController& controller, std::string identity, Json display) {
    LanController::LibraryEdit edit = [identity, display](DeviceLibrary& library) {
        return library.saveDisplay(identity, display);
    };
    Task<bool> editing = controller.editLibrary(std::move(edit));
    co_await std::move(editing);
}

std::optional<double> numberIf(const EncodableMap& status, std::string_view key) {
    const EncodableValue* value = field(status, key);
    if (value == nullptr) return std::nullopt;
    if (value->is<double>()) return value->get<double>();
    if (value->is<std::int32_t>() || value->is<std::int64_t>()) return static_cast<double>(value->long_value());
    return std::nullopt;
}

bool settingOn(const Json& settings, const char* key) {
    const auto found = settings.find(key);
    return found != settings.end() && found->is_boolean() && found->get<bool>();
}

bool displayFlag(const Json& display, const char* key) { return settingOn(display, key); }

int displayNumber(const Json& display, const char* key, int fallback) {
    const auto found = display.find(key);
    return found != display.end() && found->is_number_integer() ? found->get<int>() : fallback;
}

// A narrow window: the toolbar's text buttons give up the theme's extra
// width, down to their text, before the status line has to.
void letShrink(QPushButton* button) {
    button->setSizePolicy(QSizePolicy::Preferred, button->sizePolicy().verticalPolicy());
}
void shrinkToText(QPushButton* button) {
    // The theme's padding (16 each side) and border.
    const int width = button->fontMetrics().horizontalAdvance(button->text()) + 2 * 16 + 2;
    if (button->minimumWidth() != width) button->setMinimumWidth(width);
}

// The status text in the status line's room: one line when it holds it,
// else two lines broken between words (after the first " · " when both parts
// hold it, as "제어 중 ·" over what the person is to do), which the
// toolbar's height leaves room for; else one line cut with an ellipsis.
QString fitStatusText(const QString& text, const QFontMetrics& metrics, int width, bool twoLines) {
    const auto fits = [&](const QString& part) { return metrics.horizontalAdvance(part) <= width; };
    if (fits(text)) return text;
    if (twoLines) {
        const qsizetype separator = text.indexOf(QStringLiteral(" · "));
        if (separator > 0) {
            const QString first = text.left(separator + 2);
            const QString rest = text.mid(separator + 3);
            if (fits(first) && fits(rest)) return first + QLatin1Char('\n') + rest;
        }
        // The longest first line that holds, when the rest holds too.
        for (qsizetype at = text.lastIndexOf(QLatin1Char(' ')); at > 0;
             at = text.lastIndexOf(QLatin1Char(' '), at - 1)) {
            const QString first = text.left(at);
            if (!fits(first)) continue;
            const QString rest = text.mid(at + 1);
            if (fits(rest)) return first + QLatin1Char('\n') + rest;
            break;
        }
    }
    return metrics.elidedText(text, Qt::ElideRight, width);
}

QAction* checkedItem(QMenu* menu, const QString& text, const QString& value) {
    QAction* action = menu->addAction(text);
    action->setObjectName(value);
    action->setData(value);
    action->setCheckable(true);
    return action;
}

}  // namespace

ViewerPage::ViewerPage(LanController& controller, ViewerServices services, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      services_(services),
      lan_(*services.messenger, kLanChannel),
      scope_([](const std::exception& failure) { qWarning("viewer screen: %s", failure.what()); }) {
    setObjectName(QStringLiteral("viewerPage"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget();
    bar_ = bar;
    bar->setObjectName(QStringLiteral("viewerBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    // The keyboard focus is a frame in the accent colour around the whole
    // control; the icon buttons keep their size (a border in place of a
    // pixel of padding).
    bar->setStyleSheet(QStringLiteral("QWidget#viewerBar { border-bottom: 1px solid #393939; }"
                                      "QWidget#viewerBar QToolButton { border: 1px solid transparent; padding: 5px; }"
                                      "QWidget#viewerBar QPushButton[kind=\"text\"] { border: 1px solid transparent; "
                                      "padding: 0 11px; }"
                                      "QWidget#viewerBar QToolButton:focus, QWidget#viewerBar QPushButton:focus "
                                      "{ border: 1px solid %1; outline: none; }")
                           .arg(QColor::fromRgba(ZeravTheme::kPrimary).name()));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(14, 6, 10, 6);
    row->setSpacing(10);
    auto* icon = new QLabel();
    icon->setPixmap(themeIcon(IconKind::display).pixmap(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
    row->addWidget(icon);
    peerCode_ = new QLabel();
    peerCode_->setObjectName(QStringLiteral("viewerPeerCode"));
    peerCode_->setFont(ZeravTheme::monospaceFont(15));
    peerCode_->setStyleSheet(
        QStringLiteral("font-family: \"%1\"; font-size: 15px;").arg(QString::fromLatin1(ZeravTheme::kMonospaceFamily)));
    row->addWidget(peerCode_);
    status_ = new QLabel();
    status_->setObjectName(QStringLiteral("inputArmedStatus"));
    status_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row->addWidget(status_, 1);

    // The quality group's change callback is the screen's quality change.
    quality_ = new QualityControls(controller_, *services_.clock,
                                   [this](int preset, int fps) { scope_.start(changeQuality(preset, fps)); });
    row->addWidget(quality_);
    systemActions_ = new SystemActions(controller_);
    row->addWidget(systemActions_);

    displayButton_ = toolbarButton(ToolbarIcon::display, QStringLiteral("화면 표시"), QStringLiteral("viewerDisplay"));
    displayMenu_ = new QMenu(displayButton_);
    displayMenu_->setObjectName(QStringLiteral("viewerDisplayMenu"));
    displayMenu_->setToolTipsVisible(true);
    ZeravTheme::stylePopup(displayMenu_);
    displayActions_["interpolation"] =
        checkedItem(displayMenu_, QStringLiteral("움직임 기반 프레임 보간"), QStringLiteral("interpolation"));
    displayActions_["interpolation"]->setToolTip(QStringLiteral(
        "수신 간격에 맞춰 움직임을 추정합니다. 원본이 충분하면 추가하지 않고, 적체·장면 전환에서는 원본을 "
        "우선합니다."));
    displayActions_["performance"] =
        checkedItem(displayMenu_, QStringLiteral("FPS · 지연 표시"), QStringLiteral("performance"));
    displayActions_["cursor"] = checkedItem(displayMenu_, QStringLiteral("원격 커서 표시"), QStringLiteral("cursor"));
    displayActions_["upscale"] = checkedItem(displayMenu_, QStringLiteral("작은 화면 확대"), QStringLiteral("upscale"));
    displayActions_["smooth"] =
        checkedItem(displayMenu_, QStringLiteral("부드러운 확대·축소"), QStringLiteral("smooth"));
    connect(displayMenu_, &QMenu::triggered, this,
            [this](QAction* action) { displayChoice(action->data().toString()); });
    attachMenu(displayButton_, displayMenu_);
    row->addWidget(displayButton_);

    clipboardButton_ =
        toolbarButton(ToolbarIcon::clipboard, QStringLiteral("텍스트 클립보드"), QStringLiteral("viewerClipboard"));
    clipboardMenu_ = new QMenu(clipboardButton_);
    clipboardMenu_->setObjectName(QStringLiteral("viewerClipboardMenu"));
    ZeravTheme::stylePopup(clipboardMenu_);
    clipboardActions_["sendClipboard"] =
        checkedItem(clipboardMenu_, QStringLiteral("이 PC의 텍스트 보내기"), QStringLiteral("sendClipboard"));
    clipboardActions_["receiveClipboard"] =
        checkedItem(clipboardMenu_, QStringLiteral("상대 PC의 텍스트 받기"), QStringLiteral("receiveClipboard"));
    connect(clipboardMenu_, &QMenu::triggered, this,
            [this](QAction* action) { flipSetting(action->data().toString().toLatin1().constData()); });
    attachMenu(clipboardButton_, clipboardMenu_);
    row->addWidget(clipboardButton_);

    reportButton_ = new DiagnosticReportButton(controller_, *services_.messenger);
    row->addWidget(reportButton_);

    requestControl_ = makeButton(QStringLiteral("제어 요청"), "outlined", QStringLiteral("requestControl"));
    connect(requestControl_, &QPushButton::clicked, this,
            [this] { scope_.start(commandStep(controller_, contract::lan::method::kRequestControl)); });
    row->addWidget(requestControl_);
    armButton_ = makeButton(QStringLiteral("입력 재개"), "outlined", QStringLiteral("armInput"));
    connect(armButton_, &QPushButton::clicked, this, [this] {
        if (controller_.inputArmed()) {
            scope_.start(pause());
        } else {
            scope_.start(armInput(controller_.controlGeneration()));
        }
    });
    row->addWidget(armButton_);
    composerButton_ = makeButton(QStringLiteral("문자 입력"), "outlined", QStringLiteral("openTextComposer"));
    connect(composerButton_, &QPushButton::clicked, this, [this] { scope_.start(openTextComposer()); });
    row->addWidget(composerButton_);
    fullscreen_ =
        toolbarButton(ToolbarIcon::fullscreen, QStringLiteral("전체화면"), QStringLiteral("toggleFullscreen"));
    connect(fullscreen_, &QToolButton::clicked, this, [this] {
        scope_.start(fullscreen(!boolOr(controller_.status(), contract::lan::key::kFullscreen, false)));
    });
    row->addWidget(fullscreen_);
    stop_ = makeButton(QStringLiteral("연결 종료"), "outlined", QStringLiteral("stopLan"));
    connect(stop_, &QPushButton::clicked, this,
            [this] { scope_.start(commandStep(controller_, contract::lan::method::kStop)); });
    row->addWidget(stop_);
    for (QPushButton* button : {requestControl_, armButton_, composerButton_, stop_}) letShrink(button);
    column->addWidget(bar);

    composerSlot_ = new QVBoxLayout();
    composerSlot_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(composerSlot_);

    area_ = new QWidget();
    area_->setObjectName(QStringLiteral("viewerArea"));
    area_->setAttribute(Qt::WA_StyledBackground, true);
    area_->setStyleSheet(QStringLiteral("QWidget#viewerArea { background: #000000; }"));
    areaLayout_ = new QVBoxLayout(area_);
    areaLayout_->setContentsMargins(0, 0, 0, 0);
    areaLayout_->setSpacing(0);
    column->addWidget(area_, 1);

    statusWhole_ = new QLabel(area_);
    statusWhole_->setObjectName(QStringLiteral("inputArmedStatusWhole"));
    statusWhole_->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    statusWhole_->setWordWrap(true);
    statusWhole_->hide();
    status_->installEventFilter(this);
    area_->installEventFilter(this);

    render();
}

ViewerPage::~ViewerPage() { scope_.cancelAll(); }

Json ViewerPage::display() const {
    if (display_) return *display_;
    return controller_.library().display("");
}

void ViewerPage::refresh() {
    statusChanged();
    render();
}

void ViewerPage::render() {
    const EncodableMap& status = controller_.status();
    const Json& settings = controller_.library().settings();
    const QString peer = displayDeviceCode(QString::fromStdString(textOr(status, contract::lan::key::kPeerCode)));
    const QString peerElided = peerCode_->fontMetrics().elidedText(peer, Qt::ElideRight, 320);
    if (peerCode_->text() != peerElided) peerCode_->setText(peerElided);
    const ViewerStatusLine line = statusLine();
    showStatusLine(line);

    // Toolbar.
    const bool active = controller_.activeViewer();
    const std::int64_t generation = controller_.controlGeneration();
    const bool granted = controller_.hasGrant(generation);
    const bool armed = controller_.inputArmed();
    const bool busy = controller_.busy();
    const bool composerOpen = composerGeneration_.has_value();
    const Json shown = display();
    // The toolbar control with the keyboard focus before its command may
    // disable it.
    QWidget* const focused = QApplication::focusWidget();
    const bool barFocused = focused != nullptr && bar_->isAncestorOf(focused);
    // A control is owed the focus only while the focus waits for it on the
    // page. Once the person moved it on (a click, Tab, the composer's field)
    // the control gets nothing back, and the next one disabled by its
    // command lends it in turn; "제어 요청", which stays disabled until it
    // is hidden by the grant, would else keep the lend for good.
    if (focusLent_ && window()->focusWidget() != this) focusLent_ = nullptr;
    quality_->setVisible(active);
    quality_->refresh();
    systemActions_->setVisible(active && granted && boolOr(status, contract::lan::key::kSystemKeysAvailable, false));
    systemActions_->refresh();
    displayButton_->setVisible(active);
    displayActions_["interpolation"]->setChecked(settingOn(settings, "frameInterpolation"));
    displayActions_["performance"]->setChecked(settingOn(settings, "showPerformance"));
    displayActions_["cursor"]->setChecked(settingOn(settings, "showRemoteCursor"));
    displayActions_["upscale"]->setChecked(displayFlag(shown, "upscale"));
    displayActions_["smooth"]->setChecked(displayFlag(shown, "smooth"));
    const bool clipboardGranted = boolOr(status, contract::lan::key::kClipboardGranted, false);
    clipboardButton_->setVisible(active);
    clipboardButton_->setEnabled(clipboardGranted && !busy);
    clipboardButton_->setToolTip(clipboardGranted ? QStringLiteral("텍스트 클립보드")
                                                  : QStringLiteral("상대 PC에서 클립보드 권한을 허용하지 않았습니다"));
    clipboardActions_["sendClipboard"]->setChecked(settingOn(settings, "sendClipboard"));
    clipboardActions_["receiveClipboard"]->setChecked(settingOn(settings, "receiveClipboard"));
    reportButton_->setVisible(line.reportable || !textOr(status, contract::lan::key::kQualityError).empty());
    requestControl_->setVisible(active && !granted);
    requestControl_->setEnabled(!busy && boolOr(status, contract::lan::key::kCanRequestControl, false));
    armButton_->setVisible(granted);
    armButton_->setText(armed ? QStringLiteral("입력 일시정지") : QStringLiteral("입력 재개"));
    composerButton_->setVisible(granted);
    composerButton_->setEnabled(!busy && !composerOpen);
    const bool isFullscreen = boolOr(status, contract::lan::key::kFullscreen, false);
    fullscreen_->setToolTip(isFullscreen ? QStringLiteral("전체화면 해제") : QStringLiteral("전체화면"));
    fullscreen_->setIcon(toolbarIcon(isFullscreen ? ToolbarIcon::fullscreenExit : ToolbarIcon::fullscreen));
    armButton_->setEnabled(!busy && !composerOpen);
    fullscreen_->setEnabled(!busy);
    stop_->setEnabled(!busy);
    // A running command disables the toolbar's controls, and Qt then moves
    // the keyboard focus on to the next control that is still enabled, where
    // a Space would act on what nobody chose. The focus waits on the page
    // instead, and the control takes it back once enabled again, so Space on
    // it pauses and resumes input, or enters and leaves full screen, in turn.
    if (barFocused && !focused->isEnabled() && !focusLent_) {
        focusLent_ = focused;
        const QWidget* now = QApplication::focusWidget();
        if (now == nullptr || bar_->isAncestorOf(now)) setFocus(Qt::OtherFocusReason);
    }
    // A control hidden with the focus ("입력 일시정지" once control is taken
    // back) hands it on to the next control as well: it waits on the page.
    if (barFocused && !focused->isVisibleTo(this)) {
        const QWidget* now = QApplication::focusWidget();
        if (now == nullptr || bar_->isAncestorOf(now)) setFocus(Qt::OtherFocusReason);
    }
    // Gone from the toolbar (the grant hides "제어 요청"): the focus stays
    // on the page rather than coming back to it when it shows again later.
    if (focusLent_ && !focusLent_->isVisibleTo(this)) focusLent_ = nullptr;
    if (focusLent_ && focusLent_->isEnabled()) {
        QWidget* lent = std::exchange(focusLent_, nullptr);
        const QWidget* now = QApplication::focusWidget();
        if (lent->isVisibleTo(this) &&
            (now == nullptr || (isAncestorOf(now) && qobject_cast<const QLineEdit*>(now) == nullptr)))
            lent->setFocus(Qt::OtherFocusReason);
    }
    for (QPushButton* button : {requestControl_, armButton_, composerButton_, stop_}) shrinkToText(button);

    // The composer, open until its text is sent or discarded: when control
    // ends its draft stays, and it sends under the generation granted next.
    if (composer_ && !composerOpen) {
        // Its field had the focus: it waits on the page, not on the next
        // toolbar control, where a Space would act on what nobody chose.
        if (composer_->isAncestorOf(QApplication::focusWidget())) setFocus(Qt::OtherFocusReason);
        composer_->retire();
        composer_->deleteLater();
        composer_ = nullptr;
    }
    if (composerOpen && !composer_) {
        RemoteTextComposer::Send send = [this](QString text) {
            return sendText(composerGeneration_.value_or(0), std::move(text));
        };
        composer_ = new RemoteTextComposer(std::move(send), [this] { closeComposer(); });
        composerSlot_->addWidget(composer_);
        composer_->draft()->setFocus(Qt::OtherFocusReason);
    }
    if (composer_) composer_->setControl(controller_.hasGrant(*composerGeneration_));
    placeStatusWhole();

    refreshMainArea();
    scheduleInitialArm();
}

ViewerStatusLine ViewerPage::statusLine() const {
    ViewerStatusLine line = viewerStatusLine(controller_, composerGeneration_.has_value());
    // The sent-text notice takes the status line for its moment, unless an
    // error is to be read there: over the video it would hide the remote
    // screen where the text is to be checked.
    if (notice_shown_ && !line.error) line = {.text = QString::fromUtf8(composer_text::kNotice), .notice = true};
    return line;
}

void ViewerPage::showStatusLine(const ViewerStatusLine& line) {
    // However narrow the window, the status shows its first words.
    const int statusMinimum = status_->fontMetrics().horizontalAdvance(QStringLiteral("입력 일시중지 …"));
    if (status_->minimumWidth() != statusMinimum) status_->setMinimumWidth(statusMinimum);
    const QFontMetrics metrics = status_->fontMetrics();
    const QString fitted = fitStatusText(line.text, metrics, std::max(60, status_->width()),
                                         status_->height() >= 2 * metrics.lineSpacing());
    if (status_->text() != fitted) status_->setText(fitted);
    if (status_->toolTip() != line.text) status_->setToolTip(line.text);
    const bool alert = line.error || line.warning;
    const QString colour = alert ? QColor::fromRgba(kViewerErrorColour).name() : QStringLiteral("#e6e6e6");
    const QString style = alert ? QStringLiteral("color: %1;").arg(colour) : QString();
    // The theme colours a label by its "error" property: set before the
    // style, and the label styled again when it changes, so that a text that
    // follows an error is not drawn in the error's colour.
    if (status_->property("error").toBool() != alert) {
        status_->setProperty("error", alert);
        status_->style()->unpolish(status_);
        status_->style()->polish(status_);
        status_->update();
    }
    if (status_->styleSheet() != style) status_->setStyleSheet(style);
    // A text cut in the toolbar is read whole over the top of the video; it
    // neither moves nor shrinks the video, and the pointer goes through it.
    const bool cut = QString(fitted).replace(QLatin1Char('\n'), QLatin1Char(' ')) != line.text && !line.notice;
    if (cut) {
        const QString wholeStyle = QStringLiteral(
                                       "QLabel#inputArmedStatusWhole { color: %1; background: rgba(0, 0, 0, "
                                       "200); border-radius: 6px; padding: 6px 10px; }")
                                       .arg(colour);
        if (statusWhole_->styleSheet() != wholeStyle) statusWhole_->setStyleSheet(wholeStyle);
        if (statusWhole_->text() != line.text) statusWhole_->setText(line.text);
    }
    statusCut_ = cut;
    placeStatusWhole();
}

void ViewerPage::placeStatusWhole() {
    if (statusCut_) {
        const int top = 10;
        const int widest = std::max(120, area_->width() - 28);
        statusWhole_->setFixedWidth(
            std::min(widest, statusWhole_->fontMetrics().horizontalAdvance(statusWhole_->text()) + 24));
        statusWhole_->setFixedHeight(statusWhole_->heightForWidth(statusWhole_->width()));
        statusWhole_->move(14, top);
        statusWhole_->raise();
    }
    statusWhole_->setVisible(statusCut_);
}

bool ViewerPage::eventFilter(QObject* watched, QEvent* event) {
    // The toolbar's room for the status, or the video area, changed size.
    if (event->type() == QEvent::Resize && (watched == status_ || watched == area_) && !controller_.disposed())
        showStatusLine(statusLine());
    return QWidget::eventFilter(watched, event);
}

void ViewerPage::refreshMainArea() {
    const EncodableMap& status = controller_.status();
    const Json& settings = controller_.library().settings();
    const bool passwordShown =
        controller_.phase() == "awaiting_consent" && boolOr(status, contract::lan::key::kPasswordAvailable, false);
    if (passwordShown) {
        if (viewport_) {
            viewport_->configure({});
            viewport_->hide();
            viewport_->deleteLater();
            viewport_ = nullptr;
        }
        const std::string request = textOr(status, contract::lan::key::kRequestId);
        if (password_ && passwordRequest_ != request) {
            password_->hide();
            password_->deleteLater();
            password_ = nullptr;
        }
        if (!password_) {
            passwordRequest_ = request;
            password_ = new PasswordPanel(controller_);
            areaLayout_->addWidget(password_);
        }
        password_->refresh();
        return;
    }
    if (password_) {
        password_->hide();
        password_->deleteLater();
        password_ = nullptr;
    }
    if (!viewport_) {
        viewport_ = new RemoteViewport(services_, area_);
        areaLayout_->addWidget(viewport_);
    }
    const bool active = controller_.activeViewer();
    const std::int64_t generation = controller_.controlGeneration();
    const bool armed = controller_.inputArmed();
    const bool granted = controller_.hasGrant(generation);
    const Json shown = display();
    RemoteViewportConfig config;
    const std::int64_t videoWidth = integerOr(status, contract::lan::key::kVideoWidth, 0);
    const std::int64_t videoHeight = integerOr(status, contract::lan::key::kVideoHeight, 0);
    const EncodableValue* texture = field(status, contract::lan::key::kTextureId);
    if (active && videoWidth > 0 && videoHeight > 0 && texture != nullptr &&
        (texture->is<std::int32_t>() || texture->is<std::int64_t>())) {
        config.texture = texture->long_value();
    }
    config.videoWidth = static_cast<double>(videoWidth);
    config.videoHeight = static_cast<double>(videoHeight);
    config.viewportChanged = [this](const RemoteViewportGeometry& geometry) { viewportChanged(geometry); };
    if (armed) config.trackpad = [this, generation](QPointF delta) { trackpadScroll(generation, delta); };
    if (granted && !composerGeneration_ && !controller_.busy()) {
        config.tap = [this, generation] { scope_.start(armInput(generation)); };
    }
    config.smooth = displayFlag(shown, "smooth");
    config.upscale = displayFlag(shown, "upscale");
    config.showCursor = active && boolOr(status, contract::lan::key::kCursorAvailable, false) &&
                        settingOn(settings, "showRemoteCursor");
    config.showPerformance = active && settingOn(settings, "showPerformance");
    const bool interpolation = settingOn(settings, "frameInterpolation");
    config.performance.displayedFps = numberIf(status, contract::lan::key::kDisplayFps);
    config.performance.receiveDisplayMs = numberIf(status, contract::lan::key::kReceiveDisplayMs);
    if (interpolation) config.performance.sourceFps = numberIf(status, contract::lan::key::kSourceFps);
    config.performance.targetFps =
        numberIf(status, interpolation ? contract::lan::key::kPresentationTargetFps : contract::lan::key::kVideoFps);
    config.performance.interpolating = interpolation;
    viewport_->configure(std::move(config));
}

void ViewerPage::statusChanged() {
    if (controller_.disposed()) return;
    const EncodableMap& status = controller_.status();
    const std::string qualityError = textOr(status, contract::lan::key::kQualityError);
    if (pendingQuality_ && controller_.activeViewer() && !boolOr(status, contract::lan::key::kQualityPending, false) &&
        integerOr(status, contract::lan::key::kVideoPreset, 0) == pendingQuality_->first &&
        integerOr(status, contract::lan::key::kVideoFps, 0) == pendingQuality_->second && qualityError.empty()) {
        Json next = display();
        next["preset"] = pendingQuality_->first;
        next["fps"] = pendingQuality_->second;
        display_ = std::move(next);
        pendingQuality_.reset();
        rememberDisplay();
    } else if (!qualityError.empty()) {
        pendingQuality_.reset();
    }
    if (composerGeneration_ && !controller_.hasGrant(*composerGeneration_)) {
        // Control ended with the composer open: its draft waits there. A new
        // grant goes to the composer, which holds the input as before.
        const std::int64_t now = controller_.controlGeneration();
        if (controller_.hasGrant(now)) {
            composerGeneration_ = now;
            armedGenerations_.insert(now);
        }
        notice_shown_ = false;
        render();
    }
    scheduleInitialArm();
}

void ViewerPage::scheduleInitialArm() {
    if (armCheckScheduled_) return;
    armCheckScheduled_ = true;
    afterNextFrame(services_, this, [this] {
        armCheckScheduled_ = false;
        initialArmCheck();
    });
}

void ViewerPage::initialArmCheck() {
    if (controller_.disposed()) return;
    const EncodableMap& status = controller_.status();
    const bool active = controller_.activeViewer();
    const bool busy = controller_.busy();
    if (active && !display_) {
        peerIdentity_ = textOr(status, contract::lan::key::kPeerIdentity);
        display_ = controller_.library().display(peerIdentity_);
        render();
    }
    if (active && !busy && !qualityApplied_) {
        qualityApplied_ = true;
        const Json shown = display();
        const int preset = displayNumber(shown, "preset", 720);
        const int fps = displayNumber(shown, "fps", 30);
        if (boolOr(status, contract::lan::key::kQualityAvailable, false) &&
            (integerOr(status, contract::lan::key::kVideoPreset, 0) != preset ||
             integerOr(status, contract::lan::key::kVideoFps, 0) != fps)) {
            scope_.start(changeQuality(preset, fps));
            return;
        }
    }
    if (!fullscreenApplied_ && active && !busy && displayFlag(display(), "fullscreen")) {
        fullscreenApplied_ = true;
        if (!boolOr(status, contract::lan::key::kFullscreen, false)) {
            scope_.start(commandStep(controller_, contract::lan::method::kSetFullscreen,
                                     EncodableMap{{contract::lan::key::kEnabled, true}}));
            return;
        }
    }
    if (!settingOn(controller_.library().settings(), "autoInput")) return;
    const std::int64_t generation = controller_.controlGeneration();
    if (!viewportVisible_ || !controller_.hasGrant(generation) || busy || composerGeneration_ ||
        armedGenerations_.contains(generation)) {
        return;
    }
    armedGenerations_.insert(generation);
    // Unasked: a refusal (the window not in front yet, a key held) leaves
    // input paused, which the status line says, for a click on the video.
    if (!controller_.inputArmed()) scope_.start(armInput(generation, false));
}

Task<void> ViewerPage::armInput(std::int64_t generation, bool report) {
    if (!viewportVisible_ || !controller_.hasGrant(generation) || composerGeneration_) co_return;
    Task<bool> arming = controller_.command(
        contract::lan::method::kArmInput,
        EncodableMap{{contract::lan::key::kEnabled, true},
                     {contract::lan::key::kGeneration, EncodableValue(static_cast<long long>(generation))}},
        report);
    co_await std::move(arming);
}

Task<void> ViewerPage::pause() {
    Task<bool> pausing =
        controller_.command(contract::lan::method::kArmInput, EncodableMap{{contract::lan::key::kEnabled, false}});
    co_await std::move(pausing);
}

Task<void> ViewerPage::changeQuality(int preset, int fps) {
    pendingQuality_ = std::make_pair(preset, fps);
    Task<bool> sending = controller_.command(
        contract::lan::method::kSetQuality,
        EncodableMap{{contract::lan::key::kRequestId, textOr(controller_.status(), contract::lan::key::kRequestId)},
                     {contract::lan::key::kPreset, preset},
                     {contract::lan::key::kFps, fps}});
    const bool accepted = co_await std::move(sending);
    if (!accepted) pendingQuality_.reset();
    statusChanged();
}

void ViewerPage::rememberDisplay() {
    if (!isDeviceIdentity(peerIdentity_)) return;
    scope_.start(rememberStep(controller_, peerIdentity_, display()));
}

Task<void> ViewerPage::fullscreen(bool enabled) {
    Task<bool> sending = controller_.command(contract::lan::method::kSetFullscreen,
                                             EncodableMap{{contract::lan::key::kEnabled, enabled}});
    if (!co_await std::move(sending)) co_return;
    Json next = display();
    next["fullscreen"] = enabled;
    display_ = std::move(next);
    rememberDisplay();
}

void ViewerPage::flipSetting(const char* key) {
    Json settings = controller_.library().settings();
    settings[key] = !settingOn(settings, key);
    scope_.start(saveSettingsStep(controller_, std::move(settings)));
}

void ViewerPage::displayChoice(const QString& value) {
    if (value == QLatin1String("interpolation")) return flipSetting("frameInterpolation");
    if (value == QLatin1String("performance")) return flipSetting("showPerformance");
    if (value == QLatin1String("cursor")) return flipSetting("showRemoteCursor");
    const std::string key = value.toStdString();
    Json next = display();
    next[key] = !displayFlag(next, key.c_str());
    display_ = std::move(next);
    render();
    rememberDisplay();
}

void ViewerPage::viewportChanged(const RemoteViewportGeometry& geometry) {
    const std::uint64_t serial = ++viewportSerial_;
    if (!geometry.visible) viewportVisible_ = false;
    scope_.start(viewportStep(geometry, serial));
}

Task<void> ViewerPage::viewportStep(RemoteViewportGeometry geometry, std::uint64_t serial) {
    std::exception_ptr failure;
    try {
        Task<EncodableValue> reporting = lan_.invoke(contract::lan::method::kViewport, geometry.toMessage());
        co_await std::move(reporting);
    } catch (...) {
        failure = std::current_exception();
    }
    if (serial != viewportSerial_) co_return;
    if (!failure) {
        viewportVisible_ = geometry.visible;
        scheduleInitialArm();
        co_return;
    }
    handleFailure(failure, [this](const std::exception& error) {
        viewportVisible_ = false;
        controller_.reportError(error);
    });
}

void ViewerPage::trackpadScroll(std::int64_t generation, QPointF delta) {
    if (!controller_.inputArmed() || !controller_.hasGrant(generation)) return;
    scope_.start(trackpadStep(generation, delta));
}

Task<void> ViewerPage::trackpadStep(std::int64_t generation, QPointF delta) {
    std::exception_ptr failure;
    try {
        Task<EncodableValue> scrolling = lan_.invoke(
            contract::lan::method::kTrackpadScroll,
            EncodableMap{{contract::lan::key::kGeneration, EncodableValue(static_cast<long long>(generation))},
                         {contract::lan::key::kDx, delta.x()},
                         {contract::lan::key::kDy, delta.y()}});
        co_await std::move(scrolling);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    handleFailure(failure, [this, generation](const std::exception& error) {
        if (controller_.inputArmed() && controller_.hasGrant(generation)) controller_.reportError(error);
    });
}

Task<void> ViewerPage::openTextComposer() {
    const std::int64_t generation = controller_.controlGeneration();
    if (composerGeneration_ || !controller_.hasGrant(generation)) co_return;
    armedGenerations_.insert(generation);
    Task<bool> disarming =
        controller_.command(contract::lan::method::kArmInput, EncodableMap{{contract::lan::key::kEnabled, false}});
    const bool accepted = co_await std::move(disarming);
    if (!accepted || !controller_.hasGrant(generation)) co_return;
    composerGeneration_ = generation;
    notice_shown_ = false;
    render();
}

Task<bool> ViewerPage::sendText(std::int64_t generation, QString text) {
    if (composerGeneration_ != generation || !controller_.hasGrant(generation)) co_return false;
    Task<bool> sending = controller_.command(
        contract::lan::method::kSendText,
        EncodableMap{{contract::lan::key::kGeneration, EncodableValue(static_cast<long long>(generation))},
                     {contract::lan::key::kText, text.toStdString()}});
    const bool accepted = co_await std::move(sending);
    if (accepted && composerGeneration_ == generation) {
        composerGeneration_.reset();
        notice_shown_ = true;
        // The request went; what became of it is shown on the remote screen.
        noticeTimer_ = services_.clock->singleShot(kNoticeTime, [this] {
            std::unique_ptr<Timer> fired = std::move(noticeTimer_);
            notice_shown_ = false;
            render();
        });
        render();
    }
    co_return accepted;
}

void ViewerPage::closeComposer() {
    composerGeneration_.reset();
    render();
}

}  // namespace app
