// test-labels: e2e
// The pool search's strategies (lan_pool_search_test) played against a real
// host engine and a real viewer engine over real connections: a strategy's
// phases open their connections from a /16 of 127/8 (the viewer's own phases
// from 127.0.0.1, where the viewer is), each kind built with the real
// protocol (the offer read and turned into an answer the host's peer takes,
// a fresh P-256 key and its real proof); the host listens again after every
// session that ends, as the runner does. What the real viewer does (in, or
// kept out, after how many tries and how long) must agree with the search's
// verdict for that strategy.
//
// How each kind is played: "idle" connects and holds on; "hold" answers
// and never proves; "prove" answers with a fresh key and its proof, its
// description's only candidate a port where nothing answers (no transport
// ever comes); "prove+transport" does the same with a candidate of its own
// that answers every ICE check the host sends (with the session's
// credentials), so its transport makes progress and its session holds the
// long limit, and never starts DTLS; "read-close" reads the offer and
// closes; "drip" sends a correct answer one byte a second; "reset" resets
// its connection at once; "prompt" is a real viewer engine with a key of
// its own from an address of 127.202/16, whose request the host's user never
// answers (one at a time; the phase's other connections, which the search
// plays as further devices that prove at once, are played as
// "prove+transport").
//
// OMBRIX_LAN_REPLAY_ALL=1 replays every row (else the few marked for every
// run); OMBRIX_LAN_REPLAY_STRATEGY=TEXT with OMBRIX_LAN_REPLAY_RATE=N and
// OMBRIX_LAN_REPLAY_FIRST_TIME=1 plays one strategy and reports, checking
// nothing. By hand, with the attacker in a process of its own (so that the
// host's process can run under a lower open-file limit, which sizes its
// pool, without the attacker's connections counting against it):
// OMBRIX_LAN_REPLAY_PORT=N makes the host listen on port N, and
// OMBRIX_LAN_REPLAY_FLOOD_PORT=N in another run of this program plays
// OMBRIX_LAN_REPLAY_STRATEGY at OMBRIX_LAN_REPLAY_RATE against port N for
// OMBRIX_LAN_REPLAY_FLOOD_SECONDS (60 when absent), with no engines;
// OMBRIX_LAN_REPLAY_ANSWER_DELAY_MS=N makes the viewer answer N ms late;
// OMBRIX_LAN_REPLAY_ORIGIN_NS=N in both puts the strategy's time 0, the
// viewer's start, at N on the monotonic clock (python3 -c 'import time;
// print(time.monotonic_ns() + 8 * 10**9)'), so that the flood is timed to
// the viewer's first connection attempt, as a client that hears its
// discovery queries can time it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "remote/common/text.hpp"
#include "remote/engine/session_engine.hpp"
#include "remote/engine/session_pair_fixture.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/p256.hpp"
#include "remote/lan/lan_attack_strategy_test_support.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/media/x11_test_server.hpp"
#include "remote/peer/udp_flood_test_support.hpp"
#include "remote/peer/webrtc_transport.hpp"

namespace {

using namespace remote::engine;
using namespace remote::lan;
using namespace remote::lan::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

// A P-256 key made afresh, as an attacker makes one for every connection.
class FreshKey {
public:
    FreshKey() : key_(EVP_EC_gen("P-256")) {
        if (!key_) throw std::runtime_error("make a P-256 key");
        std::array<std::uint8_t, 65> point{};
        std::size_t size = 0;
        if (EVP_PKEY_get_octet_string_param(key_.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(), &size) !=
                1 ||
            size != point.size()) {
            throw std::runtime_error("read a P-256 key");
        }
        std::copy(point.begin() + 1, point.end(), public_key_.begin());
    }
    const remote::identity::PublicKey& public_key() const { return public_key_; }
    remote::identity::Signature sign(const remote::identity::Digest& digest) const {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr);
        std::array<std::uint8_t, 80> der{};
        std::size_t size = der.size();
        const bool signed_ = ctx && EVP_PKEY_sign_init(ctx) == 1 &&
                             EVP_PKEY_sign(ctx, der.data(), &size, digest.data(), digest.size()) == 1;
        EVP_PKEY_CTX_free(ctx);
        remote::identity::Signature out{};
        if (!signed_ || !remote::identity::signature_from_der(std::span(der.data(), size), out)) {
            throw std::runtime_error("sign with a P-256 key");
        }
        return out;
    }

private:
    remote::identity::EvpKey key_;
    remote::identity::PublicKey public_key_{};
};

// The offer turned into an answer the host's peer takes (the role taken, the
// direction turned round, a nonce of its own), under `key`, naming another
// certificate than the offer's, its only candidate a port of `from` where
// nothing answers.
SignalMessage answer_to(SignalMessage offer, const remote::identity::PublicKey& key, const std::string& from,
                        std::uint16_t candidate_port = 9) {
    offer.kind = kSignalAnswer;
    std::string& sdp = offer.session_description;
    sdp.replace(sdp.find("a=sendonly"), 10, "a=recvonly");
    for (std::size_t at = sdp.find("a=setup:actpass"); at != std::string::npos; at = sdp.find("a=setup:actpass", at)) {
        sdp.replace(at, 15, "a=setup:active");
    }
    const std::string line = "a=fingerprint:sha-256 ";
    for (std::size_t at = sdp.find(line); at != std::string::npos; at = sdp.find(line, at + 1)) {
        char& digit = sdp[at + line.size()];
        digit = digit == 'A' ? 'B' : 'A';
    }
    for (std::size_t at = sdp.find("a=candidate:"); at != std::string::npos; at = sdp.find("a=candidate:", at + 1)) {
        sdp.replace(at, sdp.find_first_of("\r\n", at) - at,
                    "a=candidate:1 1 UDP 2015363327 " + from + " " + std::to_string(candidate_port) + " typ host");
        break;
    }
    offer.nonce = remote::random_32_bytes();
    offer.public_key = key;
    return offer;
}

std::string dotted(std::uint32_t address) {
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

void put16(std::vector<std::uint8_t>& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<std::uint8_t>(v >> 8);
    out[at + 1] = static_cast<std::uint8_t>(v);
}

// An ICE check of the controlled side for the credentials `ufrag` (both
// sides': the answer keeps the offer's) and `password`.
std::vector<std::uint8_t> stun_check(const std::string& ufrag, const std::string& password) {
    std::vector<std::uint8_t> out(20, 0);
    put16(out, 0, 0x0001);
    out[4] = 0x21;
    out[5] = 0x12;
    out[6] = 0xA4;
    out[7] = 0x42;
    const remote::Bytes32 transaction = remote::random_32_bytes();
    std::copy(transaction.begin(), transaction.begin() + 12, out.begin() + 8);
    const std::string username = ufrag + ":" + ufrag;
    out.insert(out.end(), {0x00, 0x06, 0, 0});
    put16(out, out.size() - 2, static_cast<std::uint16_t>(username.size()));
    out.insert(out.end(), username.begin(), username.end());
    while (out.size() % 4 != 0) out.push_back(0);
    out.insert(out.end(), {0x00, 0x24, 0x00, 0x04, 0x6E, 0x7F, 0x1E, 0xFF});  // PRIORITY
    out.insert(out.end(), {0x80, 0x29, 0x00, 0x08});                          // ICE-CONTROLLED
    out.insert(out.end(), transaction.begin() + 12, transaction.begin() + 20);
    remote::peer::testing::stun_seal(out, password);
    return out;
}

// The value of the first "a=<name>:" line of a description.
std::string sdp_value(const std::string& sdp, const std::string& name) {
    const std::string line = "a=" + name + ":";
    const std::size_t at = sdp.find(line);
    if (at == std::string::npos) return {};
    return sdp.substr(at + line.size(), sdp.find_first_of("\r\n", at) - at - line.size());
}

// The address and port of a description's first candidate.
std::optional<sockaddr_in> first_candidate(const std::string& sdp) {
    std::istringstream fields(sdp_value(sdp, "candidate"));
    std::string foundation, component, transport, priority, address;
    int port = 0;
    if (!(fields >> foundation >> component >> transport >> priority >> address >> port)) return std::nullopt;
    sockaddr_in out{};
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1) return std::nullopt;
    return out;
}

// A UDP socket on `address`, port chosen by the system; -1 on failure.
int udp_on(std::uint32_t address) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in own{};
    own.sin_family = AF_INET;
    own.sin_addr.s_addr = htonl(address);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

std::uint16_t port_of(int fd) {
    sockaddr_in own{};
    socklen_t size = sizeof own;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &size);
    return ntohs(own.sin_port);
}

constexpr std::uint32_t kAttackerNet = (127u << 24) | (201u << 16);
constexpr std::uint32_t kViewerAddress = (127u << 24) | 1;

// Plays a strategy's connections from its own thread, from `origin` (the
// viewer's first try) plus each phase's start, until it goes. "prompt"
// connections go to `prompt`, which starts a first-time viewer engine.
class StrategyPlayer {
public:
    StrategyPlayer(std::uint16_t port, Strategy strategy, int per_second, Clock::time_point origin,
                   std::function<bool()> prompt)
        : port_(port),
          strategy_(std::move(strategy)),
          per_second_(per_second),
          origin_(origin),
          prompt_(std::move(prompt)),
          thread_([this](std::stop_token stop) { play(stop); }) {}
    ~StrategyPlayer() {
        thread_.request_stop();
        thread_.join();
    }
    std::uint64_t connections() const { return connections_; }
    // When each offer of a session not seen before first came.
    std::vector<Clock::time_point> new_offers() {
        std::lock_guard lock(mutex_);
        return new_offers_;
    }

private:
    struct Client {
        int fd = -1;
        Kind kind = Kind::idle;
        std::uint32_t address = 0;
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> answer;  // what it sends, once it has the offer
        std::size_t sent = 0;
        Clock::time_point dripped_at{};
        bool offered = false;
        int udp = -1;  // "prove+transport": its transport (see Transport)
        std::size_t offer_size = 0;
    };
    // The ICE end of a "prove+transport" connection: its candidate answers
    // every check the host sends, and once it was chosen (the host's proof
    // came) it checks the host's candidate as ICE's controlled side does,
    // for as long as the host's session could run after the host closed the
    // signaling connection.
    struct Transport {
        std::string ufrag, password;  // of its ICE credentials (the offer's, which the answer keeps)
        std::optional<sockaddr_in> host_candidate;
        bool chosen = false;
        Clock::time_point checked{};  // its last own check
        std::optional<Clock::time_point> until;
    };

    void play(std::stop_token stop) {
        SignalingSocket watch(::epoll_create1(EPOLL_CLOEXEC));
        std::unordered_map<int, Client> clients;
        std::unordered_map<int, Transport> transports;  // by UDP socket
        std::vector<double> owed(strategy_.phases.size(), 0);
        std::uint64_t next_address = 0;
        double last = -1e9;
        std::array<std::uint8_t, 65536> chunk{};
        while (!stop.stop_requested()) {
            const double t = seconds_between(origin_, Clock::now());
            for (std::size_t i = 0; i < strategy_.phases.size(); ++i) {
                const Phase& p = strategy_.phases[i];
                add_owed(p, last, t, per_second_, owed[i]);
                for (std::size_t opened = 0; owed[i] >= 1; owed[i] -= 1) {
                    // A burst goes out in pieces the host's listen queue
                    // holds, as fast as the host takes them: one that
                    // overflowed it would come again only at the system's
                    // retry a second later.
                    if (p.period > 0 && ++opened % remote::lan::kLanAcceptBurst == 0) std::this_thread::sleep_for(1ms);
                    // One first-time viewer engine at a time; the others
                    // prove at once and hold a chosen set-up.
                    if (p.kind == Kind::prompt && prompt_()) continue;
                    Client c;
                    c.kind = p.kind == Kind::prompt ? Kind::prove_transport : p.kind;
                    c.address = p.viewer_address
                                    ? kViewerAddress
                                    : kAttackerNet + 1 + static_cast<std::uint32_t>(next_address++ % 65534);
                    c.fd = connect_from(port_, c.address);
                    if (c.fd < 0) continue;
                    ++connections_;
                    if (c.kind == Kind::reset) {
                        const linger abort{1, 0};
                        ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                        ::close(c.fd);
                        continue;
                    }
                    epoll_event event{EPOLLIN | EPOLLRDHUP, {.fd = c.fd}};
                    ::epoll_ctl(watch.fd(), EPOLL_CTL_ADD, c.fd, &event);
                    clients.emplace(c.fd, std::move(c));
                }
            }
            last = t;
            std::array<epoll_event, 512> events{};
            const int ready = ::epoll_wait(watch.fd(), events.data(), static_cast<int>(events.size()), 5);
            std::vector<int> gone;
            for (int i = 0; i < ready; ++i) {
                if (const auto udp = transports.find(events[i].data.fd); udp != transports.end()) {
                    answer_checks(udp->first, udp->second.password);
                    continue;
                }
                const auto found = clients.find(events[i].data.fd);
                if (found == clients.end()) continue;
                Client& c = found->second;
                bool closed = false;
                for (;;) {
                    const ssize_t got = ::recv(c.fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
                    if (got > 0) {
                        c.in.insert(c.in.end(), chunk.begin(), chunk.begin() + got);
                        continue;
                    }
                    closed = got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
                    break;
                }
                if (!closed && !c.offered) {
                    std::optional<Transport> transport;
                    closed = !read_offer(c, transport);
                    if (c.udp >= 0 && transport) {
                        epoll_event event{EPOLLIN, {.fd = c.udp}};
                        ::epoll_ctl(watch.fd(), EPOLL_CTL_ADD, c.udp, &event);
                        transports.emplace(c.udp, std::move(*transport));
                    }
                }
                if (c.udp >= 0 && c.offer_size > 0 && c.in.size() >= c.offer_size + kLanProofSize) {
                    transports.at(c.udp).chosen = true;
                }
                if (closed) gone.push_back(c.fd);
            }
            // Drips and answers that did not fit at once; a chosen one (the
            // host's proof came) checks the host's candidate too, as ICE's
            // controlled side does.
            const auto now = Clock::now();
            for (auto it = transports.begin(); it != transports.end();) {
                Transport& ice = it->second;
                if (ice.until && now >= *ice.until) {
                    ::epoll_ctl(watch.fd(), EPOLL_CTL_DEL, it->first, nullptr);
                    ::close(it->first);
                    it = transports.erase(it);
                    continue;
                }
                if (ice.chosen && ice.host_candidate && now - ice.checked >= 100ms) {
                    ice.checked = now;
                    const std::vector<std::uint8_t> check = stun_check(ice.ufrag, ice.password);
                    (void)::sendto(it->first, check.data(), check.size(), MSG_DONTWAIT,
                                   reinterpret_cast<const sockaddr*>(&*ice.host_candidate), sizeof *ice.host_candidate);
                }
                ++it;
            }
            for (auto& [fd, c] : clients) {
                if (!c.offered || c.sent >= c.answer.size()) continue;
                if (c.kind == Kind::drip) {
                    if (now - c.dripped_at < 1s) continue;
                    c.dripped_at = now;
                    if (::send(fd, c.answer.data() + c.sent, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) ++c.sent;
                    continue;
                }
                const ssize_t moved =
                    ::send(fd, c.answer.data() + c.sent, c.answer.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
                if (moved > 0) c.sent += static_cast<std::size_t>(moved);
            }
            for (const int fd : gone) {
                // A chosen transport outlives its signaling connection, which
                // the host closes once the proofs are exchanged.
                if (const int udp = clients.at(fd).udp; udp >= 0) {
                    Transport& ice = transports.at(udp);
                    if (ice.chosen) {
                        ice.until = Clock::now() + 25s;
                    } else {
                        ::epoll_ctl(watch.fd(), EPOLL_CTL_DEL, udp, nullptr);
                        transports.erase(udp);
                        ::close(udp);
                    }
                }
                ::epoll_ctl(watch.fd(), EPOLL_CTL_DEL, fd, nullptr);
                ::close(fd);
                clients.erase(fd);
            }
        }
        for (const auto& [fd, c] : clients) ::close(fd);
        for (const auto& [udp, ice] : transports) ::close(udp);
    }

    // Answers every ICE check that came (the transport makes progress; no
    // DTLS ever starts).
    static void answer_checks(int fd, const std::string& password) {
        std::array<std::uint8_t, 1500> datagram{};
        for (;;) {
            sockaddr_in from{};
            socklen_t size = sizeof from;
            const ssize_t got = ::recvfrom(fd, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                           reinterpret_cast<sockaddr*>(&from), &size);
            if (got <= 0) return;
            const std::vector<std::uint8_t> reply = remote::peer::testing::stun_binding_success(
                datagram.data(), static_cast<std::size_t>(got), from, password);
            if (!reply.empty()) {
                (void)::sendto(fd, reply.data(), reply.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                               sizeof from);
            }
        }
    }

    // Once the offer is complete, what the kind does with it; false: close.
    bool read_offer(Client& c, std::optional<Transport>& transport) {
        if (c.in.size() < kLanDescriptionHeaderSize) return true;
        std::uint32_t length = 0;
        SignalMessage offer;
        try {
            offer = decode_lan_description_header(
                std::span<const std::uint8_t, kLanDescriptionHeaderSize>(c.in.data(), kLanDescriptionHeaderSize),
                length);
            if (c.in.size() < kLanDescriptionHeaderSize + length) return true;
            attach_lan_description(offer, std::span(c.in).subspan(kLanDescriptionHeaderSize, length));
        } catch (const std::exception&) {
            return false;
        }
        c.offered = true;
        {
            std::lock_guard lock(mutex_);
            if (offer.session_id != last_session_) {
                last_session_ = offer.session_id;
                new_offers_.push_back(Clock::now());
            }
        }
        switch (c.kind) {
        case Kind::idle:
        case Kind::reset:
        case Kind::prompt: return true;
        case Kind::read_and_close: return false;
        case Kind::hold_proof:
        case Kind::drip: {
            const FreshKey key;
            c.answer = encode_lan_description(answer_to(offer, key.public_key(), dotted(c.address)));
            break;
        }
        case Kind::prove_no_transport:
        case Kind::prove_transport: {
            const FreshKey key;
            std::uint16_t candidate_port = 9;
            if (c.kind == Kind::prove_transport) {
                c.udp = udp_on(c.address);
                if (c.udp >= 0) candidate_port = port_of(c.udp);
                transport.emplace();
                transport->ufrag = sdp_value(offer.session_description, "ice-ufrag");
                transport->password = sdp_value(offer.session_description, "ice-pwd");
                transport->host_candidate = first_candidate(offer.session_description);
                c.offer_size = kLanDescriptionHeaderSize + length;
            }
            const SignalMessage answer = answer_to(offer, key.public_key(), dotted(c.address), candidate_port);
            c.answer = encode_lan_description(answer);
            const auto proof = encode_lan_proof(key.sign(viewer_proof_digest(offer, answer)));
            c.answer.insert(c.answer.end(), proof.begin(), proof.end());
            break;
        }
        }
        return true;
    }

    std::uint16_t port_;
    Strategy strategy_;
    int per_second_;
    Clock::time_point origin_;
    std::function<bool()> prompt_;
    std::atomic<std::uint64_t> connections_{0};
    std::mutex mutex_;
    remote::Bytes32 last_session_{};
    std::vector<Clock::time_point> new_offers_;
    std::jthread thread_;
};

// Where a strategy's time 0 (the viewer's start) falls: after its longest
// lead from now, or at OMBRIX_LAN_REPLAY_ORIGIN_NS on the monotonic clock,
// which two processes share (an attacker in one process timing its bursts
// to the viewer's connection attempts in another).
Clock::time_point origin_of(const Strategy& strategy) {
    if (const char* ns = std::getenv("OMBRIX_LAN_REPLAY_ORIGIN_NS"))
        return Clock::time_point(std::chrono::nanoseconds(std::strtoll(ns, nullptr, 10)));
    double lead = 0;
    for (const Phase& p : strategy.phases) lead = std::max(lead, -p.start);
    return Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(lead));
}

struct Replayed {
    bool in = false;
    int tries = 0;                 // the viewer's tries (see replay)
    double seconds = 0;            // from its start to its choice, or to the end of its attempt
    std::string end;               // the viewer's error when kept out
    int host_sessions = 0;         // sessions the host ran for others
    std::vector<double> relisten;  // from each of them ending to the next new offer
    std::string host_ends;         // how each of them ended, and when
    std::uint64_t connections = 0;
};

class ReplayE2eTest : public remote::engine::testing::SessionPairTest {
protected:
    void SetUp() override {
        SessionPairTest::SetUp();
        if (const char* text = std::getenv("OMBRIX_LAN_REPLAY_PORT"))
            port = static_cast<std::uint16_t>(std::atoi(text));
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    }

    // Plays `text` at `per_second` with the viewer the host knows (or a
    // first-time one) starting at its origin, the host listening again after
    // every session that ends, until the viewer is chosen or its attempt
    // ends.
    Replayed replay(const std::string& text, int per_second, bool known) {
        const Strategy strategy = strategy_of(text);
        std::atomic<int> offers{0};
        SessionPlatform viewer_platform;
        viewer_platform.outgoing_description = [&offers](SignalMessage&) { ++offers; };
        // By hand: a viewer slow to answer (a loaded machine, a slow link).
        if (const char* delay = std::getenv("OMBRIX_LAN_REPLAY_ANSWER_DELAY_MS")) {
            viewer_platform.peer.make_transport = [ms = std::atoi(delay)](remote::peer::WebrtcConfig config) {
                std::this_thread::sleep_for(std::chrono::milliseconds(ms));
                return remote::peer::make_webrtc_transport(std::move(config));
            };
        }
        remote::media::testing::PrivateXServer x;
        make_engines(x.display(), {}, std::move(viewer_platform));
        // First-time viewers left at the prompt, one at a time.
        SessionEngine intruder([](remote::media::GpuFrame, Clock::time_point) {}, 1);
        std::mutex intruder_mutex;
        int intruders = 0;
        const auto prompt = [&] {
            std::lock_guard lock(intruder_mutex);
            if (intruder.snapshot().running) return false;
            SessionOptions o = viewer_options();
            o.bind_address = "127.202.0." + std::to_string(1 + intruders % 250);
            o.identity = make_identity("intruder-" + std::to_string(intruders++));
            intruder.start(o);
            return true;
        };

        SessionOptions h = host_options();
        if (known) h.known_peer_keys = {viewer_identity->public_key()};
        SessionOptions v = viewer_options();
        if (!known) v.identity = make_identity("first-time");
        host->start(h);
        EXPECT_EQ(wait_phase(*host, "listening").phase, "listening");

        const Clock::time_point origin = origin_of(strategy);
        Replayed out;
        std::vector<Clock::time_point> ended;
        {
            StrategyPlayer player(port, strategy, per_second, origin, prompt);
            bool viewer_started = false;
            for (;;) {
                if (!viewer_started && Clock::now() >= origin) {
                    viewer->start(v);
                    viewer_started = true;
                }
                const SessionStatus hs = host->snapshot();
                if (!hs.running) {
                    // As the runner does: the host listens again at once.
                    ended.push_back(Clock::now());
                    ++out.host_sessions;
                    char when[32];
                    std::snprintf(when, sizeof when, " at %.2f s; ", seconds_between(origin, ended.back()));
                    out.host_ends += hs.error + when;
                    host->start(h);
                }
                if (viewer_started) {
                    const SessionStatus vs = viewer->snapshot();
                    if (vs.phase == "connecting" || vs.phase == "active" || vs.device_signature_verified) {
                        out.in = true;
                        break;
                    }
                    if (!vs.running) {
                        out.end = vs.error;
                        break;
                    }
                    if (Clock::now() > origin + 90s) {
                        out.end = "still trying after 90 s";
                        break;
                    }
                }
                std::this_thread::sleep_for(2ms);
            }
            out.seconds = seconds_between(origin, Clock::now());
            out.connections = player.connections();
            const std::vector<Clock::time_point> offered = player.new_offers();
            for (const auto& e : ended) {
                const auto next = std::find_if(offered.begin(), offered.end(), [&](auto o) { return o > e; });
                if (next != offered.end()) out.relisten.push_back(seconds_between(e, *next));
            }
        }
        // The viewer's tries, by the answers it sent: a try that the host
        // closed before its offer is not seen, so this is a lower bound,
        // but an attempt that the host's closing ended made all its tries
        // (four), and a refused connection is a try without an answer.
        const std::string refused = "Connect to LAN host failed (errno " + std::to_string(ECONNREFUSED) + ")";
        out.tries = std::max(offers.load(), 1) + (!out.in && out.end == refused && offers.load() > 0 ? 1 : 0);
        if (!out.in && out.end == kPeerClosedText) out.tries = std::max(out.tries, 4);
        viewer->stop();
        host->stop();
        intruder.stop();
        wait_ended(*viewer);
        wait_ended(*host);
        wait_for(intruder, [](const SessionStatus& s) { return !s.running; });
        // The engines go before their X server.
        host.reset();
        viewer.reset();
        return out;
    }
};

void print(const char* what, const std::string& text, int per_second, bool known, const Replayed& r) {
    std::string relisten;
    for (const double s : r.relisten) relisten += (relisten.empty() ? "" : ", ") + std::to_string(s).substr(0, 5);
    std::printf(
        "[ replayed ] %s: %s at %d/s, %s viewer: %s after %.2f s, %d tries%s%s; %d sessions for others, "
        "next offer after [%s] s (%s); %llu attacker connections\n",
        what, text.c_str(), per_second, known ? "known" : "first-time", r.in ? "in" : "kept out", r.seconds, r.tries,
        r.in ? "" : ", ", r.in ? "" : r.end.c_str(), r.host_sessions, relisten.c_str(), r.host_ends.c_str(),
        static_cast<unsigned long long>(r.connections));
}

// Each row: a strategy and the search's verdict for it (the pool search
// with its model of this viewer and host). A viewer that gets in does so
// within one try of the search's; one kept out makes at most the search's
// tries (the real one's attempt may end sooner: a transport of its own that
// failed while it waited ends its next try).
TEST_F(ReplayE2eTest, TheRealViewerAgreesWithTheSearch) {
    if (const char* text = std::getenv("OMBRIX_LAN_REPLAY_STRATEGY")) {
        const char* rate = std::getenv("OMBRIX_LAN_REPLAY_RATE");
        const bool known = std::getenv("OMBRIX_LAN_REPLAY_FIRST_TIME") == nullptr;
        const int per_second = rate ? std::atoi(rate) : 100;
        print("by hand", text, per_second, known, replay(text, per_second, known));
        return;
    }
    const struct Row {
        const char* name;
        const char* strategy;
        int per_second;
        bool known;
        bool in;  // the search's verdict
        int tries;
        bool every_run;
    } rows[] = {
        // A complete first-time viewer chosen before the viewer the host
        // knows, its transport verified, its request never answered: the
        // host reads its pool meanwhile, the known viewer's proof makes that
        // session give way and its next try is chosen.
        {"a first-time device left at the approval prompt", "prompt:-4+0.2x1;", 5, true, true, 2, true},
        // Fresh keys proving at once at 500 a second, the chosen one with a
        // transport that makes progress, the others held through its
        // set-up; the viewer the host knows starts 10 s after the first.
        {"fresh keys proving at once held through a set-up at 500/s", "prove+transport:-10+80x1;", 500, true, true, 2,
         true},
        {"fresh keys proving at once held through a set-up at 200/s", "prove+transport:-15+80x1;", 200, true, true, 2,
         false},
        // The search's worst for the viewer the host knows at 100, 200 and
        // 500 a second (seeds 7001, 9001, 11001 and 13001, 60 cases each).
        {"the search's worst at 100/s, known viewer", "prove+transport:-4+37.9x0.78;", 100, true, true, 2, false},
        {"the search's worst at 500/s, known viewer", "prove+transport:-4+37.9x0.78;", 500, true, true, 2, false},
        // A first-time viewer is not promised a way in: one at 500 a second.
        {"the search's worst at 500/s, first-time viewer", "prompt:-5.9+78.1x0.24;", 500, false, false, 4, false},
        {"fresh keys proving at once at 500/s, one chosen", "prove:-6+80x1;", 500, true, true, 2, false},
        {"fresh keys proving at once at 500/s, one chosen, a first-time viewer", "prove:-6+80x1;", 500, false, false, 4,
         false},
        // Bursts timed to the viewer's connection attempts by a client that
        // hears its discovery queries, at 2048 places (the search's
        // BurstsTimedToTheViewersAttemptsKeepNoKnownViewerOut): the pool and
        // a full queue 0.35 s before the first attempt and before each of
        // its system's resends, which kept the viewer out while it made one
        // attempt; and the same every second with a refill of the queue.
        {"a burst before each attempt of the system's at 2048 places",
         "idle:-0.35+0.01x1/1;idle:0.68+0.01x1/1;idle:1.715+0.01x1/1;idle:2.745+0.01x1/1;idle:3.775+0.01x1/"
         "1;idle:4.825+0.01x1/1;idle:6.93+0.01x1/1;idle:10.95+0.01x1/1;idle:19.15+0.01x1/1;",
         2177, true, true, 1, false},
        {"a burst and a refill every second at 2048 places", "idle:-0.3+80x0.944059/1;idle:-0.25+80x0.055941/1;", 2306,
         true, true, 1, false},
        {"no attack", "idle:0+1x0;", 1, true, true, 1, false},
    };
    const bool all = std::getenv("OMBRIX_LAN_REPLAY_ALL") != nullptr;
    for (const Row& row : rows) {
        if (!all && !row.every_run) continue;
        SCOPED_TRACE(row.name);
        const Replayed r = replay(row.strategy, row.per_second, row.known);
        print(row.name, row.strategy, row.per_second, row.known, r);
        EXPECT_EQ(r.in, row.in) << r.end;
        if (row.in) {
            EXPECT_LE(std::abs(r.tries - row.tries), 1) << r.tries << " tries";
        } else {
            EXPECT_LE(r.tries, row.tries) << r.end;
        }
        if (HasFatalFailure()) return;
    }
}

// By hand: the attacker alone, against a host in another process (see the
// top of this file).
TEST(ReplayFlood, PlaysAStrategyAgainstAPortByHand) {
    const char* port = std::getenv("OMBRIX_LAN_REPLAY_FLOOD_PORT");
    const char* text = std::getenv("OMBRIX_LAN_REPLAY_STRATEGY");
    if (port == nullptr || text == nullptr)
        GTEST_SKIP() << "OMBRIX_LAN_REPLAY_FLOOD_PORT and OMBRIX_LAN_REPLAY_STRATEGY";
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    const char* rate = std::getenv("OMBRIX_LAN_REPLAY_RATE");
    const char* seconds = std::getenv("OMBRIX_LAN_REPLAY_FLOOD_SECONDS");
    const Strategy strategy = strategy_of(text);
    const Clock::time_point origin = origin_of(strategy);
    std::uint64_t connections = 0;
    {
        StrategyPlayer player(static_cast<std::uint16_t>(std::atoi(port)), strategy, rate ? std::atoi(rate) : 100,
                              origin, [] { return false; });
        std::this_thread::sleep_for(std::chrono::seconds(seconds ? std::atoi(seconds) : 60));
        connections = player.connections();
    }
    std::printf("[ flooded  ] %s: %llu connections\n", text, static_cast<unsigned long long>(connections));
}

}  // namespace
