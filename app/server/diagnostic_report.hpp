#pragma once
// The error report: the sanitising functions, the report builder, and the
// dialog that collects a report on this PC, shows it in full and sends it to
// the product server only when the user consents.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <QPushButton>

#include "app/core/channel_client.hpp"
#include "app/core/json_value.hpp"
#include "app/stores/session_history.hpp"
#include "app/core/task.hpp"
#include "app/ui/widget_kit.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/encodable_value.hpp"

class QLabel;
class QProgressBar;
class QToolButton;

namespace app {

// The runtime summary of a status map: "role", "phase", "failurePhase",
// then the counters and rates that hold values within their bounds.
Json diagnosticRuntime(const toolkit::EncodableMap& status);

// The text with credentials, URLs, paths, addresses, e-mail addresses, long
// identifiers and control characters replaced, trimmed, at most 2,048
// UTF-16 units.
std::string diagnosticMessage(std::string_view text);

// {"category", "errorCode", "errorMessage", "hresult"} and, when the text
// names them, "captureWidth"/"captureHeight" and "captureFormat".
Json diagnosticFailure(std::string_view errorText);

// The error text a report is about: the first non-empty of the visible
// error and the live status's "qualityError", "inputError" and
// "clipboardError"; empty when all are empty.
std::string shownErrorText(std::string_view visibleError, const toolkit::EncodableMap& liveStatus);

// The whole report in its key order. `statusCopy` is the controller's
// diagnostic status, `collected` the runner's "collectDiagnostics" answer
// and `version` the "version" text of "zerav.desktop". Fails with
// FormatFailure when a collected value has no JSON form.
Json buildDiagnosticReport(std::string_view shownError, const toolkit::EncodableMap& statusCopy,
                           const SessionHistory& history, const toolkit::EncodableMap& collected,
                           std::string_view version);

class LanController;

// The summary line of the report's app version: the text up to its first "+".
std::string diagnosticVersionText(std::string_view version);

// The modal error report dialog ("ZERAV 오류 보고"). It copies the
// controller's diagnostic status and the shown error text when opened,
// collects the rest from the runner after its first frame, and sends only on
// the consent button. A click outside does not close it; Escape does, except
// while collecting or sending runs.
class DiagnosticReportDialog : public OverlayDialog {
public:
    static constexpr int kContentWidth = 560;

    // The controller and the messenger must outlive the dialog.
    DiagnosticReportDialog(QWidget* root, LanController& controller, toolkit::BinaryMessenger& messenger);
    ~DiagnosticReportDialog() override;

    bool busy() const noexcept { return busy_; }
    const std::optional<Json>& report() const noexcept { return report_; }
    const std::optional<std::int64_t>& reportId() const noexcept { return reportId_; }
    const std::optional<std::string>& error() const noexcept { return error_; }
    // The JSON text shown under "상세 내역".
    QString reportText() const;

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void refresh();
    void mainAction();
    Task<void> collect();
    Task<void> send();

    LanController& controller_;
    ChannelClient lan_;
    ChannelClient desktop_;
    toolkit::EncodableMap sessionState_;
    std::string shownError_;
    std::optional<Json> report_;
    bool busy_ = false;
    std::optional<std::string> error_;
    std::optional<std::int64_t> reportId_;

    QWidget* before_;
    QLabel* serverCode_;
    QWidget* summary_;
    QLabel* resolution_;
    QLabel* video_;
    QLabel* refreshRate_;
    QLabel* hdr_;
    QLabel* version_;
    QLabel* sessions_;
    QLabel* errorText_;
    QToolButton* detailsToggle_;
    QLabel* json_;
    QWidget* sent_;
    QLabel* sentTitle_;
    QProgressBar* progress_;
    QLabel* failure_;
    QPushButton* close_;
    QPushButton* main_;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

// "오류 보고": opens the error report dialog for the controller.
class DiagnosticReportButton : public QPushButton {
public:
    // The controller and the messenger must outlive the button.
    DiagnosticReportButton(LanController& controller, toolkit::BinaryMessenger& messenger, QWidget* parent = nullptr);

private:
    LanController& controller_;
    toolkit::BinaryMessenger& messenger_;
};

}  // namespace app
