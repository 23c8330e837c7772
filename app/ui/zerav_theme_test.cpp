// test-labels: unit
// The theme: its font, that it stays on the app's root, and the design
// components' drawing rules.
#include "app/ui/zerav_theme.hpp"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>
#include <QToolTip>

#include "app/ui/design_components.hpp"
#include "app/testing/app_harness.hpp"
#include "app/ui/widget_kit.hpp"

namespace app {
namespace {

using testing::AppHarness;

TEST(ZeravThemeTest, TheFontIsNotoSansCjkKrAndCoversEveryTextShown) {
    AppHarness app;
    app.status()["localCode"] = "123456789";
    app.status()["phase"] = "active";
    app.status()["role"] = "host";
    app.status()["peerCode"] = "987654321";
    app.status()["wallpaperError"] = "Permission denied";
    app.start();
    app.poll();
    // The about dialog and both menus bring their texts on screen.
    app.find<QToolButton>("appMenu")->click();
    QMenu* menu = app.find<QToolButton>("appMenu")->findChild<QMenu*>();
    std::vector<QString> texts;
    for (QAction* action : menu->actions()) texts.push_back(action->text());
    menu->findChild<QAction*>("about")->trigger();
    app.settle();
    ASSERT_NE(app.find("aboutDialog"), nullptr);

    QWidget* root = app.root();
    EXPECT_EQ(QFontInfo(root->font()).family().toStdString(), ZeravTheme::kFontFamily);
    EXPECT_EQ(QFontInfo(ZeravTheme::monospaceFont()).family().toStdString(), ZeravTheme::kMonospaceFamily);
    EXPECT_EQ(QFontInfo(menu->font()).family().toStdString(), ZeravTheme::kFontFamily);

    for (QWidget* widget : root->findChildren<QWidget*>()) {
        if (auto* label = qobject_cast<QLabel*>(widget)) texts.push_back(label->text());
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) texts.push_back(button->text());
        texts.push_back(widget->toolTip());
    }
    const QFontMetrics metrics(ZeravTheme::font());
    std::size_t checked = 0;
    for (const QString& text : texts) {
        for (char32_t point : text.toUcs4()) {
            if (QChar::isSpace(point)) continue;
            ++checked;
            EXPECT_TRUE(metrics.inFontUcs4(point))
                << "U+" << std::hex << static_cast<unsigned>(point) << " in " << text.toStdString();
        }
    }
    EXPECT_GT(checked, 200u);
}

TEST(ZeravThemeTest, TheStyleStaysOnTheRoot) {
    AppHarness app;
    app.start();
    EXPECT_TRUE(qApp->styleSheet().isEmpty());
    EXPECT_FALSE(app.root()->styleSheet().isEmpty());
    // The runner's window around the app keeps the application's look.
    EXPECT_TRUE(app.runner().window()->styleSheet().isEmpty());
    EXPECT_NE(app.runner().window()->palette().color(QPalette::Window), QColor::fromRgba(ZeravTheme::kBackground));
    EXPECT_EQ(app.root()->palette().color(QPalette::Window), QColor::fromRgba(ZeravTheme::kBackground));
}

// Menus and tooltips that Qt makes on its own for a widget of the root (a
// field's context menu, a tooltip) have the theme's dark look too: the
// root's style reaches them, and the tooltips' palette is dark everywhere.
TEST(ZeravThemeTest, QtsOwnMenusAndTooltipsOfTheRootAreDark) {
    testing::application();
    QWidget root;
    ZeravTheme::apply(&root);
    root.resize(400, 200);
    auto* field = new QLineEdit(&root);
    field->setText(QStringLiteral("353 976 678"));
    root.show();
    QMenu* menu = field->createStandardContextMenu();
    menu->popup(root.mapToGlobal(QPoint(20, 20)));
    testing::drain_events();
    ASSERT_TRUE(menu->isVisible());
    int rows = 0;
    for (QAction* action : menu->actions()) {
        if (action->isSeparator()) continue;
        ++rows;
        EXPECT_GE(menu->actionGeometry(action).height(), 32) << action->text().toStdString();
    }
    EXPECT_GT(rows, 2);
    const QImage drawn = menu->grab().toImage();
    EXPECT_LT(qGray(drawn.pixel(drawn.width() / 2, drawn.height() / 2)), 60);
    delete menu;
    EXPECT_LT(qGray(QToolTip::palette().color(QPalette::ToolTipBase).rgb()), 60);
    EXPECT_GT(qGray(QToolTip::palette().color(QPalette::ToolTipText).rgb()), 200);
}

TEST(ZeravThemeTest, AnEditorFrameWithoutActionsHasNoDividerNorRow) {
    testing::application();
    SettingsEditorFrame bare(new QLabel(QStringLiteral("내용")), {});
    EXPECT_EQ(bare.findChild<QWidget*>("editorDivider"), nullptr);
    EXPECT_EQ(bare.findChild<QWidget*>("editorActions"), nullptr);
    SettingsEditorFrame withActions(new QLabel(QStringLiteral("내용")), {makeButton(QStringLiteral("저장"), "filled"),
                                                                         makeButton(QStringLiteral("취소"), "text")});
    EXPECT_NE(withActions.findChild<QWidget*>("editorDivider"), nullptr);
    EXPECT_NE(withActions.findChild<QWidget*>("editorActions"), nullptr);
}

QImage render(bool highlighted) {
    auto* content = new QWidget();
    content->setAutoFillBackground(true);
    QPalette palette;
    palette.setColor(QPalette::Window, QColor(0x20, 0x80, 0x40));
    content->setPalette(palette);
    content->setFixedSize(100, 60);
    ZeravPanel panel(content, QMargins(20, 20, 20, 20), highlighted);
    panel.resize(140, 100);
    QImage image(panel.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    panel.render(&image);
    return image;
}

TEST(ZeravThemeTest, PanelKindsDifferOnlyInBorderAndGradient) {
    testing::application();
    const QImage plain = render(false);
    const QImage highlighted = render(true);
    ASSERT_EQ(plain.size(), highlighted.size());
    const QRect content(20, 20, 100, 60);
    int differing = 0;
    for (int y = 0; y < plain.height(); ++y) {
        for (int x = 0; x < plain.width(); ++x) {
            const bool same = plain.pixel(x, y) == highlighted.pixel(x, y);
            if (content.contains(x, y)) {
                ASSERT_TRUE(same) << x << "," << y;
            } else if (!same) {
                ++differing;
            }
        }
    }
    EXPECT_GT(differing, 0);
    // The border of the top edge's middle, and the gradient's start colour.
    EXPECT_EQ(plain.pixelColor(70, 0), QColor::fromRgba(0xFF30353E));
    EXPECT_EQ(highlighted.pixelColor(70, 0), QColor::fromRgba(0xFF354761));
    EXPECT_EQ(render(true), highlighted);
}

}  // namespace
}  // namespace app
