#pragma once
// Host side of LAN signaling while the host waits for its viewer.
//
// The host keeps its listener open until one connection has delivered an
// answer for this session and then a device proof that verifies: every
// accepted connection becomes a candidate and, once the host has its offer,
// receives that offer and is read for an answer, each with its own deadlines
// (the offer within 20 s, then the answer's header within 20 s and its
// session description within another 20 s, as on a single connection). A
// complete answer is checked by the caller, which gives the host's own
// proof for that answer; the proof is sent and the candidate's proof read
// (20 s each), and only a proof that verifies chooses the candidate. A
// candidate that closes, errs, speaks anything but RCLAN04, fails a check or
// runs out of time is closed and forgotten; it never ends the wait, and the
// others go on meanwhile.
//
// Threat model. Any device on the LAN may connect as often as it likes, from
// as many addresses as it holds (a subnet has room for 254), knows these
// rules, reads the offer, and may send an answer that passes every check
// (its own key, a well-formed description for this session) and then any
// proof, or hold any of them back until its deadline. It cannot prove with
// the viewer's key, and it cannot connect from the viewer's address unless
// it runs on the viewer's device. A connection is told from the viewer only
// by its address, by when it came and, once it answers, by its proof. What
// the pool promises: the listener never stops taking connections (the
// kernel's queue keeps moving, and no accept error ends the wait),
// descriptors and memory stay bounded, the first connection of every
// address finds room, and the viewer is sent the offer as soon as it is
// taken, whatever other addresses hold.
//
// So nothing queues for a place: every connection is taken at once and,
// once the host has its offer, sent it and read, each with its own
// deadlines. What a connection can make the host hold is bounded instead:
// one descriptor, its candidate's fixed fields and a description of at
// most `kLanInlineDescription` bytes; a longer description (up to the
// protocol's 128 KiB) is read only in one of `kLanLargeDescriptions`
// places, first come, and waits unread for a free one. The pool holds at
// most `limit` connections (`kLanConnectionLimit`, less when the process
// may open fewer descriptors: see `lan_connection_room`). When one more is
// taken, those whose peers have already left go first, then the lowest by
// rank, of the address holding the most, its newest (perhaps the one just
// taken). Rank, most worth keeping first: the oldest connection of its
// address; an address without a penalty; an answer that passed the check
// and awaits its proof; taken less than `kLanAnswerGrace` ago. Like
// OpenSSH's PerSourcePenalties, an address whose connection ended without
// a verified proof (closed, failed, timed out, refused or pushed out) is
// penalized for as many seconds as it has had such ends, up to
// `kLanPenaltyLimit`, from its last.
//
// Why it holds: an address's oldest connection is pushed out only for
// another address's oldest, and only when more than `limit` addresses hold
// connections, which 254 cannot; a flood from one address or a few only
// churns their own newest connections. Answers that hold their proof back,
// idle connections and stalled descriptions cost their senders a place
// each and take none from the viewer. What stays open: clients on the
// viewer's own address cannot be told from it until it answers, so one
// that came before it and holds on makes the viewer the newer connection
// of its address, the first to go in a full pool, and one that was chosen
// and failed leaves the viewer's address refused for a while (see
// `LanPenalties`); a client whose answer and proof verify with a key of its
// own is chosen like any viewer (the host's user sees its code in the
// approval prompt), and one with an address and a key it has not used
// before can be chosen ahead of a viewer that has not proved yet, which
// costs that listen; and a client that opens connections faster than this
// one thread takes them fills the kernel's listen queue, where the kernel
// drops the viewer's connection too.
//
// Everything runs on the caller's thread; each step waits at most 100 ms and
// observes the stop token ("Connection cancelled locally").

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <unordered_map>
#include <vector>

#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan {

// Connections held at most (a subnet has 254 addresses), fewer when the
// process may open fewer descriptors.
inline constexpr std::size_t kLanConnectionLimit = 320;
// The longest description a connection reads without a place of its own,
// and the places for longer ones (up to the protocol's 128 KiB).
inline constexpr std::size_t kLanInlineDescription = 16384;
inline constexpr std::size_t kLanLargeDescriptions = 16;
// New connections taken per step, so candidates keep moving during a flood.
inline constexpr std::size_t kLanAcceptBurst = 64;
// How long after it was taken a candidate that has not answered keeps the
// rank of a fresh one: half the time it has to answer.
inline constexpr std::chrono::seconds kLanAnswerGrace{10};
// How long taking connections rests after the process ran out of
// descriptors or memory for one.
inline constexpr std::chrono::milliseconds kLanAcceptRest{100};
// An address's penalty per connection that ended without a verified proof,
// and the most it reaches.
inline constexpr std::chrono::seconds kLanPenaltyStep{1};
inline constexpr std::chrono::seconds kLanPenaltyLimit{300};
// Addresses whose penalties are remembered at most (a LAN has 254), and
// as many device keys.
inline constexpr std::size_t kLanPenaltyMemory = 1024;
// How long an address and a device key whose chosen connection's session
// failed before its transport was verified are refused, per such failure,
// and the most.
inline constexpr std::chrono::seconds kLanChosenRest{30};
inline constexpr std::chrono::seconds kLanChosenRestLimit{3600};

// The soft limit of open descriptors the host raises its own to, as far as
// the hard limit allows: room for a full pool beside the rest of the
// process, and not so high that the programs it starts, which inherit it,
// pay for it.
inline constexpr unsigned long kLanDescriptorTarget = 4096;

// Raises this process's soft limit of open descriptors towards
// `kLanDescriptorTarget` (once; a failure leaves it as it was) and gives how
// many connections a pool may hold beside everything else the process keeps
// open: at most `kLanConnectionLimit`, at least 16, half of what the soft
// limit leaves above 128 descriptors for the rest of the process.
std::size_t lan_connection_room() noexcept;

// The host's side of the proof exchange for one complete answer: the proof
// it sends to that answer's sender and the check of the sender's proof.
struct LanProofExchange {
    identity::Signature own{};
    std::function<bool(const identity::Signature&)> verifies;
};
// Gives the proof exchange for an answer the host accepts, nothing for one it
// refuses.
using LanAnswerCheck = std::function<std::optional<LanProofExchange>(const SignalMessage&)>;

// The chosen connection, with its answer, its verified proof and its peer's
// IPv4 address.
struct LanAnswer {
    SignalingSocket connection;
    SignalMessage answer;
    identity::Signature proof{};
    std::uint32_t address = 0;
};

// The penalties of addresses, kept by the host from one listen to the next
// so that an address does not start afresh with every new pool. One pool
// at a time uses them, on its thread.
//
// Beside them, the addresses and device keys of chosen connections whose
// sessions then failed before their transport was verified (an answer the
// peer connection refused, a transport that never connected or showed
// another certificate): a new pool refuses an answer from such an address
// or with such a key, before any proof, for `kLanChosenRest` per failure.
// Every choice costs the host a listen; so one device, with one address
// and one key, or with several, cannot make the host choose it again and
// again while the viewer's connection is closed with every failed session.
class LanPenalties {
public:
    using Time = std::chrono::steady_clock::time_point;
    bool penalized(std::uint32_t address, Time now) const;
    // One more end without a verified proof, from `now` on.
    void penalize(std::uint32_t address, Time now);

    // The session of a chosen connection failed before its transport was
    // verified.
    void chosen_failed(std::uint32_t address, const identity::PublicKey& key, Time now);
    bool refused(std::uint32_t address, const identity::PublicKey& key, Time now) const;

private:
    struct Penalty {
        std::uint32_t ends = 0;
        Time until{};
    };
    template <class Map, class Key>
    static void add(Map& map, const Key& key, Time now, std::chrono::seconds step, std::chrono::seconds limit);
    std::unordered_map<std::uint32_t, Penalty> penalties_;
    std::unordered_map<std::uint32_t, Penalty> failed_addresses_;
    std::map<identity::PublicKey, Penalty> failed_keys_;
};

class LanViewerCandidates {
public:
    // `limit`: connections held at most (at least 1); `large`: places for
    // descriptions longer than `kLanInlineDescription`; `penalties`: those
    // of an earlier pool, or none to start afresh.
    explicit LanViewerCandidates(SignalingSocket listener, std::size_t limit = lan_connection_room(),
                                 SignalingClock clock = {}, std::size_t large = kLanLargeDescriptions,
                                 std::shared_ptr<LanPenalties> penalties = {});
    LanViewerCandidates(const LanViewerCandidates&) = delete;
    LanViewerCandidates& operator=(const LanViewerCandidates&) = delete;

    // From now on every candidate, present or future, is sent these bytes
    // (the host's encoded offer) before its answer is read. Before this,
    // every candidate waits, with no deadline.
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

    // Candidates held, and those sent the offer or being sent it.
    std::size_t pending() const noexcept { return candidates_.size(); }
    std::size_t offered() const noexcept;
    // Candidates holding a description longer than `kLanInlineDescription`.
    std::size_t large() const noexcept { return large_held_; }
    std::uint64_t accepted() const noexcept { return accepted_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    enum class Stage {
        waiting,  // nothing sent yet: no offer
        sending_offer,
        reading_header,
        awaiting_place,  // a long description, unread until a place is free
        reading_description,
        sending_proof,
        reading_proof
    };
    struct Candidate {
        SignalingSocket socket;
        std::uint32_t address = 0;  // the peer's IPv4 address
        std::uint64_t serial = 0;   // in the order taken
        Stage stage = Stage::waiting;
        std::chrono::steady_clock::time_point taken{};
        std::chrono::steady_clock::time_point deadline{};
        std::size_t done = 0;  // bytes of the current stage moved
        bool large = false;    // holds one of the places for long descriptions
        std::array<std::uint8_t, kLanDescriptionHeaderSize> header{};
        std::uint32_t length = 0;  // of the description the header announced
        std::vector<std::uint8_t> description;
        SignalMessage message;
        std::array<std::uint8_t, kLanProofSize> proof{};  // the host's message, then the candidate's
        std::function<bool(const identity::Signature&)> verifies;
        identity::Signature peer_proof{};
    };
    enum class Progress { waiting, failed, complete };
    using Time = std::chrono::steady_clock::time_point;
    using Iterator = std::deque<Candidate>::iterator;

    static bool reading(const Candidate& candidate) noexcept;
    static bool offered(const Candidate& candidate) noexcept;
    static short watched(const Candidate& candidate) noexcept;  // the poll events
    static bool hung_up(const Candidate& candidate, short revents) noexcept;
    void offer_to(Candidate& candidate, Time now);
    Iterator drop(Iterator candidate, Time now);  // closes it, penalizes its address
    void drop_hung_up(Time now);
    void drop_lowest(Time now);
    void accept_new(Time now);
    Progress advance(Candidate& candidate, const LanAnswerCheck& check, Time now);

    SignalingSocket listener_;
    std::size_t limit_;
    std::size_t large_limit_;
    SignalingClock clock_;
    std::shared_ptr<LanPenalties> penalties_;
    std::vector<std::uint8_t> offer_;
    std::deque<Candidate> candidates_;  // in the order taken
    std::size_t large_held_ = 0;
    Time resting_until_{};  // taking connections rests until then
    std::uint64_t accepted_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace remote::lan
