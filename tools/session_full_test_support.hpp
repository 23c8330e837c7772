#pragma once
// The whole-session check shared by the loopback and the namespace tests.
// A whole session between two desks, each its own X server: the host probe
// captures its desk, the viewer probe shows the video in a window on the
// other; the pointer moved over that window moves the host's, a click and
// typed keys reach a window on the host desk, clipboard text crosses both
// ways, a tone played on the host is heard on the viewer's sink, and both
// write their metrics reports. Sound runs on a PulseAudio daemon of the
// test's own, one null sink per desk.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/audio/audio_test_support.hpp"
#include "remote/media/x11_test_server.hpp"
#include "tools/session_probe_test_support.hpp"

namespace remote::tools::testing {

namespace xt = remote::media::testing;
namespace at = remote::audio::testing;

inline constexpr std::uint32_t kLeft = 0xE02010;
inline constexpr std::uint32_t kRight = 0x2030F0;

struct XConnection {
    explicit XConnection(const std::string& display) : c(xcb_connect(display.c_str(), nullptr)) {
        if (xcb_connection_has_error(c)) throw std::runtime_error("cannot open " + display);
        screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    }
    ~XConnection() { xcb_disconnect(c); }
    // The root's pixel at (x, y) as 0xRRGGBB.
    std::uint32_t pixel(int x, int y) const {
        auto* reply =
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, static_cast<std::int16_t>(x),
                                              static_cast<std::int16_t>(y), 1, 1, ~0u),
                                nullptr);
        if (reply == nullptr) return 0;
        std::uint32_t value = 0;
        std::memcpy(&value, xcb_get_image_data(reply), 4);
        std::free(reply);
        return value & 0xFFFFFF;
    }
    // The pointer's position on the root.
    std::pair<int, int> pointer() const {
        auto* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, screen->root), nullptr);
        if (reply == nullptr) return {-1, -1};
        const std::pair<int, int> at{reply->root_x, reply->root_y};
        std::free(reply);
        return at;
    }
    xcb_connection_t* c;
    xcb_screen_t* screen;
};

// Output of a shell command run with DISPLAY set.
inline std::string run_on(const std::string& display, const std::string& command) {
    const std::string line = "export DISPLAY=" + display + "; " + command;
    FILE* pipe = ::popen(line.c_str(), "r");
    if (pipe == nullptr) return {};
    std::string out;
    char buffer[256];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, got);
    ::pclose(pipe);
    return out;
}

inline void set_clipboard(const std::string& display, const std::string& text) {
    run_on(display, "printf %s '" + text + "' | xclip -selection clipboard -i >/dev/null 2>&1");
}
inline std::string clipboard_of(const std::string& display) {
    return run_on(display, "timeout 2 xclip -selection clipboard -o 2>/dev/null");
}

// Retries `done` while `live` says the session runs; the bound is only a
// safety net for a state that never comes.
template <typename Done, typename Live>
inline bool eventually(Done done, Live live) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (!live() || std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

inline bool near(std::uint32_t a, std::uint32_t b) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > 24 || d < -24) return false;
    }
    return true;
}

// The report's lines, each ending in CRLF, and its JSON.
inline nlohmann::json read_report(const std::string& path, bool& crlf) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    crlf = !body.empty();
    for (std::size_t at = body.find('\n'); at != std::string::npos; at = body.find('\n', at + 1))
        if (at == 0 || body[at - 1] != '\r') crlf = false;
    return nlohmann::json::parse(body);
}

// Where the two probes run: their bind addresses and the command prefixes
// that put them there (empty: this network namespace).
struct Placement {
    std::string host_bind = "127.0.0.1", viewer_bind = "127.0.0.1";
    std::vector<std::string> host_prefix, viewer_prefix;
};

// How often `wanted` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& wanted) {
    std::size_t n = 0;
    for (std::size_t at = text.find(wanted); at != std::string::npos; at = text.find(wanted, at + 1)) ++n;
    return n;
}

// The control phase of a probe's latest "control" line ("off" before any).
inline std::string last_control(const std::string& output) {
    const std::string key = "\"controlPhase\":\"";
    const std::size_t at = output.rfind(key);
    if (at == std::string::npos) return "off";
    const std::size_t begin = at + key.size();
    return output.substr(begin, output.find('"', begin) - begin);
}

// The input steps of the whole session, while `held` says the viewer holds
// control: three pointer moves over the viewer's window move the host's
// pointer, then a click and a key reach the window `target` of the host
// desk. Returns what was not seen, an entry a step.
template <typename Held>
std::vector<std::string> input_steps(const std::string& viewer_display, const XConnection& host_x,
                                     xcb_window_t target, Held held) {
    std::vector<std::string> missed;
    // From a corner first, so that each move below is motion even when an
    // earlier attempt left the pointer there.
    run_on(viewer_display, "xdotool mousemove 5 5");
    // The viewer's desk is 1280×720 and the host's 1920×1080: (100, 200) over
    // the window is (150, 300) on the host.
    struct Move {
        int x, y, host_x, host_y;
    };
    for (const Move m : {Move{100, 200, 150, 300}, Move{640, 360, 960, 540}, Move{1000, 700, 1500, 1050}}) {
        run_on(viewer_display, "xdotool mousemove " + std::to_string(m.x) + " " + std::to_string(m.y));
        std::pair<int, int> at;
        if (!eventually(
                [&] {
                    at = host_x.pointer();
                    return std::abs(at.first - m.host_x) <= 1 && std::abs(at.second - m.host_y) <= 1;
                },
                held)) {
            missed.push_back("pointer " + std::to_string(m.x) + "," + std::to_string(m.y) + " → " +
                             std::to_string(at.first) + "," + std::to_string(at.second));
            return missed;
        }
    }
    // Over the target's middle (1350, 700 on the host): a click, then a key
    // (no window manager: the keyboard focus follows the pointer).
    run_on(viewer_display, "xdotool mousemove 900 467 click 1 key a");
    bool clicked = false, typed = false;
    if (!eventually(
            [&] {
                while (xcb_generic_event_t* event = xcb_poll_for_event(host_x.c)) {
                    const std::uint8_t type = event->response_type & 0x7F;
                    if (type == XCB_BUTTON_PRESS && reinterpret_cast<xcb_button_press_event_t*>(event)->event == target)
                        clicked = reinterpret_cast<xcb_button_press_event_t*>(event)->detail == 1;
                    if (type == XCB_KEY_PRESS && reinterpret_cast<xcb_key_press_event_t*>(event)->event == target)
                        typed = reinterpret_cast<xcb_key_press_event_t*>(event)->detail == 38;  // "a" on both desks
                    std::free(event);
                }
                return clicked && typed;
            },
            held)) {
        missed.push_back(std::string("click ") + (clicked ? "seen" : "missed") + ", key " + (typed ? "seen" : "missed"));
    }
    return missed;
}

// Runs a whole session between two desks and checks what crosses it: the
// picture, the pointer, a click and a key, sound, clipboard text both ways and
// both metrics reports. The viewer finds the host by discovery.
inline void whole_session(const Placement& where) {
    using namespace std::chrono_literals;
    TempFolder folder;
    at::PrivatePulseServer pulse;
    at::NullSink host_sink{at::unique_name("host")};
    at::NullSink viewer_sink{at::unique_name("viewer")};
    xt::PrivateXServer host_desk(1920, 1080);
    xt::PrivateXServer viewer_desk(1280, 720);
    XConnection host_x(host_desk.display());
    xt::paint_window(host_x.c, *host_x.screen, 0, 0, 960, 1080, kLeft);
    xt::paint_window(host_x.c, *host_x.screen, 960, 0, 960, 1080, kRight);
    // A window on the host desk that reports clicks and keys, at (1200, 600) 300×200.
    const xcb_window_t target = xt::paint_window(host_x.c, *host_x.screen, 1200, 600, 300, 200, 0x20C040);
    const std::uint32_t mask = XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS;
    xcb_change_window_attributes(host_x.c, target, XCB_CW_EVENT_MASK, &mask);
    xt::x11_sync(host_x.c);
    // A corner of the host desk that keeps changing, so that video keeps flowing.
    std::jthread animation([display = host_desk.display()](std::stop_token stop) {
        XConnection x(display);
        const xcb_window_t corner = xt::paint_window(x.c, *x.screen, 0, 980, 100, 100, 0);
        for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
            xt::fill_window(x.c, corner, 100, 100, (n & 1) != 0 ? 0xFFFFFF : 0x000000);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });

    const std::string port = std::to_string(free_port(SOCK_STREAM));
    const std::string discovery = std::to_string(free_port(SOCK_DGRAM));
    const std::string host_profile = folder.string() + "/host";
    const std::string code = run_probe({"identity", "--profile", host_profile}).lines.at(0).at("deviceCode");
    const std::string host_metrics = folder.string() + "/host.json";
    const std::string viewer_metrics = folder.string() + "/viewer.json";

    std::vector<std::string> host_prefix = where.host_prefix, viewer_prefix = where.viewer_prefix;
    host_prefix.insert(host_prefix.end(), {"env", "DISPLAY=" + host_desk.display()});
    viewer_prefix.insert(viewer_prefix.end(), {"env", "DISPLAY=" + viewer_desk.display()});
    // The session lasts until the checks below are done: the viewer holds it
    // until it is told to stop, and its stop ends the host's. Their time
    // limits are only a safety net.
    LiveProbe host({"host",
                    "--bind",
                    where.host_bind,
                    "--profile",
                    host_profile,
                    "--port",
                    port,
                    "--discovery-port",
                    discovery,
                    "--timeout",
                    "600",
                    "--metrics",
                    host_metrics,
                    "--approve",
                    "control",
                    "--grant-control",
                    "--clipboard",
                    "--permissions",
                    "32",
                    "--audio-endpoint",
                    host_sink.name()},
                   host_prefix);
    // The viewer's discovery asks only for a moment: it starts once the host
    // answers and listens.
    ASSERT_TRUE(host.wait_phase("listening", std::chrono::minutes(2))) << host.output();
    LiveProbe viewer({"viewer",
                      "--bind",
                      where.viewer_bind,
                      "--profile",
                      folder.string() + "/viewer",
                      "--code",
                      code,
                      "--port",
                      port,
                      "--discovery-port",
                      discovery,
                      "--window",
                      "--fullscreen",
                      "--hold",
                      "--keep-control",
                      "--timeout",
                      "600",
                      "--metrics",
                      viewer_metrics,
                      "--audio-endpoint",
                      viewer_sink.name()},
                     viewer_prefix);

    // Both run until the viewer is told to stop; each wait below ends early
    // when either has ended.
    const auto live = [&] { return !viewer.ended() && !host.ended(); };

    // The window covers the viewer's desk: its left and right show the host's two blocks.
    XConnection viewer_x(viewer_desk.display());
    std::uint32_t left = 0, right = 0;
    EXPECT_TRUE(eventually(
        [&] {
            left = viewer_x.pixel(320, 360);
            right = viewer_x.pixel(960, 360);
            return near(left, kLeft) && near(right, kRight);
        },
        live))
        << std::hex << left << " " << right;
    // Input moves the host's pointer once the viewer has armed it for the
    // granted control; motion before that is not sent. The host ends control
    // when it hears nothing of the viewer for 1.5 s, which a loaded machine
    // can bring about on either side: the viewer then asks again
    // (--keep-control), the host grants it (--grant-control), and the input
    // steps are done once more under the new grant. A step missed while the
    // control held fails the test.
    const std::string off = "\"controlPhase\":\"off\"";
    const auto controlled = [&] { return last_control(host.output()) == "enabled" &&
                                         last_control(viewer.output()) == "enabled"; };
    std::vector<std::string> missed;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(eventually(controlled, live)) << "no control (attempt " << attempt << ")\n"
                                                  << host.output() << viewer.output();
        const std::size_t ends = occurrences(host.output(), off);
        const auto held = [&] { return live() && occurrences(host.output(), off) == ends; };
        missed = input_steps(viewer_desk.display(), host_x, target, held);
        if (missed.empty() || held()) break;
        std::cout << "control ended during the input steps (attempt " << attempt << "); asking again\n";
    }
    for (const std::string& m : missed) ADD_FAILURE() << m;

    if (live()) {
        at::TonePlayer tone(host_sink.name());
        EXPECT_TRUE(at::Listener(viewer_sink.monitor()).hear(at::is_1khz_tone, 10));
    }

    set_clipboard(viewer_desk.display(), "from the viewer desk");
    EXPECT_TRUE(eventually([&] { return clipboard_of(host_desk.display()) == "from the viewer desk"; }, live));
    set_clipboard(host_desk.display(), "from the host desk");
    EXPECT_TRUE(eventually([&] { return clipboard_of(viewer_desk.display()) == "from the host desk"; }, live));

    EXPECT_TRUE(live()) << "the session ended before the checks were done";
    viewer.signal(SIGTERM);
    const bool ended = viewer.wait_end(std::chrono::minutes(2)) && host.wait_end(std::chrono::minutes(2));
    // Both probes' lines after a failure, and with SHOW_PROBES=1 after a pass too.
    if (!ended || ::testing::Test::HasFailure() || std::getenv("SHOW_PROBES"))
        std::cout << "--- host ---\n" << host.output() << "--- viewer ---\n" << viewer.output() << std::flush;
    ASSERT_TRUE(ended) << "the session did not end when the viewer was told to stop";
    const ProbeRun v = viewer.finish();
    const ProbeRun h = host.finish();
    ASSERT_EQ(h.exit_code, 0) << h.output;
    ASSERT_EQ(v.exit_code, 0) << v.output;
    EXPECT_EQ(v.phase("window").at("width"), 1280) << v.output;
    EXPECT_EQ(v.phase("window").at("height"), 720) << v.output;

    struct Report {
        std::string path, role;
    };
    for (const Report& r : {Report{host_metrics, "host"}, Report{viewer_metrics, "viewer"}}) {
        bool crlf = false;
        const nlohmann::json report = read_report(r.path, crlf);
        EXPECT_TRUE(crlf) << r.role;
        EXPECT_EQ(report.at("role"), r.role);
        EXPECT_EQ(report.at("phase"), "closed") << r.role;
        EXPECT_TRUE(report.at("actual_peer_fingerprint_verified").get<bool>()) << r.role;
        EXPECT_TRUE(report.at("device_signature_verified").get<bool>()) << r.role;
        EXPECT_GE(report.at("clipboard_received").get<std::uint64_t>(), 1u) << r.role;
        if (r.role == "host") {
            EXPECT_GT(report.at("captured_frames").get<std::uint64_t>(), 0u);
            EXPECT_GT(report.at("sent_access_units").get<std::uint64_t>(), 0u);
            EXPECT_GT(report.at("input_applied").get<std::uint64_t>(), 0u);
        } else {
            EXPECT_GE(report.at("decoded_frames").get<std::uint64_t>(), 30u);
        }
    }
}

}  // namespace remote::tools::testing
