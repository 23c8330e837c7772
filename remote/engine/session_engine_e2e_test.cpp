// test-labels: e2e
// test-shards: 2
// Two session engines in one process, host and viewer, over real webrtcbin on
// 127.0.0.1; the host captures a private Xvfb.

#include <stdlib.h>
#include <pthread.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <optional>
#include <vector>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "remote/engine/loopback_port.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/infinity_proof_test_support.hpp"
#include "remote/identity/p256.hpp"
#include "remote/identity/user_protection.hpp"
#include "remote/lan/discovery.hpp"
#include "remote/lan/discovery_flood_test_support.hpp"
#include "remote/lan/lan_interface.hpp"
#include "remote/lan/lan_attack_strategy_test_support.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/common/text.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/gpu_frame.hpp"
#include "remote/media/h264_encoder_backend.hpp"
#include "remote/lan/wan_exchange.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/peer/forwarding_transport_test_support.hpp"
#include "remote/peer/udp_flood_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using remote::lan::testing::viewer_proof_digest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t free_tcp_port() { return remote::engine::test_ports::free_loopback_port(); }

// Real webrtcbin without any STUN server: a server-relayed session in a test
// must not reach outside the machine.
remote::peer::PeerPlatform loopback_peer_platform() {
    remote::peer::PeerPlatform p;
    p.public_stun_server.clear();
    return p;
}

// A transport that never tells its owner the connection came up.
// `path_seen`, when given, sees each report that ICE found its path, which
// is passed on unless `hide_path`.
class MuteTransport final : public remote::peer::testing::ForwardingTransport {
public:
    explicit MuteTransport(std::shared_ptr<remote::peer::WebrtcTransport> inner, bool hide_path = false,
                           std::function<void()> path_seen = {})
        : ForwardingTransport(std::move(inner)), hide_path_(hide_path), path_seen_(std::move(path_seen)) {}
    void set_handlers(remote::peer::WebrtcTransportHandlers h) override {
        h.on_state = [](remote::peer::WebrtcConnectionState) {};
        h.on_data_channel = [](std::shared_ptr<remote::peer::WebrtcDataChannel>) {};
        std::function<void()> pass = hide_path_ ? std::function<void()>() : std::move(h.on_path_found);
        h.on_path_found = [pass = std::move(pass), seen = path_seen_] {
            if (seen) seen();
            if (pass) pass();
        };
        ForwardingTransport::set_handlers(std::move(h));
    }

private:
    const bool hide_path_;
    const std::function<void()> path_seen_;
};

// An encoder backend that answers every picture with one scripted access
// unit: SPS (the given profile, constraints, level), PPS and an IDR slice.
class ScriptedBackend final : public remote::media::H264EncoderBackend {
public:
    explicit ScriptedBackend(std::array<std::uint8_t, 3> profile_level) : profile_level_(profile_level) {}
    std::string name() const override { return "scripted"; }
    bool send(const remote::media::Nv12Picture&, std::int64_t time, bool) override {
        pending_.push_back(time);
        return true;
    }
    void end_input() override {}
    std::optional<remote::media::EncodedPacket> receive() override {
        if (pending_.empty()) return std::nullopt;
        remote::media::EncodedPacket packet;
        packet.bytes = {0,
                        0,
                        0,
                        1,
                        0x67,
                        profile_level_[0],
                        profile_level_[1],
                        profile_level_[2],
                        0xAC,
                        0x2B,
                        0,
                        0,
                        0,
                        1,
                        0x68,
                        0xCE,
                        0x3C,
                        0x80,
                        0,
                        0,
                        0,
                        1,
                        0x65,
                        0x88,
                        0x84,
                        0x00};
        packet.time = pending_.front();
        pending_.erase(pending_.begin());
        return packet;
    }
    void set_bitrate(std::uint32_t) override {}

private:
    std::array<std::uint8_t, 3> profile_level_;
    std::vector<std::int64_t> pending_;
};

// A nonblocking TCP client of the host's signaling port on 127.0.0.1 from
// 127.0.0.<own> (by default 127.0.0.2, another device than the viewer on
// 127.0.0.1), its connect under way; -1 when refused at once.
int connect_loopback(std::uint16_t port, std::uint8_t own_host = 2) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(INADDR_LOOPBACK - 1 + own_host);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        ::close(fd);
        return -1;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// As connect_loopback, from any address of 127.0.0.0/8 (host order).
int connect_from(std::uint16_t port, std::uint32_t own) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(own);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The offer turned into an answer the host's peer takes: the role taken,
// the direction turned round, a nonce of its own.
SignalMessage answer_for(SignalMessage offer) {
    offer.kind = kSignalAnswer;
    std::string& sdp = offer.session_description;
    sdp.replace(sdp.find("a=sendonly"), 10, "a=recvonly");
    for (std::size_t at = sdp.find("a=setup:actpass"); at != std::string::npos; at = sdp.find("a=setup:actpass", at)) {
        sdp.replace(at, 15, "a=setup:active");
    }
    offer.nonce = remote::random_32_bytes();
    return offer;
}

// Another certificate's fingerprint in every fingerprint line of a
// description.
void name_another_certificate(std::string& sdp) {
    const std::string line = "a=fingerprint:sha-256 ";
    for (std::size_t at = sdp.find(line); at != std::string::npos; at = sdp.find(line, at + 1)) {
        char& digit = sdp[at + line.size()];
        digit = digit == 'A' ? 'B' : 'A';
    }
}

// Sends what fits once the connection is up (waiting at most about a second
// for that); a client that never got through sends nothing.
void send_some(int fd, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 1000) <= 0 || (entry.revents & (POLLERR | POLLHUP))) return;
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent < 0 && errno == EAGAIN) continue;
        if (sent <= 0) return;
        done += static_cast<std::size_t>(sent);
    }
}

// Connections that a test holds open until it lets them go.
class HeldConnections {
public:
    HeldConnections() = default;
    HeldConnections(const HeldConnections&) = delete;
    HeldConnections& operator=(const HeldConnections&) = delete;
    ~HeldConnections() {
        for (int fd : fds_) ::close(fd);
    }
    void hold(int fd) {
        if (fd < 0) return;
        std::lock_guard lock(mutex_);
        fds_.push_back(fd);
    }

private:
    std::mutex mutex_;
    std::vector<int> fds_;
};

// Clients beside the real viewer: one opens a connection every 2 s and
// never says anything; another connects, sends garbage and leaves, again
// and again. Both run until destroyed.
class NuisanceClients {
public:
    explicit NuisanceClients(std::uint16_t port)
        : idle_([this, port](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  held_.hold(connect_loopback(port));
                  pause(stop, 2s);
              }
          }),
          garbage_([this, port](std::stop_token stop) {
              const std::vector<std::uint8_t> junk(700, 0x5A);
              while (!stop.stop_requested()) {
                  const int fd = connect_loopback(port);
                  if (fd >= 0) {
                      send_some(fd, junk);
                      ::close(fd);
                  }
                  pause(stop, 100ms);
              }
          }) {}
    ~NuisanceClients() {
        idle_.request_stop();
        garbage_.request_stop();
        wake_.notify_all();
    }

private:
    void pause(std::stop_token stop, std::chrono::milliseconds pace) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, pace, [] { return false; });
    }

    HeldConnections held_;  // closed after both threads ended
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread idle_, garbage_;
};

// The host's side of the signaling port in this process: the listener and
// the connections it accepted (local port `port` on 127.0.0.1). Only sockets
// still open once all were seen count, so they were all open at one time.
std::size_t host_signaling_sockets(std::uint16_t port) {
    const auto target = [](int fd) {
        std::error_code error;
        return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), error).string();
    };
    std::vector<std::pair<int, std::string>> seen;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        int fd = -1;
        try {
            fd = std::stoi(entry.path().filename().string());
        } catch (const std::exception&) {
            continue;
        }
        std::string socket = target(fd);
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 && local.sin_family == AF_INET &&
            ntohs(local.sin_port) == port && local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && socket == target(fd)) {
            seen.emplace_back(fd, std::move(socket));
        }
    }
    return static_cast<std::size_t>(
        std::count_if(seen.begin(), seen.end(), [&](const auto& s) { return target(s.first) == s.second; }));
}

std::size_t resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// The kernel's count of connections dropped because a listen queue was full
// (this network namespace, since it began).
std::uint64_t listen_overflows() {
    std::ifstream in("/proc/net/netstat");
    for (std::string names, values; std::getline(in, names) && std::getline(in, values);) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::istringstream name_list(names), value_list(values);
        for (std::string name, value; name_list >> name && value_list >> value;) {
            if (name == "ListenOverflows") return std::stoull(value);
        }
    }
    return 0;
}

// CPU time of one thread of this process so far, in milliseconds.
long long thread_cpu_ms(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos) return 0;
    std::istringstream fields(stat.substr(end + 2));
    std::string field;
    long long ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stoll(field);  // user and system time
    }
    return ticks * 1000 / ::sysconf(_SC_CLK_TCK);
}

// The rate of the UDP floods at the ICE port, datagrams a second, from
// OMBRIX_ICE_FLOOD_RATE (by hand, to find the rate a session withstands);
// 0, the default: as fast as one thread sends.
std::uint64_t flood_rate() {
    const char* text = std::getenv("OMBRIX_ICE_FLOOD_RATE");
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

// CPU time of this process's threads but those named `skipped`, in milliseconds.
long long process_cpu_ms_but(std::string_view skipped) {
    long long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == skipped) continue;
        total += thread_cpu_ms(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return total;
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

// A P-256 device key made in memory: for clients that bring a key never seen
// before to every connection, faster than a device identity is made and
// stored.
class MemoryKey {
public:
    MemoryKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        std::array<std::uint8_t, 65> point{};
        std::size_t size = 0;
        if (!key_ ||
            EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) !=
                1 ||
            size != point.size()) {
            throw std::runtime_error("P-256 key");
        }
        std::copy(point.begin() + 1, point.end(), public_key_.begin());
    }
    const remote::identity::PublicKey& public_key() const { return public_key_; }
    remote::identity::Signature sign(const remote::identity::Digest& digest) const {
        const std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
            EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr), &EVP_PKEY_CTX_free);
        std::array<std::uint8_t, 80> der{};
        std::size_t der_size = der.size();
        remote::identity::Signature out{};
        if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
            EVP_PKEY_sign(ctx.get(), der.data(), &der_size, digest.data(), digest.size()) != 1 ||
            !remote::identity::signature_from_der(std::span(der.data(), der_size), out)) {
            throw std::runtime_error("P-256 signature");
        }
        return out;
    }

private:
    remote::identity::EvpKey key_;
    remote::identity::PublicKey public_key_{};
};

// A UDP socket on `address` that answers every STUN binding request it gets
// with a success response signed with `password`, as an ICE agent answers
// the checks of its peer, and does nothing else: the peer's ICE finds its
// path, and no DTLS ever starts. Runs until destroyed.
class IceCheckAnswerer {
public:
    IceCheckAnswerer(const std::string& address, std::string password)
        : password_(std::move(password)), fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        ::inet_pton(AF_INET, address.c_str(), &own.sin_addr);
        socklen_t size = sizeof own;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&own), &size) != 0) {
            if (fd_ >= 0) ::close(fd_);
            throw std::runtime_error("ICE check answerer");
        }
        port_ = ntohs(own.sin_port);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~IceCheckAnswerer() {
        thread_.request_stop();
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    std::uint64_t answered() const { return answered_; }

private:
    void run(std::stop_token stop) {
        std::array<std::uint8_t, 1500> in{};
        while (!stop.stop_requested()) {
            pollfd entry{fd_, POLLIN, 0};
            if (::poll(&entry, 1, 10) <= 0) continue;
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got = ::recvfrom(fd_, in.data(), in.size(), 0, reinterpret_cast<sockaddr*>(&from), &size);
            if (got <= 0) continue;
            const std::vector<std::uint8_t> response =
                remote::peer::testing::stun_binding_success(in.data(), static_cast<std::size_t>(got), from, password_);
            if (response.empty()) continue;
            if (::sendto(fd_, response.data(), response.size(), 0, reinterpret_cast<sockaddr*>(&from), size) > 0) {
                ++answered_;
            }
        }
    }

    const std::string password_;
    const int fd_;
    std::uint16_t port_ = 0;
    std::atomic<std::uint64_t> answered_{0};
    std::jthread thread_;
};

// Every value of an "a=<name>:" line of `sdp` replaced by `value`.
void set_sdp_attribute(std::string& sdp, std::string_view name, std::string_view value) {
    const std::string key = "a=" + std::string(name) + ":";
    for (std::size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1)) {
        const std::size_t begin = at + key.size();
        sdp.replace(begin, sdp.find_first_of("\r\n", begin) - begin, value);
    }
}

// The first candidate line of `sdp` made `candidate`, the others removed.
void set_only_candidate(std::string& sdp, const std::string& candidate) {
    const std::string key = "a=candidate:";
    bool first = true;
    for (std::size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at)) {
        const std::size_t end = sdp.find_first_of("\r\n", at);
        if (first) {
            sdp.replace(at, end - at, candidate);
            at += candidate.size();
            first = false;
        } else {
            sdp.erase(at, sdp.find_first_not_of("\r\n", end) - at);
        }
    }
}

// Hostile clients of one attempt: connections held idle, and loops that run
// until destroyed. Also watches the host's signaling sockets and the
// process's memory meanwhile.
class Attackers {
public:
    // What an answering loop sends back for the offer it read: the offer
    // itself; a description the host's peer takes with a random key and a
    // forged proof, or with a proof that lands on the point at infinity; or,
    // with a key of its own and its real proof, a description that leaves
    // the DTLS role open, which the host's peer connection fails on once
    // applied; or, with a key of its own and its real proof, a valid
    // description whose candidate is a port of its own address where nothing
    // answers (no transport ever comes).
    enum class Answer {
        echoed_offer,
        random_key_forged_proof,
        point_at_infinity_proof,
        own_key_open_role,
        own_key_no_transport
    };

    // `own`: the attackers' device key of their own; `spare`: an address
    // that no other attack of the test uses.
    explicit Attackers(std::uint16_t port, std::shared_ptr<remote::identity::DeviceIdentity> own = {},
                       std::uint8_t spare = 2)
        : port_(port),
          own_(std::move(own)),
          spare_(spare),
          start_kib_(resident_kib()),
          watch_([this](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  most_sockets_ = std::max(most_sockets_.load(), host_signaling_sockets(port_));
                  most_kib_ = std::max(most_kib_.load(), resident_kib());
                  pause(stop, 1ms);
              }
          }) {}
    ~Attackers() {
        for (auto& loop : loops_) loop.request_stop();
        watch_.request_stop();
        wake_.notify_all();
    }

    // `count` idle connections, from 127.0.0.<first>, <first + 1>, ... or
    // all from 127.0.0.<first>.
    void hold_idle(int count, std::uint8_t first, bool one_address) {
        for (int i = 0; i < count; ++i) {
            held_.hold(connect_loopback(port_, static_cast<std::uint8_t>(one_address ? first : first + i)));
        }
    }
    // From 127.0.0.<own>, again and again: reads the offer and answers it.
    void answer_loop(Answer kind, std::uint8_t own = 2) {
        loops_.emplace_back([this, kind, own](std::stop_token stop) {
            while (!stop.stop_requested()) {
                try {
                    answer_once(kind, "127.0.0." + std::to_string(own), stop, own_);
                } catch (const std::exception&) {
                    pause(stop, 5ms);  // refused or closed: the next connection
                }
            }
        });
    }
    // From 127.0.0.<own>, as fast as it can: connects, then closes.
    void reconnect_loop(std::uint8_t own) {
        loops_.emplace_back([this, own](std::stop_token stop) {
            while (!stop.stop_requested()) {
                const int fd = connect_loopback(port_, own);
                pollfd entry{fd, POLLOUT, 0};
                if (fd >= 0 && ::poll(&entry, 1, 1000) > 0 && !(entry.revents & (POLLERR | POLLHUP))) ++connects_;
                if (fd >= 0) ::close(fd);
            }
        });
    }

    // From 127.0.0.<own>, as fast as the host lets it: opens a connection,
    // waits for it to be set up (at most a second), holds the newest 64 and
    // closes the oldest.
    void flood_loop(std::uint8_t own) {
        loops_.emplace_back([this, own](std::stop_token stop) {
            std::deque<int> held;
            while (!stop.stop_requested()) {
                const int fd = connect_loopback(port_, own);
                if (fd < 0) {
                    pause(stop, 1ms);  // out of ports for a moment
                    continue;
                }
                pollfd entry{fd, POLLOUT, 0};
                if (::poll(&entry, 1, 1000) > 0 && !(entry.revents & (POLLERR | POLLHUP))) ++connects_;
                held.push_back(fd);
                if (held.size() > 64) {
                    ::close(held.front());
                    held.pop_front();
                }
            }
            for (int fd : held) ::close(fd);
        });
    }

    // From each of `addresses` addresses from 127.0.0.<first> on, `each`
    // connections kept younger than `age` (each closed and opened again at
    // that age, staggered or all at once); and, when `every` is not zero,
    // one more held connection from 127.0.0.<first> each `every`.
    void young_connections(std::uint8_t first, int addresses, int each, std::chrono::milliseconds age,
                           std::chrono::milliseconds every, bool staggered) {
        loops_.emplace_back([this, first, addresses, each, age, every, staggered](std::stop_token stop) {
            struct Young {
                int fd = -1;
                std::uint8_t own = 0;
                std::chrono::steady_clock::time_point opened;
            };
            const auto start = std::chrono::steady_clock::now();
            const int total = addresses * each;
            std::vector<Young> young;
            for (int i = 0; i < total; ++i) {
                const auto own = static_cast<std::uint8_t>(first + i / each);
                young.push_back({connect_loopback(port_, own), own, start - (staggered ? age * i / total : age * 0)});
            }
            auto next = start + every;
            while (!stop.stop_requested()) {
                const auto now = std::chrono::steady_clock::now();
                for (Young& y : young) {
                    if (now - y.opened < age) continue;
                    if (y.fd >= 0) ::close(y.fd);
                    y.fd = connect_loopback(port_, y.own);
                    y.opened = now;
                    ++connects_;
                }
                if (every.count() > 0 && now >= next) {
                    held_.hold(connect_loopback(port_, first));
                    next += every;
                }
                pause(stop, 10ms);
            }
            for (Young& y : young) {
                if (y.fd >= 0) ::close(y.fd);
            }
        });
    }

    // From 127.0.0.<own>, again and again: with a key of its own and a real
    // transport of its own, answers with a description whose certificate
    // fingerprint is not its transport's, proves correctly, and keeps the
    // transport up until it has connected or failed (at most 10 s).
    void unverified_transport_loop(std::uint8_t own) {
        loops_.emplace_back([this, own](std::stop_token stop) {
            while (!stop.stop_requested()) {
                try {
                    unverified_once(own, own_, stop);
                } catch (const std::exception&) {
                    pause(stop, 5ms);  // refused or closed: the next connection
                }
            }
        });
    }

    // One idle connection from each of `count` addresses from
    // 127.0.0.<first> on; each one the host closes is replaced by one from
    // an address not used yet (up to 127.0.0.255, then from <first> again).
    void idle_addresses(int count, std::uint8_t first) {
        loops_.emplace_back([this, count, first](std::stop_token stop) {
            int next = first;
            const auto fresh = [&] {
                const auto own = static_cast<std::uint8_t>(next);
                next = next == 255 ? first : next + 1;
                return std::make_pair(connect_loopback(port_, own), own);
            };
            std::vector<std::pair<int, std::uint8_t>> held;
            for (int i = 0; i < count; ++i) held.push_back(fresh());
            std::vector<bool> offered(held.size(), false);
            std::vector<std::uint8_t> sink(65536);
            while (!stop.stop_requested()) {
                std::vector<pollfd> fds;
                bool replaced = false;
                for (const auto& h : held) fds.push_back({h.first, POLLIN | POLLRDHUP, 0});
                if (::poll(fds.data(), fds.size(), 10) < 0) continue;
                for (std::size_t i = 0; i < held.size(); ++i) {
                    if (fds[i].revents == 0 && held[i].first >= 0) continue;
                    bool closed = held[i].first < 0 || (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) != 0;
                    if (!closed) {
                        const ssize_t got = ::recv(held[i].first, sink.data(), sink.size(), MSG_DONTWAIT);
                        closed = got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR);
                    }
                    if (!closed) {
                        if (!offered[i]) ++offered_;
                        offered[i] = true;
                        continue;
                    }
                    if (held[i].first >= 0) ::close(held[i].first);
                    if (offered[i]) --offered_;
                    offered[i] = false;
                    held[i] = fresh();
                    ++connects_;
                    replaced = true;
                }
                // Refused at once (the listener has gone): not in a tight loop.
                if (replaced) pause(stop, 1ms);
            }
            for (const auto& h : held) {
                if (h.first >= 0) ::close(h.first);
            }
        });
    }

    // From each of `count` addresses from 127.0.0.<first> on, again and
    // again: reads the offer, answers it correctly `delay` after it came
    // and never sends its proof (nor gets the host's).
    void late_answers(int count, std::uint8_t first, std::chrono::milliseconds delay) {
        for (int i = 0; i < count; ++i) {
            const std::string from = "127.0.0." + std::to_string(first + i);
            loops_.emplace_back([this, from, delay](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    try {
                        SignalingSocket connection = connect_lan_host(from, "127.0.0.1", port_, stop);
                        SignalMessage answer = read_lan_description(connection, stop);
                        ++offered_;
                        pause(stop, delay);
                        --offered_;
                        if (stop.stop_requested()) return;
                        answer.kind = kSignalAnswer;
                        std::string& sdp = answer.session_description;
                        sdp.replace(sdp.find("a=sendonly"), 10, "a=recvonly");
                        for (std::size_t at = sdp.find("a=setup:actpass"); at != std::string::npos;
                             at = sdp.find("a=setup:actpass", at)) {
                            sdp.replace(at, 15, "a=setup:active");
                        }
                        answer.nonce = remote::random_32_bytes();
                        write_lan_description(connection, answer, stop);
                        read_lan_proof(connection, stop);
                        ++host_proofs_;
                        read_lan_description(connection, stop);  // ends when the host closes the connection
                    } catch (const std::exception&) {
                        pause(stop, 5ms);
                    }
                }
            });
        }
    }

    // From each of `count` addresses from 127.0.0.<first> on, `each`
    // connections that announce a description of 100,000 bytes, send 100 of
    // them and hold on.
    void stalled_descriptions(int count, std::uint8_t first, int each) {
        std::vector<std::uint8_t> header(157 + 100, 'v');
        std::memcpy(header.data(), "RCLAN04", 8);  // with its zero byte
        header[8] = 2;                             // an answer
        const std::uint32_t length = 100000;
        for (int i = 0; i < 4; ++i) header[89 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        for (int a = 0; a < count; ++a) {
            for (int i = 0; i < each; ++i) {
                const int fd = connect_loopback(port_, static_cast<std::uint8_t>(first + a));
                if (fd >= 0) send_some(fd, header);
                held_.hold(fd);
            }
        }
    }

    // `loops` clients, each again and again from the next of `addresses`
    // addresses from 127.0.0.<first> on and with the next of `keys`: each
    // answers at once with a real transport of its own whose certificate
    // the answer does not name, proves correctly and keeps the transport up
    // until it has connected or failed (at most 10 s).
    void rotating_keys_loop(std::vector<std::shared_ptr<remote::identity::DeviceIdentity>> keys, std::uint8_t first,
                            int addresses, int loops) {
        auto shared = std::make_shared<std::vector<std::shared_ptr<remote::identity::DeviceIdentity>>>(std::move(keys));
        auto next = std::make_shared<std::atomic<int>>(0);
        for (int i = 0; i < loops; ++i) {
            loops_.emplace_back([this, shared, next, first, addresses](std::stop_token stop) {
                while (!stop.stop_requested()) {
                    const int n = (*next)++;
                    try {
                        unverified_once(static_cast<std::uint8_t>(first + n % addresses),
                                        (*shared)[static_cast<std::size_t>(n) % shared->size()], stop);
                    } catch (const std::exception&) {
                        pause(stop, 5ms);  // refused or closed: the next connection
                    }
                }
            });
        }
    }

    // Up to `count` connections (0: no bound), each from its own address of
    // 127.<second>.0.0/16, that read the offer and, with `answer`, answer it
    // correctly and hold their proof back (else hold on idle): `count` of
    // them at once with `at_once`, and at `per_second` new connections a
    // second from addresses not used yet, in place of those the host closed
    // and then of the oldest.
    void slash16_addresses(int count, int per_second, bool answer, std::uint8_t second = 1, bool at_once = true) {
        loops_.emplace_back([this, count, per_second, answer, second, at_once](std::stop_token stop) {
            struct Held {
                int fd = -1;
                std::vector<std::uint8_t> in;
                bool answered = false;  // or, idle, counted as offered
            };
            std::uint32_t next = 0;
            const auto open = [&] {
                Held h;
                h.fd = connect_from(port_, (127u << 24) | (std::uint32_t{second} << 16) | (next++ % 65534 + 1));
                ++connects_;
                return h;
            };
            std::deque<Held> held;
            for (int i = 0; at_once && i < count; ++i) held.push_back(open());
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t opened = 0;
            std::vector<std::uint8_t> chunk(65536);
            while (!stop.stop_requested()) {
                std::vector<pollfd> fds;
                for (const Held& h : held) fds.push_back({h.fd, POLLIN | POLLRDHUP, 0});
                if (::poll(fds.data(), fds.size(), 10) < 0) continue;
                for (std::size_t i = 0; i < held.size(); ++i) {
                    Held& h = held[i];
                    if (h.fd < 0 || fds[i].revents == 0) continue;
                    const ssize_t got = ::recv(h.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                        ::close(h.fd);
                        h.fd = -1;
                        if (h.answered) --offered_;
                        continue;
                    }
                    if (!answer) {
                        if (got > 0 && !h.answered) ++offered_;
                        h.answered = h.answered || got > 0;
                        continue;
                    }
                    if (got > 0) h.in.insert(h.in.end(), chunk.begin(), chunk.begin() + got);
                    if (h.answered || h.in.size() < kLanDescriptionHeaderSize) continue;
                    std::uint32_t length = 0;
                    try {
                        SignalMessage offer =
                            decode_lan_description_header(std::span<const std::uint8_t, kLanDescriptionHeaderSize>(
                                                              h.in.data(), kLanDescriptionHeaderSize),
                                                          length);
                        if (h.in.size() < kLanDescriptionHeaderSize + length) continue;
                        attach_lan_description(offer, std::span(h.in).subspan(kLanDescriptionHeaderSize, length));
                        SignalMessage answer = answer_for(std::move(offer));
                        const remote::Bytes32 x = remote::random_32_bytes(), y = remote::random_32_bytes();
                        std::copy(x.begin(), x.end(), answer.public_key.begin());
                        std::copy(y.begin(), y.end(), answer.public_key.begin() + 32);
                        send_some(h.fd, encode_lan_description(answer));
                        h.answered = true;
                        ++offered_;
                        ++answers_;
                    } catch (const std::exception&) {
                        ::close(h.fd);
                        h.fd = -1;
                    }
                }
                // New connections at the pace: first for those closed, then
                // in place of the oldest.
                const auto due = static_cast<std::uint64_t>(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * per_second);
                for (; opened < due; ++opened) {
                    auto gone = std::find_if(held.begin(), held.end(), [](const Held& h) { return h.fd < 0; });
                    if (gone != held.end()) {
                        held.erase(gone);
                    } else if (count > 0 && held.size() >= static_cast<std::size_t>(count)) {
                        if (held.front().answered) --offered_;
                        ::close(held.front().fd);
                        held.pop_front();
                    }
                    held.push_back(open());
                }
            }
            for (const Held& h : held) {
                if (h.fd >= 0) ::close(h.fd);
            }
        });
    }

    // From the viewer's own address, once: reads the offer and closes (the
    // person cancelled, another program on its machine).
    void read_offer_and_close(std::string_view from) {
        SignalingSocket connection = connect_lan_host(from, "127.0.0.1", port_, {});
        read_lan_description(connection, {});
        ++connects_;
    }

    // `devices` devices, each again and again from the next address of its
    // own part of 127.<second>.0.0/16 and with a key that `fresh` makes new
    // each time: answers at once with a valid description whose candidate
    // is a port where nothing answers, proves correctly (no transport ever
    // comes).
    void fresh_key_devices(int devices, std::uint8_t second,
                           std::function<std::shared_ptr<remote::identity::DeviceIdentity>()> fresh) {
        auto make = std::make_shared<std::mutex>();
        for (int d = 0; d < devices; ++d) {
            loops_.emplace_back([this, d, devices, second, fresh, make](std::stop_token stop) {
                const std::uint32_t part = 65536 / static_cast<std::uint32_t>(devices);
                for (std::uint32_t n = 0; !stop.stop_requested(); ++n) {
                    const std::uint32_t own =
                        (127u << 24) | (std::uint32_t{second} << 16) | (d * part + 1 + n % (part - 2));
                    std::shared_ptr<remote::identity::DeviceIdentity> key;
                    {
                        std::lock_guard lock(*make);
                        key = fresh();
                    }
                    try {
                        answer_once(Answer::own_key_no_transport, dotted(own), stop, key);
                    } catch (const std::exception&) {
                        pause(stop, 5ms);  // refused or closed: the next connection
                    }
                }
            });
        }
    }

    // From 127.0.0.<own>, again and again, with a key never seen before each
    // time: answers at once and proves, with a description whose one
    // candidate is an ICE agent of its own that answers the host's checks
    // and never starts DTLS (it takes the active role). Chosen, its session
    // holds the host for the transport's long limit, as a slow link's does.
    void held_lead(std::uint8_t own) {
        const std::string from = "127.0.0." + std::to_string(own);
        const std::string password = "leadpasswordleadpassword";
        auto ice = std::make_shared<IceCheckAnswerer>(from, password);
        answerers_.push_back(ice);
        loops_.emplace_back([this, from, password, ice](std::stop_token stop) {
            while (!stop.stop_requested()) {
                try {
                    SignalingSocket connection = connect_lan_host(from, "127.0.0.1", port_, stop);
                    const SignalMessage offer = read_lan_description(connection, stop);
                    SignalMessage answer = answer_for(offer);
                    std::string& sdp = answer.session_description;
                    name_another_certificate(sdp);
                    set_sdp_attribute(sdp, "ice-ufrag", "leAd");
                    set_sdp_attribute(sdp, "ice-pwd", password);
                    set_only_candidate(sdp, "a=candidate:1 1 UDP 2015363327 " + from + " " +
                                                std::to_string(ice->port()) + " typ host");
                    const MemoryKey key;
                    answer.public_key = key.public_key();
                    write_lan_description(connection, answer, stop);
                    ++answers_;
                    write_lan_proof(connection, key.sign(viewer_proof_digest(offer, answer)), stop);
                    read_lan_proof(connection, stop);
                    ++host_proofs_;
                    ++leads_chosen_;
                    read_lan_description(connection, stop);  // ends when the host closes the connection
                } catch (const std::exception&) {
                    pause(stop, 5ms);  // refused or closed: the next connection
                }
            }
        });
    }

    // Once a lead was chosen (`held_lead`), `per_second` new connections a
    // second, each from the next of `span` addresses from `first` on (host
    // order): each reads the offer, answers it at once with a valid
    // description of `description_bytes` bytes (at least; its one candidate
    // a port where nothing answers) and a key never seen before, proves,
    // and holds on.
    void proving_fill(std::uint32_t first, std::uint32_t span, int per_second, std::size_t description_bytes) {
        loops_.emplace_back([this, first, span, per_second, description_bytes](std::stop_token stop) {
            struct Held {
                int fd = -1;
                std::uint32_t own = 0;
                std::vector<std::uint8_t> in, out;
                std::size_t sent = 0;
                bool answered = false;
            };
            while (leads_chosen_ == 0 && !stop.stop_requested()) pause(stop, 1ms);
            std::uint32_t next = 0;
            std::deque<Held> held;
            const auto start = std::chrono::steady_clock::now();
            std::uint64_t opened = 0;
            std::vector<std::uint8_t> chunk(65536);
            const auto close_held = [&](Held& h) {
                ::close(h.fd);
                h.fd = -1;
                if (h.answered) --answered_open_;
                if (h.answered && h.sent == h.out.size()) --proved_open_;
            };
            while (!stop.stop_requested()) {
                std::vector<pollfd> fds;
                for (const Held& h : held) {
                    fds.push_back(
                        {h.fd, static_cast<short>(POLLIN | POLLRDHUP | (h.sent < h.out.size() ? POLLOUT : 0)), 0});
                }
                if (::poll(fds.data(), fds.size(), 10) < 0) continue;
                for (std::size_t i = 0; i < held.size(); ++i) {
                    Held& h = held[i];
                    if (h.fd < 0 || fds[i].revents == 0) continue;
                    if (fds[i].revents & POLLIN) {
                        const ssize_t got = ::recv(h.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
                            ++closed_by_host_;
                            close_held(h);
                            continue;
                        }
                        if (got > 0 && !h.answered) h.in.insert(h.in.end(), chunk.begin(), chunk.begin() + got);
                    } else if (fds[i].revents & (POLLERR | POLLHUP | POLLRDHUP)) {
                        ++closed_by_host_;
                        close_held(h);
                        continue;
                    }
                    if (!h.answered && h.in.size() >= kLanDescriptionHeaderSize) {
                        std::uint32_t length = 0;
                        try {
                            SignalMessage offer =
                                decode_lan_description_header(std::span<const std::uint8_t, kLanDescriptionHeaderSize>(
                                                                  h.in.data(), kLanDescriptionHeaderSize),
                                                              length);
                            if (h.in.size() >= kLanDescriptionHeaderSize + length) {
                                attach_lan_description(offer,
                                                       std::span(h.in).subspan(kLanDescriptionHeaderSize, length));
                                h.out = proved_answer(offer, dotted(h.own), description_bytes);
                                h.in = {};
                                h.answered = true;
                                ++answered_open_;
                                ++answers_;
                            }
                        } catch (const std::exception&) {
                            close_held(h);
                            continue;
                        }
                    }
                    if (h.sent < h.out.size() && ((fds[i].revents & POLLOUT) != 0 || h.sent == 0)) {
                        const ssize_t sent =
                            ::send(h.fd, h.out.data() + h.sent, h.out.size() - h.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                        if (sent < 0 && errno != EAGAIN && errno != EINTR) {
                            close_held(h);
                            continue;
                        }
                        if (sent > 0) h.sent += static_cast<std::size_t>(sent);
                        if (h.sent == h.out.size()) {
                            ++proved_open_;
                            h.out = {};
                            h.out.shrink_to_fit();
                            h.sent = 0;
                        }
                    }
                }
                std::erase_if(held, [](const Held& h) { return h.fd < 0; });
                const auto due = static_cast<std::uint64_t>(
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() * per_second);
                for (; opened < due; ++opened) {
                    Held h;
                    h.own = first + next++ % span;
                    h.fd = connect_from(port_, h.own);
                    ++connects_;
                    if (h.fd >= 0) held.push_back(std::move(h));
                }
            }
            for (Held& h : held) {
                if (h.fd >= 0) close_held(h);
            }
        });
    }
    // Connections of `proving_fill` still open that have sent their answer
    // and proof, and those that have them on their way (a long description
    // the host has not read yet).
    std::int64_t proved_open() const { return proved_open_; }
    std::int64_t answered_open() const { return answered_open_; }
    // Connections of `proving_fill` that the host closed: once the pool is
    // full, it closes one for each it takes.
    std::uint64_t closed_by_host() const { return closed_by_host_; }
    std::uint64_t leads_chosen() const { return leads_chosen_; }
    // ICE checks the leads' agents answered.
    std::uint64_t ice_checks_answered() const {
        std::uint64_t total = 0;
        for (const auto& a : answerers_) total += a->answered();
        return total;
    }

    // From 127.0.0.<own>: a connection of its own reads the offer, as every
    // client of the pool can, and the offer's ICE port is flooded with UDP
    // from `source` (see UdpFloodPlan) until the attackers go, as fast as
    // one thread can send, with ICE checks that carry the offer's credentials.
    void ice_port_flood(std::uint8_t own, remote::peer::testing::FloodSource source,
                        std::string source_address = "127.0.0.2", std::uint16_t source_port = 0) {
        remote::peer::testing::UdpFloodPlan plan;
        plan.source = source;
        plan.source_address = std::move(source_address);
        plan.source_port = source_port;
        loops_.emplace_back([this, own, plan](std::stop_token stop) mutable {
            std::optional<std::uint16_t> port;
            SignalingSocket connection;
            while (!port && !stop.stop_requested()) {
                try {
                    connection = connect_lan_host("127.0.0." + std::to_string(own), "127.0.0.1", port_, stop);
                    const std::string sdp = read_lan_description(connection, stop).session_description;
                    port = remote::peer::testing::first_candidate_port(sdp);
                    plan.credentials = remote::peer::testing::stun_credentials_of(sdp);
                } catch (const std::exception&) {
                    pause(stop, 5ms);
                }
            }
            if (!port) return;
            std::vector<std::unique_ptr<remote::peer::testing::UdpFlood>> floods;
            const std::uint64_t rate = flood_rate();
            const std::uint64_t senders = rate == 0 ? 1 : (rate + 399'999) / 400'000;
            plan.per_second = rate / senders;
            for (std::uint64_t i = 0; i < senders; ++i) {
                floods.push_back(std::make_unique<remote::peer::testing::UdpFlood>(*port, plan));
            }
            flood_available_ = floods.front()->available();
            while (!stop.stop_requested()) {
                std::uint64_t sent = 0;
                for (const auto& flood : floods) sent += flood->sent();
                flood_sent_ = sent;
                pause(stop, 1ms);
            }
        });
    }
    std::uint64_t flood_sent() const { return flood_sent_; }
    // False once a flood found it cannot send (no CAP_NET_RAW for forged sources).
    bool flood_available() const { return flood_available_; }

    std::size_t most_sockets() const { return most_sockets_; }
    std::size_t start_kib() const { return start_kib_; }
    std::size_t most_kib() const { return most_kib_; }
    std::chrono::milliseconds elapsed() const {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began_);
    }
    std::uint64_t host_proofs() const { return host_proofs_; }
    // Proofs of the answering loops that the host refused (it closed the
    // connection instead of sending its own).
    std::uint64_t proofs_refused() const { return proofs_refused_; }
    std::uint64_t connects() const { return connects_; }
    std::uint64_t answers() const { return answers_; }
    std::uint8_t spare() const { return spare_; }
    // Connections of the idle and late-answer loops that hold the offer and
    // have not answered.
    std::int64_t offered() const { return offered_; }

private:
    static std::string dotted(std::uint32_t address) {
        return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
               std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
    }
    void answer_once(Answer kind, const std::string& from, std::stop_token stop,
                     const std::shared_ptr<remote::identity::DeviceIdentity>& own) {
        SignalingSocket connection = connect_lan_host(from, "127.0.0.1", port_, stop);
        SignalMessage answer = read_lan_description(connection, stop);
        answer.kind = kSignalAnswer;
        const SignalMessage offer = answer;
        if (kind != Answer::echoed_offer) {
            // The offer's description, turned round, with another
            // certificate fingerprint; unless the role is to be left open,
            // it takes the active one, and the host's peer would take it.
            std::string& sdp = answer.session_description;
            sdp.replace(sdp.find("a=sendonly"), 10, "a=recvonly");
            for (std::size_t at = sdp.find("a=setup:actpass");
                 kind != Answer::own_key_open_role && at != std::string::npos; at = sdp.find("a=setup:actpass", at)) {
                sdp.replace(at, 15, "a=setup:active");
            }
            const std::string line = "a=fingerprint:sha-256 ";
            const std::size_t first = sdp.find(line) + line.size();
            const std::string ours = sdp.substr(first, 95);
            std::string theirs = ours;
            theirs[0] = theirs[0] == 'A' ? 'B' : 'A';
            for (std::size_t at = sdp.find(ours); at != std::string::npos; at = sdp.find(ours, at)) {
                sdp.replace(at, ours.size(), theirs);
            }
            if (kind == Answer::own_key_no_transport) {
                const std::size_t at = sdp.find("a=candidate:");
                sdp.replace(at, sdp.find_first_of("\r\n", at) - at,
                            "a=candidate:1 1 UDP 2015363327 " + from + " 9 typ host");
            }
            answer.nonce = remote::random_32_bytes();
            const remote::Bytes32 x = remote::random_32_bytes(), y = remote::random_32_bytes();
            std::copy(x.begin(), x.end(), answer.public_key.begin());
            std::copy(y.begin(), y.end(), answer.public_key.begin() + 32);
        }
        remote::identity::Signature forged{};
        forged.fill(0x42);
        if (kind == Answer::point_at_infinity_proof) {
            // A key of its own, and the proof that sends the host's check of
            // it to the point at infinity: the digest the host checks is
            // computed from the offer and this answer, all of it on the wire.
            using remote::identity::testing::point_at_infinity_proof;
            answer.public_key = point_at_infinity_proof(remote::identity::sha256({})).key;  // whatever the digest
            forged = point_at_infinity_proof(viewer_proof_digest(offer, answer)).proof;
        }
        if (kind == Answer::own_key_open_role || kind == Answer::own_key_no_transport) {
            answer.public_key = own->public_key();
            forged = own->sign(viewer_proof_digest(offer, answer));
        }
        write_lan_description(connection, answer, stop);
        ++answers_;
        if (kind != Answer::echoed_offer) {
            write_lan_proof(connection, forged, stop);
            // The host sends its proof only to the connection it chooses.
            try {
                read_lan_proof(connection, stop);
            } catch (const std::exception&) {
                ++proofs_refused_;
                throw;
            }
            ++host_proofs_;
        }
        read_lan_description(connection, stop);  // ends when the host closes the connection
    }
    void unverified_once(std::uint8_t own, const std::shared_ptr<remote::identity::DeviceIdentity>& key,
                         std::stop_token stop) {
        using namespace remote::peer;
        struct Events {
            std::mutex mutex;
            std::condition_variable_any changed;
            bool gathered = false;
            bool settled = false;  // connected, failed or closed
        };
        auto events = std::make_shared<Events>();
        const std::string from = "127.0.0." + std::to_string(own);
        SignalingSocket connection = connect_lan_host(from, "127.0.0.1", port_, stop);
        const SignalMessage offer = read_lan_description(connection, stop);
        WebrtcConfig config;
        config.bind_address = from;
        std::shared_ptr<WebrtcTransport> transport = make_webrtc_transport(config);
        WebrtcTransportHandlers handlers;
        handlers.on_gathering_state = [events](WebrtcGatheringState state) {
            if (state != WebrtcGatheringState::complete) return;
            std::lock_guard lock(events->mutex);
            events->gathered = true;
            events->changed.notify_all();
        };
        handlers.on_state = [events](WebrtcConnectionState state) {
            if (state != WebrtcConnectionState::connected && state != WebrtcConnectionState::failed &&
                state != WebrtcConnectionState::closed) {
                return;
            }
            std::lock_guard lock(events->mutex);
            events->settled = true;
            events->changed.notify_all();
        };
        handlers.on_track = [](std::shared_ptr<WebrtcVideoTrack> track) { track->set_handlers({}); };
        handlers.on_data_channel = [](std::shared_ptr<WebrtcDataChannel> channel) { channel->set_handlers({}); };
        transport->set_handlers(std::move(handlers));
        transport->set_remote_description(offer.session_description, WebrtcSdpType::offer);
        transport->set_local_answer();
        {
            std::unique_lock lock(events->mutex);
            events->changed.wait_for(lock, stop, 10s, [&] { return events->gathered; });
        }
        SignalMessage answer = offer;
        answer.kind = kSignalAnswer;
        answer.nonce = remote::random_32_bytes();
        answer.public_key = key->public_key();
        answer.session_description = transport->local_description().value_or("");
        // Every fingerprint line names another certificate than its own.
        name_another_certificate(answer.session_description);
        write_lan_description(connection, answer, stop);
        ++answers_;
        write_lan_proof(connection, key->sign(viewer_proof_digest(offer, answer)), stop);
        read_lan_proof(connection, stop);
        ++host_proofs_;
        try {
            read_lan_description(connection, stop);  // ends when the host closes the connection
        } catch (const std::exception&) {}
        std::unique_lock lock(events->mutex);
        events->changed.wait_for(lock, stop, 10s, [&] { return events->settled; });
    }
    // The bytes of an answer to `offer` from `from` with a key never seen
    // before, its description at least `bytes` long, and of its proof.
    static std::vector<std::uint8_t> proved_answer(const SignalMessage& offer, const std::string& from,
                                                   std::size_t bytes) {
        SignalMessage answer = answer_for(offer);
        std::string& sdp = answer.session_description;
        set_only_candidate(sdp, "a=candidate:1 1 UDP 2015363327 " + from + " 9 typ host");
        const std::string line = "a=x-fill:" + std::string(1000, 'f') + "\r\n";
        while (sdp.size() + line.size() <= bytes) sdp += line;
        const MemoryKey key;
        answer.public_key = key.public_key();
        std::vector<std::uint8_t> out = encode_lan_description(answer);
        const auto proof = encode_lan_proof(key.sign(viewer_proof_digest(offer, answer)));
        out.insert(out.end(), proof.begin(), proof.end());
        return out;
    }
    void pause(std::stop_token stop, std::chrono::milliseconds pace) {
        std::unique_lock lock(mutex_);
        wake_.wait_for(lock, stop, pace, [] { return false; });
    }

    std::uint16_t port_;
    std::shared_ptr<remote::identity::DeviceIdentity> own_;
    std::uint8_t spare_;
    std::chrono::steady_clock::time_point began_ = std::chrono::steady_clock::now();
    std::size_t start_kib_;
    std::atomic<std::size_t> most_sockets_{0}, most_kib_{0};
    std::atomic<std::uint64_t> host_proofs_{0}, connects_{0}, answers_{0}, proofs_refused_{0};
    std::atomic<std::int64_t> offered_{0};
    std::atomic<std::uint64_t> flood_sent_{0};
    std::atomic<bool> flood_available_{true};
    std::atomic<std::int64_t> proved_open_{0}, answered_open_{0};
    std::atomic<std::uint64_t> leads_chosen_{0}, closed_by_host_{0};
    std::vector<std::shared_ptr<IceCheckAnswerer>> answerers_;  // outlive the loops
    HeldConnections held_;                                      // closed after every thread ended
    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::jthread watch_;
    std::vector<std::jthread> loops_;
};

class EngineE2eTest : public remote::engine::testing::SessionPairTest {
protected:
    void SetUp() override {
        SessionPairTest::SetUp();
        if (HasFatalFailure()) return;
        fs::create_directories(root / "metrics");
    }

    // Each side writes its session metrics into the metrics folder.
    SessionOptions host_options() {
        SessionOptions o = SessionPairTest::host_options();
        o.metrics_path = root / "metrics" / "1-host.json";
        return o;
    }
    SessionOptions viewer_options() {
        SessionOptions o = SessionPairTest::viewer_options();
        o.metrics_path = root / "metrics" / "2-viewer.json";
        return o;
    }
    // The host approves viewing once it may.
    void approve() {
        const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
        ASSERT_TRUE(s.can_approve) << s.phase << " " << s.error;
        host->accept_permissions(s.request_id, false, false, 0);
        // A second acceptance queued right behind finds the request decided
        // and does nothing.
        host->accept_permissions(s.request_id, true, true, 0xFB);
    }
    std::string report(const std::string& name) {
        std::ifstream in(root / "metrics" / name, std::ios::binary);
        std::ostringstream out;
        out << in.rdbuf();
        return out.str();
    }

    remote::peer::PeerCallbacks session_callbacks() { return callbacks_of(true); }
};

TEST_F(EngineE2eTest, BothReachActiveAndTheViewersStopReachesTheHost) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    approve();
    const SessionStatus h = wait_phase(*host, "active");
    const SessionStatus v = wait_phase(*viewer, "active");
    ASSERT_EQ(h.phase, "active") << h.error;
    ASSERT_EQ(v.phase, "active") << v.error;
    EXPECT_EQ(h.comparison, v.comparison);
    EXPECT_EQ(h.comparison.size(), 71u);
    EXPECT_EQ(h.peer_identity, viewer_identity->device_code());
    EXPECT_EQ(v.peer_identity, host_identity->device_code());
    EXPECT_TRUE(h.transport_verified && h.device_signature_verified);
    EXPECT_TRUE(v.transport_verified && v.device_signature_verified);
    EXPECT_EQ(h.request_id, v.request_id);
    EXPECT_EQ(h.detail, kHostActiveDetail);
    EXPECT_EQ(v.detail, kViewerActiveDetail);
    EXPECT_EQ(h.video_preset, 720u);
    EXPECT_EQ(v.video_preset, 720u);
    EXPECT_EQ(v.video_width, 1280u);
    EXPECT_FALSE(h.control_granted);  // the second acceptance (with control) did nothing
    EXPECT_FALSE(h.control_permitted);

    viewer->stop();
    const SessionStatus hs = wait_ended(*host);
    const SessionStatus vs = viewer->snapshot();
    EXPECT_EQ(vs.phase, "closed");
    EXPECT_EQ(hs.phase, "closed") << hs.error;
    EXPECT_EQ(hs.core_reason, static_cast<std::uint32_t>(kRcPeerStopped));
    EXPECT_EQ(hs.error, "");
    EXPECT_EQ(hs.input_error, "");  // revoking the unused injector at the end is quiet
    EXPECT_GT(hs.active_elapsed_ms, 0.0);
    EXPECT_NE(report("1-host.json").find("\"core_reason\": 16,"), std::string::npos);
    EXPECT_NE(report("2-viewer.json").find("\"actual_peer_fingerprint_verified\": true,"), std::string::npos);
    EXPECT_NE(report("1-host.json").find("\"device_signature_verified\": true,"), std::string::npos);
}

TEST_F(EngineE2eTest, APeerErrorFailsTheSessionAtTheNextPass) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    approve();
    ASSERT_EQ(wait_phase(*host, "active").phase, "active");
    session_callbacks().on_error("DTLS handshake failed");
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.failure_phase, "active");
    EXPECT_EQ(h.error, "DTLS handshake failed");
    EXPECT_EQ(h.detail, "DTLS handshake failed");
}

TEST_F(EngineE2eTest, ThirtyThreeEventsInOnePassFailTheSession) {
    // The test holds the host's session thread at the start of a pass.
    auto gate = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto hold = std::make_shared<bool>(false);
    auto held = std::make_shared<bool>(false);
    SessionPlatform platform;
    platform.before_pass = [gate, hold, held] {
        std::unique_lock lock(gate->first);
        if (!*hold) return;
        *held = true;
        gate->second.notify_all();
        gate->second.wait(lock, [&] { return !*hold; });
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(platform));
    start_pair(host_options(), viewer_options());
    approve();
    ASSERT_EQ(wait_phase(*host, "active").phase, "active");
    {
        std::unique_lock lock(gate->first);
        *hold = true;
        gate->second.wait(lock, [&] { return *held; });
    }
    for (int i = 0; i < 33; ++i) host->set_clipboard_preferences(i % 2 == 0, true);
    {
        std::lock_guard lock(gate->first);
        *hold = false;
    }
    gate->second.notify_all();
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.error, kInboxOverflowText);
}

TEST_F(EngineE2eTest, AFlippedProofEndsTheSessionBeforeConnecting) {
    SessionPlatform host_platform;
    host_platform.outgoing_proof = [](remote::identity::Signature& proof) { proof[10] ^= 0x01; };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform));
    start_pair(host_options(), viewer_options());
    const SessionStatus v = wait_ended(*viewer);
    EXPECT_EQ(v.phase, "failed");
    EXPECT_EQ(v.error, kSignatureFailedText);
    EXPECT_EQ(v.failure_phase, "signaling");
    EXPECT_FALSE(v.device_signature_verified);
}

TEST_F(EngineE2eTest, AThreeByteControlMessageGoesToTheCore) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    approve();
    ASSERT_EQ(wait_phase(*host, "active").phase, "active");
    session_callbacks().on_control({1, 2, 3});
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(h.phase, "failed");
    EXPECT_EQ(h.error.rfind("Receive session control rejected (session core ", 0), 0u) << h.error;
}

TEST_F(EngineE2eTest, APeerThatNeverOpensMeetsTheTransportDeadline) {
    // The viewer's transport never reports the connection; its clock jumps
    // past the deadline once it is "connecting".
    auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
    SessionPlatform viewer_platform;
    viewer_platform.peer.make_transport = [](remote::peer::WebrtcConfig config) {
        return std::make_shared<MuteTransport>(remote::peer::make_webrtc_transport(std::move(config)));
    };
    viewer_platform.clock = [offset] {
        return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    start_pair(host_options(), viewer_options());
    const SessionStatus connecting = wait_phase(*viewer, "connecting");
    ASSERT_EQ(connecting.phase, "connecting") << connecting.error;
    offset->store(21);
    const SessionStatus v = wait_ended(*viewer);
    EXPECT_EQ(v.phase, "failed");
    EXPECT_EQ(v.failure_phase, "connecting");
    EXPECT_EQ(v.error, kTransportDeadlineText);
}

TEST_F(EngineE2eTest, ALanTransportHasTheShortLimitUntilItsPathIsFoundAndTheLongOneAfter) {
    // The viewer's transport never reports the connection; its clock jumps
    // past the short limit once ICE found its path (or would have, where the
    // report is hidden), and then past the long one.
    const struct Case {
        const char* name;
        bool hide_path;
    } cases[] = {{"the path found is reported", false}, {"no progress is reported", true}};
    remote::media::testing::PrivateXServer x;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct Watch {
            std::mutex mutex;
            std::condition_variable changed;
            bool path = false;
            std::uint64_t passes = 0;
            // Safety net only: each wait is for an event that comes.
            bool wait(const std::function<bool()>& done) {
                std::unique_lock lock(mutex);
                return changed.wait_for(lock, 60s, done);
            }
            void update(const std::function<void()>& change) {
                {
                    std::lock_guard lock(mutex);
                    change();
                }
                changed.notify_all();
            }
        };
        auto watch = std::make_shared<Watch>();
        auto offset = std::make_shared<std::atomic<std::int64_t>>(0);
        SessionPlatform viewer_platform;
        viewer_platform.peer.make_transport = [watch, hide = c.hide_path](remote::peer::WebrtcConfig config) {
            return std::make_shared<MuteTransport>(remote::peer::make_webrtc_transport(std::move(config)), hide,
                                                   [watch] { watch->update([&] { watch->path = true; }); });
        };
        viewer_platform.clock = [offset] {
            return std::chrono::steady_clock::now() + std::chrono::seconds(offset->load());
        };
        viewer_platform.before_pass = [watch] { watch->update([&] { ++watch->passes; }); };
        make_engines(x.display(), {}, std::move(viewer_platform));
        start_pair(host_options(), viewer_options());
        ASSERT_EQ(wait_phase(*viewer, "connecting").phase, "connecting");
        ASSERT_TRUE(watch->wait([&] { return watch->path; }));
        std::uint64_t passes = 0;
        watch->update([&] { passes = watch->passes; });
        offset->store(std::chrono::duration_cast<std::chrono::seconds>(kLanTransportLimit).count() + 1);
        if (c.hide_path) {
            const SessionStatus v = wait_ended(*viewer);
            EXPECT_EQ(v.failure_phase, "connecting");
            EXPECT_EQ(v.error, kTransportDeadlineText);
            continue;
        }
        // Two whole passes of the viewer's running loop looked at the
        // deadline with the new time.
        ASSERT_TRUE(watch->wait([&] { return watch->passes >= passes + 2; }));
        const SessionStatus still = viewer->snapshot();
        EXPECT_TRUE(still.running) << still.error;
        EXPECT_EQ(still.phase, "connecting");
        offset->store(std::chrono::duration_cast<std::chrono::seconds>(kTransportLimit).count() + 1);
        const SessionStatus v = wait_ended(*viewer);
        EXPECT_EQ(v.failure_phase, "connecting");
        EXPECT_EQ(v.error, kTransportDeadlineText);
    }
}

TEST_F(EngineE2eTest, AStopDuringTheIceWaitEndsClosedWithoutError) {
    // The viewer's transport never reports the connection, so it stays in
    // the wait for it until the stop.
    SessionPlatform viewer_platform;
    viewer_platform.peer.make_transport = [](remote::peer::WebrtcConfig config) {
        return std::make_shared<MuteTransport>(remote::peer::make_webrtc_transport(std::move(config)));
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    start_pair(host_options(), viewer_options());
    const SessionStatus connecting = wait_phase(*viewer, "connecting");
    ASSERT_EQ(connecting.phase, "connecting") << connecting.error;
    viewer->stop();
    const SessionStatus v = viewer->snapshot();
    EXPECT_EQ(v.phase, "closed");
    EXPECT_EQ(v.error, "");
    EXPECT_EQ(v.failure_phase, "");
}

// Moves the messages of two server-relayed mailboxes across, as the app's
// server does (the path report goes to the server only).
class WanPump {
public:
    WanPump(std::shared_ptr<WanExchange> a, std::shared_ptr<WanExchange> b)
        : thread_([a, b](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  for (auto& m : a->drain_outgoing()) {
                      if (m.type != "direct") b->deliver(std::move(m));
                  }
                  for (auto& m : b->drain_outgoing()) {
                      if (m.type != "direct") a->deliver(std::move(m));
                  }
                  std::this_thread::sleep_for(2ms);
              }
          }) {}

private:
    std::jthread thread_;
};

TEST_F(EngineE2eTest, ServerRelayedSessionReachesActive) {
    SessionPlatform host_platform, viewer_platform;
    host_platform.peer = loopback_peer_platform();
    viewer_platform.peer = loopback_peer_platform();
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    auto host_wan = std::make_shared<WanExchange>();
    auto viewer_wan = std::make_shared<WanExchange>();
    WanPump pump(host_wan, viewer_wan);
    SessionOptions h = host_options();
    h.wan = host_wan;
    h.wan_peer_key = viewer_identity->public_key();
    h.wan_peer_code = "111222333";
    SessionOptions v = viewer_options();
    v.wan = viewer_wan;
    v.wan_peer_key = host_identity->public_key();
    v.target_code = "anything the server named";
    host->start(h);
    viewer->start(v);
    approve();
    const SessionStatus hs = wait_phase(*host, "active");
    const SessionStatus vs = wait_phase(*viewer, "active");
    EXPECT_EQ(hs.phase, "active") << hs.error;
    EXPECT_EQ(vs.phase, "active") << vs.error;
    EXPECT_EQ(hs.peer_code, "111222333");
    EXPECT_TRUE(hs.peer_connected);
    EXPECT_FALSE(vs.selected_ice_path.empty());
    viewer->stop();
    EXPECT_EQ(wait_ended(*host).phase, "closed");
}

TEST_F(EngineE2eTest, ServerRelayedPeerWithAnotherKeyIsRefused) {
    SessionPlatform host_platform, viewer_platform;
    host_platform.peer = loopback_peer_platform();
    viewer_platform.peer = loopback_peer_platform();
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    auto host_wan = std::make_shared<WanExchange>();
    auto viewer_wan = std::make_shared<WanExchange>();
    WanPump pump(host_wan, viewer_wan);
    SessionOptions h = host_options();
    h.wan = host_wan;
    h.wan_peer_key = viewer_identity->public_key();
    SessionOptions v = viewer_options();
    v.wan = viewer_wan;
    v.wan_peer_key = viewer_identity->public_key();  // not the host's
    host->start(h);
    viewer->start(v);
    const SessionStatus vs = wait_ended(*viewer);
    EXPECT_EQ(vs.phase, "failed");
    EXPECT_EQ(vs.error, kWanPeerKeyMismatchText);
    EXPECT_EQ(vs.request_id, "");
}

// Over a server-relayed exchange the answer ends the host's session; on the
// LAN its connection is closed and the host goes on listening for another.
TEST_F(EngineE2eTest, AnAnswerWithAnotherRateIsRefused) {
    for (const bool wan : {true, false}) {
        SCOPED_TRACE(wan ? "server-relayed" : "LAN");
        SessionPlatform host_platform, viewer_platform;
        host_platform.peer = loopback_peer_platform();
        viewer_platform.peer = loopback_peer_platform();
        viewer_platform.outgoing_description = [](SignalMessage& answer) { answer.frame_rate = 60; };
        remote::media::testing::PrivateXServer x;
        make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
        SessionOptions h = host_options();
        SessionOptions v = viewer_options();
        std::optional<WanPump> pump;
        if (wan) {
            h.wan = std::make_shared<WanExchange>();
            h.wan_peer_key = viewer_identity->public_key();
            v.wan = std::make_shared<WanExchange>();
            v.wan_peer_key = host_identity->public_key();
            pump.emplace(h.wan, v.wan);
            host->start(h);
            viewer->start(v);
        } else {
            start_pair(h, v);
        }
        if (wan) {
            const SessionStatus hs = wait_ended(*host);
            EXPECT_EQ(hs.phase, "failed");
            EXPECT_EQ(hs.error, kAnswerChangedText);
            EXPECT_EQ(hs.request_id, "");
        } else {
            // The viewer finds its connection closed.
            EXPECT_EQ(wait_ended(*viewer).phase, "failed");
            const SessionStatus hs = wait_phase(*host, "listening");
            EXPECT_EQ(hs.phase, "listening");
            EXPECT_TRUE(hs.running);
            EXPECT_EQ(hs.error, "");
        }
        host.reset();
        viewer.reset();
    }
}

TEST_F(EngineE2eTest, TheHostChecksItsEncodersSequenceHeader) {
    struct Case {
        std::array<std::uint8_t, 3> profile_level;
        std::string error;  // empty: the session goes on to "active"
    } cases[] = {
        {{0x42, 0xC0, 0x1F}, ""},
        {{0x42, 0x00, 0x1F}, std::string(kNotBaselineText)},
        {{0x42, 0xC0, 0x35}, std::string(kLevelTooHighText)},
    };
    for (const auto& c : cases) {
        SessionPlatform host_platform;
        host_platform.encoder_backend = [c](const remote::media::H264EncoderSettings&) {
            return std::make_unique<ScriptedBackend>(c.profile_level);
        };
        remote::media::testing::PrivateXServer x;
        make_engines(x.display(), std::move(host_platform));
        port = free_tcp_port();
        start_pair(host_options(), viewer_options());
        if (c.error.empty()) {
            approve();
            EXPECT_EQ(wait_phase(*host, "active").phase, "active");
        } else {
            const SessionStatus h = wait_ended(*host);
            EXPECT_EQ(h.phase, "failed");
            EXPECT_EQ(h.error, c.error);
        }
        viewer->stop();
        host->stop();
    }
}

TEST_F(EngineE2eTest, AHostRejectEndsBoth) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    start_pair(host_options(), viewer_options());
    const SessionStatus s = wait_for(*host, [](const SessionStatus& st) { return st.can_approve || !st.running; });
    ASSERT_TRUE(s.can_approve) << s.error;
    // Another request id, or a second acceptance, does nothing; a reject ends it.
    host->accept_permissions(std::string(64, '0'), false, false, 0);
    host->respond(kCommandRejectViewing, 0);
    const SessionStatus v = wait_ended(*viewer);
    const SessionStatus h = wait_ended(*host);
    EXPECT_EQ(v.phase, "closed") << v.error;
    EXPECT_EQ(v.core_reason, static_cast<std::uint32_t>(kRcPeerRejected));
    EXPECT_EQ(h.phase, "closed") << h.error;
}

TEST_F(EngineE2eTest, DiscoveryByTheNumericCode) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const std::uint16_t discovery_port = free_tcp_port();
    auto responder = make_discovery_responder(lan, host_identity->device_code(), port, discovery_port);
    SessionOptions v = viewer_options();
    v.discover = true;
    v.port = 1;  // replaced by what discovery finds
    v.lan_interface = lan;
    v.discovery_port = discovery_port;
    v.target_code = remote::identity::numeric_code(host_identity->device_code());
    start_pair(host_options(), v);
    approve();
    EXPECT_EQ(wait_phase(*viewer, "active").phase, "active");
    EXPECT_EQ(wait_phase(*host, "active").phase, "active");
}

TEST_F(EngineE2eTest, ACodeOfAnotherDeviceEndsBeforeAnyCore) {
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    SessionOptions v = viewer_options();
    v.target_code = make_identity("other")->device_code();
    start_pair(host_options(), v);
    const SessionStatus s = wait_ended(*viewer);
    EXPECT_EQ(s.phase, "failed");
    EXPECT_EQ(s.error, kPeerCodeMismatchText);
    EXPECT_EQ(s.request_id, "");  // before binding

    // A saved key of another device, with the right code.
    host->stop();
    SessionOptions saved = viewer_options();
    saved.has_saved_peer_key = true;
    saved.saved_peer_key = viewer_identity->public_key();
    start_pair(host_options(), saved);
    EXPECT_EQ(wait_ended(*viewer).error, kPeerCodeMismatchText);
}

TEST_F(EngineE2eTest, PresetFromTheOfferSize) {
    struct Case {
        int width, height;
        std::uint32_t options_width;
        std::uint32_t preset;
    } cases[] = {{2560, 1440, 2560, 1440}, {1920, 1200, 1920, 1080}, {1280, 800, 1280, 720}};
    for (const auto& c : cases) {
        remote::media::testing::PrivateXServer x(c.width, c.height);
        make_engines(x.display());
        port = free_tcp_port();
        SessionOptions h = host_options();
        h.width = c.options_width;
        start_pair(h, viewer_options());
        const SessionStatus v = wait_for(*viewer, [](const SessionStatus& s) {
            return s.phase == "connecting" || s.phase == "verifying" || s.phase == "awaiting_consent" || !s.running;
        });
        EXPECT_EQ(v.video_preset, c.preset) << c.width << "x" << c.height << " " << v.error;
        viewer->stop();
        host->stop();
    }
}

// The host's first connection is a hostile one of each kind in turn, and
// while the real viewer connects, one client opens an idle connection every
// 2 s and another keeps sending garbage: the viewer reaches "active" every
// time, with the host bound to that viewer.
TEST_F(EngineE2eTest, HostileConnectionsDoNotKeepTheViewerOut) {
    const auto answer_header = [](std::uint32_t length) {
        std::vector<std::uint8_t> header(157, 0);
        std::memcpy(header.data(), "RCLAN04", 8);  // with its zero byte
        header[8] = 2;                             // an answer
        for (int i = 0; i < 4; ++i) header[89 + i] = static_cast<std::uint8_t>(length >> (24 - 8 * i));
        return header;
    };
    std::vector<std::uint8_t> truncated = answer_header(100);
    truncated.resize(167, 'v');  // 10 of the 100 announced description bytes
    const struct Opening {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool leave = false;   // closes right after sending
        int connections = 1;  // opened at once
    } openings[] = {
        {"idle", {}},
        {"garbage", std::vector<std::uint8_t>(700, 0xC3)},
        {"4 GiB description", answer_header(0xFFFFFFFF)},
        {"truncated", truncated, true},
        {"stalled after the header", answer_header(100)},
        {"500 at once", {}, false, 500},
    };

    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    for (int attempt = 0; attempt < 10; ++attempt) {
        const Opening& opening = openings[attempt % std::size(openings)];
        SCOPED_TRACE(std::to_string(attempt) + " " + opening.name);
        host->start(host_options());
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        HeldConnections first;
        for (int i = 0; i < opening.connections; ++i) {
            const int fd = connect_loopback(port);
            if (fd >= 0 && !opening.bytes.empty()) send_some(fd, opening.bytes);
            if (fd >= 0 && opening.leave) {
                ::close(fd);
            } else {
                first.hold(fd);
            }
        }
        NuisanceClients nuisance(port);
        // The host has taken a connection that is not the viewer's.
        const SessionStatus taken =
            wait_for(*host, [](const SessionStatus& s) { return s.peer_connected || !s.running; });
        ASSERT_TRUE(taken.peer_connected) << taken.error;

        viewer->start(viewer_options());
        approve();
        const SessionStatus v = wait_phase(*viewer, "active");
        const SessionStatus h = wait_phase(*host, "active");
        ASSERT_EQ(v.phase, "active") << v.error;
        ASSERT_EQ(h.phase, "active") << h.error;
        EXPECT_EQ(h.peer_identity, viewer_identity->device_code());
        EXPECT_EQ(h.comparison, v.comparison);
        EXPECT_EQ(h.request_id, v.request_id);
        viewer->stop();
        host->stop();
    }
}

// A chosen session that fails before its transport is verified (here the
// viewer's own: its answer names another certificate) keeps the host's
// pool and its listener: a connection made before the host listens again
// waits instead of being refused, and the next listen offers to it. A start
// of anything but a listen on that address and port, and a stop of the
// engine, close them: a connection is then refused at once.
TEST_F(EngineE2eTest, AChosenSessionThatFailedKeepsTheListenerForTheNextListen) {
    std::atomic<bool> another_certificate{true};
    SessionPlatform viewer_platform;
    viewer_platform.outgoing_description = [&another_certificate](SignalMessage& answer) {
        if (another_certificate) name_another_certificate(answer.session_description);
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), {}, std::move(viewer_platform));
    const auto connected = [](int fd) {
        pollfd entry{fd, POLLOUT, 0};
        int err = -1;
        socklen_t size = sizeof err;
        return fd >= 0 && ::poll(&entry, 1, 20000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) == 0 &&
               err == 0;
    };
    enum class Then { listen_again, elsewhere, stop };
    for (const Then then : {Then::listen_again, Then::elsewhere, Then::stop}) {
        SCOPED_TRACE(then == Then::listen_again ? "the next listen"
                     : then == Then::elsewhere  ? "a listen on another port"
                                                : "the engine stops");
        const bool listen_again = then == Then::listen_again;
        start_pair(host_options(), viewer_options());
        const SessionStatus failed = wait_ended(*host);
        EXPECT_EQ(failed.peer_identity, viewer_identity->device_code());
        EXPECT_FALSE(failed.transport_verified);
        wait_ended(*viewer);
        HeldConnections held;
        if (listen_again) {
            SignalingSocket queued(connect_loopback(port, 3));
            ASSERT_TRUE(connected(queued.fd()));
            host->start(host_options());
            EXPECT_EQ(read_lan_description(queued, {}).kind, kSignalOffer);
            host->stop();
            wait_ended(*host);
            continue;
        }
        if (then == Then::elsewhere) {
            SessionOptions elsewhere = host_options();
            elsewhere.port = free_tcp_port();
            host->start(elsewhere);
            ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        } else {
            host->stop();
        }
        const int refused = connect_loopback(port, 3);
        held.hold(refused);
        EXPECT_FALSE(connected(refused));
        host->stop();
        wait_ended(*host);
    }
}

// Hostile clients that answer the offer themselves (a proof that sends the
// host's check to the point at infinity and devices with keys of their own
// among them), answers that never prove, floods of idle, young, recycled
// and stalled connections from as many addresses as a subnet has around the
// real viewer, a device chosen first whose session fails, a slow viewer
// among them: the viewer reaches "active" every time, with the host bound to that
// viewer, and the host never holds more signaling sockets than its pool
// allows. OMBRIX_LAN_ATTACK_RUNS=N runs the table N times (an even N finds
// the host by discovery in half the runs of each row);
// OMBRIX_LAN_ATTACK_ROW=TEXT only the rows whose name holds TEXT.
TEST_F(EngineE2eTest, HostileAnswersAndFloodsDoNotKeepTheViewerOut) {
    using Answer = Attackers::Answer;
    using remote::peer::testing::FloodSource;
    // Connections that answered and prove held before the viewer starts, of a
    // lead's rows, in a pool that has been full.
    const auto proved_in_a_full_pool = static_cast<std::int64_t>(remote::lan::lan_connection_room()) * 3 / 4;
    // Devices that bring a key the host has not seen to every listen.
    std::vector<std::shared_ptr<remote::identity::DeviceIdentity>> rotating;
    for (int i = 0; i < 24; ++i) rotating.push_back(make_identity("rotating-" + std::to_string(i)));
    // The viewer's own address read the offer and left once (the person
    // cancelled, another program on its machine); then idle first
    // connections from new addresses of a /16 fill the pool and keep it full.
    const auto full_pool_after_a_cancel = [](Attackers& a) {
        a.read_offer_and_close("127.0.0.1");
        a.slash16_addresses(2100, 170, false, 4, false);
    };
    // A key never seen before, on every call.
    int fresh_keys = 0;
    const auto fresh_key = [&] { return make_identity("fresh-" + std::to_string(fresh_keys++)); };
    const struct Attack {
        const char* name;
        std::function<void(Attackers&)> before;  // before the viewer starts
        std::function<void(Attackers&)> after;   // once the host has the viewer's connection
        bool slow_viewer = false;                // answers 3-6 s after the offer
        std::int64_t offered_first = 0;          // the viewer starts once attackers hold this many offers
        bool chosen_first = false;               // the host chooses an attacker first, fails and listens again
        bool known_viewer = false;           // the host knows the viewer's key (its history); else a new key each run
        bool viewer_failed_first = false;    // the viewer's own first session fails before its transport is verified
        bool viewer_during_failure = false;  // the viewer starts while the attacker chosen first fails
        bool relisten = false;               // the host listens again after each session that fails, as the app does
        bool after_a_choice = false;         // the viewer starts once the host has chosen an attacker
        // and once this many connections that answered and prove are in a full pool
        std::int64_t proved_first = 0;
    } attacks[] = {
        {"the offer echoed back on every connection", [](Attackers& a) { a.answer_loop(Answer::echoed_offer); }, {}},
        {"a random key and a forged proof on every connection",
         [](Attackers& a) { a.answer_loop(Answer::random_key_forged_proof); },
         {}},
        {"a proof that lands on the point at infinity on every connection",
         [](Attackers& a) { a.answer_loop(Answer::point_at_infinity_proof); },
         {}},
        {"32 idle from 32 other addresses after the viewer", {}, [](Attackers& a) { a.hold_idle(32, 2, false); }},
        {"16 idle from 16 addresses held before the viewer", [](Attackers& a) { a.hold_idle(16, 2, false); }, {}},
        {"200 idle from the viewer's address after it", {}, [](Attackers& a) { a.hold_idle(200, 1, true); }},
        {"a loop reconnecting from the viewer's address", [](Attackers& a) { a.reconnect_loop(1); }, {}},
        {"a slow viewer while 127.0.0.2 keeps 15 young connections and adds one every 0.3 s",
         [](Attackers& a) { a.young_connections(2, 1, 15, 1600ms, 300ms, true); },
         {},
         true},
        {"16 addresses each with a young connection, all reopened every 1.6 s, 23 more opening and holding "
         "connections as fast as they can",
         [](Attackers& a) {
             a.young_connections(2, 16, 1, 1600ms, 0ms, false);
             for (std::uint8_t own = 18; own <= 40; ++own) a.flood_loop(own);
         },
         {}},
        {"a key of its own that signs correctly and leaves the DTLS role open on every connection",
         [](Attackers& a) { a.answer_loop(Answer::own_key_open_role); },
         {}},
        {"64 addresses each holding an idle connection, those closed replaced from fresh addresses",
         [](Attackers& a) { a.idle_addresses(64, 2); },
         {},
         false,
         64},
        {"every other address of the subnet holding an idle connection",
         [](Attackers& a) { a.idle_addresses(254, 2); },
         {},
         false,
         254},
        {"32 addresses answering 9 s after the offer and never proving",
         [](Attackers& a) { a.late_answers(32, 2, 9000ms); },
         {},
         false,
         32},
        {"200 addresses idle until the viewer starts, then 40 of them stalling long descriptions on 6 more "
         "connections each, beside 16 late answers and 4 keys of their own leaving the DTLS role open",
         [](Attackers& a) {
             a.idle_addresses(200, 2);
             a.late_answers(16, 220, 9000ms);
             for (std::uint8_t own = 250; own <= 253; ++own) a.answer_loop(Answer::own_key_open_role, own);
         },
         [](Attackers& a) { a.stalled_descriptions(40, 2, 6); }, false, 216},
        {"a key of its own that signs correctly on every connection with a transport that shows another "
         "certificate, chosen first",
         [](Attackers& a) { a.unverified_transport_loop(a.spare()); },
         {},
         false,
         0,
         true},
        {"a key of its own that signs correctly on every connection and then sends no transport, chosen first",
         [](Attackers& a) { a.answer_loop(Answer::own_key_no_transport, a.spare()); },
         {},
         false,
         0,
         true},
        {"a UDP flood at the offer's ICE port from another address, as fast as one sender can",
         [](Attackers& a) { a.ice_port_flood(3, FloodSource::own_address, "127.0.0.2"); },
         {}},
        {"a UDP flood at the offer's ICE port from forged sources, a random address of 127/8 and port each",
         [](Attackers& a) { a.ice_port_flood(3, FloodSource::forged_random); },
         {}},
        {"a UDP flood at the offer's ICE port from the viewer's own address, forged, from another port",
         [](Attackers& a) { a.ice_port_flood(3, FloodSource::forged_endpoint, "127.0.0.1", 9); },
         {}},
        {"the viewer's own first session failed before its transport was verified (its answer named another "
         "certificate), then it tries again",
         {},
         {},
         false,
         0,
         false,
         false,
         true},
        {"a fresh key from the next of 6 addresses on every connection, proving at once with a transport that "
         "shows another certificate, chosen first; the viewer the host knows starts while that session fails",
         [&](Attackers& a) { a.rotating_keys_loop(rotating, 150, 6, 3); },
         {},
         false,
         0,
         true,
         true,
         false,
         true,
         true},
        {"the viewer's address read the offer and closed once; 2100 idle addresses of a /16 fill the pool and hold it "
         "full, 170 new connections a second; the viewer the host knows",
         full_pool_after_a_cancel,
         {},
         false,
         static_cast<std::int64_t>(remote::lan::kLanConnectionLimit) - 48,
         false,
         true},
        {"the viewer's address read the offer and closed once; 2100 idle addresses of a /16 fill the pool and hold it "
         "full, 170 new connections a second; a first-time viewer",
         full_pool_after_a_cancel,
         {},
         false,
         static_cast<std::int64_t>(remote::lan::kLanConnectionLimit) - 48},
        {"two devices each with a fresh key from its own half of a /16 on every connection, answering at once "
         "with no transport, beside idle connections from another /16 at 90 a second; the host listens again "
         "after each failed session; the viewer the host knows starts once a device was chosen",
         [&](Attackers& a) {
             a.fresh_key_devices(2, 2, fresh_key);
             a.slash16_addresses(0, 90, false, 3);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true},
        {"2100 addresses of a /16 answering and holding their proof back, 300 new connections a second",
         [](Attackers& a) { a.slash16_addresses(2100, 300, true); },
         {},
         false,
         // Nearly a full pool answered.
         static_cast<std::int64_t>(remote::lan::kLanConnectionLimit) - 48},
        {"a lead with a key never seen before proves at once and is chosen, its ICE answering the host's checks and "
         "its DTLS never starting; meanwhile 500 new connections a second from a /16 answer and prove at once with "
         "keys never seen before; the host listens again after each failed session; the viewer the host knows "
         "starts once the pool is full and holds three quarters of a full pool of them",
         [](Attackers& a) {
             a.held_lead(a.spare());
             a.proving_fill((127u << 24) | (5u << 16) | 1, 65534, 500, 0);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true,
         proved_in_a_full_pool},
        {"a lead with a key never seen before proves at once and is chosen, its ICE answering the host's checks and "
         "its DTLS never starting; meanwhile 500 new connections a second from two addresses answer and prove at "
         "once with keys never seen before; the host listens again after each failed session; the viewer the host "
         "knows starts once the pool is full and holds three quarters of a full pool of them",
         [](Attackers& a) {
             a.held_lead(a.spare());
             a.proving_fill((127u << 24) | 2, 2, 500, 0);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true,
         proved_in_a_full_pool},
        {"a lead with a key never seen before proves at once and is chosen, its ICE answering the host's checks and "
         "its DTLS never starting; meanwhile 500 new connections a second from a /16 answer at once with "
         "descriptions of 128 KiB and prove with keys never seen before; the host listens again after each failed "
         "session; the viewer the host knows starts once the pool is full and holds three quarters of a full pool of "
         "them",
         [](Attackers& a) {
             a.held_lead(a.spare());
             a.proving_fill((127u << 24) | (6u << 16) | 1, 65534, 500, remote::lan::kMaxSignalDescription - 1024);
         },
         {},
         false,
         0,
         false,
         true,
         false,
         false,
         true,
         true,
         proved_in_a_full_pool},
    };
    const char* runs_text = std::getenv("OMBRIX_LAN_ATTACK_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 1;

    // The slow viewer holds its answer (and so its proof) back after the
    // offer came; the host's session thread is known for its CPU time.
    std::atomic<int> answer_delay_ms{0};
    auto host_thread = std::make_shared<std::atomic<pid_t>>(0);
    SessionPlatform host_platform;
    host_platform.start_thread = [host_thread](std::function<void(std::stop_token)> body) {
        return std::jthread([host_thread, body = std::move(body)](std::stop_token stop) {
            *host_thread = ::gettid();
            pthread_setname_np(pthread_self(), "zerav-session");
            body(std::move(stop));
        });
    };
    SessionPlatform viewer_platform;
    // A viewer whose own session is to fail names another certificate in
    // its answer, as a transport that changed under it would show.
    std::atomic<bool> another_certificate{false};
    viewer_platform.outgoing_description = [&another_certificate](SignalMessage& answer) {
        if (another_certificate) name_another_certificate(answer.session_description);
    };
    // Before it makes its answer, as a viewer on a loaded machine or
    // building its plug-in registry would.
    viewer_platform.peer.make_transport = [&answer_delay_ms](remote::peer::WebrtcConfig config) {
        std::this_thread::sleep_for(std::chrono::milliseconds(answer_delay_ms));
        return remote::peer::make_webrtc_transport(std::move(config));
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    const auto intruder = make_identity("intruder");
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const std::uint16_t discovery_port = free_tcp_port();
    auto responder = make_discovery_responder(lan, host_identity->device_code(), port, discovery_port);
    const int rows = static_cast<int>(std::size(attacks));
    for (int run = 0; run < runs * rows; ++run) {
        const Attack& attack = attacks[run % rows];
        if (const char* only = std::getenv("OMBRIX_LAN_ATTACK_ROW"); only && !std::strstr(attack.name, only)) continue;
        SCOPED_TRACE(std::string(attack.name) + ", run " + std::to_string(run / rows + 1));
        // 3, 4, 5 or 6 s after the offer.
        answer_delay_ms = attack.slow_viewer ? 3000 + 1000 * (run / rows % 4) : 0;
        const std::uint64_t overflows_before = listen_overflows();
        // The viewer's key: the one the host knows from its history, or one
        // it has never seen (a first-time viewer).
        const auto viewer_key = attack.known_viewer ? viewer_identity : make_identity("viewer-" + std::to_string(run));
        SessionOptions host_start_options = host_options();
        if (attack.known_viewer) host_start_options.known_peer_keys = {viewer_identity->public_key()};
        // In every second run of a row, the viewer finds the host by
        // discovery first, as the app does (about 2 s more); in the first,
        // only in every fifth row, so the table stays short.
        SessionOptions viewer_start_options = viewer_options();
        viewer_start_options.identity = viewer_key;
        const bool discovers = (run / rows + (run % rows % 5 == 4 ? 1 : 0)) % 2 == 1;
        if (discovers) {
            viewer_start_options.discover = true;
            viewer_start_options.port = 1;  // replaced by what discovery finds
            viewer_start_options.lan_interface = lan;
            viewer_start_options.discovery_port = discovery_port;
            viewer_start_options.target_code = remote::identity::numeric_code(host_identity->device_code());
        }
        host->start(host_start_options);
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        if (attack.viewer_failed_first) {
            // The viewer's own session fails after it was chosen: a record on
            // its address and key. As the app does, the host listens again.
            another_certificate = true;
            viewer->start(viewer_start_options);
            const SessionStatus failed = wait_ended(*host);
            wait_ended(*viewer);
            another_certificate = false;
            EXPECT_EQ(failed.peer_identity, viewer_key->device_code());
            EXPECT_FALSE(failed.transport_verified);
            host->start(host_start_options);
            ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        }
        // A device whose chosen session failed keeps its record: each run of
        // the row that has one chosen first is another device, with a key
        // and an address of its own (127.0.0.236 to .245).
        const auto device = attack.chosen_first ? make_identity("intruder-" + std::to_string(run)) : intruder;
        Attackers attackers(port, device, static_cast<std::uint8_t>(236 + run / rows % 10));
        if (attack.before) attack.before(attackers);
        if (attack.before) {
            const SessionStatus taken =
                wait_for(*host, [](const SessionStatus& s) { return s.peer_connected || !s.running; });
            ASSERT_TRUE(taken.peer_connected) << taken.error;
        }
        bool viewer_started = false;
        auto viewer_start = std::chrono::steady_clock::now();
        long long host_cpu_start = 0;
        if (attack.chosen_first) {
            if (attack.viewer_during_failure) {
                // The attacker was chosen: the host works on its session and
                // listens to nobody else meanwhile.
                const SessionStatus chosen =
                    wait_for(*host, [](const SessionStatus& s) { return s.phase == "connecting" || !s.running; });
                EXPECT_EQ(chosen.phase, "connecting");
                viewer_start = std::chrono::steady_clock::now();
                viewer->start(viewer_start_options);
                viewer_started = true;
            }
            // As the app does after a failed session: the host listens again.
            const SessionStatus failed = wait_ended(*host);
            EXPECT_NE(failed.peer_identity, viewer_key->device_code());
            EXPECT_FALSE(failed.transport_verified);
            // Ended by the engine's own short deadline, not by ICE giving up.
            if (std::string_view(attack.name).find("no transport") != std::string_view::npos) {
                EXPECT_EQ(failed.error, kTransportDeadlineText);
            }
            std::printf("[ figures  ] %s: the host's first session ended %s (%s, core reason %u) after %lld ms\n",
                        attack.name, failed.phase.c_str(), failed.error.c_str(),
                        static_cast<unsigned>(failed.core_reason), static_cast<long long>(attackers.elapsed().count()));
            host_cpu_start = 0;  // the next session's thread is a new one
            host->start(host_start_options);
            // Connections that queued meanwhile may be taken at once.
            const SessionStatus again = wait_for(
                *host, [](const SessionStatus& s) { return s.phase == "listening" || s.peer_connected || !s.running; });
            ASSERT_TRUE(again.running) << again.error;
        }
        // The viewer starts once the attackers are under way: every one that
        // holds a connection has its offer, those that prove have had their
        // proof refused or the host's, those with a key of their own have answered.
        const std::string_view name = attack.name;
        const bool proves = name.find("proof") != std::string_view::npos && !attack.chosen_first &&
                            name.find("holding their proof") == std::string_view::npos;
        const bool own_key = name.find("a key of its own") != std::string_view::npos ||
                             name.find("keys of their own") != std::string_view::npos;
        // A UDP flood has filled the host's ICE socket many times over (or,
        // at a rate given by hand, sent half a second's worth).
        const bool floods = name.find("UDP flood") != std::string_view::npos;
        const std::uint64_t flooded_first =
            flood_rate() == 0 ? 200000 : std::min<std::uint64_t>(200000, flood_rate() / 2);
        const auto under_way = [&] {
            return attackers.offered() >= attack.offered_first &&
                   (!proves || attackers.host_proofs() + attackers.proofs_refused() > 0) &&
                   (!own_key || attackers.answers() > 0) && (!attack.after_a_choice || attackers.host_proofs() > 0) &&
                   (attack.proved_first == 0 ||
                    (attackers.answered_open() >= attack.proved_first && attackers.closed_by_host() > 0)) &&
                   (!floods || !attackers.flood_available() || attackers.flood_sent() >= flooded_first);
        };
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             !viewer_started && !under_way() && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(2ms);
        }
        ASSERT_TRUE(viewer_started || under_way())
            << attackers.offered() << " offered, " << attackers.host_proofs() << " host proofs, " << attackers.answers()
            << " answers, " << attackers.answered_open() << " answered and open";
        if (!viewer_started) {
            viewer_start = std::chrono::steady_clock::now();
            host_cpu_start = thread_cpu_ms(*host_thread);
            viewer->start(viewer_start_options);
        }
        if (floods && !attackers.flood_available()) std::printf("[ skipped  ] %s: needs CAP_NET_RAW\n", attack.name);
        const long long process_cpu_start = process_cpu_ms_but(remote::peer::testing::kUdpFloodThreadName);
        const std::uint64_t flood_start = attackers.flood_sent();
        if (attack.after) {
            // The host's first connection is the viewer's, unless attackers
            // came before it.
            const SessionStatus taken =
                wait_for(*host, [](const SessionStatus& s) { return s.peer_connected || !s.running; });
            ASSERT_TRUE(taken.peer_connected) << taken.error;
            attack.after(attackers);
        }
        int relistens = 0;
        while (attack.relisten) {
            const SessionStatus s = wait_for(*host, [&](const SessionStatus& st) {
                return st.can_approve || !st.running || !viewer->snapshot().running;
            });
            if (s.can_approve || s.running) break;
            EXPECT_NE(s.peer_identity, viewer_key->device_code()) << s.error;
            if (attack.proved_first > 0) {
                std::printf("[ figures  ] %s: a session ended %s (%s) after %lld ms\n", attack.name, s.phase.c_str(),
                            s.error.c_str(), static_cast<long long>(attackers.elapsed().count()));
            }
            ++relistens;
            host->start(host_start_options);
        }
        if (attack.relisten) std::printf("[ figures  ] %s: the host listened again %d times\n", attack.name, relistens);
        if (attack.proved_first > 0) {
            std::printf(
                "[ figures  ] %s: viewer %s (%s) after %lld ms; resident %zu KiB at the start, at most %zu KiB; "
                "host signaling sockets at most %zu; %lld proved connections open, %lld answered\n",
                attack.name, viewer->snapshot().phase.c_str(), viewer->snapshot().error.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - viewer_start)
                                           .count()),
                attackers.start_kib(), attackers.most_kib(), attackers.most_sockets(),
                static_cast<long long>(attackers.proved_open()), static_cast<long long>(attackers.answered_open()));
        }
        approve();
        const SessionStatus v = wait_phase(*viewer, "active");
        const auto viewer_active = std::chrono::steady_clock::now();
        const long long host_cpu = thread_cpu_ms(*host_thread) - host_cpu_start;
        const long long process_cpu =
            process_cpu_ms_but(remote::peer::testing::kUdpFloodThreadName) - process_cpu_start;
        const std::uint64_t flooded = attackers.flood_sent() - flood_start;
        const SessionStatus h = wait_phase(*host, "active");
        ASSERT_EQ(v.phase, "active") << v.error;
        ASSERT_EQ(h.phase, "active") << h.error;
        EXPECT_EQ(h.peer_identity, viewer_key->device_code());
        EXPECT_EQ(h.request_id, v.request_id);
        // The listener, at most the pool's connections, one just taken
        // before the lowest goes, and the chosen connection beside the pool
        // until the pool goes.
        EXPECT_LE(attackers.most_sockets(), remote::lan::kLanConnectionLimit + 3);
        const auto ms = [](auto d) {
            return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        };
        std::printf(
            "[ figures  ] %s: viewer active after %lld ms (answer held %d ms%s); host signaling sockets at most %zu; "
            "resident %zu KiB at the start, at most %zu KiB; %llu host proofs to attackers; %llu reconnects in "
            "%lld ms; host session thread CPU %lld ms; listen queue overflows %llu; %llu answers from attackers\n",
            attack.name, ms(viewer_active - viewer_start), answer_delay_ms.load(), discovers ? ", by discovery" : "",
            attackers.most_sockets(), attackers.start_kib(), attackers.most_kib(),
            static_cast<unsigned long long>(attackers.host_proofs()),
            static_cast<unsigned long long>(attackers.connects()), ms(attackers.elapsed()), host_cpu,
            static_cast<unsigned long long>(listen_overflows() - overflows_before),
            static_cast<unsigned long long>(attackers.answers()));
        if (attack.proved_first > 0) {
            std::printf(
                "[ figures  ] %s: %llu leads chosen, %llu of their ICE checks answered; %lld proved connections open "
                "at the end; %zu descriptors open in the process\n",
                attack.name, static_cast<unsigned long long>(attackers.leads_chosen()),
                static_cast<unsigned long long>(attackers.ice_checks_answered()),
                static_cast<long long>(attackers.proved_open()), open_descriptors());
        }
        if (floods) {
            const auto wall = std::chrono::duration<double>(viewer_active - viewer_start).count();
            std::printf(
                "[ figures  ] %s: %llu datagrams at the host's ICE port until the viewer was active (%.0f a "
                "second); both engines' threads %lld ms of CPU meanwhile; %zu descriptors open\n",
                attack.name, static_cast<unsigned long long>(flooded),
                wall > 0 ? static_cast<double>(flooded) / wall : 0.0, process_cpu, open_descriptors());
        }
        viewer->stop();
        host->stop();
        wait_ended(*host);
    }
}

// A device the host has never seen completes the exchange and is left at the
// host's approval prompt, unanswered; then a device the host knows starts
// (one from its history, which the host's user approves, or one in its
// trusted list, which gets in unattended): the waiting session gives way
// and says so, the first-time device's session ends, and the known device
// reaches "active" at the host's next listen (the host listens again after
// each session that ended, as the app does). In one case the first-time
// device keeps coming back: the moment its request is at the prompt it
// leaves and starts again with a new key, and the known device starts once
// it came back twice.
TEST_F(EngineE2eTest, AFirstTimeDeviceLeftAtThePromptGivesWayToADeviceTheHostKnows) {
    const struct Case {
        const char* name;
        bool trusted;
        bool comes_back;
    } cases[] = {
        {"a device in the host's history", false, false},
        {"a device in the host's trusted list", true, false},
        {"a device in the host's history; the first-time device comes back with a new key again and again", false,
         true},
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    SessionEngine first_time([](remote::media::GpuFrame, std::chrono::steady_clock::time_point) {}, 1);
    int keys = 0;
    // The first-time device, from its own address, with a key never seen before.
    const auto first_time_options = [&] {
        SessionOptions o = viewer_options();
        o.identity = make_identity("first-time-" + std::to_string(keys++));
        o.bind_address = "127.0.0.2";
        o.metrics_path.clear();
        return o;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SessionOptions h = host_options();
        h.known_peer_keys = {viewer_identity->public_key()};
        if (c.trusted) {
            auto access = make_access_policy();
            access->trust_device(viewer_identity->public_key(), "view");
            h.access_policy = access;
        }
        host->start(h);
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        const SessionOptions waiting = first_time_options();
        first_time.start(waiting);
        const SessionStatus prompt =
            wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
        ASSERT_TRUE(prompt.can_approve) << prompt.error;
        EXPECT_EQ(prompt.peer_identity, waiting.identity->device_code());
        // Back at the prompt as soon as it may be, with a new key each time.
        std::atomic<int> returns{0};
        std::jthread returning;
        if (c.comes_back) {
            returning = std::jthread([&, code = waiting.identity->device_code()](std::stop_token stop) mutable {
                while (!stop.stop_requested()) {
                    const SessionStatus s = host->snapshot();
                    if (first_time.snapshot().running && !(s.can_approve && s.peer_identity == code)) {
                        std::this_thread::sleep_for(2ms);
                        continue;
                    }
                    first_time.stop();
                    wait_ended(first_time);
                    const SessionOptions again = first_time_options();
                    code = again.identity->device_code();
                    first_time.start(again);
                    ++returns;
                }
            });
        }
        // Errors of the host's sessions that ended before the known device's
        // request came; the host listens again after each.
        std::vector<std::string> ended;
        bool viewer_started = false;
        const auto listen_until = [&](const std::function<bool(const SessionStatus&)>& done) {
            for (int listens = 0; listens < 60; ++listens) {
                const SessionStatus s = wait_for(*host, [&](const SessionStatus& st) {
                    return done(st) || !st.running || (viewer_started && !viewer->snapshot().running);
                });
                if (s.running || (viewer_started && !viewer->snapshot().running)) return s;
                ended.push_back(s.error);
                host->start(h);
            }
            return host->snapshot();
        };
        if (c.comes_back) {
            listen_until([&](const SessionStatus& s) { return returns >= 2 && s.can_approve; });
            ASSERT_GE(returns, 2);
        }
        const auto viewer_start = std::chrono::steady_clock::now();
        viewer->start(viewer_options());
        viewer_started = true;
        const SessionStatus asked = listen_until(
            [&](const SessionStatus& s) { return s.can_approve && s.peer_identity == viewer_identity->device_code(); });
        const SessionStatus viewer_now = viewer->snapshot();
        ASSERT_TRUE(asked.can_approve && viewer_now.running)
            << "host " << asked.phase << " (" << asked.error << "), viewer " << viewer_now.phase << " ("
            << viewer_now.error << ")";
        if (c.trusted) {
            host->report_hotkey(asked.request_id, false);
        } else {
            host->accept_permissions(asked.request_id, false, false, 0);
        }
        const SessionStatus v = wait_phase(*viewer, "active");
        const auto viewer_active = std::chrono::steady_clock::now();
        const SessionStatus active = wait_phase(*host, "active");
        ASSERT_EQ(v.phase, "active") << v.error;
        ASSERT_EQ(active.phase, "active") << active.error;
        EXPECT_EQ(active.peer_identity, viewer_identity->device_code());
        EXPECT_EQ(active.authorization, c.trusted ? "trusted_device" : "interactive");
        const auto gave_way = std::count(ended.begin(), ended.end(), std::string(kGaveWayText));
        if (returning.joinable()) {
            returning.request_stop();
            returning.join();
        } else {
            // The session at the prompt gave way, and said so.
            ASSERT_EQ(ended.size(), 1u);
            EXPECT_EQ(ended.front(), kGaveWayText);
            const SessionStatus gone = wait_ended(first_time);
            EXPECT_FALSE(gone.running);
        }
        std::printf(
            "[ figures  ] %s: viewer active after %lld ms; %zu host sessions ended, %lld of them giving way; the "
            "first-time device came back %d times\n",
            c.name,
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(viewer_active - viewer_start).count()),
            ended.size(), static_cast<long long>(gave_way), returns.load());
        viewer->stop();
        host->stop();
        first_time.stop();
        wait_ended(*host);
        wait_ended(first_time);
    }
}

// Each flood of discovery queries for the host's code (the rows of the
// responder's flood table, the viewer's own address and port forged among
// them) runs while the viewer finds the host by its numeric code, as the
// app does: the viewer reaches "active" every time. OMBRIX_LAN_ATTACK_RUNS=N
// runs the table N times; OMBRIX_LAN_ATTACK_ROW=TEXT only the rows whose
// name holds TEXT.
TEST_F(EngineE2eTest, DiscoveryFloodsDoNotHideTheHost) {
    using remote::lan::testing::kDiscoveryFloods;
    const char* runs_text = std::getenv("OMBRIX_LAN_ATTACK_RUNS");
    const int runs = runs_text ? std::max(1, std::atoi(runs_text)) : 1;
    remote::media::testing::PrivateXServer x;
    make_engines(x.display());
    const LanInterface lan{"127.0.0.1", "127.0.0.1"};
    const int rows = static_cast<int>(std::size(kDiscoveryFloods));
    for (int run = 0; run < runs * rows; ++run) {
        const auto& plan = kDiscoveryFloods[run % rows];
        if (const char* only = std::getenv("OMBRIX_LAN_ATTACK_ROW"); only && !std::strstr(plan.name, only)) continue;
        SCOPED_TRACE(std::string(plan.name) + ", run " + std::to_string(run / rows + 1));
        host->start(host_options());
        ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
        const std::uint16_t discovery_port = free_tcp_port();
        const auto responder = make_discovery_responder(lan, host_identity->device_code(), port, discovery_port);
        while (!remote::lan::testing::udp_bound(discovery_port)) {
            ASSERT_EQ(responder->last_error(), "");
            std::this_thread::sleep_for(1ms);
        }
        const std::string numeric = remote::identity::numeric_code(host_identity->device_code());
        remote::lan::testing::DiscoveryFlood flood(plan, numeric, discovery_port);
        if (!flood.available()) {
            std::printf("[ skipped  ] %s: needs CAP_NET_RAW\n", plan.name);
            host->stop();
            wait_ended(*host);
            continue;
        }
        flood.wait_sent(200);
        const auto cpu_start = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0);
        const auto viewer_start = std::chrono::steady_clock::now();
        SessionOptions v = viewer_options();
        v.discover = true;
        v.port = 1;  // replaced by what discovery finds
        v.lan_interface = lan;
        v.discovery_port = discovery_port;
        v.target_code = numeric;
        viewer->start(v);  // running from here on
        // The host's request, unless the viewer ended first (not found).
        const SessionStatus asked = wait_for(
            *host, [&](const SessionStatus& s) { return s.can_approve || !s.running || !viewer->snapshot().running; });
        ASSERT_TRUE(asked.can_approve) << viewer->snapshot().error;
        approve();
        const SessionStatus vs = wait_phase(*viewer, "active");
        const auto viewer_active = std::chrono::steady_clock::now();
        const auto cpu_used = remote::lan::testing::thread_cpu_ns("zerav-discovery").value_or(0) - cpu_start;
        const SessionStatus hs = wait_phase(*host, "active");
        ASSERT_EQ(vs.phase, "active") << vs.error;
        ASSERT_EQ(hs.phase, "active") << hs.error;
        EXPECT_EQ(hs.peer_identity, viewer_identity->device_code());
        EXPECT_EQ(responder->last_error(), "");
        const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(viewer_active - viewer_start).count();
        std::printf(
            "[ figures  ] %s: viewer active after %lld ms; %llu flood queries, %llu of them as the viewer; responder "
            "thread %.1f %% of one core meanwhile\n",
            plan.name, static_cast<long long>(wall / 1000000), static_cast<unsigned long long>(flood.sent()),
            static_cast<unsigned long long>(flood.as_viewer()),
            wall > 0 ? 100.0 * static_cast<double>(cpu_used) / static_cast<double>(wall) : 0.0);
        viewer->stop();
        host->stop();
        wait_ended(*host);
    }
}

// A flood at the host's ICE port forged from the viewer's own address and
// port (the one source the host's ICE socket takes once the answer is
// known; a client must see the viewer's answer or packets to learn the
// port), from just before the viewer's answer goes out: the host's session is
// held in its set-up (applying the answer behind the agent's lock) or its
// transport never comes, and stopping the host returns and ends its session.
TEST_F(EngineE2eTest, StopReturnsWhileAFloodAsTheViewerHoldsTheHostsSetUp) {
    using namespace remote::peer::testing;
    std::atomic<std::uint16_t> host_port{0};
    std::optional<StunCredentials> host_credentials;  // the host's session thread, then the viewer's
    // Three senders: about 1.2 M datagrams a second here.
    std::mutex flood_mutex;
    std::vector<std::unique_ptr<UdpFlood>> flood;
    const auto flood_sent = [&]() -> std::uint64_t {
        std::lock_guard lock(flood_mutex);
        std::uint64_t sent = 0;
        for (const auto& f : flood) sent += f->sent();
        return sent;
    };
    SessionPlatform host_platform;
    host_platform.outgoing_description = [&](SignalMessage& offer) {
        host_credentials = stun_credentials_of(offer.session_description);
        host_port = first_candidate_port(offer.session_description).value_or(0);
    };
    // The host signs its proof once the viewer's answer came, and chooses the
    // viewer once the flood, which began as the answer went out, has sent
    // many times what the host's ICE socket holds.
    host_platform.outgoing_proof = [&](remote::identity::Signature&) {
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             flood_sent() < 1'000'000 && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(1ms);
        }
    };
    SessionPlatform viewer_platform;
    viewer_platform.outgoing_description = [&](SignalMessage& answer) {
        const std::optional<std::uint16_t> own = first_candidate_port(answer.session_description);
        if (!own || host_port == 0 || !host_credentials) return;
        // Checks as the viewer's would be: its address, port and user fragment.
        StunCredentials credentials = *host_credentials;
        credentials.own_ufrag = sdp_attribute(answer.session_description, "ice-ufrag").value_or("fLoD");
        std::lock_guard lock(flood_mutex);
        for (int i = 0; i < 3; ++i) {
            flood.push_back(std::make_unique<UdpFlood>(
                host_port, UdpFloodPlan{FloodSource::forged_endpoint, "127.0.0.1", *own, 0, credentials}));
        }
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    host->start(host_options());
    ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
    viewer->start(viewer_options());
    {
        std::unique_lock lock(flood_mutex);
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             flood.empty() && viewer->snapshot().running && std::chrono::steady_clock::now() < limit;) {
            lock.unlock();
            std::this_thread::sleep_for(1ms);
            lock.lock();
        }
        ASSERT_FALSE(flood.empty()) << viewer->snapshot().error;
        if (!flood.front()->available()) {
            std::printf("[ skipped  ] needs CAP_NET_RAW\n");
            return;
        }
    }
    // The host's set-up under way with the flood (or done with it).
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         flood_sent() < 2'000'000 && std::chrono::steady_clock::now() < limit;) {
        std::this_thread::sleep_for(1ms);
    }
    const SessionStatus before = host->snapshot();
    struct Stopping {
        std::mutex mutex;
        std::condition_variable returned;
        bool done = false;
    };
    auto stopping = std::make_shared<Stopping>();
    const auto stop_began = std::chrono::steady_clock::now();
    std::thread stopper([this, stopping] {
        host->stop();
        std::lock_guard lock(stopping->mutex);
        stopping->done = true;
        stopping->returned.notify_all();
    });
    bool returned = false;
    {
        // Only a safety net: without a bound the stop waits as long as the flood.
        std::unique_lock lock(stopping->mutex);
        returned = stopping->returned.wait_for(lock, 60s, [&] { return stopping->done; });
    }
    const auto stop_took = std::chrono::steady_clock::now() - stop_began;
    const std::uint64_t sent = flood_sent();
    {
        std::lock_guard lock(flood_mutex);
        flood.clear();  // lets a stop that hangs behind the flood end
    }
    stopper.join();
    EXPECT_TRUE(returned) << "the host's stop did not return while the flood lasted";
    const SessionStatus after = host->snapshot();
    EXPECT_FALSE(after.running);
    std::printf(
        "[ figures  ] stop returned after %lld ms; the host was %s (%s) when stopped, %s (%s) after; %llu "
        "datagrams as the viewer at the host's ICE port\n",
        static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(stop_took).count()),
        before.phase.c_str(), before.detail.c_str(), after.phase.c_str(), after.error.c_str(),
        static_cast<unsigned long long>(sent));
    viewer->stop();
}

// By hand (--gtest_also_run_disabled_tests), to find the rate a session
// withstands from a client that sends as the viewer: the viewer's own
// address and port, the one source the host's ICE socket takes, with ICE
// checks that carry both sides' credentials, at OMBRIX_ICE_FLOOD_RATE
// datagrams a second (in senders of at most 400,000 a second) from just
// before the viewer's answer goes out. Prints whether the viewer reached
// "active", and the CPU and memory of the process meanwhile.
TEST_F(EngineE2eTest, DISABLED_FloodAsTheViewerAtAGivenRate) {
    using namespace remote::peer::testing;
    const std::uint64_t rate = flood_rate();
    ASSERT_GT(rate, 0u) << "set OMBRIX_ICE_FLOOD_RATE";
    std::atomic<std::uint16_t> host_port{0};
    std::optional<StunCredentials> host_credentials;
    std::mutex flood_mutex;
    std::vector<std::unique_ptr<UdpFlood>> flood;
    const auto flood_sent = [&]() -> std::uint64_t {
        std::lock_guard lock(flood_mutex);
        std::uint64_t sent = 0;
        for (const auto& f : flood) sent += f->sent();
        return sent;
    };
    SessionPlatform host_platform;
    host_platform.outgoing_description = [&](SignalMessage& offer) {
        host_credentials = stun_credentials_of(offer.session_description);
        host_port = first_candidate_port(offer.session_description).value_or(0);
    };
    // The host chooses the viewer once the flood has sent half a second's worth.
    host_platform.outgoing_proof = [&](remote::identity::Signature&) {
        for (const auto limit = std::chrono::steady_clock::now() + 60s;
             flood_sent() < rate / 2 && std::chrono::steady_clock::now() < limit;) {
            std::this_thread::sleep_for(1ms);
        }
    };
    SessionPlatform viewer_platform;
    viewer_platform.outgoing_description = [&](SignalMessage& answer) {
        const std::optional<std::uint16_t> own = first_candidate_port(answer.session_description);
        if (!own || host_port == 0 || !host_credentials) return;
        StunCredentials credentials = *host_credentials;
        credentials.own_ufrag = sdp_attribute(answer.session_description, "ice-ufrag").value_or("fLoD");
        const std::uint64_t senders = (rate + 399'999) / 400'000;
        std::lock_guard lock(flood_mutex);
        for (std::uint64_t i = 0; i < senders; ++i) {
            flood.push_back(std::make_unique<UdpFlood>(
                host_port, UdpFloodPlan{FloodSource::forged_endpoint, "127.0.0.1", *own, rate / senders, credentials}));
        }
    };
    remote::media::testing::PrivateXServer x;
    make_engines(x.display(), std::move(host_platform), std::move(viewer_platform));
    host->start(host_options());
    ASSERT_EQ(wait_phase(*host, "listening").phase, "listening");
    const std::size_t start_kib = resident_kib();
    const long long cpu_start = process_cpu_ms_but(kUdpFloodThreadName);
    const auto began = std::chrono::steady_clock::now();
    viewer->start(viewer_options());
    const SessionStatus asked = wait_for(*host, [](const SessionStatus& s) { return s.can_approve || !s.running; });
    if (asked.can_approve) host->accept_permissions(asked.request_id, true, true, 0xFB);
    const SessionStatus v = wait_phase(*viewer, "active");
    const auto ended = std::chrono::steady_clock::now();
    const SessionStatus h = host->snapshot();
    const long long cpu = process_cpu_ms_but(kUdpFloodThreadName) - cpu_start;
    const double wall = std::chrono::duration<double>(ended - began).count();
    std::printf(
        "[ figures  ] flood as the viewer, %llu a second asked, %.0f sent: viewer %s (%s), host %s (%s) after "
        "%.0f ms; both engines' threads %.0f %% of one core; resident %zu KiB at the start, %zu KiB then; "
        "%zu descriptors open\n",
        static_cast<unsigned long long>(rate), static_cast<double>(flood_sent()) / wall, v.phase.c_str(),
        v.error.c_str(), h.phase.c_str(), h.error.c_str(), wall * 1000, wall > 0 ? cpu / wall / 10 : 0.0, start_kib,
        resident_kib(), open_descriptors());
    viewer->stop();
    host->stop();
    std::lock_guard lock(flood_mutex);
    flood.clear();
}

}  // namespace
