// test-labels: unit
// The UI map: what it says about a window of known widgets, open menus and
// combo box lists; the app writing it (only with ZERAV_UI_MAP) after its
// frames, atomically, at most ten times a second.
#include "app/ui/ui_map.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/testing/app_harness.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::AppHarness;
using testing::drain_events;

Json readMap(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return parseJson(text.str());
}

TEST(UiMapTest, DescribesTheVisibleNamedWidgetsAndTheOpenMenus) {
    testing::application();
    QWidget window;
    window.setObjectName(QStringLiteral("window"));
    window.setWindowTitle(QStringLiteral("Map window"));
    window.setGeometry(100, 50, 400, 600);
    auto* field = new QLineEdit(QStringLiteral("visible text"), &window);
    field->setObjectName(QStringLiteral("field"));
    field->setGeometry(10, 20, 200, 30);
    auto* secret = new QLineEdit(QStringLiteral("hunter2"), &window);
    secret->setObjectName(QStringLiteral("secret"));
    secret->setEchoMode(QLineEdit::Password);
    secret->setToolTip(QStringLiteral("never shown"));
    secret->setGeometry(10, 60, 200, 30);
    auto* box = new QCheckBox(QStringLiteral("Remember"), &window);
    box->setObjectName(QStringLiteral("remember"));
    box->setChecked(true);
    box->setGeometry(10, 100, 200, 30);
    auto* off = new QPushButton(QStringLiteral("Later"), &window);
    off->setObjectName(QStringLiteral("later"));
    off->setEnabled(false);
    off->setGeometry(10, 140, 100, 30);
    auto* gone = new QLabel(QStringLiteral("hidden"), &window);
    gone->setObjectName(QStringLiteral("gone"));
    gone->hide();
    auto* icon = new QPushButton(&window);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setToolTip(QStringLiteral("코드 복사"));
    icon->setGeometry(120, 140, 30, 30);
    // Unnamed holders pass their named children on; repeated names count up.
    auto* holder = new QWidget(&window);
    holder->setGeometry(0, 180, 400, 100);
    for (int i = 0; i < 2; ++i) {
        auto* twin = new QLabel(QStringLiteral("twin %1").arg(i + 1), holder);
        twin->setObjectName(QStringLiteral("twin"));
        twin->setGeometry(10 + 100 * i, 10, 90, 30);
    }
    // A label scrolled out of sight is listed, not visible.
    auto* scroll = new QScrollArea(&window);
    scroll->setGeometry(0, 300, 400, 100);
    auto* content = new QWidget();
    content->resize(380, 1000);
    auto* far = new QLabel(QStringLiteral("far away"), content);
    far->setObjectName(QStringLiteral("far"));
    far->setGeometry(0, 900, 100, 30);
    scroll->setWidget(content);
    auto* choice = new QComboBox(&window);
    choice->setObjectName(QStringLiteral("choice"));
    choice->addItem(QStringLiteral("Speakers"), QStringLiteral("speakers"));
    choice->addItem(QStringLiteral("Headphones"), QStringLiteral("headphones"));
    choice->setCurrentIndex(1);
    choice->setGeometry(10, 420, 200, 30);
    window.show();
    drain_events();

    Json map = describeScreen();
    const Json& widgets = map["widgets"];
    struct Expected {
        const char* key;
        int x, y, width, height;
        bool visible, enabled, checked;
        const char* text;
    };
    const Expected table[] = {
        {"window", 100, 50, 400, 600, true, true, false, "Map window"},
        {"field", 110, 70, 200, 30, true, true, false, "visible text"},
        {"secret", 110, 110, 200, 30, true, true, false, ""},
        {"remember", 110, 150, 200, 30, true, true, true, "Remember"},
        {"later", 110, 190, 100, 30, true, false, false, "Later"},
        {"icon", 220, 190, 30, 30, true, true, false, "코드 복사"},
        {"twin", 110, 240, 90, 30, true, true, false, "twin 1"},
        {"twin#2", 210, 240, 90, 30, true, true, false, "twin 2"},
        {"choice", 110, 470, 200, 30, true, true, false, "Headphones"},
    };
    for (const Expected& e : table) {
        SCOPED_TRACE(e.key);
        ASSERT_TRUE(widgets.contains(e.key));
        const Json& w = widgets[e.key];
        EXPECT_EQ(w["x"], e.x);
        EXPECT_EQ(w["y"], e.y);
        EXPECT_EQ(w["width"], e.width);
        EXPECT_EQ(w["height"], e.height);
        EXPECT_EQ(w["visible"], e.visible);
        EXPECT_EQ(w["enabled"], e.enabled);
        EXPECT_EQ(w["checked"], e.checked);
        EXPECT_EQ(w["text"], e.text);
    }
    EXPECT_FALSE(widgets.contains("gone"));
    ASSERT_TRUE(widgets.contains("far"));
    EXPECT_EQ(widgets["far"]["visible"], false);
    EXPECT_EQ(map.dump().find("hunter2"), std::string::npos);
    EXPECT_TRUE(map["menu"].empty());

    // An open popup menu lists its items where they are drawn.
    auto* menu = new QMenu(&window);
    menu->setObjectName(QStringLiteral("popup"));
    menu->addAction(QStringLiteral("업데이트 확인"))->setObjectName(QStringLiteral("update"));
    menu->addSeparator();
    QAction* quit = menu->addAction(QStringLiteral("종료"));
    quit->setObjectName(QStringLiteral("quit"));
    quit->setEnabled(false);
    menu->popup(QPoint(600, 400));
    drain_events();
    map = describeScreen();
    ASSERT_EQ(map["menu"].size(), 2u);
    EXPECT_EQ(map["menu"][0]["text"], "업데이트 확인");
    EXPECT_EQ(map["menu"][0]["key"], "update");
    EXPECT_EQ(map["menu"][0]["enabled"], true);
    EXPECT_EQ(map["menu"][1]["text"], "종료");
    EXPECT_EQ(map["menu"][1]["enabled"], false);
    const QRect shown = menu->geometry();
    for (const Json& item : map["menu"]) {
        const QRect rect(item["x"].get<int>(), item["y"].get<int>(), item["width"].get<int>(),
                         item["height"].get<int>());
        EXPECT_TRUE(shown.contains(rect)) << item.dump();
    }
    EXPECT_LT(map["menu"][0]["y"].get<int>(), map["menu"][1]["y"].get<int>());
    menu->close();
    drain_events();

    // An open combo box list too, the current item checked.
    choice->showPopup();
    drain_events();
    map = describeScreen();
    ASSERT_EQ(map["menu"].size(), 2u);
    EXPECT_EQ(map["menu"][0]["text"], "Speakers");
    EXPECT_EQ(map["menu"][0]["key"], "speakers");
    EXPECT_EQ(map["menu"][0]["checked"], false);
    EXPECT_EQ(map["menu"][1]["text"], "Headphones");
    EXPECT_EQ(map["menu"][1]["checked"], true);
    // Clicking the middle of an item chooses it.
    const Json& item = map["menu"][0];
    const QPoint middle(item["x"].get<int>() + item["width"].get<int>() / 2,
                        item["y"].get<int>() + item["height"].get<int>() / 2);
    EXPECT_EQ(choice->view()->indexAt(choice->view()->viewport()->mapFromGlobal(middle)).row(), 0);
    choice->hidePopup();
}

// The app under a fake runner with the variable set (or not).
class MappedApp : public AppHarness {
public:
    static std::vector<std::string> noArguments() { return {}; }
    explicit MappedApp(const fs::path* file) : AppHarness(noArguments()) {
        if (file != nullptr) {
            ::setenv(kUiMapVariable, file->c_str(), 1);
        } else {
            ::unsetenv(kUiMapVariable);
        }
        status()["localCode"] = "123456789";
        status()["listening"] = true;
        start();
        ::unsetenv(kUiMapVariable);
    }
};

TEST(UiMapTest, TheAppWritesTheMapAfterFramesAtMostTenTimesASecond) {
    test_support::TempFolder folder("ui-map");
    const fs::path file = folder.path() / "ui.json";
    MappedApp app(&file);
    app.poll();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    Json map = readMap(file);
    ASSERT_TRUE(map["widgets"].contains("connectCode"));
    EXPECT_EQ(map["widgets"]["connectCode"]["text"], "연결");
    EXPECT_EQ(map["widgets"]["localCode"]["text"], "123 456 789");
    EXPECT_EQ(map["widgets"]["localStatusDot"]["text"], "연결 요청 대기 중");
    auto* button = app.find<QWidget>(QStringLiteral("connectCode"));
    const QPoint corner = button->mapToGlobal(QPoint(0, 0));
    EXPECT_EQ(map["widgets"]["connectCode"]["x"], corner.x());
    EXPECT_EQ(map["widgets"]["connectCode"]["y"], corner.y());

    // A change drawn right after a write waits for the rest of the interval.
    auto* writer = dynamic_cast<UiMapWriter*>(app.root()->findChild<QObject*>(QStringLiteral("uiMapWriter")));
    ASSERT_NE(writer, nullptr);
    auto* code = app.find<QLineEdit>(QStringLiteral("targetCode"));
    ASSERT_NE(code, nullptr);
    writer->writeNow();
    code->setText(QStringLiteral("987 654 321"));
    drain_events();
    app.clock().advance(std::chrono::milliseconds(0));
    EXPECT_EQ(readMap(file)["widgets"]["targetCode"]["text"], "");
    app.clock().advance(UiMapWriter::kMinimumInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(readMap(file)["widgets"]["targetCode"]["text"], "");
    app.clock().advance(std::chrono::milliseconds(1));
    EXPECT_EQ(readMap(file)["widgets"]["targetCode"]["text"], "987 654 321");

    // Only the map itself is left in its folder: the temporaries were renamed.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder.path())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(UiMapTest, WithoutTheVariableNoWriterRuns) {
    MappedApp app(nullptr);
    app.poll(3);
    EXPECT_EQ(app.root()->findChild<QObject*>(QStringLiteral("uiMapWriter")), nullptr);
}

}  // namespace
}  // namespace app
