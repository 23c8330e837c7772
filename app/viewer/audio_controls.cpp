#include "app/viewer/audio_controls.hpp"

#include <cmath>

#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/json_value.hpp"
#include "app/session/error_words.hpp"
#include "app/session/lan_controller.hpp"
#include "app/viewer/toolbar_icons.hpp"
#include "app/viewer/viewer_toolbar_menu.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

using toolkit::EncodableMap;

namespace {

constexpr char kNotGrantedText[] = "상대 PC가 사운드 공유를 허용하지 않았습니다.";

QString percentText(long value) { return QString::number(value) + QLatin1Char('%'); }

}  // namespace

QString soundTooltip(bool granted, bool muted, const QString& error) {
    if (!error.isEmpty())
        return QStringLiteral("사운드 오류: ") + error + QStringLiteral(" · 음소거 후 다시 켜서 재시도");
    if (!granted) return QString::fromUtf8(kNotGrantedText);
    return muted ? QStringLiteral("원격 사운드 켜기") : QStringLiteral("원격 사운드 음소거");
}

AudioControls::AudioControls(LanController& controller, Clock& clock, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      scope_([](const std::exception& failure) { qWarning("sound controls: %s", failure.what()); }) {
    setObjectName(QStringLiteral("audioControls"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);

    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("soundPanel"));
    content->setFixedWidth(kPanelWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* heading = new QHBoxLayout();
    heading->addWidget(new QLabel(QStringLiteral("원격 사운드")), 1);
    value_ = new QLabel();
    value_->setObjectName(QStringLiteral("viewerVolumeValue"));
    heading->addWidget(value_);
    column->addLayout(heading);
    slider_ = new QSlider(Qt::Horizontal);
    slider_->setObjectName(QStringLiteral("viewerVolume"));
    slider_->setRange(0, 100);
    slider_->setSingleStep(1);
    slider_->setPageStep(10);
    slider_->setTracking(true);
    column->addWidget(slider_);
    notGranted_ = new QLabel(QString::fromUtf8(kNotGrantedText));
    notGranted_->setObjectName(QStringLiteral("soundNotGranted"));
    notGranted_->setWordWrap(true);
    column->addWidget(notGranted_);
    auto* note = new QLabel(QStringLiteral("이 기기의 볼륨을 자동으로 저장합니다."));
    note->setObjectName(QStringLiteral("soundNote"));
    note->setProperty("secondary", true);
    note->setWordWrap(true);
    column->addWidget(note);

    // A drag runs from the press on the handle to its release; a step by
    // keyboard or a click on the groove is a drag of one move.
    connect(slider_, &QSlider::sliderPressed, this, [this] { dragged_ = slider_->value(); });
    connect(slider_, &QSlider::valueChanged, this, [this](int value) { moved(value); });
    connect(slider_, &QSlider::sliderReleased, this, [this] { released(); });

    menu_ = new ViewerToolbarMenu(
        clock,
        [this](const std::function<void()>&) {
            // The button mutes and unmutes; the panel opens by hovering. A
            // click does only the one: the panel a hover opened on the way
            // to the button closes.
            button_ = toolbarButton(ToolbarIcon::speaker, QString(), QStringLiteral("viewerSound"));
            connect(button_, &QToolButton::clicked, this, [this] {
                menu_->close();
                scope_.start(toggleMute());
            });
            return button_;
        },
        content);
    row->addWidget(menu_);
    refresh();
}

AudioControls::~AudioControls() = default;

void AudioControls::refresh() {
    const EncodableMap& status = controller_.status();
    const bool granted = boolOr(status, contract::lan::key::kAudioGranted, false);
    const bool muted = boolOr(status, contract::lan::key::kAudioMuted, false);
    const QString error = QString::fromStdString(inAppWords(textOr(status, contract::lan::key::kAudioError)));
    const double shown =
        dragged_ ? *dragged_ : static_cast<double>(integerOr(status, contract::lan::key::kAudioVolume, 100));
    const long rounded = std::lround(shown);
    const bool busy = controller_.busy();

    const bool crossed = muted || !granted || rounded == 0;
    if (button_->property("crossedOut").toBool() != crossed || button_->property("crossedOut").isNull()) {
        button_->setIcon(toolbarIcon(crossed ? ToolbarIcon::speakerOff : ToolbarIcon::speaker));
        button_->setProperty("crossedOut", crossed);
    }
    button_->setToolTip(soundTooltip(granted, muted, error));
    button_->setEnabled(granted && !busy);

    // Muted, the volume is not what is heard.
    value_->setText(muted ? QStringLiteral("음소거") : percentText(rounded));
    if (!slider_->isSliderDown()) {
        const QSignalBlocker quiet(slider_);
        slider_->setValue(static_cast<int>(rounded));
    }
    slider_->setEnabled(granted && !busy);
    slider_->setToolTip(percentText(rounded));
    slider_->setAccessibleName(QStringLiteral("원격 사운드"));
    slider_->setAccessibleDescription(QStringLiteral("원격 사운드 ") + percentText(rounded));
    notGranted_->setVisible(!granted);
}

void AudioControls::moved(int value) {
    if (slider_->isSliderDown()) {
        dragged_ = value;
        refresh();
        return;
    }
    // A single step (keyboard, a click on the groove) starts and ends at once.
    dragged_ = value;
    released();
}

void AudioControls::released() {
    if (!dragged_) return;
    scope_.start(finish(static_cast<int>(std::lround(*dragged_))));
}

Task<void> AudioControls::finish(int percent) {
    refresh();
    Task<void> changing = controller_.changeAudioVolume(percent);
    co_await std::move(changing);
    dragged_.reset();
    refresh();
}

Task<void> AudioControls::toggleMute() {
    const bool muted = boolOr(controller_.status(), contract::lan::key::kAudioMuted, false);
    Task<bool> sending =
        controller_.command(contract::lan::method::kAudioEnabled, EncodableMap{{contract::lan::key::kEnabled, muted}});
    co_await std::move(sending);
}

}  // namespace app
