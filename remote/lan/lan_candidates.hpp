#pragma once
// Host side of LAN signaling while the host waits for a viewer's answer.
//
// The host keeps its listener open until one connection has delivered an
// answer for this session: every accepted connection becomes a candidate,
// receives the same offer and is read for an answer, each with its own
// deadlines (the offer within 20 s, then the answer's header within 20 s and
// its session description within another 20 s, as on a single connection).
// A candidate that closes, errs, speaks anything but RCLAN04 or runs out of
// time is closed and forgotten; it never ends the wait. At most `limit`
// candidates are kept; a new connection beyond that closes one of the address
// that holds the most candidates, the oldest that has not sent a byte first.
// So a client that stalls, sends garbage or opens many connections cannot
// hold the place of a real viewer.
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

// The connection whose answer was chosen, with that answer.
struct LanAnswer {
    SignalingSocket connection;
    SignalMessage answer;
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

    // One round of at most 100 ms: takes new connections, moves every
    // candidate's transfer on and drops those that failed or ran out of time.
    // A complete, well-formed answer that `wanted` accepts is returned with its
    // connection (the other candidates stay until this object goes); one that
    // `wanted` refuses drops its candidate. Throws only for a stop request or a
    // failing listener.
    std::optional<LanAnswer> step(const std::function<bool(const SignalMessage&)>& wanted, std::stop_token stop);

    std::size_t pending() const noexcept { return candidates_.size(); }
    std::uint64_t accepted() const noexcept { return accepted_; }
    std::uint64_t dropped() const noexcept { return dropped_; }

private:
    enum class Stage { awaiting_offer, sending_offer, reading_header, reading_description };
    struct Candidate {
        SignalingSocket socket;
        std::uint32_t address = 0;  // the peer's IPv4 address
        Stage stage = Stage::awaiting_offer;
        std::chrono::steady_clock::time_point deadline{};
        std::size_t done = 0;  // bytes of the current stage moved
        std::array<std::uint8_t, kLanDescriptionHeaderSize> header{};
        std::vector<std::uint8_t> description;
        SignalMessage message;
    };
    enum class Progress { waiting, failed, complete };

    void accept_new(std::chrono::steady_clock::time_point now);
    void make_room();
    Progress advance(Candidate& candidate, std::chrono::steady_clock::time_point now);

    SignalingSocket listener_;
    std::size_t limit_;
    SignalingClock clock_;
    std::vector<std::uint8_t> offer_;
    std::deque<Candidate> candidates_;  // oldest first
    std::uint64_t accepted_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace remote::lan
