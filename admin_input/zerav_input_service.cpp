// ZeravInput [--root DIR]
//
// The administrator input service: a root daemon, started by systemd
// (Type=notify) or by root directly, in the foreground. It serves
// "/run/zerav-input/Talvo.Zerav.Input.Service.v1" and starts
// zerav_input_helper (beside this program) for the allowed user's main
// program in the active console session. SIGTERM or SIGINT stop it (exit 0);
// a failure to start exits 1 (5 for a run folder that is not root's alone).
// --root prefixes /run and /etc, for tests; only root may pass it.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string_view>

#include "admin_input/input_service.hpp"
#include "remote/input/service_clients.hpp"

int main(int argc, char** argv) {
    using namespace remote::input::service;
    ServiceOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--root" && i + 1 < argc) {
            options.root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: ZeravInput [--root DIR]\n");
            return 1;
        }
    }
    if (::getuid() != 0 && options.root != "/") {
        std::fprintf(stderr, "ZeravInput: only root may pass --root\n");
        return 1;
    }
    try {
        options.service_folder = remote::input::program_folder("Cannot read the service's own path");
        options.helper = options.service_folder / "zerav_input_helper";
        LogindConsoleSessions console;
        return run_service(options, console);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ZeravInput: %s\n", e.what());
        return 1;
    }
}
