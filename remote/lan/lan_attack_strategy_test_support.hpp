#pragma once
// An attacker's strategy against the host's LAN pool, as the pool search
// (lan_pool_search_test) draws it and as the engine's replay
// (session_engine_replay_e2e_test) plays it against a real host: phases of
// kinds of connections, each with its timing and its share of a budget of
// new connections a second. Its text form, "kind[@viewer]:start+lengthxshare;"
// for each phase, or "kind[@viewer]:start+lengthxshare/period;" for a phase
// that sends its share in bursts, all at once every period seconds, is what
// the search prints and what both replay.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <stdexcept>
#include <vector>

#include "remote/identity/device_code.hpp"
#include "remote/lan/sdp_fingerprint.hpp"
#include "remote/lan/session_core.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan::testing {

enum class Kind {
    idle,                // connects and holds on
    hold_proof,          // answers correctly and never proves
    prove_no_transport,  // a fresh key that proves at once; chosen, no transport ever comes
    prove_transport,     // a fresh key that proves at once; chosen, a transport that makes progress and never verifies
    read_and_close,      // reads the offer and closes
    drip,                // answers one byte a second
    reset,               // connects and resets at once
    prompt,              // a complete first-time viewer: chosen, its transport verifies, left at the approval prompt
};
inline constexpr const char* kKindNames[] = {"idle",       "hold", "prove", "prove+transport",
                                             "read-close", "drip", "reset", "prompt"};
inline constexpr int kKinds = 8;

struct Phase {
    Kind kind = Kind::idle;
    double start = 0;             // seconds from the viewer's first try; negative: before it
    double length = 0;            // seconds
    double share = 1;             // of the budget's new connections a second
    bool viewer_address = false;  // from the viewer's own address rather than the /16
    double period = 0;            // > 0: its connections come at once every period seconds from its start
};

// How many new connections the phase `p` owes for the time from `from` to
// `to` (seconds on the strategy's clock) at `per_second` for the whole
// budget, added to `owed` (fractions carry over): its share, spread evenly,
// or for a phase in bursts, one burst of its share of a period for each
// burst time in (from, to], the first at its start.
inline void add_owed(const Phase& p, double from, double to, double per_second, double& owed) {
    const double lo = std::max(from, p.start), hi = std::min(to, p.start + p.length);
    if (p.period <= 0) {
        if (hi > lo) owed += p.share * per_second * (hi - lo);
        return;
    }
    // Bursts at start + k * period; those in (from, to] and within the phase.
    const auto index = [&](double t) { return std::floor((t - p.start) / p.period + 1e-9); };
    const double first = from < p.start ? 0 : index(from) + 1;
    const double last = index(std::min(to, p.start + p.length - 1e-9));
    if (to < p.start || last < first) return;
    owed += (last - first + 1) * std::round(p.share * per_second * p.period);
}

struct Strategy {
    std::vector<Phase> phases;
};

inline std::string text_of(const Strategy& s) {
    std::ostringstream out;
    for (const Phase& p : s.phases) {
        out << kKindNames[static_cast<int>(p.kind)] << (p.viewer_address ? "@viewer" : "") << ":" << p.start << "+"
            << p.length << "x" << p.share;
        if (p.period > 0) out << "/" << p.period;
        out << ";";
    }
    return out.str();
}

inline Strategy strategy_of(const std::string& text) {
    Strategy s;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        if (item.empty()) continue;
        Phase p;
        const std::size_t colon = item.find(':');
        std::string name = item.substr(0, colon);
        if (const std::size_t at = name.find("@viewer"); at != std::string::npos) {
            p.viewer_address = true;
            name.resize(at);
        }
        for (int k = 0; k < kKinds; ++k) {
            if (name == kKindNames[k]) p.kind = static_cast<Kind>(k);
        }
        std::sscanf(item.c_str() + colon + 1, "%lf+%lfx%lf/%lf", &p.start, &p.length, &p.share, &p.period);
        s.phases.push_back(p);
    }
    return s;
}

// A nonblocking connection to the loopback `port` from the address `own` of
// 127.0.0.0/8 (host order), as an attacker's or the viewer's; -1 when the
// system refused it at once.
inline int connect_from(std::uint16_t port, std::uint32_t own) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(own);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// What the host expects a viewer to sign for this offer and answer: an
// attacker with a key of its own proves with it.
inline remote::identity::Digest viewer_proof_digest(const SignalMessage& offer, const SignalMessage& answer) {
    RcSession* raw = nullptr;
    if (rc_session_create(kRoleHost, offer.session_id.data(), &raw) != 0) throw std::runtime_error("core");
    const RcSessionHandle core(raw);
    const remote::Bytes32 offer_fingerprint = parse_sdp_fingerprint(offer.session_description);
    const remote::Bytes32 answer_fingerprint = parse_sdp_fingerprint(answer.session_description);
    remote::identity::Digest transcript{};
    if (rc_session_bind(raw, offer.nonce.data(), answer.nonce.data(), offer_fingerprint.data(),
                        answer_fingerprint.data(), offer.width, offer.height, offer.frame_rate, offer.profile_level_id,
                        reinterpret_cast<const std::uint8_t*>(offer.session_description.data()),
                        offer.session_description.size(),
                        reinterpret_cast<const std::uint8_t*>(answer.session_description.data()),
                        answer.session_description.size()) != 0 ||
        rc_session_read_transcript(raw, transcript.data()) != 0) {
        throw std::runtime_error("bind");
    }
    return remote::identity::authentication_digest(false, transcript, offer.public_key, answer.public_key);
}

}  // namespace remote::lan::testing
