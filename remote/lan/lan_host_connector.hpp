#pragma once
// The viewer's connection attempts towards a LAN host, as a state machine
// that its caller drives (connect_lan_host in real time; the pool search on
// its own clock).
//
// Why not one connect. A host whose kernel listen queue is full drops a
// connection attempt, and the viewer's system sends it again on a fixed
// schedule (1, 2, 3, 4, 5, 7, 11 and 19 s after the first here). The first
// attempt follows the viewer's last discovery query, which every LAN client
// hears, so every time a single connect sends is known to a client that
// listens, and a client that fills the queue just before each of them keeps
// the viewer out for a fraction of the rate that keeping the queue full all
// the time would take.
//
// What this does instead. The first attempt is opened at the start and kept
// until the deadline, with the system's own resends, exactly as one connect
// was (a slow link's late answer still completes it). From
// `kLanSpreadStart` on, further attempts are opened one after another, each
// after a pause drawn afresh from the kernel's random generator, uniform in
// [`kLanSpreadPauseLow`, `kLanSpreadPauseHigh`]; each is closed after
// `kLanSpreadAttemptLife`, before its system would send it again, so every
// attempt it sends comes at a time drawn here. A client that has not seen
// them (a switched LAN shows nobody else this viewer's unicast packets)
// keeps the viewer out only by keeping the queue full through nearly all of
// the try's 20 s: a gap of g seconds in it lets an attempt in with odds of
// about 1 - exp(-g / 0.1 s).
//
// The first attempt that completes is the connection; the others are closed
// at once (with a reset, so that one the host has already queued is gone
// before it takes a place there). A refused attempt (no listener) or any
// other error ends the connect as a single connect's would, with the same
// text, and so does the 20 s deadline ("LAN signaling deadline exceeded").

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <netinet/in.h>

#include "remote/lan/lan_signaling.hpp"

namespace remote::lan {

inline constexpr std::chrono::milliseconds kLanSpreadStart{300};
inline constexpr std::chrono::milliseconds kLanSpreadPauseLow{50};
inline constexpr std::chrono::milliseconds kLanSpreadPauseHigh{150};
inline constexpr std::chrono::milliseconds kLanSpreadAttemptLife{900};

// A source of uniformly random 32-bit values; an empty one stands for
// system_lan_random().
using LanRandom = std::function<std::uint32_t()>;

// Values from the kernel's cryptographic random generator.
LanRandom system_lan_random();

class LanHostConnector {
public:
    struct Attempt {
        SignalingSocket socket;
        std::chrono::steady_clock::time_point opened;
        bool first = false;  // kept until the deadline
    };

    // Opens the first attempt from `own_address` (its port chosen at the
    // connect) to `host_address`:`port` at `start`; a step at once returns
    // the connection when that attempt completed on the spot. Throws as a
    // connect would when the socket cannot be made or the system refuses
    // the attempt at once.
    LanHostConnector(std::string_view own_address, std::string_view host_address, std::uint16_t port,
                     std::chrono::steady_clock::time_point start, LanRandom random = {});

    // Looks at every attempt without waiting: returns the first that
    // completed (and closes the others); throws "Connect to LAN host failed
    // (errno N)" for one that failed, kLanDeadlineText once `now` is past
    // the deadline; closes attempts past their life and opens the next when
    // it is due.
    std::optional<SignalingSocket> step(std::chrono::steady_clock::time_point now);

    // When a step next has something to do besides an attempt completing
    // (the start, when the first attempt completed on the spot).
    std::chrono::steady_clock::time_point next_due() const;

    // The attempts in flight, oldest first (for the caller's poll).
    const std::vector<Attempt>& attempts() const noexcept { return attempts_; }
    // How many attempts were opened so far.
    int opened() const noexcept { return opened_; }

private:
    std::optional<SignalingSocket> open(std::chrono::steady_clock::time_point now, bool first);
    std::chrono::steady_clock::duration pause();

    sockaddr_in own_{};
    sockaddr_in host_{};
    LanRandom random_;
    std::chrono::steady_clock::time_point start_;
    std::chrono::steady_clock::time_point deadline_;
    std::chrono::steady_clock::time_point next_open_;
    std::vector<Attempt> attempts_;
    std::optional<SignalingSocket> done_;
    int opened_ = 0;
};

}  // namespace remote::lan
