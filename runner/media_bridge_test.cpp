// test-labels: x11
// The preview bridge driven over the toolkit's messenger in-process, as the
// app's preview screen drives it, with the real local pipeline, presenter and
// raster registrar.
#include "runner/media_bridge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QCloseEvent>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "remote/media/x11_test_server.hpp"
#include "testing/temp_folder.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"
#include "toolkit/texture_registrar.hpp"
#include "toolkit/texture_view.hpp"

namespace runner {
namespace {

namespace fs = std::filesystem;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodReply;
using toolkit::ReplyKind;
using toolkit::testing::run_until;

// The keys of the report, in their order, without the two optional UI timings.
const std::vector<std::string> kReportKeys = {"schema_version",
                                              "backend",
                                              "source",
                                              "adapter",
                                              "encoder",
                                              "decoder",
                                              "source_width",
                                              "source_height",
                                              "width",
                                              "height",
                                              "requested_fps",
                                              "requested_bitrate",
                                              "profile",
                                              "captured_frames",
                                              "encoded_samples",
                                              "encoded_bytes",
                                              "decoded_frames",
                                              "decoder_gpu_texture_frames",
                                              "elapsed_ms",
                                              "decoded_fps",
                                              "process_cpu_ms",
                                              "cpu_core_equivalents",
                                              "successful_capture_call_p95_ms",
                                              "capture_scope",
                                              "cpu_scope",
                                              "ready_to_shared_texture_p95_ms",
                                              "latency_scope",
                                              "desktop_pixels_saved",
                                              "renderer",
                                              "published_textures",
                                              "consumed_distinct_textures",
                                              "ready_to_ui_callback_p95_ms",
                                              "presentation_target_fps",
                                              "interpolated_consumed",
                                              "interpolation_skipped",
                                              "pixel_pool_capacity",
                                              "pixel_pool_reused",
                                              "pixel_pool_allocated",
                                              "pixel_pool_busy_misses",
                                              "callback_scope",
                                              "success_scope",
                                              "success",
                                              "error"};

std::vector<std::string> keys_with_timings() {
    std::vector<std::string> keys = kReportKeys;
    const auto at = std::find(keys.begin(), keys.end(), "success_scope");
    keys.insert(at, {"ui_build_p95_ms", "ui_raster_p95_ms"});
    return keys;
}

// The main window's part of the close protocol: a close hands over to the
// bridge, whose completion the window counts.
class Window final : public QWidget {
public:
    void closeEvent(QCloseEvent* event) override {
        event->ignore();
        if (bridge != nullptr && !close_requested) {
            close_requested = true;
            bridge->close([this] { completions += 1; });
        }
    }
    MediaBridge* bridge = nullptr;
    bool close_requested = false;
    std::atomic<int> completions{0};
};

class MediaBridgeTest : public ::testing::Test {
protected:
    QApplication& app_ = toolkit::testing::application();
    test_support::TempFolder temp_;
    toolkit::MessengerHub hub_;
    toolkit::RasterTextureRegistrar registrar_;
    Window window_;
    toolkit::MethodChannel channel_{hub_.app(), kLocalMediaChannel};
    std::unique_ptr<MediaBridge> bridge_;

    void make_bridge(MediaBridgeEnvironment environment = {}) {
        bridge_ = std::make_unique<MediaBridge>(hub_.runner(), registrar_, &window_, std::move(environment));
        window_.bridge = bridge_.get();
    }
    void TearDown() override {
        window_.bridge = nullptr;
        bridge_.reset();
    }

    MethodReply call(const std::string& method, EncodableValue arguments = {}) {
        std::optional<MethodReply> reply;
        channel_.invoke_method(method, std::move(arguments), [&](const MethodReply& r) { reply = r; });
        EXPECT_TRUE(run_until([&] { return reply.has_value(); })) << method;
        return reply.value_or(MethodReply{});
    }
    EncodableMap status() {
        const MethodReply reply = call("status");
        EXPECT_EQ(reply.kind, ReplyKind::success);
        const auto* map = reply.value.get_if<EncodableMap>();
        return map != nullptr ? *map : EncodableMap{};
    }
    static std::int64_t count(const EncodableMap& status, const char* key) {
        return status.at(key).get<std::int64_t>();
    }

    fs::path report_path(const std::string& name) const { return temp_.path() / name; }
    EncodableMap start_arguments(const std::string& backend, bool fixture, const fs::path& report) const {
        return EncodableMap{
            {"backend", backend}, {"width", 1280}, {"fps", 30}, {"fixture", fixture}, {"report", report.string()}};
    }

    // Runs until "status" shows `frames` decoded frames; the counters only
    // rise, and over more than one frame they do rise.
    void run_until_decoded(std::int64_t frames) {
        std::int64_t captured = 0;
        std::int64_t decoded = 0;
        bool rose = false;
        ASSERT_TRUE(run_until([&] {
            const EncodableMap s = status();
            EXPECT_TRUE(s.at("running").get<bool>()) << s.at("error").get<std::string>();
            EXPECT_GE(count(s, "captured"), captured);
            EXPECT_GE(count(s, "decoded"), decoded);
            if (decoded > 0 && count(s, "decoded") > decoded && count(s, "captured") > captured) rose = true;
            captured = count(s, "captured");
            decoded = count(s, "decoded");
            return decoded >= frames || !s.at("running").get<bool>();
        }));
        if (frames > 1) {
            EXPECT_TRUE(rose);
        }
    }

    static nlohmann::ordered_json read_report(const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return nlohmann::ordered_json::parse(text.str());
    }
    static std::vector<std::string> keys_of(const nlohmann::ordered_json& report) {
        std::vector<std::string> keys;
        for (const auto& [key, value] : report.items()) keys.push_back(key);
        return keys;
    }
};

TEST_F(MediaBridgeTest, StartArgumentsAreChecked) {
    make_bridge();
    struct Case {
        const char* name;
        EncodableMap change;
        std::vector<std::string> remove;
        const char* error;
    };
    const Case cases[] = {
        {"width 1366", {{"width", 1366}}, {}, "Unsupported preview width"},
        {"width as a 64-bit value", {{"width", EncodableValue(std::int64_t{1280})}}, {}, "bad variant access"},
        {"fps 25", {{"fps", 25}}, {}, "Unsupported preview FPS"},
        {"upper-case backend", {{"backend", "GPU"}}, {}, "Unknown media backend"},
        {"no fixture", {}, {"fixture"}, "Missing argument: fixture"},
        {"no report", {}, {"report"}, "Missing argument: report"},
        {"presentation at 100 fps", {{"presentationFps", 100}}, {}, "Unsupported presentation target FPS"},
        {"interpolate given as text", {{"interpolate", "yes"}}, {}, "bad variant access"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EncodableMap arguments = start_arguments("gpu", true, report_path("refused.json"));
        for (const auto& [key, value] : c.change) arguments[key] = value;
        for (const std::string& key : c.remove) arguments.erase(key);
        const MethodReply reply = call("start", arguments);
        EXPECT_EQ(reply.kind, ReplyKind::error);
        EXPECT_EQ(reply.code, "local_media");
        EXPECT_EQ(reply.message, std::optional<std::string>(c.error));
        EXPECT_FALSE(status().at("running").get<bool>());
    }
    const MethodReply null_start = call("start");
    EXPECT_EQ(null_start.message, std::optional<std::string>("bad variant access"));
    EXPECT_EQ(call("pause").kind, ReplyKind::not_implemented);
}

TEST_F(MediaBridgeTest, StatusBeforeAnyStartIsIdleAndEmpty) {
    make_bridge();
    const EncodableMap s = status();
    EXPECT_EQ(s, (EncodableMap{{"running", false},
                               {"error", ""},
                               {"captured", EncodableValue(std::int64_t{0})},
                               {"decoded", EncodableValue(std::int64_t{0})},
                               {"consumed", EncodableValue(std::int64_t{0})},
                               {"gpuFrames", EncodableValue(std::int64_t{0})},
                               {"encoder", ""},
                               {"adapter", ""},
                               {"fps", 0.0},
                               {"textureP95Ms", 0.0},
                               {"callbackP95Ms", 0.0},
                               {"cpuCores", 0.0}}));
}

TEST_F(MediaBridgeTest, FixtureRunsShowTheirFramesAndWriteTheReport) {
    struct Case {
        const char* backend;
        EncodableMap timings;
        std::vector<std::string> keys;
        const char* encoder;
    };
    const Case cases[] = {
        {"gpu", {}, kReportKeys, "libx264 H.264 encoder"},
        {"software",
         {{"ui_build_p95_ms", 1.5}, {"ui_raster_p95_ms", 2.0}},
         keys_with_timings(),
         "libx264 software H.264 encoder"},
    };
    make_bridge();
    toolkit::TextureView view(registrar_);
    view.resize(320, 180);
    view.show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.backend);
        const fs::path report = report_path(std::string(c.backend) + ".json");
        const MethodReply started = call("start", start_arguments(c.backend, true, report));
        ASSERT_EQ(started.kind, ReplyKind::success) << started.message.value_or("");
        EXPECT_EQ(started.value.get<std::int64_t>(), bridge_->texture_id());
        view.set_texture(started.value.get<std::int64_t>());

        const MethodReply again = call("start", start_arguments(c.backend, true, report));
        EXPECT_EQ(again.message, std::optional<std::string>("A local session is already running"));

        run_until_decoded(50);
        EXPECT_TRUE(run_until([&] { return view.painted_serial() > 0; }));
        const MethodReply stopped = call("stop", c.timings);
        ASSERT_EQ(stopped.kind, ReplyKind::success) << stopped.message.value_or("");
        const auto& s = stopped.value.get<EncodableMap>();
        EXPECT_FALSE(s.at("running").get<bool>());
        EXPECT_EQ(s.at("error").get<std::string>(), "");
        EXPECT_EQ(s.at("encoder").get<std::string>(), c.encoder);
        EXPECT_GT(s.at("fps").get<double>(), 0.0);

        struct stat info {};
        ASSERT_EQ(::stat(report.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        const nlohmann::ordered_json r = read_report(report);
        EXPECT_EQ(keys_of(r), c.keys);
        EXPECT_EQ(r["backend"], c.backend);
        EXPECT_EQ(r["source"], "deterministic_color_bars_moving_block");
        EXPECT_EQ(r["renderer"], "UI Qt retained RGBA upload");
        EXPECT_EQ(r["encoder"], c.encoder);
        EXPECT_EQ(r["width"], 1280);
        EXPECT_EQ(r["height"], 720);
        EXPECT_EQ(r["decoded_frames"], count(s, "decoded"));
        EXPECT_GE(r["decoded_frames"].get<int>(), 50);
        EXPECT_GT(r["consumed_distinct_textures"].get<int>(), 0);
        EXPECT_EQ(r["success"], true);
        EXPECT_EQ(r["error"], "");
        if (r.contains("ui_build_p95_ms")) {
            EXPECT_EQ(r["ui_build_p95_ms"], 1.5);
            EXPECT_EQ(r["ui_raster_p95_ms"], 2.0);
        }
    }
}

TEST_F(MediaBridgeTest, ReportsAreWrittenInFixedDecimalsWithTheirTexts) {
    remote::media::LocalPipelineOptions options;
    options.fixture = false;
    PreviewStats stats;
    stats.pipeline.adapter = "CPU \"main\"";
    stats.pipeline.decoded_frames = 3;
    stats.pipeline.latency_ms = {4.0, 1.25, 2.0};
    stats.elapsed_ms = 200.0;
    stats.process_cpu_ms = 50.0;
    remote::viewer::PresenterStats presenter;
    presenter.consumed = 2;
    presenter.error = "presentation failed";
    // Timings given as anything but doubles are left out.
    const std::string text = format_preview_report(options, stats, presenter,
                                                   EncodableMap{{"ui_build_p95_ms", 2}, {"ui_raster_p95_ms", 0.25}});
    for (const char* line :
         {"{\n  \"schema_version\": 2,\n", "  \"source\": \"x11_primary_desktop\",\n",
          "  \"adapter\": \"CPU \\\"main\\\"\",\n", "  \"decoded_fps\": 15.000,\n",
          "  \"cpu_core_equivalents\": 0.250,\n", "  \"ready_to_shared_texture_p95_ms\": 4.000,\n",
          "  \"ui_raster_p95_ms\": 0.250,\n", "  \"success\": false,\n", "  \"error\": \"presentation failed\"\n}\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("ui_build_p95_ms"), std::string::npos);
}

TEST_F(MediaBridgeTest, AStopWithoutAMapAndAnEmptyReportPathWriteNothing) {
    make_bridge();
    // "stop" with null stops the worker, then fails before the report.
    const fs::path report = report_path("null-stop.json");
    ASSERT_EQ(call("start", start_arguments("software", true, report)).kind, ReplyKind::success);
    run_until_decoded(1);
    const MethodReply null_stop = call("stop");
    EXPECT_EQ(null_stop.kind, ReplyKind::error);
    EXPECT_EQ(null_stop.message, std::optional<std::string>("bad variant access"));
    EXPECT_FALSE(status().at("running").get<bool>());
    EXPECT_FALSE(fs::exists(report));

    // An empty report path: "stop" answers and no file appears.
    ASSERT_EQ(call("start", start_arguments("software", true, "")).kind, ReplyKind::success);
    run_until_decoded(1);
    const MethodReply stopped = call("stop", EncodableMap{});
    EXPECT_EQ(stopped.kind, ReplyKind::success);
    EXPECT_TRUE(fs::is_empty(temp_.path()));

    // A report that cannot be created fails "stop" with its text.
    ASSERT_EQ(call("start", start_arguments("software", true, temp_.path() / "missing" / "r.json")).kind,
              ReplyKind::success);
    const MethodReply refused = call("stop", EncodableMap{});
    EXPECT_EQ(refused.message, std::optional<std::string>("Cannot create UI metrics report"));
}

TEST_F(MediaBridgeTest, ADesktopRunWithoutAnyFrameFails) {
    remote::media::testing::PrivateXServer server(1280, 720);
    MediaBridgeEnvironment environment;
    environment.pipeline.x_display = server.display();
    // The worker waits before its first pass until it is told to stop.
    environment.before_first_pass = [](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        wake.wait(lock, stop, [] { return false; });
    };
    make_bridge(std::move(environment));
    for (const char* backend : {"gpu", "software"}) {
        SCOPED_TRACE(backend);
        const fs::path report = report_path(std::string("desktop-") + backend + ".json");
        ASSERT_EQ(call("start", start_arguments(backend, false, report)).kind, ReplyKind::success);
        const MethodReply stopped = call("stop", EncodableMap{});
        ASSERT_EQ(stopped.kind, ReplyKind::success);
        EXPECT_EQ(stopped.value.get<EncodableMap>().at("error").get<std::string>(),
                  "No frame completed the media pipeline");
        const nlohmann::ordered_json r = read_report(report);
        EXPECT_EQ(r["source"], "x11_primary_desktop");
        EXPECT_EQ(r["source_width"], 1280);
        EXPECT_EQ(r["decoded_frames"], 0);
        EXPECT_EQ(r["success"], false);
        EXPECT_EQ(r["error"], "No frame completed the media pipeline");
    }
}

TEST_F(MediaBridgeTest, CloseStopsTheRunWritesTheReportAndAnswersClosingAfter) {
    make_bridge();
    const fs::path report = report_path("closed.json");
    ASSERT_EQ(call("start", start_arguments("software", true, report)).kind, ReplyKind::success);
    run_until_decoded(1);
    const MethodReply closed = call("close");
    EXPECT_EQ(closed.kind, ReplyKind::success);
    EXPECT_TRUE(closed.value.is_null());
    ASSERT_TRUE(run_until([&] { return window_.completions.load() > 0; }));
    toolkit::testing::drain_events();
    EXPECT_EQ(window_.completions.load(), 1);
    EXPECT_EQ(bridge_->texture_id(), -1);

    const MethodReply after = call("status");
    EXPECT_EQ(after.kind, ReplyKind::error);
    EXPECT_EQ(after.code, "closing");
    EXPECT_EQ(after.message, std::optional<std::string>("The viewer is closing"));
    // The run ended with the close and its report is on disk.
    const nlohmann::ordered_json r = read_report(report);
    EXPECT_EQ(r["success"], true) << r.dump();
    EXPECT_GT(r["decoded_frames"].get<int>(), 0);
}

}  // namespace
}  // namespace runner
