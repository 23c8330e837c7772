#pragma once
// Tells whether the desktop has a notification area for the tray icon, and
// reports every change. Two kinds count: an XEmbed tray, which owns the
// selection _NET_SYSTEM_TRAY_S<screen> (watched with XFixes selection
// events on Qt's X connection), and a StatusNotifier host, which owns the
// name org.kde.StatusNotifierWatcher on the session bus when one exists.
//
// Qt docks its QSystemTrayIcon again by itself when a tray appears or
// restarts, and QSystemTrayIcon::isVisible() stays true without one: only
// the disappearance needs acting on, which is what this watcher is for.

#include <QAbstractNativeEventFilter>
#include <QObject>

#include <cstdint>
#include <functional>

struct xcb_connection_t;
class QDBusServiceWatcher;

namespace runner {

class TrayWatcher final : public QObject, public QAbstractNativeEventFilter {
public:
    // `on_change` runs on the GUI thread with the new state whenever it changes.
    explicit TrayWatcher(std::function<void(bool present)> on_change, QObject* parent = nullptr);
    ~TrayWatcher() override;
    TrayWatcher(const TrayWatcher&) = delete;
    TrayWatcher& operator=(const TrayWatcher&) = delete;

    bool present() const { return xembed_ || status_notifier_; }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

private:
    void update(bool xembed, bool status_notifier);

    std::function<void(bool)> on_change_;
    xcb_connection_t* connection_ = nullptr;
    std::uint32_t selection_ = 0;
    std::uint8_t xfixes_first_event_ = 0;
    QDBusServiceWatcher* bus_watcher_ = nullptr;
    bool xembed_ = false;
    bool status_notifier_ = false;
};

}  // namespace runner
