#include "toolkit/engine.hpp"

#include <dlfcn.h>

#include <chrono>
#include <map>
#include <stdexcept>
#include <utility>

#include <QApplication>
#include <QEvent>
#include <QImage>
#include <QLayout>
#include <QMetaObject>
#include <QPointer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>
#include <QtGlobal>

namespace toolkit {

std::int64_t frame_clock_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

Project Project::beside_program(std::vector<std::string> arguments) {
    std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe");
    return Project{program.parent_path() / "data", std::move(arguments)};
}

// Watches the top-level update of the view's window and turns each update
// that painted into a frame.
class FrameMonitor final : public QObject {
public:
    explicit FrameMonitor(QWidget* view) : view_(view) { qApp->installEventFilter(this); }
    ~FrameMonitor() override { qApp->removeEventFilter(this); }

    void add_next_frame_callback(NextFrameCallback callback) { next_frame_.push_back(std::move(callback)); }

    int add_timings_callback(FrameTimingsCallback callback) {
        int id = next_timings_id_++;
        timings_callbacks_.emplace(id, std::move(callback));
        return id;
    }
    void remove_timings_callback(int id) { timings_callbacks_.erase(id); }

    void force_redraw() {
        if (!view_) return;
        QWidget* window = view_->window();
        if (window->isVisible()) {
            view_->update();
            return;
        }
        if (offscreen_queued_) return;
        offscreen_queued_ = true;
        QMetaObject::invokeMethod(this, [this]() { draw_offscreen(); }, Qt::QueuedConnection);
    }

protected:
    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            if (in_frame_ && !painted_) {
                painted_ = true;
                current_.build_finish_us = current_.raster_start_us = frame_clock_us();
            }
            return false;
        }
        // The top-level repaints on an update request, and when the window
        // system exposes it (the first frame after showing it).
        const bool top_level_update = event->type() == QEvent::UpdateRequest || event->type() == QEvent::Expose;
        if (!top_level_update || in_frame_ || !is_view_window(target)) return false;
        begin_frame();
        // Deliver the update here so that its end can be measured; the outer
        // delivery stops because the event was taken.
        QCoreApplication::sendEvent(target, event);
        end_frame();
        return true;
    }

private:
    bool is_view_window(QObject* target) const {
        if (!view_) return false;
        QWidget* window = view_->window();
        return target == window || (window->windowHandle() != nullptr && target == window->windowHandle());
    }

    void begin_frame() {
        in_frame_ = true;
        painted_ = false;
        current_ = FrameTiming{};
        current_.build_start_us = frame_clock_us();
    }

    void end_frame() {
        in_frame_ = false;
        if (!painted_) return;
        current_.raster_finish_us = frame_clock_us();
        frame_done(current_);
    }

    void draw_offscreen() {
        offscreen_queued_ = false;
        if (!view_) return;
        QWidget* window = view_->window();
        if (window->isVisible()) {
            view_->update();
            return;
        }
        begin_frame();
        if (QLayout* layout = window->layout()) layout->activate();
        QSize size = window->size().expandedTo(QSize(1, 1));
        QImage target(size, QImage::Format_ARGB32_Premultiplied);
        target.fill(Qt::transparent);
        window->render(&target);
        end_frame();
    }

    void frame_done(const FrameTiming& frame) {
        if (!next_frame_.empty()) {
            auto callbacks = std::exchange(next_frame_, {});
            std::int64_t stamp = frame.build_start_us;
            QMetaObject::invokeMethod(
                this,
                [callbacks = std::move(callbacks), stamp]() {
                    for (const auto& callback : callbacks) {
                        if (callback) callback(stamp);
                    }
                },
                Qt::QueuedConnection);
        }
        if (timings_callbacks_.empty()) return;
        batch_.push_back(frame);
        if (batch_.size() > 1) return;  // a flush is already queued
        QMetaObject::invokeMethod(this, [this]() { flush_timings(); }, Qt::QueuedConnection);
    }

    void flush_timings() {
        auto frames = std::exchange(batch_, {});
        // Callbacks may remove themselves while running.
        auto callbacks = timings_callbacks_;
        for (const auto& [id, callback] : callbacks) {
            if (timings_callbacks_.contains(id) && callback) callback(frames);
        }
    }

    QPointer<QWidget> view_;
    bool in_frame_ = false;
    bool painted_ = false;
    bool offscreen_queued_ = false;
    FrameTiming current_;
    std::vector<NextFrameCallback> next_frame_;
    std::map<int, FrameTimingsCallback> timings_callbacks_;
    int next_timings_id_ = 1;
    std::vector<FrameTiming> batch_;
};

class Engine::Impl final : public AppHost {
public:
    explicit Impl(const Project& project) : project_(project), view_(new QWidget()) {
        view_->setObjectName("toolkit-engine-view");
        auto* layout = new QVBoxLayout(view_);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        monitor_ = std::make_unique<FrameMonitor>(view_);
    }

    ~Impl() {
        // The app's widgets go first: they may hold channels on the messenger.
        delete view_.data();
        monitor_.reset();
        registrars_.clear();
    }

    const std::vector<std::string>& arguments() const override { return project_.arguments; }
    BinaryMessenger& messenger() override { return hub_.app(); }
    TextureRegistrar& texture_registrar() override { return textures_; }
    QWidget* root_parent() override { return view_; }
    void set_root_view(QWidget* root) override {
        if (root == nullptr || !view_) return;
        view_->layout()->addWidget(root);
    }
    void add_next_frame_callback(NextFrameCallback callback) override {
        monitor_->add_next_frame_callback(std::move(callback));
    }
    int add_frame_timings_callback(FrameTimingsCallback callback) override {
        return monitor_->add_timings_callback(std::move(callback));
    }
    void remove_frame_timings_callback(int id) override { monitor_->remove_timings_callback(id); }

    const Project& project_;
    MessengerHub hub_;
    RasterTextureRegistrar textures_;
    QPointer<QWidget> view_;
    std::unique_ptr<FrameMonitor> monitor_;
    std::map<std::string, std::unique_ptr<PluginRegistrar>, std::less<>> registrars_;
    bool running_ = false;
};

Engine::Engine(Project project) : project_(std::move(project)) {
    if (qobject_cast<QApplication*>(QCoreApplication::instance()) == nullptr) {
        throw std::logic_error("The engine needs a QApplication");
    }
    impl_ = std::make_unique<Impl>(project_);
}

Engine::~Engine() = default;

void Engine::run() {
    if (impl_->running_) throw std::logic_error("The app already runs");
    const std::string path = project_.app_library().string();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = dlerror();
        throw std::runtime_error("Cannot load app library " + path + ": " + (reason ? reason : "unknown error"));
    }
    auto entry = reinterpret_cast<AppEntryPoint>(dlsym(library, kAppEntryPointName));
    if (entry == nullptr) {
        dlclose(library);
        throw std::runtime_error("App library " + path + " has no entry point " + kAppEntryPointName);
    }
    run(entry);
}

void Engine::run(AppEntryPoint entry) {
    if (impl_->running_) throw std::logic_error("The app already runs");
    impl_->running_ = true;
    entry(impl_.get());
}

QWidget* Engine::view() const { return impl_->view_; }
BinaryMessenger& Engine::messenger() { return impl_->hub_.runner(); }
TextureRegistrar& Engine::texture_registrar() { return impl_->textures_; }

PluginRegistrar& Engine::plugin_registrar(std::string_view name) {
    auto found = impl_->registrars_.find(name);
    if (found == impl_->registrars_.end()) {
        found = impl_->registrars_
                    .emplace(std::string(name), std::make_unique<PluginRegistrar>(std::string(name), messenger(),
                                                                                  impl_->textures_, impl_->view_))
                    .first;
    }
    return *found->second;
}

void Engine::add_next_frame_callback(NextFrameCallback callback) {
    impl_->monitor_->add_next_frame_callback(std::move(callback));
}

int Engine::add_frame_timings_callback(FrameTimingsCallback callback) {
    return impl_->monitor_->add_timings_callback(std::move(callback));
}

void Engine::remove_frame_timings_callback(int id) { impl_->monitor_->remove_timings_callback(id); }

void Engine::force_redraw() { impl_->monitor_->force_redraw(); }

}  // namespace toolkit
