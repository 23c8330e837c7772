// test-labels: x11
#include "runner/viewer_input_adapter.hpp"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAbstractNativeEventFilter>
#include <QEvent>
#include <QGuiApplication>
#include <QObject>
#include <QWidget>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

using remote::media::testing::PrivateXServer;
using remote::media::testing::run_on_display;
using remote::media::testing::x11_sync;

struct Sent {
    std::uint64_t generation;
    RcInputEvent e;
    bool operator==(const Sent& o) const {
        return generation == o.generation && e.type == o.e.type && e.a == o.e.a && e.b == o.e.b && e.c == o.e.c &&
               e.d == o.e.d;
    }
};

std::ostream& operator<<(std::ostream& os, const Sent& s) {
    return os << "{" << s.generation << ": " << s.e.type << " " << s.e.a << " " << s.e.b << " " << s.e.c << " " << s.e.d
              << "}";
}

Sent ev(std::uint32_t type, std::int32_t a = 0, std::int32_t b = 0, std::int32_t c = 0, std::int32_t d = 0) {
    return {7, {type, a, b, c, d}};
}

// Counts the key releases that reach a widget.
class KeyReleaseCounter : public QObject {
public:
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::KeyRelease) ++count;
        return false;
    }
};

// Another X client: tries keyboard grabs and takes the focus away.
class OtherClient {
public:
    explicit OtherClient(const std::string& display) {
        c_ = xcb_connect(display.c_str(), nullptr);
        screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    }
    ~OtherClient() { xcb_disconnect(c_); }
    int try_grab() {
        auto* reply = xcb_grab_keyboard_reply(
            c_, xcb_grab_keyboard(c_, 0, screen_->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr);
        const int status = reply != nullptr ? reply->status : -1;
        std::free(reply);
        xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
        x11_sync(c_);
        return status;
    }
    void take_focus() {
        const xcb_window_t w = xcb_generate_id(c_);
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, screen_->root, 600, 400, 20, 20, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, 0, nullptr);
        xcb_map_window(c_, w);
        x11_sync(c_);
        xcb_set_input_focus(c_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
        x11_sync(c_);
    }

private:
    xcb_connection_t* c_ = nullptr;
    xcb_screen_t* screen_ = nullptr;
};

// Sees the client message the test sends itself: every X event the server
// made before it has been handled by then.
class MarkerFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (type == "xcb_generic_event_t" && (event->response_type & 0x7F) == XCB_CLIENT_MESSAGE &&
            reinterpret_cast<const xcb_client_message_event_t*>(event)->data.data32[0] == kMarker)
            seen = true;
        return false;
    }
    static constexpr std::uint32_t kMarker = 0x0B1C0DE5;
    bool seen = false;
};

class ViewerInputAdapterTest : public testing::Test {
public:
    static inline std::unique_ptr<PrivateXServer> server;

    static void SetUpTestSuite() {
        server = std::make_unique<PrivateXServer>(800, 600);
        setenv("DISPLAY", server->display().c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        toolkit::testing::application();
    }
    static void TearDownTestSuite() { server.reset(); }

    // Filled on the main thread and by the heartbeat's own thread.
    std::mutex sent_mutex;
    std::vector<Sent> sent;
    std::vector<Sent> sent_copy() {
        std::lock_guard lock(sent_mutex);
        return sent;
    }
    void clear_sent() {
        std::lock_guard lock(sent_mutex);
        sent.clear();
    }
    std::unique_ptr<QWidget> top;
    QWidget* view = nullptr;
    std::unique_ptr<runner::ViewerInputAdapter> adapter;

    void SetUp() override {
        top = std::make_unique<QWidget>();
        top->setGeometry(0, 0, 420, 320);
        // The view sits 20 pixels into the main window.
        view = new QWidget(top.get());
        view->setGeometry(20, 20, 400, 300);
        view->setFocusPolicy(Qt::StrongFocus);
        adapter = std::make_unique<runner::ViewerInputAdapter>(
            view,
            [this](std::uint64_t g, const RcInputEvent& e) {
                std::lock_guard lock(sent_mutex);
                sent.push_back({g, e});
            },
            [] { return std::optional<std::uint64_t>(7); });
        top->show();
        top->activateWindow();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return top->isActiveWindow(); }));
        view->setFocus();
        adapter->input().set_image_rect(0, 0, 400, 300, true);
        toolkit::testing::drain_events();
    }
    void TearDown() override {
        adapter.reset();
        top.reset();
        toolkit::testing::drain_events();
    }

    static int xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return run_on_display(server->display(), args);
    }

    // Returns true once every X event the server made before the call has
    // been handled (Qt reads them on a thread of its own, so an event can
    // still be on its way when the program that caused it has ended).
    bool x_events_handled() {
        MarkerFilter marker;
        QCoreApplication::instance()->installNativeEventFilter(&marker);
        xcb_connection_t* connection = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()->connection();
        xcb_client_message_event_t message{};
        message.response_type = XCB_CLIENT_MESSAGE;
        message.format = 32;
        message.window = static_cast<xcb_window_t>(top->winId());
        message.type = XCB_ATOM_STRING;
        message.data.data32[0] = MarkerFilter::kMarker;
        xcb_send_event(connection, 0, message.window, XCB_EVENT_MASK_NO_EVENT,
                       reinterpret_cast<const char*>(&message));
        xcb_flush(connection);
        const bool seen = toolkit::testing::run_until([&] { return marker.seen; });
        QCoreApplication::instance()->removeNativeEventFilter(&marker);
        toolkit::testing::drain_events();
        return seen;
    }

    // Waits until `count` events other than heartbeats arrived, and takes them.
    std::vector<Sent> take(std::size_t count) {
        std::vector<Sent> out;
        toolkit::testing::run_until([&] {
            out.clear();
            for (const Sent& s : sent_copy()) {
                if (s.e.type != 6) out.push_back(s);
            }
            return out.size() >= count;
        });
        toolkit::testing::drain_events();
        out.clear();
        std::lock_guard lock(sent_mutex);
        for (const Sent& s : sent) {
            if (s.e.type != 6) out.push_back(s);
        }
        sent.clear();
        return out;
    }
};

TEST_F(ViewerInputAdapterTest, XInputBecomesTheExactEvents) {
    adapter->input().arm(7);
    // Screen (120, 120) is view (100, 100): x 100/399 and y 100/299 of 65535.
    const std::int32_t x = 16425, y = 21918;
    struct Step {
        const char* name;
        std::vector<std::string> args;
        std::vector<Sent> events;
    };
    const std::vector<Step> steps = {
        {"motion", {"mousemove", "120", "120"}, {ev(1, x, y)}},
        {"key", {"key", "a"}, {ev(4, 0x1E, 0, 1, 0), ev(4, 0x1E, 0, 0, 0)}},
        {"extended key", {"key", "Right"}, {ev(4, 0x4D, 1, 1, 0), ev(4, 0x4D, 1, 0, 0)}},
        {"left click", {"click", "1"}, {ev(2, x, y, 1, 1), ev(2, x, y, 1, 0)}},
        {"right click", {"click", "3"}, {ev(2, x, y, 2, 1), ev(2, x, y, 2, 0)}},
        {"wheel up", {"click", "4"}, {ev(3, x, y, 120, 0)}},
        {"wheel down", {"click", "5"}, {ev(3, x, y, -120, 0)}},
        {"wheel left", {"click", "6"}, {ev(3, x, y, -120, 1)}},
        {"wheel right", {"click", "7"}, {ev(3, x, y, 120, 1)}},
        {"a system combination",
         {"key", "ctrl+alt+End"},
         {ev(4, 0x1D, 0, 1, 0), ev(4, 0x38, 0, 1, 0), ev(7, 1), ev(5)}},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        ASSERT_EQ(xdotool(s.args), 0);
        EXPECT_EQ(take(s.events.size()), s.events);
    }
    EXPECT_FALSE(adapter->input().armed());
}

TEST_F(ViewerInputAdapterTest, TheKeyboardIsGrabbedExactlyWhileArmed) {
    OtherClient other(server->display());
    EXPECT_EQ(other.try_grab(), XCB_GRAB_STATUS_SUCCESS);
    adapter->input().arm(7);
    EXPECT_EQ(other.try_grab(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    adapter->input().release();
    EXPECT_EQ(other.try_grab(), XCB_GRAB_STATUS_SUCCESS);
    // A grab that another client holds refuses arming with the X status.
    {
        xcb_connection_t* holder = xcb_connect(server->display().c_str(), nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(holder)).data->root;
        std::free(xcb_grab_keyboard_reply(
            holder, xcb_grab_keyboard(holder, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        try {
            adapter->input().arm(7);
            ADD_FAILURE() << "armed against another grab";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Cannot capture system shortcuts (X grab status 1)");
        }
        EXPECT_FALSE(adapter->input().armed());
        // Released before the next test arms: the server ends the grab of a
        // closed connection only when it gets round to the close.
        xcb_ungrab_keyboard(holder, XCB_CURRENT_TIME);
        x11_sync(holder);
        xcb_disconnect(holder);
    }
}

TEST_F(ViewerInputAdapterTest, LateFocusEventsOfOwnUngrabsKeepANewerGrab) {
    // Arm and release without handling events in between, as a busy loop
    // does: the focus events of these ungrabs arrive while the last grab holds.
    for (int i = 0; i < 3; ++i) {
        adapter->input().arm(7);
        adapter->input().release();
    }
    adapter->input().arm(7);
    clear_sent();
    EXPECT_TRUE(x_events_handled());
    EXPECT_TRUE(adapter->input().armed());
    for (const Sent& s : sent_copy())
        EXPECT_NE(s.e.type, static_cast<std::uint32_t>(remote::kInputReleaseAll)) << "released";
    OtherClient other(server->display());
    EXPECT_EQ(other.try_grab(), XCB_GRAB_STATUS_ALREADY_GRABBED);
    adapter->input().release();
    EXPECT_EQ(other.try_grab(), XCB_GRAB_STATUS_SUCCESS);
}

TEST_F(ViewerInputAdapterTest, FocusLossAndResizeRelease) {
    struct Case {
        const char* name;
        std::function<void(ViewerInputAdapterTest&)> act;
    };
    const std::vector<Case> cases = {
        {"resize", [](auto& t) { t.top->resize(500, 320); }},
        {"another window takes the focus", [](auto&) { OtherClient(server->display()).take_focus(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        top->activateWindow();
        ASSERT_TRUE(toolkit::testing::run_until([&] { return top->isActiveWindow(); }));
        adapter->input().arm(7);
        clear_sent();
        c.act(*this);
        EXPECT_EQ(take(1), std::vector<Sent>({ev(5)}));
        EXPECT_FALSE(adapter->input().armed());
        OtherClient other(server->display());
        EXPECT_EQ(other.try_grab(), XCB_GRAB_STATUS_SUCCESS);
    }
}

// Arming through the adapter with the pointer still: resting on the image
// (the click that resumed input) it counts as seen there, and the next key
// goes with a move to where it is; off the image the key stays here, which
// the adapter tells from the moment of arming, before any key, until the
// pointer comes onto the image.
TEST_F(ViewerInputAdapterTest, ArmingSeesAPointerRestingOnTheImage) {
    struct Case {
        const char* name;
        const char* x;  // screen; the view starts at 20
        const char* y;
        std::vector<Sent> events;  // of the key "a" typed next
    };
    // Screen (120, 120) is view (100, 100).
    const std::vector<Case> cases = {
        {"on the image", "120", "120", {ev(1, 16425, 21918), ev(4, 0x1E, 0, 1, 0), ev(4, 0x1E, 0, 0, 0)}},
        {"beside the image", "10", "10", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(xdotool({"mousemove", c.x, c.y}), 0);
        // The move has reached the window: a move still on its way would
        // come after arming, as a move of its own.
        ASSERT_TRUE(x_events_handled());
        adapter->arm(7);
        clear_sent();
        EXPECT_EQ(adapter->keys_await_pointer(), c.events.empty()) << "right after arming";
        KeyReleaseCounter kept;
        view->installEventFilter(&kept);
        ASSERT_EQ(xdotool({"key", "a"}), 0);
        if (c.events.empty()) {
            // The key stays here: it reaches the page and nothing goes out.
            ASSERT_TRUE(toolkit::testing::run_until([&] { return kept.count == 1; }));
            view->removeEventFilter(&kept);
            EXPECT_EQ(take(0), std::vector<Sent>());
            EXPECT_TRUE(adapter->keys_await_pointer());
            EXPECT_TRUE(adapter->input().armed());
            ASSERT_EQ(xdotool({"mousemove", "120", "120"}), 0);
            EXPECT_EQ(take(1), std::vector<Sent>({ev(1, 16425, 21918)}));
            EXPECT_FALSE(adapter->keys_await_pointer());
            ASSERT_EQ(xdotool({"key", "a"}), 0);
            EXPECT_EQ(take(2), std::vector<Sent>({ev(4, 0x1E, 0, 1, 0), ev(4, 0x1E, 0, 0, 0)}));
        } else {
            EXPECT_EQ(take(c.events.size()), c.events);
            EXPECT_FALSE(adapter->keys_await_pointer());
            view->removeEventFilter(&kept);
            EXPECT_EQ(kept.count, 0);
        }
        adapter->input().release();
    }
}

}  // namespace
