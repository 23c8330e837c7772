#pragma once
// Test helpers: a private Xvfb started for one test, so that its RandR layout
// and screen contents belong to that test alone, and small xcb drawing and
// RandR requests to set the scene.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace remote::media::testing {

// The file whose lock X servers of tests and scripts/test-env hold while one
// starts. With -displayfd a server keeps no lock file and takes the first
// display whose socket it can claim; two servers starting at the same moment
// can both claim one number (one replaces the other's socket), and their
// tests then share a screen. Held from the start until the number is told,
// when the server listens, it makes each start see the others.
inline constexpr const char* kXServerStartLock = "/tmp/.ombrix-x-server-start.lock";

class XServerStartLock {
public:
    XServerStartLock() : fd_(::open(kXServerStartLock, O_RDWR | O_CREAT | O_CLOEXEC, 0666)) {
        // Without the file the start goes unserialised, as before.
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {}
        }
    }
    ~XServerStartLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    XServerStartLock(const XServerStartLock&) = delete;
    XServerStartLock& operator=(const XServerStartLock&) = delete;

private:
    int fd_;
};

// Starts an X server that reports its display number through -displayfd
// (the last argument pair is added here) and returns ":N"; `display` is the
// DISPLAY the server itself runs on (nested servers), empty for none.
inline std::string spawn_x_server(std::vector<std::string> args, const std::string& display, pid_t& pid) {
    const XServerStartLock starting;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const int child_fd = 3;
    args.insert(args.begin() + 1, {"-displayfd", std::to_string(child_fd)});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
    }
    if (!display.empty()) env_strings.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], child_fd);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        pid = -1;
        throw std::runtime_error("cannot start " + args[0]);
    }
    std::string number;
    for (;;) {
        // Until the server tells its number or ends (which closes the pipe):
        // a loaded machine can take many seconds to start it.
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        char c = 0;
        if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
        throw std::runtime_error(args[0] + " did not report its display");
    }
    return ":" + number;
}

class PrivateXServer {
public:
    // Starts Xvfb with one screen of the given size and waits until it tells
    // its display number. `extra` arguments go last (e.g. "-extension", "MIT-SHM").
    explicit PrivateXServer(int width = 1920, int height = 1080, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {
            "Xvfb",      "-screen",    "0",        std::to_string(width) + "x" + std::to_string(height) + "x24",
            "-nolisten", "tcp",        "-noreset", "+extension",
            "RANDR",     "+extension", "DAMAGE"};
        args.insert(args.end(), extra.begin(), extra.end());
        display_ = spawn_x_server(std::move(args), {}, pid_);
    }
    ~PrivateXServer() { stop(); }
    PrivateXServer(const PrivateXServer&) = delete;
    PrivateXServer& operator=(const PrivateXServer&) = delete;

    const std::string& display() const { return display_; }

    // Ends the server at once, as a crash would; its clients lose the display.
    void kill() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    void stop() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    std::string display_;
};

// Xephyr shown as a window at (0, 0) of another display: what is typed and
// clicked into that window reaches the nested display from Xephyr's own
// keyboard and mouse devices, the way a person's input does.
class NestedXServer {
public:
    NestedXServer(const std::string& outer_display, int width = 640, int height = 480) {
        display_ = spawn_x_server({"Xephyr", "-screen", std::to_string(width) + "x" + std::to_string(height),
                                   "-nolisten", "tcp", "-noreset", "-no-host-grab"},
                                  outer_display, pid_);
    }
    ~NestedXServer() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    NestedXServer(const NestedXServer&) = delete;
    NestedXServer& operator=(const NestedXServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Starts a program against a display, its standard output to `output` (and
// with `errors_too` its errors as well); its process id, or -1 when it could
// not start.
inline pid_t start_on_display(const std::string& display, std::vector<std::string> args,
                              const std::string& output = "/dev/null", bool errors_too = false) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_strings;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "DISPLAY=", 8) != 0) env_strings.emplace_back(*e);
    }
    env_strings.push_back("DISPLAY=" + display);
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (errors_too) posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Runs a program (xdotool, xset ...) against a display and waits for it;
// returns its exit status, or -1 when it could not run.
inline int run_on_display(const std::string& display, std::vector<std::string> args) {
    const pid_t pid = start_on_display(display, std::move(args));
    if (pid < 0) return -1;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// openbox, a real window manager, on a display of a test: it frames,
// places and focuses the windows mapped there as on a desktop. Ready once it
// handles what clients ask; ended with the object.
class PrivateWindowManager {
public:
    explicit PrivateWindowManager(const std::string& display) {
        pid_ = start_on_display(display, {"openbox", "--sm-disable"});
        if (pid_ < 0) throw std::runtime_error("cannot start openbox");
        c_ = xcb_connect(display.c_str(), nullptr);
        if (xcb_connection_has_error(c_) != 0) {
            end();
            throw std::runtime_error("cannot reach the display of openbox");
        }
        // openbox announces itself on the root window (_NET_SUPPORTING_WM_CHECK)
        // early in its start, before its event loop runs: a window mapped then
        // can stay unmapped, its request unhandled until openbox's next event,
        // which on a test's quiet display may never come.
        if (!answered()) {
            end();
            throw std::runtime_error("openbox did not manage the display");
        }
    }
    ~PrivateWindowManager() { end(); }
    PrivateWindowManager(const PrivateWindowManager&) = delete;
    PrivateWindowManager& operator=(const PrivateWindowManager&) = delete;

    // Returns true once openbox has handled everything that reached the X
    // server before the call (what a client asked of it included): it answers
    // a request for a window's frame extents by setting them on that window,
    // after what came before. Asked again while no answer came, each request
    // an event that wakes openbox for what waits before it (one still
    // starting may drop it). False when openbox ended or did not answer in a
    // minute, a safety net against a hang: starting takes long on a loaded
    // machine.
    bool answered() {
        if (pid_ < 0) return false;
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        const auto atom = [this](const char* name) {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
            const xcb_atom_t value = reply != nullptr ? reply->atom : xcb_atom_t{XCB_NONE};
            std::free(reply);
            return value;
        };
        // A new window each time: openbox may set a window's extents more
        // than once.
        const xcb_window_t probe = xcb_generate_id(c_);
        const std::uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 10, 10, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                          XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
        const xcb_atom_t extents = atom("_NET_FRAME_EXTENTS");
        xcb_client_message_event_t request{};
        request.response_type = XCB_CLIENT_MESSAGE;
        request.format = 32;
        request.window = probe;
        request.type = atom("_NET_REQUEST_FRAME_EXTENTS");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        bool ready = false;
        while (!ready && std::chrono::steady_clock::now() < limit) {
            xcb_send_event(c_, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                           reinterpret_cast<const char*>(&request));
            xcb_flush(c_);
            pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
            ::poll(&fd, 1, 50);
            while (xcb_generic_event_t* event = xcb_poll_for_event(c_)) {
                if ((event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY) {
                    const auto* change = reinterpret_cast<xcb_property_notify_event_t*>(event);
                    ready |=
                        change->window == probe && change->atom == extents && change->state == XCB_PROPERTY_NEW_VALUE;
                }
                std::free(event);
            }
            if (!ready && ::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                pid_ = -1;
                break;
            }
        }
        xcb_destroy_window(c_, probe);
        xcb_flush(c_);
        return ready;
    }

    // Stops openbox where it is and lets it go on: what a client asks
    // meanwhile is answered only after `resume`, as on a loaded machine.
    void pause() {
        if (pid_ > 0) ::kill(pid_, SIGSTOP);
    }
    void resume() {
        if (pid_ > 0) ::kill(pid_, SIGCONT);
    }

private:
    void end() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::kill(pid_, SIGCONT);  // a paused openbox ends too
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
        if (c_ != nullptr) xcb_disconnect(c_);
        c_ = nullptr;
    }

    pid_t pid_ = -1;
    xcb_connection_t* c_ = nullptr;
};

// Round trip: everything sent before has been handled by the server.
inline void x11_sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

// An override-redirect window filled with one colour (0xRRGGBB).
inline xcb_window_t paint_window(xcb_connection_t* c, const xcb_screen_t& screen, int x, int y, int w, int h,
                                 std::uint32_t rgb) {
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {rgb, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen.root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h), 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(c, window);
    x11_sync(c);
    return window;
}

// Fills the whole window with a colour (0xRRGGBB).
inline void fill_window(xcb_connection_t* c, xcb_window_t window, int w, int h, std::uint32_t rgb) {
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t rect{0, 0, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(h)};
    xcb_poly_fill_rectangle(c, window, gc, 1, &rect);
    xcb_free_gc(c, gc);
    x11_sync(c);
}

inline xcb_atom_t intern(xcb_connection_t* c, const std::string& name) {
    auto* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.c_str()), nullptr);
    const xcb_atom_t atom = reply != nullptr ? reply->atom : XCB_NONE;
    std::free(reply);
    return atom;
}

// RandR SetMonitor, without outputs or with one output (which the monitor
// then takes over from the server's automatic monitor of that output). Sent
// by hand: the generated xcb function serialises this request with a wrong
// length.
inline bool set_monitor(xcb_connection_t* c, xcb_window_t root, const std::string& name, int x, int y, int w, int h,
                        bool primary, std::uint32_t output = 0) {
    struct {
        std::uint8_t major = 0, minor = 0;
        std::uint16_t length = 0;
        std::uint32_t window = 0;
        xcb_randr_monitor_info_t monitor{};
    } request;
    request.window = root;
    request.monitor.name = intern(c, name);
    request.monitor.primary = primary ? 1 : 0;
    request.monitor.nOutput = output != 0 ? 1 : 0;
    request.monitor.x = static_cast<std::int16_t>(x);
    request.monitor.y = static_cast<std::int16_t>(y);
    request.monitor.width = static_cast<std::uint16_t>(w);
    request.monitor.height = static_cast<std::uint16_t>(h);
    iovec parts[4]{};
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    parts[3].iov_base = &output;
    parts[3].iov_len = output != 0 ? sizeof output : 0;
    xcb_protocol_request_t protocol{};
    protocol.count = 2;
    protocol.ext = &xcb_randr_id;
    protocol.opcode = XCB_RANDR_SET_MONITOR;
    protocol.isvoid = 1;
    const unsigned sequence = xcb_send_request(c, XCB_REQUEST_CHECKED, parts + 2, &protocol);
    xcb_generic_error_t* error = xcb_request_check(c, xcb_void_cookie_t{sequence});
    std::free(error);
    return error == nullptr;
}

inline bool delete_monitor(xcb_connection_t* c, xcb_window_t root, const std::string& name) {
    xcb_generic_error_t* error = xcb_request_check(c, xcb_randr_delete_monitor_checked(c, root, intern(c, name)));
    std::free(error);
    return error == nullptr;
}

// Gives the first CRTC a new 1920x1080 mode with the given timings. Returns
// the RandR output it drives, or 0 when the server refused.
inline std::uint32_t set_crtc_timings(xcb_connection_t* c, xcb_window_t root, std::uint32_t dot_clock,
                                      std::uint16_t htotal, std::uint16_t vtotal, const std::string& name) {
    auto* res =
        xcb_randr_get_screen_resources_current_reply(c, xcb_randr_get_screen_resources_current(c, root), nullptr);
    if (res == nullptr) return 0;
    const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(res)[0];
    const xcb_randr_crtc_t crtc = xcb_randr_get_screen_resources_current_crtcs(res)[0];
    const xcb_timestamp_t config = res->config_timestamp;
    std::free(res);
    xcb_randr_mode_info_t mode{};
    mode.width = 1920;
    mode.height = 1080;
    mode.dot_clock = dot_clock;
    mode.htotal = htotal;
    mode.vtotal = vtotal;
    mode.name_len = static_cast<std::uint16_t>(name.size());
    auto* created =
        xcb_randr_create_mode_reply(c, xcb_randr_create_mode(c, root, mode, mode.name_len, name.c_str()), nullptr);
    if (created == nullptr) return 0;
    const xcb_randr_mode_t id = created->mode;
    std::free(created);
    std::free(xcb_request_check(c, xcb_randr_add_output_mode_checked(c, output, id)));
    auto* set = xcb_randr_set_crtc_config_reply(
        c,
        xcb_randr_set_crtc_config(c, crtc, XCB_CURRENT_TIME, config, 0, 0, id, XCB_RANDR_ROTATION_ROTATE_0, 1, &output),
        nullptr);
    const bool ok = set != nullptr && set->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    std::free(set);
    return ok ? output : 0;
}

}  // namespace remote::media::testing
