#include "app/settings/access_section.hpp"

#include <algorithm>
#include <optional>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/home/device_tile.hpp"
#include "app/session/lan_controller.hpp"
#include "app/stores/device_library.hpp"
#include "app/stores/permission_profiles.hpp"
#include "app/ui/design_components.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

QString qtext(const std::string& text) { return QString::fromStdString(text); }

void logFailure(const std::exception& failure) { qWarning("unattended access: %s", failure.what()); }

QLineEdit* makePasswordField(const QString& name, const QString& label) {
    auto* field = new QLineEdit();
    field->setObjectName(name);
    field->setPlaceholderText(label);
    field->setEchoMode(QLineEdit::Password);
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    field->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    return field;
}

QLabel* makeSecondary(const QString& text) {
    auto* label = new QLabel(text);
    label->setProperty("secondary", true);
    label->setWordWrap(true);
    return label;
}

// The recent-device entries of the status, as maps.
std::vector<const toolkit::EncodableMap*> recentEntries(const toolkit::EncodableMap& status) {
    std::vector<const toolkit::EncodableMap*> entries;
    if (const auto* value = status.find_value(contract::lan::key::kRecentDevices)) {
        if (const auto* list = value->get_if<toolkit::EncodableList>()) {
            for (const auto& item : *list) {
                const auto* entry = item.get_if<toolkit::EncodableMap>();
                if (entry != nullptr && !textOr(*entry, contract::lan::key::kCode).empty()) entries.push_back(entry);
            }
        }
    }
    return entries;
}

}  // namespace

AccessSection::AccessSection(LanController& controller, toolkit::BinaryMessenger& messenger, QWidget* parent)
    : QWidget(parent), controller_(controller), lan_(messenger, kLanChannel), scope_(logFailure) {
    setObjectName(QStringLiteral("accessDialog"));
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    column->addWidget(
        makeSecondary(QStringLiteral("비밀번호 또는 항상 허용한 기기는 선택한 프로필로 추가 승인 없이 "
                                     "접속합니다. 설정 변경은 현재 무인 연결도 종료합니다.")));
    auto* profileLabel = new QLabel(QStringLiteral("적용할 권한 프로필"));
    column->addWidget(profileLabel);
    profile_ = new QComboBox();
    profile_->setObjectName(QStringLiteral("accessProfile"));
    profile_->setMinimumWidth(240);
    connect(profile_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) selectedProfile_ = profile_->itemData(index).toString().toStdString();
        refresh();
    });
    column->addWidget(profile_, 0, Qt::AlignLeft);

    passwordState_ = new QLabel();
    passwordState_->setObjectName(QStringLiteral("passwordState"));
    passwordState_->setStyleSheet(QStringLiteral("font-weight: 600; padding-top: 6px;"));
    column->addWidget(passwordState_);
    password_ = makePasswordField(QStringLiteral("accessPassword"), QStringLiteral("새 비밀번호"));
    column->addWidget(password_);
    column->addWidget(makeSecondary(QStringLiteral("8자 이상 · 이 PC에만 보호하여 저장")));
    confirm_ = makePasswordField(QStringLiteral("accessPasswordConfirm"), QStringLiteral("비밀번호 다시 입력"));
    column->addWidget(confirm_);
    auto* passwordButtons = new QHBoxLayout();
    passwordButtons->setSpacing(8);
    setButton_ = makeButton(QStringLiteral("비밀번호 설정"), "filled", QStringLiteral("setAccessPassword"));
    connect(setButton_, &QPushButton::clicked, this, [this] { setPassword(); });
    passwordButtons->addWidget(setButton_);
    clearButton_ = makeButton(QStringLiteral("비밀번호 접속 해제"), "outlined", QStringLiteral("clearAccessPassword"));
    connect(clearButton_, &QPushButton::clicked, this,
            [this] { change(contract::lan::method::kClearAccessPassword, {}); });
    passwordButtons->addWidget(clearButton_);
    passwordButtons->addStretch(1);
    column->addLayout(passwordButtons);
    passwordButtons_ = passwordButtons;

    auto* divider = new QFrame();
    divider->setProperty("divider", true);
    column->addSpacing(6);
    column->addWidget(divider);
    auto* trustedHeading = new QLabel(QStringLiteral("항상 허용할 기기"));
    trustedHeading->setStyleSheet(QStringLiteral("font-size: 15px; font-weight: 600; padding-top: 6px;"));
    column->addWidget(trustedHeading);
    column->addWidget(new QLabel(QStringLiteral("최근 연결한 기기 선택")));
    auto* trustRow = new QHBoxLayout();
    trustRow->setSpacing(8);
    device_ = new QComboBox();
    device_->setObjectName(QStringLiteral("trustDeviceChoice"));
    device_->setMinimumWidth(240);
    device_->setMaximumWidth(420);
    device_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    device_->setMinimumContentsLength(18);
    // Nothing chosen yet: the box says what it is for instead of standing blank.
    device_->setPlaceholderText(QStringLiteral("기기를 선택하세요"));
    connect(device_, &QComboBox::activated, this, [this](int index) {
        if (index >= 0) selectedDevice_ = device_->itemData(index).toString().toStdString();
        refresh();
    });
    trustRow->addWidget(device_);
    trustButton_ = makeButton(QStringLiteral("선택한 프로필로 항상 허용"), "outlined", QStringLiteral("trustDevice"));
    connect(trustButton_, &QPushButton::clicked, this, [this] {
        if (!selectedDevice_) return;
        change(contract::lan::method::kTrustDevice,
               toolkit::EncodableMap{{contract::lan::key::kCode, *selectedDevice_},
                                     {contract::lan::key::kProfile, selectedProfile_}});
    });
    trustRow->addWidget(trustButton_);
    trustRow->addStretch(1);
    column->addLayout(trustRow);
    // Whether the chosen device is already allowed, and with which profile.
    trustState_ = makeSecondary(QString());
    trustState_->setObjectName(QStringLiteral("trustDeviceState"));
    // A custom profile's name is shown as typed, never read as markup.
    trustState_->setTextFormat(Qt::PlainText);
    column->addWidget(trustState_);

    trustedList_ = new QWidget();
    trustedList_->setObjectName(QStringLiteral("trustedDevices"));
    trustedLayout_ = new QVBoxLayout(trustedList_);
    trustedLayout_->setContentsMargins(0, 0, 0, 0);
    trustedLayout_->setSpacing(0);
    column->addWidget(trustedList_);
    trustedEmpty_ = makeSecondary(QStringLiteral("항상 허용한 기기가 없습니다."));
    trustedEmpty_->setObjectName(QStringLiteral("trustedEmpty"));
    column->addWidget(trustedEmpty_);

    errorLabel_ = new QLabel();
    errorLabel_->setObjectName(QStringLiteral("accessDialogError"));
    errorLabel_->setWordWrap(true);
    errorLabel_->setProperty("error", true);
    column->addWidget(errorLabel_);

    column_ = column;

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsEditorFrame(content, {}));
    refresh();
    scope_.start(loadStep());
}

AccessSection::~AccessSection() {
    scope_.cancelAll();
    clearFields();
}

void AccessSection::clearFields() {
    password_->clear();
    confirm_->clear();
}

QString AccessSection::deviceLabel(const std::string& code) const {
    const std::string alias = controller_.library().alias(code);
    if (!alias.empty()) return qtext(alias);
    // A code is grouped as everywhere else ("353 976 678").
    for (const auto* entry : recentEntries(controller_.status())) {
        if (textOr(*entry, contract::lan::key::kCode) != code) continue;
        const auto* display = entry->find_value(contract::lan::key::kDisplayCode);
        if (display != nullptr && display->is<std::string>())
            return displayDeviceCode(qtext(display->get<std::string>()));
    }
    return displayDeviceCode(qtext(code));
}

void AccessSection::refresh() {
    const std::vector<PermissionProfile> profiles = controller_.profiles().all();

    // The profile drop-down.
    QString profileKey;
    for (const auto& profile : profiles) profileKey += qtext(profile.id + '\n' + profile.name + '\n');
    if (profileKey != shownProfiles_) {
        shownProfiles_ = profileKey;
        const QSignalBlocker quiet(profile_);
        profile_->clear();
        for (const auto& profile : profiles) profile_->addItem(qtext(profile.name), qtext(profile.id));
    }
    {
        const QSignalBlocker quiet(profile_);
        profile_->setCurrentIndex(profile_->findData(qtext(selectedProfile_)));
    }

    // The device drop-down.
    QString deviceKey;
    std::vector<std::pair<std::string, QString>> devices;
    for (const auto* entry : recentEntries(controller_.status())) {
        const std::string code = textOr(*entry, contract::lan::key::kCode);
        devices.emplace_back(code, deviceLabel(code));
        deviceKey += qtext(code) + QLatin1Char('\n') + devices.back().second + QLatin1Char('\n');
    }
    if (deviceKey != shownDevices_) {
        shownDevices_ = deviceKey;
        const QSignalBlocker quiet(device_);
        device_->clear();
        for (const auto& [code, label] : devices) device_->addItem(label, qtext(code));
    }
    {
        const QSignalBlocker quiet(device_);
        device_->setCurrentIndex(selectedDevice_ ? device_->findData(qtext(*selectedDevice_)) : -1);
    }

    const bool loaded = settings_.has_value();
    const bool passwordSet = loaded && boolOr(*settings_, contract::lan::key::kPasswordEnabled, false);
    passwordState_->setText(passwordSet ? QStringLiteral("기기 비밀번호 설정됨")
                                        : QStringLiteral("기기 비밀번호 사용 안 함"));
    setButton_->setText(passwordSet ? QStringLiteral("비밀번호 변경") : QStringLiteral("비밀번호 설정"));
    profile_->setEnabled(!busy_);
    password_->setEnabled(!busy_);
    confirm_->setEnabled(!busy_);
    setButton_->setEnabled(!busy_ && loaded);
    clearButton_->setVisible(passwordSet);
    clearButton_->setEnabled(!busy_);
    device_->setEnabled(!busy_);
    const bool deviceSelected = selectedDevice_ && device_->findData(qtext(*selectedDevice_)) >= 0;
    // A device already allowed with the chosen profile has nothing left to
    // allow: the button rests and the line under it says so.
    std::optional<std::string> trustedWith;
    if (deviceSelected && loaded) {
        if (const auto* value = settings_->find_value(contract::lan::key::kTrusted)) {
            if (const auto* list = value->get_if<toolkit::EncodableList>()) {
                for (const auto& item : *list) {
                    const auto* entry = item.get_if<toolkit::EncodableMap>();
                    if (entry != nullptr && textOr(*entry, contract::lan::key::kCode) == *selectedDevice_)
                        trustedWith = textOr(*entry, contract::lan::key::kProfile);
                }
            }
        }
    }
    trustButton_->setEnabled(!busy_ && deviceSelected && loaded && trustedWith != selectedProfile_);
    if (trustedWith) {
        QString profileName = QString::fromUtf8(kDeletedProfileText);
        for (const auto& profile : profiles) {
            if (profile.id == *trustedWith) profileName = qtext(profile.name);
        }
        trustState_->setText(QStringLiteral("이 기기는 항상 허용되어 있습니다 · ") + profileName);
    }
    trustState_->setVisible(trustedWith.has_value());
    showTrusted();
    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
    const int place = passwordError_ ? column_->indexOf(passwordButtons_) + 1 : column_->count() - 1;
    if (column_->indexOf(errorLabel_) != place) {
        column_->removeWidget(errorLabel_);
        column_->insertWidget(place, errorLabel_);
    }
}

void AccessSection::showTrusted() {
    const std::vector<PermissionProfile> profiles = controller_.profiles().all();
    std::vector<std::pair<std::string, std::string>> trusted;
    if (settings_) {
        if (const auto* value = settings_->find_value(contract::lan::key::kTrusted)) {
            if (const auto* list = value->get_if<toolkit::EncodableList>()) {
                for (const auto& item : *list) {
                    if (const auto* entry = item.get_if<toolkit::EncodableMap>())
                        trusted.emplace_back(textOr(*entry, contract::lan::key::kCode),
                                             textOr(*entry, contract::lan::key::kProfile));
                }
            }
        }
    }
    // The rows are rebuilt only when what they show changes.
    QString key = busy_ ? QStringLiteral("busy\n") : QStringLiteral("idle\n");
    std::vector<std::pair<QString, QString>> rows;
    for (const auto& [code, profileId] : trusted) {
        QString profileName = QString::fromUtf8(kDeletedProfileText);
        for (const auto& profile : profiles) {
            if (profile.id == profileId) profileName = qtext(profile.name);
        }
        rows.emplace_back(deviceLabel(code), profileName);
        key +=
            qtext(code) + QLatin1Char('\n') + rows.back().first + QLatin1Char('\n') + profileName + QLatin1Char('\n');
    }
    trustedEmpty_->setVisible(trusted.empty());
    if (key == shownTrusted_) return;
    shownTrusted_ = key;
    while (QLayoutItem* item = trustedLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (std::size_t i = 0; i < trusted.size(); ++i) {
        const std::string code = trusted[i].first;
        auto* row = new QWidget();
        row->setObjectName(QStringLiteral("trusted-") + qtext(code));
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 8, 0, 8);
        line->setSpacing(12);
        auto* icon = new QLabel();
        icon->setPixmap(themeIcon(IconKind::monitor).pixmap(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
        line->addWidget(icon);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(2);
        auto* name = new QLabel(rows[i].first);
        name->setObjectName(QStringLiteral("trustedName-") + qtext(code));
        texts->addWidget(name);
        auto* profile = makeSecondary(rows[i].second);
        profile->setObjectName(QStringLiteral("trustedProfile-") + qtext(code));
        texts->addWidget(profile);
        line->addLayout(texts, 1);
        auto* remove = new QToolButton();
        remove->setObjectName(QStringLiteral("untrust-") + qtext(code));
        remove->setToolTip(QStringLiteral("항상 허용 해제"));
        remove->setIcon(themeIcon(IconKind::trash));
        remove->setIconSize(QSize(ZeravTheme::kIconSize, ZeravTheme::kIconSize));
        remove->setEnabled(!busy_);
        connect(remove, &QToolButton::clicked, this, [this, code] {
            change(contract::lan::method::kUntrustDevice, toolkit::EncodableMap{{contract::lan::key::kCode, code}});
        });
        line->addWidget(remove);
        trustedLayout_->addWidget(row);
    }
}

void AccessSection::hideEvent(QHideEvent* event) {
    // The rule's message answered one press of the button; whoever comes
    // back to the page starts without it.
    if (passwordError_ && error_ == QString::fromUtf8(kPasswordRuleText)) {
        error_.clear();
        passwordError_ = false;
        refresh();
    }
    QWidget::hideEvent(event);
}

void AccessSection::setPassword() {
    if (busy_) return;
    const QString typed = password_->text();
    if (static_cast<std::size_t>(typed.toUcs4().size()) < kMinAccessPasswordLength || typed != confirm_->text()) {
        error_ = QString::fromUtf8(kPasswordRuleText);
        passwordError_ = true;
        refresh();
        return;
    }
    toolkit::EncodableMap arguments{{contract::lan::key::kProfile, selectedProfile_}};
    // The UTF-8 copy is built in place inside the map; the channel wipes
    // the arguments once it has encoded them.
    toolkit::EncodableValue& password = arguments[contract::lan::key::kPassword];
    password = toolkit::EncodableValue(std::string());
    {
        const QByteArray utf8 = typed.toUtf8();
        password.get<std::string>().assign(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        // QByteArray's buffer is ours alone here: zero it before it is freed.
        std::fill(const_cast<char*>(utf8.constData()), const_cast<char*>(utf8.constData()) + utf8.size(), '\0');
    }
    change(contract::lan::method::kSetAccessPassword, std::move(arguments));
}

void AccessSection::change(std::string method, toolkit::EncodableMap arguments) {
    if (busy_) return;
    busy_ = true;
    error_.clear();
    passwordError_ =
        method == contract::lan::method::kSetAccessPassword || method == contract::lan::method::kClearAccessPassword;
    refresh();
    scope_.start(changeStep(std::move(method), std::move(arguments)));
}

Task<void> AccessSection::changeStep(std::string method, toolkit::EncodableMap arguments) {
    Task<bool> commanding = controller_.command(std::move(method), std::move(arguments));
    bool accepted = false;
    try {
        accepted = co_await std::move(commanding);
    } catch (...) {
        clearFields();
        busy_ = false;
        refresh();
        throw;
    }
    // Resumed only while the editor exists: the scope dies with it.
    clearFields();
    if (accepted) {
        Task<void> loading = loadStep();
        co_await std::move(loading);
        co_return;
    }
    busy_ = false;
    error_ = qtext(controller_.visibleError());
    refresh();
}

Task<void> AccessSection::loadStep() {
    std::exception_ptr failure;
    try {
        Task<toolkit::EncodableValue> asking = lan_.invoke(contract::lan::method::kAccessSettings);
        toolkit::EncodableValue reply = co_await std::move(asking);
        toolkit::EncodableMap settings = asMap(reply);
        const std::string passwordProfile = textOr(settings, contract::lan::key::kPasswordProfile);
        for (const auto& profile : controller_.profiles().all()) {
            if (profile.id == passwordProfile) selectedProfile_ = passwordProfile;
        }
        settings_ = std::move(settings);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        handleFailure(failure, [this](const std::exception& error) { error_ = qtext(failureText(error)); });
    }
    busy_ = false;
    refresh();
}

}  // namespace app
