#pragma once
// The main program's side of the administrator input helper: a private
// socket per helper launch, the helper started elevated (through pkexec, by
// the input service, or directly where the caller is root), and one
// ZEI1 request/reply exchange per event, text or release.
//
// The socket is "<runtime folder>/Talvo.Zerav.Input.{GUID}", bound with mode
// 0600 and a backlog of 1, and unlinked as soon as the helper is accepted or
// the construction fails. Only a peer whose SO_PEERCRED pid is the launched
// helper (still running) and whose uid is ours is accepted.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/host_input.hpp"
#include "remote/input/ipc.hpp"
#include "remote/input/service_clients.hpp"

namespace remote::input {

// A helper on its way: its pid and a pidfd to watch it by.
struct LaunchedHelper {
    pid_t pid = -1;
    UniqueFd pidfd;
    bool own_child = false;  // our child: its exit status can be read, and it must be reaped
};

// How the helper gets started for the socket `name` ("Talvo.Zerav.Input.{GUID}").
// Throws std::runtime_error "관리자 입력 도우미 (Win32 <code>)" when it cannot start.
class HelperLauncher {
public:
    virtual ~HelperLauncher() = default;
    virtual LaunchedHelper launch(const std::string& name, std::string_view guid) = 0;
    // How long to wait for the helper to connect.
    virtual std::chrono::milliseconds connect_limit() const { return std::chrono::seconds(10); }
};

// "zerav_input_helper" in the folder of the running program.
std::filesystem::path default_helper_program();

// /usr/bin/pkexec --disable-internal-agent <helper> <name> <our pid>, with no
// shell and descriptors from 3 up closed. The main program is pkexec's direct
// parent, the subject polkit checks; pkexec then becomes the helper. The
// connection wait covers the password prompt: 120 s.
class PkexecLauncher : public HelperLauncher {
public:
    explicit PkexecLauncher(std::filesystem::path helper = default_helper_program(),
                            std::filesystem::path pkexec = "/usr/bin/pkexec")
        : helper_(std::move(helper)), pkexec_(std::move(pkexec)) {}
    LaunchedHelper launch(const std::string& name, std::string_view guid) override;
    std::chrono::milliseconds connect_limit() const override { return std::chrono::seconds(120); }

private:
    std::filesystem::path helper_;
    std::filesystem::path pkexec_;
};

// Runs the helper itself (a root caller, tests): <helper> <name> <our pid>.
class DirectLauncher : public HelperLauncher {
public:
    explicit DirectLauncher(std::filesystem::path helper = default_helper_program()) : helper_(std::move(helper)) {}
    LaunchedHelper launch(const std::string& name, std::string_view guid) override;

private:
    std::filesystem::path helper_;
};

// Asks the input service to start the helper (request_helper_from_service).
class ServiceLauncher : public HelperLauncher {
public:
    explicit ServiceLauncher(ServiceEndpoint endpoint = input_service_endpoint()) : endpoint_(std::move(endpoint)) {}
    LaunchedHelper launch(const std::string& name, std::string_view guid) override;

private:
    ServiceEndpoint endpoint_;
};

struct AdminInputClientOptions {
    std::filesystem::path runtime_folder;           // empty: remote::runtime_folder()
    std::chrono::milliseconds connect_limit{0};     // 0: the launcher's limit
    int exchange_timeout_ms = 1000;                 // request out and reply in
};

class AdminInputClient : public AdminInputChannel {
public:
    // Creates the socket, starts the helper, waits for its connection and
    // sends it a release, so the helper starts disarmed and holding nothing.
    // Each failure throws std::runtime_error "관리자 입력 도우미 (Win32 <code>)":
    // 1460 when the helper does not connect in time; the helper's mapped exit
    // status when it ends first (1223 for a dismissed or refused pkexec
    // prompt); 5 for a peer that is not the helper.
    explicit AdminInputClient(HelperLauncher& launcher, const AdminInputClientOptions& options = {});
    ~AdminInputClient() override;
    AdminInputClient(const AdminInputClient&) = delete;
    AdminInputClient& operator=(const AdminInputClient&) = delete;

    HostInputStats send_event(const RcInputEvent& event, bool virtual_desktop) override;
    // Throws std::invalid_argument "Input text exceeds helper bound" above
    // 4096 bytes, before anything is sent.
    HostInputStats send_text(std::string_view utf8) override;
    HostInputStats release() override;

    // One exchange. Throws "관리자 입력 도우미 (Win32 <code>)" for a transport
    // failure or a non-zero status, and "Invalid administrator input response"
    // for a reply that is not 64 bytes with the magic. After a transport
    // failure or an invalid reply the connection is shut down, so a late
    // reply can never answer a later request, and every later call fails
    // with the same code. The request's text area is wiped after every exchange.
    HostInputStats transact();

    pid_t helper_pid() const noexcept { return helper_pid_; }
    // The request's text area as it stands between exchanges (all zero).
    std::span<const char> text_area() const noexcept { return request_.text; }
    const std::filesystem::path& socket_path() const noexcept { return socket_path_; }

private:
    UniqueFd connection_;
    pid_t helper_pid_ = -1;
    bool own_child_ = false;
    std::filesystem::path socket_path_;
    int exchange_timeout_ms_ = 1000;
    std::uint32_t failed_ = 0;
    InputHelperRequest request_{};
};

}  // namespace remote::input
