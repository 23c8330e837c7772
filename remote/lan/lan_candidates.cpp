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
#include <utility>

#include "remote/common/errors.hpp"

namespace remote::lan {

namespace {

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

}  // namespace

bool LanViewerCandidates::reading(const Candidate& c) noexcept {
    return c.stage == Stage::reading_header || c.stage == Stage::reading_description || c.stage == Stage::reading_proof;
}

short LanViewerCandidates::watched(const Candidate& c) noexcept {
    // A candidate still waiting for the offer is watched only for its peer's
    // end.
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

LanViewerCandidates::LanViewerCandidates(SignalingSocket listener, std::size_t limit, SignalingClock clock)
    : listener_(std::move(listener)), limit_(std::max<std::size_t>(limit, 1)), clock_(std::move(clock)) {}

void LanViewerCandidates::set_offer(std::vector<std::uint8_t> offer) {
    offer_ = std::move(offer);
    const auto now = clock_.now();
    for (Candidate& c : candidates_) {
        if (c.stage == Stage::awaiting_offer) offer_to(c, now);
    }
}

void LanViewerCandidates::offer_to(Candidate& c, std::chrono::steady_clock::time_point now) {
    c.stage = Stage::sending_offer;
    c.done = 0;
    c.offered = now;
    c.deadline = now + kLanTransferLimit;
}

bool LanViewerCandidates::stale(const Candidate& c, std::chrono::steady_clock::time_point now) const {
    return c.stage != Stage::awaiting_offer && now - c.offered >= kLanAnswerGrace;
}

std::size_t LanViewerCandidates::holding(std::uint32_t address) const {
    return static_cast<std::size_t>(std::count_if(candidates_.begin(), candidates_.end(),
                                                  [&](const Candidate& c) { return c.address == address; }));
}

bool LanViewerCandidates::may_accept(std::chrono::steady_clock::time_point now) const {
    if (candidates_.size() < limit_) return true;
    return std::any_of(candidates_.begin(), candidates_.end(),
                       [&](const Candidate& c) { return stale(c, now) || holding(c.address) > 1; });
}

void LanViewerCandidates::drop_hung_up() {
    std::vector<pollfd> fds(candidates_.size());
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        fds[i] = {candidates_[i].socket.fd(), watched(candidates_[i]), 0};
    }
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    std::size_t i = 0;
    std::erase_if(candidates_, [&](const Candidate& c) {
        const bool gone = hung_up(c, fds[i++].revents);
        if (gone) ++dropped_;
        return gone;
    });
}

void LanViewerCandidates::accept_new(std::chrono::steady_clock::time_point now) {
    for (std::size_t taken = 0; taken < kLanAcceptBurst; ++taken) {
        if (candidates_.size() >= limit_) {
            drop_hung_up();
            if (!may_accept(now)) return;  // the rest wait in the backlog
        }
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
        if (!offer_.empty()) offer_to(candidate, now);
        candidates_.push_back(std::move(candidate));
        if (candidates_.size() > limit_) make_room(now);
    }
}

void LanViewerCandidates::make_room(std::chrono::steady_clock::time_point now) {
    // The candidates that came first keep their places: a stale candidate
    // goes first, else the newest of an address that holds several (perhaps
    // the one just taken). Among equals, the address that holds the most
    // gives way, so a flood from one device does not push out the viewer on
    // another, and its newest goes first.
    const auto pick = [&](const auto& eligible) {
        auto victim = candidates_.end();
        std::size_t most = 0;
        for (auto it = candidates_.end(); it != candidates_.begin();) {
            --it;
            if (!eligible(*it)) continue;
            const std::size_t count = holding(it->address);
            if (count > most) {
                most = count;
                victim = it;
            }
        }
        return victim;
    };
    auto victim = pick([&](const Candidate& c) { return stale(c, now); });
    if (victim == candidates_.end()) victim = pick([&](const Candidate& c) { return holding(c.address) > 1; });
    if (victim == candidates_.end()) victim = std::prev(candidates_.end());  // not reached: see may_accept
    candidates_.erase(victim);
    ++dropped_;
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
        case Stage::awaiting_offer: return Progress::waiting;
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
    const bool accepting = may_accept(clock_.now());
    std::vector<pollfd> fds(candidates_.size() + 1);
    // A full pool without room leaves new connections in the backlog; the
    // wait ends within 100 ms, when a candidate may have become stale.
    fds[0] = {accepting ? listener_.fd() : -1, POLLIN, 0};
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
        if (progress == Progress::waiting && (it->stage == Stage::awaiting_offer || now < it->deadline)) {
            ++it;
        } else {
            it = candidates_.erase(it);  // closes the connection
            ++dropped_;
        }
    }
    if (ready > 0 && fds[0].revents != 0) accept_new(now);
    return std::nullopt;
}

}  // namespace remote::lan
