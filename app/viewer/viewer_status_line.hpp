#pragma once
// The viewer screen's status line as the session controller's state gives it:
// the failure to read first (the controller's visible error, else the input
// refusal of a session that has not ended), else the session's phase and, in
// an active session, control and where the input goes. While the status says
// a copy made on this PC was not sent, that notice follows whichever of them
// is shown, in the error colour: it is no failure and asks for no report.
//
// The viewer screen draws it (and puts the sent-text notice in its place for
// a moment); it reads the controller only, on the GUI thread.

#include <QString>

namespace app {

class LanController;

// The status text of the status line and how it is drawn.
struct ViewerStatusLine {
    QString text;
    // The line starts with a failure.
    bool error = false;
    // That failure is worth "오류 보고" beside the line; an ordinary outcome
    // (the host took control back or declined it) is not.
    bool reportable = false;
    // The sent-text notice: when cut, its whole text is in the tooltip only.
    bool notice = false;
    // Drawn in the error colour, though no failure (a copy of this PC that
    // was not sent): nothing to report, and the sent-text notice may take
    // the line for its moment.
    bool warning = false;
};

// With the text composer open, the input is held by the composer.
ViewerStatusLine viewerStatusLine(const LanController& controller, bool composerOpen = false);

}  // namespace app
