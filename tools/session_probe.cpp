#include "tools/session_probe.hpp"

#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote/common/text.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/lan/control_message.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/lan/signal_message.hpp"
#include "remote/lan/transcript.hpp"
#include "remote/peer/peer.hpp"

namespace remote::tools {

namespace {

using namespace std::chrono_literals;
using SteadyTime = std::chrono::steady_clock::time_point;
using lan::Bytes32;

constexpr std::uint16_t kDefaultSignalingPort = 48674;
constexpr std::uint16_t kDefaultDiscoveryPort = 48675;
// The probe's video parameters: 1280x720 at 30 fps, Constrained Baseline 3.1.
constexpr std::uint32_t kWidth = 1280, kHeight = 720, kFps = 30, kProfileLevel = 0x42C01F;

const char* const kSignatureFailedText = "기기 서명을 확인하지 못해 연결을 중단했습니다.";
const char* const kCodeMismatchText = "상대 기기 코드 또는 저장된 기기 키가 일치하지 않습니다.";

struct Args {
    std::string bind, profile, code, host;
    std::uint16_t port = kDefaultSignalingPort;
    std::uint16_t discovery_port = kDefaultDiscoveryPort;
    int timeout_seconds = 30;
    bool corrupt_fingerprint = false;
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
        } else {
            return false;
        }
    }
    return !args.bind.empty() && !args.profile.empty() && (!viewer || !args.code.empty());
}

int usage() {
    std::fprintf(stderr,
                 "usage: zerav-probe host --bind ADDR --profile DIR [--port P] [--discovery-port D] [--timeout S]\n"
                 "                        [--corrupt-fingerprint]\n"
                 "       zerav-probe viewer --bind ADDR --profile DIR --code CODE [--host ADDR] [--port P]\n"
                 "                          [--discovery-port D] [--timeout S] [--corrupt-fingerprint]\n");
    return 2;
}

// One JSON object per line on standard output.
class Printer {
public:
    explicit Printer(std::string role) : role_(std::move(role)) {}
    // `fields` is empty or a run of ,"key":value pairs.
    void phase(std::string_view name, const std::string& fields = {}) const {
        const std::string line = "{\"role\":" + json_quote(role_) + ",\"phase\":" + json_quote(name) + fields + "}\n";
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
std::string field(std::string_view key, std::uint32_t value) {
    return "," + json_quote(key) + ":" + std::to_string(value);
}

void check_core(RcResult result, std::string_view step) {
    if (result != lan::kRcOk)
        throw std::runtime_error(std::string(step) + " rejected (session core " + std::to_string(result) + ")");
}

// What the Peer reports from its threads, waited for by the probe's thread.
class PeerEvents {
public:
    peer::PeerCallbacks callbacks() {
        peer::PeerCallbacks c;
        c.on_local_description = [this](std::string sdp) { update([&] { local_description_ = std::move(sdp); }); };
        c.on_opened = [this](Bytes32 digest) { update([&] { opened_ = digest; }); };
        c.on_control = [this](std::vector<std::uint8_t> bytes) { update([&] { control_.push_back(std::move(bytes)); }); };
        c.on_error = [this](std::string text) { update([&] { error_ = std::move(text); }); };
        c.on_closed = [this] { update([&] { closed_ = true; }); };
        return c;
    }

    std::string local_description(SteadyTime deadline) {
        std::unique_lock lock(mutex_);
        wait(lock, deadline, "Local session description", [&] { return local_description_.has_value(); });
        return *local_description_;
    }
    Bytes32 opened(SteadyTime deadline) {
        std::unique_lock lock(mutex_);
        wait(lock, deadline, "Peer connection", [&] { return opened_.has_value(); });
        return *opened_;
    }
    std::vector<std::uint8_t> control(SteadyTime deadline) {
        std::unique_lock lock(mutex_);
        wait(lock, deadline, "Control message", [&] { return !control_.empty(); });
        std::vector<std::uint8_t> bytes = std::move(control_.front());
        control_.pop_front();
        return bytes;
    }

private:
    // Notifies under the lock: once the waiting thread sees the change it may
    // return and destroy this object while the Peer's thread is still here.
    template <typename F>
    void update(F change) {
        std::lock_guard lock(mutex_);
        change();
        changed_.notify_all();
    }
    template <typename Ready>
    void wait(std::unique_lock<std::mutex>& lock, SteadyTime deadline, std::string_view what, Ready ready) {
        while (!ready()) {
            if (error_) throw std::runtime_error(*error_);
            if (closed_) throw std::runtime_error("Peer connection closed");
            if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && !ready())
                throw std::runtime_error(std::string(what) + " timed out");
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<std::string> local_description_;
    std::optional<Bytes32> opened_;
    std::deque<std::vector<std::uint8_t>> control_;
    std::optional<std::string> error_;
    bool closed_ = false;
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

std::string profile_level_text(std::uint32_t profile_level) {
    char text[8];
    std::snprintf(text, sizeof text, "%06x", profile_level & 0xFFFFFF);
    return text;
}

peer::PeerOptions peer_options(bool host, const Args& args, const lan::SignalMessage& offer) {
    peer::PeerOptions options;
    options.role = host ? peer::kPeerRoleHost : peer::kPeerRoleViewer;
    options.bind_address = args.bind;
    options.profile_level_id = profile_level_text(offer.profile_level_id);
    options.width = offer.width;
    options.height = offer.height;
    options.fps = offer.frame_rate;
    return options;
}

// Both roles once the offer and the answer are known: bind the core, exchange
// and verify the device proofs, authenticate the transport, confirm, reach the
// active state and stop.
class SessionRun {
public:
    SessionRun(const Printer& out, const identity::DeviceIdentity& device, bool host, SteadyTime deadline)
        : out_(out), device_(device), host_(host), deadline_(deadline) {}

    void bind(const lan::SignalMessage& offer, const lan::SignalMessage& answer) {
        RcSession* raw = nullptr;
        check_core(rc_session_create(host_ ? lan::kRoleHost : lan::kRoleViewer, offer.session_id.data(), &raw),
                   "Create session");
        core_.reset(raw);
        const Bytes32 offer_fingerprint = lan::parse_sdp_fingerprint(offer.session_description);
        const Bytes32 answer_fingerprint = lan::parse_sdp_fingerprint(answer.session_description);
        const auto* offer_sdp = reinterpret_cast<const std::uint8_t*>(offer.session_description.data());
        const auto* answer_sdp = reinterpret_cast<const std::uint8_t*>(answer.session_description.data());
        check_core(rc_session_bind(core_.get(), offer.nonce.data(), answer.nonce.data(), offer_fingerprint.data(),
                                   answer_fingerprint.data(), offer.width, offer.height, offer.frame_rate,
                                   offer.profile_level_id, offer_sdp, offer.session_description.size(), answer_sdp,
                                   answer.session_description.size()),
                   "Bind negotiation");
        check_core(rc_session_read_transcript(core_.get(), transcript_.data()), "Read authenticated transcript");
        comparison_code_ = lan::comparison_code(transcript_);
        host_key_ = offer.public_key;
        viewer_key_ = answer.public_key;
        out_.phase("bound", field("comparisonCode", comparison_code_));
    }

    // Sends this side's proof first, then reads and verifies the peer's.
    void exchange_proofs(const lan::SignalingSocket& connection, std::stop_token stop) {
        const identity::Digest own = identity::authentication_digest(host_, transcript_, host_key_, viewer_key_);
        lan::write_lan_proof(connection, device_.sign(own), stop);
        const identity::Signature theirs = lan::read_lan_proof(connection, stop);
        const identity::PublicKey& peer_key = host_ ? viewer_key_ : host_key_;
        const identity::Digest expected = identity::authentication_digest(!host_, transcript_, host_key_, viewer_key_);
        if (!identity::verify_signature(peer_key, expected, theirs)) throw std::runtime_error(kSignatureFailedText);
        signature_verified_ = true;
        peer_code_ = identity::device_code(peer_key);
        out_.phase("proofs", field("peerDeviceCode", peer_code_) + flag("deviceSignatureVerified", true));
    }

    void run_connected(peer::Peer& connection, PeerEvents& events) {
        const Bytes32 actual = events.opened(deadline_);
        check_core(rc_session_authenticate_transport(core_.get(), actual.data()), "Authenticate transport");
        fingerprint_verified_ = true;
        out_.phase("connected", flag("fingerprintVerified", true));

        std::uint8_t message[lan::kControlMessageSize];
        std::uint64_t written = 0;
        check_core(rc_session_confirm(core_.get(), message, sizeof message, &written), "Confirm session");
        connection.send_control(std::span(message, written));

        bool confirmed = false;
        RcSessionPolicy policy{};
        while (true) {
            check_core(rc_session_policy(core_.get(), &policy), "Read session policy");
            if (policy.state == lan::kStateConfirmed && !confirmed) {
                confirmed = true;
                out_.phase("confirmed");
                if (host_) {
                    check_core(rc_session_approve_viewing(core_.get(), message, sizeof message, &written),
                               "Approve viewing");
                    connection.send_control(std::span(message, written));
                }
            }
            if (policy.state == lan::kStateActive) break;
            if (policy.state == lan::kStateClosed)
                throw std::runtime_error("Session closed (session core " + std::to_string(policy.close_reason) + ")");
            receive(connection, events.control(deadline_));
        }
        out_.phase("active");

        // The viewer ends the session; the host sees the peer's stop.
        if (!host_) {
            check_core(rc_session_stop(core_.get(), message, sizeof message, &written), "Stop local session");
            connection.send_control(std::span(message, written));
            std::this_thread::sleep_for(300ms);  // let the stop leave before the connection closes
        } else {
            while (policy.state != lan::kStateClosed) {
                receive(connection, events.control(deadline_));
                check_core(rc_session_policy(core_.get(), &policy), "Read session policy");
            }
            if (policy.close_reason != lan::kRcPeerStopped)
                throw std::runtime_error("Session closed (session core " + std::to_string(policy.close_reason) + ")");
        }
        rc_session_policy(core_.get(), &policy);
        out_.phase("stopped", field("closeReason", policy.close_reason));
    }

    void print_outcome() const {
        out_.phase("done", field("comparisonCode", comparison_code_) + field("peerDeviceCode", peer_code_) +
                               flag("fingerprintVerified", fingerprint_verified_) +
                               flag("deviceSignatureVerified", signature_verified_));
    }

private:
    void receive(peer::Peer& connection, const std::vector<std::uint8_t>& bytes) {
        std::uint8_t reply[lan::kControlMessageSize];
        std::uint64_t reply_length = 0;
        RcInputEvent event{};
        std::uint8_t text[lan::kMaxControlText];
        std::uint64_t text_length = 0;
        check_core(rc_session_receive(core_.get(), bytes.data(), bytes.size(), reply, sizeof reply, &reply_length,
                                      &event, text, sizeof text, &text_length),
                   "Receive control message");
        if (reply_length != 0) connection.send_control(std::span(reply, reply_length));
    }

    const Printer& out_;
    const identity::DeviceIdentity& device_;
    const bool host_;
    const SteadyTime deadline_;
    lan::RcSessionHandle core_;
    Bytes32 transcript_{};
    identity::PublicKey host_key_{}, viewer_key_{};
    std::string comparison_code_, peer_code_;
    bool fingerprint_verified_ = false;
    bool signature_verified_ = false;
};

// Requests stop on the source when the deadline passes (blocking network
// steps check it between their slices).
class Watchdog {
public:
    Watchdog(std::stop_source& source, SteadyTime deadline)
        : thread_([&source, deadline](std::stop_token stop) {
              std::mutex mutex;
              std::condition_variable_any idle;
              std::unique_lock lock(mutex);
              if (!idle.wait_until(lock, stop, deadline, [] { return false; })) {
                  if (!stop.stop_requested()) source.request_stop();
              }
          }) {}

private:
    std::jthread thread_;
};

template <typename Body>
int run_probe(const Printer& out, Body body) {
    try {
        body();
        return 0;
    } catch (const std::exception& e) {
        out.phase("failed", field("error", std::string_view(e.what())));
        return 1;
    }
}

}  // namespace

int host_probe(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, false, args)) return usage();
    const Printer out("host");
    return run_probe(out, [&] {
        const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.timeout_seconds);
        std::stop_source stop;
        Watchdog watchdog(stop, deadline);
        const identity::DeviceIdentity device(args.profile);
        const std::string code = device.device_code();

        const lan::LanInterface lan = lan::choose_lan_interface(args.bind);
        auto responder = lan::make_discovery_responder(lan, code, args.port, args.discovery_port);
        lan::SignalingSocket listener = lan::listen_lan_signaling(args.bind, args.port);
        out.phase("listening", field("deviceCode", code) + field("numericCode", identity::numeric_code(code)) +
                                   field("port", std::uint32_t{args.port}));
        lan::SignalingSocket connection = lan::accept_lan_viewer(listener, stop.get_token());
        listener.reset();
        responder.reset();
        out.phase("signaling");

        lan::SignalMessage offer;
        offer.kind = lan::kSignalOffer;
        offer.session_id = lan::random_32_bytes();
        offer.nonce = lan::random_32_bytes();
        offer.width = kWidth, offer.height = kHeight, offer.frame_rate = kFps, offer.profile_level_id = kProfileLevel;
        offer.public_key = device.public_key();

        PeerEvents events;
        peer::Peer connection_peer(peer_options(true, args, offer), events.callbacks());
        connection_peer.start_offer();
        offer.session_description = events.local_description(deadline);
        if (args.corrupt_fingerprint) offer.session_description = corrupt_fingerprint(offer.session_description);
        lan::write_lan_description(connection, offer, stop.get_token());

        const lan::SignalMessage answer = lan::read_lan_description(connection, stop.get_token());
        if (answer.kind != lan::kSignalAnswer || answer.session_id != offer.session_id || answer.width != offer.width ||
            answer.height != offer.height || answer.frame_rate != offer.frame_rate ||
            answer.profile_level_id != offer.profile_level_id)
            throw std::runtime_error("Viewer answer changed the session or media parameters");
        connection_peer.accept_answer(answer.session_description);

        SessionRun run(out, device, true, deadline);
        run.bind(offer, answer);
        run.exchange_proofs(connection, stop.get_token());
        connection.reset();
        run.run_connected(connection_peer, events);
        connection_peer.close();
        run.print_outcome();
    });
}

int viewer_probe(int argc, char** argv) {
    Args args;
    if (!parse_args(argc, argv, true, args)) return usage();
    const Printer out("viewer");
    return run_probe(out, [&] {
        const SteadyTime deadline = std::chrono::steady_clock::now() + std::chrono::seconds(args.timeout_seconds);
        std::stop_source stop;
        Watchdog watchdog(stop, deadline);
        const identity::DeviceIdentity device(args.profile);
        const lan::LanInterface lan = lan::choose_lan_interface(args.bind);

        std::string address = args.host;
        std::uint16_t port = args.port;
        if (address.empty()) {
            out.phase("discovering", field("code", args.code));
            const lan::DiscoveredHost found = lan::discover_host(lan, args.code, args.discovery_port, stop.get_token());
            address = found.address;
            port = found.port;
            out.phase("discovered", field("address", address) + field("port", std::uint32_t{port}) +
                                        field("deviceCode", found.device_code));
        }
        lan::SignalingSocket connection = lan::connect_lan_host(args.bind, address, port, stop.get_token());
        out.phase("signaling");

        const lan::SignalMessage offer = lan::read_lan_description(connection, stop.get_token());
        if (offer.kind != lan::kSignalOffer) throw std::runtime_error("Expected the host offer");
        if (!identity::code_matches(offer.public_key, args.code)) throw std::runtime_error(kCodeMismatchText);

        lan::SignalMessage answer = offer;
        answer.kind = lan::kSignalAnswer;
        answer.nonce = lan::random_32_bytes();
        answer.public_key = device.public_key();

        PeerEvents events;
        peer::Peer connection_peer(peer_options(false, args, offer), events.callbacks());
        connection_peer.accept_offer(offer.session_description);
        answer.session_description = events.local_description(deadline);
        if (args.corrupt_fingerprint) answer.session_description = corrupt_fingerprint(answer.session_description);
        lan::write_lan_description(connection, answer, stop.get_token());

        SessionRun run(out, device, false, deadline);
        run.bind(offer, answer);
        run.exchange_proofs(connection, stop.get_token());
        connection.reset();
        run.run_connected(connection_peer, events);
        connection_peer.close();
        run.print_outcome();
    });
}

}  // namespace remote::tools
