#include "remote/lan/lan_candidates.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote/common/errors.hpp"

namespace remote::lan {

namespace {

bool would_block(int err) noexcept { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// The process is out of descriptors or memory for one more connection: the
// connection stays in the kernel's queue and taking rests a moment.
bool out_of_room(int err) noexcept {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == ENOSPC;
}

constexpr std::uint64_t kListenerKey = 0;  // candidates' serials start at 1

}  // namespace

namespace {

std::size_t room_under(const rlimit& limit) noexcept {
    if (limit.rlim_cur == RLIM_INFINITY) return kLanConnectionLimit;
    const rlim_t spare = limit.rlim_cur > 128 ? (limit.rlim_cur - 128) / 2 : 0;
    return static_cast<std::size_t>(std::clamp<rlim_t>(spare, 16, kLanConnectionLimit));
}

}  // namespace

std::string lan_pool_notice(std::size_t places, unsigned long soft_limit) {
    const std::size_t bound = lan_flood_bound(places);
    std::string line = "LAN pool: " + std::to_string(places) + " connections under an open-file limit of " +
                       std::to_string(soft_limit) + "; a viewer that proves within " +
                       std::to_string(kLanArrivalShield.count()) + " ms is not kept out by up to " +
                       std::to_string(bound) + " new connections a second from other addresses, steady, in bursts or timed";
    if (bound < kLanPromisedFlood) {
        line +=
            ". That is below the " + std::to_string(kLanPromisedFlood) +
            " a second this program is built to hold: raise the hard open-file limit to at least " +
            std::to_string(128 + 2 * lan_places_for(kLanPromisedFlood)) +
            " (LimitNOFILE=, limits.conf)";
    }
    return line;
}

std::size_t lan_connection_room() noexcept {
    static std::once_flag raised;
    std::call_once(raised, [] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
        if (limit.rlim_cur < kLanDescriptorTarget) {
            limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, kLanDescriptorTarget);
            ::setrlimit(RLIMIT_NOFILE, &limit);
            ::getrlimit(RLIMIT_NOFILE, &limit);
        }
        try {
            const std::string line = lan_pool_notice(room_under(limit), static_cast<unsigned long>(limit.rlim_cur));
            std::fprintf(stderr, "%s\n", line.c_str());
        } catch (const std::exception&) {
            // No memory for the line: the pool works without it.
        }
    });
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kLanConnectionLimit;
    return room_under(limit);
}

// ----- what outlives a pool

LanRecords::LanRecords() = default;
LanRecords::~LanRecords() = default;

LanRecords::Place& LanRecords::place(std::uint32_t address) {
    auto [it, made] = places_.try_emplace(address);
    Place& p = it->second;
    if (!made) met_.erase({p.met, address});
    p.met = ++touches_;
    met_.insert({p.met, address});
    if (places_.size() > kLanAddressMemory) {
        const std::uint32_t oldest = met_.begin()->second;
        met_.erase(met_.begin());
        places_.erase(oldest);
    }
    return p;
}

void LanRecords::chosen_failed(std::uint32_t address, const identity::PublicKey& key, Time now) {
    place(address).failed = now;
    failed_keys_[key] = now;
    if (failed_keys_.size() > kLanRecordedKeys) {
        failed_keys_.erase(std::min_element(failed_keys_.begin(), failed_keys_.end(),
                                            [](const auto& a, const auto& b) { return a.second < b.second; }));
    }
}

void LanRecords::transport_verified(std::uint32_t address, const identity::PublicKey& key) {
    if (const auto found = places_.find(address); found != places_.end()) {
        met_.erase({found->second.met, address});
        places_.erase(found);
    }
    failed_keys_.erase(key);
}

bool LanRecords::recorded(std::uint32_t address, const identity::PublicKey& key, Time now) const {
    if (const auto p = places_.find(address); p != places_.end() && now < p->second.failed + kLanRecordLife)
        return true;
    const auto found = failed_keys_.find(key);
    return found != failed_keys_.end() && now < found->second + kLanRecordLife;
}

void LanRecords::set_known(const std::vector<identity::PublicKey>& keys) {
    known_ = std::set<identity::PublicKey>(keys.begin(), keys.end());
}

bool LanRecords::known(const identity::PublicKey& key) const { return known_.contains(key); }

// ----- the pool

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

std::uint32_t LanViewerCandidates::events_for(const Candidate& c) noexcept {
    // A candidate that waits for the offer is watched only for its peer's
    // end; one whose description waits for a place, or that waits for the
    // choice, only for errors and a connection gone both ways.
    switch (c.stage) {
    case Stage::sending_offer:
    case Stage::sending_proof: return EPOLLOUT | EPOLLRDHUP;
    case Stage::awaiting_place: return 0;
    case Stage::reading_header:
    case Stage::reading_description:
    case Stage::reading_proof: return EPOLLIN | EPOLLRDHUP;
    case Stage::waiting:
    case Stage::parked: return EPOLLRDHUP;
    case Stage::verified: return 0;
    }
    return 0;
}

// A peer that has stopped sending and left nothing to read can never finish:
// its answer and its proof are still to come from it. What it did send is
// read first. A verified one has sent everything and may still read the
// host's proof: it is gone only once the connection is; the chosen one's
// send decides. A parked one will never be sent a proof: a viewer that
// waits for one does not stop sending.
bool LanViewerCandidates::hung_up(const Candidate& c, std::uint32_t events) noexcept {
    if (c.stage == Stage::sending_proof) return false;
    if (c.stage == Stage::verified) return (events & (EPOLLHUP | EPOLLERR)) != 0;
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) == 0) return false;
    return !(reading(c) && (events & EPOLLIN));
}

LanViewerCandidates::LanViewerCandidates(SignalingSocket listener, std::size_t limit, SignalingClock clock,
                                         std::size_t large, std::shared_ptr<LanRecords> records)
    : listener_(std::move(listener)),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)),
      limit_(std::max<std::size_t>(limit, 1)),
      large_limit_(large),
      clock_(std::move(clock)),
      records_(records ? std::move(records) : std::make_shared<LanRecords>()) {
    if (!epoll_.valid()) throw_wsa_failure("Watch LAN signaling sockets", errno);
    if (listener_.valid()) {
        epoll_event event{EPOLLIN, {.u64 = kListenerKey}};
        if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, listener_.fd(), &event) != 0)
            throw_wsa_failure("Watch LAN signaling sockets", errno);
        listener_watched_ = true;
    }
}

LanViewerCandidates::~LanViewerCandidates() = default;

void LanViewerCandidates::hold_choices() {
    holding_ = true;
    // Those verified with a key the host does not know cannot be chosen in
    // this listen any more; a known one stays, for the engine to see.
    std::vector<Serial> unknown;
    for (const auto& [standing, at, serial] : held_) {
        if (standing != Standing::known) unknown.push_back(serial);
    }
    const Time now = clock_.now();
    for (const Serial serial : unknown) {
        Candidate& c = candidates_.at(serial);
        held_.erase({c.standing, c.verified_at, serial});
        rejoin_address(c);
        park(c, now);
    }
    // Parked candidates can go: arrivals that waited for a place are taken.
    if (!unknown.empty() && full_rest_) resting_until_ = {};
}

void LanViewerCandidates::refuse_unknown_proofs() {
    if (refusing_unknown_) return;
    refusing_unknown_ = true;
    std::vector<Serial> parked;
    for (const auto& [serial, c] : candidates_) {
        if (c.stage == Stage::parked) parked.push_back(serial);
    }
    for (const Serial serial : parked) drop(serial);
}

std::size_t LanViewerCandidates::parked() const noexcept {
    return static_cast<std::size_t>(std::count_if(candidates_.begin(), candidates_.end(),
                                                  [](const auto& c) { return c.second.stage == Stage::parked; }));
}

bool LanViewerCandidates::known_proved() const noexcept {
    return !held_.empty() && std::get<0>(*held_.begin()) == Standing::known;
}

void LanViewerCandidates::withdraw_offer() {
    holding_ = false;
    refusing_unknown_ = false;
    std::vector<Serial> offered;
    for (const auto& [serial, c] : candidates_) {
        if (c.stage != Stage::waiting) offered.push_back(serial);
    }
    for (const Serial serial : offered) drop(serial);
    offer_.clear();
}

std::size_t LanViewerCandidates::offered() const noexcept {
    return static_cast<std::size_t>(std::count_if(candidates_.begin(), candidates_.end(),
                                                  [](const auto& c) { return c.second.stage != Stage::waiting; }));
}

std::size_t LanViewerCandidates::answered() const noexcept {
    return static_cast<std::size_t>(std::count_if(
        candidates_.begin(), candidates_.end(), [](const auto& c) { return c.second.stage == Stage::reading_proof; }));
}

void LanViewerCandidates::watch(Candidate& c) {
    const std::uint32_t events = events_for(c);
    if (events == c.watched) return;
    epoll_event event{events, {.u64 = c.serial}};
    if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, c.socket.fd(), &event) != 0)
        throw_wsa_failure("Watch LAN signaling sockets", errno);
    c.watched = events;
}

void LanViewerCandidates::enter(Candidate& c, Stage stage, Time now) {
    c.stage = stage;
    c.done = 0;
    if (c.deadline != Time::max()) deadlines_.erase({c.deadline, c.serial});
    const bool untimed = stage == Stage::waiting || stage == Stage::verified || stage == Stage::parked;
    c.deadline = untimed ? Time::max() : now + kLanTransferLimit;
    if (c.deadline != Time::max()) deadlines_.insert({c.deadline, c.serial});
    if (stage == Stage::sending_offer) set_since(c, now);
}

bool LanViewerCandidates::first_of_address(const Candidate& c) const {
    const auto found = by_address_.find(c.address);
    return found != by_address_.end() && !found->second.empty() && found->second.front() == c.serial;
}

void LanViewerCandidates::set_since(Candidate& c, Time since) {
    const bool ranked = first_of_address(c);
    if (ranked) waits_.erase({c.since, c.serial});
    c.since = since;
    if (ranked) waits_.insert({c.since, c.serial});
}

void LanViewerCandidates::rank_first(Candidate& c) { waits_.insert({c.since, c.serial}); }

void LanViewerCandidates::unrank_first(Candidate& c) { waits_.erase({c.since, c.serial}); }

namespace {

void recount(std::set<std::pair<std::size_t, std::uint32_t>>& crowded, std::uint32_t address, std::size_t before,
             std::size_t after) {
    if (before >= 2) crowded.erase({before, address});
    if (after >= 2) crowded.insert({after, address});
}

}  // namespace

void LanViewerCandidates::join_address(Candidate& c) {
    std::vector<Serial>& held = by_address_[c.address];
    held.push_back(c.serial);
    recount(crowded_, c.address, held.size() - 1, held.size());
    if (held.size() == 1) rank_first(c);
}

void LanViewerCandidates::rejoin_address(Candidate& c) {
    std::vector<Serial>& held = by_address_[c.address];
    const auto at = std::lower_bound(held.begin(), held.end(), c.serial);
    const bool first = at == held.begin();
    if (first && !held.empty()) unrank_first(candidates_.at(held.front()));
    held.insert(at, c.serial);
    recount(crowded_, c.address, held.size() - 1, held.size());
    if (first) rank_first(c);
}

void LanViewerCandidates::leave_address(Candidate& c) {
    const auto found = by_address_.find(c.address);
    if (found == by_address_.end()) return;
    std::vector<Serial>& held = found->second;
    const auto it = std::find(held.begin(), held.end(), c.serial);
    if (it == held.end()) return;
    const bool was_first = it == held.begin();
    if (was_first) unrank_first(c);
    held.erase(it);
    recount(crowded_, c.address, held.size() + 1, held.size());
    if (held.empty()) {
        by_address_.erase(found);
    } else if (was_first) {
        rank_first(candidates_.at(held.front()));
    }
}

LanViewerCandidates::Candidate LanViewerCandidates::take_out(Serial serial) {
    Candidate& c = candidates_.at(serial);
    if (c.stage == Stage::verified) {
        held_.erase({c.standing, c.verified_at, serial});
    } else if (c.stage != Stage::sending_proof) {
        leave_address(c);
    }
    if (chosen_ == serial) chosen_.reset();
    if (c.deadline != Time::max()) deadlines_.erase({c.deadline, serial});
    if (c.stage == Stage::awaiting_place) awaiting_.erase(serial);
    if (c.large) --large_held_;
    Candidate out = std::move(c);
    candidates_.erase(serial);
    return out;
}

void LanViewerCandidates::drop(Serial serial) {
    take_out(serial);  // closes the connection
    ++dropped_;
}

void LanViewerCandidates::drop_hung_up() {
    std::array<epoll_event, kLanEventBurst> events{};
    const int ready = ::epoll_wait(epoll_.fd(), events.data(), static_cast<int>(events.size()), 0);
    for (int i = 0; i < ready; ++i) {
        // epoll_event is packed: the key is copied out before a reference binds to it.
        const Serial serial = events[i].data.u64;
        const auto found = candidates_.find(serial);
        if (found == candidates_.end() || !hung_up(found->second, events[i].events)) continue;
        drop(found->first);
    }
}

// Rules 2 to 4 of the header, in turn: a connection that has waited past
// the grace or the shield.
std::optional<LanViewerCandidates::Serial> LanViewerCandidates::aged(Time now) const {
    const auto past = [now](Time since, auto wait) { return since + wait <= now; };
    if (rules_.arrival_grace && !waits_.empty() && past(waits_.begin()->first, kLanArrivalGrace))
        return waits_.begin()->second;
    if (rules_.shield) {
        // The crowded address's further connections, the newest first, not its first.
        if (rules_.crowded && !crowded_.empty()) {
            const std::vector<Serial>& crowded = by_address_.at(crowded_.rbegin()->second);
            for (auto it = crowded.rbegin(); std::next(it) != crowded.rend(); ++it) {
                if (past(candidates_.at(*it).since, kLanArrivalShield)) return *it;
            }
        }
        if (!waits_.empty() && past(waits_.begin()->first, kLanArrivalShield)) return waits_.begin()->second;
    }
    return std::nullopt;
}

// The rules 2 to 6 of the header, in turn.
void LanViewerCandidates::drop_lowest(Time now) {
    if (const std::optional<Serial> old = aged(now)) return drop(*old);
    if (rules_.crowded && !crowded_.empty()) return drop(by_address_.at(crowded_.rbegin()->second).back());
    if (!waits_.empty()) drop(std::prev(waits_.end())->second);
}

std::optional<LanViewerCandidates::Time> LanViewerCandidates::room_for_one(Time now) {
    if (candidates_.size() < limit_) return std::nullopt;
    drop_hung_up();
    if (candidates_.size() < limit_ || !rules_.queue_arrivals) return std::nullopt;
    if (const std::optional<Serial> old = aged(now)) {
        drop(*old);
        return std::nullopt;
    }
    // Rule 5 takes the arrival and then a crowded address's newest, which
    // may be the arrival.
    if (rules_.crowded && !crowded_.empty()) return std::nullopt;
    // Rule 6, nothing ranked: every place is a verified candidate that may
    // still be chosen (or the chosen one). Taking the arrival would only
    // close it again at once, a viewer's try with it; it waits in the listen
    // queue until a place frees or a choice parks the others
    // (`hold_choices`), looked at again after a shield.
    if (waits_.empty()) return now + kLanArrivalShield;
    // Rule 6: every place is a first connection that came within the
    // shield. The arrival waits in the listen queue until the oldest has
    // had it (or the grace, with the shield off).
    const Time oldest = waits_.begin()->first;
    if (rules_.shield) return oldest + kLanArrivalShield;
    if (rules_.arrival_grace) return oldest + kLanArrivalGrace;
    return std::nullopt;
}

void LanViewerCandidates::accept_new(Time now) {
    if (!listener_.valid()) return;
    if (now < resting_until_ && !(full_rest_ && candidates_.size() < limit_)) return;
    const auto rest = [&](Time until, bool full) {
        resting_until_ = until;
        full_rest_ = full;
        epoll_event event{0, {.u64 = kListenerKey}};
        ::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listener_.fd(), &event);
        listener_watched_ = false;
    };
    full_rest_ = false;
    if (!listener_watched_) {
        epoll_event event{EPOLLIN, {.u64 = kListenerKey}};
        if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_MOD, listener_.fd(), &event) != 0)
            throw_wsa_failure("Watch LAN signaling sockets", errno);
        listener_watched_ = true;
    }
    for (std::size_t taken = 0; taken < kLanAcceptBurst; ++taken) {
        // A full pool makes room before it takes one more, or leaves the
        // arrivals in the kernel's listen queue, in their order; it makes
        // none for an arrival that is not there.
        if (candidates_.size() >= limit_) {
            pollfd queued{listener_.fd(), POLLIN, 0};
            if (::poll(&queued, 1, 0) <= 0 || (queued.revents & POLLIN) == 0) return;
            if (const std::optional<Time> until = room_for_one(now)) return rest(*until, true);
        }
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        const int fd =
            ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK) return;
            if (transient_accept_error(err)) continue;
            if (out_of_room(err)) return rest(now + kLanAcceptRest, false);
            throw_wsa_failure("Accept LAN viewer", err);
        }
        SignalingSocket socket(fd);
        if (!lan_peer_allowed(peer, size)) continue;  // closed by its owner
        Candidate fresh;
        fresh.socket = std::move(socket);
        fresh.address = ntohl(peer.sin_addr.s_addr);
        fresh.serial = accepted_ + 1;
        fresh.since = now;
        epoll_event event{EPOLLRDHUP, {.u64 = fresh.serial}};
        if (::epoll_ctl(epoll_.fd(), EPOLL_CTL_ADD, fresh.socket.fd(), &event) != 0) {
            const int err = errno;
            if (out_of_room(err)) return rest(now + kLanAcceptRest, false);
            throw_wsa_failure("Watch LAN signaling sockets", err);
        }
        ++accepted_;
        Candidate& c = candidates_.emplace(fresh.serial, std::move(fresh)).first->second;
        c.watched = EPOLLRDHUP;
        join_address(c);
        if (!offer_.empty()) {
            enter(c, Stage::sending_offer, now);
            watch(c);
        }
        // Over the limit only where rule 5 takes the arrival first (or with
        // the arrivals' queueing off): the lowest goes.
        if (candidates_.size() > limit_) drop_lowest(now);
    }
}

void LanViewerCandidates::set_offer(std::vector<std::uint8_t> offer) {
    holding_ = false;
    refusing_unknown_ = false;
    offer_ = std::move(offer);
    const Time now = clock_.now();
    for (auto& [serial, c] : candidates_) {
        if (c.stage != Stage::waiting) continue;
        enter(c, Stage::sending_offer, now);
        watch(c);
    }
}

void LanViewerCandidates::hold(Candidate& c, Time now) {
    const bool known = rules_.known_first && records_->known(c.message.public_key);
    // During a set-up only a known key matters: it takes the host over.
    if (holding_ && !known) return park(c, now);
    leave_address(c);
    enter(c, Stage::verified, now);
    c.verified_at = now;
    c.standing = known                                                                        ? Standing::known
                 : rules_.records && records_->recorded(c.address, c.message.public_key, now) ? Standing::recorded
                                                                                              : Standing::fresh;
    held_.insert({c.standing, c.verified_at, c.serial});
}

void LanViewerCandidates::park(Candidate& c, Time now) {
    enter(c, Stage::parked, now);
    release_description(c);
    c.verifies = {};
    watch(c);
}

void LanViewerCandidates::release_description(Candidate& c) noexcept {
    std::vector<std::uint8_t>().swap(c.description);
    std::string().swap(c.message.session_description);
    if (c.large) {
        c.large = false;
        --large_held_;
    }
}

LanViewerCandidates::Progress LanViewerCandidates::advance(Candidate& c, const LanAnswerCheck& check, Time now) {
    const auto waiting_or_failed = [](Moved moved) {
        return moved == Moved::waiting ? Progress::waiting : Progress::failed;
    };
    const int fd = c.socket.fd();
    for (;;) {
        switch (c.stage) {
        case Stage::waiting:
        case Stage::verified:
        case Stage::parked: return Progress::waiting;
        case Stage::sending_offer: {
            const Moved moved = pump(fd, offer_.data(), offer_.size(), c.done, SignalDirection::send);
            if (moved != Moved::all) return waiting_or_failed(moved);
            enter(c, Stage::reading_header, now);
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
            if (c.length > kLanInlineDescription) {
                enter(c, Stage::awaiting_place, now);
                awaiting_.insert(c.serial);
            } else {
                enter(c, Stage::reading_description, now);
                c.description.resize(c.length);
            }
            continue;
        }
        case Stage::awaiting_place: {
            if (large_held_ >= large_limit_) return Progress::waiting;
            ++large_held_;
            c.large = true;
            awaiting_.erase(c.serial);
            c.stage = Stage::reading_description;  // its deadline goes on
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
            std::optional<LanProofExchange> exchange = check(c.message);
            if (!exchange) return Progress::failed;
            // The message holds the description now; a long one keeps its
            // place while it does.
            std::vector<std::uint8_t>().swap(c.description);
            c.own = exchange->own;
            c.verifies = std::move(exchange->verifies);
            enter(c, Stage::reading_proof, now);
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
            if (!c.verifies(c.peer_proof)) return Progress::failed;
            if (refusing_unknown_ && !records_->known(c.message.public_key)) return Progress::failed;
            hold(c, now);
            return Progress::waiting;
        }
        case Stage::sending_proof: {
            const Moved moved = pump(fd, c.proof.data(), c.proof.size(), c.done, SignalDirection::send);
            if (moved != Moved::all) return waiting_or_failed(moved);
            return Progress::complete;
        }
        }
    }
}

std::optional<LanAnswer> LanViewerCandidates::settle(Serial serial, Progress progress) {
    Candidate& c = candidates_.at(serial);
    switch (progress) {
    case Progress::waiting: watch(c); return std::nullopt;
    case Progress::failed: drop(serial); return std::nullopt;
    case Progress::complete: {
        Candidate out = take_out(serial);
        return LanAnswer{std::move(out.socket), std::move(out.message), out.peer_proof, out.address};
    }
    }
    return std::nullopt;
}

std::optional<LanAnswer> LanViewerCandidates::choose(Time now) {
    while (!chosen_ && !holding_ && !held_.empty()) {
        const auto [standing, at, serial] = *held_.begin();
        // Nobody else could still prove (only verified candidates are held),
        // or nobody could prove with a key the host knows.
        const bool alone = candidates_.size() == held_.size() || !records_->knows_any() || !rules_.choice_window;
        const bool fresh_due =
            records_->returning(now) ? now >= at + kLanReturnWait : alone || now >= at + kLanChoiceWindow;
        const bool now_due = standing == Standing::known || (standing == Standing::fresh && fresh_due) ||
                             (standing == Standing::recorded && now >= at + kLanRecordedWait);
        if (!now_due) return std::nullopt;
        held_.erase(held_.begin());
        if (standing == Standing::known) records_->known_chosen();
        Candidate& c = candidates_.at(serial);
        c.proof = encode_lan_proof(c.own);
        enter(c, Stage::sending_proof, now);
        chosen_ = serial;
        const Progress progress = advance(c, {}, now);
        if (std::optional<LanAnswer> answer = settle(serial, progress)) return answer;
    }
    return std::nullopt;
}

std::optional<LanAnswer> LanViewerCandidates::step(const LanAnswerCheck& check, std::stop_token stop,
                                                   std::chrono::milliseconds wait) {
    if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledText));
    const Time before = clock_.now();
    // Work that needs no news: a place free for a waiting description, a
    // rest that is over, a verified candidate to choose.
    const bool work = (!awaiting_.empty() && large_held_ < large_limit_) ||
                      (listener_.valid() && !listener_watched_ && before >= resting_until_) ||
                      (!chosen_ && !holding_ && known_proved());
    // A rest ends on time: the oldest place's shield can end within a slice.
    auto slice = std::clamp(wait, std::chrono::milliseconds{0}, kLanWaitSlice);
    if (listener_.valid() && !listener_watched_ && before < resting_until_) {
        slice = std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(resting_until_ - before));
    }
    std::array<epoll_event, kLanEventBurst> events{};
    int ready = ::epoll_wait(epoll_.fd(), events.data(), static_cast<int>(events.size()),
                             work ? 0 : static_cast<int>(slice.count()));
    if (ready < 0) {
        if (errno != EINTR) throw_wsa_failure("Wait for LAN signaling socket", errno);
        ready = 0;
    }
    if (stop.stop_requested()) throw std::runtime_error(std::string(kCancelledText));

    const Time now = clock_.now();
    bool listener_ready = false;
    for (int i = 0; i < ready; ++i) {
        const Serial serial = events[i].data.u64;
        if (serial == kListenerKey) {
            listener_ready = true;
            continue;
        }
        const auto found = candidates_.find(serial);
        if (found == candidates_.end()) continue;  // dropped earlier in this step
        Candidate& c = found->second;
        if (hung_up(c, events[i].events)) {
            drop(serial);
            continue;
        }
        if (std::optional<LanAnswer> answer = settle(serial, advance(c, check, now))) return answer;
    }
    // Long descriptions take the places that are free, first come.
    while (!awaiting_.empty() && large_held_ < large_limit_) {
        const Serial serial = *awaiting_.begin();
        if (std::optional<LanAnswer> answer = settle(serial, advance(candidates_.at(serial), check, now)))
            return answer;
    }
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        const Serial serial = deadlines_.begin()->second;
        drop(serial);
    }
    if (std::optional<LanAnswer> answer = choose(now)) return answer;
    // A pool that rested full takes again once a place is free.
    if (listener_ready || (listener_.valid() && !listener_watched_ &&
                           (now >= resting_until_ || (full_rest_ && candidates_.size() < limit_))))
        accept_new(now);
    return std::nullopt;
}

}  // namespace remote::lan
