#include "remote/input/admin_input_client.hpp"

#include <openssl/crypto.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/common/process.hpp"
#include "remote/common/runtime_folder.hpp"

namespace remote::input {

namespace {

[[noreturn]] void fail(std::uint32_t code) {
    throw_if_helper_error(code == 0 ? status::kInternalError : code);
    throw std::logic_error("unreachable");
}

// Starts `program` with `arguments` as our own child and opens its pidfd.
LaunchedHelper start_child(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
    const SpawnOutcome outcome = spawn_process(program.string(), arguments);
    if (outcome.result != 0) fail(outcome.result);
    LaunchedHelper helper;
    helper.pid = outcome.pid;
    helper.own_child = true;
    helper.pidfd.reset(open_pidfd(outcome.pid));
    if (!helper.pidfd) {
        const int err = errno;
        ChildReaper::instance().adopt(outcome.pid);
        fail(win32_status_from_errno(err));
    }
    return helper;
}

// The helper must exist before it is started: pkexec reports a missing
// program only as its exit status 127, which reads as a dismissed prompt.
void require_helper(const std::filesystem::path& helper) {
    struct stat st {};
    if (::stat(helper.c_str(), &st) != 0) fail(win32_status_from_errno(errno));
    if (!S_ISREG(st.st_mode)) fail(status::kAccessDenied);
}

}  // namespace

std::filesystem::path default_helper_program() {
    return program_folder("ZERAV 설치 경로를 확인하지 못했습니다.") / "zerav_input_helper";
}

LaunchedHelper PkexecLauncher::launch(const std::string& name, std::string_view) {
    require_helper(helper_);
    return start_child(pkexec_, {"--disable-internal-agent", helper_.string(), name, std::to_string(::getpid())});
}

LaunchedHelper DirectLauncher::launch(const std::string& name, std::string_view) {
    require_helper(helper_);
    return start_child(helper_, {name, std::to_string(::getpid())});
}

LaunchedHelper ServiceLauncher::launch(const std::string&, std::string_view guid) {
    pid_t pid = 0;
    if (const std::uint32_t r = request_helper_from_service(guid, pid, endpoint_); r != 0) fail(r);
    LaunchedHelper helper;
    helper.pid = pid;
    helper.pidfd.reset(open_pidfd(pid));
    if (!helper.pidfd) fail(errno == ESRCH ? status::kProcessAborted : win32_status_from_errno(errno));
    return helper;
}

AdminInputClient::AdminInputClient(HelperLauncher& launcher, const AdminInputClientOptions& options)
    : exchange_timeout_ms_(options.exchange_timeout_ms) {
    const std::string guid = new_helper_guid();
    const std::string name = helper_socket_name(guid);
    const std::filesystem::path folder =
        options.runtime_folder.empty() ? remote::runtime_folder() : options.runtime_folder;
    const std::string path = (folder / name).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) fail(status::kInvalidParameter);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    UniqueFd listener(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!listener) fail(win32_status_from_errno(errno));
    const mode_t previous = ::umask(0177);
    const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int bind_error = errno;
    ::umask(previous);
    if (bound != 0) fail(win32_status_from_errno(bind_error));
    socket_path_ = path;
    struct Unlink {
        std::string path;
        ~Unlink() {
            if (!path.empty()) ::unlink(path.c_str());
        }
    } unlink_socket{path};
    if (::listen(listener.get(), 1) != 0) fail(win32_status_from_errno(errno));

    LaunchedHelper helper = launcher.launch(name, guid);
    helper_pid_ = helper.pid;
    own_child_ = helper.own_child;
    // A helper that was started is left to end by itself; our own child is
    // collected once it does.
    struct Abandon {
        LaunchedHelper* helper;
        ~Abandon() {
            if (helper != nullptr && helper->own_child) ChildReaper::instance().adopt(helper->pid);
        }
    } abandon{&helper};

    const std::chrono::milliseconds limit =
        options.connect_limit.count() > 0 ? options.connect_limit : launcher.connect_limit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        std::array<pollfd, 2> fds{pollfd{listener.get(), POLLIN, 0}, pollfd{helper.pidfd.get(), POLLIN, 0}};
        const int r = ::poll(fds.data(), fds.size(), left.count() > 0 ? int(left.count()) : 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) fail(status::kOperationAborted);
        if (fds[0].revents & POLLIN) break;
        if (fds[1].revents & POLLIN) {
            // Ended first. Only our own child's exit status can be read (and
            // it is collected here); an end seen only through the pidfd is 1067.
            std::uint32_t code = status::kProcessAborted;
            int end_code = 0;
            int end_value = 0;
            if (helper.own_child && collect_pidfd(helper.pidfd.get(), true, end_code, end_value)) {
                code = helper_end_status(end_code, end_value);
                abandon.helper = nullptr;
            }
            fail(code);
        }
        if (r == 0) fail(status::kTimeout);
    }
    UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!connection) fail(win32_status_from_errno(errno));
    ::unlink(path.c_str());
    unlink_socket.path.clear();
    PeerCredentials peer;
    if (!peer_credentials(connection.get(), peer) || peer.pid <= 0 || peer.pid != helper.pid ||
        peer.uid != ::geteuid() || !pidfd_alive(helper.pidfd.get())) {
        fail(status::kAccessDenied);
    }
    connection_ = std::move(connection);
    abandon.helper = nullptr;
    release();  // its statistics are not kept
}

AdminInputClient::~AdminInputClient() {
    if (connection_) ::shutdown(connection_.get(), SHUT_RDWR);
    connection_.reset();
    OPENSSL_cleanse(request_.text.data(), request_.text.size());
    if (own_child_ && helper_pid_ > 0) {
        try {
            ChildReaper::instance().adopt(helper_pid_);
        } catch (...) {
            // No reaper thread could be made: the ended helper stays a zombie
            // until this process ends, which is all that is lost.
        }
    }
}

HostInputStats AdminInputClient::send_event(const RcInputEvent& event, bool virtual_desktop) {
    request_ = InputHelperRequest{};
    request_.kind = std::uint32_t(virtual_desktop ? HelperRequestKind::event_virtual_desktop : HelperRequestKind::event);
    request_.event = event;
    return transact();
}

HostInputStats AdminInputClient::send_text(std::string_view utf8) {
    if (utf8.size() > kHelperTextBound) throw std::invalid_argument("Input text exceeds helper bound");
    request_ = InputHelperRequest{};
    request_.kind = std::uint32_t(HelperRequestKind::text);
    request_.text_length = std::uint32_t(utf8.size());
    std::memcpy(request_.text.data(), utf8.data(), utf8.size());
    return transact();
}

HostInputStats AdminInputClient::release() {
    request_ = InputHelperRequest{};
    request_.kind = std::uint32_t(HelperRequestKind::release);
    return transact();
}

HostInputStats AdminInputClient::transact() {
    struct Wipe {
        InputHelperRequest& request;
        ~Wipe() {
            OPENSSL_cleanse(request.text.data(), request.text.size());
            request.text_length = 0;
        }
    } wipe{request_};
    if (failed_ != 0) throw_if_helper_error(failed_);
    std::array<std::uint8_t, sizeof(InputHelperReply) + 1> buffer{};
    std::size_t length = 0;
    std::uint32_t r = send_message(connection_.get(), record_bytes(request_), exchange_timeout_ms_);
    if (r == 0) r = receive_message(connection_.get(), buffer, length, exchange_timeout_ms_);
    if (r == 0 && length == 0) r = status::kBrokenPipe;  // the helper closed the connection
    // Linux cannot cancel a pending exchange: a reply that comes late would
    // answer the next request. The connection ends with the first failure.
    auto give_up = [this](std::uint32_t code) {
        failed_ = code;
        ::shutdown(connection_.get(), SHUT_RDWR);
    };
    if (r != 0) {
        give_up(r);
        throw_if_helper_error(r);
    }
    const std::optional<InputHelperReply> reply = decode_helper_reply(std::span(buffer.data(), length));
    if (!reply) {
        give_up(status::kInvalidData);
        throw std::runtime_error("Invalid administrator input response");
    }
    throw_if_helper_error(reply->status);
    return reply->stats;
}

}  // namespace remote::input
