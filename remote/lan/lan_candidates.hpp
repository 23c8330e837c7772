#pragma once
// Host side of LAN signaling while the host waits for its viewer.
//
// The host keeps its listener open until one connection has delivered an
// answer for this session and a device proof that verifies, and has been
// chosen: every accepted connection becomes a candidate and, once the host
// has its offer, receives that offer and is read for an answer, each with
// its own deadlines (the offer within 20 s, then the answer's header within
// 20 s and its session description within another 20 s, as on a single
// connection). A complete answer is checked by the caller, which gives the
// host's own proof for that answer and the check of the sender's; the
// sender's proof is read (20 s) and verified. The host sends its own proof
// only to the candidate it chooses: a viewer writes its proof before it
// reads the host's, so nobody waits for the other, and a candidate that is
// not chosen has learnt nothing it could go on with. A candidate that
// closes, errs, speaks anything but RCLAN04, fails a check or runs out of
// time is closed and forgotten; it never ends the wait, and the others go on
// meanwhile.
//
// Threat model. A client on the LAN holds any number of addresses (a /16,
// 65536 of them), makes a fresh device key for every listen, has read this
// code, and knows the viewer's timing (it sees its discovery broadcast and
// can connect the moment the viewer does). It may connect as often and as
// fast as it likes, read the offer, send an answer that passes every check
// (its own key, a well-formed description for this session) and a proof
// that verifies with its own key, at once or at its deadline, or hold any
// of them back; it may flood the listener. It cannot prove with the
// viewer's key, and it cannot connect from the viewer's address unless it
// runs on the viewer's device. A connection is told from the viewer only by
// its address, by when it came and, once it proves, by its key: whether
// that key has been verified by this host before (a device in the history
// of completed sessions or the trusted list as the listen found them,
// `LanRecords::set_known`), and whether that address or key was chosen and
// its session ended as a slow link's does not (a record). A connection that
// sends what no viewer sends (a malformed message, an answer the host
// refuses, a proof that does not decode or verify) is closed at once and
// leaves nothing behind that ranks its address or key: a client gains
// nothing by sending one that it would not gain by closing.
//
// What the pool promises: the listener never stops taking connections (no
// accept error ends the wait); descriptors and memory stay bounded; a
// connection is sent the offer the moment it is taken, whatever others
// hold; the first connection of an address is never the one pushed out on
// its arrival, and goes only after every connection that has waited
// longer; a key the host has verified before is chosen over any other, and
// a record only ever delays a choice, never refuses it.
//
// The mechanism. Nothing queues for a place: every connection is taken at
// once and, once the host has its offer, sent it and read. What a
// connection can make the host hold is one descriptor, its candidate's
// fixed fields and a description of at most `kLanInlineDescription` bytes;
// a longer one (up to the protocol's 128 KiB) is read only in one of
// `kLanLargeDescriptions` places, first come, and waits unread for a free
// one; it keeps its place for as long as the candidate keeps the
// description (until it is chosen, parked or closed), and the read buffer
// is freed once the description was checked. The pool holds at most `limit` connections (`lan_connection_room`:
// from what the process may open, up to `kLanConnectionLimit`). When one
// more is taken, a connection goes, by these rules in turn:
//  1. those whose peers have already left (a burst may hold many). Stops
//     connections that are already gone from costing a place to one that
//     is still there;
//  2. the first connection that has waited longest since its offer, once
//     that is more than `kLanArrivalGrace`. Stops connections held open for
//     ever from keeping out one that comes later: whatever waited past the
//     grace goes before anything younger, so a viewer that proves within
//     its grace is never the one pushed out while older ones are held;
//  3. a further connection of the address holding the most, its newest
//     that has waited past `kLanArrivalShield`;
//  4. the first connection that has waited longest, once that is more than
//     `kLanArrivalShield`;
//  5. a further connection of the address holding the most, its newest;
//  6. none: while every place is a first connection that came within the
//     shield, the pool takes no connection, and arrivals wait in the
//     kernel's listen queue, in their order, until the oldest has had its
//     shield (or a place frees). The same while every place is a verified
//     candidate that may still be chosen: arrivals wait until a place frees
//     or the choice parks the others, instead of being taken and closed
//     at once (fresh keys that all prove while a known key is awaited
//     back would otherwise close each of the viewer's tries on arrival).
//     Rules 3 and 5 stop one address (a client on the viewer's own machine
//     or behind its NAT among them) from pushing out other addresses' first
//     connections while they are young, however fast it connects; rules 3
//     to 6 stop connections that come after a viewer, from its own address
//     or others, from pushing it out while it proves, within the shield;
//     rule 4 keeps taking arrivals from a flood that fills the pool
//     faster than the grace; and rule 6 keeps an arrival's turn: a burst
//     of `limit` first connections just before it delays it by at most the
//     shield, where turning it away (the newest, as before) let bursts
//     timed every shield and a little keep every try out. Rules 1 to 5
//     act on one more connection before it is taken, 5 after it.
// The search (lan_pool_search_test) shows for the grace (rule 2), the
// crowded address (rules 3 and 5) and the shield (rules 3 and 4), and for
// the choice's known class, choice window and records below, that the
// viewer does worse against the attack each stops when it is off.
// Verified candidates that may still be chosen never go; parked ones do.
// The sockets are watched with epoll, and the
// deadlines, the ranks and the waiters kept in ordered sets, so a step
// costs the connections that have news, and an idle connection costs
// nothing.
//
// A verified candidate is held, its proof unanswered, and chosen: at once
// when its key is known; after `kLanChoiceWindow` when it is new, or at
// once if no other candidate could still prove or the host knows no key,
// but after `kLanReturnWait` however alone it is while a known key that
// took the host during the last set-up comes back; after
// `kLanRecordedWait` when its address or key has a record, however alone
// it is. A better class that proves meanwhile is chosen instead, the
// earliest proof within a class; the host's proof then goes to the chosen
// one only. The known class stops a fresh key proving at once from taking
// a listen from a viewer the host has verified before; the choice window
// gives that viewer the time to prove; a record (only for what an honest
// viewer's session never does, see `LanRecords`) stops one device from
// winning every listen with the same address and key.
//
// After the choice the pool goes on through the chosen session's set-up
// (`hold_choices`): every connection that comes meanwhile is taken, sent
// the offer and read, by the same rules, and none is chosen; a key the
// host knows that proves meanwhile ends a chosen first-time key's session
// that the host's user has not approved yet (the engine's part: the
// viewer's connection closes with the others, and the viewer connects
// again). Any other key that proves meanwhile cannot be chosen in this
// listen (its proof answered the chosen session's offer), so it is parked:
// it keeps the place and rank it had before it proved, among its address's
// connections, and rules 2 to 4 drop it as they would any connection not
// yet verified; it keeps no description, and closes with the offer. So a
// connection that cannot be chosen never takes the place of one that
// arrives, and an address holds no more places once it proved than the
// rules let it hold before. When
// the chosen session fails before its transport is verified, the
// connections that had its offer close (`withdraw_offer`) and the next
// listen takes the pool with those that came since; so the kernel's listen
// queue only ever holds what comes faster than this thread takes it.
//
// Why it holds. Connections that came before the viewer and have waited
// past `kLanArrivalShield` go before it, and connections that come after it
// go before it while it is within the shield, in which a viewer proves (its
// answer and proof take it about 0.1 s on a LAN). A first connection is
// never pushed out on its arrival: when the `limit` places (448 under a
// hard limit of 1024 descriptors, 960 under 2048, 1984 under 4096, 2048
// from 4224 on) all came within the shield, it waits in the listen queue
// behind those that came before it, and the pool takes `limit` a shield
// from that queue. So a viewer is kept out only while the queue is full
// (`kLanListenBacklog`) whenever it sends a connection attempt, and the
// queue stays full only while connections come at least as fast as the
// pool takes them: `limit` / 0.5 s (896 a second under a hard limit of
// 1024, 4096 from 4224 on), from addresses other than the viewer's. The
// viewer's first attempt follows its last discovery query, which every
// LAN client hears, but the others come at times drawn on the viewer
// (`LanHostConnector`), one every 0.1 s on average through the try's 20 s,
// so a client must keep the queue full through nearly all of them whatever
// it knows: below nine tenths of that rate, on average, steady, in bursts
// or timed, it leaves room for more than 2 s of the 20, and one attempt
// finds it. A /16 has addresses enough for the rest, so nine tenths of the
// rate is the bound (`lan_flood_bound`; `lan_connection_room` says it at
// start). (A shield as long as the grace let `limit` / 3 s do it, 149 a
// second under a hard limit of 1024; the newest turned away, bursts of
// `limit` every 0.55 to 0.65 s, 690 to 815 a second; the viewer's system
// alone resending its one attempt at its fixed times, bursts timed 0.35 s
// before each, about 255 a second.) A fresh key proving
// at once cannot keep out a known key, which outranks it for
// `kLanChoiceWindow` after it proved; and when it was chosen first, the
// known key that proves during its set-up ends its session and is chosen
// by the next listen.
//
// What stays open. Clients on the viewer's own address cannot be told from
// it until it proves, so one that came before it and holds on makes the
// viewer a further connection of that address, which goes before other
// addresses' first connections once it has waited past the shield (rule 3,
// after the old ones of rule 2). A viewer slower than the shield (a slow
// link, a loaded machine) is pushed out once `limit` connections came after
// it: at 500 a second, after 0.9 s under a hard limit of 1024 (a shield as
// long as the grace took fewer arrivals, but kept one it took for 3 s). A
// client whose answer and proof verify with a key of its own is
// chosen like any first-time viewer (the host's user sees its code in the
// approval prompt): with a new address and key on every listen, and
// proving before a first-time viewer, it wins every listen (each costs the
// client an address, recorded for `kLanRecordLife`); a viewer the host has
// verified before still gets in. A first-time viewer that connects while
// a chosen first-time key sets up proves in vain and connects again for
// the next listen: the offer it answered is the chosen session's, which the
// host's transport has already bound. A client that opens
// connections faster than this one thread takes them fills the kernel's
// listen queue, where the kernel drops the viewer's connection attempts
// too until there is room (the viewer sends further ones).
//
// Turned against the honest user: none of the pool's rules ranks an address
// or a key by what an honest viewer does or suffers: a cancel before the
// choice, a connection that the pool or a deadline cut, a chosen session
// that a slow link kept from its transport leave nothing behind. The one
// exception is a viewer that cancels after it was chosen and before its
// transport was verified: a record, so that its next try waits
// `kLanRecordedWait` (at once if its key is known). A viewer on a /16 LAN
// full of honest devices is never pushed out by their idle connections:
// they are older than it.
//
// Everything runs on the caller's thread; each step waits at most 100 ms and
// observes the stop token ("Connection cancelled locally").

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "remote/lan/lan_signaling.hpp"
#include "remote/lan/signal_message.hpp"

namespace remote::lan {

// Connections held at most: room for a /21 (2046 addresses) with one
// connection each, fewer when the process may open fewer descriptors.
inline constexpr std::size_t kLanConnectionLimit = 2048;
// The longest description a connection reads without a place of its own,
// and the places for longer ones (up to the protocol's 128 KiB).
inline constexpr std::size_t kLanInlineDescription = 16384;
inline constexpr std::size_t kLanLargeDescriptions = 16;
// New connections taken per step, so candidates keep moving during a flood.
inline constexpr std::size_t kLanAcceptBurst = 64;
// Socket events handled per step; the rest are reported again next step.
inline constexpr std::size_t kLanEventBurst = 256;
// How long after its offer a first connection that has not proved counts as
// newly arrived: while every first connection is, the newest goes from a
// full pool, and after it the one that has waited longest goes first. A
// viewer answers and proves well within it.
inline constexpr std::chrono::seconds kLanArrivalGrace{3};
// How long after its offer a connection is never the one pushed out by
// connections that come after it: a viewer proves well within it (about
// 0.1 s on a LAN). A full pool takes every arrival until its places all
// came within it.
inline constexpr std::chrono::milliseconds kLanArrivalShield{500};
// How long taking connections rests after the process ran out of
// descriptors or memory for one.
inline constexpr std::chrono::milliseconds kLanAcceptRest{100};
// Addresses whose records are remembered, each by its whole address: a /16
// fits, and past it the address met longest ago is forgotten first.
inline constexpr std::size_t kLanAddressMemory = 65536;
// Device keys with a record, remembered at most (the oldest failure is
// forgotten first), and how long a record lasts.
inline constexpr std::size_t kLanRecordedKeys = 4096;
inline constexpr std::chrono::hours kLanRecordLife{24};
// How long a verified candidate with a new key waits for a known key while
// other candidates may still prove, and how long one with a record waits
// for a candidate without one.
inline constexpr std::chrono::seconds kLanChoiceWindow{1};
inline constexpr std::chrono::seconds kLanRecordedWait{3};
// After a chosen first-time key gave way to a known key, how long a new key
// waits for the known one to come back (however alone it is), within how
// long of the giving way.
inline constexpr std::chrono::seconds kLanReturnWait{3};
inline constexpr std::chrono::seconds kLanReturnLimit{20};

// The soft limit of open descriptors the host raises its own to, as far as
// the hard limit allows: room for a full pool beside the rest of the
// process, and not so high that the programs it starts, which inherit it,
// pay for it.
inline constexpr unsigned long kLanDescriptorTarget = 8192;

// Raises this process's soft limit of open descriptors towards
// `kLanDescriptorTarget` (once; a failure leaves it as it was) and gives how
// many connections a pool may hold beside everything else the process keeps
// open: at most `kLanConnectionLimit`, at least 16, half of what the soft
// limit leaves above 128 descriptors for the rest of the process. The first
// call says on standard error how many places that is and the flood it holds
// against (`lan_flood_bound`), and warns when that is below
// `kLanPromisedFlood`.
std::size_t lan_connection_room() noexcept;
// The new connections a second from other addresses than the viewer's, on
// average, steady, in bursts or timed to what the viewer's broadcasts and
// this code tell, that a viewer which proves within `kLanArrivalShield` is
// not kept out by. A pool of `places` takes `places` a shield from the
// kernel's listen queue, so a client keeps that queue full only at that
// rate; the viewer's connection attempts come at times no one else knows
// (LanHostConnector, one every 0.1 s on average for 20 s), so a client that
// leaves the queue with room for a tenth of that time, 2 s of the 20, lets
// one of them in but with odds near e^-20. Nine tenths of the pool's rate
// is therefore the rate stated.
constexpr std::size_t lan_flood_bound(std::size_t places) noexcept {
    return places * 1000 * 9 / (static_cast<std::size_t>(kLanArrivalShield.count()) * 10);
}
// The fewest places whose bound is `rate`.
constexpr std::size_t lan_places_for(std::size_t rate) noexcept {
    const std::size_t per = 1000 * 9;
    return (rate * static_cast<std::size_t>(kLanArrivalShield.count()) * 10 + per - 1) / per;
}
// The flood a known viewer is to get in against, from a /16.
inline constexpr std::size_t kLanPromisedFlood = 500;
// The line `lan_connection_room` writes at start.
std::string lan_pool_notice(std::size_t places, unsigned long soft_limit);

// The host's side of the proof exchange for one complete answer: the proof
// it sends to that answer's sender if it chooses it, and the check of the
// sender's proof.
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

// What the host keeps from one listen to the next: the records of chosen
// sessions that failed and the keys it knows, so that an address or a key
// does not start afresh with every new pool. One pool at a time uses it,
// on its thread. Memory: a place for each recorded address, by its whole
// address (at most 65536 places of about 120 bytes with their index, under
// 8 MiB), at most 4096 recorded keys (about 0.5 MiB) and the known keys.
//
// None of it ranks an address or a key for what an honest viewer does or
// suffers, and a connection closed for what no viewer sends leaves nothing
// here; each rule stops one attack:
// - Records (`chosen_failed`): the address and device key of a chosen
//   connection whose session ended before its transport was verified, but
//   for a deadline that cut a transport making progress (an ICE path), as
//   on a slow link: an answer the host's transport refused, a transport
//   that showed another certificate than its answer named or closed, no
//   ICE path at all (the caller decides). An honest viewer meets one only
//   when it cancels between its choice and its verified transport. A
//   record delays the choice of a candidate with that address or key
//   (`kLanRecordedWait`), so one device cannot win every listen with the
//   same address and key; a session whose transport is verified clears the
//   records of its address and key.
// - Known keys (`set_known`): the keys of the devices in the host's history
//   of verified sessions and its trusted list, as each listen finds them (a
//   device the person removed stops going first at the next listen); a
//   candidate that proves with one is chosen at once.
class LanRecords {
public:
    using Time = std::chrono::steady_clock::time_point;
    LanRecords();
    ~LanRecords();
    LanRecords(const LanRecords&) = delete;
    LanRecords& operator=(const LanRecords&) = delete;

    // The session of a chosen connection failed in a way an honest viewer's
    // never does.
    void chosen_failed(std::uint32_t address, const identity::PublicKey& key, Time now);
    // Its transport was verified: the address and key lose their records.
    void transport_verified(std::uint32_t address, const identity::PublicKey& key);
    bool recorded(std::uint32_t address, const identity::PublicKey& key, Time now) const;

    // A chosen first-time key gave way to a known key, which connects again:
    // until a known key is chosen, or `kLanReturnLimit` has passed, a new
    // key waits `kLanReturnWait` for it.
    void known_returns(Time now) noexcept { returning_until_ = now + kLanReturnLimit; }
    bool returning(Time now) const noexcept { return now < returning_until_; }
    void known_chosen() noexcept { returning_until_ = {}; }

    // The keys this host knows from now on, in place of those before.
    void set_known(const std::vector<identity::PublicKey>& keys);
    bool known(const identity::PublicKey& key) const;
    bool knows_any() const noexcept { return !known_.empty(); }

    // Addresses remembered.
    std::size_t addresses() const noexcept { return places_.size(); }

private:
    struct Place {
        Time failed{};          // its last record
        std::uint64_t met = 0;  // when it was last touched, in touches
    };
    Place& place(std::uint32_t address);  // made when new; the oldest goes past `kLanAddressMemory`
    std::unordered_map<std::uint32_t, Place> places_;
    std::set<std::pair<std::uint64_t, std::uint32_t>> met_;  // (met, address), the oldest first
    std::uint64_t touches_ = 0;
    std::map<identity::PublicKey, Time> failed_keys_;  // key → its last record
    std::set<identity::PublicKey> known_;
    Time returning_until_{};
};

// The pool's rules, each of which can be switched off only to show what it
// stops (the search that plays the attacker against the pool); the host
// runs with all of them.
struct LanPoolRules {
    bool arrival_grace = true;   // rule 2: what waited past the grace goes before the young
    bool crowded = true;         // rule 3: a crowded address's newest before other addresses' young
    bool shield = true;          // rules 3 and 4: what waited past the shield goes before the young
    bool queue_arrivals = true;  // rule 6: a full pool of young first connections leaves arrivals queued
    bool known_first = true;     // a known key is chosen at once, over any other
    bool choice_window = true;   // a new key waits `kLanChoiceWindow` for a known one
    bool records = true;         // a record makes its address and key wait `kLanRecordedWait`
};

class LanViewerCandidates {
public:
    // `limit`: connections held at most (at least 1); `large`: places for
    // descriptions longer than `kLanInlineDescription`; `records`: those
    // of an earlier pool, or none to start afresh.
    explicit LanViewerCandidates(SignalingSocket listener, std::size_t limit = lan_connection_room(),
                                 SignalingClock clock = {}, std::size_t large = kLanLargeDescriptions,
                                 std::shared_ptr<LanRecords> records = {});
    ~LanViewerCandidates();
    LanViewerCandidates(const LanViewerCandidates&) = delete;
    LanViewerCandidates& operator=(const LanViewerCandidates&) = delete;

    void set_rules(const LanPoolRules& rules) noexcept { rules_ = rules; }

    // From now on every candidate, present or future, is sent these bytes
    // (the host's encoded offer) before its answer is read. Before this,
    // every candidate waits, with no deadline.
    void set_offer(std::vector<std::uint8_t> offer);

    // One round of at most 100 ms: moves on the candidates whose sockets
    // have news, drops those that failed, ran out of time or whose peer
    // stopped sending, takes new connections and chooses among the verified
    // ones (see above). A complete, well-formed answer goes to `check`; one
    // it refuses drops its candidate. The chosen candidate, once the host's
    // proof has gone to it, is returned with its connection, answer and
    // proof (the other candidates stay until this object goes); one whose
    // proof does not verify is dropped. Throws for a stop request, a failing
    // listener or epoll and whatever `check` throws (a fault of the host's
    // own, not of the answer).
    // `wait`: how long the step waits for news at most.
    std::optional<LanAnswer> step(const LanAnswerCheck& check, std::stop_token stop,
                                  std::chrono::milliseconds wait = kLanWaitSlice);

    // The chosen session sets up: the pool goes on taking connections,
    // sending them the offer and reading their answers and proofs, and
    // chooses none; `known_proved` tells whether a candidate with a key the
    // host knows has proved meanwhile.
    // Candidates already verified with a key the host does not know are
    // parked (see above), as are those that prove from now on.
    void hold_choices();
    bool known_proved() const noexcept;
    // The chosen device waits for the host's user now, which may take long:
    // a connection that proves with a key the host does not know is closed
    // at once (a viewer then tries again a few times and gives up soon,
    // instead of waiting out its deadline for a proof that cannot come);
    // those parked already close. Until the next offer.
    void refuse_unknown_proofs();
    // The offer's session is over: every candidate that was sent it closes,
    // and the pool goes on taking connections, which wait for the next
    // offer (`set_offer`) with no deadline.
    void withdraw_offer();

    // Candidates held, those sent the offer or being sent it, and those
    // whose proof verified and that await the choice.
    std::size_t pending() const noexcept { return candidates_.size(); }
    std::size_t offered() const noexcept;
    std::size_t verified() const noexcept { return held_.size(); }
    // Candidates that proved during a set-up and cannot be chosen in it.
    std::size_t parked() const noexcept;
    // Candidates whose answer passed the check and whose proof is awaited.
    std::size_t answered() const noexcept;
    // Candidates holding a description longer than `kLanInlineDescription`.
    std::size_t large() const noexcept { return large_held_; }
    std::uint64_t accepted() const noexcept { return accepted_; }
    // Full of first connections that all came within the shield, or of
    // verified candidates that may still be chosen: arrivals wait in the
    // listen queue.
    bool queueing() const noexcept { return full_rest_ && !listener_watched_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    enum class Stage {
        waiting,  // nothing sent yet: no offer
        sending_offer,
        reading_header,
        awaiting_place,  // a long description, unread until a place is free
        reading_description,
        reading_proof,
        verified,       // held until the choice
        parked,         // verified during a set-up with a key the host does not know: never chosen in this listen
        sending_proof,  // chosen: the host's proof goes out
    };
    // The classes of verified candidates, the first chosen first.
    enum class Standing { known, fresh, recorded };
    using Time = std::chrono::steady_clock::time_point;
    struct Candidate {
        SignalingSocket socket;
        std::uint32_t address = 0;  // the peer's IPv4 address
        std::uint64_t serial = 0;   // in the order taken; the epoll key
        Stage stage = Stage::waiting;
        Time deadline = Time::max();  // of the current transfer; max: none
        Time since{};                 // taken, or offered once there is an offer
        Time verified_at{};
        Standing standing = Standing::fresh;
        std::uint32_t watched = 0;  // the epoll events it is registered for
        std::size_t done = 0;       // bytes of the current stage moved
        bool large = false;         // holds one of the places for long descriptions, until its description goes
        std::array<std::uint8_t, kLanDescriptionHeaderSize> header{};
        std::uint32_t length = 0;  // of the description the header announced
        std::vector<std::uint8_t> description;
        SignalMessage message;
        std::array<std::uint8_t, kLanProofSize> proof{};  // the candidate's message, then the host's
        identity::Signature own{};
        std::function<bool(const identity::Signature&)> verifies;
        identity::Signature peer_proof{};
    };
    // failed: the connection ended, ran out of time or sent what no viewer
    // sends.
    enum class Progress { waiting, failed, complete };
    using Serial = std::uint64_t;

    static bool reading(const Candidate& candidate) noexcept;
    static std::uint32_t events_for(const Candidate& candidate) noexcept;
    static bool hung_up(const Candidate& candidate, std::uint32_t events) noexcept;
    void watch(Candidate& candidate);
    void enter(Candidate& candidate, Stage stage, Time now);  // a stage with its deadline and grace
    void set_since(Candidate& candidate, Time since);
    bool first_of_address(const Candidate& candidate) const;
    void rank_first(Candidate& candidate);    // as its address's first connection
    void unrank_first(Candidate& candidate);  // no longer so
    void join_address(Candidate& candidate);
    void rejoin_address(Candidate& candidate);  // back among its address's connections, in the order taken
    void leave_address(Candidate& candidate);   // out of the ranks for good
    Candidate take_out(Serial serial);          // out of every index
    void drop(Serial serial);
    // What a step does with a candidate that moved; a chosen one comes back.
    std::optional<LanAnswer> settle(Serial serial, Progress progress);
    void drop_hung_up();
    std::optional<Serial> aged(Time now) const;  // rules 2 to 4
    void drop_lowest(Time now);
    // Makes room in a full pool for one more connection (rule 1, then 2 to
    // 4); gives the time until which arrivals wait in the listen queue when
    // it may not (rule 6), none when one may come.
    std::optional<Time> room_for_one(Time now);
    void accept_new(Time now);
    void hold(Candidate& candidate, Time now);
    void park(Candidate& candidate, Time now);  // in its address's ranks already
    void release_description(Candidate& candidate) noexcept;
    std::optional<LanAnswer> choose(Time now);
    Progress advance(Candidate& candidate, const LanAnswerCheck& check, Time now);

    SignalingSocket listener_;
    SignalingSocket epoll_;
    std::size_t limit_;
    std::size_t large_limit_;
    SignalingClock clock_;
    std::shared_ptr<LanRecords> records_;
    LanPoolRules rules_;
    std::vector<std::uint8_t> offer_;
    std::unordered_map<Serial, Candidate> candidates_;
    // Candidates not yet verified, by address, in the order taken.
    std::unordered_map<std::uint32_t, std::vector<Serial>> by_address_;
    std::set<std::pair<std::size_t, std::uint32_t>> crowded_;  // (count, address) of those holding two or more
    std::set<std::pair<Time, Serial>> waits_;                  // first connections, by when their wait began
    std::set<std::pair<Time, Serial>> deadlines_;
    std::set<Serial> awaiting_;                          // for a place, first come
    std::set<std::tuple<Standing, Time, Serial>> held_;  // verified, best first
    std::optional<Serial> chosen_;                       // being sent the host's proof
    bool holding_ = false;                               // choosing none (`hold_choices`)
    bool refusing_unknown_ = false;                      // closing unknown keys' proofs (`refuse_unknown_proofs`)
    std::size_t large_held_ = 0;
    bool listener_watched_ = false;
    Time resting_until_{};    // taking connections rests until then
    bool full_rest_ = false;  // for a full pool (rule 6): a place that frees ends it
    std::uint64_t accepted_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace remote::lan
