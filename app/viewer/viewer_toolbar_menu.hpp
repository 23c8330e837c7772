#pragma once
// The hover menu of the viewer toolbar: a button and a panel under it. The
// panel is the menu's single entry, an overlay child of the app's root view
// anchored below the button at its start edge (not a popup window: a popup
// grabs the pointer and closes on an outside press, which would break the
// two hover regions and a slider drag that ends outside them).
//
// Hovering the button opens the menu: the pointer moving over it after it
// entered (a button that comes under a still pointer, because the window or
// the toolbar changed, opens nothing). The button's click right after such a
// hover keeps the menu open; otherwise the click toggles it. It closes
// 220 ms after the pointer left both the button and the panel with no button
// held, by the button's toggle, by Escape anywhere in the app while it is
// open, or when the button is hidden. While it is open the button shows no
// tooltip (it would cover the panel's heading). The close timer runs on the app's Clock. The panel keeps the
// pointer for the app where it lies over the remote image.

#include <functional>
#include <memory>

#include <QAbstractButton>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include "app/core/clock.hpp"

namespace app {

class ViewerToolbarMenu;

// The panel: a frame holding the content; its own enter and leave are the
// second hover region.
class ToolbarMenuPanel : public QFrame {
public:
    ToolbarMenuPanel(ViewerToolbarMenu& menu, QWidget* content);

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    ViewerToolbarMenu& menu_;
};

class ViewerToolbarMenu : public QWidget {
public:
    static constexpr Clock::Duration kCloseDelay{220};

    // Given the menu's toggle, makes the button.
    using ButtonBuilder = std::function<QAbstractButton*(std::function<void()> toggle)>;

    // The clock must outlive the menu; the menu owns the content.
    ViewerToolbarMenu(Clock& clock, const ButtonBuilder& buildButton, QWidget* content, QWidget* parent = nullptr);
    ~ViewerToolbarMenu() override;

    QAbstractButton* button() const noexcept { return button_; }
    ToolbarMenuPanel* panel() const noexcept { return panel_; }
    bool isOpen() const noexcept { return open_; }
    bool overButton() const noexcept { return overButton_; }
    bool overPanel() const noexcept { return overPanel_; }
    bool pointerDown() const noexcept { return pointerDown_; }

    void open();
    void close();
    void toggle();

    // The regions, from the button's and the panel's enter and leave, and
    // the pointer's movement over the button.
    void buttonEntered();
    void buttonHovered();
    void panelEntered();
    void buttonLeft();
    void panelLeft();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void scheduleClose();
    void place();
    // The pointer presses and releases of `object` and of every child it
    // gets, now or later.
    void watch(QObject* object);

    Clock& clock_;
    QAbstractButton* button_;
    QPointer<ToolbarMenuPanel> panel_;
    QPointer<QWidget> root_;
    bool open_ = false;
    bool overButton_ = false;
    bool overPanel_ = false;
    bool pointerDown_ = false;
    // Entered and not yet opened by moving over the button.
    bool hoverPending_ = false;
    // Opened by a hover and not yet clicked.
    bool openedByHover_ = false;
    std::unique_ptr<Timer> closeTimer_;
    // Closes the open panel on Escape.
    std::unique_ptr<QObject> escape_;
};

}  // namespace app
