#pragma once
// The controls every screen uses, beyond Qt's own:
//   OverlayDialog     a modal dialog drawn inside the root view: a scrim and a
//                     centred panel; a click on the scrim closes it when the
//                     dialog allows that, Escape is the back action
//   showSnackBar      a short notice at the bottom of the root view for 4 s
//   SwitchRow         a label with an on/off switch
//   Chip              a small checkable button
//   ProgressRing      an indeterminate or determinate ring
//   BoundedTextField  a one-line field limited in code points, with a counter
// None of them runs a nested event loop.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <QAbstractButton>
#include <QFrame>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QString>
#include <QValidator>
#include <QWidget>

#include "app/core/clock.hpp"

class QLabel;
class QMenu;
class QVBoxLayout;

namespace app {

// A button styled as filled, outlined, text or tab.
QPushButton* makeButton(const QString& text, const char* kind, const QString& objectName = {},
                        QWidget* parent = nullptr);

class OverlayDialog : public QWidget {
public:
    // Covers `root` (it follows its size) and takes the focus. The content
    // is placed in the panel under the title (none when empty).
    OverlayDialog(QWidget* root, const QString& title, QWidget* content, bool dismissible);
    ~OverlayDialog() override;

    QFrame* panel() const noexcept { return panel_; }
    // Adds a button to the panel's action row (right-aligned).
    void addAction(QAbstractButton* button);
    // Called once when the dialog closes, for whatever reason (also when its
    // root goes away).
    void setOnClosed(std::function<void()> closed) { closed_ = std::move(closed); }
    // Closes the dialog and deletes it later.
    void dismiss();
    bool dismissed() const noexcept { return dismissed_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void fitRoot();
    void finish();

    QFrame* panel_;
    QVBoxLayout* panelLayout_;
    QWidget* actions_ = nullptr;
    bool dismissible_;
    bool dismissed_ = false;
    std::function<void()> closed_;
};

// The root view of a widget: the top-most widget of the app (the one that
// carries the theme), where overlays go.
QWidget* overlayRoot(QWidget* widget);

// Shows `text` at the bottom of `root` for 4 seconds on `clock`, drawn
// before it returns; a newer snack bar replaces an older one.
inline constexpr Clock::Duration kSnackBarDuration{4000};
void showSnackBar(QWidget* root, const QString& text, Clock& clock);
// How far up from the bottom of the root view a one-line snack bar reaches
// (its 16 px margin and its height): content that must stay in sight leaves
// this much room at the end of its page.
inline constexpr int kSnackBarReach = 16 + 56;

// A themed menu under `anchor`, shown with popup() (no nested loop); each
// item carries its value as the action's object name and data. `chosen`
// runs with the value of the item picked. The menu deletes itself on close.
struct MenuItem {
    QString text;
    QString value;
};
QMenu* popupMenu(QWidget* anchor, const QString& name, const std::vector<MenuItem>& items,
                 std::function<void(const QString& value)> chosen);

// A vertical scroll area that asks for the whole height of its content, so
// a dialog panel grows with the content and scrolls only when the panel is
// cut to the window.
class FittingScrollArea : public QScrollArea {
public:
    explicit FittingScrollArea(QWidget* content, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

// An on/off switch drawn as a track with a knob.
class Switch : public QAbstractButton {
public:
    explicit Switch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {44, 24}; }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The title (and an optional description under it) with a switch at the
// right; clicking anywhere on the row toggles it.
class SwitchRow : public QWidget {
public:
    SwitchRow(const QString& title, const QString& description = {}, QWidget* parent = nullptr);
    Switch* control() const noexcept { return switch_; }

protected:
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    Switch* switch_;
};

class Chip : public QPushButton {
public:
    explicit Chip(const QString& text, QWidget* parent = nullptr);
};

// Indeterminate (spinning on `clock`-free repaint) when no value is set.
class ProgressRing : public QWidget {
public:
    explicit ProgressRing(int diameter = 24, QWidget* parent = nullptr);
    // 0..1, or nullopt for indeterminate.
    void setValue(std::optional<double> value);
    std::optional<double> value() const noexcept { return value_; }
    QSize sizeHint() const override { return {diameter_, diameter_}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int diameter_;
    std::optional<double> value_;
};

// Refuses a text of more than `limit` code points (typed, pasted or set).
class CodePointValidator : public QValidator {
public:
    CodePointValidator(std::size_t limit, QObject* parent = nullptr) : QValidator(parent), limit_(limit) {}
    State validate(QString& input, int& position) const override;
    void fixup(QString& input) const override;

private:
    std::size_t limit_;
};

std::size_t codePointCount(const QString& text);
// The longest start of `text` of at most `limit` code points.
QString cutCodePoints(const QString& text, std::size_t limit);

// A one-line field that takes at most `limit` code points (not UTF-16
// units: 64 emoji fit in 64) and shows "n/limit" under it.
class BoundedTextField : public QWidget {
public:
    BoundedTextField(std::size_t limit, QWidget* parent = nullptr);
    QLineEdit* edit() const noexcept { return edit_; }
    QLabel* counter() const noexcept { return counter_; }
    std::size_t limit() const noexcept { return limit_; }
    QString text() const { return edit_->text(); }
    // Cut to the limit.
    void setText(const QString& text);

private:
    void updateCounter();

    std::size_t limit_;
    QLineEdit* edit_;
    QLabel* counter_;
};

}  // namespace app
