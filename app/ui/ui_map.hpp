#pragma once
// A map of what the program shows, for tests that drive the real program
// from outside with X input.
//
// When the environment variable ZERAV_UI_MAP names a file, the app keeps it
// current: after frames (any window of the process painting, showing or
// hiding) it rewrites the file whole, through a temporary beside it renamed
// over it (mode 0600), at most ten times a second. Without the variable
// nothing of this runs. The app never reads the file.
//
// The file holds one JSON object:
//   "widgets": for every visible widget with an objectName, by key (its
//              objectName; a repeated name gets "#2", "#3", ... in the order
//              the windows and their children are walked) an object with
//              "x", "y", "width", "height" (X screen coordinates, physical
//              pixels), "visible" (some part of it is not clipped away),
//              "enabled", "checked", "focused" (it has the keyboard
//              focus) and "text" (a label's, button's or
//              field's text, a combo box's current text, a window's title,
//              else its tool tip; a password field's is always empty);
//   "menu":    the items of the open menus (a popup menu or a combo box's
//              list), each with "text", "key" (the item's objectName, may be
//              empty), its rectangle, "enabled" and "checked".

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>

#include <QObject>

#include "app/core/clock.hpp"
#include "app/core/json_value.hpp"

namespace app {

inline constexpr char kUiMapVariable[] = "ZERAV_UI_MAP";

// The map of every top-level window of the process as described above.
Json describeScreen();

// Rewrites the map file while it lives.
class UiMapWriter final : public QObject {
public:
    static constexpr std::chrono::milliseconds kMinimumInterval{100};

    UiMapWriter(std::filesystem::path file, Clock& clock, QObject* parent = nullptr);
    ~UiMapWriter() override;

    // Writes now, whatever the interval.
    void writeNow();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void schedule();

    std::filesystem::path file_;
    Clock& clock_;
    std::unique_ptr<Timer> pending_;
    std::chrono::steady_clock::time_point lastWrite_{};
    bool written_ = false;
};

// Starts a writer owned by `root` when the variable names a file; null
// otherwise.
UiMapWriter* startUiMap(QObject* root, Clock& clock);

}  // namespace app
