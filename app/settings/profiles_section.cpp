#include "app/settings/profiles_section.hpp"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

#include "app/ui/design_components.hpp"
#include "app/session/lan_controller.hpp"
#include "app/settings/settings_page.hpp"
#include "app/ui/widget_kit.hpp"
#include "app/ui/zerav_theme.hpp"

namespace app {
namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void logFailure(const std::exception& failure) { qWarning("permission profiles: %s", failure.what()); }

// A named coroutine (not a lambda) so that its arguments live in its frame.
Task<void> createProfile(PermissionProfiles& profiles, std::string name, std::shared_ptr<std::string> created) {
    Task<PermissionProfile> creating = profiles.create(std::move(name));
    const PermissionProfile profile = co_await std::move(creating);
    *created = profile.id;
}

}  // namespace

ProfilesSection::ProfilesSection(LanController& controller, Clock& clock, QWidget* parent)
    : QWidget(parent),
      controller_(controller),
      clock_(clock),
      selectedId_(controller.profiles().defaultId()),
      scope_(logFailure) {
    setObjectName(QStringLiteral("profilesDialog"));
    auto* content = new QWidget();
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 12);
    column->setSpacing(12);
    auto* note =
        new QLabel(QStringLiteral("기본 제공 프로필은 수정할 수 없습니다. 저장한 변경은 다음 요청부터 적용됩니다."));
    note->setProperty("secondary", true);
    note->setWordWrap(true);
    column->addWidget(note);

    auto* sides = new QHBoxLayout();
    sides->setSpacing(20);
    // The profile list.
    auto* left = new QVBoxLayout();
    left->setSpacing(8);
    list_ = new QWidget();
    list_->setObjectName(QStringLiteral("profileList"));
    list_->setFixedWidth(190);
    listLayout_ = new QVBoxLayout(list_);
    listLayout_->setContentsMargins(0, 0, 0, 0);
    listLayout_->setSpacing(2);
    left->addWidget(list_);
    addButton_ = makeButton(QStringLiteral("프로필 추가"), "outlined", QStringLiteral("addProfile"));
    addButton_->setFixedWidth(190);
    connect(addButton_, &QPushButton::clicked, this, [this] { askNewProfile(); });
    left->addWidget(addButton_);
    left->addStretch(1);
    sides->addLayout(left);

    // The editor of the selected profile.
    auto* right = new QVBoxLayout();
    right->setSpacing(8);
    right->addWidget(new QLabel(QStringLiteral("프로필 이름")));
    name_ = new BoundedTextField(kMaxProfileNameLength);
    name_->edit()->setObjectName(QStringLiteral("profileName"));
    right->addWidget(name_);
    auto* grid = new QGridLayout();
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(6);
    int index = 0;
    for (const RemotePermission permission : allPermissions()) {
        auto* cell = new QWidget();
        auto* cellLayout = new QVBoxLayout(cell);
        cellLayout->setContentsMargins(0, 2, 0, 2);
        cellLayout->setSpacing(0);
        auto* box = new QCheckBox(qtext(permissionLabel(permission)));
        box->setObjectName(QStringLiteral("permission-") + qtext(permissionName(permission)));
        connect(box, &QCheckBox::toggled, this, [this, permission](bool on) { toggle(permission, on); });
        cellLayout->addWidget(box);
        if (!permissionAvailable(permission)) {
            auto* unavailable = new QLabel(QString::fromUtf8(kUnavailablePermissionText));
            unavailable->setProperty("secondary", true);
            unavailable->setStyleSheet(QStringLiteral("font-size: 12px; padding-left: 24px;"));
            cellLayout->addWidget(unavailable);
        }
        boxes_[permission] = box;
        grid->addWidget(cell, index / 2, index % 2);
        ++index;
    }
    right->addLayout(grid);
    right->addStretch(1);
    sides->addLayout(right, 1);
    column->addLayout(sides);

    errorLabel_ = new QLabel();
    errorLabel_->setObjectName(QStringLiteral("profilesError"));
    errorLabel_->setProperty("error", true);
    errorLabel_->setWordWrap(true);
    column->addWidget(errorLabel_);

    deleteButton_ = makeButton(QStringLiteral("프로필 삭제"), "text", QStringLiteral("deleteProfile"));
    connect(deleteButton_, &QPushButton::clicked, this, [this] { askDelete(); });
    defaultButton_ = makeButton(QStringLiteral("요청 창 기본값으로"), "outlined", QStringLiteral("defaultProfile"));
    connect(defaultButton_, &QPushButton::clicked, this, [this] {
        const std::string id = selectedId_;
        change([id](PermissionProfiles& profiles) { return profiles.selectDefault(id); });
    });
    saveButton_ = makeButton(QStringLiteral("저장"), "filled", QStringLiteral("saveProfile"));
    connect(saveButton_, &QPushButton::clicked, this, [this] {
        const std::string id = selectedId_;
        const std::string name = name_->text().toStdString();
        const PermissionSet permissions = edited_;
        change([id, name, permissions](PermissionProfiles& profiles) { return profiles.update(id, name, permissions); },
               {}, true);
    });

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new SettingsEditorFrame(content, {deleteButton_, defaultButton_, saveButton_}));
    loadEditState();
    refresh();
}

ProfilesSection::~ProfilesSection() { scope_.cancelAll(); }

bool ProfilesSection::selectedBuiltIn() const {
    for (const auto& profile : controller_.profiles().all()) {
        if (profile.id == selectedId_) return profile.builtIn;
    }
    return true;
}

void ProfilesSection::loadEditState() {
    for (const auto& profile : controller_.profiles().all()) {
        if (profile.id != selectedId_) continue;
        name_->setText(QString::fromStdString(profile.name));
        edited_ = profile.permissions;
        return;
    }
}

void ProfilesSection::selectProfile(const std::string& id) {
    if (busy_) return;
    selectedId_ = id;
    loadEditState();
    error_.clear();
    refresh();
}

void ProfilesSection::toggle(RemotePermission permission, bool on) {
    if (busy_ || selectedBuiltIn() || permission == RemotePermission::view || !permissionAvailable(permission)) return;
    PermissionSet next;
    for (const RemotePermission held : edited_.items()) {
        if (held != permission) next.insert(held);
    }
    if (on) next.insert(permission);
    edited_ = std::move(next);
}

void ProfilesSection::showList() {
    const std::vector<PermissionProfile> profiles = controller_.profiles().all();
    QString key = busy_ ? QStringLiteral("busy\n") : QStringLiteral("idle\n");
    key += QString::fromStdString(selectedId_) + QLatin1Char('\n');
    for (const auto& profile : profiles) key += QString::fromStdString(profile.id + '\n' + profile.name + '\n');
    if (key == shownList_) return;
    shownList_ = key;
    while (QLayoutItem* item = listLayout_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& profile : profiles) {
        auto* row = makeButton(QString(), "tab", QStringLiteral("profile-") + QString::fromStdString(profile.id));
        row->setProperty("selected", profile.id == selectedId_);
        row->setMinimumHeight(40);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(12, 6, 10, 6);
        rowLayout->setSpacing(6);
        auto* name = new QLabel(QString::fromStdString(profile.name));
        name->setWordWrap(true);
        name->setMaximumHeight(name->fontMetrics().lineSpacing() * 2 + 2);
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        rowLayout->addWidget(name, 1);
        if (profile.builtIn) {
            auto* lock = new QLabel();
            lock->setPixmap(themeIcon(IconKind::lock, QColor::fromRgba(ZeravTheme::kIcon), 16).pixmap(16, 16));
            lock->setAttribute(Qt::WA_TransparentForMouseEvents);
            rowLayout->addWidget(lock);
        }
        row->setEnabled(!busy_);
        const std::string id = profile.id;
        connect(row, &QPushButton::clicked, this, [this, id] { selectProfile(id); });
        listLayout_->addWidget(row);
    }
}

void ProfilesSection::refresh() {
    // A profile that went away (deleted elsewhere) leaves the default selected.
    bool present = false;
    for (const auto& profile : controller_.profiles().all()) present = present || profile.id == selectedId_;
    if (!present) {
        selectedId_ = controller_.profiles().defaultId();
        loadEditState();
    }
    showList();
    const bool builtIn = selectedBuiltIn();
    name_->edit()->setReadOnly(builtIn || busy_);
    for (const auto& [permission, box] : boxes_) {
        // A permission that is not offered is not granted, whatever the
        // profile holds: its box stays empty beside its "not allowed" line
        // (the profile keeps it; saving does not drop it).
        const bool ticked =
            permission == RemotePermission::view || (permissionAvailable(permission) && edited_.contains(permission));
        if (box->isChecked() != ticked) {
            const QSignalBlocker quiet(box);
            box->setChecked(ticked);
        }
        box->setEnabled(!busy_ && !builtIn && permissionAvailable(permission) && permission != RemotePermission::view);
    }
    addButton_->setEnabled(!busy_);
    deleteButton_->setVisible(!builtIn);
    deleteButton_->setEnabled(!busy_);
    const bool isDefault = controller_.profiles().defaultId() == selectedId_;
    defaultButton_->setText(isDefault ? QStringLiteral("요청 창 기본 선택") : QStringLiteral("요청 창 기본값으로"));
    defaultButton_->setEnabled(!busy_ && !isDefault);
    saveButton_->setVisible(!builtIn);
    saveButton_->setEnabled(!busy_);
    errorLabel_->setText(error_);
    errorLabel_->setVisible(!error_.isEmpty());
}

void ProfilesSection::change(Edit edit, std::shared_ptr<std::string> created, bool saving) {
    if (busy_) return;
    busy_ = true;
    error_.clear();
    refresh();
    scope_.start(changeStep(std::move(edit), std::move(created), saving));
}

Task<void> ProfilesSection::changeStep(Edit edit, std::shared_ptr<std::string> created, bool saving) {
    Task<bool> editing = controller_.editProfiles(std::move(edit));
    bool done = false;
    try {
        done = co_await std::move(editing);
    } catch (...) {
        busy_ = false;
        refresh();
        throw;
    }
    // Resumed only while the editor exists: the scope dies with it.
    busy_ = false;
    if (!done) error_ = QString::fromStdString(controller_.visibleError());
    if (done && created && !created->empty()) selectedId_ = *created;
    bool present = false;
    for (const auto& profile : controller_.profiles().all()) present = present || profile.id == selectedId_;
    if (!present) {
        selectedId_ = controller_.profiles().defaultId();
        loadEditState();
    }
    if (done) loadEditState();
    refresh();
    if (done && saving) showSnackBar(overlayRoot(this), QString::fromUtf8(kSettingsSavedText), clock_);
}

void ProfilesSection::askNewProfile() {
    if (busy_) return;
    auto* body = new QWidget();
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new QLabel(QStringLiteral("이름")));
    auto* field = new BoundedTextField(kMaxProfileNameLength);
    field->edit()->setObjectName(QStringLiteral("newProfileName"));
    field->edit()->setPlaceholderText(QStringLiteral("비워 두면 새 프로필"));
    layout->addWidget(field);
    auto* dialog = new OverlayDialog(overlayRoot(this), QStringLiteral("새 권한 프로필"), body, true);
    dialog->setObjectName(QStringLiteral("newProfileDialog"));
    auto* cancel = makeButton(QStringLiteral("취소"), "text", QStringLiteral("cancelNewProfile"));
    auto* add = makeButton(QStringLiteral("추가"), "filled", QStringLiteral("createProfile"));
    dialog->addAction(cancel);
    dialog->addAction(add);
    QPointer<OverlayDialog> guard(dialog);
    QPointer<ProfilesSection> self(this);
    auto finish = [guard, self, field] {
        if (!guard || guard->dismissed()) return;
        const std::string name = field->text().toStdString();
        guard->dismiss();
        if (!self) return;
        auto created = std::make_shared<std::string>();
        self->change([name, created](PermissionProfiles& profiles) { return createProfile(profiles, name, created); },
                     created);
    };
    connect(cancel, &QPushButton::clicked, dialog, [guard] {
        if (guard) guard->dismiss();
    });
    connect(add, &QPushButton::clicked, dialog, finish);
    connect(field->edit(), &QLineEdit::returnPressed, dialog, finish);
    field->edit()->setFocus(Qt::OtherFocusReason);
}

void ProfilesSection::askDelete() {
    if (busy_ || selectedBuiltIn()) return;
    const std::string id = selectedId_;
    QString name;
    for (const auto& profile : controller_.profiles().all()) {
        if (profile.id == id) name = QString::fromStdString(profile.name);
    }
    auto* text = new QLabel(QStringLiteral("\u201C") + name +
                            QStringLiteral("\u201D 프로필을 삭제할까요? 현재 연결의 권한은 유지됩니다."));
    text->setObjectName(QStringLiteral("deleteProfileText"));
    text->setWordWrap(true);
    auto* dialog = new OverlayDialog(overlayRoot(this), QStringLiteral("프로필 삭제"), text, true);
    dialog->setObjectName(QStringLiteral("deleteProfileDialog"));
    auto* cancel = makeButton(QStringLiteral("취소"), "text", QStringLiteral("cancelDeleteProfile"));
    auto* confirm = makeButton(QStringLiteral("삭제"), "filled", QStringLiteral("confirmDeleteProfile"));
    dialog->addAction(cancel);
    dialog->addAction(confirm);
    QPointer<OverlayDialog> guard(dialog);
    QPointer<ProfilesSection> self(this);
    connect(cancel, &QPushButton::clicked, dialog, [guard] {
        if (guard) guard->dismiss();
    });
    connect(confirm, &QPushButton::clicked, dialog, [guard, self, id] {
        if (!guard || guard->dismissed()) return;
        guard->dismiss();
        if (!self) return;
        self->change([id](PermissionProfiles& profiles) { return profiles.remove(id); });
    });
}

}  // namespace app
