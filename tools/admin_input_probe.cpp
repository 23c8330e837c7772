#include "tools/admin_input_probe.hpp"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "remote/common/text.hpp"
#include "remote/input/admin_input_client.hpp"
#include "remote/input/service_clients.hpp"

namespace remote::tools {

namespace {

struct Options {
    std::filesystem::path root = "/";
    std::string launch;
    std::filesystem::path helper;
};

bool parse(int argc, char** argv, Options& options, bool launch_allowed) {
    for (int i = 2; i < argc; i += 2) {
        if (i + 1 >= argc) return false;
        const std::string_view arg = argv[i];
        if (arg == "--root") {
            options.root = argv[i + 1];
        } else if (launch_allowed && arg == "--launch") {
            options.launch = argv[i + 1];
        } else if (launch_allowed && arg == "--helper") {
            options.helper = argv[i + 1];
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int input_service_probe(int argc, char** argv, int (*usage)()) {
    Options options;
    if (!parse(argc, argv, options, false)) return usage();
    const std::uint32_t input = remote::input::input_service_status(options.root);
    const std::uint32_t security =
        remote::input::request_security_service(0, remote::input::security_service_endpoint(options.root));
    std::printf("{\"inputServiceStatus\":%u,\"securityService\":%u}\n", input, security);
    return 0;
}

int admin_helper_probe(int argc, char** argv, int (*usage)()) {
    Options options;
    if (!parse(argc, argv, options, true)) return usage();
    if (options.launch != "direct" && options.launch != "pkexec" && options.launch != "service") return usage();
    try {
        const std::filesystem::path helper =
            options.helper.empty() ? remote::input::default_helper_program() : options.helper;
        std::unique_ptr<remote::input::HelperLauncher> launcher;
        if (options.launch == "direct") {
            launcher = std::make_unique<remote::input::DirectLauncher>(helper);
        } else if (options.launch == "pkexec") {
            launcher = std::make_unique<remote::input::PkexecLauncher>(helper);
        } else {
            launcher = std::make_unique<remote::input::ServiceLauncher>(remote::input::input_service_endpoint(options.root));
        }
        remote::input::AdminInputClient client(*launcher);
        const remote::input::HostInputStats s = client.send_event(RcInputEvent{remote::kInputHeartbeat, 0, 0, 0, 0}, false);
        std::printf("{\"armed\":%u,\"injected\":%llu,\"released\":%llu,\"refused\":%llu,\"failures\":%llu,"
                    "\"heldKeys\":%d,\"heldButtons\":%u,\"lastError\":%u}\n",
                    unsigned(s.armed), static_cast<unsigned long long>(s.injected),
                    static_cast<unsigned long long>(s.released), static_cast<unsigned long long>(s.refused),
                    static_cast<unsigned long long>(s.failures), s.held_keys, s.held_buttons, s.last_error);
        return 0;
    } catch (const std::exception& e) {
        std::printf("{\"error\":%s}\n", remote::json_quote(e.what()).c_str());
        return 1;
    }
}

}  // namespace remote::tools
