#pragma once
// The settings section "세션 기록": this PC's sessions from the controller's
// history store, newest first, with the retention choice, CSV export, and
// deleting one entry or all (each after a confirmation). It keeps no copy:
// every refresh reads the store.

#include <optional>
#include <string>

#include <QString>
#include <QWidget>

#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/task.hpp"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace app {

class LanController;

inline constexpr char kHistorySavedText[] = "세션 기록을 저장했습니다.";

// The local date and time of `milliseconds` as "yyyy-MM-dd HH:mm:ss"; none
// gives "—".
QString historyStamp(std::optional<std::int64_t> milliseconds);

class SessionHistorySection : public QWidget {
public:
    // The controller, the messenger and the clock must outlive the page.
    SessionHistorySection(LanController& controller, toolkit::BinaryMessenger& messenger, Clock& clock,
                          QWidget* parent = nullptr);
    ~SessionHistorySection() override;

    // Reads the store again into the widgets.
    void refresh();
    bool busy() const noexcept { return busy_; }

private:
    void askDelete(std::optional<std::string> id);
    void askRetention(int days);
    void startEdit(Task<void> edit);
    Task<void> editStep(Task<void> edit);
    Task<void> exportStep();

    LanController& controller_;
    ChannelClient desktop_;
    Clock& clock_;
    bool busy_ = false;
    std::optional<QString> error_;

    QComboBox* retention_ = nullptr;
    QPushButton* export_ = nullptr;
    QLabel* count_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* errorText_ = nullptr;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;

    // Destroyed first: no step outlives the page's members.
    TaskScope scope_;
};

}  // namespace app
