#pragma once
// The viewer toolbar's line icons, drawn like the theme's own (the theme's
// set has none of these), and the flat icon button they sit on.

#include <QColor>
#include <QIcon>
#include <QString>

#include "app/ui/zerav_theme.hpp"

class QLabel;
class QMenu;
class QToolButton;

namespace app {

enum class ToolbarIcon {
    display,
    clipboard,
    fullscreen,
    fullscreenExit,
    tune,
    speaker,
    speakerOff,
    info,
    error,
    check,
    systemKeys,
};

QIcon toolbarIcon(ToolbarIcon kind, QColor colour = QColor::fromRgba(ZeravTheme::kIcon));

// A flat button with the icon, the tooltip and the key as object name.
QToolButton* toolbarButton(ToolbarIcon icon, const QString& tooltip, const QString& name);

// Gives the button its menu, opened by a press. Once the menu has closed,
// the button no longer looks hovered when the pointer is elsewhere: while
// the menu held the pointer, and while the armed input collector holds it
// over the video, the app sees no pointer leaving the button.
void attachMenu(QToolButton* button, QMenu* menu);

// A small icon that only carries a tooltip (status marks of the toolbar).
QLabel* toolbarMark(ToolbarIcon icon, QColor colour, const QString& name, int size = 18);

}  // namespace app
