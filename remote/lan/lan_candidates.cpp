#include "remote/lan/lan_candidates.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "remote/common/errors.hpp"

namespace remote::lan {

namespace {

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The process is out of descriptors or memory for one more connection: the
// connection stays in the kernel's queue and taking rests a moment.
bool out_of_room(int err) noexcept { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

}  // namespace

std::size_t lan_connection_room() noexcept {
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kLanDescriptorTarget) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kLanDescriptorTarget);
            ::setrlimit(RLIMIT_NOFILE, &limit);
        }
    });
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kLanConnectionLimit;
    const rlim_t spare = limit.rlim_cur > 128 ? (limit.rlim_cur - 128) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<rlim_t>(spare, 16, kLanConnectionLimit));
}

bool LanPenalties::penalized(std::uint32_t address, Time now) const {
    const auto found = penalties_.find(address);
    return found != penalties_.end() && now < found->second.until;
}

template <class Map, class Key>
void LanPenalties::add(Map& map, const Key& key, Time now, std::chrono::seconds step, std::chrono::seconds limit) {
    if (map.size() >= kLanPenaltyMemory && !map.contains(key)) {
        std::erase_if(map, [&](const auto& entry) { return entry.second.until <= now; });
        if (map.size() >= kLanPenaltyMemory) {
            map.erase(std::min_element(map.begin(), map.end(),
                                       [](const auto& a, const auto& b) { return a.second.until < b.second.until; }));
        }
    }
    Penalty& penalty = map[key];
    const auto most = static_cast<std::uint32_t>(limit / step);
    penalty.ends = std::min<std::uint32_t>(penalty.ends + 1, most);
    penalty.until = now + step * penalty.ends;
}

void LanPenalties::penalize(std::uint32_t address, Time now) {
    add(penalties_, address, now, kLanPenaltyStep, kLanPenaltyLimit);
}

void LanPenalties::chosen_failed(std::uint32_t address, const identity::PublicKey& key, Time now) {
    add(failed_addresses_, address, now, kLanChosenRest, kLanChosenRestLimit);
    add(failed_keys_, key, now, kLanChosenRest, kLanChosenRestLimit);
}

bool LanPenalties::refused(std::uint32_t address, const identity::PublicKey& key, Time now) const {
    const auto address_found = failed_addresses_.find(address);
    const auto key_found = failed_keys_.find(key);
    return (address_found != failed_addresses_.end() && now < address_found->second.until) ||
           (key_found != failed_keys_.end() && now < key_found->second.until);
}

namespace {

enum class Moved { waiting, failed, all };

// Moves what the socket takes of `size` bytes from `done` on, in calls of at
// most 64 KiB.
Moved pump(int fd, std::uint8_t* bytes, std::size_t size, std::size_t& done, SignalDirection direction) {
    while (done < size) {
        const std::size_t chunk = std::min(size - done, kLanChunkLimit);
        const ssize_t moved = direction == SignalDirection::send ? ::send(fd, bytes + done, chunk, MSG_NOSIGNAL)
                                                                 : ::recv(fd, bytes + done, chunk, 0);
        if (moved < 0) return would_block(errno) ? Moved::waiting : Moved::failed;
        if (moved == 0) return Moved::failed;  // the peer closed
        done += static_cast<std::size_t>(moved);
    }
    return Moved::all;
}

}  // namespace

bool LanViewerCandidates::reading(const Candidate& c) noexcept {
    return c.stage == Stage::reading_header || c.stage == Stage::reading_description || c.stage == Stage::reading_proof;
}

bool LanViewerCandidates::offered(const Candidate& c) noexcept { return c.stage != Stage::waiting; }

short LanViewerCandidates::watched(const Candidate& c) noexcept {
    // A candidate that waits for the offer is watched only for its peer's
    // end; one whose description waits for a place only for errors (what
    // it sent is still to be read).
    if (c.stage == Stage::sending_offer || c.stage == Stage::sending_proof) return POLLOUT | POLLRDHUP;
    if (c.stage == Stage::awaiting_place) return 0;
    return reading(c) ? POLLIN | POLLRDHUP : POLLRDHUP;
}

// A peer that has stopped sending and left nothing to read can never finish:
// its answer and its proof are still to come from it. What it did send is
// read first.
bool LanViewerCandidates::hung_up(const Candidate& c, short revents) noexcept {
    if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    return !(reading(c) && (revents & POLLIN));
}

LanViewerCandidates::LanViewerCandidates(SignalingSocket listener, std::size_t limit, SignalingClock clock,
                                         std::size_t large, std::shared_ptr<LanPenalties> penalties)
    : listener_(std::move(listener)),
      limit_(std::max<std::size_t>(limit, 1)),
      large_limit_(large),
      clock_(std::move(clock)),
      penalties_(penalties ? std::move(penalties) : std::make_shared<LanPenalties>()) {}

std::size_t LanViewerCandidates::offered() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(candidates_.begin(), candidates_.end(), [](const Candidate& c) { return offered(c); }));
}

void LanViewerCandidates::set_offer(std::vector<std::uint8_t> offer) {
    offer_ = std::move(offer);
    const Time now = clock_.now();
    for (Candidate& c : candidates_) {
        if (!offered(c)) offer_to(c, now);
    }
}

void LanViewerCandidates::offer_to(Candidate& c, Time now) {
    c.stage = Stage::sending_offer;
    c.done = 0;
    c.deadline = now + kLanTransferLimit;
}

LanViewerCandidates::Iterator LanViewerCandidates::drop(Iterator candidate, Time now) {
    penalties_->penalize(candidate->address, now);
    if (candidate->large) --large_held_;
    ++dropped_;
    return candidates_.erase(candidate);  // closes the connection
}

void LanViewerCandidates::drop_hung_up(Time now) {
    std::vector<pollfd> fds(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        fds[i] = {candidates_[i].socket.fd(), watched(candidates_[i]), 0};
    }
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    std::size_t i = 0;
    for (auto it = candidates_.begin(); it != candidates_.end(); ++i) {
        it = hung_up(*it, fds[i].revents) ? drop(it, now) : std::next(it);
    }
}

// The lowest by rank (the oldest of its address, no penalty, answered,
// fresh), then of the address holding the most, its newest.
void LanViewerCandidates::drop_lowest(Time now) {
    struct Held {
        std::size_t count = 0;
        std::uint64_t oldest = ~std::uint64_t{0};
    };
    std::unordered_map<std::uint32_t, Held> held;
    for (const Candidate& c : candidates_) {
        Held& h = held[c.address];
        ++h.count;
        h.oldest = std::min(h.oldest, c.serial);
    }
    const auto key = [&](const Candidate& c) {
        const Held& h = held[c.address];
        const bool answered = c.stage == Stage::sending_proof || c.stage == Stage::reading_proof;
        const std::array<bool, 4> rank = {c.serial == h.oldest, !penalties_->penalized(c.address, now), answered,
                                          now - c.taken < kLanAnswerGrace};
        // Smallest goes: lowest rank, most held, newest.
        return std::make_tuple(rank, ~h.count, ~c.serial);
    };
    auto victim = candidates_.begin();
    auto victim_key = key(*victim);
    for (auto it = std::next(candidates_.begin()); it != candidates_.end(); ++it) {
        auto k = key(*it);
        if (k < victim_key) {
            victim = it;
            victim_key = k;
        }
    }
    drop(victim, now);
}

void LanViewerCandidates::accept_new(Time now) {
    if (now < resting_until_) return;
    for (std::size_t taken = 0; taken < kLanAcceptBurst; ++taken) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (transient_accept_error(err)) continue;
            if (out_of_room(err)) {
                resting_until_ = now + kLanAcceptRest;
                return;
            }
            throw_wsa_failure("Accept LAN viewer", err);
        }
        SignalingSocket socket(fd);
        if (!lan_peer_allowed(peer, size)) continue;  // closed by its owner
        ++accepted_;
        Candidate candidate;
        candidate.socket = std::move(socket);
        candidate.address = ntohl(peer.sin_addr.s_addr);
        candidate.serial = accepted_;
        candidate.taken = now;
        if (!offer_.empty()) offer_to(candidate, now);
        candidates_.push_back(std::move(candidate));
        if (candidates_.size() <= limit_) continue;
        // Full: those whose peers have already left go first (a burst may
        // hold many), then the lowest.
        drop_hung_up(now);
        if (candidates_.size() > limit_) drop_lowest(now);
    }
}

LanViewerCandidates::Progress LanViewerCandidates::advance(Candidate& c, const LanAnswerCheck& check,
                                                           std::chrono::steady_clock::time_point now) {
    const auto next = [&](Stage stage) {
        c.stage = stage;
        c.done = 0;
        c.deadline = now + kLanTransferLimit;
    };
    const auto waiting_or_failed = [](Moved moved) {
        return moved == Moved::waiting ? Progress::waiting : Progress::failed;
    };
    const int fd = c.socket.fd();
    for (;;) {
        switch (c.stage) {
        case Stage::waiting: return Progress::waiting;
        case Stage::sending_offer: {
            const Moved moved = pump(fd, offer_.data(), offer_.size(), c.done, SignalDirection::send);
            if (moved != Moved::all) return waiting_or_failed(moved);
            next(Stage::reading_header);
            continue;
        }
        case Stage::reading_header: {
            const Moved moved = pump(fd, c.header.data(), c.header.size(), c.done, SignalDirection::receive);
            if (moved != Moved::all) return waiting_or_failed(moved);
            try {
                c.message = decode_lan_description_header(c.header, c.length);
            } catch (const std::exception&) {
                return Progress::failed;
            }
            // The description's deadline runs from here, whether or not it
            // must wait for a place.
            next(c.length > kLanInlineDescription ? Stage::awaiting_place : Stage::reading_description);
            if (c.stage == Stage::reading_description) c.description.resize(c.length);
            continue;
        }
        case Stage::awaiting_place: {
            if (large_held_ >= large_limit_) return Progress::waiting;
            ++large_held_;
            c.large = true;
            c.stage = Stage::reading_description;
            c.description.resize(c.length);
            continue;
        }
        case Stage::reading_description: {
            const Moved moved = pump(fd, c.description.data(), c.description.size(), c.done, SignalDirection::receive);
            if (moved != Moved::all) return waiting_or_failed(moved);
            try {
                attach_lan_description(c.message, c.description);
            } catch (const std::exception&) {
                return Progress::failed;
            }
            // Chosen lately and failed: refused before the host signs.
            if (penalties_->refused(c.address, c.message.public_key, now)) return Progress::failed;
            std::optional<LanProofExchange> exchange = check(c.message);
            if (!exchange) return Progress::failed;
            c.description = {};
            c.proof = encode_lan_proof(exchange->own);
            c.verifies = std::move(exchange->verifies);
            next(Stage::sending_proof);
            continue;
        }
        case Stage::sending_proof: {
            const Moved moved = pump(fd, c.proof.data(), c.proof.size(), c.done, SignalDirection::send);
            if (moved != Moved::all) return waiting_or_failed(moved);
            next(Stage::reading_proof);
            continue;
        }
        case Stage::reading_proof: {
            const Moved moved = pump(fd, c.proof.data(), c.proof.size(), c.done, SignalDirection::receive);
            if (moved != Moved::all) return waiting_or_failed(moved);
            try {
                c.peer_proof = decode_lan_proof(c.proof);
            } catch (const std::exception&) {
                return Progress::failed;
            }
            return c.verifies(c.peer_proof) ? Progress::complete : Progress::failed;
        }
        }
    }
}

std::optional<LanAnswer> LanViewerCandidates::step(const LanAnswerCheck& check, std::stop_token stop) {
    if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledText));
    // The listener is watched unless taking rests: a flood is taken and
    // closed by the rules above instead of filling the kernel's queue.
    const Time before = clock_.now();
    const bool resting = before < resting_until_;
    std::vector<pollfd> fds(candidates_.size() + 1);
    fds[0] = {resting ? -1 : listener_.fd(), POLLIN, 0};
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        fds[i + 1] = {candidates_[i].socket.fd(), watched(candidates_[i]), 0};
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kLanWaitSlice.count()));
    if (ready < 0 && errno != EINTR) throw_wsa_failure("Wait for LAN signaling socket", errno);
    if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledText));
    if (ready > 0 && (fds[0].revents & POLLNVAL)) throw_wsa_failure("Wait for LAN signaling socket", EBADF);

    const auto now = clock_.now();
    std::size_t index = 1;
    for (auto it = candidates_.begin(); it != candidates_.end(); ++index) {
        // Only a candidate whose socket has news, or that waits for a place,
        // can move: the others cost no call, however many wait.
        const short revents = ready > 0 ? fds[index].revents : 0;
        Progress progress = Progress::waiting;
        if (revents != 0 && hung_up(*it, revents)) {
            progress = Progress::failed;
        } else if (revents != 0 || it->stage == Stage::awaiting_place) {
            progress = advance(*it, check, now);
        }
        if (progress == Progress::complete) {
            LanAnswer chosen{std::move(it->socket), std::move(it->message), it->peer_proof, it->address};
            if (it->large) --large_held_;
            candidates_.erase(it);
            return chosen;
        }
        if (progress == Progress::waiting && (!offered(*it) || now < it->deadline)) {
            ++it;
        } else {
            it = drop(it, now);
        }
    }
    if ((ready > 0 && fds[0].revents != 0) || (resting && now >= resting_until_)) accept_new(now);
    return std::nullopt;
}

}  // namespace remote::lan
