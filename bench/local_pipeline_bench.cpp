// Capture-to-texture latency and sustained frame rate of the local preview
// pipeline, paced at its frame rate as the preview worker runs it: both paths
// at 1280x720 and 1920x1080, 30 and 60 fps, with the synthetic picture; then
// the desktop source on a private Xvfb whose screen a painter thread changes
// at the frame rate. Prints p50/p95 of the latency samples, the decoded frame
// rate over the run and the process CPU in cores.
//
//   local_pipeline_bench [SECONDS]   (default 5 per configuration)

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "remote/media/local_pipeline.hpp"
#include "remote/media/local_preview_run.hpp"
#include "remote/media/x11_desktop.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::media;

void report(const char* source, const LocalPipelineOptions& o, const PreviewRunResult& r) {
    const auto& s = r.stats;
    std::printf("%-8s %-8s %4ux%-4u %2u fps  frames=%4llu  fps=%6.2f  p50=%8.3f ms  p95=%8.3f ms  capture_p95=%7.3f ms  "
                "cpu=%.2f cores\n",
                o.backend == kLocalPipelineGpu ? "gpu" : "software", source, o.width, o.height, o.fps,
                static_cast<unsigned long long>(s.decoded_frames),
                r.elapsed_ms > 0 ? static_cast<double>(s.decoded_frames) * 1000.0 / r.elapsed_ms : 0.0,
                sample_percentile(s.latency_ms, 0.5), sample_percentile(s.latency_ms, 0.95),
                sample_percentile(s.capture_call_ms, 0.95), r.elapsed_ms > 0 ? r.process_cpu_ms / r.elapsed_ms : 0.0);
    std::fflush(stdout);
}

LocalPipelineOptions options(std::uint32_t backend, bool fixture, std::uint32_t width, std::uint32_t fps) {
    LocalPipelineOptions o;
    o.backend = backend;
    o.fixture = fixture;
    o.width = width;
    o.height = width * 9 / 16;
    o.fps = fps;
    o.bitrate = 4'000'000;
    return o;
}

// Moves a coloured band across a private screen at `fps` until stopped, so
// that every frame interval has a new picture.
void paint(const std::string& display, std::uint32_t fps, std::stop_token stop) {
    X11Connection x(display);
    const int w = x.screen().width_in_pixels, h = x.screen().height_in_pixels;
    testing::paint_window(x.get(), x.screen(), 0, 0, w, h, 0x102030);
    const xcb_window_t band = testing::paint_window(x.get(), x.screen(), 0, 0, 200, h, 0xe0a040);
    const auto interval = std::chrono::nanoseconds(1'000'000'000LL / fps);
    auto next = std::chrono::steady_clock::now();
    for (std::uint32_t i = 0; !stop.stop_requested(); ++i) {
        const std::uint32_t left = (i * 16) % static_cast<std::uint32_t>(w - 200);
        xcb_configure_window(x.get(), band, XCB_CONFIG_WINDOW_X, &left);
        testing::x11_sync(x.get());
        next += interval;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    if (seconds <= 0) return 2;
    const auto duration = std::chrono::seconds(seconds);
    try {
        for (const std::uint32_t backend : {kLocalPipelineGpu, kLocalPipelineSoftware})
            for (const std::uint32_t width : {1280u, 1920u})
                for (const std::uint32_t fps : {30u, 60u}) {
                    const LocalPipelineOptions o = options(backend, true, width, fps);
                    LocalPipeline pipeline(o);
                    report("fixture", o, run_local_preview(pipeline, fps, duration));
                }
        testing::PrivateXServer server(1920, 1080);
        for (const std::uint32_t backend : {kLocalPipelineGpu, kLocalPipelineSoftware})
            for (const std::uint32_t width : {1280u, 1920u})
                for (const std::uint32_t fps : {30u, 60u}) {
                    const LocalPipelineOptions o = options(backend, false, width, fps);
                    LocalPipeline pipeline(o, {{}, server.display()});
                    std::jthread painter([&](std::stop_token stop) { paint(server.display(), fps, stop); });
                    const PreviewRunResult r = run_local_preview(pipeline, fps, duration);
                    painter.request_stop();
                    painter.join();
                    report("desktop", o, r);
                }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "local_pipeline_bench: %s\n", e.what());
        return 1;
    }
    return 0;
}
