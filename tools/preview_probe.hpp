#pragma once
// zerav-probe preview: runs the local preview pipeline paced at its frame
// rate for a few seconds and prints its statistics as one JSON object.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/common/text.hpp"
#include "remote/media/local_pipeline.hpp"
#include "remote/media/local_preview_run.hpp"

namespace remote::tools {

inline bool parse_u32(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 9) return false;
    std::uint32_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
    }
    out = v;
    return true;
}

inline std::string fixed3(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.3f", v);
    return buf;
}

// `usage` prints the command lines and returns 2.
inline int preview_probe(int argc, char** argv, int (*usage)()) {
    using remote::media::sample_percentile;
    remote::media::LocalPipelineOptions options;
    std::string backend, source;
    std::uint32_t seconds = 5;
    bool have_width = false;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[++i];
        if (arg == "--backend") {
            backend = value;
        } else if (arg == "--source") {
            source = value;
        } else if (arg == "--width") {
            if (!parse_u32(value, options.width)) return usage();
            have_width = true;
        } else if (arg == "--fps") {
            if (!parse_u32(value, options.fps)) return usage();
        } else if (arg == "--seconds") {
            if (!parse_u32(value, seconds) || seconds == 0 || seconds > 3600) return usage();
        } else {
            return usage();
        }
    }
    if (!have_width) return usage();
    if (backend == "gpu") {
        options.backend = remote::media::kLocalPipelineGpu;
    } else if (backend == "software") {
        options.backend = remote::media::kLocalPipelineSoftware;
    } else {
        throw std::invalid_argument("Unknown media backend");
    }
    if (source != "fixture" && source != "desktop") return usage();
    options.fixture = source == "fixture";
    if (options.width != 1280 && options.width != 1920 && options.width != 2560)
        throw std::invalid_argument("Unsupported preview width");
    options.height = options.width * 9 / 16;
    if (options.fps != 30 && options.fps != 60) throw std::invalid_argument("Unsupported preview FPS");

    remote::media::LocalPipeline pipeline(options);
    const auto run = remote::media::run_local_preview(pipeline, options.fps, std::chrono::seconds(seconds));
    const auto& s = run.stats;
    const double fps = run.elapsed_ms > 0 ? static_cast<double>(s.decoded_frames) * 1000.0 / run.elapsed_ms : 0.0;
    const double cores = run.elapsed_ms > 0 ? run.process_cpu_ms / run.elapsed_ms : 0.0;
    std::string out = "{\n";
    const auto key = [&](const char* name, const std::string& value, bool last = false) {
        out += "  " + remote::json_quote(name) + ": " + value + (last ? "\n" : ",\n");
    };
    const auto num = [](std::uint64_t v) { return std::to_string(v); };
    key("backend", remote::json_quote(backend));
    key("source", remote::json_quote(options.fixture ? "deterministic_color_bars_moving_block" : "x11_primary_desktop"));
    key("adapter", remote::json_quote(s.adapter));
    key("encoder", remote::json_quote(s.encoder));
    key("decoder", remote::json_quote(s.decoder));
    key("source_width", num(s.source_width));
    key("source_height", num(s.source_height));
    key("width", num(s.width));
    key("height", num(s.height));
    key("requested_fps", num(options.fps));
    key("requested_bitrate", num(options.bitrate));
    key("profile", remote::json_quote("H264 Baseline B=0"));
    key("captured_frames", num(s.captured_frames));
    key("encoded_samples", num(s.encoded_samples));
    key("encoded_bytes", num(s.encoded_bytes));
    key("decoded_frames", num(s.decoded_frames));
    key("decoder_gpu_texture_frames", num(s.decoder_texture_frames));
    key("elapsed_ms", fixed3(run.elapsed_ms));
    key("decoded_fps", fixed3(fps));
    key("process_cpu_ms", fixed3(run.process_cpu_ms));
    key("cpu_core_equivalents", fixed3(cores));
    key("successful_capture_call_p95_ms", fixed3(sample_percentile(s.capture_call_ms, 0.95)));
    key("ready_to_shared_texture_p50_ms", fixed3(sample_percentile(s.latency_ms, 0.5)));
    key("ready_to_shared_texture_p95_ms", fixed3(sample_percentile(s.latency_ms, 0.95)), true);
    out += "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace remote::tools
