#pragma once
// The session app with its settings tab open, for the tests of the settings
// screen and its editors: a runner that listens with this PC's code and
// keeps its access stores in the test's profile folder, helpers to pick a
// section, click, choose and read, and real device keys to meet.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "app/core/json_value.hpp"
#include "app/settings/access_section.hpp"
#include "app/settings/profiles_section.hpp"
#include "app/settings/settings_page.hpp"
#include "app/testing/app_harness.hpp"
#include "remote/identity/device_identity.hpp"
#include "toolkit/channel_contract.hpp"

namespace app::testing {

// The public key of the private scalar `value` (1 .. 2^32-1).
inline remote::identity::PublicKey testKey(std::uint32_t value) {
    std::vector<std::uint8_t> d(32, 0);
    for (int i = 0; i < 4; ++i) d[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    const remote::identity::SecretBytes record = remote::identity::private_key_record_from_scalar(d);
    remote::identity::PublicKey key{};
    std::copy(record.data() + 8, record.data() + 72, key.begin());
    return key;
}

struct SettingsApp : AppHarness {
    // `prepare` runs before the app starts (scripts for "initialize" and
    // the like).
    template <class Prepare>
    explicit SettingsApp(Prepare prepare) {
        status()[contract::lan::key::kLocalCode] = "123456789";
        status()[contract::lan::key::kListening] = true;
        prepare(*this);
        start();
        poll();
    }
    SettingsApp() : SettingsApp([](SettingsApp&) {}) {}

    SettingsPage* settings() const { return home()->settingsPage(); }

    void click(const QString& name) {
        auto* button = find<QAbstractButton>(name);
        ASSERT_NE(button, nullptr) << name.toStdString();
        ASSERT_TRUE(button->isEnabled()) << name.toStdString();
        button->click();
        settle();
    }
    void click(const char* name) { click(QString::fromUtf8(name)); }

    void openSettings() { click("settings"); }
    void section(const char* name) { click(QStringLiteral("settings-") + QString::fromLatin1(name)); }

    // Picks the item whose data is `value` as a user would.
    void choose(const QString& name, const QVariant& value) {
        auto* box = find<QComboBox>(name);
        ASSERT_NE(box, nullptr) << name.toStdString();
        ASSERT_TRUE(box->isEnabled()) << name.toStdString();
        const int index = box->findData(value);
        ASSERT_GE(index, 0) << name.toStdString();
        box->setCurrentIndex(index);
        emit box->activated(index);
        settle();
    }

    void type(const char* name, const QString& text) {
        auto* field = find<QLineEdit>(QString::fromUtf8(name));
        ASSERT_NE(field, nullptr) << name;
        field->setText(text);
    }
    QString fieldText(const char* name) const {
        auto* field = find<QLineEdit>(QString::fromUtf8(name));
        return field != nullptr ? field->text() : QStringLiteral("<none>");
    }

    std::string text(const char* name) const {
        auto* label = find<QLabel>(QString::fromUtf8(name));
        return label != nullptr ? label->text().toStdString() : "<none>";
    }
    bool shown(const char* name) const {
        auto* widget = find<QWidget>(QString::fromUtf8(name));
        return widget != nullptr && widget->isVisible();
    }
    bool enabled(const char* name) const {
        auto* widget = find<QWidget>(QString::fromUtf8(name));
        return widget != nullptr && widget->isEnabled();
    }

    Json libraryFile() const {
        std::ifstream in(profile() / "device-library.json");
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        return parseJson(text);
    }

    // The view and its window at `width` logical pixels.
    void resizeTo(int width, int height = 900) {
        runner().window()->resize(width, height);
        runner().engine()->view()->setGeometry(0, 0, width, height);
        settle();
    }
};

}  // namespace app::testing
