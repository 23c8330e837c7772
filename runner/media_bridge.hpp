#pragma once
// The preview bridge of the channel "remote.local_media": in preview mode it
// runs the local media pipeline of this PC (desktop capture or a synthetic
// moving picture, conversion, H.264 encoding and decoding) on a worker
// thread, shows every decoded frame in the app through its presentation
// texture, keeps statistics and writes a JSON benchmark report. The app's
// preview screen drives it with "start", "status", "stop" and "close".
//
// Everything but the worker runs on the GUI thread; the worker and the GUI
// thread share only `stats_`, under `stats_mutex_`.

#include <QPointer>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "remote/media/local_pipeline.hpp"
#include "remote/viewer/texture_presenter.hpp"
#include "runner/ui_window.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/encodable_value.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/texture_registrar.hpp"

namespace runner {

inline constexpr const char* kLocalMediaChannel = contract::local_media::kChannel;

// The worker's statistics: the pipeline's own, the steady time and the
// process CPU time since the worker started, whether it runs and its failure.
struct PreviewStats {
    remote::media::LocalPipelineStats pipeline;
    double elapsed_ms = 0;
    double process_cpu_ms = 0;
    bool running = false;
    std::string error;
};

// Where the worker finds its display, and a hold for tests.
struct MediaBridgeEnvironment {
    remote::media::LocalPipelineEnvironment pipeline;
    // Runs on the worker once its pipeline is built, before the first pass,
    // with the worker's stop token (tests hold the worker there). May be empty.
    std::function<void(std::stop_token)> before_first_pass;
};

class MediaBridge final : public runner::WindowBridge {
public:
    // Registers the presentation texture ("UI presentation texture
    // registration failed") and serves "remote.local_media" on `messenger`.
    // "close" asks `main_window` to close; its close protocol then calls
    // close(). The messenger and the registrar must outlive the bridge.
    MediaBridge(toolkit::BinaryMessenger& messenger, toolkit::TextureRegistrar& textures, QWidget* main_window,
                MediaBridgeEnvironment environment = {});
    ~MediaBridge() override;
    MediaBridge(const MediaBridge&) = delete;
    MediaBridge& operator=(const MediaBridge&) = delete;

    // Called once by the window's close protocol: every later call answers
    // "closing"; stops the worker, writes the report (a failure goes to
    // standard error only) and unregisters the texture; `closed` runs once
    // the texture is gone, possibly on another thread.
    void close(std::function<void()> closed) override;
    // Closing without the display: stops the worker and writes the report;
    // the texture stays registered. Nothing once close has run.
    void stop_at_exit() override;

    void handle_method_call(const toolkit::MethodCall& call, toolkit::MethodResult result);

    std::int64_t texture_id() const noexcept { return presenter_.texture_id(); }

private:
    void start(const toolkit::EncodableValue& arguments);
    toolkit::EncodableMap status();
    void stop();
    // Writes the report to `report_path_` (nothing for an empty path).
    // std::runtime_error "Cannot create UI metrics report" or "UI metrics
    // report write failed".
    void write_report();
    void run(std::stop_token stop);
    void store(const PreviewStats& stats);

    remote::viewer::TexturePresenter presenter_;
    toolkit::MethodChannel channel_;
    QPointer<QWidget> main_window_;
    remote::media::LocalPipelineOptions options_;
    std::filesystem::path report_path_;
    toolkit::EncodableMap timings_;  // the argument map of the last "stop"
    std::mutex stats_mutex_;
    PreviewStats stats_;
    MediaBridgeEnvironment environment_;
    bool closing_ = false;
    std::jthread worker_;  // last: stopped and joined before the rest goes
};

// The report's text: one JSON object, one member per line. `timings` gives
// "ui_build_p95_ms" and "ui_raster_p95_ms" where it holds them as doubles.
std::string format_preview_report(const remote::media::LocalPipelineOptions& options, const PreviewStats& stats,
                                  const remote::viewer::PresenterStats& presenter,
                                  const toolkit::EncodableMap& timings);

}  // namespace runner
