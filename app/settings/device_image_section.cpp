#include "app/settings/device_image_section.hpp"

#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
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

constexpr int kPreviewWidth = 160;
constexpr int kPreviewHeight = 100;

void logFailure(const std::exception& failure) { qWarning("device image: %s", failure.what()); }

}  // namespace

DeviceImageSettings::DeviceImageSettings(toolkit::BinaryMessenger& messenger, QWidget* parent)
    : QWidget(parent),
      lan_(messenger, kLanChannel),
      desktop_(messenger, contract::desktop::kChannel),
      scope_(logFailure) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(16);
    image_ = new QLabel();
    image_->setObjectName(QStringLiteral("deviceImagePreview"));
    image_->setFixedSize(kPreviewWidth + 2, kPreviewHeight + 2);
    image_->setAlignment(Qt::AlignCenter);
    image_->setStyleSheet(QStringLiteral("border: 1px solid %1;").arg(QColor::fromRgba(ZeravTheme::kOutline).name()));
    row->addWidget(image_, 0, Qt::AlignTop);

    auto* column = new QVBoxLayout();
    column->setSpacing(8);
    source_ = new QLabel();
    source_->setObjectName(QStringLiteral("deviceImageSource"));
    source_->setStyleSheet(QStringLiteral("font-weight: 600;"));
    column->addWidget(source_);
    auto* note =
        new QLabel(QStringLiteral("선택 즉시 저장됩니다. 이미지 공유가 켜져 있으면 다음 승인 연결부터 상대 목록에 "
                                  "표시됩니다. 원본 파일과 경로는 전송하지 않습니다."));
    note->setWordWrap(true);
    note->setProperty("secondary", true);
    column->addWidget(note);
    choose_ = makeButton(QStringLiteral("이미지 선택"), "outlined", QStringLiteral("chooseDeviceImage"));
    reset_ = makeButton(QStringLiteral("배경화면으로 복원"), "text", QStringLiteral("resetDeviceImage"));
    connect(choose_, &QPushButton::clicked, this, [this] { change(contract::lan::method::kSetDeviceImage); });
    connect(reset_, &QPushButton::clicked, this, [this] { change(contract::lan::method::kClearDeviceImage); });
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(8);
    buttons->addWidget(choose_);
    buttons->addWidget(reset_);
    buttons->addStretch(1);
    column->addLayout(buttons);
    progress_ = new QProgressBar();
    progress_->setObjectName(QStringLiteral("deviceImageProgress"));
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    column->addWidget(progress_);
    errorText_ = makeErrorText(QStringLiteral("deviceImageError"));
    column->addWidget(errorText_);
    row->addLayout(column, 1);

    refresh();
    change(contract::lan::method::kDeviceImage);
}

DeviceImageSettings::~DeviceImageSettings() { scope_.cancelAll(); }

void DeviceImageSettings::change(std::string method) {
    if (busy_) return;
    busy_ = true;
    error_.reset();
    refresh();
    scope_.start(changeStep(std::move(method)));
}

void DeviceImageSettings::refresh() {
    if (!bytes_ || bytes_->empty()) {
        image_->setPixmap(themeIcon(IconKind::monitor, QColor::fromRgba(ZeravTheme::kIcon), 40).pixmap(40, 40));
    } else if (preview_.isNull()) {
        // Bytes that do not decode: a broken-picture mark.
        image_->setPixmap(themeIcon(IconKind::close, QColor::fromRgba(ZeravTheme::kError), 32).pixmap(32, 32));
    } else {
        image_->setPixmap(QPixmap::fromImage(
            preview_.scaled(kPreviewWidth, kPreviewHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    }
    source_->setText(custom_ ? QStringLiteral("사용자 지정 이미지") : QStringLiteral("바탕화면 배경 사용"));
    choose_->setEnabled(!busy_);
    reset_->setEnabled(!busy_ && (custom_ || error_.has_value()));
    progress_->setVisible(busy_);
    errorText_->setText(error_.value_or(QString()));
    errorText_->setVisible(error_.has_value());
}

Task<void> DeviceImageSettings::changeStep(std::string method) {
    std::exception_ptr failure;
    try {
        toolkit::EncodableValue arguments;
        bool cancelled = false;
        if (method == contract::lan::method::kSetDeviceImage) {
            Task<toolkit::EncodableValue> choosing = desktop_.invoke(contract::desktop::method::kChooseDeviceImage);
            const toolkit::EncodableValue path = co_await std::move(choosing);
            const auto* text = path.get_if<std::string>();
            if (text == nullptr) {
                cancelled = true;
            } else {
                arguments = toolkit::EncodableMap{{contract::lan::key::kPath, *text}};
            }
        }
        if (!cancelled) {
            Task<toolkit::EncodableValue> asking = lan_.invoke(method, std::move(arguments));
            const toolkit::EncodableValue reply = co_await std::move(asking);
            const auto* map = reply.get_if<toolkit::EncodableMap>();
            std::optional<std::vector<std::uint8_t>> bytes;
            bool custom = false;
            if (map != nullptr) {
                if (const auto* value = map->find_value(contract::lan::key::kBytes)) {
                    if (const auto* data = value->get_if<std::vector<std::uint8_t>>()) bytes = *data;
                }
                if (const auto* value = map->find_value(contract::lan::key::kCustom)) {
                    if (const auto* flag = value->get_if<bool>()) custom = *flag;
                }
            }
            bytes_ = std::move(bytes);
            custom_ = custom;
            preview_ = QImage();
            if (bytes_ && !bytes_->empty()) {
                preview_.loadFromData(bytes_->data(), static_cast<int>(bytes_->size()));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            error_ = QString::fromStdString(failureText(error));
        } catch (...) {
            error_ = QStringLiteral("Unknown failure");
        }
    }
    busy_ = false;
    refresh();
}

}  // namespace app
