#pragma once
// Asks the window manager for a dark title bar on a top-level window: GTK's
// theme variant hint, which the common X11 window managers read.

class QWidget;

namespace runner {

// Sets "_GTK_THEME_VARIANT" = "dark" on the window (creating its native
// window). True when set, or when there is no X11 display to set it on;
// false when the X server refused.
bool request_dark_title_bar(QWidget& window);

}  // namespace runner
