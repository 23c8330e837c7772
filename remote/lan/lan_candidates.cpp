#include "remote/lan/lan_candidates.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <stdexcept>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "remote/common/errors.hpp"

namespace remote::lan {

namespace {

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

bool LanViewerCandidates::reading(const Candidate& c) noexcept {
    return c.stage == Stage::reading_header || c.stage == Stage::reading_description || c.stage == Stage::reading_proof;
}

bool LanViewerCandidates::offered(const Candidate& c) noexcept { return c.stage != Stage::waiting; }

short LanViewerCandidates::watched(const Candidate& c) noexcept {
    // A waiting candidate is watched only for its peer's end.
    if (c.stage == Stage::sending_offer || c.stage == Stage::sending_proof) return POLLOUT | POLLRDHUP;
    return reading(c) ? POLLIN | POLLRDHUP : POLLRDHUP;
}

// A peer that has stopped sending and left nothing to read can never finish:
// its answer and its proof are still to come from it. What it did send is
// read first.
bool LanViewerCandidates::hung_up(const Candidate& c, short revents) noexcept {
    if ((revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
    return !(reading(c) && (revents & POLLIN));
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

LanViewerCandidates::LanViewerCandidates(SignalingSocket listener, std::size_t limit, SignalingClock clock,
                                         std::size_t waiting)
    : listener_(std::move(listener)),
      limit_(std::max<std::size_t>(limit, 1)),
      waiting_(std::max<std::size_t>(waiting, 1)),
      clock_(std::move(clock)) {}

std::size_t LanViewerCandidates::offered() const noexcept {
    return static_cast<std::size_t>(
        std::count_if(candidates_.begin(), candidates_.end(), [](const Candidate& c) { return offered(c); }));
}

void LanViewerCandidates::set_offer(std::vector<std::uint8_t> offer) {
    offer_ = std::move(offer);
    promote(clock_.now());
}

void LanViewerCandidates::offer_to(Candidate& c, Time now) {
    c.stage = Stage::sending_offer;
    c.done = 0;
    c.offered = now;
    c.deadline = now + kLanTransferLimit;
}

bool LanViewerCandidates::penalized(std::uint32_t address, Time now) const {
    const auto found = penalties_.find(address);
    return found != penalties_.end() && now < found->second.until;
}

void LanViewerCandidates::penalize(std::uint32_t address, Time now) {
    if (penalties_.size() >= kLanPenaltyMemory && !penalties_.contains(address)) {
        std::erase_if(penalties_, [&](const auto& entry) { return entry.second.until <= now; });
        if (penalties_.size() >= kLanPenaltyMemory) {
            penalties_.erase(std::min_element(penalties_.begin(), penalties_.end(), [](const auto& a, const auto& b) {
                return a.second.until < b.second.until;
            }));
        }
    }
    Penalty& penalty = penalties_[address];
    penalty.ends = std::min<std::uint32_t>(penalty.ends + 1, static_cast<std::uint32_t>(kLanPenaltyLimit.count()));
    penalty.until = now + kLanPenaltyStep * penalty.ends;
}

LanViewerCandidates::Iterator LanViewerCandidates::drop(Iterator candidate, Time now) {
    penalize(candidate->address, now);
    ++dropped_;
    return candidates_.erase(candidate);  // closes the connection
}

std::size_t LanViewerCandidates::holding(std::uint32_t address, bool offered_only) const {
    return static_cast<std::size_t>(std::count_if(candidates_.begin(), candidates_.end(), [&](const Candidate& c) {
        return c.address == address && (!offered_only || offered(c));
    }));
}

LanViewerCandidates::Rank LanViewerCandidates::rank(const Candidate& c, Time now) const {
    const bool answered = c.stage == Stage::sending_proof || c.stage == Stage::reading_proof;
    const bool first = std::none_of(candidates_.begin(), candidates_.end(), [&](const Candidate& other) {
        return offered(other) && other.address == c.address && other.serial < c.serial;
    });
    return {!penalized(c.address, now), answered, first, now - c.offered < kLanAnswerGrace};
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

void LanViewerCandidates::accept_new(Time now) {
    for (std::size_t taken = 0; taken < kLanAcceptBurst; ++taken) {
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (transient_accept_error(err)) continue;
            throw_wsa_failure("Accept LAN viewer", err);
        }
        SignalingSocket socket(fd);
        if (!lan_peer_allowed(peer, size)) continue;  // closed by its owner
        ++accepted_;
        Candidate candidate;
        candidate.socket = std::move(socket);
        candidate.address = ntohl(peer.sin_addr.s_addr);
        candidate.serial = accepted_;
        candidates_.push_back(std::move(candidate));
        if (candidates_.size() - offered() <= waiting_) continue;
        // Too many wait: those whose peers have already left go first (a
        // burst may hold many), then the lowest, penalized first, then of the
        // address holding the most, its newest (perhaps the one just taken).
        drop_hung_up(now);
        if (candidates_.size() - offered() <= waiting_) continue;
        std::unordered_map<std::uint32_t, std::size_t> counts;
        for (const Candidate& c : candidates_) ++counts[c.address];
        auto victim = candidates_.end();
        for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
            if (offered(*it)) continue;
            const auto key = std::make_tuple(penalized(it->address, now), counts[it->address], it->serial);
            if (victim == candidates_.end() ||
                key > std::make_tuple(penalized(victim->address, now), counts[victim->address], victim->serial)) {
                victim = it;
            }
        }
        drop(victim, now);
    }
}

void LanViewerCandidates::promote(Time now) {
    if (offer_.empty()) return;  // every candidate waits for the offer
    for (;;) {
        // The best waiting candidate: no penalty, fewest offered of its
        // address, oldest.
        auto best = candidates_.end();
        auto best_key = std::make_tuple(true, std::size_t{0}, std::uint64_t{0});
        for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
            if (offered(*it)) continue;
            const auto key = std::make_tuple(penalized(it->address, now), holding(it->address, true), it->serial);
            if (best == candidates_.end() || key < best_key) {
                best = it;
                best_key = key;
            }
        }
        if (best == candidates_.end()) return;
        if (offered() < limit_) {
            offer_to(*best, now);
            continue;
        }
        // Full: the lowest-ranked offered candidate, of the address holding
        // the most, its newest, gives way only to a contender that ranks
        // strictly higher as a first, fresh candidate of its address.
        const Rank contender = {!std::get<0>(best_key), false, std::get<1>(best_key) == 0, true};
        auto victim = candidates_.end();
        auto victim_key = std::make_tuple(Rank{}, std::size_t{0}, std::uint64_t{0});
        for (auto it = candidates_.begin(); it != candidates_.end(); ++it) {
            if (!offered(*it)) continue;
            // Lowest rank, then most held, then newest: smallest key.
            const auto key = std::make_tuple(rank(*it, now), ~holding(it->address, true), ~it->serial);
            if (victim == candidates_.end() || key < victim_key) {
                victim = it;
                victim_key = key;
            }
        }
        if (!(std::get<0>(victim_key) < contender)) return;
        const std::uint64_t serial = best->serial;
        drop(victim, now);
        const auto promoted = std::find_if(candidates_.begin(), candidates_.end(),
                                           [&](const Candidate& c) { return c.serial == serial; });
        offer_to(*promoted, now);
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
            std::uint32_t length = 0;
            try {
                c.message = decode_lan_description_header(c.header, length);
            } catch (const std::exception&) {
                return Progress::failed;
            }
            c.description.resize(length);
            next(Stage::reading_description);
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
    // The listener is always watched: a flood is taken and closed by the
    // rules above instead of filling the kernel's queue.
    std::vector<pollfd> fds(candidates_.size() + 1);
    fds[0] = {listener_.fd(), POLLIN, 0};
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
        Progress progress = Progress::failed;
        if (ready <= 0 || !hung_up(*it, fds[index].revents)) progress = advance(*it, check, now);
        if (progress == Progress::complete) {
            LanAnswer chosen{std::move(it->socket), std::move(it->message), it->peer_proof};
            candidates_.erase(it);
            return chosen;
        }
        if (progress == Progress::waiting && (!offered(*it) || now < it->deadline)) {
            ++it;
        } else {
            it = drop(it, now);
        }
    }
    if (ready > 0 && fds[0].revents != 0) accept_new(now);
    // Places free up and ranks change with time, not only with traffic.
    promote(now);
    return std::nullopt;
}

}  // namespace remote::lan
