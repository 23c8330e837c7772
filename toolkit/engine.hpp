#pragma once
// The engine that runs the app inside the runner's window.
//
// The runner builds an Engine with its project (the data folder beside the
// program and the program's arguments) and calls run(): the engine loads the
// app library <data>/app.so and calls its entry point toolkit_app_main with an
// AppHost, through which the app reaches its side of the channels, the texture
// registrar, the parent widget for its root view, next-frame callbacks and
// frame timings. The runner reaches the other side of the channels and the
// texture registrar through a PluginRegistrar by name.
//
// Frames: the engine watches the top-level update of the window that holds
// its view. A frame is one processing of that window's update request (or of
// its expose event, which paints the first frame after showing) during
// which at least one widget really painted; its build time runs from the start
// of the update to the first paint, its raster time from the first paint to
// the end of the update (painting and flushing). Next-frame callbacks and
// timing batches are delivered afterwards through the event loop.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "toolkit/binary_messenger.hpp"
#include "toolkit/texture_registrar.hpp"

class QWidget;

namespace toolkit {

// Steady-clock microseconds of one frame.
struct FrameTiming {
    std::int64_t build_start_us = 0;
    std::int64_t build_finish_us = 0;
    std::int64_t raster_start_us = 0;
    std::int64_t raster_finish_us = 0;
};

using FrameTimingsCallback = std::function<void(std::span<const FrameTiming> frames)>;
// Receives the build start (steady-clock microseconds) of the frame just drawn.
using NextFrameCallback = std::function<void(std::int64_t frame_time_us)>;

// The current steady-clock time in the frames' unit.
std::int64_t frame_clock_us();

struct Project {
    std::filesystem::path data_folder;
    std::vector<std::string> arguments;  // handed to the app's entry point

    // The "data" folder beside the running program.
    static Project beside_program(std::vector<std::string> arguments);
    std::filesystem::path app_library() const { return data_folder / "app.so"; }
};

// What the app's entry point receives. Everything here is used on the GUI
// thread only (the texture registrar's own rules aside).
class AppHost {
public:
    virtual const std::vector<std::string>& arguments() const = 0;
    // The app's side of the method channels.
    virtual BinaryMessenger& messenger() = 0;
    virtual TextureRegistrar& texture_registrar() = 0;
    // The parent widget of the app's root view; set_root_view makes a widget
    // fill it.
    virtual QWidget* root_parent() = 0;
    virtual void set_root_view(QWidget* root) = 0;
    // Runs once after the next frame that really painted.
    virtual void add_next_frame_callback(NextFrameCallback callback) = 0;
    // Timing batches of every later frame until removed; returns an id > 0.
    virtual int add_frame_timings_callback(FrameTimingsCallback callback) = 0;
    virtual void remove_frame_timings_callback(int id) = 0;

protected:
    ~AppHost() = default;
};

extern "C" {
using AppEntryPoint = void (*)(AppHost* host);
}
inline constexpr char kAppEntryPointName[] = "toolkit_app_main";

// The property (true) of an app widget that keeps the pointer for the app
// even where it lies over the remote image (a toolbar panel over the video):
// the viewer's input collector leaves the pointer over such a widget and its
// children to the app.
inline constexpr char kLocalInputProperty[] = "localInput";

// Defines the app library's entry point:
//   TOOLKIT_APP_ENTRY_POINT(host) { ... }
#define TOOLKIT_APP_ENTRY_POINT(host) \
    extern "C" __attribute__((visibility("default"))) void toolkit_app_main(::toolkit::AppHost* host)

// What the runner's bridges get from the engine.
class PluginRegistrar {
public:
    PluginRegistrar(std::string name, BinaryMessenger& messenger, TextureRegistrar& textures, QWidget* view)
        : name_(std::move(name)), messenger_(messenger), textures_(textures), view_(view) {}

    const std::string& name() const noexcept { return name_; }
    // The runner's side of the method channels.
    BinaryMessenger& messenger() noexcept { return messenger_; }
    TextureRegistrar& texture_registrar() noexcept { return textures_; }
    QWidget* view() const noexcept { return view_; }

private:
    std::string name_;
    BinaryMessenger& messenger_;
    TextureRegistrar& textures_;
    QWidget* view_;
};

class Engine {
public:
    // On the GUI thread, with a QApplication.
    explicit Engine(Project project);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // Loads the app library and calls its entry point once. Raises
    // std::runtime_error when the library cannot be loaded or has no entry
    // point, std::logic_error when the app already runs; the entry point's
    // own exceptions pass through. The library stays loaded for the life of
    // the process (the app's code may still be referenced by queued events).
    void run();
    // Runs the app whose entry point is linked into this program: the same
    // host, channels, texture registrar and frame monitor as run(), without
    // loading a library (tests run the app in-process this way).
    void run(AppEntryPoint entry);

    const Project& project() const noexcept { return project_; }

    // The view holding the app's root view; the runner places it in its window.
    QWidget* view() const;
    BinaryMessenger& messenger();
    TextureRegistrar& texture_registrar();
    PluginRegistrar& plugin_registrar(std::string_view name);

    void add_next_frame_callback(NextFrameCallback callback);
    int add_frame_timings_callback(FrameTimingsCallback callback);
    void remove_frame_timings_callback(int id);

    // Makes a frame pending. While the view's window is not shown the frame
    // is drawn off screen, so next-frame callbacks run before the window is
    // first shown.
    void force_redraw();

private:
    class Impl;
    Project project_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace toolkit
