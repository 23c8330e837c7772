#pragma once
// The widgets the approval prompt (approval_prompt.cpp) and the connected bar
// (connected_bar.cpp) are made of: their colours and fonts, the permission
// tiles, the filled buttons, the profile list and the top-level window both
// are built in. For those two files, and for the dark palette the tray menu
// shares.

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFont>
#include <QPalette>
#include <QPoint>
#include <QPushButton>
#include <QString>
#include <QWidget>

#include <optional>
#include <stdexcept>
#include <string_view>

#include "runner/approval_window.hpp"

class QContextMenuEvent;
class QLabel;
class QMenu;
class QWindow;

namespace runner {

namespace approval_ui {

// The status of a failed UTF-8 conversion, kept in the text the app knows.
inline constexpr const char* kDecodeFailure = "Decode incoming peer code (Win32 1113)";

// Sizes are 96-DPI units, used as Qt logical pixels. The height of the
// profile box's selection field:
inline constexpr int kItemHeight = 26;
// The height of one row of the open profile list: the rows of every list
// and menu of the app.
inline constexpr int kListRowHeight = 32;

// The palette of both windows.
inline const QColor kPromptBackground(0x20, 0x21, 0x24);
inline const QColor kBarBackground(0x10, 0x1f, 0x3d);
inline const QColor kText(0xe8, 0xea, 0xed);
inline const QColor kDimText(0x7d, 0x82, 0x89);
inline const QColor kAccent(0x4c, 0x8d, 0xf6);
inline const QColor kNeutralFill(0x3c, 0x40, 0x43);
inline const QColor kTileOff(0x5f, 0x63, 0x68);
inline const QColor kEndSession(0xd9, 0x30, 0x25);
inline const QColor kConnectedText(0x4c, 0xc3, 0x6b);

// The program's own dark surfaces on `background`: light text, the accent
// for the selection, dimmed text when disabled.
QPalette surface_palette(const QColor& background);
// Lists and menus that open from them (the profile list, the tray menu): the
// prompt's surface through and through.
QPalette menu_palette();
// Menus of the runner (the tray icon's, the bar's) as the app draws its
// own: dark surface, "Noto Sans CJK KR" at 14 px, 8 px above and below each
// item's text, the hovered item lighter.
void style_menu(QMenu* menu);
// Tooltips, one window for the whole program, in the app's dark look
// rather than the desktop's light yellow.
void style_tooltips();

// Throws std::runtime_error kDecodeFailure for text that is not UTF-8.
QString from_utf8(std::string_view text);

// Win32 fonts of the given point size at 96 DPI: height MulDiv(pt, 96, 72).
QFont ui_font(int points, QFont::Weight weight);

enum class Glyph { screen, input, clipboard, sound, shield };

// A permission switch or marker drawn as a square tile with a pictogram and
// no text (the text is the tool tip). The pictogram keeps clear of the
// tile's border.
class Tile : public QAbstractButton {
public:
    Tile(Glyph glyph, QWidget* parent) : QAbstractButton(parent), glyph_(glyph) { setFocusPolicy(Qt::StrongFocus); }
    void set_always_on(bool on) { always_on_ = on; }
    void set_in_use(bool in_use) {
        in_use_ = in_use;
        update();
    }
    void set_corner(double radius) { corner_ = radius; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Glyph glyph_;
    bool always_on_ = false;
    bool in_use_ = false;
    double corner_ = 8;
};

// "승인", "거절" and "연결 종료": a filled rounded button with centred text.
class ActionButton : public QPushButton {
public:
    ActionButton(const QString& text, QColor fill, QWidget* parent) : QPushButton(text, parent), fill_(fill) {
        setFocusPolicy(Qt::StrongFocus);
    }
    void set_fill(QColor fill) {
        fill_ = fill;
        update();
    }
    void set_corner(double radius) { corner_ = radius; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_;
    double corner_ = 6;
};

// The profile list: a closed box on the window's own background with a thin
// outline and an arrow, its items drawn by the profile delegate on the same
// background.
// The one row marked in the open list is its selection, and it follows the
// pointer: to the row under it when the list opens (also a list that opens
// under a pointer that does not move) and wherever it moves; the keys move
// it too.
class ProfileCombo : public QComboBox {
public:
    explicit ProfileCombo(QWidget* parent);
    // The open list's frame on the window's background too: Qt gives it the
    // (light) look of a menu each time it opens.
    void showPopup() override;

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Selects the row at `at` (viewport coordinates) when there is one.
    void select_at(QPoint at);
};

}  // namespace approval_ui

// The top-level window of one prompt or bar. It drops input that our own
// injection produced before Qt acts on it at all (no focus change, no popup,
// no context menu): every input event of its windows (itself and its popups)
// is checked at the window, ahead of the widgets.
class ApprovalSurface : public QWidget {
public:
    ApprovalSurface(ApprovalWindow* owner, bool bar);
    ~ApprovalSurface() override { detach(); }

    // Cuts the surface off from its owner: nothing it receives later acts.
    void detach();

    bool bar() const { return bar_; }
    // Whether the input event being handled now came from our injection.
    bool input_tagged() const { return input_tagged_; }

    // Runs a step of the owner; a failure becomes its last error and ends the window.
    template <class Step>
    void run(Step step) {
        ApprovalWindow* owner = owner_;
        if (owner == nullptr) return;
        try {
            step(*owner);
        } catch (const std::exception& error) {
            owner->fail(error);
        } catch (...) {
            owner->fail(std::runtime_error("Unknown approval window failure"));
        }
    }

    QLabel* heading = nullptr;
    QLabel* peer = nullptr;
    QLabel* status = nullptr;
    QLabel* permissions = nullptr;
    approval_ui::Tile* marker = nullptr;
    approval_ui::Tile* control = nullptr;
    approval_ui::Tile* clipboard = nullptr;
    approval_ui::Tile* sound = nullptr;
    approval_ui::ProfileCombo* profiles = nullptr;
    QLabel* hint = nullptr;
    approval_ui::ActionButton* approve = nullptr;
    approval_ui::ActionButton* reject = nullptr;
    approval_ui::Tile* admin = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

    // The bar is dragged by its texts and its empty area.
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    // This window or one of its popups (whose parent chain leads here).
    bool owns(const QWindow* window) const;

    ApprovalWindow* owner_;
    bool bar_;
    bool input_tagged_ = false;
    std::optional<QPoint> drag_offset_;
};

}  // namespace runner
