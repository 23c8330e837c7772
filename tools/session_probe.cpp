#include "tools/session_probe.hpp"

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote/common/runner_services.hpp"
#include "remote/common/text.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/peer/webrtc_transport.hpp"
#include "remote/viewer/texture_presenter.hpp"
#include "runner/viewer_input_adapter.hpp"
#include "toolkit/texture_registrar.hpp"
#include "toolkit/texture_view.hpp"

#include <QApplication>
#include <QScreen>
#include <QTimer>

namespace remote::tools {

const char kSessionUsage[] =
    "       zerav-probe host --bind ADDR --profile DIR [--port P] [--discovery-port D] [--timeout S]\n"
    "                        [--corrupt-fingerprint] [--approve view|control|reject|wait]\n"
    "                        [--hotkey registered|unregistered] [--grant-control]\n"
    "                        [--width 1280|1920|2560] [--fps 30|60] [--metrics FILE] [--seconds S]\n"
    "                        [--clipboard] [--permissions MASK] [--audio-endpoint SINK]\n"
    "                        [--frame-times] [--prepared]\n"
    "       zerav-probe viewer --bind ADDR --profile DIR --code CODE [--host ADDR] [--port P]\n"
    "                          [--discovery-port D] [--timeout S] [--corrupt-fingerprint] [--hold]\n"
    "                          [--request-control] [--keep-control] [--window] [--fullscreen]\n"
    "                          [--metrics FILE] [--seconds S] [--audio-endpoint SINK] [--frame-times]\n";

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;

// SIGINT and SIGTERM: held back in every thread of a session probe from its
// start (the threads it makes inherit that), so that they stay pending until
// the session loop takes one and stops the session as --seconds does.
sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}
void hold_stop_signals() {
    const sigset_t set = stop_signal_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}
// Whether a stop signal came since the last look (taking it).
bool stop_signalled() {
    const sigset_t set = stop_signal_set();
    const timespec now{0, 0};
    return sigtimedwait(&set, nullptr, &now) > 0;
}

constexpr std::uint16_t kDefaultSignalingPort = 48674;
constexpr std::uint16_t kDefaultDiscoveryPort = 48675;

enum class Approval { view, control, reject, wait };

struct Args {
    std::string bind, profile, code, host;
    std::uint16_t port = kDefaultSignalingPort;
    std::uint16_t discovery_port = kDefaultDiscoveryPort;
    int timeout_seconds = 30;
    bool corrupt_fingerprint = false;
    bool hold = false;  // viewer: keep the active session until it ends or the time is up
    Approval approval = Approval::view;
    std::optional<bool> hotkey;    // host: the emergency-stop hotkey reported as registered or not
    bool grant_control = false;    // host: grants each control request
    bool request_control = false;  // viewer: requests control once active
    bool keep_control = false;     // viewer: requests control again whenever the host ended it
    int width = 0, fps = 0;        // host: video width and rate (0: the engine's defaults)
    int seconds = 0;               // stops the session this long after it became active (0: no limit)
    bool window = false;           // viewer: shows the video in a window
    bool fullscreen = false;       // viewer: the window covers the screen
    bool frame_times = false;      // the stats line also carries each timed frame's begin and end
    bool prepared = false;         // host: GStreamer and the DTLS certificate are made before it listens
    std::string metrics;           // the session's metrics report
    bool clipboard = false;        // host: the approval allows the clipboard
    int permissions = 0;           // host: the approval's permission mask
    std::string audio_endpoint;    // host: the sink whose sound is shared; viewer: the sink it plays to
};

bool parse_number(std::string_view text, int low, int high, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
    out = value;
    return true;
}

bool parse_args(int argc, char** argv, bool viewer, Args& args) {
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--corrupt-fingerprint") {
            args.corrupt_fingerprint = true;
            continue;
        }
        if (viewer && arg == "--hold") {
            args.hold = true;
            continue;
        }
        if (!viewer && arg == "--grant-control") {
            args.grant_control = true;
            continue;
        }
        if (viewer && arg == "--request-control") {
            args.request_control = true;
            continue;
        }
        if (viewer && arg == "--keep-control") {
            args.keep_control = true;
            continue;
        }
        if (!viewer && arg == "--clipboard") {
            args.clipboard = true;
            continue;
        }
        if (viewer && arg == "--window") {
            args.window = true;
            continue;
        }
        if (viewer && arg == "--fullscreen") {
            args.window = args.fullscreen = true;
            continue;
        }
        if (arg == "--frame-times") {
            args.frame_times = true;
            continue;
        }
        if (!viewer && arg == "--prepared") {
            args.prepared = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const std::string_view value = argv[++i];
        int number = 0;
        if (arg == "--bind") {
            args.bind = value;
        } else if (arg == "--profile") {
            args.profile = value;
        } else if (viewer && arg == "--code") {
            args.code = value;
        } else if (viewer && arg == "--host") {
            args.host = value;
        } else if (arg == "--port" && parse_number(value, 1, 65535, number)) {
            args.port = static_cast<std::uint16_t>(number);
        } else if (arg == "--discovery-port" && parse_number(value, 1, 65535, number)) {
            args.discovery_port = static_cast<std::uint16_t>(number);
        } else if (arg == "--timeout" && parse_number(value, 1, 3600, number)) {
            args.timeout_seconds = number;
        } else if (!viewer && arg == "--approve" &&
                   (value == "view" || value == "control" || value == "reject" || value == "wait")) {
            args.approval = value == "view"      ? Approval::view
                            : value == "control" ? Approval::control
                            : value == "reject"  ? Approval::reject
                                                 : Approval::wait;
        } else if (!viewer && arg == "--width" && (value == "1280" || value == "1920" || value == "2560")) {
            parse_number(value, 1280, 2560, args.width);
        } else if (!viewer && arg == "--fps" && (value == "30" || value == "60")) {
            parse_number(value, 30, 60, args.fps);
        } else if (arg == "--seconds" && parse_number(value, 1, 3600, number)) {
            args.seconds = number;
        } else if (!viewer && arg == "--permissions" && parse_number(value, 0, 0xFFFF, number)) {
            args.permissions = number;
        } else if (arg == "--audio-endpoint") {
            args.audio_endpoint = value;
        } else if (arg == "--metrics") {
            args.metrics = value;
        } else if (!viewer && arg == "--hotkey" && (value == "registered" || value == "unregistered")) {
            args.hotkey = value == "registered";
        } else {
            return false;
        }
    }
    return !args.bind.empty() && !args.profile.empty() && (!viewer || !args.code.empty());
}

int usage() {
    // The first line's indentation makes room for "usage: ".
    std::fprintf(stderr, "usage: %s", kSessionUsage + 7);
    return 2;
}

std::int64_t steady_ns(SteadyTime t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// One JSON object per line on standard output, each with the steady time
// (CLOCK_MONOTONIC, ns) at which it was written.
class Printer {
public:
    explicit Printer(std::string role) : role_(std::move(role)) {}
    // `fields` is empty or a run of ,"key":value pairs.
    void phase(std::string_view name, const std::string& fields = {}) const {
        const std::string line = "{\"role\":" + json_quote(role_) + ",\"phase\":" + json_quote(name) + fields +
                                 ",\"steadyNs\":" + std::to_string(steady_ns(std::chrono::steady_clock::now())) + "}\n";
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fflush(stdout);
    }

private:
    std::string role_;
};

std::string field(std::string_view key, std::string_view text) {
    return "," + json_quote(key) + ":" + json_quote(text);
}
std::string flag(std::string_view key, bool value) { return "," + json_quote(key) + (value ? ":true" : ":false"); }
std::string field(std::string_view key, std::uint64_t value) {
    return "," + json_quote(key) + ":" + std::to_string(value);
}
std::string field(std::string_view key, std::uint32_t value) { return field(key, std::uint64_t{value}); }
std::string field(std::string_view key, int value) { return "," + json_quote(key) + ":" + std::to_string(value); }

// The stages of the video's way that this side times, in milliseconds. The
// stats line carries each stage's p50 and p95 over the samples since the
// line before.
enum Stage : std::size_t { kHostCaptureToSent, kViewerReceivedToSink, kViewerSinkToPainted, kStageCount };
constexpr std::array<std::string_view, kStageCount> kStageNames = {"hostCaptureToSent", "viewerReceivedToSink",
                                                                   "viewerSinkToPainted"};

class StageTimes {
public:
    // With `keep_times`, each sample's begin and end are kept for the stats
    // line too.
    explicit StageTimes(bool keep_times = false) : keep_times_(keep_times) {}

    // Any thread.
    void add(Stage stage, SteadyTime begin, SteadyTime end) {
        std::lock_guard lock(mutex_);
        samples_[stage].push_back(std::chrono::duration<double, std::milli>(end - begin).count());
        if (keep_times_) times_[stage].push_back({steady_ns(begin), steady_ns(end)});
    }

    // ,"stageMs":{"name":{"p50":..,"p95":..,"n":..},...} for the stages with
    // samples since the last call (nothing when none has), and with kept
    // times ,"stageTimesNs":{"name":[[begin,end],...],...}; starts anew.
    std::string take_fields() {
        std::array<std::vector<double>, kStageCount> taken;
        std::array<std::vector<std::array<std::int64_t, 2>>, kStageCount> times;
        {
            std::lock_guard lock(mutex_);
            taken.swap(samples_);
            times.swap(times_);
        }
        std::string kept;
        for (std::size_t i = 0; i < kStageCount; ++i) {
            if (times[i].empty()) continue;
            std::string list;
            for (const auto& [begin, end] : times[i])
                list += (list.empty() ? "[" : ",[") + std::to_string(begin) + "," + std::to_string(end) + "]";
            kept += (kept.empty() ? "" : ",") + json_quote(kStageNames[i]) + ":[" + list + "]";
        }
        if (!kept.empty()) kept = ",\"stageTimesNs\":{" + kept + "}";
        std::string out;
        for (std::size_t i = 0; i < kStageCount; ++i) {
            std::vector<double>& v = taken[i];
            if (v.empty()) continue;
            std::sort(v.begin(), v.end());
            const auto at = [&v](double p) {
                return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
            };
            char text[96];
            std::snprintf(text, sizeof text, "{\"p50\":%.3f,\"p95\":%.3f,\"n\":%zu}", at(0.5), at(0.95), v.size());
            out += (out.empty() ? "" : ",") + json_quote(kStageNames[i]) + ":" + text;
        }
        return (out.empty() ? out : ",\"stageMs\":{" + out + "}") + kept;
    }

private:
    const bool keep_times_;
    std::mutex mutex_;
    std::array<std::vector<double>, kStageCount> samples_;
    std::array<std::vector<std::array<std::int64_t, 2>>, kStageCount> times_;
};

// Flips one digit of every SHA-256 fingerprint line alike, keeping the
// description well formed and its fingerprints in agreement.
std::string corrupt_fingerprint(std::string sdp) {
    const std::string marker = "a=fingerprint:sha-256 ";
    std::size_t at = sdp.find(marker);
    if (at == std::string::npos) throw std::runtime_error("No SHA-256 fingerprint to corrupt");
    for (; at != std::string::npos; at = sdp.find(marker, at + 1)) {
        char& digit = sdp[at + marker.size()];
        digit = digit == '0' ? '1' : '0';
    }
    return sdp;
}

// The session engine running one session, its status printed as it changes.
class EngineRun {
public:
    using StatusHook = std::function<void(const engine::SessionStatus&)>;

    // `sink` receives the decoded NV12 frames, as the session bridge does (none:
    // they are dropped).
    EngineRun(const Printer& out, const Args& args, DecodedFrameSink sink = {})
        : out_(out),
          args_(args),
          engine_(
              sink ? std::move(sink) : DecodedFrameSink([](media::GpuFrame, std::chrono::steady_clock::time_point) {}),
              engine::kFrameOptionDecoded, platform(args, stages_)) {}

    // Starts the session and follows it until it ends or the time is up.
    // Returns the exit code.
    int run(engine::SessionOptions options, StatusHook on_status) {
        start(std::move(options), std::move(on_status));
        while (!step()) std::this_thread::sleep_for(5ms);
        return finish();
    }

    // The same driven by the caller: start, then step until it returns true,
    // then finish for the exit code.
    void start(engine::SessionOptions options, StatusHook on_status) {
        host_ = options.host;
        on_status_ = std::move(on_status);
        options.auto_confirm = true;
        if (!args_.metrics.empty()) options.metrics_path = args_.metrics;
        if (args_.width != 0) options.width = static_cast<std::uint32_t>(args_.width);
        if (args_.fps != 0) options.fps = static_cast<std::uint32_t>(args_.fps);
        if (!args_.audio_endpoint.empty())
            (options.host ? options.audio_capture_endpoint : options.audio_playback_endpoint) = args_.audio_endpoint;
        engine_.start(std::move(options));
        deadline_ = std::chrono::steady_clock::now() + std::chrono::seconds(args_.timeout_seconds);
        next_stats_ = std::chrono::steady_clock::now() + 1s;
    }

    // One look at the session; true once it is over.
    bool step() {
        const bool host = host_;
        engine::SessionStatus& s = last_;
        bool& timed_out = timed_out_;
        {
            s = engine_.snapshot();
            report(s);
            on_status_(s);
            const auto now = std::chrono::steady_clock::now();
            if (s.phase == engine::phase::kActive && !active_since_) {
                active_since_ = now;
                // The time limit runs from here when the session has a length.
                if (args_.seconds > 0) deadline_ = now + std::chrono::seconds(args_.seconds + args_.timeout_seconds);
            }
            if (now >= next_stats_) {
                next_stats_ = now + 1s;
                stats(s);
            }
            const bool time_up =
                args_.seconds > 0 && active_since_ && now >= *active_since_ + std::chrono::seconds(args_.seconds);
            if ((time_up || stop_signalled()) && !stopping_) {
                stopping_ = true;
                engine_.stop();
                return false;
            }
            if (host && s.can_approve && !decided_) decide(s);
            if (host && args_.hotkey && !hotkey_reported_ && s.device_signature_verified && !s.request_id.empty()) {
                hotkey_reported_ = true;
                engine_.report_hotkey(s.request_id, *args_.hotkey);
            }
            if (host && args_.grant_control && s.can_grant_control && s.control_generation != granted_) {
                granted_ = s.control_generation;
                engine_.respond(engine::kCommandGrantInput, s.control_generation);
            }
            if (!host && args_.request_control && s.phase == engine::phase::kActive && !requested_) {
                requested_ = true;
                engine_.respond(engine::kCommandRequestInput, 0);
            }
            // As a user would when the host ended control (its input check
            // heard nothing of the viewer for 1.5 s), the viewer asks again.
            if (!host && args_.keep_control && s.phase == engine::phase::kActive) {
                if (s.control_phase == "enabled") {
                    had_control_ = true;
                } else if (had_control_ && s.control_phase == "off") {
                    had_control_ = false;
                    engine_.respond(engine::kCommandRequestInput, 0);
                }
            }
            // With a control request the viewer stops once control is enabled.
            const bool viewer_done = !args_.request_control || s.control_phase == "enabled";
            const bool hold = args_.hold || args_.seconds > 0;
            if (!host && !hold && s.phase == engine::phase::kActive && viewer_done && !stopping_) {
                stopping_ = true;
                engine_.stop();  // the viewer ends the session; its stop reaches the host
                return false;
            }
            if (!s.running) return true;
            if (now >= deadline_) {
                timed_out = true;
                engine_.stop();
                s = engine_.snapshot();
                return true;
            }
        }
        return false;
    }

    // Reports the end of the session; returns the exit code.
    int finish() {
        const bool host = host_;
        const engine::SessionStatus& s = last_;
        const bool timed_out = timed_out_;
        report(s);
        // The host's active phase may pass between two looks when the
        // viewer's stop follows its acknowledgement at once; the peer's stop
        // says it was reached.
        if (host && s.phase == engine::phase::kClosed && s.core_reason == lan::kRcPeerStopped) reached_active_ = true;
        if (s.phase == engine::phase::kFailed) {
            out_.phase("failed", field("error", std::string_view(s.error)));
            return 1;
        }
        if (timed_out || !reached_active_) {
            out_.phase("failed", field("error", std::string_view(timed_out ? "Session timed out"
                                                                           : "Session ended before it became active")));
            return 1;
        }
        out_.phase("stopped", field("closeReason", s.core_reason));
        out_.phase("done", field("comparisonCode", s.comparison) + field("peerDeviceCode", s.peer_identity) +
                               flag("fingerprintVerified", s.transport_verified) +
                               flag("deviceSignatureVerified", s.device_signature_verified));
        return 0;
    }

    // Extra fields of the once-a-second stats line (the viewer's presenter).
    std::function<std::string()> extra_stats;

    engine::SessionEngine& engine() { return engine_; }
    StageTimes& stages() { return *stages_; }

private:
    void stats(const engine::SessionStatus& s) const {
        out_.phase("stats",
                   field("capturedFrames", s.captured_frames) + field("sentAccessUnits", s.sent_access_units) +
                       field("receivedAccessUnits", s.received_access_units) +
                       field("decodedFrames", s.decoded_frames) + field("incompleteFrames", s.incomplete_frames) +
                       field("recoveryRequests", s.recovery_requests) +
                       field("videoBacklogDrops", s.video_backlog_drops) + field("inputApplied", s.input_applied) +
                       field("clipboardReceived", s.clipboard_received) +
                       (extra_stats ? extra_stats() : std::string()) + stages_->take_fields());
    }

    static engine::SessionPlatform platform(const Args& args, std::shared_ptr<StageTimes> stages) {
        engine::SessionPlatform p;
        p.video_stage = [stages](engine::VideoStage stage, SteadyTime begin, SteadyTime end) {
            stages->add(stage == engine::VideoStage::captured_to_sent ? kHostCaptureToSent : kViewerReceivedToSink,
                        begin, end);
        };
        if (args.corrupt_fingerprint) {
            p.outgoing_description = [](lan::SignalMessage& message) {
                message.session_description = corrupt_fingerprint(std::move(message.session_description));
            };
        }
        return p;
    }

    // Prints each new phase of the engine and the steps inside them.
    void report(const engine::SessionStatus& s) {
        if (!bound_ && !s.request_id.empty()) {
            bound_ = true;
            out_.phase("bound", field("requestId", s.request_id));
        }
        if (!proofs_ && s.device_signature_verified) {
            proofs_ = true;
            out_.phase("proofs", field("peerDeviceCode", s.peer_identity) + flag("deviceSignatureVerified", true));
        }
        if (!connected_ && s.transport_verified) {
            connected_ = true;
            out_.phase("connected", flag("fingerprintVerified", true) + field("comparisonCode", s.comparison));
        }
        if (s.phase == engine::phase::kActive) reached_active_ = true;
        if (s.control_phase != last_control_) {
            last_control_ = s.control_phase;
            out_.phase("control", field("controlPhase", std::string_view(s.control_phase)) +
                                      field("authorization", std::string_view(s.authorization)));
        }
        if (s.phase != last_phase_) {
            last_phase_ = s.phase;
            if (s.phase != engine::phase::kFailed) out_.phase(s.phase, field("detail", std::string_view(s.detail)));
        }
    }

    void decide(const engine::SessionStatus& s) {
        decided_ = true;
        switch (args_.approval) {
        case Approval::view:
            engine_.accept_permissions(s.request_id, false, args_.clipboard,
                                       static_cast<std::uint32_t>(args_.permissions));
            break;
        case Approval::control:
            engine_.accept_permissions(s.request_id, true, args_.clipboard,
                                       static_cast<std::uint32_t>(args_.permissions));
            break;
        case Approval::reject: engine_.respond(engine::kCommandRejectViewing, 0); break;
        case Approval::wait: break;  // the session stays connected, waiting for a decision
        }
    }

    const Printer& out_;
    const Args& args_;
    std::shared_ptr<StageTimes> stages_ = std::make_shared<StageTimes>(args_.frame_times);  // before the engine
    engine::SessionEngine engine_;
    std::string last_phase_;
    std::string last_control_ = "off";
    bool bound_ = false, proofs_ = false, connected_ = false;
    bool reached_active_ = false, decided_ = false, stopping_ = false;
    bool hotkey_reported_ = false, requested_ = false, had_control_ = false;
    std::uint64_t granted_ = 0;
    bool host_ = false, timed_out_ = false;
    StatusHook on_status_;
    engine::SessionStatus last_;
    std::chrono::steady_clock::time_point deadline_, next_stats_;
    std::optional<std::chrono::steady_clock::time_point> active_since_;
};

// The view, also timing how long a frame handed to the sink takes until a
// paint has drawn it: each paint that shows a new frame counts from the
// newest frame the sink had been handed before it. The first frame handed
// over and the first paint that shows one are printed ("decoded", "painted").
class TimedTextureView : public toolkit::TextureView {
public:
    TimedTextureView(toolkit::TextureRegistrar& registrar, StageTimes& stages, const Printer& out)
        : toolkit::TextureView(registrar), stages_(stages), out_(out) {}

    // Session thread: a frame goes to the presenter.
    void handed() {
        last_handed_.store(steady_ns(std::chrono::steady_clock::now()));
        if (!decoded_.exchange(true)) out_.phase("decoded");
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        toolkit::TextureView::paintEvent(event);
        const std::int64_t handed = last_handed_.load();
        if (painted_serial() == last_serial_ || handed == 0) return;
        last_serial_ = painted_serial();
        stages_.add(kViewerSinkToPainted, SteadyTime(std::chrono::nanoseconds(handed)),
                    std::chrono::steady_clock::now());
        if (!painted_) {
            painted_ = true;
            out_.phase("painted");
        }
    }

private:
    StageTimes& stages_;
    const Printer& out_;
    std::atomic<std::int64_t> last_handed_{0};
    std::atomic<bool> decoded_{false};
    std::uint64_t last_serial_ = 0;
    bool painted_ = false;
};

// The viewer's window: the engine's frames go to a texture presenter whose
// texture a view shows, the way the runner shows a session. The engine is
// driven from the GUI thread.
int run_window(const Printer& out, const Args& args, engine::SessionOptions options) {
    int argc = 1;
    char name[] = "zerav-probe";
    char* argv[] = {name, nullptr};
    QApplication app(argc, argv);
    toolkit::RasterTextureRegistrar registrar;
    viewer::TexturePresenter presenter(registrar);
    presenter.configure(false, 60);  // no interpolation: each frame is shown as it arrives
    presenter.reset(std::string());
    // The engine hands frames over only once started, after the view exists.
    TimedTextureView* timed = nullptr;
    EngineRun run(out, args, [&presenter, &timed](media::GpuFrame frame, std::chrono::steady_clock::time_point ready) {
        timed->handed();
        presenter.submit(std::move(frame), ready);
    });
    TimedTextureView view(registrar, run.stages(), out);
    timed = &view;
    // The session starts before the window shows; its status is looked at
    // only from the event loop, by then with the window and input in place.
    std::function<void(const engine::SessionStatus&)> on_status;
    run.start(std::move(options), [&on_status](const engine::SessionStatus& s) {
        if (on_status) on_status(s);
    });
    view.setWindowTitle("zerav-probe viewer");
    view.set_texture(presenter.texture_id());
    view.set_smooth(true);
    const QSize screen = app.primaryScreen() ? app.primaryScreen()->size() : QSize(1280, 720);
    if (args.fullscreen) {
        view.setWindowFlag(Qt::FramelessWindowHint);
        view.setGeometry(0, 0, screen.width(), screen.height());
        view.showFullScreen();
    } else {
        view.resize(std::min(1280, screen.width()), std::min(720, screen.height()));
        view.show();
    }
    out.phase("window", field("windowId", static_cast<std::uint64_t>(view.winId())) + field("x", view.x()) +
                            field("y", view.y()) + field("width", view.width()) + field("height", view.height()));
    run.extra_stats = [&presenter, &view] {
        const viewer::PresenterStats p = presenter.stats();
        const double ui_p95 = p.callback_latency_ms.empty() ? 0.0 : p.callback_latency_ms.percentile95();
        return field("published", p.published) + field("consumed", p.consumed) + field("painted", view.frame_paints()) +
               ",\"uiLatencyP95Ms\":" + std::to_string(ui_p95);
    };
    // The view's mouse and keyboard drive the host once control is granted,
    // for the granted generation only.
    std::uint64_t armed_generation = 0;
    runner::ViewerInputAdapter input(
        &view,
        [&run](std::uint64_t generation, const RcInputEvent& event) { run.engine().submit_input(generation, event); },
        [&run]() -> std::optional<std::uint64_t> {
            const engine::SessionStatus s = run.engine().snapshot();
            if (!s.control_granted) return std::nullopt;
            return s.control_generation;
        });
    on_status = [&](const engine::SessionStatus& s) {
        // At 1:1 the picture is drawn without smoothing.
        view.set_smooth(s.video_width != static_cast<std::uint32_t>(view.width()) ||
                        s.video_height != static_cast<std::uint32_t>(view.height()));
        input.input().release_if_stale(s.control_granted, s.control_generation);
        if (s.control_granted && s.control_generation != armed_generation) {
            armed_generation = s.control_generation;
            try {
                input.input().set_image_rect(0, 0, view.width(), view.height(), true);
                input.input().arm(s.control_generation);
            } catch (const std::exception& e) {
                out.phase("input", field("error", std::string_view(e.what())));
            }
        }
    };
    int code = 0;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (!run.step()) return;
        poll.stop();
        input.input().release();
        code = run.finish();
        presenter.unregister([&app] { app.quit(); });
    });
    poll.start(5);
    app.exec();
    return code;
}

template <typename Body>
int run_probe(const Printer& out, Body body) {
    try {
        return body();
    } catch (const std::exception& e) {
        out.phase("failed", field("error", std::string_view(e.what())));
        return 1;
    }
}

}  // namespace

int host_probe(int argc, char** argv) {
    hold_stop_signals();
    Args args;
    if (!parse_args(argc, argv, false, args)) return usage();
    const Printer out("host");
    return run_probe(out, [&] {
        // A host that has been running for a while has made these long
        // before a viewer comes; with --prepared this one has too.
        if (args.prepared) engine::prepare_sessions();
        auto device = std::make_shared<identity::DeviceIdentity>(args.profile);
        const std::string code = device->device_code();
        const lan::LanInterface lan = lan::choose_lan_interface(args.bind);
        // The discovery responder runs while the host listens (the runner's
        // bridge does the same beside its engine).
        auto responder = lan::make_discovery_responder(lan, code, args.port, args.discovery_port);
        engine::SessionOptions options;
        options.host = true;
        options.bind_address = args.bind;
        options.port = args.port;
        options.identity = device;
        options.lan_interface = lan;
        // With a hotkey status the host also consults the profile's access policy.
        if (args.hotkey) options.access_policy = std::make_shared<identity::AccessPolicy>(args.profile);
        out.phase("identity", field("deviceCode", code) + field("numericCode", identity::numeric_code(code)) +
                                  field("port", std::uint32_t{args.port}));
        EngineRun run(out, args);
        return run.run(std::move(options), [&](const engine::SessionStatus& s) {
            if (responder && s.peer_connected) responder.reset();
        });
    });
}

int viewer_probe(int argc, char** argv) {
    hold_stop_signals();
    Args args;
    if (!parse_args(argc, argv, true, args)) return usage();
    const Printer out("viewer");
    // The viewer's certificate and GStreamer are made from its first moment,
    // beside loading its identity and building its window, as the app makes
    // them when it starts.
    const std::jthread prepare(engine::prepare_sessions);
    return run_probe(out, [&] {
        auto device = std::make_shared<identity::DeviceIdentity>(args.profile);
        const lan::LanInterface lan = lan::choose_lan_interface(args.bind);
        engine::SessionOptions options;
        options.host = false;
        options.bind_address = args.bind;
        options.peer_address = args.host;
        options.port = args.port;
        options.identity = device;
        options.target_code = args.code;
        options.lan_interface = lan;
        options.discovery_port = args.discovery_port;
        if (args.host.empty()) {
            // Discovery here rather than in the engine, so that the probe can
            // show where it found the host.
            out.phase("discovering", field("code", args.code));
            std::stop_source stop;
            const lan::DiscoveredHost found = lan::discover_host(lan, args.code, args.discovery_port, stop.get_token());
            options.peer_address = found.address;
            options.port = found.port;
            options.target_code = found.device_code;
            out.phase("discovered", field("address", found.address) + field("port", std::uint32_t{found.port}) +
                                        field("deviceCode", found.device_code));
        }
        if (args.window) return run_window(out, args, std::move(options));
        EngineRun run(out, args);
        return run.run(std::move(options), [](const engine::SessionStatus&) {});
    });
}

}  // namespace remote::tools
