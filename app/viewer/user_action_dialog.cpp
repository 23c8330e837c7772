#include "app/viewer/user_action_dialog.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/json_value.hpp"
#include "app/session/lan_controller.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

constexpr std::int64_t kProgramBit = 8;
constexpr std::int64_t kSettingsBit = 16;

QLabel* fieldLabel(const QString& text) {
    auto* label = new QLabel(text);
    label->setProperty("secondary", true);
    return label;
}

}  // namespace

UserActionDialog::UserActionDialog(QWidget* root, LanController& controller, std::int64_t generation, bool programRun)
    : OverlayDialog(root, programRun ? QStringLiteral("원격 프로그램 실행") : QStringLiteral("원격 시스템 설정"),
                    nullptr, true),
      controller_(&controller),
      generation_(generation),
      programRun_(programRun),
      scope_([](const std::exception& failure) { qWarning("user action: %s", failure.what()); }) {
    setObjectName(QStringLiteral("userActionDialog"));
    auto* content = new QWidget();
    content->setFixedWidth(kContentWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* description = new QLabel(programRun ? QStringLiteral("상대 PC에 있는 프로그램의 전체 경로를 입력하세요.")
                                              : QStringLiteral("상대 PC에서 열 설정 페이지를 입력하세요."));
    description->setWordWrap(true);
    column->addWidget(description);

    column->addWidget(fieldLabel(programRun ? QStringLiteral("실행 파일 경로") : QStringLiteral("설정 페이지")));
    target_ = new BoundedTextField(kUserActionTargetLimit);
    target_->edit()->setObjectName(QStringLiteral("userActionTarget"));
    target_->edit()->setPlaceholderText(programRun ? QStringLiteral("/usr/bin/gnome-text-editor")
                                                   : QStringLiteral("ms-settings:display"));
    if (!programRun) target_->setText(QStringLiteral("ms-settings:"));
    column->addWidget(target_);
    if (programRun) {
        column->addWidget(fieldLabel(QStringLiteral("실행 인수 (선택)")));
        arguments_ = new BoundedTextField(kUserActionArgumentsLimit);
        arguments_->edit()->setObjectName(QStringLiteral("userActionArguments"));
        column->addWidget(arguments_);
    }
    auto* note = new QLabel(QStringLiteral(
        "상대 PC의 로그인 사용자 권한으로 실행합니다. 관리자 권한이 필요하면 상대 PC에서 인증해야 합니다."));
    note->setObjectName(QStringLiteral("userActionNote"));
    note->setProperty("secondary", true);
    note->setWordWrap(true);
    column->addWidget(note);
    revoked_ = new QLabel(QStringLiteral("이 요청의 권한이 회수되었습니다."));
    revoked_->setObjectName(QStringLiteral("userActionRevoked"));
    revoked_->setProperty("error", true);
    revoked_->setWordWrap(true);
    column->addWidget(revoked_);
    panel()->layout()->addWidget(content);

    auto* cancel = makeButton(QStringLiteral("취소"), "text", QStringLiteral("userActionCancel"));
    connect(cancel, &QPushButton::clicked, this, [this] { dismiss(); });
    addAction(cancel);
    submit_ = makeButton(programRun ? QStringLiteral("실행 요청") : QStringLiteral("열기 요청"), "filled",
                         QStringLiteral("userActionSubmit"));
    connect(submit_, &QPushButton::clicked, this, [this] { scope_.start(send()); });
    addAction(submit_);

    connect(target_->edit(), &QLineEdit::textChanged, this, [this] { refresh(); });
    connect(target_->edit(), &QLineEdit::returnPressed, this, [this] {
        if (submit_->isEnabled()) submit_->click();
    });
    subscription_ = controller.subscribe([this] { refresh(); });
    refresh();
    target_->edit()->setFocus(Qt::OtherFocusReason);
}

UserActionDialog::~UserActionDialog() = default;

bool UserActionDialog::allowed() const {
    if (controller_ == nullptr || controller_->disposed() || !controller_->hasGrant(generation_)) return false;
    const std::int64_t permissions = integerOr(controller_->status(), contract::lan::key::kSystemPermissions, 0);
    return (permissions & (programRun_ ? kProgramBit : kSettingsBit)) != 0;
}

void UserActionDialog::refresh() {
    const bool permitted = allowed();
    revoked_->setVisible(!permitted);
    const bool idle = controller_ != nullptr && !controller_->disposed() && !controller_->busy() &&
                      !boolOr(controller_->status(), contract::lan::key::kUserActionPending, false);
    submit_->setEnabled(permitted && idle && !target_->text().trimmed().isEmpty());
}

Task<void> UserActionDialog::send() {
    if (!submit_->isEnabled()) co_return;
    EncodableMap arguments{
        {contract::lan::key::kGeneration, EncodableValue(static_cast<long long>(generation_))},
        {contract::lan::key::kOperation, programRun_ ? 1 : 2},
        {contract::lan::key::kTarget, target_->text().trimmed().toStdString()},
        {contract::lan::key::kArguments, programRun_ ? arguments_->text().toStdString() : std::string()},
    };
    Task<bool> sending = controller_->command(contract::lan::method::kUserAction, std::move(arguments));
    const bool accepted = co_await std::move(sending);
    if (accepted) {
        dismiss();
        co_return;
    }
    refresh();
}

namespace {

Task<void> waitUntilClosed(UserActionDialog* dialog) {
    Completion<> closed;
    dialog->setOnClosed([done = closed.resolver()] { done.resolve(); });
    co_await closed;
}

}  // namespace

Task<void> showUserActionDialog(QWidget* context, LanController& controller, bool programRun) {
    const std::int64_t generation = controller.controlGeneration();
    const QPointer<QWidget> view(context);
    Task<bool> disarming =
        controller.command(contract::lan::method::kArmInput, EncodableMap{{contract::lan::key::kEnabled, false}});
    co_await std::move(disarming);
    if (!view || controller.disposed() || !controller.hasGrant(generation)) co_return;
    auto* dialog = new UserActionDialog(overlayRoot(view), controller, generation, programRun);
    Task<void> waiting = waitUntilClosed(dialog);
    co_await std::move(waiting);
}

}  // namespace app
