#include "app/settings/settings_page.hpp"

#include <QAbstractItemView>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QStackedWidget>
#include <QStyle>
#include <QVBoxLayout>

#include "app/settings/access_section.hpp"
#include "app/settings/admin_control_section.hpp"
#include "app/settings/audio_section.hpp"
#include "app/settings/device_image_section.hpp"
#include "app/server/server_dialog.hpp"
#include "app/settings/session_history_section.hpp"
#include "app/ui/design_components.hpp"
#include "app/stores/device_library.hpp"
#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/session/lan_controller.hpp"
#include "app/settings/profiles_section.hpp"
#include "app/ui/widget_kit.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

void logFailure(const std::exception& failure) { qWarning("settings: %s", failure.what()); }

void setShown(QWidget* widget, bool shown) {
    if (widget->isVisibleTo(widget->parentWidget()) != shown) widget->setVisible(shown);
}

void mark(QWidget* widget, bool on) {
    if (widget->property("selected").toBool() == on) return;
    widget->setProperty("selected", on);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

// An information icon beside grey text.
QWidget* makeNote(const QString& text) {
    auto* note = new QWidget();
    auto* row = new QHBoxLayout(note);
    row->setContentsMargins(0, 4, 0, 4);
    row->setSpacing(8);
    auto* icon = new QLabel();
    icon->setPixmap(themeIcon(IconKind::info, QColor::fromRgba(ZeravTheme::kIcon), 16).pixmap(16, 16));
    icon->setFixedSize(16, 18);
    row->addWidget(icon, 0, Qt::AlignTop);
    auto* label = new QLabel(text);
    label->setProperty("secondary", true);
    label->setWordWrap(true);
    row->addWidget(label, 1);
    return note;
}

QFrame* makeDivider() {
    auto* line = new QFrame();
    line->setProperty("divider", true);
    return line;
}

// A card: a plain panel with its title in the accent colour above the items.
ZeravPanel* makeCard(const QString& title, const std::vector<QWidget*>& items, const QString& name = {}) {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    auto* heading = new QLabel(title);
    heading->setStyleSheet(QStringLiteral("color: %1; font-size: 14px; font-weight: 600;")
                               .arg(QColor::fromRgba(ZeravTheme::kPrimary).name()));
    column->addWidget(heading);
    for (QWidget* item : items) column->addWidget(item);
    auto* card = new ZeravPanel(body, QMargins(22, 18, 22, 18), false);
    if (!name.isEmpty()) card->setObjectName(name);
    return card;
}

bool sameValue(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number()) {
        if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
        if (a.is_number_unsigned() || b.is_number_unsigned()) {
            // An unsigned value beyond int64 equals no signed one.
            const auto big = [](const Json& v) {
                return v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(INT64_MAX);
            };
            if (big(a) || big(b)) return big(a) && big(b) && a.get<std::uint64_t>() == b.get<std::uint64_t>();
        }
        return a.get<std::int64_t>() == b.get<std::int64_t>();
    }
    return a == b;
}

}  // namespace

const std::array<SectionInfo, 10>& settingsSections() {
    static const std::array<SectionInfo, 10> sections = {{
        {Section::application, "application", "앱", "일반 및 업데이트", "앱의 실행 방식과 업데이트를 관리합니다.",
         IconKind::settings},
        {Section::connection, "connection", "연결", "연결 요청", "새 연결을 받는 방식과 승인 창의 기본 선택입니다.",
         IconKind::link},
        {Section::access, "access", "보안", "무인 접속", "기기 비밀번호와 항상 허용할 기기를 관리합니다.",
         IconKind::lock},
        {Section::profiles, "profiles", "보안", "권한 프로필", "접속 목적에 맞게 사용할 권한을 구성합니다.",
         IconKind::shield},
        {Section::administrator, "administrator", "보안", "관리자 제어", "관리자 창 제어를 이 PC에 사전 등록합니다.",
         IconKind::keyboard},
        {Section::display, "display", "원격 세션", "화면 및 입력", "연결 시작 시 화면 품질과 입력 방식을 설정합니다.",
         IconKind::display},
        {Section::audio, "audio", "원격 세션", "오디오", "이 PC에서 공유하고 재생할 출력 장치를 선택합니다.",
         IconKind::speaker},
        {Section::clipboard, "clipboard", "원격 세션", "클립보드", "승인된 연결에서 새로 복사한 텍스트를 공유합니다.",
         IconKind::clipboard},
        {Section::history, "history", "원격 세션", "세션 기록", "이 PC의 접속 기록을 확인하고 관리합니다.",
         IconKind::history},
        {Section::devices, "devices", "개인 설정", "기기 목록", "이 PC의 대표 이미지와 저장된 기기 표시를 관리합니다.",
         IconKind::monitor},
    }};
    return sections;
}

const SectionInfo& sectionInfo(Section section) { return settingsSections()[static_cast<std::size_t>(section)]; }

bool sameSettings(const Json& a, const Json& b) {
    if (!a.is_object() || !b.is_object() || a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
        const auto other = b.find(key);
        if (other == b.end() || !sameValue(value, *other)) return false;
    }
    return true;
}

SettingsPage::SettingsPage(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock,
                           std::function<void()> checkForUpdate, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      messenger_(messenger),
      clock_(clock),
      checkForUpdate_(std::move(checkForUpdate)),
      edited_(controller.library().settings()),
      scope_(logFailure) {
    setObjectName(QStringLiteral("settingsPage"));
    // The drop-downs and check boxes come from the theme.
    setStyleSheet(QStringLiteral(R"(
QPushButton[kind="tab"]:disabled { color: #5c5f66; }
)"));
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    // The side menu.
    sideMenu_ = new QWidget();
    sideMenu_->setObjectName(QStringLiteral("settingsSideMenu"));
    sideMenu_->setFixedWidth(218);
    sideMenu_->setAttribute(Qt::WA_StyledBackground, true);
    sideMenu_->setStyleSheet(QStringLiteral("QWidget#settingsSideMenu { border-right: 1px solid #393939; }"));
    auto* menu = new QVBoxLayout(sideMenu_);
    menu->setContentsMargins(12, 20, 12, 12);
    menu->setSpacing(2);
    auto* menuTitle = new QLabel(QStringLiteral("설정"));
    menuTitle->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 600; padding: 0 8px 8px 8px;"));
    menu->addWidget(menuTitle);
    const char* group = nullptr;
    for (const SectionInfo& info : settingsSections()) {
        if (group == nullptr || QString::fromUtf8(group) != QString::fromUtf8(info.group)) {
            auto* label = new QLabel(QString::fromUtf8(info.group));
            label->setObjectName(QStringLiteral("settingsGroup-") + QString::fromLatin1(info.name));
            label->setProperty("secondary", true);
            label->setStyleSheet(QStringLiteral("font-size: 12px; padding: 10px 8px 2px 8px;"));
            menu->addWidget(label);
            group = info.group;
        }
        auto* row = makeButton(QString::fromUtf8(info.title), "tab",
                               QStringLiteral("settings-") + QString::fromLatin1(info.name));
        row->setIcon(themeIcon(info.icon, QColor::fromRgba(ZeravTheme::kIcon), 18));
        row->setIconSize(QSize(18, 18));
        row->setStyleSheet(QStringLiteral("text-align: left; padding: 0 10px;"));
        row->setMinimumHeight(38);
        const Section section = info.section;
        connect(row, &QPushButton::clicked, this, [this, section] { select(section); });
        menuRows_[section] = row;
        menu->addWidget(row);
    }
    menu->addStretch(1);
    outer->addWidget(sideMenu_);

    // The content column.
    auto* right = new QVBoxLayout();
    right->setContentsMargins(0, 0, 0, 0);
    right->setSpacing(0);
    narrowMenu_ = new QWidget();
    narrowMenu_->setObjectName(QStringLiteral("settingsNarrowMenu"));
    auto* narrowRow = new QVBoxLayout(narrowMenu_);
    narrowRow->setContentsMargins(16, 12, 16, 0);
    narrowRow->setSpacing(4);
    auto* narrowLabel = new QLabel(QStringLiteral("설정 메뉴"));
    narrowLabel->setProperty("secondary", true);
    narrowRow->addWidget(narrowLabel);
    menuList_ = new QComboBox();
    menuList_->setObjectName(QStringLiteral("settingsMenu"));
    for (const SectionInfo& info : settingsSections())
        menuList_->addItem(QString::fromUtf8(info.group) + QStringLiteral(" / ") + QString::fromUtf8(info.title),
                           QString::fromLatin1(info.name));
    ZeravTheme::stylePopup(menuList_->view());
    connect(menuList_, &QComboBox::activated, this,
            [this](int index) { select(settingsSections()[static_cast<std::size_t>(index)].section); });
    narrowRow->addWidget(menuList_);
    narrowMenu_->hide();
    right->addWidget(narrowMenu_);

    stack_ = new QStackedWidget();
    stack_->setObjectName(QStringLiteral("settingsSections"));
    right->addWidget(stack_, 1);

    saveBar_ = new QWidget();
    saveBar_->setObjectName(QStringLiteral("saveBar"));
    saveBar_->setAttribute(Qt::WA_StyledBackground, true);
    saveBar_->setStyleSheet(QStringLiteral("QWidget#saveBar { background: #191919; border-top: 1px solid #393939; }"));
    auto* bar = new QHBoxLayout(saveBar_);
    bar->setContentsMargins(20, 10, 20, 10);
    bar->setSpacing(8);
    saveText_ = new QLabel();
    saveText_->setObjectName(QStringLiteral("saveText"));
    saveText_->setWordWrap(true);
    bar->addWidget(saveText_, 1);
    revertButton_ = makeButton(QStringLiteral("되돌리기"), "outlined", QStringLiteral("revertSettings"));
    connect(revertButton_, &QPushButton::clicked, this, [this] { revert(); });
    bar->addWidget(revertButton_);
    saveButton_ = makeButton(QStringLiteral("변경 저장"), "filled", QStringLiteral("saveSettings"));
    connect(saveButton_, &QPushButton::clicked, this, [this] { save(); });
    bar->addWidget(saveButton_);
    saveBar_->hide();
    right->addWidget(saveBar_);
    outer->addLayout(right, 1);

    select(Section::application);
}

SettingsPage::~SettingsPage() { scope_.cancelAll(); }

void SettingsPage::select(Section section) {
    current_ = section;
    visited_.insert(section);
    auto found = pages_.find(section);
    if (found == pages_.end()) {
        // The page: a scrolled column at most 1000 wide with the heading
        // above the section's content.
        const SectionInfo& info = sectionInfo(section);
        auto* scroll = new QScrollArea();
        scroll->setObjectName(QStringLiteral("section-") + QString::fromLatin1(info.name));
        scroll->setWidgetResizable(true);
        scroll->setFrameShape(QFrame::NoFrame);
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        auto* inner = new QWidget();
        auto* centre = new QHBoxLayout(inner);
        centre->setContentsMargins(0, 0, 0, 0);
        auto* column = new QWidget();
        column->setMaximumWidth(kSettingsContentWidth);
        auto* layout = new QVBoxLayout(column);
        // Room at the end for a snack bar ("설정을 저장했습니다."): scrolled to
        // the end, the last actions stand above it, not under it.
        layout->setContentsMargins(32, 28, 32, 28 + kSnackBarReach);
        layout->setSpacing(16);
        auto* heading = new ZeravSectionHeading(themeIcon(info.icon, QColor::fromRgba(ZeravTheme::kPrimary)),
                                                QString::fromUtf8(info.title), QString::fromUtf8(info.description));
        heading->setObjectName(QStringLiteral("sectionHeading"));
        layout->addWidget(heading);
        if (QWidget* content = buildSection(section)) layout->addWidget(content);
        layout->addStretch(1);
        centre->addWidget(column, 1);
        centre->addStretch(0);
        scroll->setWidget(inner);
        for (auto* box : scroll->findChildren<QComboBox*>()) ZeravTheme::stylePopup(box->view());
        found = pages_.emplace(section, scroll).first;
        stack_->addWidget(scroll);
    }
    stack_->setCurrentWidget(found->second);
    refresh();
}

QWidget* SettingsPage::buildSection(Section section) {
    switch (section) {
    case Section::application: return buildApplication();
    case Section::connection: return buildConnection();
    case Section::access: access_ = new AccessSection(controller_, messenger_); return access_;
    case Section::profiles: profiles_ = new ProfilesSection(controller_, clock_); return profiles_;
    case Section::display: return buildDisplay();
    case Section::clipboard: return buildClipboard();
    case Section::devices: return buildDevices();
    case Section::administrator: admin_ = new AdminControlSettings(controller_, messenger_, clock_); return admin_;
    case Section::audio: return buildAudio();
    case Section::history: history_ = new SessionHistorySection(controller_, messenger_, clock_); return history_;
    }
    return nullptr;
}

QWidget* SettingsPage::buildAudio() {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    audio_ = new AudioSettings(messenger_, [this](const std::string& key, const std::string& id) {
        setValue(key == kAudioCaptureKey ? kAudioCaptureKey : kAudioPlaybackKey, Json(id));
    });
    column->addWidget(audio_);
    column->addWidget(
        makeNote(QStringLiteral("저장하면 현재 연결에도 적용됩니다. 기본 장치를 선택하면 시스템의 기본 출력 장치 "
                                "변경을 따라갑니다. 직접 선택한 "
                                "장치가 분리되면 소리만 대기하고, 장치가 돌아오면 다시 사용합니다.")));
    column->addWidget(
        makeNote(QStringLiteral("소리 공유를 승인한 연결에서만 동작합니다. 새 버전끼리는 소리를 압축해 전송합니다. "
                                "마이크는 공유하지 않습니다.")));
    return body;
}

QWidget* SettingsPage::buildApplication() {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* product = new QWidget();
    auto* productColumn = new QVBoxLayout(product);
    productColumn->setContentsMargins(0, 0, 0, 0);
    productColumn->setSpacing(8);
    auto* brand = new QLabel(QStringLiteral("ZERAV · by Talvo"));
    brand->setStyleSheet(QStringLiteral("color: %1; font-size: 13px; font-weight: 600;")
                             .arg(QColor::fromRgba(ZeravTheme::kPrimary).name()));
    productColumn->addWidget(brand);
    auto* headline = new QLabel(QStringLiteral("내 기기와 더 가까이"));
    headline->setStyleSheet(QStringLiteral("font-size: 22px; font-weight: 600;"));
    productColumn->addWidget(headline);
    productColumn->addWidget(makeNote(QStringLiteral(
        "창을 닫으면 트레이에서 연결 요청을 기다립니다. 대기를 끝내려면 앱 메뉴 또는 트레이에서 종료를 선택하세요.")));
    auto* productPanel = new ZeravPanel(product, QMargins(22, 18, 22, 18), false);
    productPanel->setObjectName(QStringLiteral("productPanel"));
    column->addWidget(productPanel);

    auto* update = makeButton(QStringLiteral("업데이트 확인"), "outlined", QStringLiteral("checkUpdate"));
    connect(update, &QPushButton::clicked, this, [this] {
        if (checkForUpdate_) checkForUpdate_();
    });
    auto* updateRow = new QWidget();
    auto* updateLayout = new QHBoxLayout(updateRow);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    updateLayout->addWidget(update);
    updateLayout->addStretch(1);
    column->addWidget(makeCard(QStringLiteral("앱 업데이트"),
                               {makeNote(QStringLiteral("인앱 업데이트는 정식 버전만 제공합니다. 베타 버전은 다운로드 "
                                                        "사이트에서 직접 설치할 수 있습니다.")),
                                updateRow},
                               QStringLiteral("updateCard")));

    // Where the key that seals the stored secrets is kept, as the runner says.
    auto* protection = makeNote(QString());
    protectionText_ = protection->findChildren<QLabel*>().back();
    protectionText_->setObjectName(QStringLiteral("userProtectionText"));
    protectionCard_ = makeCard(QStringLiteral("저장된 비밀 보호"), {protection}, QStringLiteral("protectionCard"));
    column->addWidget(protectionCard_);
    refreshProtection();
    return body;
}

void SettingsPage::refreshProtection() {
    if (protectionCard_ == nullptr) return;
    const QString text = QString::fromStdString(textOr(controller_.status(), contract::lan::key::kUserProtectionText));
    protectionCard_->setVisible(!text.isEmpty());
    if (protectionText_->text() != text) protectionText_->setText(text);
}

SwitchRow* SettingsPage::switchRow(const char* key, const QString& title, const QString& description) {
    auto* row = new SwitchRow(title, description);
    row->setObjectName(QStringLiteral("setting-") + QString::fromLatin1(key));
    const std::string name = key;
    connect(row->control(), &QAbstractButton::toggled, this, [this, name](bool on) { setValue(name.c_str(), on); });
    switches_[name] = row;
    return row;
}

QComboBox* SettingsPage::choice(const QString& name, const std::vector<std::pair<QString, int>>& items,
                                const char* key) {
    auto* box = new QComboBox();
    box->setObjectName(name);
    for (const auto& [text, value] : items) box->addItem(text, value);
    box->setMinimumWidth(160);
    const std::string setting = key;
    connect(box, &QComboBox::activated, this, [this, box, setting](int index) {
        if (index >= 0) setValue(setting.c_str(), box->itemData(index).toInt());
    });
    return box;
}

QWidget* SettingsPage::buildConnection() {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(makeCard(QStringLiteral("수신 요청"),
                               {switchRow("receiveRequests", QStringLiteral("연결 요청 받기"),
                                          QStringLiteral("끄면 새 요청을 받지 않습니다. 진행 중인 연결은 유지됩니다.")),
                                switchRow("defaultControl", QStringLiteral("승인 창에서 제어를 기본 선택"),
                                          QStringLiteral("대화형 요청을 승인할 때 사용할 기본 선택입니다."))},
                               QStringLiteral("receiveCard")));

    // In server mode: the server connection, which opens its dialog.
    auto* row = new QPushButton();
    row->setObjectName(QStringLiteral("serverCardOpen"));
    row->setCursor(Qt::PointingHandCursor);
    row->setAutoDefault(false);
    row->setMinimumHeight(64);
    auto* rowLayout = new QHBoxLayout(row);
    rowLayout->setContentsMargins(6, 6, 6, 6);
    rowLayout->setSpacing(14);
    auto* badge = new ZeravIconBadge(themeIcon(IconKind::cloud, QColor::fromRgba(ZeravTheme::kPrimary)), 40);
    badge->setAttribute(Qt::WA_TransparentForMouseEvents);
    rowLayout->addWidget(badge);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(2);
    serverLabel_ = new QLabel();
    serverLabel_->setObjectName(QStringLiteral("serverCardLabel"));
    serverLabel_->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600;"));
    serverLabel_->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(serverLabel_);
    auto* subtitle = new QLabel(QStringLiteral("등록된 기기는 서버에 자동으로 다시 연결합니다."));
    subtitle->setProperty("secondary", true);
    subtitle->setAttribute(Qt::WA_TransparentForMouseEvents);
    texts->addWidget(subtitle);
    rowLayout->addLayout(texts, 1);
    auto* chevron = new QLabel();
    chevron->setPixmap(themeIcon(IconKind::chevron).pixmap(20, 20));
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    rowLayout->addWidget(chevron);
    connect(row, &QPushButton::clicked, this, [this] { openServerDialog(this, controller_); });
    serverCard_ = makeCard(QStringLiteral("연결 서버"), {row}, QStringLiteral("serverCard"));
    column->addWidget(serverCard_);
    refreshServerCard();
    return body;
}

void SettingsPage::refreshServerCard() {
    if (serverCard_ == nullptr) return;
    const bool serverMode = controller_.serverMode();
    serverCard_->setVisible(serverMode);
    if (!serverMode) return;
    const QString label = QString::fromStdString(controller_.server().connectionLabel());
    if (serverLabel_->text() != label) serverLabel_->setText(label);
}

QWidget* SettingsPage::buildDisplay() {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);

    auto* quality = new QWidget();
    auto* qualityRow = new QHBoxLayout(quality);
    qualityRow->setContentsMargins(0, 4, 0, 4);
    qualityRow->setSpacing(10);
    auto* qualityLabel = new QLabel(QStringLiteral("연결 시작 품질"));
    qualityRow->addWidget(qualityLabel, 1);
    width_ = choice(QStringLiteral("videoQuality-1280"),
                    {{QStringLiteral("720p"), 1280}, {QStringLiteral("1080p"), 1920}, {QStringLiteral("1440p"), 2560}},
                    "width");
    qualityRow->addWidget(width_);
    fps_ =
        choice(QStringLiteral("defaultFps"), {{QStringLiteral("30 FPS"), 30}, {QStringLiteral("60 FPS"), 60}}, "fps");
    qualityRow->addWidget(fps_);

    auto* target = new QWidget();
    auto* targetRow = new QHBoxLayout(target);
    targetRow->setContentsMargins(0, 4, 0, 4);
    targetRow->addWidget(new QLabel(QStringLiteral("보간 표시 목표")), 1);
    std::vector<std::pair<QString, int>> rates;
    for (const int rate : {30, 60, 90, 120, 144})
        rates.emplace_back(QString::number(rate) + QStringLiteral(" FPS"), rate);
    presentationFps_ = choice(QStringLiteral("presentationFps"), rates, "presentationFps");
    targetRow->addWidget(presentationFps_);

    column->addWidget(makeCard(
        QStringLiteral("화면 표시"),
        {quality,
         makeNote(
             QStringLiteral("이 시작값은 다음 연결부터 적용됩니다. 연결 중에는 상대 화면의 원본 상한과 내 주사율에 "
                            "맞춰 최대 144 FPS까지 요청할 수 있습니다.")),
         makeDivider(),
         switchRow("startFullscreen", QStringLiteral("전체 화면으로 연결 시작"),
                   QStringLiteral("상대 화면을 받은 뒤 전체 화면으로 전환합니다.")),
         switchRow("rememberDisplay", QStringLiteral("기기별 화면 설정 기억"),
                   QStringLiteral("해상도·FPS·전체 화면·확대 및 보간 방식을 이 PC에 저장합니다. 상대 기기의 권한 "
                                  "설정에는 영향을 주지 않습니다.")),
         switchRow("allowUpscaling", QStringLiteral("작은 화면 확대"),
                   QStringLiteral("끄면 수신 영상의 원래 픽셀 크기보다 크게 확대하지 않습니다. 큰 영상은 창에 맞춰 "
                                  "축소합니다.")),
         switchRow("adaptiveQuality", QStringLiteral("네트워크 자동 화질 조절"),
                   QStringLiteral("수신 손실과 처리 지연에 따라 전송량과 FPS를 조절합니다. 선택한 해상도를 유지하며 "
                                  "지정한 FPS를 넘지 않습니다. 양쪽 앱이 지원할 때 적용됩니다.")),
         switchRow("smoothScaling", QStringLiteral("부드러운 확대·축소"),
                   QStringLiteral("끄면 픽셀 경계를 선명하게 표시합니다.")),
         switchRow("frameInterpolation", QStringLiteral("움직임 기반 프레임 보간"),
                   QStringLiteral("수신한 화면 사이의 움직임을 추정해 목표 FPS에 맞춥니다. 약 한 원본 프레임의 지연이 "
                                  "추가되며, 급격한 장면 전환·표시 적체에서는 원본을 우선합니다. 실제 표시 속도는 "
                                  "주사율과 처리 성능에 따라 달라집니다.")),
         target,
         switchRow("showRemoteCursor", QStringLiteral("원격 커서 표시"),
                   QStringLiteral("상대 PC의 커서 위치를 파란 가상 커서로 표시합니다.")),
         switchRow("showPerformance", QStringLiteral("FPS · 지연 표시"),
                   QStringLiteral("최근 1초의 표시 FPS와 수신 처리 지연을 표시합니다. 지연은 영상 수신부터 표시 "
                                  "준비까지이며 네트워크 구간은 제외합니다."))},
        QStringLiteral("displayCard")));
    column->addWidget(makeCard(QStringLiteral("키보드와 마우스"),
                               {switchRow("autoInput", QStringLiteral("제어 승인 후 입력 자동 시작"),
                                          QStringLiteral("끄면 원격 화면에서 입력 전송을 직접 켭니다."))},
                               QStringLiteral("inputCard")));
    return body;
}

QWidget* SettingsPage::buildClipboard() {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(makeCard(QStringLiteral("텍스트 클립보드"),
                               {switchRow("sendClipboard", QStringLiteral("이 PC에서 복사한 텍스트 보내기"),
                                          QStringLiteral("연결 상대에게 새로 복사한 텍스트를 보냅니다.")),
                                switchRow("receiveClipboard", QStringLiteral("상대 PC의 텍스트 받기"),
                                          QStringLiteral("상대가 새로 복사한 텍스트로 이 PC의 클립보드를 바꿉니다."))},
                               QStringLiteral("clipboardCard")));
    column->addWidget(
        makeNote(QStringLiteral("수신 PC에서 클립보드 권한을 허용한 연결에만 적용됩니다. 연결 전에 복사한 "
                                "내용과 파일은 전송하지 않습니다.")));
    return body;
}

QWidget* SettingsPage::buildDevices() {
    auto* body = new QWidget();
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(16);
    column->addWidget(makeCard(QStringLiteral("배경화면"),
                               {switchRow("shareWallpaper", QStringLiteral("목록용 대표 이미지 공유"),
                                          QStringLiteral("승인된 상대에게 선택한 이미지 또는 배경화면 축소본을 "
                                                         "전송합니다. 다음 연결부터 적용됩니다."))},
                               QStringLiteral("wallpaperCard")));
    deviceImage_ = new DeviceImageSettings(messenger_);
    column->addWidget(
        makeCard(QStringLiteral("내 기기 대표 이미지"), {deviceImage_}, QStringLiteral("deviceImageCard")));
    column->addWidget(makeCard(
        QStringLiteral("나만의 기기 목록"),
        {makeNote(QStringLiteral("그리드·리스트, 즐겨찾기와 별칭은 이 PC에만 저장됩니다. 최근 세션의 기기 메뉴에서 "
                                 "이름을 변경하거나 목록에서 삭제할 수 있습니다.")),
         makeDivider(),
         makeNote(
             QStringLiteral("목록에서 기기를 삭제하면 기억한 기기 키와 배경화면도 지웁니다. 최근 목록에 있는 기기가 "
                            "자동으로 승인되지는 않습니다."))},
        QStringLiteral("deviceListCard")));
    return body;
}

void SettingsPage::setValue(const char* key, Json value) {
    if (saving_) return;
    edited_[key] = std::move(value);
    refresh();
}

bool SettingsPage::dirty() const { return !sameSettings(edited_, controller_.library().settings()); }

void SettingsPage::showValues() {
    for (auto& [key, row] : switches_) {
        const Json* value = jsonField(edited_, key);
        const bool on = value != nullptr && value->is_boolean() && value->get<bool>();
        if (row->control()->isChecked() != on) {
            const QSignalBlocker quiet(row->control());
            row->control()->setChecked(on);
            row->control()->update();
        }
    }
    const auto showChoice = [this](QComboBox* box, const char* key) {
        if (box == nullptr) return;
        const Json* value = jsonField(edited_, key);
        const int wanted = value != nullptr && value->is_number_integer() ? value->get<int>() : 0;
        const int index = box->findData(wanted);
        if (box->currentIndex() != index) {
            const QSignalBlocker quiet(box);
            box->setCurrentIndex(index);
        }
    };
    showChoice(width_, "width");
    showChoice(fps_, "fps");
    showChoice(presentationFps_, "presentationFps");
    if (width_ != nullptr) {
        const Json* value = jsonField(edited_, "width");
        const QString name = QStringLiteral("videoQuality-") +
                             QString::number(value != nullptr && value->is_number_integer() ? value->get<int>() : 0);
        if (width_->objectName() != name) width_->setObjectName(name);
    }
    if (presentationFps_ != nullptr) {
        const Json* value = jsonField(edited_, "frameInterpolation");
        presentationFps_->setEnabled(value != nullptr && value->is_boolean() && value->get<bool>());
    }
}

void SettingsPage::refresh() {
    showValues();
    refreshServerCard();
    refreshProtection();
    for (const auto& [section, row] : menuRows_) mark(row, section == current_);
    const int index = static_cast<int>(current_);
    if (menuList_->currentIndex() != index) {
        const QSignalBlocker quiet(menuList_);
        menuList_->setCurrentIndex(index);
    }
    // While saving every input of every section and the menu is disabled.
    sideMenu_->setEnabled(!saving_);
    menuList_->setEnabled(!saving_);
    stack_->setEnabled(!saving_);
    revertButton_->setEnabled(!saving_);
    saveButton_->setEnabled(!saving_);
    saveButton_->setText(saving_ ? QStringLiteral("저장 중") : QStringLiteral("변경 저장"));
    const bool error = saveError_.has_value();
    saveText_->setText(error ? *saveError_ : QString::fromUtf8(kUnsavedSettingsText));
    saveText_->setProperty("error", error);
    saveText_->setStyleSheet(error ? QStringLiteral("color: %1;").arg(QColor::fromRgba(ZeravTheme::kError).name())
                                   : QString());
    setShown(saveBar_, saving_ || error || dirty());
    if (access_ != nullptr) access_->refresh();
    if (profiles_ != nullptr) profiles_->refresh();
    if (admin_ != nullptr) admin_->refresh();
    if (history_ != nullptr) history_->refresh();
    if (audio_ != nullptr) {
        const auto id = [this](const char* key) {
            const auto found = edited_.find(key);
            return found != edited_.end() && found->is_string() ? found->get<std::string>() : std::string();
        };
        audio_->show(id(kAudioCaptureKey), id(kAudioPlaybackKey), !saving_);
    }
}

void SettingsPage::revert() {
    if (saving_) return;
    edited_ = controller_.library().settings();
    saveError_.reset();
    refresh();
}

void SettingsPage::save() {
    if (saving_) return;
    saving_ = true;
    saveError_.reset();
    refresh();
    scope_.start(saveStep());
}

Task<void> SettingsPage::saveStep() {
    bool saved = false;
    std::exception_ptr failure;
    try {
        Task<bool> saving = controller_.saveSettings(edited_);
        saved = co_await std::move(saving);
    } catch (...) {
        failure = std::current_exception();
    }
    // Resumed only while the page exists: the scope dies with it.
    saving_ = false;
    std::optional<QString> refused;
    if (failure) {
        handleFailure(failure,
                      [&](const std::exception& error) { refused = QString::fromStdString(failureText(error)); });
    }
    if (saved) {
        saveError_.reset();
        showSnackBar(overlayRoot(this), QString::fromUtf8(kSettingsSavedText), clock_);
    } else {
        saveError_ = refused.value_or(QString::fromStdString(controller_.visibleError()));
    }
    refresh();
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    updateLayout();
}

void SettingsPage::updateLayout() {
    narrow_ = width() < kNarrowSettingsWidth;
    setShown(sideMenu_, !narrow_);
    setShown(narrowMenu_, narrow_);
}

}  // namespace app
