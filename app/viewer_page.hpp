#pragma once
// The viewer screen, shown by the root page while a connect runs or a viewer
// session is under way. This much of it: the status line (the peer's code
// and what the session is doing, or the error) and "연결 종료". Leaving is
// not its decision: "연결 종료" sends "stop" and the root page shows the home
// screen once the status says the session ended.

#include <QString>
#include <QWidget>

#include "app/task.hpp"

class QLabel;
class QPushButton;

namespace app {

class LanController;

// The status text of the status line and whether it is an error.
struct ViewerStatusLine {
    QString text;
    bool error = false;
};
ViewerStatusLine viewerStatusLine(const LanController& controller);

inline constexpr QRgb kViewerErrorColour = 0xFFFF9C9C;

class ViewerPage : public QWidget {
public:
    // The controller must outlive the page.
    explicit ViewerPage(LanController& controller, QWidget* parent = nullptr);
    ~ViewerPage() override;

    void refresh();

private:
    LanController& controller_;
    QLabel* peerCode_;
    QLabel* status_;
    QPushButton* stop_;
    QWidget* area_;
    TaskScope scope_;
};

}  // namespace app
