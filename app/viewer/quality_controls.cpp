#include "app/viewer/quality_controls.hpp"

#include <algorithm>

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/json_value.hpp"
#include "app/session/error_words.hpp"
#include "app/session/lan_controller.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/viewer/audio_controls.hpp"
#include "app/viewer/frame_rate_policy.hpp"
#include "app/viewer/toolbar_icons.hpp"
#include "app/viewer/viewer_toolbar_menu.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

constexpr int kPresets[] = {720, 1080, 1440};

bool settingOn(const Json& settings, const char* key) {
    const Json* value = jsonField(settings, key);
    return value != nullptr && value->is_boolean() && value->get<bool>();
}

int settingNumber(const Json& settings, const char* key, int fallback) {
    const Json* value = jsonField(settings, key);
    return value != nullptr && value->is_number_integer() ? value->get<int>() : fallback;
}

int statusNumber(const EncodableMap& status, const char* key, int fallback) {
    return static_cast<int>(integerOr(status, key, fallback));
}

QLabel* heading(const QString& text) {
    auto* label = new QLabel(text);
    label->setStyleSheet(QStringLiteral("font-weight: 600;"));
    return label;
}

QLabel* greyLine(const QString& name) {
    auto* label = new QLabel();
    label->setObjectName(name);
    label->setProperty("secondary", true);
    label->setWordWrap(true);
    return label;
}

QFrame* divider() {
    auto* line = new QFrame();
    line->setProperty("divider", true);
    return line;
}

// One entry of "monitors".
struct Monitor {
    std::int64_t id = 0;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t fps = 0;
};

std::vector<Monitor> monitorsOf(const EncodableMap& status) {
    std::vector<Monitor> found;
    const EncodableValue* list = field(status, contract::lan::key::kMonitors);
    if (list == nullptr || !list->is<EncodableList>()) return found;
    for (const EncodableValue& entry : list->get<EncodableList>()) {
        const auto* map = entry.get_if<EncodableMap>();
        if (map == nullptr) continue;
        found.push_back(
            Monitor{integerOr(*map, contract::lan::key::kId, 0), integerOr(*map, contract::lan::key::kWidth, 0),
                    integerOr(*map, contract::lan::key::kHeight, 0), integerOr(*map, contract::lan::key::kFps, 0)});
    }
    return found;
}

void setIfChanged(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

// The monitor chips' box: as high as its chips need at the panel's width, up
// to `limit`; only beyond that does it scroll (a scroll bar shown earlier
// would narrow the chips' width and so make them need more height). The
// height follows the chips whenever their layout changes (shown, styled,
// added), not only when they are made.
class MonitorBox final : public QScrollArea {
public:
    MonitorBox(int width, int limit) : width_(width), limit_(limit) {
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    }

    QSize sizeHint() const override { return {width_, std::clamp(needed(), 0, limit_)}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

    void fit() {
        setVerticalScrollBarPolicy(needed() > limit_ ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
        updateGeometry();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const bool handled = QScrollArea::eventFilter(watched, event);
        if (watched == widget() && event->type() == QEvent::LayoutRequest) fit();
        return handled;
    }

private:
    int needed() const {
        const QWidget* chips = widget();
        if (chips == nullptr) return 0;
        return chips->hasHeightForWidth() ? chips->heightForWidth(width_) : chips->sizeHint().height();
    }

    int width_;
    int limit_;
};

}  // namespace

QualityState qualityState(const LanController& controller) {
    const EncodableMap& status = controller.status();
    const Json& settings = controller.library().settings();
    QualityState state;
    state.preset = statusNumber(status, contract::lan::key::kVideoPreset, 720);
    state.videoRate = statusNumber(status, contract::lan::key::kVideoFps, 30);
    state.interpolation = settingOn(settings, "frameInterpolation");
    state.target = state.interpolation ? settingNumber(settings, "presentationFps", 60) : state.videoRate;
    state.sourceMaximum = statusNumber(status, contract::lan::key::kSourceMaxFps, 60);
    state.displayRate = statusNumber(status, contract::lan::key::kDisplayHz, 0);
    state.changeable = controller.activeViewer() && boolOr(status, contract::lan::key::kQualityAvailable, false) &&
                       !boolOr(status, contract::lan::key::kQualityPending, false) && !controller.busy();
    return state;
}

bool frameRateSelectable(const QualityState& state, int rate) {
    return state.changeable && (state.displayRate == 0 || rate <= state.displayRate + 1) &&
           (rate <= state.sourceMaximum || state.interpolation);
}

QualityControls::QualityControls(LanController& controller, Clock& clock, ChangeQuality onChange, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      clock_(clock),
      change_(std::move(onChange)),
      scope_([](const std::exception& failure) { qWarning("quality controls: %s", failure.what()); }) {
    setObjectName(QStringLiteral("qualityControls"));
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);

    // The panel.
    auto* content = new QWidget();
    content->setObjectName(QStringLiteral("qualityPanel"));
    content->setFixedWidth(kPanelWidth);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    monitorSection_ = new QWidget();
    auto* monitorColumn = new QVBoxLayout(monitorSection_);
    monitorColumn->setContentsMargins(0, 0, 0, 0);
    monitorColumn->setSpacing(8);
    monitorColumn->addWidget(heading(QStringLiteral("모니터")));
    monitorScroll_ = new MonitorBox(kPanelWidth, kMonitorHeight);
    monitorScroll_->setObjectName(QStringLiteral("monitorChips"));
    monitorScroll_->setWidgetResizable(true);
    monitorScroll_->setFrameShape(QFrame::NoFrame);
    monitorScroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    monitorScroll_->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }"));
    monitorColumn->addWidget(monitorScroll_);
    monitorColumn->addWidget(divider());
    column->addWidget(monitorSection_);

    relayNote_ = new QLabel(QStringLiteral("암호화 릴레이 연결"));
    relayNote_->setObjectName(QStringLiteral("relayNote"));
    relayNote_->setStyleSheet(QStringLiteral("color: #83B9FF;"));
    column->addWidget(relayNote_);

    column->addWidget(heading(QStringLiteral("해상도")));
    std::vector<QWidget*> presetChips;
    for (const int preset : kPresets) {
        auto* chip = new Chip(QString::number(preset) + QLatin1Char('p'));
        chip->setObjectName(QStringLiteral("resolution-%1").arg(preset));
        connect(chip, &Chip::clicked, this, [this, preset] {
            change(preset, qualityState(controller_).videoRate);
            refresh();
        });
        presets_[preset] = chip;
        presetChips.push_back(chip);
    }
    column->addWidget(makeWrappingRow(presetChips, false, 8));

    column->addWidget(heading(QStringLiteral("프레임")));
    std::vector<QWidget*> rateChips;
    for (const int rate : kPresentationRates) {
        auto* chip = new Chip(QString::number(rate));
        chip->setObjectName(QStringLiteral("fps-%1").arg(rate));
        connect(chip, &Chip::clicked, this, [this, rate] {
            scope_.start(changeTarget(rate, qualityState(controller_)));
            refresh();
        });
        rates_[rate] = chip;
        rateChips.push_back(chip);
    }
    column->addWidget(makeWrappingRow(rateChips, false, 8));

    rateLine_ = greyLine(QStringLiteral("qualityRateLine"));
    column->addWidget(rateLine_);

    adaptiveSection_ = new QWidget();
    auto* adaptiveColumn = new QVBoxLayout(adaptiveSection_);
    adaptiveColumn->setContentsMargins(0, 0, 0, 0);
    adaptiveColumn->setSpacing(4);
    adaptiveColumn->addWidget(divider());
    adaptive_ = new SwitchRow(QStringLiteral("네트워크 자동 조절"));
    adaptive_->control()->setObjectName(QStringLiteral("adaptiveQuality"));
    connect(adaptive_->control(), &QAbstractButton::clicked, this, [this](bool on) {
        scope_.start(setAdaptive(on));
        refresh();
    });
    adaptiveColumn->addWidget(adaptive_);
    adaptiveLine_ = greyLine(QStringLiteral("adaptiveLine"));
    adaptiveColumn->addWidget(adaptiveLine_);
    adaptiveError_ = greyLine(QStringLiteral("adaptiveError"));
    adaptiveColumn->addWidget(adaptiveError_);
    column->addWidget(adaptiveSection_);

    pendingLine_ = new QLabel(QStringLiteral("화질 변경 중…"));
    pendingLine_->setObjectName(QStringLiteral("qualityPendingLine"));
    column->addWidget(pendingLine_);

    menu_ = new ViewerToolbarMenu(
        clock_,
        [this](std::function<void()> toggle) {
            button_ = new QToolButton();
            button_->setObjectName(QStringLiteral("viewerQuality"));
            button_->setIcon(toolbarIcon(ToolbarIcon::tune));
            button_->setIconSize(QSize(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
            button_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            button_->setAutoRaise(true);
            button_->setFocusPolicy(Qt::StrongFocus);
            connect(button_, &QToolButton::clicked, this, [toggle = std::move(toggle)] { toggle(); });
            return button_;
        },
        content);
    row->addWidget(menu_);

    pending_ = new ProgressRing(16);
    pending_->setObjectName(QStringLiteral("qualityPendingRing"));
    row->addWidget(pending_);
    interpolationMark_ =
        toolbarMark(ToolbarIcon::info, QColor::fromRgba(ZeravTheme::kIcon), QStringLiteral("interpolationErrorMark"));
    row->addWidget(interpolationMark_);
    qualityMark_ =
        toolbarMark(ToolbarIcon::info, QColor::fromRgba(ZeravTheme::kError), QStringLiteral("qualityErrorMark"));
    row->addWidget(qualityMark_);
    refresh();
}

QualityControls::~QualityControls() = default;

AudioControls* QualityControls::audio() const noexcept { return audio_; }

void QualityControls::refresh() {
    const EncodableMap& status = controller_.status();
    const Json& settings = controller_.library().settings();
    const QualityState state = qualityState(controller_);
    const bool active = controller_.activeViewer();
    const bool pending = boolOr(status, contract::lan::key::kQualityPending, false);

    // The sound button, one per session request.
    const bool sound = active && boolOr(status, contract::lan::key::kAudioAvailable, false);
    const std::string request = textOr(status, contract::lan::key::kRequestId);
    if (audio_ && (!sound || audioRequest_ != request)) {
        audio_->hide();
        audio_->deleteLater();
        audio_ = nullptr;
    }
    if (sound && !audio_) {
        audioRequest_ = request;
        audio_ = new AudioControls(controller_, clock_);
        static_cast<QHBoxLayout*>(layout())->insertWidget(0, audio_);
    }
    if (audio_) audio_->refresh();

    // The button and the marks.
    const QString label =
        QString::number(state.preset) + QStringLiteral("p · ") + QString::number(state.target) + QStringLiteral(" FPS");
    if (button_->text() != label) button_->setText(label);
    pending_->setVisible(pending);
    const std::string interpolationError = textOr(status, contract::lan::key::kInterpolationError);
    interpolationMark_->setVisible(!interpolationError.empty());
    interpolationMark_->setToolTip(QStringLiteral("보간을 중단하고 원본 영상을 표시합니다. ") +
                                   QString::fromStdString(inAppWords(interpolationError)));
    const std::string qualityError = textOr(status, contract::lan::key::kQualityError);
    qualityMark_->setVisible(!qualityError.empty());
    qualityMark_->setToolTip(QString::fromStdString(inAppWords(qualityError)));

    // The panel.
    monitorSection_->setVisible(boolOr(status, contract::lan::key::kMonitorsAvailable, false));
    rebuildMonitors();
    const std::int64_t selectedMonitor = integerOr(status, contract::lan::key::kSelectedMonitor, 0);
    for (const auto& [id, chip] : monitors_) {
        chip->setChecked(id == selectedMonitor);
        chip->setEnabled(state.changeable);
    }
    relayNote_->setVisible(textOr(status, contract::lan::key::kSelectedIcePath).find("relay") != std::string::npos);
    for (const auto& [preset, chip] : presets_) {
        chip->setChecked(preset == state.preset);
        chip->setEnabled(state.changeable);
    }
    for (const auto& [rate, chip] : rates_) {
        const QString text =
            QString::number(rate) + (rate > state.sourceMaximum ? QStringLiteral(" · 보간") : QString());
        if (chip->text() != text) chip->setText(text);
        chip->setChecked(rate == state.target);
        chip->setEnabled(frameRateSelectable(state, rate));
    }
    if (boolOr(status, contract::lan::key::kQualityAvailable, false)) {
        // 0: the monitor gives no rate (a virtual display's mode has none),
        // and no later poll will find one.
        const QString display = state.displayRate == 0 ? QStringLiteral("주사율 알 수 없음")
                                                       : QString::number(state.displayRate) + QStringLiteral(" Hz");
        setIfChanged(rateLine_, QStringLiteral("원본 최대 ") + QString::number(state.sourceMaximum) +
                                    QStringLiteral(" FPS · 내 화면 ") + display);
    } else {
        setIfChanged(rateLine_, QStringLiteral("양쪽 앱을 최신 버전으로 업데이트해 주세요."));
    }
    adaptiveSection_->setVisible(boolOr(status, contract::lan::key::kAdaptiveAvailable, false));
    adaptive_->control()->setChecked(settingOn(settings, "adaptiveQuality"));
    adaptive_->control()->setEnabled(!controller_.busy());
    const std::int64_t bitrate = integerOr(status, contract::lan::key::kAdaptiveBitrate, 0);
    const bool limited = boolOr(status, contract::lan::key::kAdaptiveEnabled, false) && bitrate > 0;
    adaptiveLine_->setVisible(limited);
    if (limited) {
        setIfChanged(adaptiveLine_, QStringLiteral("전송 상한 ") +
                                        QString::number(integerOr(status, contract::lan::key::kAdaptiveFps, 0)) +
                                        QStringLiteral(" FPS · ") +
                                        QString::number(static_cast<double>(bitrate) / 1'000'000.0, 'f', 1) +
                                        QStringLiteral(" Mbps"));
    }
    const std::string adaptiveError = textOr(status, contract::lan::key::kAdaptiveError);
    adaptiveError_->setVisible(!adaptiveError.empty());
    setIfChanged(adaptiveError_, QString::fromStdString(inAppWords(adaptiveError)));
    pendingLine_->setVisible(pending);
}

void QualityControls::rebuildMonitors() {
    const std::vector<Monitor> list = monitorsOf(controller_.status());
    std::string signature;
    for (const Monitor& monitor : list) {
        signature += std::to_string(monitor.id) + ':' + std::to_string(monitor.width) + 'x' +
                     std::to_string(monitor.height) + '@' + std::to_string(monitor.fps) + ';';
    }
    if (monitorChips_ != nullptr && signature == monitorSignature_) return;
    monitorSignature_ = signature;
    monitors_.clear();
    std::vector<QWidget*> chips;
    for (const Monitor& monitor : list) {
        auto* chip = new Chip(QStringLiteral("모니터 ") + QString::number(monitor.id + 1));
        chip->setObjectName(QStringLiteral("monitor-%1").arg(monitor.id));
        chip->setToolTip(QString::number(monitor.width) + QStringLiteral(" × ") + QString::number(monitor.height) +
                         QStringLiteral(" · ") + QString::number(monitor.fps) + QStringLiteral(" FPS"));
        const std::int64_t id = monitor.id;
        connect(chip, &Chip::clicked, this, [this, id] {
            if (id != integerOr(controller_.status(), contract::lan::key::kSelectedMonitor, 0))
                scope_.start(chooseMonitor(id));
            refresh();
        });
        monitors_[id] = chip;
        chips.push_back(chip);
    }
    if (monitorChips_ != nullptr) monitorChips_->deleteLater();
    monitorChips_ = makeWrappingRow(chips, false, 8);
    monitorScroll_->setWidget(monitorChips_);
    static_cast<MonitorBox*>(monitorScroll_)->fit();
}

void QualityControls::change(int preset, int fps) {
    const QualityState state = qualityState(controller_);
    if (preset == state.preset && fps == state.videoRate) return;
    if (change_) change_(preset, fps);
}

Task<void> QualityControls::changeTarget(int rate, QualityState state) {
    Json settings = controller_.library().settings();
    settings[contract::lan::key::kPresentationFps] = rate;
    Task<bool> saving = controller_.saveSettings(std::move(settings));
    if (!co_await std::move(saving)) co_return;
    const int source = sourceRateForTarget(rate, state.sourceMaximum);
    if (source != state.videoRate && change_) change_(state.preset, source);
}

Task<void> QualityControls::chooseMonitor(std::int64_t id) {
    Task<bool> sending = controller_.command(
        contract::lan::method::kSetMonitor,
        EncodableMap{{contract::lan::key::kRequestId, textOr(controller_.status(), contract::lan::key::kRequestId)},
                     {contract::lan::key::kMonitor, EncodableValue(static_cast<std::int32_t>(id))}});
    co_await std::move(sending);
}

Task<void> QualityControls::setAdaptive(bool enabled) {
    Json settings = controller_.library().settings();
    settings[contract::lan::key::kAdaptiveQuality] = enabled;
    Task<bool> saving = controller_.saveSettings(std::move(settings));
    co_await std::move(saving);
}

}  // namespace app
