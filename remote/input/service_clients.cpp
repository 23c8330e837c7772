#include "remote/input/service_clients.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/common/process.hpp"
#include "remote/input/admin_pipe_formats.hpp"
#include "remote/input/ipc.hpp"

namespace remote::input {

namespace {

using Clock = std::chrono::steady_clock;

// Connects to the service's socket and checks that the service process
// serves it. 0 and the connection, or the status.
std::uint32_t connect_service(Service service, const ServiceEndpoint& endpoint, UniqueFd& out) {
    const ServiceRegistry registry(endpoint.root);
    pid_t service_pid = 0;
    if (const std::uint32_t r = registry.query(service, service_pid); r != 0) return r;
    const std::string path = registry.socket_path(service).string();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return status::kInvalidParameter;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    // A Unix socket connects at once or waits for room: while the service's
    // listen backlog is full, a blocking connect sleeps until the service
    // takes a connection off it and then tries again, up to the socket's send
    // time-out. Any local user can keep the backlog full by connecting in a
    // loop; a client that only tried now and then would find it full nearly
    // every time, while a waiting one is woken by every accept. Only when the
    // reply time-out has passed is the service busy (170), which is not a
    // refusal. Without a reply time-out there is one attempt that does not
    // wait (a zero send time-out would wait for ever).
    const bool wait_for_room = endpoint.reply_timeout_ms > 0;
    UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (wait_for_room ? 0 : SOCK_NONBLOCK), 0));
    if (!fd) return win32_status_from_errno(errno);
    const auto deadline = Clock::now() + std::chrono::milliseconds(std::max(endpoint.reply_timeout_ms, 0));
    for (;;) {
        if (wait_for_room) {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(deadline - Clock::now()).count();
            if (left <= 0) return status::kBusy;
            timeval wait{};
            wait.tv_sec = time_t(left / 1'000'000);
            wait.tv_usec = suseconds_t(left % 1'000'000);
            if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait) != 0) {
                return win32_status_from_errno(errno);
            }
        }
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) break;
        if (errno == EAGAIN && !wait_for_room) return status::kBusy;
        if (errno != EINTR && errno != EAGAIN) return win32_status_from_errno(errno);
    }
    // The exchange that follows waits with poll and its own time-outs.
    if (wait_for_room) {
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return win32_status_from_errno(errno);
    }
    PeerCredentials peer;
    if (!peer_credentials(fd.get(), peer) || peer.pid != service_pid) return status::kAccessDenied;
    out = std::move(fd);
    return status::kSuccess;
}

// Sends `request`, reads a reply of exactly `Reply`'s size and magic, and
// acknowledges it. 0 and the reply, or the transport's status.
template <class Reply, class Request>
std::uint32_t exchange(Service service, const ServiceEndpoint& endpoint, const Request& request, const Magic& magic,
                       Reply& reply) {
    UniqueFd fd;
    if (const std::uint32_t r = connect_service(service, endpoint, fd); r != 0) return r;
    if (const std::uint32_t r = send_message(fd.get(), record_bytes(request), endpoint.reply_timeout_ms); r != 0) {
        return r;
    }
    std::array<std::uint8_t, sizeof(Reply) + 1> buffer{};
    std::size_t length = 0;
    if (const std::uint32_t r = receive_message(fd.get(), buffer, length, endpoint.reply_timeout_ms); r != 0) return r;
    const std::optional<Reply> decoded = decode_record<Reply>(std::span(buffer.data(), length), magic);
    if (!decoded) return status::kInvalidData;
    reply = *decoded;
    const std::array<std::uint8_t, 4> ack{std::uint8_t(magic[0]), std::uint8_t(magic[1]), std::uint8_t(magic[2]),
                                          std::uint8_t(magic[3])};
    return send_message(fd.get(), ack, endpoint.ack_timeout_ms);
}

}  // namespace

std::uint32_t request_security_service(std::uint32_t command, const ServiceEndpoint& endpoint) {
    if (command > 1) return status::kInvalidParameter;
    try {
        SecurityServiceRequest request;
        request.command = command;
        SecurityServiceReply reply;
        if (const std::uint32_t r = exchange(Service::security, endpoint, request, kSecurityMagic, reply); r != 0) {
            return r;
        }
        return reply.status;
    } catch (const std::exception&) {
        return status::kNotEnoughMemory;  // only a failed allocation throws here
    }
}

std::uint32_t query_input_service(pid_t& pid, const std::filesystem::path& root) {
    try {
        return ServiceRegistry(root).query(Service::input, pid);
    } catch (const std::exception&) {
        return status::kNotEnoughMemory;
    }
}

std::uint32_t input_service_status(const std::filesystem::path& root) {
    try {
        const AllowedUser allowed = read_allowed_user(root);
        if (allowed.status != 0) return allowed.status;
        if (allowed.uid != ::getuid()) return status::kAccessDenied;
        pid_t pid = 0;
        return query_input_service(pid, root);
    } catch (const std::exception&) {
        return status::kNotEnoughMemory;
    }
}

std::uint32_t request_helper_from_service(std::string_view guid, pid_t& helper_pid, const ServiceEndpoint& endpoint) {
    helper_pid = 0;
    if (const std::uint32_t r = input_service_status(endpoint.root); r != 0) return r;
    if (!is_helper_guid(guid)) return status::kInvalidParameter;
    try {
        HelperLaunchReply reply;
        if (const std::uint32_t r = exchange(Service::input, endpoint, make_launch_request(guid), kServiceMagic, reply);
            r != 0) {
            return r;
        }
        if (reply.status == 0) helper_pid = pid_t(reply.helper_pid);
        return reply.status;
    } catch (const std::exception&) {
        return status::kNotEnoughMemory;
    }
}

std::filesystem::path program_folder(const char* failure) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !self.is_absolute()) throw std::runtime_error(failure);
    return self.parent_path();
}

void configure_input_service(bool remove, const ConfigureOptions& options) {
    const std::filesystem::path program =
        remove ? options.root / "opt/talvo-zerav-input/unins000"
               : (options.program_folder.empty() ? program_folder("ZERAV 설치 경로를 확인하지 못했습니다.")
                                                 : options.program_folder) /
                     "zerav-input-service-setup";
    // What failed in words a person reads, the code kept for the error report.
    auto fail = [remove](std::uint32_t code) {
        throw std::runtime_error(std::string(remove ? "관리자 제어 제거 프로그램을 시작하지 못했습니다."
                                                    : "관리자 제어 설치 프로그램을 시작하지 못했습니다.") +
                                 " (오류 코드 " + std::to_string(code) + ")");
    };
    // pkexec reports a missing program only through its exit status, which
    // nobody waits for here.
    if (::access(program.c_str(), X_OK) != 0) fail(win32_status_from_errno(errno));
    const SpawnOutcome outcome = spawn_program(options.pkexec.string(), {"--disable-internal-agent", program.string()});
    if (outcome.result != 0) fail(outcome.result);
}

void throw_if_helper_error(std::uint32_t code) {
    if (code == 0) return;
    // The two failures a person can do something about get a sentence; the
    // code stays at its end for the error report.
    const std::string number = std::to_string(code);
    if (code == status::kBrokenPipe) {
        throw std::runtime_error(
            "관리자 입력 구성요소와의 통신이 끊어졌습니다. 잠시 후 다시 시도해 주세요. (오류 코드 " + number + ")");
    }
    if (code == status::kBusy) {
        throw std::runtime_error(
            "관리자 입력 서비스가 다른 요청을 처리하고 있습니다. 잠시 후 다시 시도해 주세요. (오류 코드 " + number +
            ")");
    }
    throw std::runtime_error("관리자 입력 도우미 (Win32 " + number + ")");
}

}  // namespace remote::input
