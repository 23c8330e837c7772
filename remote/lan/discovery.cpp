#include "remote/lan/discovery.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <stdexcept>
#include <vector>

#include "remote/common/errors.hpp"
#include "remote/identity/device_code.hpp"

namespace remote::lan {

namespace {

using std::chrono::steady_clock;

class UdpSocket {
public:
    UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        if (fd_ < 0) throw_wsa_failure("Create LAN discovery socket", errno);
    }
    ~UdpSocket() { ::close(fd_); }
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

sockaddr_in socket_address(std::string_view text, std::uint16_t port) {
    const auto value = parse_ipv4(text);
    if (!value) throw std::invalid_argument("Invalid discovery address");
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(port);
    out.sin_addr.s_addr = htonl(*value);
    return out;
}

void bind_socket(const UdpSocket& socket, const sockaddr_in& address) {
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        throw_wsa_failure("Bind LAN discovery", errno);
    }
}

// Waits at most `limit` (never above one slice) for a datagram.
bool wait_readable(const UdpSocket& socket, steady_clock::duration limit) {
    const auto bounded = std::min<steady_clock::duration>(limit, kDiscoveryWaitSlice);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(bounded).count();
    pollfd entry{socket.fd(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(ms, 0)));
    if (ready < 0) {
        if (errno == EINTR) return false;
        throw_wsa_failure("Wait for LAN discovery", errno);
    }
    return ready > 0;
}

struct Datagram {
    std::vector<std::uint8_t> bytes;  // empty when the datagram did not fit
    std::size_t length = 0;           // its real length
    std::string sender;
    sockaddr_in from{};
};

// One pending datagram (at most 512 bytes are kept), or nullopt when none was
// there after all or the kernel reported a past send's ICMP error.
std::optional<Datagram> receive(const UdpSocket& socket) {
    std::uint8_t buffer[512];
    Datagram out;
    socklen_t from_size = sizeof out.from;
    const ssize_t n = ::recvfrom(socket.fd(), buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC,
                                 reinterpret_cast<sockaddr*>(&out.from), &from_size);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
            return std::nullopt;
        }
        throw_wsa_failure("Receive LAN discovery", errno);
    }
    out.length = static_cast<std::size_t>(n);
    if (out.length <= sizeof buffer) out.bytes.assign(buffer, buffer + out.length);
    if (from_size < sizeof out.from || out.from.sin_family != AF_INET) {
        throw_wsa_failure("Format LAN address", EAFNOSUPPORT);
    }
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &out.from.sin_addr, text, sizeof text) == nullptr) {
        throw_wsa_failure("Format LAN address", errno);
    }
    out.sender = text;
    return out;
}

void send_to(const UdpSocket& socket, const DiscoveryDatagram& datagram, const sockaddr_in& to, std::string_view step,
             int flags = 0) {
    const ssize_t sent = ::sendto(socket.fd(), datagram.data(), datagram.size(), MSG_NOSIGNAL | flags,
                                  reinterpret_cast<const sockaddr*>(&to), sizeof to);
    if (sent < 0) throw_wsa_failure(step, errno);
    if (static_cast<std::size_t>(sent) != datagram.size()) throw_wsa_failure(step, EMSGSIZE);
}

}  // namespace

DiscoveryResponder::DiscoveryResponder(const LanInterface& lan, std::string_view own_device_code,
                                       std::uint16_t session_port, std::uint16_t discovery_port)
    : address_(lan.address),
      device_code_(identity::normalize_device_code(own_device_code)),
      numeric_code_(identity::numeric_code(device_code_)),
      session_port_(session_port),
      discovery_port_(discovery_port),
      thread_([this](std::stop_token stop) {
          pthread_setname_np(pthread_self(), "zerav-discovery");
          run(stop);
      }) {}

DiscoveryResponder::~DiscoveryResponder() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
}

std::string DiscoveryResponder::last_error() const {
    const std::lock_guard lock(mutex_);
    return last_error_;
}

void DiscoveryResponder::run(std::stop_token stop) {
    try {
        const UdpSocket socket;
        bind_socket(socket, socket_address(
                                address_.starts_with("127.") ? std::string_view(address_) : std::string_view("0.0.0.0"),
                                discovery_port_));
        while (!stop.stop_requested()) {
            if (!wait_readable(socket, kDiscoveryWaitSlice)) continue;
            const auto datagram = receive(socket);
            if (!datagram || datagram->bytes.size() != datagram->length) continue;
            const auto query = decode_discovery_query(datagram->bytes);
            if (!query || !discovery_query_matches(*query, device_code_, numeric_code_)) continue;
            const auto sender = parse_ipv4(datagram->sender);
            if (!sender || !is_loopback_or_private_ipv4(*sender)) continue;
            // Every such query is answered (see the header for why no budget
            // is shared between senders).
            try {
                send_to(socket, encode_discovery_reply(query->nonce, device_code_, session_port_), datagram->from,
                        "Reply to LAN discovery", MSG_DONTWAIT);
            } catch (const std::exception&) {
                // The sender's address took no reply (unreachable, refused,
                // the send buffer full): that sender goes without, the
                // responder answers the next.
            }
        }
    } catch (const std::exception& e) {
        const std::lock_guard lock(mutex_);
        last_error_ = e.what();
    }
}

std::unique_ptr<DiscoveryResponder> make_discovery_responder(const LanInterface& lan, std::string_view own_device_code,
                                                             std::uint16_t session_port, std::uint16_t discovery_port) {
    return std::make_unique<DiscoveryResponder>(lan, own_device_code, session_port, discovery_port);
}

DiscoveredHost discover_host(const LanInterface& lan, std::string_view target, std::uint16_t port, std::stop_token stop,
                             steady_clock::duration window) {
    const UdpSocket socket;
    bind_socket(socket, socket_address(lan.address, 0));
    const std::string wanted = identity::normalize_entered_code(target);
    const int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
        throw_wsa_failure("Enable LAN discovery broadcast", errno);
    }
    const sockaddr_in destination = socket_address(lan.broadcast, port);
    const Bytes32 nonce = random_32_bytes();
    const DiscoveryDatagram query = encode_discovery_query(nonce, wanted);

    std::optional<DiscoveredHost> kept;
    for (int attempt = 0; attempt < kDiscoveryAttempts && !stop.stop_requested(); ++attempt) {
        send_to(socket, query, destination, "Send LAN discovery");
        const auto deadline = steady_clock::now() + window;
        // Past the window only what the socket already holds is read, at most
        // a bounded number of datagrams (forged replies may keep coming): a
        // reply that came in time counts when this thread ran late.
        int late_reads = 0;
        while (!stop.stop_requested()) {
            const auto now = steady_clock::now();
            if (now >= deadline) {
                if (++late_reads > kDiscoveryLateReads || !wait_readable(socket, steady_clock::duration::zero())) break;
            } else if (!wait_readable(socket, deadline - now)) {
                continue;
            }
            const auto datagram = receive(socket);
            if (!datagram || datagram->bytes.size() != datagram->length) continue;
            auto host = accept_discovery_reply(datagram->bytes, nonce, wanted, datagram->sender);
            if (!host) continue;
            if (!kept) {
                kept = std::move(host);
            } else if (*host != *kept) {
                throw std::runtime_error(std::string(kDiscoveryCollisionText));
            }
        }
    }
    if (stop.stop_requested()) throw std::runtime_error(std::string(kDiscoveryCancelledText));
    if (kept) return *kept;
    throw std::runtime_error(std::string(kDiscoveryNotFoundText));
}

}  // namespace remote::lan
