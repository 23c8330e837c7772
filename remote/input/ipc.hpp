#pragma once
// The small descriptor, wait, process-identity and message helpers that the
// main program and both administrator input programs are built with. Messages
// travel over SOCK_SEQPACKET Unix sockets: one send is one message, every
// receive asks for the real length (MSG_TRUNC), and a zero-length message is
// taken as the end of the connection.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

namespace remote::input {

// Owns one descriptor and closes it on destruction unless it is negative.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other) reset(std::exchange(other.fd_, -1));
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }
    int release() noexcept { return std::exchange(fd_, -1); }
    void reset(int fd = -1) noexcept;

private:
    int fd_ = -1;
};

// Waits up to `timeout_ms` (negative: without limit) until `fd` shows one of
// `events` (POLLIN, POLLOUT) or a hang-up. 0 when it does; 1460 on time-out;
// 995 when the wait itself fails; otherwise the status of the socket's
// pending error.
std::uint32_t wait_fd(int fd, short events, int timeout_ms) noexcept;

// Whether the process behind `pidfd` still runs (its pidfd is not readable).
bool pidfd_alive(int pidfd) noexcept;

// The real and effective uid of process `pid` from /proc, trusted only when
// `pidfd` (a pidfd of that pid) still shows the process running after the
// read, so that a reused pid never answers for the process. Throws
// std::runtime_error "Cannot read input helper identity" (the status cannot
// be opened or read), "Cannot read input helper user" (no readable Uid line)
// or "Cannot copy input helper identity" (the process ended meanwhile).
struct ProcessUser {
    uid_t real = 0;
    uid_t effective = 0;
};
ProcessUser process_user(pid_t pid, int pidfd);

// Collects the ended child behind `pidfd` (waitid on the pidfd, WEXITED),
// waiting for it unless `wait` is false. True with its si_code and si_status as end_code and end_value
// once collected.
bool collect_pidfd(int pidfd, bool wait, int& end_code, int& end_value) noexcept;

// Exit statuses of the helper, one table for both sides: a status of 0..123
// is its own exit code; 740 exits 124; every other status exits 125.
int helper_exit_code(std::uint32_t status) noexcept;

// The status of a helper (or its pkexec) that ended before it connected:
// exit 1..123 as is; 124 → 740; 125 → 1359; pkexec's 126 and 127 (refused or
// dismissed authentication) → 1223; exit 0 and a signal → 1067.
std::uint32_t helper_end_status(int end_code, int end_value) noexcept;

// One message out, MSG_NOSIGNAL, waiting up to `timeout_ms` for room. 0, the
// wait's status, or the errno's status.
std::uint32_t send_message(int fd, std::span<const std::uint8_t> message, int timeout_ms) noexcept;

// One message in, waiting up to `timeout_ms`. `length` is the message's real
// length (MSG_TRUNC), larger than `buffer` for an over-long message; 0 is the
// end of the connection. Returns 0, the wait's status, or the errno's status.
std::uint32_t receive_message(int fd, std::span<std::uint8_t> buffer, std::size_t& length,
                              int timeout_ms) noexcept;

// The SO_PEERCRED identity of a connected Unix socket; false when it cannot
// be read.
struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};
bool peer_credentials(int fd, PeerCredentials& out) noexcept;

}  // namespace remote::input
