// test-labels: e2e x11
// Two real ombrix processes, each on its own private X server with its own
// profile folder and the driver app as its app library, hold a LAN session on
// 127.0.0.1 driven only through "remote.lan_media", "zerav.desktop" and the
// runner's own windows: the host's approval by a click, video shown in the
// viewer's texture, the viewer's pointer moving the host's, the connected bar
// deaf to injected clicks, the emergency hotkey; then every way a desktop ends
// them: SIGTERM, closing to the tray and "quit", and an X server that dies.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/audio/audio_test_support.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/ombrix_instance_test_support.hpp"
#include "testing/temp_folder.hpp"
#include "runner/testapp/tray_manager.hpp"

namespace {

namespace fs = std::filesystem;
namespace xt = remote::media::testing;
using namespace std::chrono_literals;
using runner::testing::DeskView;
using runner::testing::DriverReply;
using runner::testing::ProcessEnd;
using runner::testing::ProgramFolder;
using runner::testing::RunnerInstance;
using runner::testing::ScreenRect;
using runner::testing::TrayManager;
using test_support::TempFolder;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr int kHostWidth = 1280;
constexpr int kHostHeight = 720;
constexpr const char* kLan = "remote.lan_media";
// The limit of the waits on the way to "active": only against a hang, since
// on a loaded machine those steps took close to 30 s.
constexpr auto kSessionStartLimit = std::chrono::seconds(300);

// Waits for `done`, checking every 20 ms, with a safety limit.
template <class Done>
bool eventually(Done done, std::chrono::seconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

EncodableMap profile_entry(const std::string& id, bool control, bool clipboard, int permissions) {
    return EncodableMap{{"id", id},
                        {"name", id},
                        {"allowControl", control},
                        {"allowClipboard", clipboard},
                        {"systemPermissions", permissions}};
}

// The app's three built-in permission profiles; "basic" has no
// session-window bit (64).
EncodableMap builtin_profiles() {
    return EncodableMap{
        {"profiles", EncodableList{profile_entry("basic", true, true, 0x23), profile_entry("view", false, false, 0),
                                   profile_entry("full", true, true, 0xFB)}},
        {"defaultId", "basic"}};
}

// The settings the app sends with "configure".
EncodableMap settings(bool receive_requests) {
    return EncodableMap{{"width", 1280},
                        {"fps", 30},
                        {"receiveRequests", receive_requests},
                        {"shareWallpaper", false},
                        {"sendClipboard", false},
                        {"receiveClipboard", false},
                        {"audioCaptureEndpoint", ""},
                        {"audioPlaybackEndpoint", ""},
                        {"adaptiveQuality", false},
                        {"defaultControl", true}};
}

std::string text_of(const EncodableMap& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->second.kind() == toolkit::ValueKind::string ? it->second.get<std::string>()
                                                                              : std::string();
}
bool flag_of(const EncodableMap& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->second.kind() == toolkit::ValueKind::boolean && it->second.get<bool>();
}
std::int64_t number_of(const EncodableMap& map, const char* key) {
    const auto it = map.find(key);
    return it != map.end() && it->second.kind() == toolkit::ValueKind::int64 ? it->second.get<std::int64_t>() : -1;
}

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The files of a metrics folder whose names end in `suffix`.
std::vector<fs::path> reports(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> out;
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored))
        if (entry.path().filename().string().ends_with(suffix)) out.push_back(entry.path());
    std::sort(out.begin(), out.end());
    return out;
}

// "<µs>-<role>.json": the name begins with the session's start in
// microseconds.
bool named_by_start(const fs::path& report, const std::string& role) {
    const std::string name = report.filename().string();
    const std::string tail = "-" + role + ".json";
    if (!name.ends_with(tail) || name.size() == tail.size()) return false;
    return name.substr(0, name.size() - tail.size()).find_first_not_of("0123456789") == std::string::npos;
}

bool parses(const fs::path& path) { return nlohmann::json::accept(read_text(path)); }

class OmbrixE2eTest : public testing::Test {
protected:
    // One host and one viewer, each with its own desk; their sound goes to
    // a sound server of the pair's own, not the machine's.
    struct Pair {
        Pair(const fs::path& folder, const fs::path& program)
            : host(program, host_desk.display(), folder / "host"),
              viewer(program, viewer_desk.display(), folder / "viewer") {}
        remote::audio::testing::PrivatePulseServer sound;
        xt::PrivateXServer host_desk{kHostWidth, kHostHeight};
        xt::PrivateXServer viewer_desk{1400, 1000};
        // The host's notification area, there before the host starts.
        TrayManager tray{host_desk.display()};
        RunnerInstance host;
        RunnerInstance viewer;
    };

    static EncodableMap status(RunnerInstance& runner) {
        const DriverReply reply = runner.driver().call(kLan, "status");
        if (reply.kind != "success") {
            ADD_FAILURE() << "status: " << reply.kind << " " << reply.message.value_or("");
            return {};
        }
        return reply.value.get<EncodableMap>();
    }
    // "ok", or what the call answered instead.
    static std::string call(RunnerInstance& runner, const std::string& method, EncodableValue arguments = {}) {
        const DriverReply reply = runner.driver().call(kLan, method, arguments);
        if (reply.kind == "success") return "ok";
        return reply.kind + " " + reply.code + ": " + reply.message.value_or("");
    }
    // Polls both runners as their apps do until `done` holds for the two
    // answers; the last answers stay in host_status and viewer_status.
    bool poll_until(Pair& pair, const std::function<bool(const EncodableMap&, const EncodableMap&)>& done,
                    std::chrono::seconds limit = 30s) {
        return eventually(
            [&] {
                host_status = status(pair.host);
                viewer_status = status(pair.viewer);
                return done(host_status, viewer_status);
            },
            limit);
    }
    // The same for a session that is on its way: until `done` holds or the
    // viewer's session has failed.
    bool poll_session_until(Pair& pair, const std::function<bool(const EncodableMap&, const EncodableMap&)>& done) {
        return poll_until(
                   pair,
                   [&](const EncodableMap& h, const EncodableMap& v) {
                       return done(h, v) || text_of(v, "phase") == "failed";
                   },
                   kSessionStartLimit) &&
               done(host_status, viewer_status);
    }
    // Asks the host's discovery responder on 127.0.0.1 until it answers for
    // `code`: it starts on a thread of its own, and the viewer's discovery
    // asks three times within about two seconds only.
    static bool discovery_answers(std::uint16_t port, const std::string& code) {
        const remote::lan::LanInterface loopback{"127.0.0.1", "127.0.0.1"};
        return eventually(
            [&] {
                try {
                    remote::lan::discover_host(loopback, code, port, {}, 300ms);
                    return true;
                } catch (const std::exception&) {
                    return false;
                }
            },
            kSessionStartLimit);
    }
    std::string describe() const {
        return "host " + text_of(host_status, "phase") + " '" + text_of(host_status, "error") + "', viewer " +
               text_of(viewer_status, "phase") + " '" + text_of(viewer_status, "error") + "'";
    }

    // Starts both apps' work: the host listens, the viewer connects by the
    // host's code, a click on "승인" of the host's prompt approves with the
    // profile "basic" and control on; both reach "active".
    void reach_active(Pair& pair) {
        ASSERT_TRUE(pair.host.driver().accept()) << pair.host.errors();
        ASSERT_TRUE(pair.viewer.driver().accept()) << pair.viewer.errors();

        ASSERT_EQ(call(pair.host, "initialize", pair.host.initialize_arguments()), "ok");
        ASSERT_EQ(call(pair.host, "configure", settings(true)), "ok");
        ASSERT_EQ(call(pair.host, "configureProfiles", builtin_profiles()), "ok");
        ASSERT_TRUE(eventually(
            [&] {
                host_status = status(pair.host);
                return flag_of(host_status, "listening");
            },
            kSessionStartLimit))
            << text_of(host_status, "phase") << " " << text_of(host_status, "error");
        const std::string code = text_of(host_status, "localCode");
        ASSERT_EQ(code.size(), 9u) << code;

        ASSERT_TRUE(discovery_answers(pair.host.discovery_port(), code));

        ASSERT_EQ(call(pair.viewer, "initialize", pair.viewer.initialize_arguments(pair.host.discovery_port())), "ok");
        ASSERT_EQ(call(pair.viewer, "configure", settings(false)), "ok");
        ASSERT_EQ(call(pair.viewer, "connectCode", EncodableMap{{"code", code}}), "ok");

        ASSERT_TRUE(poll_session_until(pair, [](const EncodableMap& h, const EncodableMap&) {
            return flag_of(h, "canApprove");
        })) << describe();
        DeskView host_desk(pair.host_desk.display());
        approve(host_desk, "ZERAV · 원격 연결 요청", pair.host.pid());
        ASSERT_TRUE(poll_session_until(pair, [](const EncodableMap& h, const EncodableMap& v) {
            return text_of(h, "phase") == "active" && text_of(v, "phase") == "active";
        })) << describe();
        EXPECT_FALSE(text_of(host_status, "comparison").empty());
        EXPECT_EQ(text_of(host_status, "comparison"), text_of(viewer_status, "comparison"));
    }

    // Clicks "승인" of the prompt with this title: the prompt is 620×400 and
    // the button 112×42 sits 32 from its right and bottom edges.
    void approve(DeskView& desk, const std::string& title, pid_t pid) {
        xcb_window_t prompt = 0;
        ASSERT_TRUE(eventually([&] { return (prompt = desk.window(title, pid)) != 0; }, kSessionStartLimit)) << title;
        const std::optional<ScreenRect> at = desk.rect(prompt);
        ASSERT_TRUE(at.has_value());
        ASSERT_EQ(at->width, 620);
        ASSERT_EQ(at->height, 400);
        ASSERT_EQ(desk.click(at->x + 620 - 32 - 56, at->y + 400 - 32 - 21), 0);
    }

    // Clicks "승인" of the prompt with this title until both sides hold
    // control: the prompt drops clicks it takes for injected input, as those
    // within a second of the host's last disarm are.
    void approve_until_granted(Pair& pair, DeskView& desk, const std::string& title) {
        const auto granted = [](const EncodableMap& h, const EncodableMap& v) {
            return flag_of(h, "controlGranted") && flag_of(v, "controlGranted");
        };
        const auto until = std::chrono::steady_clock::now() + kSessionStartLimit;
        while (std::chrono::steady_clock::now() < until) {
            // The host's status poll shows the prompt.
            xcb_window_t prompt = 0;
            poll_until(pair, [&](const EncodableMap& h, const EncodableMap& v) {
                return granted(h, v) || (prompt = desk.window(title, pair.host.pid())) != 0;
            });
            if (granted(host_status, viewer_status)) return;
            if (const std::optional<ScreenRect> at = prompt != 0 ? desk.rect(prompt) : std::nullopt) {
                ASSERT_EQ(at->width, 620);
                ASSERT_EQ(at->height, 400);
                // Without --sync: the pointer may already be there, from the
                // click on an earlier prompt at the same place.
                ASSERT_EQ(desk.xdotool({"mousemove", std::to_string(at->x + 620 - 32 - 56),
                                        std::to_string(at->y + 400 - 32 - 21), "click", "1"}),
                          0);
            }
            if (poll_until(pair, granted, 1s)) return;
        }
        FAIL() << "control was not granted: " << describe();
    }

    EncodableMap host_status;
    EncodableMap viewer_status;
    TempFolder temp;
    ProgramFolder program{temp.path() / "program", OMBRIX_PROGRAM, OMBRIX_DRIVER_APP};
};

TEST_F(OmbrixE2eTest, ALanSessionWithVideoAndInputEndsBySignalAndByQuit) {
    Pair pair(temp.path(), program.program());
    // A corner of the host desk that keeps changing, so that video keeps flowing.
    std::jthread animation([display = pair.host_desk.display()](std::stop_token stop) {
        xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        const xcb_window_t corner = xt::paint_window(c, *screen, kHostWidth - 100, kHostHeight - 100, 100, 100, 0);
        for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
            xt::fill_window(c, corner, 100, 100, (n & 1) != 0 ? 0xFFFFFF : 0x000000);
            std::this_thread::sleep_for(20ms);
        }
        xcb_disconnect(c);
    });
    ASSERT_NO_FATAL_FAILURE(reach_active(pair));

    // Video: the viewer's texture fills with decoded frames and paints.
    ASSERT_TRUE(poll_until(pair,
                           [](const EncodableMap&, const EncodableMap& v) {
                               return !v.at("textureId").is_null() && number_of(v, "decoded") >= 30;
                           }))
        << describe() << " decoded " << number_of(viewer_status, "decoded");
    const std::int64_t texture = viewer_status.at("textureId").get<std::int64_t>();
    pair.viewer.driver().request({{"op", "texture"}, {"texture", texture}});
    EXPECT_TRUE(eventually([&] {
        return pair.viewer.driver().request({{"op", "painted"}}).at("serial").get<std::uint64_t>() > 0;
    }));

    // Input control: approving with control on grants it, no request of
    // the viewer's and no second prompt are needed.
    DeskView host_desk(pair.host_desk.display());
    DeskView viewer_desk(pair.viewer_desk.display());
    ASSERT_TRUE(poll_until(pair,
                           [](const EncodableMap& h, const EncodableMap& v) {
                               return flag_of(h, "controlGranted") && flag_of(v, "controlGranted");
                           }))
        << describe() << " " << text_of(viewer_status, "inputError");
    const std::int64_t generation = number_of(viewer_status, "controlGeneration");
    ASSERT_GT(generation, 0);
    // The texture fills the view, which fills the window: the image's
    // rectangle is the host desk's size at the view's origin.
    ASSERT_EQ(call(pair.viewer, "viewport",
                   EncodableMap{{"left", 0.0},
                                {"top", 0.0},
                                {"width", double(kHostWidth)},
                                {"height", double(kHostHeight)},
                                {"visible", true}}),
              "ok");
    xcb_window_t viewer_window = 0;
    ASSERT_TRUE(
        eventually([&] { return (viewer_window = viewer_desk.window("ZERAV · 원격 화면", pair.viewer.pid())) != 0; }));
    const std::optional<ScreenRect> view = viewer_desk.rect(viewer_window);
    ASSERT_TRUE(view.has_value());
    // Input is armed only in the focused window, as a click of the user's
    // window manager would make it (the test desk has none).
    ASSERT_EQ(viewer_desk.xdotool({"windowfocus", "--sync", std::to_string(viewer_window)}), 0);
    std::string armed;
    EXPECT_TRUE(eventually([&] {
        armed =
            call(pair.viewer, "armInput", EncodableMap{{"enabled", true}, {"generation", EncodableValue(generation)}});
        return armed == "ok";
    })) << armed;
    struct Move {
        int x, y;
    };
    for (const Move m : {Move{400, 300}, Move{900, 500}, Move{150, 620}}) {
        ASSERT_EQ(
            viewer_desk.xdotool({"mousemove", "--sync", std::to_string(view->x + m.x), std::to_string(view->y + m.y)}),
            0);
        EXPECT_TRUE(eventually([&] {
            const auto [x, y] = host_desk.pointer();
            return std::abs(x - m.x) <= 1 && std::abs(y - m.y) <= 1;
        })) << m.x
            << "," << m.y << " reached " << host_desk.pointer().first << "," << host_desk.pointer().second << "; "
            << describe() << " " << text_of(viewer_status, "inputError");
    }

    // The connected bar's "연결 종료" (88×40, 10 from the bar's right and top
    // edges) under an injected click: the injector is armed and "basic" lets
    // no injected input through, so nothing happens.
    xcb_window_t bar = 0;
    ASSERT_TRUE(eventually([&] { return (bar = host_desk.window("ZERAV · 원격 연결 중", pair.host.pid())) != 0; }));
    const std::optional<ScreenRect> bar_at = host_desk.rect(bar);
    ASSERT_TRUE(bar_at.has_value());
    ASSERT_EQ(host_desk.click(bar_at->x + bar_at->width - 10 - 44, bar_at->y + 10 + 20), 0);
    // Ctrl+Alt+Shift+F10 on the host desk revokes control on both sides. The
    // hotkey is read from the same X connection as the bar's click, after it.
    ASSERT_EQ(host_desk.xdotool({"key", "ctrl+alt+shift+F10"}), 0);
    const auto revoked = [](const EncodableMap& h, const EncodableMap& v) {
        return !flag_of(h, "controlGranted") && !flag_of(v, "controlGranted");
    };
    ASSERT_TRUE(poll_until(pair, revoked)) << describe();
    EXPECT_EQ(text_of(host_status, "phase"), "active");
    EXPECT_EQ(text_of(viewer_status, "phase"), "active");

    // Four more grants in the same session, each ended by the hotkey with the
    // keyboard focus on one of the host's own windows in turn, its main
    // window and its connected bar: every press revokes.
    xcb_window_t host_main = 0;
    ASSERT_TRUE(eventually([&] { return (host_main = host_desk.window("ZERAV", pair.host.pid())) != 0; }));
    for (int grant = 2; grant <= 5; ++grant) {
        SCOPED_TRACE("grant " + std::to_string(grant));
        ASSERT_TRUE(poll_until(pair, [](const EncodableMap&, const EncodableMap& v) {
            return flag_of(v, "canRequestControl");
        })) << describe();
        ASSERT_EQ(call(pair.viewer, "requestControl"), "ok");
        ASSERT_NO_FATAL_FAILURE(approve_until_granted(pair, host_desk, "ZERAV · 원격 제어 요청"));
        const xcb_window_t focus = grant % 2 == 0 ? host_main : bar;
        ASSERT_EQ(host_desk.xdotool({"windowfocus", "--sync", std::to_string(focus)}), 0);
        ASSERT_EQ(host_desk.xdotool({"key", "ctrl+alt+shift+F10"}), 0);
        ASSERT_TRUE(poll_until(pair, revoked)) << describe();
    }

    // SIGTERM to the viewer during the session: exit 0, both reports written.
    pair.viewer.signal(SIGTERM);
    const ProcessEnd viewer_end = pair.viewer.wait(2min);
    EXPECT_TRUE(viewer_end.exited && viewer_end.code == 0) << viewer_end << "\n" << pair.viewer.errors();
    const std::vector<fs::path> viewer_reports = reports(pair.viewer.metrics(), "-viewer.json");
    ASSERT_EQ(viewer_reports.size(), 1u);
    EXPECT_TRUE(named_by_start(viewer_reports[0], "viewer")) << viewer_reports[0];
    EXPECT_TRUE(parses(viewer_reports[0])) << read_text(viewer_reports[0]);
    fs::path presentation = viewer_reports[0];
    presentation += ".presentation.json";
    EXPECT_TRUE(parses(presentation)) << read_text(presentation);

    // A new ombrix on that folder initializes: the profile is free.
    RunnerInstance again(program.program(), pair.viewer_desk.display(), pair.viewer.home(), "again");
    ASSERT_TRUE(again.driver().accept()) << again.errors();
    EXPECT_EQ(call(again, "initialize", again.initialize_arguments()), "ok");
    again.signal(SIGTERM);
    const ProcessEnd again_end = again.wait(2min);
    EXPECT_TRUE(again_end.exited && again_end.code == 0) << again_end << "\n" << again.errors();

    // The host listens again.
    EXPECT_TRUE(eventually([&] {
        host_status = status(pair.host);
        return flag_of(host_status, "listening");
    })) << text_of(host_status, "phase");

    // Closing the host's window with a notification area present hides it.
    xcb_window_t host_window = 0;
    ASSERT_TRUE(eventually([&] { return (host_window = host_desk.window("ZERAV", pair.host.pid())) != 0; }));
    host_desk.request_close(host_window);
    const std::optional<nlohmann::json> hidden = pair.host.driver().wait_event("call", "visibility");
    ASSERT_TRUE(hidden.has_value());
    EXPECT_EQ(hidden->at("args"), false);

    // "quit" on "zerav.desktop" ends the host with 0 after it wrote the
    // presentation report of its listening session.
    const std::vector<fs::path> before = reports(pair.host.metrics(), "-host.json");
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(pair.host.driver().call("zerav.desktop", "quit").kind, "success");
    const ProcessEnd host_end = pair.host.wait(2min);
    EXPECT_TRUE(host_end.exited && host_end.code == 0) << host_end << "\n" << pair.host.errors();
    fs::path last_presentation = before.back();
    last_presentation += ".presentation.json";
    EXPECT_TRUE(parses(last_presentation)) << last_presentation;
}

// A host whose X server dies in a session, twenty times over, each with a
// fresh pair: Qt ends the process with exit(1) from inside its event loop
// while the session thread still ends the session and writes its report.
class OmbrixDisplayLossTest : public OmbrixE2eTest, public testing::WithParamInterface<int> {};

TEST_P(OmbrixDisplayLossTest, AHostWhoseXServerDiesExitsWithOne) {
    Pair pair(temp.path(), program.program());
    ASSERT_NO_FATAL_FAILURE(reach_active(pair));

    pair.host_desk.kill();
    const ProcessEnd host_end = pair.host.wait(60s);
    EXPECT_TRUE(host_end.exited) << host_end << "\n" << pair.host.errors();
    EXPECT_EQ(host_end.code, 1) << pair.host.errors();

    // The session's metrics report is whole or missing, never cut off, and
    // no temporary file of it stays behind; a presentation report is whole.
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(pair.host.metrics(), ignored)) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name << " left behind";
        if (name.ends_with("-host.json")) {
            const nlohmann::json report = nlohmann::json::parse(read_text(entry.path()), nullptr, false);
            ASSERT_TRUE(report.is_object()) << name << ":\n" << read_text(entry.path());
            EXPECT_EQ(report.size(), 37u) << report.dump();
            EXPECT_EQ(report.value("role", ""), "host") << report.dump();
            EXPECT_TRUE(report.contains("error")) << report.dump();
        } else if (name.ends_with(".presentation.json")) {
            EXPECT_TRUE(parses(entry.path())) << name << ":\n" << read_text(entry.path());
        }
    }

    pair.viewer.signal(SIGTERM);
    const ProcessEnd viewer_end = pair.viewer.wait(2min);
    EXPECT_TRUE(viewer_end.exited && viewer_end.code == 0) << viewer_end << "\n" << pair.viewer.errors();
}

INSTANTIATE_TEST_SUITE_P(TwentyRuns, OmbrixDisplayLossTest, testing::Range(0, 20));

}  // namespace
