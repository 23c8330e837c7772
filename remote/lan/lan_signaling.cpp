#include "remote/lan/lan_signaling.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/lan/lan_host_connector.hpp"
#include "remote/lan/lan_interface.hpp"

namespace remote::lan {

namespace {

[[noreturn]] void fail_runtime(std::string_view text) { throw std::runtime_error(std::string(text)); }

SignalingSocket make_nonblocking_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw_wsa_failure("Create LAN signaling socket", errno);
    SignalingSocket socket(fd);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
        throw_wsa_failure("Set signaling nonblocking", errno);
    }
    return socket;
}

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

bool transient_accept_error(int err) noexcept {
    return would_block(err) || err == ECONNABORTED || err == EPROTO || err == ENETDOWN || err == ENOPROTOOPT ||
           err == EHOSTDOWN || err == ENONET || err == EHOSTUNREACH || err == EOPNOTSUPP || err == ENETUNREACH;
}

bool lan_peer_allowed(const sockaddr_in& peer, socklen_t size) noexcept {
    return size == sizeof peer && peer.sin_family == AF_INET &&
           is_loopback_or_private_ipv4(ntohl(peer.sin_addr.s_addr));
}

SignalingSocket& SignalingSocket::operator=(SignalingSocket&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void SignalingSocket::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::uint16_t SignalingSocket::local_port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        throw_wsa_failure("Read LAN signaling address", errno);
    }
    return ntohs(address.sin_port);
}

sockaddr_in lan_socket_address(std::string_view address, std::uint16_t port) {
    require_private_ipv4(address);
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(*parse_ipv4(address));  // the rule above parsed it
    return out;
}

SignalingSocket listen_lan_signaling(std::string_view own_address, std::uint16_t port) {
    SignalingSocket socket = make_nonblocking_socket();
    const int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        throw_wsa_failure("Set exclusive signaling address", errno);
    }
    const sockaddr_in address = lan_socket_address(own_address, port);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw_wsa_failure("Bind LAN signaling", errno);
    }
    if (::listen(socket.fd(), kLanListenBacklog) != 0) throw_wsa_failure("Listen for one LAN viewer", errno);
    return socket;
}

SignalingSocket accept_lan_viewer(const SignalingSocket& listener, std::stop_token stop) {
    for (;;) {
        wait_socket_ready(listener, SignalDirection::receive, stop);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // A connection that went away between poll and accept leaves
            // nothing to accept; Linux also reports its pending network error
            // here. Both mean: keep waiting.
            const int err = errno;
            if (transient_accept_error(err)) continue;
            throw_wsa_failure("Accept LAN viewer", err);
        }
        SignalingSocket connection(fd);
        if (!lan_peer_allowed(peer, size)) continue;  // closed by its owner
        return connection;
    }
}

SignalingSocket connect_lan_host(std::string_view own_address, std::string_view host_address, std::uint16_t port,
                                 std::stop_token stop, const SignalingClock& clock, LanRandom random) {
    LanHostConnector connector(own_address, host_address, port, clock.now(), std::move(random));
    std::vector<pollfd> entries;
    for (;;) {
        if (stop.stop_requested()) fail_runtime(kCancelledText);
        if (std::optional<SignalingSocket> connected = connector.step(clock.now())) return std::move(*connected);
        entries.clear();
        for (const LanHostConnector::Attempt& a : connector.attempts()) entries.push_back({a.socket.fd(), POLLOUT, 0});
        const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(connector.next_due() - clock.now()),
                                     std::chrono::milliseconds(1), kLanWaitSlice);
        if (::poll(entries.data(), entries.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) {
            throw_wsa_failure("Wait for LAN signaling socket", errno);
        }
    }
}

void wait_socket_ready(const SignalingSocket& socket, SignalDirection direction, std::stop_token stop,
                       std::optional<std::chrono::steady_clock::time_point> deadline, const SignalingClock& clock) {
    for (;;) {
        if (stop.stop_requested()) fail_runtime(kCancelledText);
        if (deadline && clock.now() >= *deadline) fail_runtime(kLanDeadlineText);
        pollfd entry{};
        entry.fd = socket.fd();
        entry.events = direction == SignalDirection::receive ? POLLIN : POLLOUT;
        const int ready = ::poll(&entry, 1, static_cast<int>(kLanWaitSlice.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw_wsa_failure("Wait for LAN signaling socket", errno);
        }
        if (ready == 0) continue;
        if (entry.revents & POLLNVAL) throw_wsa_failure("Wait for LAN signaling socket", EBADF);
        // Readiness, an error or a hang-up: the next call reports which.
        return;
    }
}

void transfer_exact(const SignalingSocket& socket, std::uint8_t* buffer, std::size_t length, SignalDirection direction,
                    std::stop_token stop, const SignalingClock& clock) {
    const auto deadline = clock.now() + kLanTransferLimit;
    std::size_t done = 0;
    while (done < length) {
        wait_socket_ready(socket, direction, stop, deadline, clock);
        const std::size_t chunk = std::min(length - done, kLanChunkLimit);
        const ssize_t moved = direction == SignalDirection::send
                                  ? ::send(socket.fd(), buffer + done, chunk, MSG_NOSIGNAL)
                                  : ::recv(socket.fd(), buffer + done, chunk, 0);
        if (moved == 0) fail_runtime(kPeerClosedText);
        if (moved < 0) {
            const int err = errno;
            if (would_block(err)) continue;
            throw_wsa_failure(direction == SignalDirection::send ? "Send LAN signaling" : "Receive LAN signaling", err);
        }
        done += static_cast<std::size_t>(moved);
    }
}

void write_lan_description(const SignalingSocket& connection, const SignalMessage& message, std::stop_token stop,
                           const SignalingClock& clock) {
    std::vector<std::uint8_t> bytes = encode_lan_description(message);
    transfer_exact(connection, bytes.data(), bytes.size(), SignalDirection::send, stop, clock);
}

SignalMessage read_lan_description(const SignalingSocket& connection, std::stop_token stop,
                                   const SignalingClock& clock) {
    std::array<std::uint8_t, kLanDescriptionHeaderSize> header{};
    transfer_exact(connection, header.data(), header.size(), SignalDirection::receive, stop, clock);
    std::uint32_t length = 0;
    SignalMessage message = decode_lan_description_header(header, length);
    std::vector<std::uint8_t> sdp(length);
    transfer_exact(connection, sdp.data(), sdp.size(), SignalDirection::receive, stop, clock);
    attach_lan_description(message, sdp);
    return message;
}

void write_lan_proof(const SignalingSocket& connection, const identity::Signature& proof, std::stop_token stop,
                     const SignalingClock& clock) {
    auto bytes = encode_lan_proof(proof);
    transfer_exact(connection, bytes.data(), bytes.size(), SignalDirection::send, stop, clock);
}

identity::Signature read_lan_proof(const SignalingSocket& connection, std::stop_token stop,
                                   const SignalingClock& clock) {
    std::array<std::uint8_t, kLanProofSize> bytes{};
    transfer_exact(connection, bytes.data(), bytes.size(), SignalDirection::receive, stop, clock);
    return decode_lan_proof(bytes);
}

}  // namespace remote::lan
