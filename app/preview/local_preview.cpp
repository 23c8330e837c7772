#include "app/preview/local_preview.hpp"

#include <algorithm>
#include <chrono>

#include <QCheckBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegion>
#include <QScrollArea>
#include <QTimer>
#include <QTransform>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/texture_view.hpp"

namespace app {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

namespace {

constexpr char kNotRegisteredText[] = "미리보기 화면을 등록하지 못했습니다.";
constexpr char kNoStatusText[] = "미리보기 상태를 받지 못했습니다.";
constexpr int kBoxRadius = 12;

const QString kDash = QStringLiteral("—");

struct WidthChoice {
    int width;
    const char* label;
};
constexpr WidthChoice kWidths[] = {{1280, "720p"}, {1920, "1080p"}, {2560, "1440p"}};

struct BackendChoice {
    const char* value;
    const char* label;
};
// The "gpu" backend is the device pipeline that sessions use.
const BackendChoice kBackends[] = {{"gpu", "세션 경로"}, {"software", "소프트웨어 비교"}};

std::optional<double> numberOf(const EncodableMap& status, std::string_view key) {
    const EncodableValue* value = field(status, key);
    if (value == nullptr) return std::nullopt;
    if (value->is<double>()) return value->get<double>();
    if (value->is<std::int32_t>() || value->is<std::int64_t>()) return static_cast<double>(value->long_value());
    return std::nullopt;
}

// A counter as a whole number, or the dash.
QString count(const EncodableMap& status, std::string_view key) {
    const EncodableValue* value = field(status, key);
    if (value != nullptr && (value->is<std::int32_t>() || value->is<std::int64_t>())) {
        return QString::number(value->long_value());
    }
    if (value != nullptr && value->is<double>()) return QString::number(value->get<double>(), 'f', 0);
    return kDash;
}

// A number with `decimals` and its unit, or the dash without the unit.
QString measure(std::optional<double> number, int decimals, const QString& unit) {
    if (!number) return kDash;
    return QString::number(*number, 'f', decimals) + unit;
}

QString textOrDash(const EncodableMap& status, std::string_view key) {
    const EncodableValue* value = field(status, key);
    if (value == nullptr || !value->is<std::string>()) return kDash;
    return QString::fromStdString(value->get<std::string>());
}

// The black 16:9 box with rounded corners that holds the picture.
class PictureBox : public QWidget {
public:
    explicit PictureBox(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("previewBox")); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing, true);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kBoxRadius, kBoxRadius);
        painter.fillPath(path, Qt::black);
    }
    void resizeEvent(QResizeEvent*) override {
        for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setGeometry(rect());
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kBoxRadius, kBoxRadius);
        setMask(QRegion(path.toFillPolygon().toPolygon()));
    }
};

}  // namespace

double previewPercentile95(std::vector<double> samples) {
    if (samples.empty()) return 0.0;
    std::sort(samples.begin(), samples.end());
    // ceil(95 n / 100) in integers: a floating 0.95 n may land a hair above
    // a whole number and take the next sample.
    const std::size_t position = (95 * samples.size() + 99) / 100;
    return samples[position - 1];
}

struct LocalPreview::PendingStop {
    bool done = false;
    std::vector<Completion<void>::Resolver> waiters;
};

LocalPreview::LocalPreview(toolkit::BinaryMessenger& messenger, Clock& clock, toolkit::AppHost* host,
                           LaunchOptions options, std::optional<std::string> startupError, QWidget* parent)
    : QWidget(parent),
      channel_(messenger, kLocalMediaChannel),
      clock_(clock),
      host_(host),
      options_(std::move(options)),
      backend_(options_.backend.value_or("gpu")),
      width_(options_.width),
      fixture_(options_.fixture),
      error_(std::move(startupError)),
      scope_([](const std::exception& failure) { qWarning("local preview: %s", failure.what()); }) {
    setObjectName(QStringLiteral("localPreview"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* bar = new QWidget();
    bar->setObjectName(QStringLiteral("previewBar"));
    bar->setAttribute(Qt::WA_StyledBackground, true);
    bar->setStyleSheet(QStringLiteral("QWidget#previewBar { border-bottom: 1px solid #393939; }"));
    auto* barRow = new QHBoxLayout(bar);
    barRow->setContentsMargins(20, 12, 20, 12);
    auto* title = new QLabel(QStringLiteral("로컬 화면 미리보기"));
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600;"));
    barRow->addWidget(title);
    barRow->addStretch(1);
    state_ = new QLabel();
    state_->setObjectName(QStringLiteral("previewState"));
    barRow->addWidget(state_);
    column->addWidget(bar);

    body_ = new QScrollArea();
    body_->setObjectName(QStringLiteral("previewBody"));
    body_->setWidgetResizable(true);
    body_->setFrameShape(QFrame::NoFrame);
    body_->viewport()->installEventFilter(this);
    auto* content = new QWidget();
    auto* page = new QVBoxLayout(content);
    page->setContentsMargins(20, 16, 20, 16);
    page->setSpacing(14);

    auto* intro = new QLabel(QStringLiteral("이 PC의 화면을 압축하고 복원한 결과를 확인합니다."));
    intro->setWordWrap(true);
    page->addWidget(intro);

    auto* controls = new QHBoxLayout();
    controls->setSpacing(8);
    start_ = makeButton(QStringLiteral("미리보기 시작"), "filled", QStringLiteral("previewStart"));
    connect(start_, &QPushButton::clicked, this, [this] { scope_.start(start(options_.report)); });
    controls->addWidget(start_);
    stop_ = makeButton(QStringLiteral("중지"), "outlined", QStringLiteral("previewStop"));
    connect(stop_, &QPushButton::clicked, this, [this] { scope_.start(stop()); });
    controls->addWidget(stop_);
    controls->addSpacing(12);
    for (const WidthChoice& choice : kWidths) {
        auto* chip = new Chip(QString::fromLatin1(choice.label));
        chip->setObjectName(QStringLiteral("previewWidth-%1").arg(choice.width));
        const int value = choice.width;
        connect(chip, &QPushButton::clicked, this, [this, value] {
            width_ = value;
            render();
        });
        widths_.push_back(chip);
        controls->addWidget(chip);
    }
    controls->addSpacing(12);
    for (const BackendChoice& choice : kBackends) {
        auto* chip = new Chip(QString::fromUtf8(choice.label));
        chip->setObjectName(QStringLiteral("previewBackend-%1").arg(QString::fromLatin1(choice.value)));
        const std::string value = choice.value;
        connect(chip, &QPushButton::clicked, this, [this, value] {
            backend_ = value;
            render();
        });
        backends_.push_back(chip);
        controls->addWidget(chip);
    }
    controls->addSpacing(12);
    fixtureBox_ = new QCheckBox(QStringLiteral("테스트 화면"));
    fixtureBox_->setObjectName(QStringLiteral("previewFixture"));
    connect(fixtureBox_, &QCheckBox::clicked, this, [this](bool checked) {
        fixture_ = checked;
        render();
    });
    controls->addWidget(fixtureBox_);
    controls->addSpacing(12);
    cycleLabel_ = new QLabel();
    cycleLabel_->setObjectName(QStringLiteral("previewCycle"));
    controls->addWidget(cycleLabel_);
    controls->addStretch(1);
    page->addLayout(controls);

    errorLabel_ = new QLabel();
    errorLabel_->setObjectName(QStringLiteral("previewError"));
    errorLabel_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    errorLabel_->setWordWrap(true);
    errorLabel_->setStyleSheet(QStringLiteral("color: %1;").arg(QColor::fromRgba(ZeravTheme::kError).name()));
    page->addWidget(errorLabel_);

    pictureArea_ = new QWidget();
    pictureArea_->setObjectName(QStringLiteral("previewPicture"));
    pictureArea_->installEventFilter(this);
    box_ = new PictureBox(pictureArea_);
    placeholder_ = new QLabel(box_);
    placeholder_->setObjectName(QStringLiteral("previewPlaceholder"));
    placeholder_->setAlignment(Qt::AlignCenter);
    placeholder_->setStyleSheet(QStringLiteral("color: #a6abb4; background: transparent;"));
    page->addWidget(pictureArea_);

    auto* counters = new QHBoxLayout();
    counters->setSpacing(24);
    decoded_ = new QLabel();
    decoded_->setObjectName(QStringLiteral("previewDecoded"));
    consumed_ = new QLabel();
    consumed_->setObjectName(QStringLiteral("previewConsumed"));
    fps_ = new QLabel();
    fps_->setObjectName(QStringLiteral("previewFps"));
    counters->addWidget(decoded_);
    counters->addWidget(consumed_);
    counters->addWidget(fps_);
    counters->addStretch(1);
    page->addLayout(counters);

    // The collapsed "진단 정보" section: title and subtitle, the text under them when open.
    diagnosticsToggle_ = new QPushButton();
    diagnosticsToggle_->setObjectName(QStringLiteral("previewDiagnosticsToggle"));
    diagnosticsToggle_->setCheckable(true);
    diagnosticsToggle_->setCursor(Qt::PointingHandCursor);
    diagnosticsToggle_->setStyleSheet(
        QStringLiteral("QPushButton#previewDiagnosticsToggle { text-align: left; padding: 10px 12px; border: 1px solid "
                       "#393939; border-radius: 8px; background: transparent; }"));
    auto* toggleRow = new QHBoxLayout(diagnosticsToggle_);
    toggleRow->setContentsMargins(12, 8, 12, 8);
    toggleRow->setSpacing(12);
    auto* toggleText = new QVBoxLayout();
    toggleText->setSpacing(2);
    auto* diagnosticsTitle = new QLabel(QStringLiteral("진단 정보"));
    diagnosticsTitle->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    auto* diagnosticsSubtitle =
        new QLabel(QStringLiteral("세션 경로와 소프트웨어 경로 비교용 · 화면 내용은 저장하지 않습니다."));
    diagnosticsSubtitle->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    diagnosticsSubtitle->setStyleSheet(QStringLiteral("color: #a6abb4; font-size: 12px;"));
    toggleText->addWidget(diagnosticsTitle);
    toggleText->addWidget(diagnosticsSubtitle);
    toggleRow->addLayout(toggleText, 1);
    // The expand marker: down while the section is collapsed, up while open.
    auto* marker = new QLabel();
    marker->setObjectName(QStringLiteral("previewDiagnosticsMarker"));
    marker->setAttribute(Qt::WA_TransparentForMouseEvents, true);
    const QPixmap chevron = themeIcon(IconKind::chevron, QColor::fromRgba(ZeravTheme::kIcon), 20).pixmap(20, 20);
    const auto turned = [chevron](qreal degrees) { return chevron.transformed(QTransform().rotate(degrees)); };
    marker->setPixmap(turned(90));
    toggleRow->addWidget(marker, 0, Qt::AlignVCenter);
    connect(diagnosticsToggle_, &QPushButton::toggled, marker,
            [marker, turned](bool open) { marker->setPixmap(turned(open ? -90 : 90)); });
    diagnosticsToggle_->setMinimumHeight(56);
    page->addWidget(diagnosticsToggle_);
    diagnostics_ = new QLabel();
    diagnostics_->setObjectName(QStringLiteral("previewDiagnostics"));
    diagnostics_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    diagnostics_->setContentsMargins(12, 0, 12, 0);
    diagnostics_->hide();
    connect(diagnosticsToggle_, &QPushButton::toggled, diagnostics_, &QWidget::setVisible);
    page->addWidget(diagnostics_);
    page->addStretch(1);

    body_->setWidget(content);
    column->addWidget(body_, 1);

    if (host_ != nullptr) {
        view_ = new toolkit::TextureView(host_->texture_registrar(), box_);
        view_->setObjectName(QStringLiteral("previewTexture"));
        view_->hide();
        timingsId_ = host_->add_frame_timings_callback(
            [guard = QPointer<LocalPreview>(this)](std::span<const toolkit::FrameTiming> frames) {
                if (guard) guard->recordTimings(frames);
            });
    }
    render();

    if (automatic() && !error_) {
        afterNextFrame([this](std::int64_t) { scope_.start(runAutomatic()); });
    }
}

LocalPreview::~LocalPreview() {
    statusTimer_.reset();
    if (host_ != nullptr && timingsId_ > 0) host_->remove_frame_timings_callback(timingsId_);
    scope_.cancelAll();
}

void LocalPreview::afterNextFrame(std::function<void(std::int64_t frameTime)> then) {
    QPointer<LocalPreview> guard(this);
    if (host_ == nullptr) {
        QTimer::singleShot(0, this, [then = std::move(then)] { then(toolkit::frame_clock_us()); });
        return;
    }
    host_->add_next_frame_callback([guard, then = std::move(then)](std::int64_t frameTime) {
        if (guard) then(frameTime);
    });
    update();
}

void LocalPreview::recordTimings(std::span<const toolkit::FrameTiming> frames) {
    if (!running_ || !firstFrame_) return;
    for (const toolkit::FrameTiming& frame : frames) {
        if (frame.build_start_us < *firstFrame_) continue;
        raster_.push_back(static_cast<double>(frame.raster_finish_us - frame.raster_start_us) / 1000.0);
        build_.push_back(static_cast<double>(frame.build_finish_us - frame.build_start_us) / 1000.0);
    }
}

void LocalPreview::fail(const std::exception_ptr& failure) {
    handleFailure(failure, [this](const std::exception& error) {
        error_ = failureText(error);
        render();
    });
}

Task<void> LocalPreview::runAutomatic() {
    for (std::int64_t n = 1; n <= options_.cycles; ++n) {
        if (closing_) co_return;
        cycle_ = n;
        render();
        co_await start(options_.reportForCycle(n));
        if (error_) break;
        co_await framesFlowing();
        if (closing_) co_return;
        co_await delay(clock_, std::chrono::seconds(options_.seconds));
        if (closing_) co_return;
        co_await stop();
        if (error_) break;
    }
    if (!closing_) co_await close();
}

Task<void> LocalPreview::framesFlowing() {
    if (!running_ || stopping_ || integerOr(status_, contract::local_media::key::kDecoded, 0) > 0) co_return;
    Completion<void> flowing;
    flowing_ = flowing.resolver();
    const std::unique_ptr<Timer> limit = clock_.singleShot(kPreviewFlowLimit, [this] { markFlowing(); });
    co_await flowing;
}

void LocalPreview::markFlowing() { std::exchange(flowing_, {}).resolve(); }

Task<void> LocalPreview::start(std::string report) {
    if (running_ || starting_ || stopping_ || closing_) co_return;
    const std::uint64_t run = ++runSerial_;
    starting_ = true;
    error_.reset();
    status_.clear();
    raster_.clear();
    build_.clear();
    firstFrame_.reset();
    render();
    std::exception_ptr failure;
    try {
        EncodableMap arguments{
            {contract::local_media::key::kBackend, backend_},
            {contract::local_media::key::kWidth, static_cast<std::int32_t>(width_)},
            {contract::local_media::key::kFixture, fixture_},
            {contract::local_media::key::kFps, static_cast<std::int32_t>(options_.fps)},
            {contract::local_media::key::kInterpolate, options_.interpolate},
            {contract::local_media::key::kPresentationFps, static_cast<std::int32_t>(options_.presentationFps)},
            {contract::local_media::key::kReport, report}};
        Task<EncodableValue> starting =
            channel_.invoke(contract::local_media::method::kStart, EncodableValue(std::move(arguments)));
        const EncodableValue reply = co_await std::move(starting);
        const bool integer = reply.is<std::int32_t>() || reply.is<std::int64_t>();
        if (!integer || reply.long_value() < 0) throw FormatFailure(kNotRegisteredText);
        texture_ = reply.long_value();
        running_ = true;
        startedOnce_ = true;
        render();
        afterNextFrame([this, run](std::int64_t frameTime) {
            if (running_ && run == runSerial_) firstFrame_ = frameTime;
        });
        statusTimer_ = clock_.periodic(kPreviewStatusPeriod, [this] { scope_.start(refreshStatus()); });
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fail(failure);
        co_await stop();
    }
    starting_ = false;
    render();
}

Task<void> LocalPreview::refreshStatus() {
    if (refreshing_ || !running_ || stopping_ || closing_) co_return;
    refreshing_ = true;
    enum class Next { nothing, stopQuietly, stopAndClose } next = Next::nothing;
    std::exception_ptr failure;
    try {
        Task<EncodableValue> asking = channel_.invoke(contract::local_media::method::kStatus);
        const EncodableValue reply = co_await std::move(asking);
        if (!running_ || stopping_) {
            refreshing_ = false;
            co_return;
        }
        const auto* map = reply.get_if<EncodableMap>();
        if (map == nullptr) throw FormatFailure(kNoStatusText);
        status_ = *map;
        if (integerOr(status_, contract::local_media::key::kDecoded, 0) > 0) markFlowing();
        const std::string error = textOr(status_, contract::local_media::key::kError);
        const EncodableValue* runningValue = field(status_, contract::local_media::key::kRunning);
        if (!error.empty()) {
            error_ = error;
            next = Next::stopAndClose;
        } else if (runningValue != nullptr && runningValue->is<bool>() && !runningValue->get<bool>()) {
            next = Next::stopQuietly;
        }
        render();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        fail(failure);
        next = Next::stopAndClose;
    }
    if (next != Next::nothing) {
        co_await stop();
        if (next == Next::stopAndClose && automatic()) co_await close();
    }
    refreshing_ = false;
}

Task<void> LocalPreview::stop() {
    if (!stopping_) {
        stopping_ = std::make_shared<PendingStop>();
        scope_.start(stopStep(stopping_));
    }
    const std::shared_ptr<PendingStop> pending = stopping_;
    if (!pending || pending->done) co_return;
    Completion<void> done;
    pending->waiters.push_back(done.resolver());
    co_await done;
}

Task<void> LocalPreview::stopStep(std::shared_ptr<PendingStop> pending) {
    render();
    co_await stopOnce();
    if (stopping_ == pending) stopping_.reset();
    pending->done = true;
    for (const auto& waiter : pending->waiters) waiter.resolve();
    render();
}

Task<void> LocalPreview::stopOnce() {
    statusTimer_.reset();
    markFlowing();
    texture_.reset();
    running_ = false;
    render();
    std::exception_ptr failure;
    try {
        // Always doubles: the runner takes only doubles into its report.
        EncodableMap arguments{{contract::local_media::key::kUiRasterP95Ms, previewPercentile95(raster_)},
                               {contract::local_media::key::kUiBuildP95Ms, previewPercentile95(build_)}};
        Task<EncodableValue> stopping =
            channel_.invoke(contract::local_media::method::kStop, EncodableValue(std::move(arguments)));
        const EncodableValue reply = co_await std::move(stopping);
        if (const auto* map = reply.get_if<EncodableMap>()) {
            status_ = *map;
            const std::string error = textOr(status_, contract::local_media::key::kError);
            if (!error.empty()) error_ = error;
        }
        render();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) fail(failure);
}

Task<void> LocalPreview::close() {
    if (closing_) co_return;
    closing_ = true;
    render();
    std::exception_ptr failure;
    try {
        Task<EncodableValue> closingCall = channel_.invoke(contract::local_media::method::kClose);
        co_await std::move(closingCall);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        closing_ = false;
        fail(failure);
    }
}

bool LocalPreview::idle() const noexcept { return !running_ && !starting_ && !stopping_ && !automatic(); }

QString LocalPreview::stateText() const {
    if (error_) return QStringLiteral("작동 실패");
    if (starting_) return QStringLiteral("시작 중");
    if (stopping_) return QStringLiteral("중지 중");
    if (!running_) return startedOnce_ ? QStringLiteral("중지됨") : QStringLiteral("시작할 준비가 됐습니다");
    return integerOr(status_, contract::local_media::key::kDecoded, 0) > 0 ? QStringLiteral("미리보기 실행 중")
                                                                           : QStringLiteral("화면 준비 중");
}

void LocalPreview::render() {
    const QString state = stateText();
    if (state_->text() != state) state_->setText(state);
    const QRgb colour = error_ ? ZeravTheme::kError : ZeravTheme::kPrimary;
    state_->setStyleSheet(QStringLiteral("color: %1; font-weight: 600;").arg(QColor::fromRgba(colour).name()));

    const bool idleNow = idle();
    start_->setText(startedOnce_ ? QStringLiteral("다시 시작") : QStringLiteral("미리보기 시작"));
    // The start button with the focus (it was just clicked) hands the focus
    // to the page before it turns disabled; else Qt passes it on to the next
    // control that takes it, the diagnostics at the end of the page, and
    // scrolls the page there, the first line under the top bar.
    if (!idleNow && start_->hasFocus()) body_->setFocus(Qt::OtherFocusReason);
    start_->setEnabled(idleNow);
    stop_->setEnabled(running_ && !starting_ && !stopping_ && !automatic());
    for (std::size_t i = 0; i < widths_.size(); ++i) {
        widths_[i]->setChecked(kWidths[i].width == width_);
        widths_[i]->setEnabled(idleNow);
    }
    for (std::size_t i = 0; i < backends_.size(); ++i) {
        backends_[i]->setChecked(backend_ == kBackends[i].value);
        backends_[i]->setEnabled(idleNow);
    }
    fixtureBox_->setChecked(fixture_);
    fixtureBox_->setEnabled(idleNow);
    cycleLabel_->setVisible(automatic());
    cycleLabel_->setText(QStringLiteral("자동 검증 %1 / %2").arg(cycle_).arg(options_.cycles));

    errorLabel_->setVisible(error_.has_value());
    if (error_) {
        errorLabel_->setText(QStringLiteral("미리보기를 실행하지 못했습니다.\n") + QString::fromStdString(*error_));
    }

    const bool showTexture = texture_.has_value() && view_ != nullptr;
    if (view_ != nullptr) {
        if (view_->texture() != (showTexture ? *texture_ : -1)) view_->set_texture(showTexture ? *texture_ : -1);
        view_->setVisible(showTexture);
    }
    placeholder_->setVisible(!showTexture);
    placeholder_->setText(error_ ? QStringLiteral("화면을 표시할 수 없습니다.")
                                 : QStringLiteral("미리보기를 시작하면 여기에 표시됩니다."));

    const QString decoded = count(status_, contract::local_media::key::kDecoded);
    decoded_->setText(QStringLiteral("복원 ") + decoded + (decoded == kDash ? QString() : QStringLiteral(" 프레임")));
    const QString consumed = count(status_, contract::local_media::key::kConsumed);
    consumed_->setText(QStringLiteral("표시 요청 ") + consumed +
                       (consumed == kDash ? QString() : QStringLiteral(" 프레임")));
    fps_->setText(QStringLiteral("처리 ") +
                  measure(numberOf(status_, contract::local_media::key::kFps), 1, QStringLiteral(" FPS")));

    const QStringList lines = {
        QStringLiteral("그래픽 장치: ") + textOrDash(status_, contract::local_media::key::kAdapter),
        QStringLiteral("인코더: ") + textOrDash(status_, contract::local_media::key::kEncoder),
        QStringLiteral("캡처 ") + count(status_, contract::local_media::key::kCaptured) +
            QStringLiteral(" · 장치 복원 ") + count(status_, contract::local_media::key::kGpuFrames),
        QStringLiteral("텍스처 준비 P95 ") +
            measure(numberOf(status_, contract::local_media::key::kTextureP95Ms), 2, QStringLiteral(" ms")) +
            QStringLiteral(" · 표시 콜백 P95 ") +
            measure(numberOf(status_, contract::local_media::key::kCallbackP95Ms), 2, QStringLiteral(" ms")),
        QStringLiteral("CPU 사용 ") +
            measure(numberOf(status_, contract::local_media::key::kCpuCores), 2, QStringLiteral(" 코어")) +
            QStringLiteral(" · UI raster P95 ") + measure(previewPercentile95(raster_), 2, QStringLiteral(" ms")),
        QStringLiteral("표시 요청과 UI 처리 시간은 모니터의 실제 표시 완료 시간과 다릅니다."),
    };
    diagnostics_->setText(lines.join(QLatin1Char('\n')));
}

void LocalPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutPicture();
}

bool LocalPreview::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Resize && (watched == body_->viewport() || watched == pictureArea_)) {
        layoutPicture();
    }
    return QWidget::eventFilter(watched, event);
}

void LocalPreview::layoutPicture() {
    // 0.65 of the height the body offers, at least 160; the 16:9 box centred in it.
    const int height = std::max(160, static_cast<int>(body_->viewport()->height() * 0.65));
    if (pictureArea_->height() != height || pictureArea_->minimumHeight() != height)
        pictureArea_->setFixedHeight(height);
    const QSize area = pictureArea_->size();
    int boxWidth = area.width();
    int boxHeight = boxWidth * 9 / 16;
    if (boxHeight > area.height()) {
        boxHeight = area.height();
        boxWidth = boxHeight * 16 / 9;
    }
    const QRect target((area.width() - boxWidth) / 2, (area.height() - boxHeight) / 2, boxWidth, boxHeight);
    if (box_->geometry() != target) box_->setGeometry(target);
}

}  // namespace app
