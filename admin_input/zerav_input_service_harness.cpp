// zerav_input_service_harness --root DIR (--console-uid U | --no-console) [--admin-uid U] [--timeout-ms N]
//
// The administrator input service's own code with a scripted console session
// and administrator rule and short time-outs, started as a real root process
// by the tests. Built with the tests only, never installed.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string_view>

#include "admin_input/input_service.hpp"
#include "remote/common/errors.hpp"
#include "remote/input/service_clients.hpp"

namespace {

class ScriptedConsole : public remote::input::service::ConsoleSessions {
public:
    std::optional<uid_t> uid;
    std::uint32_t console_user(pid_t, uid_t& out) override {
        if (!uid) return remote::status::kAccessDenied;
        out = *uid;
        return remote::status::kSuccess;
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace remote::input::service;
    ServiceOptions options;
    ScriptedConsole console;
    std::optional<uid_t> admin;
    bool console_given = false;
    int timeout_ms = 500;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (arg == "--no-console") {
            console_given = true;
        } else if (arg == "--root" && value) {
            options.root = value, ++i;
        } else if (arg == "--console-uid" && value) {
            console.uid = uid_t(std::strtoul(value, nullptr, 10)), console_given = true, ++i;
        } else if (arg == "--admin-uid" && value) {
            admin = uid_t(std::strtoul(value, nullptr, 10)), ++i;
        } else if (arg == "--timeout-ms" && value) {
            timeout_ms = std::atoi(value), ++i;
        } else {
            console_given = false;
            break;
        }
    }
    if (!console_given || options.root == "/") {
        std::fprintf(stderr, "usage: zerav_input_service_harness --root DIR (--console-uid U | --no-console) "
                             "[--admin-uid U] [--timeout-ms N]\n");
        return 2;
    }
    options.read_timeout_ms = options.reply_timeout_ms = options.ack_timeout_ms = options.busy_wait_ms = timeout_ms;
    try {
        options.service_folder = remote::input::program_folder("Cannot read the harness's own path");
        options.helper = options.service_folder / "zerav_input_helper";
        return run_service(options, console, [admin](uid_t uid) { return admin && *admin == uid; });
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zerav_input_service_harness: %s\n", e.what());
        return 1;
    }
}
