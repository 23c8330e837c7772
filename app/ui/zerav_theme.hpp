#pragma once
// The app's one dark look. Both app roots call ZeravTheme::apply on
// themselves: the style sheet, palette, font and locale live on the root
// widget and never on the application, so the runner's own windows in the
// same process keep theirs; only the tooltips' palette and font, which are
// the program's one tooltip window, are set for the whole program. Popups
// (menus, combo lists) are separate windows that do not take the root's
// palette; stylePopup gives them the same look.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QString>

class QWidget;

namespace app {

class ZeravTheme {
public:
    // Colours (ARGB).
    static constexpr QRgb kPrimary = 0xFF83B9FF;  // also the colour scheme's seed
    static constexpr QRgb kSurface = 0xFF191919;
    static constexpr QRgb kOnSurface = 0xFFF2F2F2;
    static constexpr QRgb kBackground = 0xFF111111;
    static constexpr QRgb kOutline = 0xFF393939;
    static constexpr QRgb kIcon = 0xFFA6ABB4;
    static constexpr QRgb kFilledButton = 0xFF365FA6;
    static constexpr QRgb kSnackBar = 0xFF292929;
    static constexpr QRgb kError = 0xFFFFB4AB;
    static constexpr int kIconSize = 22;

    static constexpr char kFontFamily[] = "Noto Sans CJK KR";
    static constexpr char kMonospaceFamily[] = "Noto Sans Mono CJK KR";

    // The text size of every widget that does not ask for another.
    static constexpr int kFontSize = 14;

    static QFont font(int pixelSize = kFontSize);
    static QFont monospaceFont(int pixelSize = 14);
    static QPalette palette();
    // The style sheet of the root: buttons, fields, drop-downs, check
    // boxes, cards, dialogs, snack bars, tooltips, the menus Qt makes for
    // its widgets (a field's context menu) and every control of the
    // widget kit. The marks it draws (a tick, a drop-down arrow) are
    // resources under :/theme.
    static const QString& styleSheet();
    static const QString& popupStyleSheet();

    // Style sheet, palette, font and the en-US locale on `root`.
    static void apply(QWidget* root);
    // Palette, font and style sheet on a popup window (QMenu and the like).
    static void stylePopup(QWidget* popup);
};

// The icons the screens draw (monochrome, in the theme's icon colour unless
// given).
enum class IconKind {
    copy,
    grid,
    list,
    star,
    menu,
    monitor,
    close,
    cloud,
    cloudOff,
    display,
    settings,
    refresh,
    link,
    info,
    lock,
    shield,
    keyboard,
    speaker,
    clipboard,
    history,
    trash,
    bug,
    download,
    update,
    minus,
    error,
    chevron,
};
QIcon themeIcon(IconKind kind, QColor colour = QColor::fromRgba(ZeravTheme::kIcon), int size = ZeravTheme::kIconSize);

}  // namespace app
