#pragma once
// Host side of LAN signaling while the host waits for its viewer.
//
// The host keeps its listener open until one connection has delivered an
// answer for this session and then a device proof that verifies: every
// accepted connection becomes a candidate and, once offered (below), receives
// the same offer and is read for an answer, each with its own deadlines (the offer within 20 s,
// then the answer's header within 20 s and its session description within
// another 20 s, as on a single connection). A complete answer is checked by
// the caller, which gives the host's own proof for that answer; the proof is
// sent and the candidate's proof read (20 s each), and only a proof that
// verifies chooses the candidate. A candidate that closes, errs, speaks
// anything but RCLAN04, fails a check or runs out of time is closed and
// forgotten; it never ends the wait, and the others go on meanwhile.
//
// Threat model. Any device on the LAN may connect as often as it likes, from
// as many addresses as it holds (a subnet has room for 254), knows these
// rules, reads the offer, and may send an answer that passes every check
// (its own key, a well-formed description for this session) and then any
// proof. It cannot prove with the viewer's key, and it cannot connect from
// the viewer's address unless it runs on the viewer's device. A connection
// is told from the viewer only by its address, by when it came and, once it
// answers, by its proof. What the pool promises: the listener never stops
// taking connections (the kernel's queue keeps moving), descriptors and
// memory stay bounded, and a viewer that came first keeps its place against
// any number of connections from other addresses.
//
// Every connection is taken at once and becomes a candidate, either offered
// (at most `limit`: it is sent the offer and read) or waiting (at most
// `waiting`, nothing sent or read, no deadline). Like OpenSSH's
// PerSourcePenalties, an address whose connection ended without a verified
// proof (closed, failed, timed out, pushed out or refused) is penalized for
// as many seconds as it has had such ends, up to `kLanPenaltyLimit`, from its
// last. Offered candidates rank by what they have shown, most worth keeping
// first: an address without a penalty; then an answer that passed the check
// and awaits its proof; then the first offered candidate of its address;
// then one whose offer is younger than `kLanAnswerGrace`. The best waiting
// candidate (no penalty, fewest offered of its address, oldest) is offered
// into a free place, or into the place of the lowest-ranked offered
// candidate (of the address holding the most, its newest) when it ranks
// strictly higher than that one would as a first, fresh candidate of its
// address; else it waits. When more than `waiting` wait, the lowest waiting
// one goes at once (penalized first, then of the address holding the most,
// the newest, perhaps the one just taken), so a flood is accepted and closed
// instead of filling the backlog. A candidate whose peer has stopped
// sending, with nothing left to read, goes at once.
//
// So a candidate is pushed out only by one that ranks higher: a flood from
// other addresses, whatever their number, never pushes out a first
// connection of an unpenalized address that answers within the grace, nor
// one that has answered and is proving; it waits instead, or is refused once
// enough wait. What stays open: clients on the viewer's own address share
// its penalty and its place and cannot be told from it until it answers; a
// viewer that answers later than the grace can be pushed out by a newcomer
// from a fresh, unpenalized address that holds no offered candidate; and a
// viewer that comes after `limit` well-behaved-looking candidates from
// unpenalized addresses waits until one of them leaves, is penalized or
// outlives the grace.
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
#include <unordered_map>
#include <vector>

#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan {

// Offered candidates at most.
inline constexpr std::size_t kLanCandidateLimit = 16;
// Taken connections waiting for an offered place at most.
inline constexpr std::size_t kLanWaitingLimit = 48;
// New connections taken per step, so candidates keep moving during a flood.
inline constexpr std::size_t kLanAcceptBurst = 64;
// How long after its offer a candidate that has not answered keeps the rank
// of a fresh one: half the time it has to answer.
inline constexpr std::chrono::seconds kLanAnswerGrace{10};
// An address's penalty per connection that ended without a verified proof,
// and the most it reaches.
inline constexpr std::chrono::seconds kLanPenaltyStep{1};
inline constexpr std::chrono::seconds kLanPenaltyLimit{300};
// Addresses whose penalties are remembered at most (a LAN has 254).
inline constexpr std::size_t kLanPenaltyMemory = 1024;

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
                                 SignalingClock clock = {}, std::size_t waiting = kLanWaitingLimit);
    LanViewerCandidates(const LanViewerCandidates&) = delete;
    LanViewerCandidates& operator=(const LanViewerCandidates&) = delete;

    // From now on every offered candidate, present or future, is sent these
    // bytes (the host's encoded offer) before its answer is read. Before
    // this, every candidate waits.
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

    // Candidates, offered and waiting.
    std::size_t pending() const noexcept { return candidates_.size(); }
    std::size_t offered() const noexcept;
    std::uint64_t accepted() const noexcept { return accepted_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    enum class Stage {
        waiting,  // nothing sent yet
        sending_offer,
        reading_header,
        reading_description,
        sending_proof,
        reading_proof
    };
    struct Candidate {
        SignalingSocket socket;
        std::uint32_t address = 0;  // the peer's IPv4 address
        std::uint64_t serial = 0;   // in the order taken
        Stage stage = Stage::waiting;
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
    using Time = std::chrono::steady_clock::time_point;
    using Iterator = std::deque<Candidate>::iterator;
    // Most worth keeping compares greatest: no penalty, answered, first
    // offered of its address, fresh.
    using Rank = std::array<bool, 4>;
    struct Penalty {
        std::uint32_t ends = 0;
        Time until{};
    };

    static bool reading(const Candidate& candidate) noexcept;
    static bool offered(const Candidate& candidate) noexcept;
    static short watched(const Candidate& candidate) noexcept;  // the poll events
    static bool hung_up(const Candidate& candidate, short revents) noexcept;
    void offer_to(Candidate& candidate, Time now);
    bool penalized(std::uint32_t address, Time now) const;
    void penalize(std::uint32_t address, Time now);
    Iterator drop(Iterator candidate, Time now);  // closes it, penalizes its address
    std::size_t holding(std::uint32_t address, bool offered_only) const;
    Rank rank(const Candidate& candidate, Time now) const;
    void drop_hung_up(Time now);
    void accept_new(Time now);
    void promote(Time now);
    Progress advance(Candidate& candidate, const LanAnswerCheck& check, Time now);

    SignalingSocket listener_;
    std::size_t limit_;
    std::size_t waiting_;
    SignalingClock clock_;
    std::vector<std::uint8_t> offer_;
    std::deque<Candidate> candidates_;  // in the order taken
    std::unordered_map<std::uint32_t, Penalty> penalties_;
    std::uint64_t accepted_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace remote::lan
