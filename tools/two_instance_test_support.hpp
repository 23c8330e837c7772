#pragma once
// The world of the two-instance test: real ombrix programs with their app on
// private X displays, driven like a person with xdotool at the places their
// UI map (ZERAV_UI_MAP) gives, and photographed from the X server's image.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include <QImage>
#include <QString>

#include <nlohmann/json.hpp>

#include "remote/audio/audio_test_support.hpp"
#include "remote/media/x11_test_server.hpp"
#include "runner/ombrix_instance_test_support.hpp"
#include "tools/session_full_test_support.hpp"

extern char** environ;

namespace remote::tools::testing {

using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds; false when `patience` passes
// first.
template <class Done>
bool wait_for(Done done, std::chrono::milliseconds patience = 45s) {
    const auto limit = std::chrono::steady_clock::now() + patience;
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// One widget or menu item of a UI map.
struct Mapped {
    int x = 0, y = 0, width = 0, height = 0;
    bool visible = false, enabled = false, checked = false, focused = false;
    std::string text;
    std::string key;

    int centre_x() const { return x + width / 2; }
    int centre_y() const { return y + height / 2; }
    // Whether the two rectangles share a pixel.
    bool overlaps(const Mapped& other) const {
        return x < other.x + other.width && other.x < x + width && y < other.y + other.height && other.y < y + height;
    }
    // Whether the whole rectangle lies on a screen of that size.
    bool on_screen(int screen_width, int screen_height) const {
        return x >= 0 && y >= 0 && x + width <= screen_width && y + height <= screen_height;
    }

    static Mapped from(const nlohmann::json& entry, std::string key) {
        Mapped m;
        m.x = entry.value("x", 0);
        m.y = entry.value("y", 0);
        m.width = entry.value("width", 0);
        m.height = entry.value("height", 0);
        m.visible = entry.value("visible", false);
        m.enabled = entry.value("enabled", false);
        m.checked = entry.value("checked", false);
        m.focused = entry.value("focused", false);
        m.text = entry.value("text", "");
        m.key = std::move(key);
        return m;
    }
};

// A display of the test's own with what runs on it, 1920×1080 unless told;
// with `window_manager` openbox frames, places and focuses its windows.
class Desk {
public:
    explicit Desk(std::string name, int width = 1920, int height = 1080, bool window_manager = false)
        : name_(std::move(name)), width_(width), height_(height), x_(width, height), screen_(x_.display()) {
        if (window_manager) window_manager_.emplace(x_.display());
    }

    const std::string& name() const { return name_; }
    int width() const { return width_; }
    int height() const { return height_; }
    const std::string& display() const { return x_.display(); }
    XConnection& screen() { return screen_; }

    // xdotool with these arguments on this display.
    bool xdotool(std::vector<std::string> args) {
        args.insert(args.begin(), "xdotool");
        return remote::media::testing::run_on_display(display(), std::move(args)) == 0;
    }
    bool click_at(int x, int y) { return xdotool({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }
    bool type(const std::string& text) {
        map_characters(text);
        return xdotool({"type", "--delay", "40", text});
    }
    bool key(const std::string& name) { return xdotool({"key", name}); }
    std::pair<int, int> mouse_location() {
        const std::string out = run_on(display(), "xdotool getmouselocation");
        int x = -1, y = -1;
        std::sscanf(out.c_str(), "x:%d y:%d", &x, &y);
        return {x, y};
    }
    // The managed windows (the frames, under a window manager) that reach
    // past the screen's edges, as "WxH+X+Y" each; popups are left out.
    std::vector<std::string> windows_off_screen() {
        xcb_connection_t* c = screen_.c;
        const xcb_screen_t& root = *screen_.screen;
        std::vector<std::string> out;
        std::unique_ptr<xcb_query_tree_reply_t, decltype(&std::free)> tree(
            xcb_query_tree_reply(c, xcb_query_tree(c, root.root), nullptr), &std::free);
        if (!tree) return {"no window tree"};
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
            std::unique_ptr<xcb_get_window_attributes_reply_t, decltype(&std::free)> attributes(
                xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr), &std::free);
            if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE || attributes->override_redirect)
                continue;
            std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> geometry(
                xcb_get_geometry_reply(c, xcb_get_geometry(c, children[i]), nullptr), &std::free);
            if (!geometry) continue;
            const int w = geometry->width + 2 * geometry->border_width,
                      h = geometry->height + 2 * geometry->border_width;
            if (geometry->x < 0 || geometry->y < 0 || geometry->x + w > width_ || geometry->y + h > height_)
                out.push_back(std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(geometry->x) + "+" +
                              std::to_string(geometry->y));
        }
        return out;
    }

    // The whole display as a PNG. One GetImage, never a server grab (as
    // ImageMagick's import takes): the programs on the display go on, and a
    // viewer keeps sending its input heartbeats meanwhile.
    bool photograph(const std::filesystem::path& file) {
        xcb_connection_t* c = screen_.c;
        const xcb_screen_t& root = *screen_.screen;
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(c,
                                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root.root, 0, 0, root.width_in_pixels,
                                              root.height_in_pixels, ~0u),
                                nullptr),
            &std::free);
        const std::size_t bytes = std::size_t{root.width_in_pixels} * root.height_in_pixels * 4;
        if (!reply || reply->depth != 24 || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
            return false;
        const QImage picture(xcb_get_image_data(reply.get()), root.width_in_pixels, root.height_in_pixels,
                             QImage::Format_RGB32);
        return picture.save(QString::fromStdString(file.string()), "PNG");
    }

private:
    // Gives each character of `text` that the keymap lacks a keycode of its
    // own, for good. Otherwise xdotool binds such a character to a scratch
    // keycode for its one key press and rebinds that keycode for the next
    // character; a program that fetches the keymap only when it gets to the
    // mapping change (late, on a loaded machine) reads the press under the
    // next binding and loses or changes the character.
    void map_characters(const std::string& text) {
        xcb_connection_t* c = screen_.c;
        const xcb_setup_t* setup = xcb_get_setup(c);
        const int first = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        xcb_get_keyboard_mapping_reply_t* reply = xcb_get_keyboard_mapping_reply(
            c, xcb_get_keyboard_mapping(c, static_cast<xcb_keycode_t>(first), static_cast<std::uint8_t>(count)),
            nullptr);
        if (reply == nullptr) return;
        const int per = reply->keysyms_per_keycode;
        const xcb_keysym_t* keysyms = xcb_get_keyboard_mapping_keysyms(reply);
        std::vector<xcb_keysym_t> map(keysyms, keysyms + static_cast<std::ptrdiff_t>(count) * per);
        std::free(reply);
        for (std::size_t i = 0; i < text.size();) {
            // One UTF-8 sequence.
            const auto lead = static_cast<unsigned char>(text[i]);
            const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            std::uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
            for (int k = 1; k < length && i + k < text.size(); ++k) {
                point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            }
            i += length;
            if (point < 0x80) continue;
            const xcb_keysym_t keysym = point < 0x100 ? point : 0x01000000 | point;
            if (std::find(map.begin(), map.end(), keysym) != map.end()) continue;
            int unused = -1;
            for (int k = 0; k < count && unused < 0; ++k) {
                if (std::all_of(map.begin() + k * per, map.begin() + (k + 1) * per,
                                [](xcb_keysym_t s) { return s == 0; })) {
                    unused = k;
                }
            }
            if (unused < 0) return;  // xdotool's own binding, as before
            std::vector<xcb_keysym_t> bound(static_cast<std::size_t>(per), 0);
            bound[0] = keysym;
            if (per > 1) bound[1] = keysym;
            xcb_generic_error_t* error = xcb_request_check(
                c, xcb_change_keyboard_mapping_checked(c, 1, static_cast<xcb_keycode_t>(first + unused),
                                                       static_cast<std::uint8_t>(per), bound.data()));
            if (error != nullptr) {
                std::free(error);
                return;
            }
            std::copy(bound.begin(), bound.end(), map.begin() + unused * per);
        }
    }

    std::string name_;
    int width_, height_;
    remote::media::testing::PrivateXServer x_;
    XConnection screen_;
    std::optional<remote::media::testing::PrivateWindowManager> window_manager_;
};

// One ombrix program with its app on a desk, started through the runner
// fixture: its own profile, XDG and runtime folders under `folder`, the UI
// map beside them, its ports on 127.0.0.1.
class Instance {
public:
    struct Ports {
        int port, discovery, lookup;
    };

    // `environment` is set on top of the instance's own.
    Instance(Desk& desk, const std::filesystem::path& program, const std::filesystem::path& folder, Ports ports,
             std::vector<std::pair<std::string, std::string>> environment = {})
        : desk_(desk), map_file_(folder / "ui-map.json") {
        runner::testing::RunnerInstance::Options options;
        options.display = desk.display();
        options.home = folder;
        options.driver = false;
        options.arguments = {"--bind=127.0.0.1", "--port=" + std::to_string(ports.port),
                             "--discovery-port=" + std::to_string(ports.discovery),
                             "--lookup-port=" + std::to_string(ports.lookup)};
        options.environment = {{"HOME", folder.string()}, {"ZERAV_UI_MAP", map_file_.string()}};
        for (auto& entry : environment) options.environment.push_back(std::move(entry));
        runner_.emplace(program, std::move(options));
    }
    ~Instance() {
        runner_->signal(SIGTERM);
        runner_->wait(std::chrono::seconds(10));
    }

    Desk& desk() { return desk_; }
    std::string log() const { return runner_->errors(); }
    runner::testing::RunnerInstance& process() { return *runner_; }

    // The map as last written (an empty object before the first).
    nlohmann::json map() const {
        std::ifstream in(map_file_);
        std::stringstream text;
        text << in.rdbuf();
        try {
            return nlohmann::json::parse(text.str());
        } catch (const std::exception&) {
            return nlohmann::json::object();
        }
    }
    std::optional<Mapped> widget(const std::string& key) const {
        const nlohmann::json m = map();
        if (!m.contains("widgets") || !m["widgets"].contains(key)) return std::nullopt;
        return Mapped::from(m["widgets"][key], key);
    }
    // The first visible widget whose key starts with `prefix` (and whose
    // text contains `text`).
    std::optional<Mapped> widget_like(const std::string& prefix, const std::string& text = {}) const {
        const nlohmann::json m = map();
        if (!m.contains("widgets")) return std::nullopt;
        for (const auto& [key, entry] : m["widgets"].items()) {
            Mapped w = Mapped::from(entry, key);
            if (key.starts_with(prefix) && w.visible && w.text.find(text) != std::string::npos) return w;
        }
        return std::nullopt;
    }
    // Any visible widget whose text contains `text`.
    std::optional<Mapped> showing(const std::string& text) const { return widget_like("", text); }
    std::optional<Mapped> menu_item(const std::string& text) const {
        const nlohmann::json m = map();
        if (!m.contains("menu")) return std::nullopt;
        for (const auto& entry : m["menu"]) {
            if (entry.value("text", "") == text) return Mapped::from(entry, entry.value("key", ""));
        }
        return std::nullopt;
    }
    // The text of a visible widget, or "" when it is not shown.
    std::string text(const std::string& key) const {
        const auto w = widget(key);
        return w && w->visible ? w->text : std::string();
    }

    // Clicks the middle of a visible, enabled widget once it is there.
    bool click(const std::string& key) {
        std::optional<Mapped> w;
        if (!wait_for([&] {
                w = widget(key);
                return w && w->visible && w->enabled && w->width > 0;
            }))
            return false;
        return desk_.click_at(w->centre_x(), w->centre_y());
    }
    bool click(const Mapped& w) { return desk_.click_at(w.centre_x(), w.centre_y()); }
    // Clicks `key` until `done` holds (a click may meet a window that still
    // drops test input, or a screen still moving). Once clicked, `done` is
    // looked at on every pass, also while `key` is not shown: the click that
    // counted takes its widget away (a page left, a window closed), and on a
    // loaded machine its effect can come later than one pass waits.
    template <class Done>
    bool click_until(const std::string& key, Done done, std::chrono::milliseconds patience = 45s) {
        const auto limit = std::chrono::steady_clock::now() + patience;
        bool clicked = false;
        while (std::chrono::steady_clock::now() < limit) {
            if (clicked && done()) return true;
            if (const auto w = widget(key); w && w->visible && w->enabled) {
                click(*w);
                clicked = true;
                if (wait_for(done, 600ms)) return true;
            } else {
                std::this_thread::sleep_for(50ms);
            }
        }
        return clicked && done();
    }

    // Clicks `key` until it has the keyboard focus, so that keys typed next
    // reach it: a click can meet the window before the window manager has
    // placed or activated it.
    bool focus(const std::string& key, std::chrono::milliseconds patience = 45s) {
        return click_until(
            key,
            [&] {
                const auto w = widget(key);
                return w && w->focused;
            },
            patience);
    }

private:
    Desk& desk_;
    std::filesystem::path map_file_;
    std::optional<runner::testing::RunnerInstance> runner_;
};

// Starts A and B on their desks, with profiles under `folder` ("a", "b"),
// each on free loopback ports and looking the other up by discovery.
inline void start_pair(Desk& desk_a, Desk& desk_b, const std::filesystem::path& program,
                       const std::filesystem::path& folder, std::unique_ptr<Instance>& a,
                       std::unique_ptr<Instance>& b) {
    using runner::testing::free_loopback_port;
    const int port_a = free_loopback_port(SOCK_STREAM), port_b = free_loopback_port(SOCK_STREAM);
    const int discovery_a = free_loopback_port(SOCK_DGRAM), discovery_b = free_loopback_port(SOCK_DGRAM);
    a = std::make_unique<Instance>(desk_a, program, folder / "a", Instance::Ports{port_a, discovery_a, discovery_b});
    b = std::make_unique<Instance>(desk_b, program, folder / "b", Instance::Ports{port_b, discovery_b, discovery_a});
}

// Power of the 1 kHz band of a mono 48 kHz recording (left channel), in dB
// over an arbitrary floor.
inline double tone_band_db(const std::vector<std::int16_t>& interleaved) {
    const std::size_t frames = interleaved.size() / 2;
    const double coefficient = 2 * std::cos(2 * std::numbers::pi * 1000.0 / 48000.0);
    double s1 = 0, s2 = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        const double s0 = interleaved[2 * i] + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    const double power = (s1 * s1 + s2 * s2 - coefficient * s1 * s2) / std::max<std::size_t>(frames, 1);
    return 10 * std::log10(power + 1e-3);
}

// `ms` milliseconds recorded from a PulseAudio source (after its first 100 ms).
inline std::vector<std::int16_t> record(const std::string& source, int ms) {
    remote::audio::testing::Child parec(
        {"parec", "--device=" + source, "--format=s16le", "--rate=48000", "--channels=2", "--latency-msec=20"}, true);
    const std::size_t skip = 48 * 4 * 100, want = 48 * 4 * static_cast<std::size_t>(ms);
    std::vector<std::uint8_t> bytes;
    bytes.reserve(skip + want);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms) + 10s;
    std::uint8_t buffer[4096];
    while (bytes.size() < skip + want) {
        const std::size_t got = parec.read_some(buffer, std::min(sizeof buffer, skip + want - bytes.size()), deadline);
        if (got == 0) break;
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    std::vector<std::int16_t> samples;
    if (bytes.size() > skip) {
        samples.resize((bytes.size() - skip) / 2);
        std::memcpy(samples.data(), bytes.data() + skip, samples.size() * 2);
    }
    return samples;
}

// Whether two colours (0xRRGGBB) differ by at most `tolerance` per channel.
inline bool close_colour(std::uint32_t a, std::uint32_t b, int tolerance) {
    for (int shift : {0, 8, 16}) {
        const int d = static_cast<int>((a >> shift) & 0xFF) - static_cast<int>((b >> shift) & 0xFF);
        if (d > tolerance || d < -tolerance) return false;
    }
    return true;
}

// Digits only.
inline std::string digits(const std::string& text) {
    std::string out;
    for (char c : text)
        if (c >= '0' && c <= '9') out.push_back(c);
    return out;
}

}  // namespace remote::tools::testing
