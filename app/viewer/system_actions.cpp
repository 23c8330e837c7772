#include "app/viewer/system_actions.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QWidgetAction>

#include "app/core/json_value.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "app/viewer/toolbar_icons.hpp"
#include "app/viewer/user_action_dialog.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

// The result code of a user action that got no answer in time.
constexpr std::int64_t kTimedOut = 1460;

struct Entry {
    int value;
    const char* text;
    std::int64_t bit;
};
// No entry for the secure screen (value 1, Ctrl+Alt+End): X11 has no secure
// attention sequence, so no host here has the security key service it needs
// and none ever grants its bit; the entry could never be used.
constexpr Entry kEntries[] = {
    {SystemActions::lock, "원격 PC 잠금 · Super+L", 2},
    {SystemActions::taskKeys, "Ctrl+Shift+Esc 보내기", 4},
    {SystemActions::runProgram, "프로그램 실행…", 8},
    {SystemActions::openSettings, "시스템 설정 열기…", 16},
};

constexpr char kNoteText[] = "실제 Ctrl+Alt+Del은 이 PC에 적용됩니다.";

}  // namespace

// Why a greyed entry is greyed, as its tooltip.
const char kNotPermittedText[] = "상대 PC에서 승인한 권한 프로필이 이 동작을 허용하지 않습니다.";
const char kActionPendingText[] = "이전 실행 요청의 결과를 기다리고 있습니다.";

namespace {}  // namespace

QString systemErrorText(std::int64_t code) {
    return QStringLiteral("상대 PC가 시스템 동작을 처리하지 못했습니다. 오류 코드 ") + QString::number(code);
}

QString userActionErrorText(std::int64_t code) {
    if (code == kTimedOut) {
        return QStringLiteral("응답 시간이 초과되었습니다. 상대 PC에서 실행됐는지 확인한 후 다시 요청하세요.");
    }
    return QStringLiteral("실행 요청 실패 · 오류 코드 ") + QString::number(code);
}

SystemActions::SystemActions(LanController& controller, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      scope_([](const std::exception& failure) { qWarning("system actions: %s", failure.what()); }) {
    setObjectName(QStringLiteral("systemActionsGroup"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);

    button_ = toolbarButton(ToolbarIcon::systemKeys, QStringLiteral("시스템 동작"), QStringLiteral("systemActions"));
    menu_ = new QMenu(button_);
    menu_->setObjectName(QStringLiteral("systemActionsMenu"));
    ZeravTheme::stylePopup(menu_);
    // A greyed entry says why when the pointer rests on it.
    menu_->setToolTipsVisible(true);
    for (const Entry& entry : kEntries) {
        if (entry.value == runProgram) divider_ = menu_->addSeparator();
        QAction* action = menu_->addAction(QString::fromUtf8(entry.text));
        action->setObjectName(QStringLiteral("systemAction-%1").arg(entry.value));
        action->setData(entry.value);
        entries_[entry.value] = action;
    }
    // The note wraps instead of widening the menu.
    auto* noteLabel = new QLabel(QString::fromUtf8(kNoteText));
    noteLabel->setObjectName(QStringLiteral("systemActionsNoteText"));
    noteLabel->setWordWrap(true);
    noteLabel->setFixedWidth(300);
    noteLabel->setContentsMargins(20, 8, 20, 8);
    noteLabel->setStyleSheet(QStringLiteral("color: #8a8a8a; font-size: 12px;"));
    auto* note = new QWidgetAction(menu_);
    note->setObjectName(QStringLiteral("systemActionsNote"));
    note->setDefaultWidget(noteLabel);
    note->setEnabled(false);
    menu_->addAction(note);
    note_ = note;
    connect(menu_, &QMenu::triggered, this, [this](QAction* action) {
        if (action->data().isValid()) choose(action->data().toInt());
    });
    attachMenu(button_, menu_);
    row->addWidget(button_);

    systemError_ =
        toolbarMark(ToolbarIcon::error, QColor::fromRgba(ZeravTheme::kError), QStringLiteral("systemErrorMark"));
    row->addWidget(systemError_);
    pending_ = new ProgressRing(16);
    pending_->setObjectName(QStringLiteral("userActionPendingRing"));
    pending_->setToolTip(QStringLiteral("상대 PC의 실행 결과를 기다립니다."));
    row->addWidget(pending_);
    userError_ =
        toolbarMark(ToolbarIcon::error, QColor::fromRgba(ZeravTheme::kError), QStringLiteral("userActionErrorMark"));
    row->addWidget(userError_);
    completed_ = toolbarMark(ToolbarIcon::check, QColor(0x7c, 0xd9, 0x92), QStringLiteral("userActionCompletedMark"));
    completed_->setToolTip(QStringLiteral("상대 PC가 실행 요청을 접수했습니다."));
    row->addWidget(completed_);
    refresh();
}

SystemActions::~SystemActions() = default;

void SystemActions::refresh() {
    const EncodableMap& status = controller_.status();
    const std::int64_t permissions = integerOr(status, contract::lan::key::kSystemPermissions, 0);
    const bool userActions = boolOr(status, contract::lan::key::kUserActionsAvailable, false);
    const bool pending = boolOr(status, contract::lan::key::kUserActionPending, false);
    button_->setEnabled(controller_.controlGranted() && !controller_.busy());
    for (const Entry& entry : kEntries) {
        QAction* action = entries_.at(entry.value);
        const bool dialog = entry.value >= runProgram;
        action->setVisible(!dialog || userActions);
        const bool permitted = (permissions & entry.bit) != 0;
        action->setEnabled(permitted && (!dialog || !pending));
        action->setToolTip(!permitted          ? QString::fromUtf8(kNotPermittedText)
                           : dialog && pending ? QString::fromUtf8(kActionPendingText)
                                               : QString());
    }
    divider_->setVisible(userActions);
    note_->setEnabled(false);

    const std::int64_t systemError = integerOr(status, contract::lan::key::kSystemError, 0);
    systemError_->setVisible(systemError != 0);
    if (systemError != 0) systemError_->setToolTip(systemErrorText(systemError));
    const std::int64_t userError = integerOr(status, contract::lan::key::kUserActionError, 0);
    pending_->setVisible(pending);
    userError_->setVisible(!pending && userError != 0);
    if (userError != 0) userError_->setToolTip(userActionErrorText(userError));
    completed_->setVisible(!pending && userError == 0 &&
                           integerOr(status, contract::lan::key::kUserActionCompleted, 0) > 0);
}

void SystemActions::choose(int value) {
    if (value == runProgram || value == openSettings) {
        scope_.start(showUserActionDialog(this, controller_, value == runProgram));
        return;
    }
    scope_.start(sendAction(value));
}

Task<void> SystemActions::sendAction(int value) {
    Task<bool> sending = controller_.command(
        contract::lan::method::kSystemAction,
        EncodableMap{
            {contract::lan::key::kGeneration, EncodableValue(static_cast<long long>(controller_.controlGeneration()))},
            {contract::lan::key::kAction, value}});
    co_await std::move(sending);
}

}  // namespace app
