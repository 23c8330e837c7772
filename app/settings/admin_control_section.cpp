#include "app/settings/admin_control_section.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

void logFailure(const std::exception& failure) { qWarning("administrator control: %s", failure.what()); }

// Statuses of the input service (Win32 values kept on Linux).
constexpr int kServiceUsable = 0;
constexpr int kNoAllowedUserFile = 2;
constexpr int kServiceNotInstalled = 1060;

QLabel* makeText(const QString& text, const QString& name = {}) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    if (!name.isEmpty()) label->setObjectName(name);
    return label;
}

std::optional<int> statusValue(const toolkit::EncodableValue& value) {
    if (const auto* small = value.get_if<std::int32_t>()) return *small;
    if (const auto* large = value.get_if<std::int64_t>()) return static_cast<int>(*large);
    return std::nullopt;
}

}  // namespace

AdminControlSettings::AdminControlSettings(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock,
                                           QWidget* parent)
    : QWidget(parent), controller_(controller), lan_(messenger, kLanChannel), clock_(clock), scope_(logFailure) {
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    auto* badge = new QLabel();
    badge->setPixmap(themeIcon(IconKind::shield, QColor::fromRgba(ZeravTheme::kPrimary), 28).pixmap(28, 28));
    top->addWidget(badge, 0, Qt::AlignTop);
    title_ = makeText({}, QStringLiteral("adminTitle"));
    title_->setStyleSheet(QStringLiteral("font-size: 16px; font-weight: 600;"));
    top->addWidget(title_, 1);
    column->addLayout(top);

    column->addWidget(
        makeText(QStringLiteral("이 PC에서 한 번 관리자 인증을 받으면, 전체 액세스로 승인한 연결에서 관리자 권한으로 "
                                "실행된 창도 제어할 수 있습니다. "
                                "앱과 PC를 다시 시작해도 등록은 유지됩니다.")));
    auto* second = makeText(QStringLiteral(
        "등록한 계정으로 로그인한 상태에서 동작합니다. 다른 사람의 접속은 기존 접속 승인·무인 접속 설정을 따르며, "
        "제어 권한은 언제든 회수할 수 있습니다. 관리자 인증 창의 승인을 대신 누르는 기능은 아닙니다."));
    second->setProperty("secondary", true);
    column->addWidget(second);

    auto* statusRow = new QHBoxLayout();
    statusRow->setSpacing(8);
    statusIcon_ = new QLabel();
    statusRow->addWidget(statusIcon_, 0, Qt::AlignTop);
    auto* statusColumn = new QVBoxLayout();
    statusColumn->setSpacing(2);
    statusText_ = makeText({}, QStringLiteral("adminStatus"));
    statusColumn->addWidget(statusText_);
    codeText_ = makeText({}, QStringLiteral("adminStatusCode"));
    codeText_->setProperty("secondary", true);
    statusColumn->addWidget(codeText_);
    statusRow->addLayout(statusColumn, 1);
    column->addLayout(statusRow);

    activeWarning_ =
        makeText(QStringLiteral("등록·제거 전 현재 원격 연결을 종료해 주세요."), QStringLiteral("adminActiveWarning"));
    activeWarning_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(ZeravTheme::kError).name()));
    column->addWidget(activeWarning_);

    register_ = makeButton({}, "filled", QStringLiteral("adminRegister"));
    remove_ = makeButton(QStringLiteral("등록 제거"), "outlined", QStringLiteral("adminRemove"));
    refresh_ = makeButton(QStringLiteral("상태 새로고침"), "text", QStringLiteral("adminRefresh"));
    connect(register_, &QPushButton::clicked, this, [this] { configure(false); });
    connect(remove_, &QPushButton::clicked, this, [this] { configure(true); });
    connect(refresh_, &QPushButton::clicked, this, [this] { refreshStatus(); });
    column->addWidget(makeWrappingRow({register_, remove_, refresh_}, false, 8));

    errorText_ = makeErrorText(QStringLiteral("adminError"));
    errorText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(errorText_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZeravPanel(content, QMargins(22, 18, 22, 18), false));
    refresh();
    refreshStatus();
}

AdminControlSettings::~AdminControlSettings() { scope_.cancelAll(); }

void AdminControlSettings::refresh() {
    const bool usable = status_ == kServiceUsable;
    const bool active = controller_.phase() == "active";
    title_->setText(usable ? QStringLiteral("관리자 제어가 등록되었습니다") : QStringLiteral("관리자 제어 사전 등록"));
    const QColor iconColour = QColor::fromRgba(usable ? ZeravTheme::kPrimary : ZeravTheme::kIcon);
    statusIcon_->setPixmap(themeIcon(usable ? IconKind::shield : IconKind::lock, iconColour, 20).pixmap(20, 20));
    if (!status_) {
        statusText_->setText(QStringLiteral("상태 확인 중"));
    } else if (usable) {
        statusText_->setText(QStringLiteral("사용 가능 · PC 시작 시 자동 준비"));
    } else {
        statusText_->setText(QStringLiteral("이 계정에서 사용 준비되지 않음"));
    }
    const bool codeLine = status_ && !usable && *status_ != kNoAllowedUserFile && *status_ != kServiceNotInstalled;
    codeText_->setText(codeLine ? QStringLiteral("구성요소 상태 코드: %1").arg(*status_) : QString());
    codeText_->setVisible(codeLine);
    activeWarning_->setVisible(active);
    register_->setText(usable ? QStringLiteral("구성요소 다시 설치") : QStringLiteral("관리자 제어 등록"));
    register_->setEnabled(!busy_ && !active);
    remove_->setEnabled(!busy_ && !active && usable);
    refresh_->setEnabled(!busy_);
    errorText_->setText(error_.value_or(QString()));
    errorText_->setVisible(error_.has_value());
}

void AdminControlSettings::refreshStatus() { scope_.start(statusStep()); }

void AdminControlSettings::configure(bool remove) {
    if (busy_) return;
    busy_ = true;
    error_.reset();
    refresh();
    scope_.start(configureStep(remove));
}

Task<void> AdminControlSettings::statusStep() {
    std::exception_ptr failure;
    try {
        Task<toolkit::EncodableValue> asking = lan_.invoke(contract::lan::method::kInputServiceStatus);
        const toolkit::EncodableValue reply = co_await std::move(asking);
        status_ = statusValue(reply);
        error_.reset();
    } catch (const ChannelFailure& refused) {
        error_ = QString::fromStdString(failureText(refused));
    } catch (...) {
        failure = std::current_exception();
    }
    refresh();
    if (failure) std::rethrow_exception(failure);
}

Task<void> AdminControlSettings::configureStep(bool remove) {
    std::exception_ptr failure;
    try {
        Task<toolkit::EncodableValue> asking =
            lan_.invoke(contract::lan::method::kInputServiceConfigure,
                        toolkit::EncodableValue(toolkit::EncodableMap{{contract::lan::key::kRemove, remove}}));
        co_await std::move(asking);
        showSnackBar(overlayRoot(this), QString::fromUtf8(kAdminConfigureStartedText), clock_);
    } catch (const ChannelFailure& refused) {
        error_ = QString::fromStdString(failureText(refused));
    } catch (...) {
        failure = std::current_exception();
    }
    busy_ = false;
    refresh();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace app
