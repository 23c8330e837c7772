#pragma once
// The small shared design components of the settings screen and its
// dialogs. Their parameters are given when they are made and never change.

#include <vector>

#include <QFrame>
#include <QIcon>
#include <QMargins>
#include <QString>
#include <QWidget>

class QLabel;

class QAbstractButton;

namespace app {

// The content with padding in a box of corner radius 12 with a 1-pixel
// border and a diagonal gradient, top left to bottom right.
class ZeravPanel : public QFrame {
public:
    ZeravPanel(QWidget* content, QMargins padding, bool highlighted, QWidget* parent = nullptr);
    bool highlighted() const noexcept { return highlighted_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool highlighted_;
};

// The icon in a square of side `size` with corner radius 0.26 of the side,
// filled with the colour at opacity 0.1 and bordered with it at 0.23; the
// icon is 0.48 of the side, in the colour.
class ZeravIconBadge : public QWidget {
public:
    ZeravIconBadge(QIcon icon, int size = 46, QColor colour = QColor::fromRgba(0xFF83B9FF), QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QIcon icon_;
    int size_;
    QColor colour_;
};

// An icon badge beside the title (24, semi-bold) above the description
// (13, secondary colour, line height 1.6).
class ZeravSectionHeading : public QWidget {
public:
    ZeravSectionHeading(QIcon icon, const QString& title, const QString& description, QWidget* parent = nullptr);
};

// The content filling the frame; with actions, a divider under it and the
// actions in a right-aligned row that wraps. Without actions neither the
// divider nor an empty row exists.
class SettingsEditorFrame : public QWidget {
public:
    SettingsEditorFrame(QWidget* content, std::vector<QAbstractButton*> actions, QWidget* parent = nullptr);
};

// A layout that places its items in rows and wraps them, aligned to the
// left or to the right.
class FlowLayout;
QWidget* makeWrappingRow(const std::vector<QWidget*>& items, bool alignRight, int spacing, QWidget* parent = nullptr);

// A settings section's error line: wrapping text in the error colour, named
// `name`, marked with the property "error"; empty until an error shows.
QLabel* makeErrorText(const QString& name);

}  // namespace app
