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

LanViewerCandidates::LanViewerCandidates(SignalingSocket listener, std::size_t limit, SignalingClock clock)
    : listener_(std::move(listener)), limit_(std::max<std::size_t>(limit, 1)), clock_(std::move(clock)) {}

void LanViewerCandidates::set_offer(std::vector<std::uint8_t> offer) {
    offer_ = std::move(offer);
    const auto now = clock_.now();
    for (Candidate& c : candidates_) {
        if (c.stage != Stage::awaiting_offer) continue;
        c.stage = Stage::sending_offer;
        c.done = 0;
        c.deadline = now + kLanTransferLimit;
    }
}

void LanViewerCandidates::accept_new(std::chrono::steady_clock::time_point now) {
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
        if (!offer_.empty()) {
            candidate.stage = Stage::sending_offer;
            candidate.deadline = now + kLanTransferLimit;
        }
        candidate.address = ntohl(peer.sin_addr.s_addr);
        if (candidates_.size() >= limit_) make_room();
        candidates_.push_back(std::move(candidate));
    }
}

void LanViewerCandidates::make_room() {
    // A flood from one device must not push out the viewer on another: the
    // address with the most candidates gives one up, the oldest that has not
    // sent a byte first, else its oldest.
    std::uint32_t crowded = candidates_.front().address;
    std::size_t most = 0;
    for (const Candidate& c : candidates_) {
        const auto count = static_cast<std::size_t>(std::count_if(
            candidates_.begin(), candidates_.end(), [&](const Candidate& o) { return o.address == c.address; }));
        if (count > most) {
            most = count;
            crowded = c.address;
        }
    }
    const auto silent = [](const Candidate& c) {
        return c.stage != Stage::reading_description && !(c.stage == Stage::reading_header && c.done > 0);
    };
    auto victim = std::find_if(candidates_.begin(), candidates_.end(),
                               [&](const Candidate& c) { return c.address == crowded && silent(c); });
    if (victim == candidates_.end()) {
        victim = std::find_if(candidates_.begin(), candidates_.end(),
                              [&](const Candidate& c) { return c.address == crowded; });
    }
    candidates_.erase(victim);
    ++dropped_;
}

LanViewerCandidates::Progress LanViewerCandidates::advance(Candidate& c, std::chrono::steady_clock::time_point now) {
    for (;;) {
        switch (c.stage) {
        case Stage::awaiting_offer: return Progress::waiting;
        case Stage::sending_offer: {
            if (c.done == offer_.size()) {
                c.stage = Stage::reading_header;
                c.done = 0;
                c.deadline = now + kLanTransferLimit;
                continue;
            }
            const std::size_t chunk = std::min(offer_.size() - c.done, kLanChunkLimit);
            const ssize_t moved = ::send(c.socket.fd(), offer_.data() + c.done, chunk, MSG_NOSIGNAL);
            if (moved < 0) return would_block(errno) ? Progress::waiting : Progress::failed;
            if (moved == 0) return Progress::failed;
            c.done += static_cast<std::size_t>(moved);
            continue;
        }
        case Stage::reading_header: {
            if (c.done == c.header.size()) {
                std::uint32_t length = 0;
                try {
                    c.message = decode_lan_description_header(c.header, length);
                } catch (const std::exception&) {
                    return Progress::failed;
                }
                c.description.resize(length);
                c.stage = Stage::reading_description;
                c.done = 0;
                c.deadline = now + kLanTransferLimit;
                continue;
            }
            const std::size_t chunk = std::min(c.header.size() - c.done, kLanChunkLimit);
            const ssize_t moved = ::recv(c.socket.fd(), c.header.data() + c.done, chunk, 0);
            if (moved < 0) return would_block(errno) ? Progress::waiting : Progress::failed;
            if (moved == 0) return Progress::failed;  // the peer closed
            c.done += static_cast<std::size_t>(moved);
            continue;
        }
        case Stage::reading_description: {
            if (c.done == c.description.size()) {
                try {
                    attach_lan_description(c.message, c.description);
                } catch (const std::exception&) {
                    return Progress::failed;
                }
                return Progress::complete;
            }
            const std::size_t chunk = std::min(c.description.size() - c.done, kLanChunkLimit);
            const ssize_t moved = ::recv(c.socket.fd(), c.description.data() + c.done, chunk, 0);
            if (moved < 0) return would_block(errno) ? Progress::waiting : Progress::failed;
            if (moved == 0) return Progress::failed;
            c.done += static_cast<std::size_t>(moved);
            continue;
        }
        }
    }
}

std::optional<LanAnswer> LanViewerCandidates::step(const std::function<bool(const SignalMessage&)>& wanted,
                                                   std::stop_token stop) {
    if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledText));
    std::vector<pollfd> fds(candidates_.size() + 1);
    fds[0] = {listener_.fd(), POLLIN, 0};
    for (std::size_t i = 0; i < candidates_.size(); ++i) {
        const Candidate& c = candidates_[i];
        // A candidate still waiting for the offer is not watched: its hang-up
        // would only wake the wait again and again; sending the offer reports it.
        fds[i + 1].fd = c.stage == Stage::awaiting_offer ? -1 : c.socket.fd();
        fds[i + 1].events = c.stage == Stage::sending_offer ? POLLOUT : POLLIN;
    }
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kLanWaitSlice.count()));
    if (ready < 0 && errno != EINTR) throw_wsa_failure("Wait for LAN signaling socket", errno);
    if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledText));
    if (fds[0].revents & POLLNVAL) throw_wsa_failure("Wait for LAN signaling socket", EBADF);

    const auto now = clock_.now();
    if (ready > 0 && fds[0].revents != 0) accept_new(now);
    for (auto it = candidates_.begin(); it != candidates_.end();) {
        const Progress progress = advance(*it, now);
        bool keep = progress == Progress::waiting && (it->stage == Stage::awaiting_offer || now < it->deadline);
        if (progress == Progress::complete) {
            if (wanted(it->message)) {
                LanAnswer chosen{std::move(it->socket), std::move(it->message)};
                candidates_.erase(it);
                return chosen;
            }
            keep = false;
        }
        if (keep) {
            ++it;
        } else {
            it = candidates_.erase(it);  // closes the connection
            ++dropped_;
        }
    }
    return std::nullopt;
}

}  // namespace remote::lan
