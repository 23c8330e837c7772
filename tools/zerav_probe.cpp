// zerav-probe: developer probes of the native code.
//
//   zerav-probe identity --profile DIR
//       creates or loads the device identity in DIR and prints one JSON
//       object: {"publicKey": 128 lower-case hex digits (X||Y),
//       "deviceCode": ..., "numericCode": ...}.
//
//   zerav-probe preview --backend gpu|software --source fixture|desktop
//                       --width 1280|1920|2560 [--fps 30|60] [--seconds S]
//       runs the local preview pipeline for S seconds (default 5) at
//       width x width*9/16, paced at the frame rate, and prints its
//       statistics as one JSON object.
//
//   zerav-probe thumbnail IN OUT
//       writes the 160×100 device-image bitmap (48054 bytes) of the picture
//       IN to OUT.
//
//   zerav-probe respond --bind ADDR --port P --session-port S --profile DIR
//       answers LAN discovery for the device identity in DIR on the interface
//       of ADDR at discovery port P, naming session port S, until SIGINT or
//       SIGTERM. Prints {"address":...,"broadcast":...,"deviceCode":...,
//       "numericCode":...} once started; a responder failure ends it with 1.
//
//   zerav-probe host --bind ADDR --profile DIR [--port P] [--discovery-port D]
//                    [--timeout S] [--corrupt-fingerprint]
//   zerav-probe viewer --bind ADDR --profile DIR --code CODE [--host ADDR]
//                      [--port P] [--discovery-port D] [--timeout S]
//                      [--corrupt-fingerprint]
//       one LAN session each: the host answers discovery and waits for one
//       viewer; the viewer finds it by CODE (or connects to --host), then both
//       exchange offer, answer and device proofs, open the WebRTC connection,
//       check the actual certificate, confirm, reach the active state and stop.
//       Each phase is printed as one JSON object per line; the last line is
//       "done" with the comparison code, the peer's device code and both
//       verification flags, or "failed" with the error (exit 1).
//       --corrupt-fingerprint flips a digit of the fingerprint line sent to
//       the peer.
//
//   zerav-probe scene [--seconds S] [--marker] [--typing]
//       paints the synthetic desktop moving on $DISPLAY at 60 Hz, with
//       --marker under a frame counter whose paint times it prints; with
//       --typing the desktop stands still and only the counter changes (see
//       tools/scene_probe.hpp).
//
//   zerav-probe discover --bind ADDR --port P --code CODE
//       finds the host answering to CODE from the interface of ADDR and prints
//       {"address":...,"port":...,"deviceCode":...}.
//
//   zerav-probe input-service [--root DIR]
//       prints {"inputServiceStatus":N,"securityService":M}: the input
//       service's status for this user, and the security service's answer to
//       a probe (command 0). DIR prefixes the services' fixed paths.
//
//   zerav-probe admin-helper --launch direct|pkexec|service [--helper PATH] [--root DIR]
//       starts the administrator input helper (PATH, default beside the
//       program) directly, through pkexec or through the input service, sends
//       it one heartbeat and prints its statistics {"armed":...,"injected":...,
//       "released":...,"refused":...,"failures":...,"heldKeys":...,
//       "heldButtons":...,"lastError":...}, or {"error":text} (exit 1).

#include <malloc.h>
#include <signal.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "remote/common/text.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/device_image.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/lan_interface.hpp"
#include "tools/admin_input_probe.hpp"
#include "tools/preview_probe.hpp"
#include "tools/scene_probe.hpp"
#include "tools/session_probe.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: zerav-probe identity --profile DIR\n"
                 "       zerav-probe thumbnail IN OUT\n"
                 "       zerav-probe respond --bind ADDR --port P --session-port S --profile DIR\n"
                 "       zerav-probe discover --bind ADDR --port P --code CODE\n"
                 "       zerav-probe preview --backend gpu|software --source fixture|desktop --width W "
                 "[--fps F] [--seconds S]\n"
                 "       zerav-probe scene [--seconds S] [--marker] [--typing]\n"
                 "       zerav-probe input-service [--root DIR]\n"
                 "       zerav-probe admin-helper --launch direct|pkexec|service [--helper PATH] [--root DIR]\n"
                 "%s",
                 remote::tools::kSessionUsage);
    return 2;
}

int identity(int argc, char** argv) {
    std::string profile;
    for (int i = 2; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--profile" && i + 1 < argc) {
            profile = argv[++i];
        } else {
            return usage();
        }
    }
    if (profile.empty()) return usage();
    const remote::identity::DeviceIdentity device(profile);
    const std::string code = device.device_code();
    const std::string out = "{\"publicKey\":" + remote::json_quote(remote::hex_lower(device.public_key())) +
                            ",\"deviceCode\":" + remote::json_quote(code) +
                            ",\"numericCode\":" + remote::json_quote(remote::identity::numeric_code(code)) + "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

int thumbnail(int argc, char** argv) {
    if (argc != 4) return usage();
    const auto bitmap = remote::identity::decode_thumbnail(argv[2]);
    remote::identity::save_thumbnail_file(argv[3], bitmap);
    return 0;
}

bool parse_port(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

int respond(int argc, char** argv) {
    std::string bind, profile;
    std::uint16_t port = 0, session_port = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string_view value = argv[i + 1];
        if (arg == "--bind") {
            bind = value;
        } else if (arg == "--profile") {
            profile = value;
        } else if (!((arg == "--port" && parse_port(value, port)) ||
                     (arg == "--session-port" && parse_port(value, session_port)))) {
            return usage();
        }
    }
    if (argc % 2 != 0 || bind.empty() || profile.empty() || port == 0 || session_port == 0) return usage();
    const remote::lan::LanInterface lan = remote::lan::choose_lan_interface(bind);
    const remote::identity::DeviceIdentity device(profile);
    const std::string code = device.device_code();

    // The responder thread inherits the blocked signals; this thread takes them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const auto responder = remote::lan::make_discovery_responder(lan, code, session_port, port);
    const std::string out = "{\"address\":" + remote::json_quote(lan.address) +
                            ",\"broadcast\":" + remote::json_quote(lan.broadcast) +
                            ",\"deviceCode\":" + remote::json_quote(code) +
                            ",\"numericCode\":" + remote::json_quote(remote::identity::numeric_code(code)) + "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fflush(stdout);
    const timespec slice{0, 100'000'000};
    while (sigtimedwait(&stop_signals, nullptr, &slice) < 0) {
        const std::string error = responder->last_error();
        if (!error.empty()) {
            std::fprintf(stderr, "zerav-probe: %s\n", error.c_str());
            return 1;
        }
    }
    return 0;
}

int discover(int argc, char** argv) {
    std::string bind, code;
    std::uint16_t port = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        const std::string_view arg = argv[i];
        const std::string_view value = argv[i + 1];
        if (arg == "--bind") {
            bind = value;
        } else if (arg == "--code") {
            code = value;
        } else if (!(arg == "--port" && parse_port(value, port))) {
            return usage();
        }
    }
    if (argc % 2 != 0 || bind.empty() || code.empty() || port == 0) return usage();
    const remote::lan::LanInterface lan = remote::lan::choose_lan_interface(bind);
    const remote::lan::DiscoveredHost host = remote::lan::discover_host(lan, code, port, {});
    const std::string out = "{\"address\":" + remote::json_quote(host.address) +
                            ",\"port\":" + std::to_string(host.port) +
                            ",\"deviceCode\":" + remote::json_quote(host.device_code) + "}\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Every session starts short-lived threads (session, media, sound); a few
    // shared malloc arenas keep their freed memory from piling up per thread.
    ::mallopt(M_ARENA_MAX, 4);
    if (argc < 2) return usage();
    const std::string_view command = argv[1];
    try {
        if (command == "identity") return identity(argc, argv);
        if (command == "preview") return remote::tools::preview_probe(argc, argv, usage);
        if (command == "thumbnail") return thumbnail(argc, argv);
        if (command == "respond") return respond(argc, argv);
        if (command == "discover") return discover(argc, argv);
        if (command == "host") return remote::tools::host_probe(argc, argv);
        if (command == "viewer") return remote::tools::viewer_probe(argc, argv);
        if (command == "scene") return remote::tools::scene_probe(argc, argv);
        if (command == "input-service") return remote::tools::input_service_probe(argc, argv, usage);
        if (command == "admin-helper") return remote::tools::admin_helper_probe(argc, argv, usage);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zerav-probe: %s\n", e.what());
        return 1;
    }
    return usage();
}
