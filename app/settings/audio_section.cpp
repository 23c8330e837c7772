#include "app/settings/audio_section.hpp"

#include <QComboBox>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

void logFailure(const std::exception& failure) { qWarning("audio devices: %s", failure.what()); }

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

AudioSettings::AudioSettings(toolkit::BinaryMessenger& messenger, Changed changed, QWidget* parent)
    : QWidget(parent), lan_(messenger, kLanChannel), changed_(std::move(changed)), scope_(logFailure) {
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* heading = new QLabel(QStringLiteral("이 PC의 오디오"));
    // A card title, in the accent colour like every other.
    heading->setObjectName(QStringLiteral("audioCardTitle"));
    heading->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;")
                               .arg(QColor::fromRgba(ZeravTheme::kPrimary).name()));
    column->addWidget(heading);

    const auto addSelector = [this, column](Selector& selector, const char* key, const QString& label) {
        selector.key = key;
        column->addWidget(new QLabel(label));
        selector.box = new QComboBox();
        selector.box->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        selector.box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        selector.box->setMinimumContentsLength(12);
        column->addWidget(selector.box);
        connect(selector.box, &QComboBox::activated, this, [this, &selector](int index) {
            const std::string id = selector.box->itemData(index).toString().toStdString();
            if (changed_) changed_(selector.key, id);
        });
    };
    addSelector(capture_, kAudioCaptureKey, QStringLiteral("내 PC의 소리를 보낼 장치"));
    addSelector(playback_, kAudioPlaybackKey, QStringLiteral("상대 PC의 소리를 들을 장치"));

    refresh_ = makeButton({}, "outlined", QStringLiteral("audioDevicesRefresh"));
    connect(refresh_, &QPushButton::clicked, this, [this] { refreshDevices(); });
    auto* row = new QHBoxLayout();
    row->addWidget(refresh_);
    row->addStretch(1);
    column->addLayout(row);

    errorText_ = makeErrorText(QStringLiteral("audioError"));
    column->addWidget(errorText_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new ZeravPanel(content, QMargins(22, 18, 22, 18), false));
    refresh();
    refreshDevices();
}

AudioSettings::~AudioSettings() { scope_.cancelAll(); }

void AudioSettings::show(const std::string& capture, const std::string& playback, bool enabled) {
    capture_.current = capture;
    playback_.current = playback;
    enabled_ = enabled;
    refresh();
}

void AudioSettings::refreshDevices() {
    if (loading_) return;
    loading_ = true;
    refresh();
    scope_.start(devicesStep());
}

void AudioSettings::fill(Selector& selector) {
    QComboBox* box = selector.box;
    const QSignalBlocker quiet(box);
    bool found = selector.current.empty();
    QStringList items;
    for (const Device& device : devices_) {
        items << qtext(device.name) << qtext(device.id);
        found = found || device.id == selector.current;
    }
    if (!found) items << QStringLiteral("선택한 장치 · 현재 사용할 수 없음") << qtext(selector.current);
    // Filled again only when the items change: the page refreshes on every
    // status poll, and a list rebuilt under the open popup would lose its
    // hover and the mark of the current row.
    if (items != selector.shown || box->count() == 0) {
        selector.shown = items;
        box->clear();
        box->addItem(QStringLiteral("시스템 기본 출력 장치"), QString());
        const QFontMetrics metrics(box->font());
        for (const Device& device : devices_) {
            box->addItem(metrics.elidedText(qtext(device.name), Qt::ElideRight, 520), qtext(device.id));
            box->setItemData(box->count() - 1, qtext(device.name), Qt::ToolTipRole);
        }
        if (!found) box->addItem(QStringLiteral("선택한 장치 · 현재 사용할 수 없음"), qtext(selector.current));
    }
    const int current = std::max(0, box->findData(qtext(selector.current)));
    if (box->currentIndex() != current) box->setCurrentIndex(current);
    box->setObjectName(qtext(selector.key + "-" + selector.current));
    box->setEnabled(enabled_ && !loading_);
}

void AudioSettings::refresh() {
    fill(capture_);
    fill(playback_);
    refresh_->setText(loading_ ? QStringLiteral("확인 중…") : QStringLiteral("장치 목록 새로고침"));
    refresh_->setEnabled(!loading_);
    errorText_->setText(error_.value_or(QString()));
    errorText_->setVisible(error_.has_value());
}

Task<void> AudioSettings::devicesStep() {
    std::exception_ptr failure;
    try {
        Task<toolkit::EncodableValue> asking = lan_.invoke(contract::lan::method::kAudioDevices);
        const toolkit::EncodableValue reply = co_await std::move(asking);
        std::vector<Device> devices;
        if (const auto* list = reply.get_if<toolkit::EncodableList>()) {
            for (const auto& item : *list) {
                const auto* entry = item.get_if<toolkit::EncodableMap>();
                if (entry == nullptr) continue;
                devices.push_back(
                    Device{textOr(*entry, contract::lan::key::kId), textOr(*entry, contract::lan::key::kName)});
            }
        }
        devices_ = std::move(devices);
        error_.reset();
    } catch (const ChannelFailure& refused) {
        error_ = QString::fromStdString(failureText(refused));
    } catch (...) {
        failure = std::current_exception();
    }
    loading_ = false;
    refresh();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace app
