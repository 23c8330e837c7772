// zerav_input_helper <socket name> <owner pid> [<watch pid>]
//
// Started as root by pkexec (for the main program, its owner) or by the input
// service (which also passes its own pid to watch). Checks its command line
// and owner, opens /dev/uinput while it is root, drops to the owner's user,
// connects to the owner's socket in the owner's runtime folder and serves
// ZEI1 requests until the owner or the watched process ends, a signal
// arrives, or the connection ends. Its exit status follows the helper's
// status table (0–123 as is, 740 as 124, anything else as 125).

#include <fcntl.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "admin_input/input_helper.hpp"
#include "remote/common/errors.hpp"
#include "remote/common/process.hpp"
#include "remote/common/runtime_folder.hpp"
#include "remote/input/ipc.hpp"
#include "remote/input/uinput_backend.hpp"
#include "remote/input/xtest_backend.hpp"

namespace {

using namespace remote::input;
using namespace remote::input::helper;
namespace status = remote::status;

// The user this helper serves: the real uid when it is not root (the input
// service starts it with the client as real uid), else PKEXEC_UID (pkexec
// sets it and clears the caller's environment), else root itself.
std::uint32_t served_user(uid_t& uid) {
    uid = ::getuid();
    if (uid != 0) return status::kSuccess;
    const char* text = std::getenv("PKEXEC_UID");
    if (text == nullptr) return status::kSuccess;
    pid_t parsed = 0;
    if (std::strcmp(text, "0") == 0) return status::kSuccess;
    if (parse_process_id(text, parsed) != 0) return status::kAccessDenied;
    uid = uid_t(parsed);
    return status::kSuccess;
}

std::uint32_t run(int argc, char** argv) {
    // Signals that end the helper are read from a signalfd in the loop.
    sigset_t ending;
    ::sigemptyset(&ending);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaddset(&ending, s);
    ::sigprocmask(SIG_BLOCK, &ending, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    // 1-2. Command line and processes.
    Arguments args;
    if (const std::uint32_t r = parse_arguments(argc, argv, args); r != 0) return r;
    const UniqueFd owner(remote::open_pidfd(args.owner));
    if (!owner) return remote::win32_status_from_errno(errno);
    UniqueFd watch;
    if (args.watch != 0) {
        watch.reset(remote::open_pidfd(args.watch));
        if (!watch) return remote::win32_status_from_errno(errno);
    }

    // 3. The owner runs as the user served.
    uid_t user = 0;
    if (const std::uint32_t r = served_user(user); r != 0) return r;
    const ProcessUser owner_user = process_user(args.owner, owner.get());
    if (owner_user.real != user || owner_user.effective != user) return status::kAccessDenied;

    // 4. Root is needed for uinput and for taking the owner's identity.
    if (::geteuid() != 0) return status::kElevationRequired;

    // 5. uinput, while still root.
    UniqueFd uinput(::open("/dev/uinput", O_WRONLY | O_CLOEXEC));
    if (!uinput && errno != ENOENT && errno != ENODEV) return remote::win32_status_from_errno(errno);

    // 6. Become the owner's user for good. Nothing the user controls (the
    // environment, the socket, the display and its cookie) is touched before.
    const std::optional<std::string> status_text = read_proc_file(args.owner, "status", 65536);
    const std::optional<OwnerIds> ids = status_text ? parse_owner_status(*status_text) : std::nullopt;
    if (!ids || !pidfd_alive(owner.get())) return status::kAccessDenied;
    if (ids->uid != user) return status::kAccessDenied;
    if (const std::uint32_t r = drop_privileges(*ids); r != 0) return r;

    // 7. The owner's initial environment.
    const std::optional<std::string> environ_text = read_proc_file(args.owner, "environ", kEnvironBound);
    if (!environ_text || !pidfd_alive(owner.get())) return status::kAccessDenied;
    const OwnerEnvironment env = parse_owner_environment(
        std::span(reinterpret_cast<const std::uint8_t*>(environ_text->data()), environ_text->size()));
    ::clearenv();
    if (env.xauthority) ::setenv("XAUTHORITY", env.xauthority->c_str(), 1);
    if (env.home) ::setenv("HOME", env.home->c_str(), 1);
    const std::string display = env.display.value_or("");
    const std::string folder =
        remote::runtime_folder_for(env.xdg_runtime_dir ? env.xdg_runtime_dir->c_str() : nullptr, user).string();
    const std::string path = folder + "/" + args.name;
    if (path.size() > kMaxSocketPath) return status::kInvalidParameter;

    // 8. Connect; the socket must be the owner's.
    const UniqueFd connection(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!connection) return remote::win32_status_from_errno(errno);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return remote::win32_status_from_errno(errno);
    }
    PeerCredentials peer;
    if (!peer_credentials(connection.get(), peer) || peer.pid != args.owner || !pidfd_alive(owner.get())) {
        return status::kAccessDenied;
    }

    // 9. The backend: uinput only where the display reads kernel devices.
    std::unique_ptr<InputBackend> backend;
    if (uinput) {
        xcb_connection_t* conn = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
        const bool kernel = !xcb_connection_has_error(conn) && display_reads_kernel_devices(conn);
        xcb_disconnect(conn);
        if (kernel) backend = std::make_unique<UinputBackend>(uinput.release(), display, args.owner);
    }
    uinput.reset();
    if (!backend) backend = std::make_unique<XTestBackend>(display, args.owner);

    const UniqueFd signals(::signalfd(-1, &ending, SFD_CLOEXEC | SFD_NONBLOCK));
    if (!signals) return remote::win32_status_from_errno(errno);
    std::vector<int> end_fds{owner.get(), signals.get()};
    if (watch) end_fds.push_back(watch.get());
    HostInput input(std::move(backend));
    return serve(connection.get(), input, end_fds);
}

}  // namespace

int main(int argc, char** argv) {
    std::uint32_t result;
    try {
        result = run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zerav_input_helper: %s\n", e.what());
        result = status::kInvalidData;
    }
    return helper_exit_code(result);
}
