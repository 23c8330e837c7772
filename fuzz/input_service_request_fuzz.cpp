// fuzz-links: lib_admin_input_service
// fuzz-runs: 30000
// Bytes as the service's launch request, through handle_launch_request with
// scripted seams: the first byte decides the console session, the
// administrator rule and whether a helper of the client already runs; with
// its bit 4 the rest is laid over a well-formed request, so the later checks
// are reached. The client is this process (so the pidfd and /proc checks
// pass), and the allowed user this process's user in a private root. Every
// status is one of the service's; a launch happens only for a well-formed
// request that passed every check.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin_input/input_service.hpp"
#include "remote/common/process.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::service;

class Console : public ConsoleSessions {
public:
    std::uint32_t status = 0;
    uid_t uid = 0;
    std::uint32_t console_user(pid_t, uid_t& out) override {
        out = uid;
        return status;
    }
};

const std::filesystem::path& fuzz_root() {
    static const std::filesystem::path root = [] {
        char pattern[] = "/tmp/input-service-fuzz-XXXXXX";
        const std::filesystem::path dir = ::mkdtemp(pattern);
        std::filesystem::create_directories(dir / "etc/zerav-input");
        ::chmod((dir / "etc/zerav-input").c_str(), 0755);
        std::ofstream(dir / "etc/zerav-input/allowed-user") << ::getuid() << "\n";
        ::chmod((dir / "etc/zerav-input/allowed-user").c_str(), 0644);
        return dir;
    }();
    return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    std::vector<std::uint8_t> request(data + 1, data + size);
    if (control & 16) {
        const HelperLaunchRequest base = make_launch_request("{0123ABCD-4567-89EF-ABCD-0123456789AB}");
        const auto bytes = record_bytes(base);
        std::vector<std::uint8_t> laid(bytes.begin(), bytes.end());
        // Sparse changes: pairs of (position, value).
        for (std::size_t i = 0; i + 1 < request.size(); i += 2) laid[request[i] % laid.size()] ^= request[i + 1];
        request = laid;
    }
    Console console;
    console.status = (control & 1) ? 5 : 0;
    console.uid = (control & 2) ? ::getuid() + 1 : ::getuid();
    const bool administrator = (control & 4) != 0;
    int launches = 0;
    Seams seams;
    seams.console = &console;
    seams.administrator = [administrator](uid_t) { return administrator; };
    seams.launch = [&launches](const std::string&, const PeerCredentials&, HelperEntry& started) {
        ++launches;
        started.pid = ::getpid();
        started.pidfd.reset(remote::open_pidfd(::getpid()));
        return 0u;
    };
    seams.wait_readable = [control](int, int) { return (control & 32) ? 0u : 1460u; };
    ServiceOptions options;
    options.root = fuzz_root();
    HelperRegistry registry;
    if (control & 8) {
        HelperEntry running;
        running.pid = ::getpid();
        running.pidfd.reset(remote::open_pidfd(::getpid()));
        registry.insert(::getpid(), std::move(running));
    }
    const PeerCredentials client{::getpid(), ::getuid(), ::getgid()};
    std::uint32_t helper = 0;
    const std::uint32_t status = handle_launch_request(request, client, registry, options, seams, helper);
    switch (status) {
    case 0:
    case 2:
    case 5:
    case 13:
    case 170:
    case 234:
    case 740:
    case 1337: break;
    default: __builtin_trap();
    }
    if (status == 0) {
        const auto decoded = decode_launch_request(request);
        if (launches != 1 || !decoded || !launch_request_guid(*decoded) || console.status != 0 ||
            console.uid != ::getuid() || !administrator || helper == 0) {
            __builtin_trap();
        }
        // The running helper of this client (this process, never ending) keeps it busy.
        if ((control & 8) && !(control & 32)) __builtin_trap();
    } else if (launches != 0) {
        __builtin_trap();
    }
    return 0;
}
