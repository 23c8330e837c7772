#include "app/home/home_page.hpp"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QtGlobal>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/core/version.hpp"
#include "app/home/device_tile.hpp"
#include "app/server/diagnostic_report.hpp"
#include "app/server/server_dialog.hpp"
#include "app/session/error_words.hpp"
#include "app/session/lan_controller.hpp"
#include "app/settings/settings_page.hpp"
#include "app/stores/device_library.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "app/update/update_button.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

QLabel* makeLabel(const QString& name, QWidget* parent = nullptr) {
    auto* label = new QLabel(parent);
    label->setObjectName(name);
    label->setWordWrap(true);
    return label;
}

void setTextIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

void setShown(QWidget* widget, bool shown) {
    if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

QToolButton* makeIconButton(IconKind icon, const QString& tooltip, const QString& name) {
    auto* button = new QToolButton();
    button->setObjectName(name);
    button->setToolTip(tooltip);
    button->setIcon(themeIcon(icon));
    button->setIconSize(QSize(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Runs a step for its effect; its answer is not needed.
template <class T>
Task<void> forget(Task<T> step) {
    co_await std::move(step);
}

void logFailure(const std::exception& failure) {
    // The failure's own text: the app's failures carry no secrets.
    qWarning("home screen: %s", failure.what());
}

// The code field: Enter connects with the whole text.
class CodeField final : public QLineEdit {
public:
    using QLineEdit::QLineEdit;
};

}  // namespace

OverlayDialog* RenameDialog::open(QWidget* root, const QString& alias, const QString& hint, Done done) {
    auto* body = new QWidget();
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    auto* note = new QLabel(QStringLiteral("이 목록에서만 사용하는 이름입니다.\n상대 PC의 이름은 바뀌지 않습니다."));
    note->setProperty("secondary", true);
    layout->addWidget(note);
    auto* field = new BoundedTextField(kMaxAliasLength);
    field->edit()->setObjectName(QStringLiteral("deviceAlias"));
    field->edit()->setPlaceholderText(hint);
    field->setText(alias);
    layout->addWidget(field);
    auto* dialog = new OverlayDialog(root, QStringLiteral("기기 이름 변경"), body, true);
    dialog->setObjectName(QStringLiteral("renameDialog"));
    auto* cancel = makeButton(QStringLiteral("취소"), "text", QStringLiteral("cancelAlias"));
    auto* save = makeButton(QStringLiteral("저장"), "filled", QStringLiteral("saveAlias"));
    dialog->addAction(cancel);
    dialog->addAction(save);
    auto shared = std::make_shared<Done>(std::move(done));
    QPointer<OverlayDialog> guard(dialog);
    auto finish = [guard, field, shared] {
        if (!guard || guard->dismissed()) return;
        const QString text = field->text();
        Done callback = std::exchange(*shared, {});
        guard->dismiss();
        if (callback) callback(text);
    };
    QObject::connect(cancel, &QPushButton::clicked, dialog, [guard] {
        if (guard) guard->dismiss();
    });
    QObject::connect(save, &QPushButton::clicked, dialog, finish);
    QObject::connect(field->edit(), &QLineEdit::returnPressed, dialog, finish);
    field->edit()->setFocus(Qt::OtherFocusReason);
    return dialog;
}

HomePage::HomePage(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock, AppSettings settings,
                   std::function<void()> checkForUpdate, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      clock_(clock),
      settings_(std::move(settings)),
      checkForUpdate_(std::move(checkForUpdate)),
      desktop_(messenger, kDesktopChannel),
      messenger_(messenger),
      scope_(logFailure) {
    setObjectName(QStringLiteral("homePage"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    buildTopBar(layout);
    scroll_ = new QScrollArea();
    scroll_->setObjectName(QStringLiteral("homeScroll"));
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setWidget(buildContent());
    // Layer 0 the home content, layer 1 the settings page once made; both
    // stay alive, so switching tabs loses no state.
    layers_ = new QStackedWidget();
    layers_->setObjectName(QStringLiteral("homeLayers"));
    layers_->addWidget(scroll_);
    layout->addWidget(layers_, 1);
    refresh();
}

HomePage::~HomePage() = default;

QString HomePage::typedCode() const { return targetCode_->text(); }

void HomePage::setTypedCode(const QString& text) { targetCode_->setText(text); }

void HomePage::setUpdateButton(UpdateButton* button) {
    delete updateButton_.data();
    updateButton_ = button;
    // After the gap, before the server state button and "설정".
    topRow_->insertWidget(topRow_->indexOf(settingsButton_), button);
    button->refresh();
}

void HomePage::buildTopBar(QVBoxLayout* layout) {
    auto* bar = new QWidget();
    bar->setObjectName(QStringLiteral("topBar"));
    bar->setStyleSheet(QStringLiteral("QWidget#topBar { border-bottom: 1px solid #393939; }"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(16, 8, 12, 8);
    row->setSpacing(6);
    newTab_ = makeButton(QStringLiteral("새 연결"), "tab", QStringLiteral("newConnectionTab"));
    newTab_->setProperty("selected", true);
    QObject::connect(newTab_, &QPushButton::clicked, this, [this] { selectHome(); });
    row->addWidget(newTab_);
    settingsTab_ = new QWidget();
    settingsTab_->setObjectName(QStringLiteral("settingsTab"));
    auto* tabRow = new QHBoxLayout(settingsTab_);
    tabRow->setContentsMargins(0, 0, 0, 0);
    tabRow->setSpacing(0);
    settingsTabButton_ = makeButton(QStringLiteral("설정"), "tab", QStringLiteral("settingsTabButton"));
    QObject::connect(settingsTabButton_, &QPushButton::clicked, this, [this] { openSettings(); });
    tabRow->addWidget(settingsTabButton_);
    auto* closeTab =
        makeIconButton(IconKind::close, QStringLiteral("설정 탭 닫기"), QStringLiteral("closeSettingsTab"));
    closeTab->setIconSize(QSize(14, 14));
    QObject::connect(closeTab, &QToolButton::clicked, this, [this] { closeSettings(); });
    tabRow->addWidget(closeTab);
    settingsTab_->hide();
    row->addWidget(settingsTab_);
    row->addStretch(1);
    topRow_ = row;
    // In server mode: the server connection's state; opens its dialog.
    serverButton_ = makeButton(QString(), "text", QStringLiteral("serverStateButton"));
    serverButton_->setIcon(themeIcon(IconKind::cloudOff, QColor::fromRgba(ZeravTheme::kPrimary)));
    QObject::connect(serverButton_, &QPushButton::clicked, this, [this] { openServerDialog(this, controller_); });
    serverButton_->hide();
    row->addWidget(serverButton_);
    settingsButton_ = makeButton(QStringLiteral("설정"), "text", QStringLiteral("settings"));
    QObject::connect(settingsButton_, &QPushButton::clicked, this, [this] { openSettings(); });
    row->addWidget(settingsButton_);
    appMenu_ = makeIconButton(IconKind::menu, QStringLiteral("앱 메뉴"), QStringLiteral("appMenu"));
    QObject::connect(appMenu_, &QToolButton::clicked, this, [this] { openAppMenu(); });
    row->addWidget(appMenu_);
    layout->addWidget(bar);
}

QWidget* HomePage::buildContent() {
    content_ = new QWidget();
    content_->setObjectName(QStringLiteral("homeContent"));
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(40, 28, 40, 28);
    column->setSpacing(14);

    // This PC.
    auto* mine = new QFrame();
    mine->setProperty("card", true);
    auto* mineLayout = new QVBoxLayout(mine);
    mineLayout->setContentsMargins(24, 20, 24, 20);
    mineLayout->setSpacing(6);
    auto* mineTitle = new QLabel(QStringLiteral("내 디바이스"));
    mineTitle->setProperty("secondary", true);
    mineLayout->addWidget(mineTitle);
    auto* codeRow = new QHBoxLayout();
    codeRow->setSpacing(10);
    localCode_ = new QLabel();
    localCode_->setObjectName(QStringLiteral("localCode"));
    localCode_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    codeRow->addWidget(localCode_);
    copyButton_ = makeIconButton(IconKind::copy, QStringLiteral("코드 복사"), QStringLiteral("copyLocalCode"));
    QObject::connect(copyButton_, &QToolButton::clicked, this, [this] { copyLocalCode(); });
    codeRow->addWidget(copyButton_);
    statusDot_ = new QLabel();
    statusDot_->setObjectName(QStringLiteral("localStatusDot"));
    statusDot_->setFixedSize(12, 12);
    codeRow->addWidget(statusDot_);
    codeRow->addStretch(1);
    mineLayout->addLayout(codeRow);
    // In server mode the code comes from the server, which serves only a
    // signed-in account: say so, and open the place to sign in.
    signInRow_ = new QWidget();
    signInRow_->setObjectName(QStringLiteral("signInRow"));
    auto* signInLayout = new QHBoxLayout(signInRow_);
    signInLayout->setContentsMargins(0, 4, 0, 0);
    signInLayout->setSpacing(10);
    auto* signInText = makeLabel(QStringLiteral("signInNeeded"));
    signInText->setText(QStringLiteral("Talvo 로그인이 필요합니다. 서버 연결 화면에서 로그인해 주세요."));
    signInLayout->addWidget(signInText, 1);
    auto* signInOpen = makeButton(QStringLiteral("서버 연결"), "outlined", QStringLiteral("openServerConnection"));
    QObject::connect(signInOpen, &QPushButton::clicked, this, [this] { openServerDialog(this, controller_); });
    signInLayout->addWidget(signInOpen);
    signInRow_->hide();
    mineLayout->addWidget(signInRow_);
    column->addWidget(mine);

    // Connect by code.
    auto* connectRow = new QHBoxLayout();
    connectRow->setSpacing(10);
    targetCode_ = new CodeField();
    targetCode_->setObjectName(QStringLiteral("targetCode"));
    targetCode_->setPlaceholderText(QStringLiteral("상대 기기 코드 입력"));
    targetCode_->setInputMethodHints(Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase | Qt::ImhPreferLatin);
    QObject::connect(targetCode_, &QLineEdit::returnPressed, this, [this] { connectTo(targetCode_->text()); });
    // What was said of the code typed before, or of the attempt made with
    // it, is gone once another is typed.
    QObject::connect(targetCode_, &QLineEdit::textEdited, this, [this] {
        controller_.dismissError();
        if (codeError_.isEmpty()) return;
        codeError_.clear();
        refresh();
    });
    connectRow->addWidget(targetCode_, 1);
    connectButton_ = makeButton(QStringLiteral("연결"), "filled", QStringLiteral("connectCode"));
    QObject::connect(connectButton_, &QPushButton::clicked, this, [this] { connectTo(targetCode_->text()); });
    connectRow->addWidget(connectButton_);
    column->addLayout(connectRow);

    codeErrorLabel_ = makeLabel(QStringLiteral("codeError"));
    codeErrorLabel_->setProperty("error", true);
    column->addWidget(codeErrorLabel_);

    // Why the last session ended, when the other side ended it or the
    // connection went away.
    sessionEnd_ = makeLabel(QStringLiteral("sessionEnd"));
    column->addWidget(sessionEnd_);

    // The app's error.
    errorRow_ = new QWidget();
    errorRow_->setObjectName(QStringLiteral("errorRow"));
    auto* errorLayout = new QHBoxLayout(errorRow_);
    errorLayout->setContentsMargins(0, 0, 0, 0);
    errorLayout->setSpacing(10);
    reportButton_ = new DiagnosticReportButton(controller_, messenger_);
    errorLayout->addWidget(reportButton_);
    lanError_ = makeLabel(QStringLiteral("lanError"));
    lanError_->setProperty("error", true);
    lanError_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLayout->addWidget(lanError_, 1);
    retryButton_ = makeButton(QStringLiteral("연결 준비 다시 시도"), "outlined", QStringLiteral("retryInitialize"));
    QObject::connect(retryButton_, &QPushButton::clicked, this,
                     [this] { scope_.start(controller_.retryInitialize()); });
    errorLayout->addWidget(retryButton_);
    column->addWidget(errorRow_);

    wallpaperError_ = makeLabel(QStringLiteral("wallpaperError"));
    wallpaperError_->setProperty("secondary", true);
    column->addWidget(wallpaperError_);

    // A running host session.
    hostPanel_ = new QFrame();
    hostPanel_->setObjectName(QStringLiteral("hostPanel"));
    hostPanel_->setProperty("card", true);
    auto* hostLayout = new QVBoxLayout(hostPanel_);
    hostLayout->setContentsMargins(24, 18, 24, 18);
    hostLayout->setSpacing(6);
    hostTitle_ = makeLabel(QStringLiteral("hostTitle"));
    hostTitle_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    hostControl_ = makeLabel(QStringLiteral("hostControl"));
    // Why control ended, when the session ended it and not the local user.
    hostControlEnded_ = makeLabel(QStringLiteral("hostControlEnded"));
    hostControlEnded_->setProperty("error", true);
    hostControlEnded_->setWordWrap(true);
    hostHotkey_ = makeLabel(QStringLiteral("hostHotkey"));
    hostHotkey_->setProperty("secondary", true);
    hostHotkey_->setText(QStringLiteral("제어 중단 단축키: Ctrl + Alt + Shift + F10"));
    hostLayout->addWidget(hostTitle_);
    hostLayout->addWidget(hostControl_);
    hostLayout->addWidget(hostControlEnded_);
    hostLayout->addWidget(hostHotkey_);
    auto* hostButtons = new QHBoxLayout();
    hostButtons->setSpacing(8);
    revokeButton_ = makeButton(QStringLiteral("제어 중단"), "outlined", QStringLiteral("revokeControl"));
    QObject::connect(revokeButton_, &QPushButton::clicked, this,
                     [this] { scope_.start(forget(controller_.command(contract::lan::method::kRevokeControl))); });
    stopButton_ = makeButton(QStringLiteral("연결 종료"), "filled", QStringLiteral("stopLan"));
    QObject::connect(stopButton_, &QPushButton::clicked, this,
                     [this] { scope_.start(forget(controller_.command(contract::lan::method::kStop))); });
    hostButtons->addStretch(1);
    hostButtons->addWidget(revokeButton_);
    hostButtons->addWidget(stopButton_);
    hostLayout->addLayout(hostButtons);
    column->addWidget(hostPanel_);

    // The recent devices.
    auto* header = new QHBoxLayout();
    header->setContentsMargins(0, 14, 0, 0);
    header->setSpacing(6);
    recentTab_ = makeButton(QStringLiteral("최근 세션"), "tab", QStringLiteral("recentTab"));
    favoritesTab_ = makeButton(QStringLiteral("즐겨찾기"), "tab", QStringLiteral("favoritesTab"));
    QObject::connect(recentTab_, &QPushButton::clicked, this, [this] {
        favoritesSelected_ = false;
        refresh();
    });
    QObject::connect(favoritesTab_, &QPushButton::clicked, this, [this] {
        favoritesSelected_ = true;
        refresh();
    });
    header->addWidget(recentTab_);
    header->addWidget(favoritesTab_);
    header->addStretch(1);
    gridButton_ = makeIconButton(IconKind::grid, QStringLiteral("그리드 보기"), QStringLiteral("gridView"));
    listButton_ = makeIconButton(IconKind::list, QStringLiteral("리스트 보기"), QStringLiteral("listView"));
    const auto setView = [this](bool list) {
        scope_.start(
            forget(controller_.editLibrary([list](DeviceLibrary& library) { return library.setListView(list); })));
    };
    QObject::connect(gridButton_, &QToolButton::clicked, this, [setView] { setView(false); });
    QObject::connect(listButton_, &QToolButton::clicked, this, [setView] { setView(true); });
    header->addWidget(gridButton_);
    header->addWidget(listButton_);
    column->addLayout(header);

    emptyText_ = makeLabel(QStringLiteral("emptyDevices"));
    emptyText_->setProperty("secondary", true);
    column->addWidget(emptyText_);
    column->addStretch(1);
    return content_;
}

bool HomePage::connectAllowed() const {
    if (controller_.busy()) return false;
    const std::string phase = controller_.phase();
    const bool listening = boolOr(controller_.status(), contract::lan::key::kListening, false);
    if (!listening && phase != "idle" && phase != "closed" && phase != "failed") return false;
    if (controller_.serverMode() && controller_.server().state() != "online") return false;
    return true;
}

void HomePage::openSettings() {
    if (settingsPage_ == nullptr) {
        settingsPage_ = new SettingsPage(controller_, messenger_, clock_, checkForUpdate_);
        layers_->addWidget(settingsPage_);
    }
    settingsOpen_ = true;
    settingsSelected_ = true;
    showTabs();
}

void HomePage::closeSettings() {
    settingsOpen_ = false;
    settingsSelected_ = false;
    showTabs();
}

void HomePage::selectHome() {
    settingsSelected_ = false;
    showTabs();
}

void HomePage::showTabs() {
    const auto mark = [](QWidget* widget, bool on) {
        if (widget->property("selected").toBool() == on) return;
        widget->setProperty("selected", on);
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    };
    mark(newTab_, !settingsSelected_);
    mark(settingsTabButton_, settingsSelected_);
    setShown(settingsTab_, settingsOpen_);
    layers_->setCurrentWidget(settingsSelected_ && settingsPage_ != nullptr ? static_cast<QWidget*>(settingsPage_)
                                                                            : scroll_);
}

void HomePage::refresh() {
    if (settingsPage_ != nullptr) settingsPage_->refresh();
    const toolkit::EncodableMap& status = controller_.status();
    const QString local = qtext(textOr(status, contract::lan::key::kLocalCode));
    const bool listening = boolOr(status, contract::lan::key::kListening, false);
    const bool hosting = controller_.phase() == "active" && textOr(status, contract::lan::key::kRole) == "host";
    const bool allowed = connectAllowed();
    const bool busy = controller_.busy();

    // This PC.
    setTextIfChanged(localCode_, local.isEmpty() ? QStringLiteral("접속 코드 준비 중") : displayDeviceCode(local));
    const int codeSize = local.isEmpty() ? 22 : (normalizeDeviceCode(local).size() == 26 ? 22 : 32);
    const QString codeStyle = QStringLiteral("font-size: %1px; font-weight: 600;").arg(codeSize);
    if (localCode_->styleSheet() != codeStyle) localCode_->setStyleSheet(codeStyle);
    copyButton_->setEnabled(!local.isEmpty());
    const QString dotTip = listening ? QStringLiteral("연결 요청 대기 중")
                           : hosting ? QStringLiteral("화면 공유 중")
                                     : QStringLiteral("연결 준비 중");
    if (statusDot_->toolTip() != dotTip) statusDot_->setToolTip(dotTip);
    const bool green = listening || hosting;
    statusDot_->setProperty("active", green);
    const QString dotStyle = QStringLiteral("background: %1; border-radius: 6px;")
                                 .arg(green ? QStringLiteral("#4cc38a") : QStringLiteral("#6e737c"));
    if (statusDot_->styleSheet() != dotStyle) statusDot_->setStyleSheet(dotStyle);

    // The server state button.
    const bool serverMode = controller_.serverMode();
    setShown(serverButton_, serverMode);
    if (serverMode) {
        const ServerClient& server = controller_.server();
        const QString label = qtext(server.connectionLabel());
        if (serverButton_->text() != label) serverButton_->setText(label);
        const bool online = server.state() == "online";
        if (online != serverOnlineIcon_) {
            serverOnlineIcon_ = online;
            serverButton_->setIcon(
                themeIcon(online ? IconKind::cloud : IconKind::cloudOff, QColor::fromRgba(ZeravTheme::kPrimary)));
        }
        serverButton_->setEnabled(!server.busy());
    }
    setShown(signInRow_, serverMode && !controller_.server().signedIn() && controller_.server().state() != "online");

    // Connect.
    targetCode_->setEnabled(allowed);
    connectButton_->setEnabled(allowed);
    // One error at a time: an error that came after the refusal (the
    // refusal dismissed the one shown before) takes its place.
    if (!codeError_.isEmpty() && !controller_.visibleError().empty()) codeError_.clear();
    setTextIfChanged(codeErrorLabel_, codeError_);
    setShown(codeErrorLabel_, !codeError_.isEmpty());
    const QString sessionEnd = qtext(controller_.sessionEnd());
    setTextIfChanged(sessionEnd_, sessionEnd);
    setShown(sessionEnd_, !sessionEnd.isEmpty());

    // Error row.
    const QString error = qtext(controller_.visibleError());
    setTextIfChanged(lanError_, error);
    setShown(errorRow_, !error.isEmpty());
    setShown(reportButton_, worthReporting(controller_.visibleError()));
    setShown(retryButton_, controller_.canRetryInitialization());

    const QString wallpaperError = qtext(textOr(status, contract::lan::key::kWallpaperError));
    setTextIfChanged(wallpaperError_, QStringLiteral("기기 이미지를 공유하지 못했습니다: ") + wallpaperError);
    setShown(wallpaperError_, !wallpaperError.isEmpty());

    // Host panel.
    setShown(hostPanel_, hosting);
    if (hosting) {
        setTextIfChanged(hostTitle_, QStringLiteral("이 PC의 화면을 공유하고 있습니다 · ") +
                                         displayDeviceCode(qtext(textOr(status, contract::lan::key::kPeerCode))));
        const bool granted = boolOr(status, contract::lan::key::kControlGranted, false);
        // What the session permits: control taken back may be given again
        // in a session whose approval (or grant) allowed it.
        const bool permitted = granted || boolOr(status, contract::lan::key::kControlPermitted, false);
        setTextIfChanged(hostControl_, permitted ? QStringLiteral("화면 보기와 키보드·마우스 제어가 허용되어 있습니다.")
                                                 : QStringLiteral("화면 보기만 허용되어 있습니다."));
        // Why control ended when the session ended it; that it ended when
        // this PC's user took it back (the hotkey, "제어 중단", the bar).
        const QString requestId = qtext(textOr(status, contract::lan::key::kRequestId));
        if (granted) controlHeldIn_ = requestId;
        const QString reason = granted ? QString() : qtext(inAppWords(textOr(status, contract::lan::key::kInputError)));
        const bool takenBack = !granted && !requestId.isEmpty() && controlHeldIn_ == requestId;
        const QString ended = !reason.isEmpty() ? reason
                              : takenBack       ? QString::fromUtf8(kControlTakenBackText)
                                                : QString();
        setTextIfChanged(hostControlEnded_, ended);
        setShown(hostControlEnded_, !ended.isEmpty());
        if (hostControlEnded_->property("error").toBool() != !reason.isEmpty()) {
            hostControlEnded_->setProperty("error", !reason.isEmpty());
            hostControlEnded_->style()->unpolish(hostControlEnded_);
            hostControlEnded_->style()->polish(hostControlEnded_);
        }
    }
    // "제어 중단" and its hotkey only while there is control to end: a
    // view-only session has none, also while a control request is asked.
    const bool control = boolOr(status, contract::lan::key::kControlGranted, false);
    setShown(hostHotkey_, control);
    setShown(revokeButton_, control);
    revokeButton_->setEnabled(!busy && boolOr(status, contract::lan::key::kCanRevokeControl, false));
    stopButton_->setEnabled(!busy);

    refreshDevices();
}

void HomePage::refreshDevices() {
    const toolkit::EncodableMap& status = controller_.status();
    const DeviceLibrary& library = controller_.library();
    const bool listMode = library.listView();
    const bool allowed = connectAllowed();

    const auto mark = [](QWidget* widget, bool on) {
        if (widget->property("selected").toBool() == on && widget->property("highlighted").toBool() == on) return;
        widget->setProperty("selected", on);
        widget->setProperty("highlighted", on);
        widget->style()->unpolish(widget);
        widget->style()->polish(widget);
    };
    mark(recentTab_, !favoritesSelected_);
    mark(favoritesTab_, favoritesSelected_);
    mark(gridButton_, !listMode);
    mark(listButton_, listMode);

    std::vector<DeviceTile::Data> shown;
    if (const auto* entries = status.find_value(contract::lan::key::kRecentDevices)) {
        if (const auto* list = entries->get_if<toolkit::EncodableList>()) {
            for (const auto& value : *list) {
                const auto* entry = value.get_if<toolkit::EncodableMap>();
                if (entry == nullptr) continue;
                const std::string code = textOr(*entry, contract::lan::key::kCode);
                if (code.empty()) continue;
                if (favoritesSelected_ && !library.favorite(code)) continue;
                DeviceTile::Data data;
                data.code = qtext(code);
                const auto* displayField = entry->find_value(contract::lan::key::kDisplayCode);
                data.displayCode = displayDeviceCode(displayField != nullptr && displayField->is<std::string>()
                                                         ? qtext(textOr(*entry, contract::lan::key::kDisplayCode))
                                                         : data.code);
                const std::string alias = library.alias(code);
                data.name = alias.empty() ? data.displayCode : qtext(alias);
                data.lastConnected = integerOr(*entry, contract::lan::key::kLastConnected, 0);
                data.wallpaperPath = qtext(textOr(*entry, contract::lan::key::kWallpaperPath));
                data.wallpaperRevision = integerOr(*entry, contract::lan::key::kWallpaperRevision, 0);
                data.favorite = library.favorite(code);
                shown.push_back(std::move(data));
            }
        }
    }

    setTextIfChanged(emptyText_,
                     favoritesSelected_
                         ? QStringLiteral("즐겨찾기에 추가한 기기가 없습니다.")
                         : QStringLiteral("아직 연결한 기기가 없습니다. 상대 PC의 코드를 입력해 시작하세요."));
    setShown(emptyText_, shown.empty());

    // The container follows the mode; its tiles are recreated only then.
    if (devices_ == nullptr || devicesListMode_ != listMode) {
        for (auto& [code, tile] : tiles_) delete tile.data();
        tiles_.clear();
        delete devices_;
        devicesListMode_ = listMode;
        if (listMode) {
            devices_ = new QWidget();
            devices_->setObjectName(QStringLiteral("deviceList"));
            auto* column = new QVBoxLayout(devices_);
            column->setContentsMargins(0, 0, 0, 0);
            column->setSpacing(0);
        } else {
            devices_ = makeWrappingRow({}, false, 14);
            devices_->setObjectName(QStringLiteral("deviceGrid"));
        }
        auto* column = static_cast<QVBoxLayout*>(content_->layout());
        column->insertWidget(column->count() - 1, devices_);
    }

    // Drop the tiles of devices no longer shown.
    std::map<QString, QPointer<DeviceTile>> kept;
    for (const auto& data : shown) {
        auto found = tiles_.find(data.code);
        if (found != tiles_.end() && found->second) kept.emplace(data.code, found->second);
    }
    for (auto& [code, tile] : tiles_) {
        if (!kept.contains(code) && tile) delete tile.data();
    }
    tiles_ = std::move(kept);

    QLayout* layout = devices_->layout();
    bool orderChanged = false;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        const auto& data = shown[i];
        QPointer<DeviceTile>& tile = tiles_[data.code];
        if (!tile) {
            tile = new DeviceTile(data.code, listMode);
            orderChanged = true;
        } else if (layout->indexOf(tile) != static_cast<int>(i)) {
            orderChanged = true;
        }
        const QString code = data.code;
        DeviceTile::TapAction tap;
        if (allowed) tap = [this, code] { connectTo(code); };
        tile->update(data, std::move(tap), [this, code](const QString& value) { deviceMenu(code, value); });
    }
    if (orderChanged) {
        for (const auto& data : shown) layout->removeWidget(tiles_[data.code]);
        for (const auto& data : shown) layout->addWidget(tiles_[data.code]);
        for (const auto& data : shown) tiles_[data.code]->show();
    }
}

void HomePage::connectTo(const QString& typed) {
    const QString code = normalizeDeviceCode(typed);
    if (!isAcceptedDeviceCode(code)) {
        // A new attempt: why the last session ended, and what failed before,
        // are no longer the news; one error at a time.
        controller_.clearSessionEnd();
        controller_.dismissError();
        codeError_ = QString::fromUtf8(kRefusedCodeText);
        refresh();
        return;
    }
    codeError_.clear();
    refresh();
    scope_.start(controller_.connect(code.toStdString()));
}

void HomePage::copyLocalCode() {
    const QString local = qtext(textOr(controller_.status(), contract::lan::key::kLocalCode));
    if (local.isEmpty()) return;
    // The notice first: taking the X clipboard waits on the X server (a
    // round trip behind whatever it still has to do, e.g. a capture while
    // this PC is shared), and the notice must not wait for that.
    showSnackBar(overlayRoot(this), QString::fromUtf8(kCopiedCodeText), clock_);
    QGuiApplication::clipboard()->setText(displayDeviceCode(local));
}

void HomePage::deviceMenu(const QString& code, const QString& value) {
    const std::string identity = code.toStdString();
    if (value == QLatin1String("rename")) {
        rename(code);
    } else if (value == QLatin1String("favorite")) {
        const bool favorite = !controller_.library().favorite(identity);
        scope_.start(forget(controller_.editLibrary([identity, favorite](DeviceLibrary& library) {
            return library.update(identity, std::nullopt, favorite);
        })));
    } else if (value == QLatin1String("forget")) {
        scope_.start(controller_.forgetDevice(identity));
    }
}

void HomePage::rename(const QString& code) {
    const std::string identity = code.toStdString();
    QString hint = code;
    auto found = tiles_.find(code);
    if (found != tiles_.end() && found->second) hint = displayDeviceCode(code);
    // The hint is the display code the tile shows.
    if (const auto* entries = controller_.status().find_value(contract::lan::key::kRecentDevices)) {
        if (const auto* list = entries->get_if<toolkit::EncodableList>()) {
            for (const auto& value : *list) {
                const auto* entry = value.get_if<toolkit::EncodableMap>();
                if (entry != nullptr && textOr(*entry, contract::lan::key::kCode) == identity) {
                    const std::string display = textOr(*entry, contract::lan::key::kDisplayCode);
                    hint = displayDeviceCode(display.empty() ? code : qtext(display));
                }
            }
        }
    }
    QPointer<HomePage> self(this);
    RenameDialog::open(overlayRoot(this), qtext(controller_.library().alias(identity)), hint,
                       [self, identity](std::optional<QString> alias) {
                           if (!self || !alias) return;
                           self->scope_.start(forget(self->controller_.editLibrary(
                               [identity, text = alias->toStdString()](DeviceLibrary& library) {
                                   return library.update(identity, text);
                               })));
                       });
}

void HomePage::openAppMenu() {
    QPointer<HomePage> self(this);
    popupMenu(appMenu_, QStringLiteral("appMenuPopup"),
              {{QStringLiteral("업데이트 확인"), QStringLiteral("update")},
               {QStringLiteral("ZERAV 정보"), QStringLiteral("about")},
               {QStringLiteral("종료"), QStringLiteral("quit")}},
              [self](const QString& value) {
                  if (!self) return;
                  if (value == QLatin1String("update")) {
                      if (self->checkForUpdate_) self->checkForUpdate_();
                  } else if (value == QLatin1String("about")) {
                      self->about();
                  } else if (value == QLatin1String("quit")) {
                      self->quit();
                  }
              });
}

void HomePage::about() { scope_.start(aboutStep()); }

Task<void> HomePage::aboutStep() {
    // A failed call opens nothing (the scope's sink logs it).
    const toolkit::EncodableValue reply = co_await desktop_.invoke(contract::desktop::method::kVersion);
    // Resumed only while the page exists: the scope dies with it.
    std::string version;
    if (const auto* map = reply.get_if<toolkit::EncodableMap>())
        version = textOr(*map, contract::desktop::key::kVersion);
    QString platform = QStringLiteral("Linux (X11)");
    if (!settings_.webUrl.empty()) platform += QStringLiteral(" · ") + qtext(settings_.webUrl);
    auto* text =
        new QLabel(QStringLiteral("ZERAV ") + qtext(displayAppVersion(version)) + QLatin1Char('\n') + platform +
                   QStringLiteral("\n\n창을 닫아도 트레이에서 요청을 기다립니다.\n"
                                  "앱 메뉴 또는 트레이의 종료로 대기를 끝낼 수 있습니다."));
    text->setObjectName(QStringLiteral("aboutText"));
    text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto* dialog = new OverlayDialog(overlayRoot(this), QStringLiteral("Talvo Zerav"), text, true);
    dialog->setObjectName(QStringLiteral("aboutDialog"));
    auto* close = makeButton(QStringLiteral("닫기"), "text", QStringLiteral("closeAbout"));
    QPointer<OverlayDialog> guard(dialog);
    QObject::connect(close, &QPushButton::clicked, dialog, [guard] {
        if (guard) guard->dismiss();
    });
    dialog->addAction(close);
}

void HomePage::quit() { scope_.start(forget(desktop_.invoke(contract::desktop::method::kQuit))); }

void HomePage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    const int side = width() < 800 ? 16 : 40;
    content_->layout()->setContentsMargins(side, 28, side, 28);
    connectButton_->setMinimumWidth(width() < 800 ? 80 : 110);
}

}  // namespace app
