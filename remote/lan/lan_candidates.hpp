#pragma once
// Host side of LAN signaling while the host waits for its viewer.
//
// The host keeps its listener open until one connection has delivered an
// answer for this session and then a device proof that verifies: every
// accepted connection becomes a candidate, receives the same offer and is
// read for an answer, each with its own deadlines (the offer within 20 s,
// then the answer's header within 20 s and its session description within
// another 20 s, as on a single connection). A complete answer is checked by
// the caller, which gives the host's own proof for that answer; the proof is
// sent and the candidate's proof read (20 s each), and only a proof that
// verifies chooses the candidate. A candidate that closes, errs, speaks
// anything but RCLAN04, fails a check or runs out of time is closed and
// forgotten; it never ends the wait, and the others go on meanwhile.
//
// At most `limit` candidates are kept. When the pool is full, a new
// connection takes the place of a stale candidate (one that has not finished
// within `kLanAnswerGrace` of its offer; a genuine viewer answers and proves
// within moments), of the address that holds the most candidates, its newest
// first. Without a stale candidate, while some address holds more than one,
// the new connection is taken and the newest candidate of the address that
// holds the most goes (perhaps the new one itself); while every address holds
// just one, new connections wait in the listener's backlog. A candidate whose
// peer has stopped sending, with nothing left to read, goes at once. So a
// client cannot push out a viewer that connected before it, whatever its
// addresses, and many connections only delay a viewer that comes later, unless
// they share the viewer's address and are all younger than the grace.
//
// Everything runs on the caller's thread; each step waits at most 100 ms and
// observes the stop token ("Connection cancelled locally").

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan {

inline constexpr std::size_t kLanCandidateLimit = 16;
// New connections taken per step, so candidates keep moving during a flood.
inline constexpr std::size_t kLanAcceptBurst = 64;
// How long after its offer a candidate that has not finished may be pushed
// out by a new connection.
inline constexpr std::chrono::seconds kLanAnswerGrace{2};

// The host's side of the proof exchange for one complete answer: the proof
// it sends to that answer's sender and the check of the sender's proof.
struct LanProofExchange {
    identity::Signature own{};
    std::function<bool(const identity::Signature&)> verifies;
};
// Gives the proof exchange for an answer the host accepts, nothing for one it
// refuses.
using LanAnswerCheck = std::function<std::optional<LanProofExchange>(const SignalMessage&)>;

// The chosen connection, with its answer and its verified proof.
struct LanAnswer {
    SignalingSocket connection;
    SignalMessage answer;
    identity::Signature proof{};
};

class LanViewerCandidates {
public:
    explicit LanViewerCandidates(SignalingSocket listener, std::size_t limit = kLanCandidateLimit,
                                 SignalingClock clock = {});
    LanViewerCandidates(const LanViewerCandidates&) = delete;
    LanViewerCandidates& operator=(const LanViewerCandidates&) = delete;

    // From now on every candidate, present or future, is sent these bytes (the
    // host's encoded offer) before its answer is read. Before this, accepted
    // connections wait without a deadline.
    void set_offer(std::vector<std::uint8_t> offer);

    // One round of at most 100 ms: moves every candidate's transfer on, drops
    // those that failed, ran out of time or whose peer stopped sending, and
    // takes new connections. A complete, well-formed answer goes to `check`;
    // one it refuses drops its candidate. A candidate whose proof verifies is
    // returned with its connection, answer and proof (the other candidates
    // stay until this object goes); one whose proof does not is dropped.
    // Throws for a stop request, a failing listener and whatever `check`
    // throws (a fault of the host's own, not of the answer).
    std::optional<LanAnswer> step(const LanAnswerCheck& check, std::stop_token stop);

    std::size_t pending() const noexcept { return candidates_.size(); }
    std::uint64_t accepted() const noexcept { return accepted_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    enum class Stage {
        awaiting_offer,
        sending_offer,
        reading_header,
        reading_description,
        sending_proof,
        reading_proof
    };
    struct Candidate {
        SignalingSocket socket;
        std::uint32_t address = 0;  // the peer's IPv4 address
        Stage stage = Stage::awaiting_offer;
        std::chrono::steady_clock::time_point offered{};  // when its offer began
        std::chrono::steady_clock::time_point deadline{};
        std::size_t done = 0;  // bytes of the current stage moved
        std::array<std::uint8_t, kLanDescriptionHeaderSize> header{};
        std::vector<std::uint8_t> description;
        SignalMessage message;
        std::array<std::uint8_t, kLanProofSize> proof{};  // the host's message, then the candidate's
        std::function<bool(const identity::Signature&)> verifies;
        identity::Signature peer_proof{};
    };
    enum class Progress { waiting, failed, complete };

    static bool reading(const Candidate& candidate) noexcept;
    static short watched(const Candidate& candidate) noexcept;  // the poll events
    static bool hung_up(const Candidate& candidate, short revents) noexcept;
    void offer_to(Candidate& candidate, std::chrono::steady_clock::time_point now);
    void drop_hung_up();
    bool stale(const Candidate& candidate, std::chrono::steady_clock::time_point now) const;
    std::size_t holding(std::uint32_t address) const;
    bool may_accept(std::chrono::steady_clock::time_point now) const;
    void accept_new(std::chrono::steady_clock::time_point now);
    void make_room(std::chrono::steady_clock::time_point now);
    Progress advance(Candidate& candidate, const LanAnswerCheck& check, std::chrono::steady_clock::time_point now);

    SignalingSocket listener_;
    std::size_t limit_;
    SignalingClock clock_;
    std::vector<std::uint8_t> offer_;
    std::deque<Candidate> candidates_;  // oldest first
    std::uint64_t accepted_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace remote::lan
