// fuzz-links: lib_remote_engine
// fuzz-runs: 20000
// Runs of arbitrary control messages into the dispatch of a bound, verified,
// active session of each role (two real session cores, every feature agreed,
// the host injecting into a backend that goes nowhere). Each input starts
// from fresh sessions; only the viewer's decoding objects, whose creation
// costs milliseconds, are made once and lent to every input's viewer.
// Every message either is handled or ends the
// session with an exception; nothing reads outside a message, and what the
// dispatch sends back stays within the control channel's contract.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/engine/session_engine_impl.hpp"
#include "remote/input/input_backend.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::Bytes32;

struct Recorder final : PeerLink {
    std::vector<std::vector<std::uint8_t>> sent;
    void send_control(std::span<const std::uint8_t> bytes) override {
        if (bytes.empty() || bytes.size() > 65536) __builtin_trap();
        sent.emplace_back(bytes.begin(), bytes.end());
    }
    void accept_video(bool) override {}
};

// An injector that takes every event and touches no display.
struct NullBackend final : remote::input::InputBackend {
    remote::input::SendOutcome send(std::span<const remote::input::InjectedEvent> events, bool) override {
        return {events.size(), 0};
    }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
};

Bytes32 filled(std::uint8_t v) {
    Bytes32 b{};
    b.fill(v);
    return b;
}

// One side of a session that reached the active state with every feature on.
struct Side {
    SessionRun run;
    Recorder link;

    explicit Side(bool host) {
        run.options.host = host;
        run.inbox = std::make_shared<Inbox>();
        run.inbox->takes_viewer_input = host;
        run.sync.status = &run.status;
        run.sync.host = host;
        run.sync.inbox = run.inbox;
        run.sync.peer = &link;
        run.sync.video_format = {1280, 720, 30, 4'000'000, {}};
        run.features.clock = real_steady_clock();
        run.features.budget.reset(4'000'000, 30);
        SessionCapabilities& c = run.capabilities;
        c.access = c.quality = c.monitors = c.adaptive = c.audio = c.host_restore = c.clipboard = c.cursor =
            c.system_keys = c.user_actions = true;
        SessionStatus& s = run.status;
        s.device_signature_verified = true;
        s.host_restore_available = s.cursor_available = s.system_keys_available = s.adaptive_available =
            s.monitors_available = s.quality_available = s.clipboard_available = s.user_actions_available = true;
        RcSession* raw = nullptr;
        const Bytes32 id = filled(0x5A);
        rc_session_create(host ? kRoleHost : kRoleViewer, id.data(), &raw);
        run.sync.core.reset(raw);
        static const std::string offer = "v=0\r\ns=host\r\n", answer = "v=0\r\ns=viewer\r\n";
        rc_session_bind(raw, filled(1).data(), filled(2).data(), filled(3).data(), filled(4).data(), 1280, 720, 30,
                        0x42C01F, reinterpret_cast<const std::uint8_t*>(offer.data()), offer.size(),
                        reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
        rc_session_read_transcript(raw, run.sync.binding.data());
        rc_session_authenticate_transport(raw, filled(host ? 4 : 3).data());
        run.sync.sync_core_policy();
        // Control reaches an injector that goes nowhere; no display answers
        // the input-desktop check, so no remote action ever runs; the lock
        // and the service helper are doubles.
        SessionPlatform platform;
        platform.x_display = "no-display-for-fuzzing";
        platform.lock_session = [] { return 0u; };
        platform.start_service_helper = [](remote::input::HostInput&) { return false; };
        if (host) {
            run.host_input = std::make_shared<remote::input::HostInput>(std::make_unique<NullBackend>());
            run.sync.host_input = run.host_input;
        }
        set_up_control(run, platform);
    }
};

// The viewer's decoding objects (device, decoder, converter), made when the
// first input's viewer became active and lent to each later input's viewer.
struct Decoding {
    std::unique_ptr<remote::media::GpuDevice> gpu;
    std::unique_ptr<remote::media::DxvaH264Decoder> decoder;
    std::unique_ptr<remote::media::GpuColorConverter> converter;
};
Decoding lent;

// Lends the objects to a viewer that is not yet active: its policy then finds
// the video accepted when the core turns active and makes none of its own.
// Leaving a policy that is not active takes the acceptance back, not the
// objects, so this is repeated before every message.
void lend(Side& viewer) {
    SyncContext& sync = viewer.run.sync;
    if (sync.policy.viewer_active != 0) return;
    if (lent.decoder) {
        sync.gpu = std::move(lent.gpu);
        sync.decoder = std::move(lent.decoder);
        sync.converter = std::move(lent.converter);
    }
    if (sync.decoder) sync.video_accepted = true;
}

// Takes the viewer's objects back before its session goes, unless an input
// replaced them (a new stream format) or prepared a decoder on the device:
// then the next viewer makes its own.
void take_back(Side& viewer, const remote::media::DxvaH264Decoder* handed) {
    SyncContext& sync = viewer.run.sync;
    const ViewerVideo& video = viewer.run.viewer_video;
    if (!sync.decoder || sync.decoder.get() != handed || video.prepared_decoder || video.prepared_converter) return;
    lent.converter = std::move(sync.converter);
    lent.decoder = std::move(sync.decoder);
    lent.gpu = std::move(sync.gpu);
}

// Both sides confirmed and the host accepted with input control.
bool make_active(Side& host, Side& viewer) {
    try {
        host.run.sync.plain(rc_session_confirm, "Confirm connection");
        viewer.run.sync.plain(rc_session_confirm, "Confirm connection");
        for (int i = 0; i < 4; ++i) {
            auto h = std::move(host.link.sent);
            host.link.sent.clear();
            auto v = std::move(viewer.link.sent);
            viewer.link.sent.clear();
            for (const auto& m : h) {
                lend(viewer);
                dispatch_control_message(viewer.run, m);
            }
            for (const auto& m : v) dispatch_control_message(host.run, m);
            if (i == 1) host.run.sync.accept_permissions(true, "Accept connection permissions");
        }
    } catch (const std::exception&) {
        return false;
    }
    return host.run.sync.policy.state == kStateActive && viewer.run.sync.policy.state == kStateActive;
}

// Dispatches what the side's inbox holds, as the session thread does.
void take_inbox(Side& side) {
    std::deque<SessionEvent> events;
    {
        std::lock_guard lock(side.run.inbox->mutex);
        if (!side.run.inbox->error.empty()) throw std::runtime_error(side.run.inbox->error);
        events.swap(side.run.inbox->events);
    }
    for (SessionEvent& event : events) {
        if (auto* control = std::get_if<ControlReceived>(&event)) {
            dispatch_control_message(side.run, control->bytes.span(), control->merged, control->shed);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Side host(true), viewer(false);
    if (!make_active(host, viewer)) __builtin_trap();
    // Active with its decoding objects, lent or its own.
    if (!viewer.run.sync.decoder || !viewer.run.sync.video_accepted) __builtin_trap();
    struct TakeBack {
        Side& viewer;
        const remote::media::DxvaH264Decoder* handed;
        ~TakeBack() { take_back(viewer, handed); }
    } take_back_at_end{viewer, viewer.run.sync.decoder.get()};
    // Each message: one control byte (bit 0: to the viewer; bit 1: put the
    // magic of byte 2's choice and the binding in front; bit 6: through the
    // side's inbox, where it may merge with what is queued; bit 7: and the
    // inbox is not taken yet), one length byte, then that many bytes.
    static constexpr const char* kMagics[] = {"ZHR1", "ZAS1", "ZCR1", "ZCL1", "ZBS1", "ZFB1", "ZMO1", "ZQV1",
                                              "ZQV2", "ZRA1", "ZWP5", "ZAQ1", "ZAR1", "ZKS1", "RCS4", "ZZZZ"};
    bool host_alive = true, viewer_alive = true;
    std::size_t at = 0;
    while (at + 2 <= size && (host_alive || viewer_alive)) {
        const std::uint8_t control = data[at];
        const std::size_t length = std::min<std::size_t>(data[at + 1], size - at - 2);
        std::vector<std::uint8_t> message(data + at + 2, data + at + 2 + length);
        at += 2 + length;
        Side& to = (control & 1) != 0 ? viewer : host;
        bool& alive = (control & 1) != 0 ? viewer_alive : host_alive;
        if (!alive) continue;
        if ((control & 2) != 0) {
            const char* magic = kMagics[(control >> 2) & 15];
            std::vector<std::uint8_t> framed(magic, magic + 4);
            framed.insert(framed.end(), to.run.sync.binding.begin(), to.run.sync.binding.end());
            framed.insert(framed.end(), message.begin(), message.end());
            message = std::move(framed);
        }
        try {
            if ((control & 0x40) == 0) {
                dispatch_control_message(to.run, message);
            } else {
                to.run.inbox->push(ControlReceived{remote::identity::SecretBytes(message)});
                if ((control & 0x80) == 0) take_inbox(to);
            }
        } catch (const std::exception&) {
            alive = false;  // the session ends here
        }
    }
    for (auto [side, alive] : {std::pair{&host, host_alive}, std::pair{&viewer, viewer_alive}}) {
        if (!alive) continue;
        try {
            take_inbox(*side);
        } catch (const std::exception&) {}
    }
    return 0;
}
