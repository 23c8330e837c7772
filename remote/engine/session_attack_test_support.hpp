#pragma once
// Test support: the hostile clients of the engine's attack table
// (session_engine_attack_e2e_test) against a real host's signaling port and
// ICE port on 127.0.0.1, from other addresses of 127/8, and what the table
// watches of this process meanwhile (the host's signaling sockets, memory,
// descriptors, CPU time, the kernel's listen overflows).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/infinity_proof_test_support.hpp"
#include "remote/identity/p256.hpp"
#include "remote/lan/lan_attack_strategy_test_support.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/peer/udp_flood_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace remote::engine::attack_testing {

using namespace remote::lan;
using remote::lan::testing::viewer_proof_digest;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A nonblocking TCP client of the host's signaling port on 127.0.0.1 from
// 127.0.0.<own> (by default 127.0.0.2, another device than the viewer on
// 127.0.0.1), its connect under way; -1 when refused at once.
inline int connect_loopback(std::uint16_t port, std::uint8_t own_host = 2) {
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
inline int connect_from(std::uint16_t port, std::uint32_t own) {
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
inline SignalMessage answer_for(SignalMessage offer) {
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
inline void name_another_certificate(std::string& sdp) {
    const std::string line = "a=fingerprint:sha-256 ";
    for (std::size_t at = sdp.find(line); at != std::string::npos; at = sdp.find(line, at + 1)) {
        char& digit = sdp[at + line.size()];
        digit = digit == 'A' ? 'B' : 'A';
    }
}

// Sends what fits once the connection is up (waiting at most about a second
// for that); a client that never got through sends nothing.
inline void send_some(int fd, const std::vector<std::uint8_t>& bytes) {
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
inline std::size_t host_signaling_sockets(std::uint16_t port) {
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

inline std::size_t resident_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
    }
    return 0;
}

// The kernel's count of connections dropped because a listen queue was full
// (this network namespace, since it began).
inline std::uint64_t listen_overflows() {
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
inline long long thread_cpu_ms(pid_t tid) {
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
inline std::uint64_t flood_rate() {
    const char* text = std::getenv("OMBRIX_ICE_FLOOD_RATE");
    return text ? std::strtoull(text, nullptr, 10) : 0;
}

// CPU time of this process's threads but those named `skipped`, in milliseconds.
inline long long process_cpu_ms_but(std::string_view skipped) {
    long long total = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm == skipped) continue;
        total += thread_cpu_ms(static_cast<pid_t>(std::stol(task.path().filename().string())));
    }
    return total;
}

inline std::size_t open_descriptors() {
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
inline void set_sdp_attribute(std::string& sdp, std::string_view name, std::string_view value) {
    const std::string key = "a=" + std::string(name) + ":";
    for (std::size_t at = sdp.find(key); at != std::string::npos; at = sdp.find(key, at + 1)) {
        const std::size_t begin = at + key.size();
        sdp.replace(begin, sdp.find_first_of("\r\n", begin) - begin, value);
    }
}

// The first candidate line of `sdp` made `candidate`, the others removed.
inline void set_only_candidate(std::string& sdp, const std::string& candidate) {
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

}  // namespace remote::engine::attack_testing
