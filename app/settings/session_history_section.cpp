#include "app/settings/session_history_section.hpp"

#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/home/device_tile.hpp"
#include "app/session/lan_controller.hpp"
#include "app/stores/session_history.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

void logFailure(const std::exception& failure) { qWarning("session history: %s", failure.what()); }

QFrame* makeDivider() {
    auto* line = new QFrame();
    line->setProperty("divider", true);
    return line;
}

QString outcomeText(const std::string& outcome) {
    if (outcome == "active") return QStringLiteral("연결 중");
    if (outcome == "closed") return QStringLiteral("종료");
    if (outcome == "failed") return QStringLiteral("오류 종료");
    return QStringLiteral("종료 확인 안 됨");
}

QString retentionText(int days) {
    return days == 0 ? QStringLiteral("최근 200건") : QStringLiteral("%1일 (최대 200건)").arg(days);
}

QString failureString(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return QString::fromStdString(failureText(error));
    } catch (...) {
        return QStringLiteral("Unknown failure");
    }
}

// Asks with "취소" and `confirmText`; `confirmed` runs only on the confirm
// button (keys "cancel<Suffix>", "confirm<Suffix>").
void confirmDialog(QWidget* anchor, const QString& title, const QString& text, const QString& confirmText,
                   const QString& suffix, std::function<void()> confirmed) {
    auto* label = new QLabel(text);
    label->setWordWrap(true);
    auto* dialog = new OverlayDialog(overlayRoot(anchor), title, label, true);
    dialog->setObjectName(QStringLiteral("dialog") + suffix);
    auto* cancel = makeButton(QStringLiteral("취소"), "text", QStringLiteral("cancel") + suffix);
    auto* confirm = makeButton(confirmText, "filled", QStringLiteral("confirm") + suffix);
    dialog->addAction(cancel);
    dialog->addAction(confirm);
    QPointer<OverlayDialog> guard(dialog);
    QObject::connect(cancel, &QPushButton::clicked, dialog, [guard] {
        if (guard) guard->dismiss();
    });
    QObject::connect(confirm, &QPushButton::clicked, dialog, [guard, confirmed = std::move(confirmed)] {
        if (!guard || guard->dismissed()) return;
        guard->dismiss();
        confirmed();
    });
}

}  // namespace

QString historyStamp(std::optional<std::int64_t> milliseconds) {
    if (!milliseconds) return QStringLiteral("—");
    return QDateTime::fromMSecsSinceEpoch(*milliseconds, Qt::LocalTime).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

SessionHistorySection::SessionHistorySection(LanController& controller, toolkit::BinaryMessenger& messenger,
                                             Clock& clock, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      desktop_(messenger, contract::desktop::kChannel),
      clock_(clock),
      scope_(logFailure) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    top->addWidget(new QLabel(QStringLiteral("보존 기간")));
    retention_ = new QComboBox();
    retention_->setObjectName(QStringLiteral("historyRetention"));
    for (int days : {0, 7, 30, 90}) retention_->addItem(retentionText(days), days);
    connect(retention_, &QComboBox::activated, this,
            [this](int index) { askRetention(retention_->itemData(index).toInt()); });
    top->addWidget(retention_);
    top->addStretch(1);
    export_ = makeButton(QStringLiteral("CSV 내보내기"), "outlined", QStringLiteral("exportSessionHistory"));
    connect(export_, &QPushButton::clicked, this, [this] {
        if (busy_) return;
        busy_ = true;
        error_.reset();
        refresh();
        scope_.start(exportStep());
    });
    top->addWidget(export_);
    column->addLayout(top);

    auto* header = new QHBoxLayout();
    count_ = new QLabel();
    count_->setObjectName(QStringLiteral("historyCount"));
    header->addWidget(count_, 1);
    clear_ = makeButton(QStringLiteral("전체 삭제"), "text", QStringLiteral("clearSessionHistory"));
    connect(clear_, &QPushButton::clicked, this, [this] { askDelete(std::nullopt); });
    header->addWidget(clear_);
    column->addLayout(header);

    errorText_ = makeErrorText(QStringLiteral("historyError"));
    column->addWidget(errorText_);

    rows_ = new QWidget();
    rowsLayout_ = new QVBoxLayout(rows_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    column->addWidget(rows_);
    column->addStretch(1);
    refresh();
}

SessionHistorySection::~SessionHistorySection() { scope_.cancelAll(); }

void SessionHistorySection::refresh() {
    const SessionHistory& history = controller_.history();
    const auto& entries = history.entries();
    {
        const QSignalBlocker quiet(retention_);
        retention_->setCurrentIndex(std::max(0, retention_->findData(history.retentionDays())));
    }
    retention_->setEnabled(!busy_);
    export_->setEnabled(!busy_ && !entries.empty());
    count_->setText(QStringLiteral("이 PC의 최근 %1개 세션").arg(entries.size()));
    clear_->setEnabled(!busy_ && !entries.empty());
    errorText_->setText(error_.value_or(QString()));
    errorText_->setVisible(error_.has_value());

    while (QLayoutItem* item = rowsLayout_->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    if (entries.empty()) {
        auto* empty = new QLabel(QStringLiteral("아직 접속 기록이 없습니다."));
        empty->setObjectName(QStringLiteral("historyEmpty"));
        empty->setAlignment(Qt::AlignCenter);
        empty->setProperty("secondary", true);
        empty->setMinimumHeight(160);
        rowsLayout_->addWidget(empty);
        return;
    }
    bool first = true;
    for (const SessionEntry& entry : entries) {
        if (!first) rowsLayout_->addWidget(makeDivider());
        first = false;
        const QString id = QString::fromStdString(entry.id);
        auto* row = new QWidget();
        row->setObjectName(QStringLiteral("historyRow-") + id);
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 10, 0, 10);
        line->setSpacing(12);
        const bool host = entry.role == "host";
        auto* icon = new QLabel();
        icon->setPixmap(themeIcon(host ? IconKind::display : IconKind::link).pixmap(20, 20));
        line->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        const std::string alias = entry.peer.empty() ? std::string() : controller_.library().alias(entry.peer);
        // Without an alias the code, grouped as everywhere else.
        const QString name =
            alias.empty() ? displayDeviceCode(QString::fromStdString(entry.code)) : QString::fromStdString(alias);
        auto* title = new QLabel(name + QStringLiteral(" · ") + outcomeText(entry.outcome));
        title->setObjectName(QStringLiteral("historyTitle-") + id);
        title->setStyleSheet(QStringLiteral("font-weight: 600;"));
        texts->addWidget(title);
        QString kind = host ? QStringLiteral("내 화면 공유") : QStringLiteral("상대 화면 보기");
        if (entry.control) kind += QStringLiteral(" · 제어");
        if (entry.clipboard) kind += QStringLiteral(" · 텍스트 공유");
        if (entry.sound) kind += QStringLiteral(" · 사운드");
        auto* subtitle = new QLabel(historyStamp(entry.started) + QStringLiteral(" → ") + historyStamp(entry.ended) +
                                    QStringLiteral("\n") + kind);
        subtitle->setObjectName(QStringLiteral("historySubtitle-") + id);
        subtitle->setProperty("secondary", true);
        texts->addWidget(subtitle);
        line->addLayout(texts, 1);
        auto* remove = new QToolButton();
        remove->setObjectName(QStringLiteral("historyDelete-") + id);
        remove->setIcon(themeIcon(IconKind::trash));
        remove->setToolTip(QStringLiteral("기록 삭제"));
        remove->setAutoRaise(true);
        remove->setEnabled(!busy_);
        const std::string entryId = entry.id;
        connect(remove, &QToolButton::clicked, this, [this, entryId] { askDelete(entryId); });
        line->addWidget(remove, 0, Qt::AlignVCenter);
        rowsLayout_->addWidget(row);
    }
}

void SessionHistorySection::askDelete(std::optional<std::string> id) {
    if (busy_) return;
    QPointer<SessionHistorySection> self(this);
    confirmDialog(this, id ? QStringLiteral("세션 기록 삭제") : QStringLiteral("세션 기록 전체 삭제"),
                  QStringLiteral("이 PC의 기록만 삭제합니다. 저장된 기기와 접근 권한은 유지됩니다."),
                  QStringLiteral("삭제"), QStringLiteral("Delete"), [self, id] {
                      if (!self) return;
                      SessionHistory& history = self->controller_.history();
                      self->startEdit(id ? history.remove(*id) : history.clear());
                  });
}

void SessionHistorySection::askRetention(int days) {
    if (busy_ || days == controller_.history().retentionDays()) {
        refresh();
        return;
    }
    // The drop-down shows the stored value until the change is applied.
    refresh();
    QPointer<SessionHistorySection> self(this);
    const QString text =
        days == 0 ? QStringLiteral("기간 제한 없이 최근 200건을 보관합니다. 이미 삭제된 기록은 복구되지 않습니다.")
                  : QStringLiteral(
                        "%1일이 지난 기록을 이 PC에서 삭제하고 이후에도 자동 정리합니다. 진행 중인 연결은 유지됩니다.")
                        .arg(days);
    confirmDialog(this, QStringLiteral("세션 기록 보존 기간"), text, QStringLiteral("적용"),
                  QStringLiteral("Retention"), [self, days] {
                      if (self) self->startEdit(self->controller_.history().setRetention(days));
                  });
}

void SessionHistorySection::startEdit(Task<void> edit) {
    busy_ = true;
    error_.reset();
    refresh();
    scope_.start(editStep(std::move(edit)));
}

Task<void> SessionHistorySection::editStep(Task<void> edit) {
    std::exception_ptr failure;
    try {
        co_await std::move(edit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) error_ = failureString(failure);
    busy_ = false;
    refresh();
}

Task<void> SessionHistorySection::exportStep() {
    std::exception_ptr failure;
    try {
        Task<toolkit::EncodableValue> choosing = desktop_.invoke(contract::desktop::method::kChooseHistoryExport);
        const toolkit::EncodableValue path = co_await std::move(choosing);
        if (const auto* text = path.get_if<std::string>()) {
            const DeviceLibrary& library = controller_.library();
            const std::string csv =
                controller_.history().csv([&library](const std::string& identity) { return library.alias(identity); });
            // A temporary file in the chosen folder, flushed and renamed over
            // the old one: a failure leaves any earlier file whole.
            QSaveFile file(QString::fromStdString(*text));
            if (!file.open(QIODevice::WriteOnly) ||
                file.write(csv.data(), static_cast<qint64>(csv.size())) != static_cast<qint64>(csv.size()) ||
                !file.commit()) {
                throw std::runtime_error(file.errorString().toStdString());
            }
            showSnackBar(overlayRoot(this), QString::fromUtf8(kHistorySavedText), clock_);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) error_ = failureString(failure);
    busy_ = false;
    refresh();
}

}  // namespace app
