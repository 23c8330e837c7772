#include "runner/tray_watcher.hpp"

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QScreen>

#include <cstdlib>
#include <string>

namespace runner {

namespace {

constexpr const char* kStatusNotifierWatcher = "org.kde.StatusNotifierWatcher";

}  // namespace

TrayWatcher::TrayWatcher(std::function<void(bool present)> on_change, QObject* parent)
    : QObject(parent), on_change_(std::move(on_change)) {
    auto* x11 = qGuiApp != nullptr ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    xcb_connection_t* c = x11 != nullptr ? x11->connection() : nullptr;
    const xcb_query_extension_reply_t* xfixes = c != nullptr ? xcb_get_extension_data(c, &xcb_xfixes_id) : nullptr;
    if (xfixes != nullptr && xfixes->present) {
        connection_ = c;
        xfixes_first_event_ = xfixes->first_event;
        std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        // The screen Qt shows its windows on.
        int screen_number = 0;
        const std::string display = qgetenv("DISPLAY").toStdString();
        if (const auto dot = display.rfind('.'); dot != std::string::npos && dot > display.rfind(':'))
            screen_number = std::atoi(display.c_str() + dot + 1);
        const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen_number);
        auto* atom = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
        selection_ = atom != nullptr ? atom->atom : XCB_NONE;
        std::free(atom);
        auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screen_number && it.rem > 0; ++i) xcb_screen_next(&it);
        const xcb_window_t root = it.data->root;
        xcb_xfixes_select_selection_input(c, root, selection_,
                                          XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY |
                                              XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection_), nullptr);
        xembed_ = owner != nullptr && owner->owner != XCB_NONE;
        std::free(owner);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected()) {
        bus_watcher_ = new QDBusServiceWatcher(kStatusNotifierWatcher, bus,
                                               QDBusServiceWatcher::WatchForOwnerChange, this);
        connect(bus_watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
                [this](const QString&, const QString&, const QString& new_owner) {
                    update(xembed_, !new_owner.isEmpty());
                });
        status_notifier_ = bus.interface() != nullptr && bus.interface()->isServiceRegistered(kStatusNotifierWatcher);
    }
}

TrayWatcher::~TrayWatcher() {
    if (connection_ != nullptr && QCoreApplication::instance() != nullptr)
        QCoreApplication::instance()->removeNativeEventFilter(this);
}

void TrayWatcher::update(bool xembed, bool status_notifier) {
    const bool before = present();
    xembed_ = xembed;
    status_notifier_ = status_notifier;
    if (present() != before && on_change_) on_change_(present());
}

bool TrayWatcher::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
    if (type != "xcb_generic_event_t") return false;
    const auto* event = static_cast<const xcb_generic_event_t*>(message);
    if ((event->response_type & 0x7F) != xfixes_first_event_ + XCB_XFIXES_SELECTION_NOTIFY) return false;
    const auto* notify = reinterpret_cast<const xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != selection_) return false;
    const bool owned = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notify->owner != XCB_NONE;
    // Run outside the filter: the callback may show windows.
    QMetaObject::invokeMethod(
        this, [this, owned] { update(owned, status_notifier_); }, Qt::QueuedConnection);
    return false;
}

}  // namespace runner
