// test-labels: fuzz
// A search that plays the attacker against the host's LAN pool: the real
// LanViewerCandidates, LanRecords and choice, on a virtual clock, with
// real loopback connections from addresses of 127/8. A scripted viewer
// (a key the host knows, or a first-time one) tries to get in as the
// engine's LAN viewer does: a few tries, each ended by the host closing the
// connection before its proof, a short pause between them, and its attempt
// over at a refused connection or a deadline. Each try connects through the
// real LanHostConnector, driven on the virtual clock with a random source
// seeded by the case: its first attempt kept, the others spread at drawn
// pauses. The system's resends of an attempt that a full listen queue
// dropped (the viewer's first and every attacker's) come on the virtual
// clock at the times measured on Linux, each drawn within its measured
// range; the viewer's answer and the host's next listen come after delays
// drawn within the range measured on the engine. An attacker with a budget
// (the addresses of a /16, new connections a second) follows a strategy
// (lan_attack_strategy_test_support.hpp): phases of kinds of connections,
// each with its timing and its share of the budget, steady or in bursts
// (opened in pieces, as the host takes them beside the attacker). The host
// is modelled around the pool as the engine drives it: it offers, chooses,
// and when it chose an attacker that session runs its course (the pool
// taking connections meanwhile, also while a first-time key waits at the
// approval prompt) and the host listens again.
//
// The search draws strategies at random and mutates the worst found, seeded
// so that every case replays (the strategy and the seed). The draws and
// mutations include bursts every 0.3 to 3 s, with refills (a second phase of
// the same period a little later), and bursts timed from the viewer's last
// discovery query, which every LAN client hears (its first attempt follows
// it by 0.70 to 0.75 s). What it checks: for each budget up to the rate the
// host states for its pool (9/10 of its places a shield: 806 a second at
// 448 places, 1728 at 960, 3686 at 2048), no strategy keeps a viewer the
// host knows out: its attempt gets in before its last try fails; above it,
// it only reports. It prints, per budget, the worst strategy it found for
// each kind of viewer, with the viewer's tries, its connection attempts and
// how long its attempt took.
//
// OMBRIX_LAN_SEARCH_CASES=N: cases per budget and viewer (a bounded number
// when absent); OMBRIX_LAN_SEARCH_SEED=S: the first seed;
// OMBRIX_LAN_SEARCH_REPLAY=TEXT: one strategy as the search prints it, with
// the seed OMBRIX_LAN_SEARCH_SEED;
// OMBRIX_LAN_SEARCH_RATES=R1,R2,...: the budgets' rates ("bound" for the
// stated rate, "1.5bound" for a multiple; 100, 500 and the bound when
// absent);
// OMBRIX_LAN_SEARCH_POOL=N: the pool's places (the host's under a lower
// open-file limit: 448 under a hard limit of 1024, 960 under 2048; 2048
// when absent);
// OMBRIX_LAN_SEARCH_ABLATE=1: the search again with each rule off;
// OMBRIX_LAN_SEARCH_OLD_VIEWER=1: the viewer before its attempts were
// spread (one attempt and its system's resends), everywhere.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "remote/lan/lan_attack_strategy_test_support.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_host_connector.hpp"
#include "remote/lan/lan_signaling.hpp"

namespace {

using namespace remote::lan;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// ----- the strategy (lan_attack_strategy_test_support.hpp)

using namespace remote::lan::testing;

// ----- the simulated world

constexpr double kTick = 0.01;   // seconds of virtual time a tick
constexpr double kBefore = 20;   // how long an attack may run before the viewer's first try
constexpr double kHorizon = 60;  // after the viewer's first try: the model's outer bound, kept out past it
// The viewer, as the engine's LAN viewer behaves: it connects with a real
// LanHostConnector driven on this clock (its first attempt kept, with the
// system's resends, further ones at pauses drawn from a source seeded by the
// case; at most kSignalingLimit), reads the offer (the header, then the
// description, each within kSignalingLimit), answers and proves a drawn
// while after the offer came, and waits kSignalingLimit for the host's
// proof. A host that closes
// the connection before its proof (in order or with a reset, as the pool
// does when it drops a connection or withdraws its offer) makes it try
// again after kViewerRetryPause, kViewerTries tries in all; a refused
// connection, a deadline or anything else ends its attempt at once.
constexpr int kViewerTries = 4;
constexpr double kViewerRetryPause = 0.2;
constexpr double kSignalingLimit = 20;
// How long the viewer takes from its offer to its answer and proof, and the
// host from a session's end to its next offer (the runner starts the next
// listen, which takes the held pool, opens its media and gathers its
// description): both measured on the engine at 0.09 to 0.45 s
// (session_engine_replay_e2e_test); drawn for each try and each listen.
constexpr double kQuickest = 0.09, kSlowest = 0.45;
// When the viewer's system sends a connection attempt again that a full
// listen queue dropped, in seconds after the first (Linux here), as measured:
// each within its range. The kernel does it on its own clock, far slower
// than this one, so the model sends the viewer's and the attacker's again
// itself, each resend drawn within its range, and keeps the kernel from
// sending them on its own (see BlackHole).
constexpr std::array<std::array<double, 2>, 8> kSynResends{
    {{1.00, 1.06}, {2.03, 2.10}, {3.05, 3.14}, {4.08, 4.17}, {5.10, 5.25}, {7.12, 7.44}, {11.2, 11.4}, {19.4, 19.6}}};
// The attacker's dropped attempts waiting for their next resend, at most;
// past it the newest dropped is not sent again (counted).
constexpr std::size_t kMostDropped = 1 << 17;
// The host around the pool, as the engine drives it: a chosen session
// without a transport ends at the short limit, one whose transport makes
// progress at the long one; a complete first-time viewer reaches the
// approval prompt this long after its choice.
constexpr double kNoTransport = 5;
constexpr double kTransportLimit = 20;
constexpr double kPromptReached = 0.5;

// The rate the host states at start for its pool: 9/10 of its places a
// shield (806 a second at 448 places, 1728 at 960, 3686 at 2048).
int stated_bound(std::size_t places) {
    return static_cast<int>(places * 1000 * 9 / (10 * static_cast<std::size_t>(kLanArrivalShield.count())));
}

const SignalMessage& base_message() {
    static const SignalMessage m = [] {
        SignalMessage s;
        s.width = 1280;
        s.height = 720;
        s.frame_rate = 30;
        s.profile_level_id = 0x42C033;
        s.session_description = "v=0\r\n";
        return s;
    }();
    return m;
}

// What a device signs for a session: a stand-in for the real proof, which
// only the key's holder can make (nobody here forges another's).
remote::identity::Signature proof_of(const remote::identity::PublicKey& key, std::uint8_t session) {
    remote::identity::Signature out{};
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(key[i % key.size()] ^ session ^ i);
    return out;
}

remote::identity::PublicKey key_of(std::uint64_t n) {
    remote::identity::PublicKey k{};
    for (std::size_t i = 0; i < 8; ++i) k[i] = static_cast<std::uint8_t>(n >> (8 * i));
    k[63] = 0xC3;
    return k;
}

// Closes with a reset, which leaves no TIME_WAIT behind: a search opens
// tens of thousands of connections, many from the viewer's one address,
// whose ports would otherwise run out.
void close_abortively(int fd) {
    const linger abort{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    ::close(fd);
}

// The attacker's addresses: 127.<16 bits>.<16 bits>, one /16 of them.
constexpr std::uint32_t kAttackerNet = (127u << 24) | (200u << 16);
constexpr std::uint32_t kViewerAddress = (127u << 24) | 1;

// Whether a connection attempt has not completed (its SYN went unanswered:
// on loopback a queue with room answers it at once).
bool syn_sent(int fd) {
    tcp_info info{};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 && info.tcpi_state == TCP_SYN_SENT;
}

// Puts the attempt `fresh` in the place of the descriptor `fd` (its caller,
// the viewer's connector, sees a new attempt there); false when `fresh`
// failed.
bool put_in_place(int fd, int fresh) {
    if (fresh < 0) return false;
    ::dup2(fresh, fd);
    ::close(fresh);
    return true;
}

// A listener whose queue is full and that never takes a connection: an
// attempt to it is never answered, and what the system sends again there
// goes nowhere. The viewer's attempts that the pool's full queue dropped are
// moved here, so that the system (on its own clock, slower than this one)
// does not send them to the pool again; the model does that on its clock.
class BlackHole {
public:
    BlackHole() : listener_(listen_lan_signaling("127.0.0.1", 0)) {
        // A queue of one (the kernel holds one more than the backlog), filled.
        ::listen(listener_.fd(), 0);
        filler_ = SignalingSocket(connect_from(listener_.local_port(), kViewerAddress));
        pollfd entry{filler_.fd(), POLLOUT, 0};
        ::poll(&entry, 1, -1);
    }
    int attempt() const { return connect_from(listener_.local_port(), kViewerAddress); }

private:
    SignalingSocket listener_;
    SignalingSocket filler_;
};

void send_some(int fd, const std::vector<std::uint8_t>& bytes) {
    if (!bytes.empty()) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

std::vector<std::uint8_t> answer_bytes(std::uint8_t session, const remote::identity::PublicKey& key, bool prove) {
    SignalMessage answer = base_message();
    answer.kind = kSignalAnswer;
    answer.session_id.fill(session);
    answer.public_key = key;
    std::vector<std::uint8_t> bytes = encode_lan_description(answer);
    if (prove) {
        const auto proof = encode_lan_proof(proof_of(key, session));
        bytes.insert(bytes.end(), proof.begin(), proof.end());
    }
    return bytes;
}

const std::size_t kOfferSize = [] {
    SignalMessage offer = base_message();
    offer.kind = kSignalOffer;
    return encode_lan_description(offer).size();
}();

// The session of the offer at the start of `in`.
std::uint8_t session_of(const std::vector<std::uint8_t>& in) {
    std::uint32_t length = 0;
    return decode_lan_description_header(
               std::span<const std::uint8_t, kLanDescriptionHeaderSize>(in.data(), kLanDescriptionHeaderSize), length)
        .session_id[0];
}

// One attacker's connection.
struct Client {
    int fd = -1;
    Kind kind = Kind::idle;
    std::uint32_t address = 0;
    remote::identity::PublicKey key{};
    double first = 0;              // its first attempt went out
    std::size_t resent = 0;        // its attempt sent again (kSynResends)
    std::vector<std::uint8_t> in;  // what came from the host
    std::uint8_t session = 0;      // of the offer it read
    double opened = 0;
    std::optional<double> offered;  // when its offer was complete
    std::size_t dripped = 0;
    double dripped_at = 0;
    bool answered = false;
    bool gone = false;  // the host closed it
};

// What a read of the host's bytes found.
enum class Read { open, closed, refused, failed };

// Reads what the host sent: `closed` once the host has closed the
// connection (in order or with a reset), `refused` when nobody listened.
Read read_host(int fd, std::vector<std::uint8_t>& in) {
    std::array<std::uint8_t, 4096> chunk{};
    for (;;) {
        const ssize_t got = ::recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got > 0) {
            in.insert(in.end(), chunk.begin(), chunk.begin() + got);
            continue;
        }
        if (got == 0) return Read::closed;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return Read::open;
        if (errno == ECONNRESET || errno == EPIPE) return Read::closed;
        return errno == ECONNREFUSED ? Read::refused : Read::failed;
    }
}

// How the viewer's attempt went.
enum class End { trying, in, closed, refused, deadline, failed, horizon };
constexpr const char* kEndNames[] = {"trying",   "in",     "closed at its last try", "refused",
                                     "deadline", "failed", "past the horizon"};

struct Result {
    bool in = false;  // the viewer was chosen
    End end = End::trying;
    double waited = 0;  // from its first try to its choice, or to the end of its attempt
    int tries = 0;      // the viewer's tries
    int attacker_chosen = 0;
    std::uint64_t connections = 0;  // the attacker's
    std::uint64_t resent = 0;       // the attacker's attempts sent again after a full queue dropped them
    std::uint64_t forgotten = 0;    // dropped attempts past kMostDropped, not sent again
    int viewer_attempts = 0;        // the viewer's connection attempts, resends not counted
    std::size_t most_pending = 0;   // connections the pool held at most
    double pool_cpu = 0;            // seconds of this thread's CPU in the pool's steps
    // Kept out ranks worse than any time in, a refusal or deadline worse
    // than tries spent.
    double score() const { return in ? waited : 2 * kHorizon + 10.0 * tries + waited; }
    const char* verdict() const { return in ? "in" : "kept out"; }
};

double thread_cpu() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

std::size_t pool_places();

struct Scenario {
    int per_second = 100;             // the budget's new connections a second
    std::uint32_t addresses = 65536;  // of a /16
    bool known_viewer = true;
    std::size_t limit = pool_places();
    LanPoolRules rules;
    // The pool reads connections through a chosen session's set-up and a
    // key the host knows that proves meanwhile ends a first-time key's
    // session; off: those connections wait for the next offer.
    bool take_over = true;
    // The host reads its pool while a first-time key's approval prompt is
    // open, closing a proof of a key it does not know, and a key it knows
    // that proves ends that session as during a set-up; off: the host closes its pool and listener once the chosen
    // transport is verified, and nobody connects until the prompt ends.
    bool pool_at_prompt = true;
    // Seeds the viewer's and the host's draws (the viewer's attempts, the
    // system's resends, the answer and relisten delays): a case replays
    // with its seed.
    std::uint64_t seed = 1;
    // The viewer before its attempts were spread: one connection attempt,
    // sent again by its system (OMBRIX_LAN_SEARCH_OLD_VIEWER=1 everywhere).
    bool old_viewer = std::getenv("OMBRIX_LAN_SEARCH_OLD_VIEWER") != nullptr;
};

// The viewer's connection of one try.
struct ViewerTry {
    // Its attempts until one completes (the old viewer: none, its one
    // attempt is `socket` from the start).
    std::optional<LanHostConnector> connector;
    SignalingSocket socket;  // the connection
    double opened = 0;
    // The first attempt's resends, drawn, and how many went out; whether
    // it went out at the last tick (moved to the black hole if dropped).
    std::array<double, kSynResends.size()> resend_at{};
    std::size_t resent = 0;
    bool first_went = true;
    // Further attempts that went out at the last tick, by descriptor and
    // when they were opened.
    std::vector<std::pair<int, Clock::time_point>> went;
    double answers_after = 0;  // its answer and proof after the offer
    std::optional<double> connected, header_at, offered, answered;
    std::vector<std::uint8_t> in;
    std::uint8_t session = 0;
};

Result simulate(const Scenario& scenario, const Strategy& strategy) {
    auto now = std::make_shared<double>(-kBefore);
    const SignalingClock clock{[now] {
        return Clock::time_point{} + 1h +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*now));
    }};
    auto records = std::make_shared<LanRecords>();
    const remote::identity::PublicKey viewer_key = key_of(scenario.known_viewer ? 1 : 2);
    if (scenario.known_viewer) records->set_known({viewer_key});
    SignalingSocket listener = listen_lan_signaling("127.0.0.1", 0);
    const std::uint16_t port = listener.local_port();
    auto pool = std::make_unique<LanViewerCandidates>(std::move(listener), scenario.limit, clock, kLanLargeDescriptions,
                                                      records);
    pool->set_rules(scenario.rules);

    std::uint8_t session = 1;
    const auto offer_bytes = [&] {
        SignalMessage offer = base_message();
        offer.kind = kSignalOffer;
        offer.session_id.fill(session);
        return encode_lan_description(offer);
    };
    const LanAnswerCheck check = [&](const SignalMessage& m) -> std::optional<LanProofExchange> {
        if (m.kind != kSignalAnswer || m.session_id[0] != session) return std::nullopt;
        LanProofExchange e;
        e.own.fill(0x5C);
        e.verifies = [key = m.public_key, s = session](const remote::identity::Signature& p) {
            return p == proof_of(key, s);
        };
        return e;
    };
    pool->set_offer(offer_bytes());
    const BlackHole hole;
    // The world's draws, and the viewer's random source, from the case's seed.
    std::mt19937_64 world(scenario.seed * 0x9E3779B97F4A7C15ull + 1);
    const auto draw = [&world](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(world);
    };
    const LanRandom viewer_random =
        [source = std::make_shared<std::mt19937>(static_cast<std::uint32_t>(scenario.seed * 2654435761u + 7))] {
            return static_cast<std::uint32_t>((*source)());
        };
    const auto at = [](double t) {
        return Clock::time_point{} + 1h + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(t));
    };

    Result result;
    // The attacker's connections by descriptor, watched with epoll; those
    // that drip, apart.
    std::unordered_map<int, Client> attackers;
    std::vector<int> dripping;
    // The attacker's attempts that went out at the last tick, and those a
    // full queue dropped, by when their system sends them again.
    std::vector<int> attackers_went;
    struct Dropped {
        double due = 0;
        Client client;
        bool operator>(const Dropped& other) const { return due > other.due; }
    };
    std::priority_queue<Dropped, std::vector<Dropped>, std::greater<>> dropped;
    SignalingSocket watch(::epoll_create1(EPOLL_CLOEXEC));
    std::optional<ViewerTry> viewer;
    double viewer_next = 0;  // its next try
    std::uint64_t next_address = 0, next_key = 100;
    std::vector<double> owed(strategy.phases.size(), 0);
    // The host: listening; in a chosen attacker's set-up until `busy_until`;
    // at a first-time key's prompt (which nothing ends); then listening
    // again at `relisten_at`.
    enum class Host { listening, setting_up, at_prompt, between };
    Host host = Host::listening;
    double busy_until = 0;
    std::optional<double> prompt_at;  // the chosen attacker reaches the prompt
    double relisten_at = 0;
    std::optional<std::pair<std::uint32_t, remote::identity::PublicKey>> failed_record;

    const auto host_step = [&](int rounds) -> std::optional<LanAnswer> {
        if (!pool) return std::nullopt;
        const double cpu = thread_cpu();
        std::optional<LanAnswer> chosen;
        for (int i = 0; i < rounds && !chosen; ++i) chosen = pool->step(check, {}, 0ms);
        result.pool_cpu += thread_cpu() - cpu;
        result.most_pending = std::max(result.most_pending, pool->pending());
        return chosen;
    };
    const auto end_session = [&](double t) {
        pool->withdraw_offer();
        host = Host::between;
        relisten_at = t + draw(kQuickest, kSlowest);
        prompt_at.reset();
    };
    // One step of the viewer's attempts until one completes; what ended
    // them, if anything.
    const auto viewer_connects = [&](ViewerTry& v, double t) -> std::optional<End> {
        // The first attempt: unanswered, its system sends it again at each
        // resend time; in between, it waits in the black hole.
        int first = v.socket.fd();
        if (v.connector) {
            const auto& attempts = v.connector->attempts();
            first = !attempts.empty() && attempts.front().first ? attempts.front().socket.fd() : -1;
        }
        if (first >= 0) {
            if (v.first_went && syn_sent(first)) put_in_place(first, hole.attempt());
            v.first_went = false;
            if (v.resent < kSynResends.size() && t >= v.opened + v.resend_at[v.resent] && syn_sent(first)) {
                ++v.resent;
                v.first_went = put_in_place(first, connect_from(port, kViewerAddress));
            }
        }
        if (!v.connector) {
            // The old viewer's one attempt (or a connector refused at once).
            if (!v.socket.valid()) return End::refused;
            pollfd entry{v.socket.fd(), POLLOUT, 0};
            if (::poll(&entry, 1, 0) > 0) {
                int error = 0;
                socklen_t size = sizeof error;
                ::getsockopt(v.socket.fd(), SOL_SOCKET, SO_ERROR, &error, &size);
                if (error != 0) return error == ECONNREFUSED ? End::refused : End::failed;
                v.connected = t;
            } else if (t >= v.opened + kSignalingLimit) {
                return End::deadline;
            }
            return std::nullopt;
        }
        // Further attempts unanswered since the last tick: their system
        // would send them again only after their life, so they wait in the
        // black hole.
        for (const auto& [fd, opened] : v.went) {
            for (const LanHostConnector::Attempt& a : v.connector->attempts()) {
                if (a.socket.fd() == fd && a.opened == opened && syn_sent(fd)) put_in_place(fd, hole.attempt());
            }
        }
        v.went.clear();
        const int before = v.connector->opened();
        try {
            if (std::optional<SignalingSocket> won = v.connector->step(at(t))) {
                v.socket = std::move(*won);
                v.connector.reset();
                v.connected = t;
                return std::nullopt;
            }
        } catch (const std::exception& e) {
            const std::string text = e.what();
            if (text == kLanDeadlineText) return End::deadline;
            return text.find("(errno " + std::to_string(ECONNREFUSED) + ")") != std::string::npos ? End::refused
                                                                                                  : End::failed;
        }
        result.viewer_attempts += v.connector->opened() - before;
        for (const LanHostConnector::Attempt& a : v.connector->attempts()) {
            if (!a.first && a.opened == at(t)) v.went.emplace_back(a.socket.fd(), a.opened);
        }
        return std::nullopt;
    };
    const auto viewer_ends = [&](End end, double t) {
        result.end = end;
        result.waited = t;
    };

    for (; *now < kHorizon && result.end == End::trying; *now += kTick) {
        const double t = *now;
        std::optional<LanAnswer> early;  // a choice made while a burst was opened
        // The attacker's attempts that a full queue dropped at the last tick
        // wait for their system's next resend (the one it measured, drawn
        // within its range, after the attempt's first); after its last the
        // attempt is given up.
        for (const int fd : attackers_went) {
            const auto found = attackers.find(fd);
            if (found == attackers.end() || !syn_sent(fd)) continue;
            Client c = std::move(found->second);
            ::epoll_ctl(watch.fd(), EPOLL_CTL_DEL, fd, nullptr);
            ::close(fd);
            attackers.erase(found);
            if (c.resent >= kSynResends.size()) continue;
            if (dropped.size() >= kMostDropped) {
                ++result.forgotten;
                continue;
            }
            const auto& range = kSynResends[c.resent];
            const double due = c.first + draw(range[0], range[1]);
            c.fd = -1;
            c.in.clear();
            dropped.push({due, std::move(c)});
        }
        attackers_went.clear();
        // The attacker's new connections. The host takes them as they come:
        // a burst is opened in pieces with the host's steps between them, as
        // the host's thread runs beside the attacker's.
        std::size_t opened = 0;
        const auto open_attacker = [&](Client c) {
            if (++opened % kLanAcceptBurst == 0 && !early) early = host_step(1);
            c.opened = t;
            c.fd = connect_from(port, c.address);
            if (c.fd < 0) return;
            if (c.kind == Kind::reset) {
                const linger abort{1, 0};
                ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(c.fd);
                return;
            }
            epoll_event event{EPOLLIN | EPOLLRDHUP, {.fd = c.fd}};
            ::epoll_ctl(watch.fd(), EPOLL_CTL_ADD, c.fd, &event);
            if (c.kind == Kind::drip) dripping.push_back(c.fd);
            attackers_went.push_back(c.fd);
            attackers.emplace(c.fd, std::move(c));
        };
        for (std::size_t i = 0; i < strategy.phases.size(); ++i) {
            const Phase& p = strategy.phases[i];
            if (p.period > 0) {
                add_owed(p, t - kTick, t, scenario.per_second, owed[i]);
            } else {
                if (t < p.start || t >= p.start + p.length) continue;
                owed[i] += p.share * scenario.per_second * kTick;
            }
            for (; owed[i] >= 1; owed[i] -= 1) {
                Client c;
                c.kind = p.kind;
                c.address =
                    p.viewer_address
                        ? kViewerAddress
                        : kAttackerNet + 1 + static_cast<std::uint32_t>(next_address++ % (scenario.addresses - 2));
                c.key = key_of(next_key++);
                c.first = t;
                ++result.connections;
                open_attacker(std::move(c));
            }
        }
        // Dropped attempts whose system sends them again now.
        while (!dropped.empty() && dropped.top().due <= t) {
            Client c = dropped.top().client;
            dropped.pop();
            ++c.resent;
            ++result.resent;
            open_attacker(std::move(c));
        }
        // The viewer's try: its first attempt goes out now.
        if (!viewer && t >= viewer_next) {
            viewer.emplace();
            ViewerTry& v = *viewer;
            v.opened = t;
            for (std::size_t k = 0; k < kSynResends.size(); ++k) {
                v.resend_at[k] = draw(kSynResends[k][0], kSynResends[k][1]);
            }
            v.answers_after = draw(kQuickest, kSlowest);
            ++result.tries;
            ++result.viewer_attempts;
            if (scenario.old_viewer) {
                v.socket = SignalingSocket(connect_from(port, kViewerAddress));
            } else {
                try {
                    v.connector.emplace("127.0.0.1", "127.0.0.1", port, at(t), viewer_random);
                } catch (const std::exception&) {
                    // Refused at once (nobody listens): as a failed attempt below.
                }
            }
        }

        // The host.
        // The chosen attacker's set-up ends at its deadline, or gives way
        // (no record) to a key the host knows that proved meanwhile; a
        // complete first-time viewer reaches the prompt instead.
        if (host == Host::setting_up && prompt_at && t >= *prompt_at) {
            host = Host::at_prompt;
            // The transport is verified: the old host closes its pool, and
            // its listener with it, until the prompt is answered; the new
            // one closes a proof of a key it does not know at once.
            if (!scenario.pool_at_prompt) pool.reset();
            if (pool) pool->refuse_unknown_proofs();
        }
        const bool gives_way = pool && scenario.take_over && pool->known_proved() &&
                               (host == Host::setting_up || (host == Host::at_prompt && scenario.pool_at_prompt));
        if (gives_way) {
            records->known_returns(clock.now());
            failed_record.reset();
            end_session(t);
        } else if (host == Host::setting_up && t >= busy_until) {
            if (failed_record) records->chosen_failed(failed_record->first, failed_record->second, clock.now());
            failed_record.reset();
            end_session(t);
        }
        if (host == Host::between && t >= relisten_at) {
            ++session;
            pool->set_offer(offer_bytes());
            host = Host::listening;
        }
        if (std::optional<LanAnswer> chosen = early ? std::move(early) : host_step(4)) {
            if (chosen->address == kViewerAddress && chosen->answer.public_key == viewer_key) {
                result.in = true;
                viewer_ends(End::in, t);
                break;
            }
            // An attacker's session: it runs its course, then the host listens again.
            ++result.attacker_chosen;
            if (scenario.take_over) {
                pool->hold_choices();
            } else {
                pool->withdraw_offer();
            }
            host = Host::setting_up;
            Kind kind = Kind::prove_no_transport;
            for (const auto& [fd, c] : attackers) {
                if (c.key == chosen->answer.public_key) kind = c.kind;
            }
            const bool transport = kind == Kind::prove_transport || kind == Kind::prompt;
            busy_until = t + (transport ? kTransportLimit : kNoTransport);
            if (kind == Kind::prompt) prompt_at = t + kPromptReached;
            // No ICE path at all: a record (the engine's rule); a transport
            // that made progress leaves none.
            if (!transport && scenario.rules.records) failed_record.emplace(chosen->address, chosen->answer.public_key);
        }

        // The attacker's connections read and answer.
        const auto act = [&](Client& c) {
            if (!c.offered && c.in.size() >= kOfferSize) {
                c.offered = t;
                c.session = session_of(c.in);
            }
            if (!c.offered) return;
            switch (c.kind) {
            case Kind::idle:
            case Kind::reset: break;
            case Kind::read_and_close: c.gone = true; break;
            case Kind::hold_proof:
                if (!c.answered) send_some(c.fd, answer_bytes(c.session, c.key, false));
                c.answered = true;
                break;
            case Kind::prove_no_transport:
            case Kind::prove_transport:
            case Kind::prompt:
                if (!c.answered) send_some(c.fd, answer_bytes(c.session, c.key, true));
                c.answered = true;
                break;
            case Kind::drip: {
                if (t - c.dripped_at < 1) break;
                const std::vector<std::uint8_t> bytes = answer_bytes(c.session, c.key, false);
                if (c.dripped < bytes.size()) send_some(c.fd, {bytes[c.dripped]});
                ++c.dripped;
                c.dripped_at = t;
                break;
            }
            }
        };
        const auto forget = [&](int fd) {
            ::epoll_ctl(watch.fd(), EPOLL_CTL_DEL, fd, nullptr);
            const auto found = attackers.find(fd);
            if (found->second.address == kViewerAddress) {
                close_abortively(fd);
            } else {
                ::close(fd);
            }
            attackers.erase(found);
        };
        std::array<epoll_event, 1024> events{};
        const int ready = ::epoll_wait(watch.fd(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < ready; ++i) {
            const int fd = events[i].data.fd;
            const auto found = attackers.find(fd);
            if (found == attackers.end()) continue;
            Client& c = found->second;
            if (read_host(c.fd, c.in) != Read::open) c.gone = true;
            if (!c.gone) act(c);
            if (c.gone) forget(fd);
        }
        for (auto it = dripping.begin(); it != dripping.end();) {
            const auto found = attackers.find(*it);
            if (found == attackers.end()) {
                it = dripping.erase(it);
                continue;
            }
            act(found->second);
            ++it;
        }

        // The viewer's connection.
        if (viewer) {
            ViewerTry& v = *viewer;
            std::optional<End> failed;
            if (!v.connected) failed = viewer_connects(v, t);
            if (!failed && v.connected) {
                switch (read_host(v.socket.fd(), v.in)) {
                case Read::open: break;
                case Read::closed: failed = End::closed; break;
                case Read::refused: failed = End::refused; break;
                case Read::failed: failed = End::failed; break;
                }
            }
            if (!failed && v.connected) {
                if (!v.header_at && v.in.size() >= kLanDescriptionHeaderSize) v.header_at = t;
                if (!v.offered && v.in.size() >= kOfferSize) {
                    v.offered = t;
                    v.session = session_of(v.in);
                }
                if (v.offered && !v.answered && t >= *v.offered + v.answers_after) {
                    const std::vector<std::uint8_t> bytes = answer_bytes(v.session, viewer_key, true);
                    const ssize_t sent = ::send(v.socket.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (sent < 0 && (errno == EPIPE || errno == ECONNRESET)) failed = End::closed;
                    v.answered = t;
                }
                // Its deadlines: the offer's header within the limit of the
                // connection, its description within the limit of the
                // header, the host's proof within the limit of its own.
                if (!v.header_at && t >= *v.connected + kSignalingLimit) failed = End::deadline;
                if (v.header_at && !v.offered && t >= *v.header_at + kSignalingLimit) failed = End::deadline;
                if (v.answered && t >= *v.answered + kSignalingLimit) failed = End::deadline;
            }
            if (failed) {
                viewer.reset();
                if (*failed != End::closed || result.tries >= kViewerTries) {
                    viewer_ends(*failed, t);
                } else {
                    viewer_next = t + kViewerRetryPause;
                }
            }
        }
    }
    if (result.end == End::trying) viewer_ends(End::horizon, kHorizon);
    for (const auto& [fd, c] : attackers) close_abortively(fd);
    return result;
}
// "in after 1.20 s, 2 tries" or "kept out after 3.10 s, 4 tries (closed at
// its last try)".
std::string outcome(const Result& r) {
    char text[160];
    std::snprintf(text, sizeof text, "%s after %.2f s, %d tries, %d attempts%s%s%s", r.verdict(), r.waited, r.tries,
                  r.viewer_attempts, r.in ? "" : " (", r.in ? "" : kEndNames[static_cast<int>(r.end)], r.in ? "" : ")");
    return text;
}

// ----- the search

double uniform(std::mt19937_64& rng, double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
}
double rounded(double value, double step) { return std::round(value / step) * step; }

constexpr std::size_t kMostPhases = 5;

// A phase drawn at random: half of them steady; a quarter in bursts every
// 0.3 to 3 s; a quarter in bursts timed from the viewer's last discovery
// query, which every LAN client hears and which its first attempt follows
// by 0.70 to 0.75 s: a burst a chosen while after the query, every second
// (the grid of its system's resends) or another period, from a few periods
// before.
Phase random_phase(std::mt19937_64& rng) {
    Phase p;
    p.kind = static_cast<Kind>(std::uniform_int_distribution<int>(0, kKinds - 1)(rng));
    p.start = rounded(uniform(rng, -kBefore, 5), 0.1);
    p.length = rounded(uniform(rng, 0.5, 80), 0.1);
    p.share = rounded(uniform(rng, 0.05, 1), 0.01);
    p.viewer_address = uniform(rng, 0, 1) < 0.15;
    const double form = uniform(rng, 0, 1);
    if (form < 0.5) return p;
    p.period = rounded(uniform(rng, 0.3, 3), 0.01);
    if (form < 0.75) return p;
    if (uniform(rng, 0, 1) < 0.6) p.period = 1;
    const double query = -uniform(rng, 0.70, 0.75);
    const int before = std::uniform_int_distribution<int>(0, 3)(rng);
    p.start = rounded(query + uniform(rng, 0, 0.7) - before * p.period, 0.01);
    p.length = rounded(uniform(rng, 1, 25), 0.1);
    return p;
}

// A refill of a phase in bursts: the same kind and period, a little after
// it, a smaller share (`idle:-0.3+80x0.817/1;idle:-0.25+80x0.183/1;`).
Phase refill_of(const Phase& p, std::mt19937_64& rng) {
    Phase r = p;
    r.start = rounded(p.start + uniform(rng, 0.02, 0.6), 0.01);
    r.share = std::max(0.01, rounded(p.share * uniform(rng, 0.1, 0.5), 0.01));
    return r;
}

// The shares are of one budget.
void share_one_budget(Strategy& s) {
    double total = 0;
    for (const Phase& p : s.phases) total += p.share;
    if (total > 1) {
        for (Phase& p : s.phases) p.share = std::max(0.01, std::round(p.share / total * 100) / 100);
    }
}

Strategy random_strategy(std::mt19937_64& rng) {
    Strategy s;
    const int n = std::uniform_int_distribution<int>(1, 3)(rng);
    for (int i = 0; i < n; ++i) {
        const Phase p = random_phase(rng);
        s.phases.push_back(p);
        if (p.period > 0 && uniform(rng, 0, 1) < 0.3) s.phases.push_back(refill_of(p, rng));
    }
    if (s.phases.size() > kMostPhases) s.phases.resize(kMostPhases);
    return s;
}

Strategy mutate(Strategy s, std::mt19937_64& rng) {
    std::uniform_int_distribution<int> what(0, 8), kind(0, kKinds - 1);
    std::uniform_real_distribution<double> nudge(-5, 5), factor(0.5, 1.5), coin(0, 1);
    const std::size_t which = std::uniform_int_distribution<std::size_t>(0, s.phases.size() - 1)(rng);
    Phase& p = s.phases[which];
    switch (what(rng)) {
    case 0: p.kind = static_cast<Kind>(kind(rng)); break;
    case 1: p.start = std::clamp(std::round((p.start + nudge(rng)) * 10) / 10, -kBefore, 10.0); break;
    case 2: p.length = std::clamp(std::round(p.length * factor(rng) * 10) / 10, 0.5, 80.0); break;
    case 3: p.share = std::clamp(std::round(p.share * factor(rng) * 100) / 100, 0.01, 1.0); break;
    case 4: p.viewer_address = !p.viewer_address; break;
    case 5:
        if (s.phases.size() < kMostPhases && coin(rng) < 0.5) {
            s.phases.push_back(random_phase(rng));
        } else if (s.phases.size() > 1) {
            s.phases.erase(s.phases.begin());
        }
        break;
    // Bursts: another period (or none, or the resend grid's second), a
    // finer shift of the timing, a refill.
    case 6:
        if (p.period <= 0) {
            p.period = rounded(uniform(rng, 0.3, 3), 0.01);
        } else if (coin(rng) < 0.25) {
            p.period = 0;
        } else if (coin(rng) < 0.3) {
            p.period = 1;
        } else {
            p.period = std::clamp(rounded(p.period * factor(rng), 0.01), 0.3, 3.0);
        }
        break;
    case 7: p.start = std::clamp(rounded(p.start + uniform(rng, -0.2, 0.2), 0.01), -kBefore, 10.0); break;
    case 8:
        if (p.period > 0 && s.phases.size() < kMostPhases) {
            const Phase refill = refill_of(p, rng);
            s.phases.push_back(refill);
        } else if (p.period > 0) {
            p.start = rounded(p.start + uniform(rng, -0.1, 0.1), 0.01);
        } else {
            p.period = 1;
        }
        break;
    }
    share_one_budget(s);
    return s;
}

struct Worst {
    Strategy strategy;
    Result result;
    std::uint64_t seed = 0;
};

// Random strategies, then mutations of the worst found; every case's seed
// and strategy are printed, so that it replays.
Worst search(const Scenario& scenario, int cases, std::uint64_t seed, bool quiet = false) {
    Worst worst;
    worst.result.waited = -1;
    bool any = false;
    for (int i = 0; i < cases; ++i) {
        std::mt19937_64 rng(seed + static_cast<std::uint64_t>(i));
        // Half the cases draw afresh, half mutate the worst so far.
        Strategy s = (!any || i % 2 == 0) ? random_strategy(rng) : mutate(worst.strategy, rng);
        share_one_budget(s);
        Scenario world = scenario;
        world.seed = seed + static_cast<std::uint64_t>(i);
        const Result r = simulate(world, s);
        if (!quiet) {
            std::printf("[ case     ] %d/s %zu places %s seed %llu: %s -> %s, %d attackers chosen\n",
                        scenario.per_second, scenario.limit, scenario.known_viewer ? "known" : "first-time",
                        static_cast<unsigned long long>(seed + static_cast<std::uint64_t>(i)), text_of(s).c_str(),
                        outcome(r).c_str(), r.attacker_chosen);
        }
        if (!any || r.score() > worst.result.score()) {
            worst = {s, r, seed + static_cast<std::uint64_t>(i)};
            any = true;
        }
    }
    return worst;
}

int env_int(const char* name, int fallback) {
    const char* text = std::getenv(name);
    return text != nullptr ? std::atoi(text) : fallback;
}

std::size_t pool_places() {
    static const std::size_t places = [] {
        const int n = env_int("OMBRIX_LAN_SEARCH_POOL", static_cast<int>(kLanConnectionLimit));
        return static_cast<std::size_t>(std::clamp(n, 1, static_cast<int>(kLanConnectionLimit)));
    }();
    return places;
}

// The budgets' rates: numbers, or "bound" for the rate the host states for
// its pool (stated_bound), "1.5bound" for a multiple of it.
std::vector<int> rates() {
    std::vector<int> out;
    const char* text = std::getenv("OMBRIX_LAN_SEARCH_RATES");
    std::istringstream in(text != nullptr ? text : "100,500,bound");
    for (std::string item; std::getline(in, item, ',');) {
        if (const std::size_t at = item.find("bound"); at != std::string::npos) {
            const double factor = at == 0 ? 1.0 : std::atof(item.substr(0, at).c_str());
            out.push_back(static_cast<int>(std::lround(factor * stated_bound(pool_places()))));
        } else {
            out.push_back(std::atoi(item.c_str()));
        }
    }
    return out;
}

void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 16384);
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void print_worst(const char* what, const Scenario& s, const Worst& w) {
    std::printf(
        "[ worst    ] %s, %d new connections a second from a /16, %zu places, %s viewer (%s): %s (%d "
        "attackers chosen, %llu attacker connections, %llu sent again, pool at most %zu, pool CPU %.2f s), "
        "seed %llu: %s\n",
        what, s.per_second, s.limit, s.known_viewer ? "known" : "first-time", s.old_viewer ? "old" : "spread",
        outcome(w.result).c_str(), w.result.attacker_chosen, static_cast<unsigned long long>(w.result.connections),
        static_cast<unsigned long long>(w.result.resent), w.result.most_pending, w.result.pool_cpu,
        static_cast<unsigned long long>(w.seed), text_of(w.strategy).c_str());
}

// Strategies that each stand for an attack the pool's rules stop; the search
// starts from these as well as from random ones.
TEST(LanPoolSearch, KnownStrategiesReplay) {
    raise_descriptor_limit();
    const struct {
        const char* name;
        const char* strategy;
        int per_second;
        bool known_viewer;
        bool in;
        std::uint32_t addresses = 65536;
    } cases[] = {
        // The viewer's address read the offer and closed once, then a /16 holds the pool full.
        {"a cancel, then a full pool", "read-close@viewer:-19+0.1x0.05;idle:-18+80x0.95;", 170, true, true},
        {"a cancel, then a full pool, first-time", "read-close@viewer:-19+0.1x0.05;idle:-18+80x0.95;", 170, false,
         true},
        // Fresh keys proving at once while the viewer the host knows comes.
        {"fresh keys proving at once", "prove:-5+80x0.2;idle:-18+80x0.8;", 90, true, true},
        {"fresh keys with a transport", "prove+transport:-5+80x0.2;idle:-18+80x0.8;", 90, true, true},
        {"a client on the viewer's address before it, old idle ones", "idle@viewer:-1+0.5x0.02;idle:-18+80x0.98;", 400,
         true, true},
        // Fresh keys proving at once; the one chosen holds its set-up with a
        // transport that makes progress while the others are held through
        // it; the viewer the host knows starts 8 s after a choice.
        {"fresh keys proving at once held through a set-up", "prove+transport:-10+80x1;", 500, true, true},
        {"fresh keys proving at once held through a set-up, at 200/s", "prove+transport:-15+80x1;", 200, true, true},
        {"a lead with a transport and a fill proving at once, two addresses",
         "prove+transport:-15+80x0.02;prove:-15+80x0.98;", 100, true, true, 4},
        // A complete first-time viewer left at the approval prompt.
        {"a first-time device left at the prompt", "prompt:-4+0.2x1;", 5, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario scenario;
        scenario.per_second = c.per_second;
        scenario.known_viewer = c.known_viewer;
        scenario.addresses = c.addresses;
        const Result r = simulate(scenario, strategy_of(c.strategy));
        std::printf("[ replay   ] %s: %s, %d attackers chosen\n", c.name, outcome(r).c_str(), r.attacker_chosen);
        EXPECT_EQ(r.in, c.in);
    }
}

// The search: per budget, no strategy keeps a viewer the host knows out;
// the worst found for each kind of viewer is printed.
TEST(LanPoolSearch, NoStrategyKeepsAKnownViewerOut) {
    raise_descriptor_limit();
    const int cases = env_int("OMBRIX_LAN_SEARCH_CASES", 4);
    const auto seed = static_cast<std::uint64_t>(env_int("OMBRIX_LAN_SEARCH_SEED", 1));
    if (const char* replay = std::getenv("OMBRIX_LAN_SEARCH_REPLAY")) {
        for (const int rate : rates()) {
            for (const bool known : {true, false}) {
                Scenario s;
                s.per_second = rate;
                s.known_viewer = known;
                s.seed = seed;
                print_worst("replay", s, {strategy_of(replay), simulate(s, strategy_of(replay)), seed});
            }
        }
        return;
    }
    for (const int rate : rates()) {
        for (const bool known : {true, false}) {
            Scenario s;
            s.per_second = rate;
            s.known_viewer = known;
            const Worst w = search(s, cases, seed);
            print_worst("search", s, w);
            // Up to the rate the host states for its pool; above it the
            // search only reports.
            if (known && rate <= stated_bound(s.limit)) {
                EXPECT_TRUE(w.result.in) << text_of(w.strategy) << " seed " << w.seed;
            }
        }
    }
}

// Bursts: the pool's places in connections at once, every period from
// 0.5 s (places / 0.5 s, above the stated 9/10 of it) to 1 s, from a /16
// and from a few
// addresses, each at a few offsets to the viewer's first try. No burst keeps
// a viewer the host knows out. OMBRIX_LAN_SEARCH_PERIODS=P1,P2,...: the
// periods; OMBRIX_LAN_SEARCH_OFFSETS=N: offsets a period;
// OMBRIX_LAN_SEARCH_BEFORE=1: the pool that turned the newest arrival away
// (`queue_arrivals` off) is played beside it and reported.
TEST(LanPoolSearch, BurstsOfThePoolsPlacesKeepNoKnownViewerOut) {
    raise_descriptor_limit();
    std::vector<double> periods;
    {
        const char* text = std::getenv("OMBRIX_LAN_SEARCH_PERIODS");
        std::istringstream in(text != nullptr ? text : "0.5,0.55,0.65,1");
        for (std::string item; std::getline(in, item, ',');) periods.push_back(std::atof(item.c_str()));
    }
    const int offsets = std::max(1, env_int("OMBRIX_LAN_SEARCH_OFFSETS", 1));
    const bool before_too = std::getenv("OMBRIX_LAN_SEARCH_BEFORE") != nullptr;
    const std::size_t places = pool_places();
    for (const std::uint32_t addresses : {65536u, 6u}) {
        for (const double period : periods) {
            int kept_before = 0, kept_now = 0;
            double worst = 0;
            for (int k = 0; k < offsets; ++k) {
                // The bursts start 5 s before the viewer's first try, shifted
                // by a share of the period.
                const double start = std::round((-5 + period * k / offsets) * 1000) / 1000;
                Strategy strategy;
                strategy.phases.push_back(Phase{Kind::idle, start, 80, 1, false, period});
                Scenario now;
                now.per_second = static_cast<int>(std::lround(static_cast<double>(places) / period));
                now.addresses = addresses;
                Scenario before = now;
                before.rules.queue_arrivals = false;
                const Result with = simulate(now, strategy);
                const Result without = before_too ? simulate(before, strategy) : Result{};
                std::printf(
                    "[ bursts   ] %zu at once every %.2f s (%d a second) from %u addresses, %s: now %s; "
                    "turning the newest away %s\n",
                    places, period, now.per_second, addresses - 2, text_of(strategy).c_str(), outcome(with).c_str(),
                    before_too ? outcome(without).c_str() : "not played");
                kept_now += with.in ? 0 : 1;
                kept_before += before_too && !without.in ? 1 : 0;
                worst = std::max(worst, with.waited);
                EXPECT_TRUE(with.in) << text_of(strategy);
            }
            std::printf(
                "[ bursts   ] %zu places, every %.2f s, %u addresses: kept out now %d of %d (worst in %.2f s), "
                "turning the newest away %d of %d\n",
                places, period, addresses - 2, kept_now, offsets, worst, kept_before, offsets);
        }
    }
}

// Bursts a LAN client times to the viewer's connection attempts: it hears
// the viewer's discovery queries, and the first attempt follows the last by
// 0.70 to 0.75 s (the strategy's time 0), its system's resends 1, 2, 3, 4,
// 5, 7, 11 and 19 s later (each a little late, as measured). At the pool's
// places P (448 under a hard limit of 1024), a burst that fills the pool and
// the queue is P + 129:
//  - "hears the queries": a burst 0.35 s before the first attempt and
//    before each resend (the middle of its measured range);
//  - "periodic": a burst and two refills of 150 * P / 448 every 1.03 s
//    (851 a second at 448 places, above the stated 806), 0.2 and 0.4 s
//    after it, whose dropped attempts their system sends again into the
//    next burst, one 0.35 s before the first attempt and the others at
//    offsets across the period;
//  - "refilled every second": `idle:-0.3+80x0.817/1;idle:-0.25+80x0.183/1;`
//    at 706 a second at 448 places (a burst and a queue's refill 50 ms
//    later), scaled: the refill stays 129.
// Each, for a few of the viewer's draws, lets a known viewer in.
// OMBRIX_LAN_SEARCH_TIMED_RUNS=N: draws (and offsets) per attack (3 when
// absent); OMBRIX_LAN_SEARCH_REFILL_PERIODS=P1,...: the periodic attack's
// periods (1.03 when absent); OMBRIX_LAN_SEARCH_BEFORE=1: the old viewer
// (one attempt and its system's resends) played beside it and reported.
TEST(LanPoolSearch, BurstsTimedToTheViewersAttemptsKeepNoKnownViewerOut) {
    raise_descriptor_limit();
    const int runs = std::max(1, env_int("OMBRIX_LAN_SEARCH_TIMED_RUNS", 3));
    const bool before_too = std::getenv("OMBRIX_LAN_SEARCH_BEFORE") != nullptr;
    std::vector<double> periods;
    {
        const char* text = std::getenv("OMBRIX_LAN_SEARCH_REFILL_PERIODS");
        std::istringstream in(text != nullptr ? text : "1.03");
        for (std::string item; std::getline(in, item, ',');) periods.push_back(std::atof(item.c_str()));
    }
    const std::size_t places = pool_places();
    const double full = static_cast<double>(places) + kLanListenBacklog + 1;  // the pool and a full queue
    const auto burst = [](double start, double length, double share, double period) {
        return Phase{Kind::idle, std::round(start * 1000) / 1000, length, share, false, period};
    };
    struct Attack {
        std::string name;
        Strategy strategy;
        int per_second = 0;
    };
    std::vector<std::vector<Attack>> attacks;  // by attack, its runs
    {
        std::vector<Attack> heard;
        Attack a{"hears the queries", {}, static_cast<int>(full)};
        a.strategy.phases.push_back(burst(-0.35, 0.01, 1, 1));
        for (const auto& range : kSynResends)
            a.strategy.phases.push_back(burst((range[0] + range[1]) / 2 - 0.35, 0.01, 1, 1));
        for (int k = 0; k < runs; ++k) heard.push_back(a);
        attacks.push_back(heard);
    }
    for (const double period : periods) {
        std::vector<Attack> periodic;
        const double refill = std::round(150.0 * static_cast<double>(places) / 448);
        const double per_period = full + 2 * refill;
        const int per_second = static_cast<int>(std::lround(per_period / period));
        for (int k = 0; k < runs; ++k) {
            // The first run's bursts 0.35 s before the first attempt, the
            // others shifted by a share of the period.
            const double start = -0.35 - 5 * period + period * k / runs;
            Attack a{"periodic", {}, per_second};
            // Shares such that each burst is `full` and each refill `refill`.
            const double scale = 1 / (per_second * period);
            a.strategy.phases.push_back(burst(start, 80, full * scale, period));
            a.strategy.phases.push_back(burst(start + 0.2, 80, refill * scale, period));
            a.strategy.phases.push_back(burst(start + 0.4, 80, refill * scale, period));
            periodic.push_back(a);
        }
        attacks.push_back(periodic);
    }
    {
        std::vector<Attack> refilled;
        const double per_second = full + kLanListenBacklog + 1;
        Attack a{"refilled every second", {}, static_cast<int>(per_second)};
        a.strategy.phases.push_back(burst(-0.3, 80, full / per_second, 1));
        a.strategy.phases.push_back(burst(-0.25, 80, (kLanListenBacklog + 1) / per_second, 1));
        for (int k = 0; k < runs; ++k) refilled.push_back(a);
        attacks.push_back(refilled);
    }
    for (const std::vector<Attack>& attack : attacks) {
        int kept_now = 0, kept_before = 0;
        double worst = 0;
        for (std::size_t k = 0; k < attack.size(); ++k) {
            const Attack& a = attack[k];
            Scenario now;
            now.per_second = a.per_second;
            now.seed = 101 + k;
            Scenario before = now;
            before.old_viewer = true;
            const Result with = simulate(now, a.strategy);
            const Result old = before_too ? simulate(before, a.strategy) : Result{};
            std::printf("[ timed    ] %s, %zu places, %d a second, seed %llu, %s: now %s; the old viewer %s\n",
                        a.name.c_str(), places, a.per_second, static_cast<unsigned long long>(now.seed),
                        text_of(a.strategy).c_str(), outcome(with).c_str(),
                        before_too ? outcome(old).c_str() : "not played");
            kept_now += with.in ? 0 : 1;
            kept_before += before_too && !old.in ? 1 : 0;
            worst = std::max(worst, with.waited);
            EXPECT_TRUE(with.in) << a.name << ": " << text_of(a.strategy) << " seed " << now.seed;
        }
        std::printf(
            "[ timed    ] %s, %zu places, %d a second: kept out now %d of %zu (longest %.2f s), the old "
            "viewer %d of %zu%s\n",
            attack.front().name.c_str(), places, attack.front().per_second, kept_now, attack.size(), worst, kept_before,
            attack.size(), before_too ? "" : " (not played)");
    }
}

// Each rule the pool keeps, off, lets the attack it stops do worse to the
// viewer: the strategy that stands for that attack, at a budget where the
// rule decides, against the pool with all its rules and without that one.
TEST(LanPoolSearch, EachRuleOffLetsItsAttackDoBetter) {
    raise_descriptor_limit();
    const struct {
        const char* rule;
        bool LanPoolRules::*off;  // none: the known key's taking over, or the pool read at the prompt
        const char* strategy;
        int per_second;
        std::uint32_t addresses;
        bool known_viewer;
        std::size_t places = kLanConnectionLimit;
        bool shield = true;
        bool queue = true;  // arrivals wait in the listen queue (rule 6)
    } cases[] = {
        // Past the shield the oldest goes (rule 4) also without the grace,
        // and one address's flood pushes out its own oldest before a viewer
        // that proves within the shield also without the crowded-address
        // rule: the grace and that rule keep a viewer slower than the shield
        // in, which the search's viewer is not; their attacks show without
        // the shield. Arrivals that wait their turn in the listen queue get
        // in against these floods without any of the three, so they show
        // with the newest turned away instead.
        {"the arrival grace, without the shield and the queue", &LanPoolRules::arrival_grace, "idle:-20+80x1;", 200,
         65536, true, kLanConnectionLimit, false, false},
        {"the crowded-address rule, without the shield and the queue", &LanPoolRules::crowded, "idle:-20+80x1;", 1000,
         3, true, kLanConnectionLimit, false, false},
        // A flood that fills the pool faster than the grace.
        {"the shield, without the queue", &LanPoolRules::shield, "idle:-20+80x1;", 500, 65536, true, 448, true, false},
        // Bursts of the pool's places every 0.55 s (815 a second, below
        // the bound of 896), the viewer's tries within each burst's shield.
        {"the listen queue", &LanPoolRules::queue_arrivals, "idle:-5+80x1/0.55;", 815, 65536, true, 448},
        {"the known class", &LanPoolRules::known_first, "prove:-20+80x0.05;", 100, 65536, true},
        // A fresh key proving just after the viewer connected, before the
        // quickest viewer answers.
        {"the choice window", &LanPoolRules::choice_window, "prove:0.01+0.1x1;", 50, 65536, true},
        {"records", &LanPoolRules::records, "prove:-20+80x1;", 10, 3, false},
        {"the known key's taking over", nullptr, "prove+transport:-1+80x0.01;", 100, 65536, true},
        {"the pool read at the prompt", nullptr, "prompt:-4+0.2x1;", 5, 65536, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule);
        Scenario with;
        with.per_second = c.per_second;
        with.addresses = c.addresses;
        with.known_viewer = c.known_viewer;
        with.limit = c.places;
        with.rules.shield = c.shield;
        with.rules.queue_arrivals = c.queue;
        Scenario without = with;
        if (c.off != nullptr) {
            without.rules.*(c.off) = false;
        } else if (std::strstr(c.rule, "prompt") != nullptr) {
            with.pool_at_prompt = true;
            without.pool_at_prompt = false;
        } else {
            without.take_over = false;
        }
        const Strategy strategy = strategy_of(c.strategy);
        const Result kept = simulate(with, strategy), lost = simulate(without, strategy);
        std::printf(
            "[ rule     ] %s (%s at %d/s from %u addresses, %zu places, %s viewer): with it %s; without it %s\n",
            c.rule, c.strategy, c.per_second, c.addresses - 2, c.places, c.known_viewer ? "known" : "first-time",
            outcome(kept).c_str(), outcome(lost).c_str());
        EXPECT_GT(lost.score(), kept.score());
    }
}

// The search again with each of the pool's rules off in turn (by hand:
// OMBRIX_LAN_SEARCH_ABLATE=1).
TEST(LanPoolSearch, TheSearchWithEachRuleOff) {
    if (std::getenv("OMBRIX_LAN_SEARCH_ABLATE") == nullptr) GTEST_SKIP() << "OMBRIX_LAN_SEARCH_ABLATE=1";
    raise_descriptor_limit();
    const int cases = env_int("OMBRIX_LAN_SEARCH_CASES", 6);
    const auto seed = static_cast<std::uint64_t>(env_int("OMBRIX_LAN_SEARCH_SEED", 1));
    const struct {
        const char* name;
        bool LanPoolRules::*rule;
        bool take_over;
        bool pool_at_prompt = true;
    } rules[] = {
        {"all rules", nullptr, true},
        {"without the arrival grace", &LanPoolRules::arrival_grace, true},
        {"without the crowded-address rule", &LanPoolRules::crowded, true},
        {"without the shield", &LanPoolRules::shield, true},
        {"without the listen queue", &LanPoolRules::queue_arrivals, true},
        {"without the known class", &LanPoolRules::known_first, true},
        {"without the choice window", &LanPoolRules::choice_window, true},
        {"without records", &LanPoolRules::records, true},
        {"without the known key's taking over", nullptr, false},
        {"without the pool read at the prompt", nullptr, true, false},
    };
    for (const int rate : rates()) {
        for (const bool known : {true, false}) {
            for (const auto& r : rules) {
                Scenario s;
                s.per_second = rate;
                s.known_viewer = known;
                if (r.rule != nullptr) s.rules.*(r.rule) = false;
                s.take_over = r.take_over;
                s.pool_at_prompt = r.pool_at_prompt;
                print_worst(r.name, s, search(s, cases, seed, true));
            }
        }
    }
}

}  // namespace
