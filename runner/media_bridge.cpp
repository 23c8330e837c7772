#include "runner/media_bridge.hpp"

#include <QMetaObject>

#include <array>
#include <charconv>
#include <cstdio>
#include <span>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "remote/common/text.hpp"
#include "remote/identity/profile_file.hpp"
#include "remote/media/local_preview_run.hpp"
#include "runner/channel_arguments.hpp"
#include "toolkit/channel_contract.hpp"

namespace runner {
namespace {

using toolkit::EncodableMap;
using toolkit::EncodableValue;

constexpr std::string_view kMissingArgumentText = "Missing argument: ";
constexpr std::string_view kCreateReportText = "Cannot create UI metrics report";
constexpr std::string_view kWriteReportText = "UI metrics report write failed";

double per_elapsed(double value, double elapsed_ms) { return elapsed_ms > 0 ? value / elapsed_ms : 0.0; }

std::string combined_error(const PreviewStats& stats, const remote::viewer::PresenterStats& presenter) {
    return stats.error.empty() ? presenter.error : stats.error;
}

// One JSON object, one member per line with a two-space indent, LF line
// ends. Numbers never depend on the process locale (the toolkit sets it from
// the environment).
class ReportObject {
public:
    void text(std::string_view key, std::string_view value) { member(key, remote::json_quote(value)); }
    void integer(std::string_view key, std::uint64_t value) { member(key, std::to_string(value)); }
    void boolean(std::string_view key, bool value) { member(key, value ? "true" : "false"); }
    // Fixed notation with three decimals.
    void number(std::string_view key, double value) {
        std::array<char, 64> digits{};
        const auto [end, ec] =
            std::to_chars(digits.data(), digits.data() + digits.size(), value, std::chars_format::fixed, 3);
        if (ec != std::errc()) throw std::runtime_error(std::string(kWriteReportText));
        member(key, std::string_view(digits.data(), static_cast<std::size_t>(end - digits.data())));
    }
    std::string finish() { return std::move(text_) + "\n}\n"; }

private:
    void member(std::string_view key, std::string_view value) {
        text_ += text_.size() == 1 ? "\n  " : ",\n  ";
        text_ += remote::json_quote(key);
        text_ += ": ";
        text_ += value;
    }
    std::string text_ = "{";
};

}  // namespace

MediaBridge::MediaBridge(toolkit::BinaryMessenger& messenger, toolkit::TextureRegistrar& textures, QWidget* main_window,
                         MediaBridgeEnvironment environment)
    : presenter_(textures),
      channel_(messenger, kLocalMediaChannel),
      main_window_(main_window),
      environment_(std::move(environment)) {
    channel_.set_method_call_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
        handle_method_call(call, std::move(result));
    });
}

MediaBridge::~MediaBridge() {
    channel_.set_method_call_handler({});
    stop();
}

void MediaBridge::handle_method_call(const toolkit::MethodCall& call, toolkit::MethodResult result) {
    if (closing_) {
        result.error("closing", std::string("The viewer is closing"));
        return;
    }
    try {
        if (call.method == contract::local_media::method::kStart) {
            start(call.arguments);
            result.success(EncodableValue(std::int64_t{presenter_.texture_id()}));
        } else if (call.method == contract::local_media::method::kStatus) {
            result.success(status());
        } else if (call.method == contract::local_media::method::kStop) {
            stop();
            // The codec has no call without an argument value: null is the
            // wrong kind, after the worker was stopped and before any report.
            timings_ = call.arguments.get<EncodableMap>();
            write_report();
            result.success(status());
        } else if (call.method == contract::local_media::method::kClose) {
            result.success();
            if (QWidget* window = main_window_.data())
                QMetaObject::invokeMethod(
                    window, [window] { window->close(); }, Qt::QueuedConnection);
        } else {
            result.not_implemented();
        }
    } catch (const std::exception& e) {
        result.error("local_media", std::string(e.what()));
    }
}

void MediaBridge::start(const EncodableValue& arguments) {
    const ChannelArguments args(arguments, kMissingArgumentText);
    {
        std::lock_guard lock(stats_mutex_);
        if (stats_.running) throw std::runtime_error("A local session is already running");
    }
    if (worker_.joinable()) worker_.join();

    remote::media::LocalPipelineOptions options;
    const std::string& backend = args.text(contract::local_media::key::kBackend);
    if (backend == "gpu") {
        options.backend = remote::media::kLocalPipelineGpu;
    } else if (backend == "software") {
        options.backend = remote::media::kLocalPipelineSoftware;
    } else {
        throw std::invalid_argument("Unknown media backend");
    }
    options.bitrate = 4'000'000;
    const std::int32_t width = args.int32(contract::local_media::key::kWidth);
    if (width != 1280 && width != 1920 && width != 2560) throw std::invalid_argument("Unsupported preview width");
    options.width = static_cast<std::uint32_t>(width);
    options.height = options.width * 9 / 16;
    const std::int32_t fps = args.optional_int32(contract::local_media::key::kFps).value_or(30);
    if (fps != 30 && fps != 60) throw std::invalid_argument("Unsupported preview FPS");
    options.fps = static_cast<std::uint32_t>(fps);
    options.fixture = args.boolean(contract::local_media::key::kFixture);
    const std::string& report = args.text(contract::local_media::key::kReport);

    options_ = options;
    report_path_ = std::filesystem::path(report);
    timings_.clear();
    presenter_.reset("");
    const bool interpolate = args.optional_boolean(contract::local_media::key::kInterpolate).value_or(false);
    const std::int32_t presentation_fps =
        args.optional_int32(contract::local_media::key::kPresentationFps).value_or(60);
    presenter_.configure(interpolate, static_cast<std::uint32_t>(presentation_fps));
    {
        std::lock_guard lock(stats_mutex_);
        stats_ = PreviewStats{};
        stats_.running = true;
    }
    worker_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

EncodableMap MediaBridge::status() {
    PreviewStats s;
    {
        std::lock_guard lock(stats_mutex_);
        s = stats_;
    }
    const remote::viewer::PresenterStats p = presenter_.stats();
    const remote::media::LocalPipelineStats& pipeline = s.pipeline;
    return EncodableMap{
        {contract::local_media::key::kRunning, s.running},
        {contract::local_media::key::kError, combined_error(s, p)},
        {contract::local_media::key::kCaptured, EncodableValue(static_cast<std::int64_t>(pipeline.captured_frames))},
        {contract::local_media::key::kDecoded, EncodableValue(static_cast<std::int64_t>(pipeline.decoded_frames))},
        {contract::local_media::key::kConsumed, EncodableValue(static_cast<std::int64_t>(p.consumed))},
        {contract::local_media::key::kGpuFrames,
         EncodableValue(static_cast<std::int64_t>(pipeline.decoder_texture_frames))},
        {contract::local_media::key::kEncoder, pipeline.encoder},
        {contract::local_media::key::kAdapter, pipeline.adapter},
        {contract::local_media::key::kFps,
         per_elapsed(static_cast<double>(pipeline.decoded_frames) * 1000.0, s.elapsed_ms)},
        {contract::local_media::key::kTextureP95Ms, remote::media::sample_percentile(pipeline.latency_ms, 0.95)},
        {contract::local_media::key::kCallbackP95Ms, p.callback_latency_ms.percentile95()},
        {contract::local_media::key::kCpuCores, per_elapsed(s.process_cpu_ms, s.elapsed_ms)},
    };
}

void MediaBridge::stop() {
    if (!worker_.joinable()) return;
    worker_.request_stop();
    worker_.join();
}

void MediaBridge::close(std::function<void()> closed) {
    closing_ = true;
    stop();
    try {
        write_report();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
    presenter_.unregister(std::move(closed));
}

void MediaBridge::stop_at_exit() {
    if (closing_) return;
    closing_ = true;
    stop();
    try {
        write_report();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

void MediaBridge::write_report() {
    if (report_path_.empty()) return;
    PreviewStats s;
    {
        std::lock_guard lock(stats_mutex_);
        s = stats_;
    }
    remote::identity::write_report_atomically(report_path_,
                                              format_preview_report(options_, s, presenter_.stats(), timings_),
                                              kCreateReportText, kWriteReportText);
}

void MediaBridge::run(std::stop_token stop) {
    std::string error;
    try {
        remote::media::LocalPipeline pipeline(options_, environment_.pipeline);
        if (environment_.before_first_pass) environment_.before_first_pass(stop);
        remote::media::PreviewPacing pacing;
        pacing.stop = [&stop](std::chrono::nanoseconds) { return stop.stop_requested(); };
        pacing.progress = [this](const remote::media::PreviewRunResult& progress) {
            std::lock_guard lock(stats_mutex_);
            stats_.pipeline = progress.stats;
            stats_.elapsed_ms = progress.elapsed_ms;
            stats_.process_cpu_ms = progress.process_cpu_ms;
        };
        remote::media::run_paced_preview(pipeline, options_.fps, pacing, [this](remote::media::TimedFrame frame) {
            presenter_.submit(std::move(frame.frame), frame.capture_time);
        });
    } catch (const std::exception& e) {
        error = e.what();
    }
    std::lock_guard lock(stats_mutex_);
    stats_.error = std::move(error);
    stats_.running = false;
}

std::string format_preview_report(const remote::media::LocalPipelineOptions& options, const PreviewStats& stats,
                                  const remote::viewer::PresenterStats& presenter,
                                  const toolkit::EncodableMap& timings) {
    using remote::media::sample_percentile;
    const remote::media::LocalPipelineStats& s = stats.pipeline;
    const std::string error = combined_error(stats, presenter);
    ReportObject r;
    r.integer("schema_version", 2);
    r.text("backend", options.backend == remote::media::kLocalPipelineGpu ? "gpu" : "software");
    r.text("source", options.fixture ? "deterministic_color_bars_moving_block" : "x11_primary_desktop");
    r.text("adapter", s.adapter);
    r.text("encoder", s.encoder);
    r.text("decoder", s.decoder);
    r.integer("source_width", s.source_width);
    r.integer("source_height", s.source_height);
    r.integer("width", s.width);
    r.integer("height", s.height);
    r.integer("requested_fps", options.fps);
    r.integer("requested_bitrate", options.bitrate);
    r.text("profile", "H264 Baseline B=0");
    r.integer("captured_frames", s.captured_frames);
    r.integer("encoded_samples", s.encoded_samples);
    r.integer("encoded_bytes", s.encoded_bytes);
    r.integer("decoded_frames", s.decoded_frames);
    r.integer("decoder_gpu_texture_frames", s.decoder_texture_frames);
    r.number("elapsed_ms", stats.elapsed_ms);
    r.number("decoded_fps", per_elapsed(static_cast<double>(s.decoded_frames) * 1000.0, stats.elapsed_ms));
    r.number("process_cpu_ms", stats.process_cpu_ms);
    r.number("cpu_core_equivalents", per_elapsed(stats.process_cpu_ms, stats.elapsed_ms));
    r.number("successful_capture_call_p95_ms", sample_percentile(s.capture_call_ms, 0.95));
    r.text("capture_scope", "Calls returning a new desktop frame only; timeout calls excluded; fixture uses zero");
    r.text("cpu_scope",
           "Whole process CPU time during the measured run, including fixture generation and renderer when present");
    r.number("ready_to_shared_texture_p95_ms", sample_percentile(s.latency_ms, 0.95));
    r.text("latency_scope",
           "Capture return or prepared fixture to completed shared BGRA GPU texture; excludes UI and physical display");
    r.boolean("desktop_pixels_saved", false);
    r.text("renderer", "UI Qt retained RGBA upload");
    r.integer("published_textures", presenter.published);
    r.integer("consumed_distinct_textures", presenter.consumed);
    r.number("ready_to_ui_callback_p95_ms", presenter.callback_latency_ms.percentile95());
    r.integer("presentation_target_fps", presenter.target_fps);
    r.integer("interpolated_consumed", presenter.interpolated_consumed);
    r.integer("interpolation_skipped", presenter.interpolation_skipped);
    r.integer("pixel_pool_capacity", presenter.pixel_pool_capacity);
    r.integer("pixel_pool_reused", presenter.pixel_pool_reused);
    r.integer("pixel_pool_allocated", presenter.pixel_pool_allocated);
    r.integer("pixel_pool_busy_misses", presenter.pixel_pool_busy_misses);
    r.text("callback_scope", "UI requested prepared pixels; not physical display presentation");
    for (const char* key : {contract::local_media::key::kUiBuildP95Ms, contract::local_media::key::kUiRasterP95Ms}) {
        const EncodableValue* value = timings.find_value(key);
        if (value != nullptr && value->is<double>()) r.number(key, value->get<double>());
    }
    r.text("success_scope",
           "Media processing and UI texture requests only; visible output requires separate UI verification");
    r.boolean("success", error.empty() && s.decoded_frames > 0 && presenter.consumed > 0);
    r.text("error", error);
    return r.finish();
}

}  // namespace runner
