#include "remote/lan/lan_host_connector.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

#include "remote/common/errors.hpp"
#include "remote/common/text.hpp"

namespace remote::lan {

namespace {

using Clock = std::chrono::steady_clock;

// Closes with a reset: a connection the host has queued but not taken is
// gone at once instead of taking a place there.
void close_with_reset(SignalingSocket& socket) {
    const linger reset{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    socket.reset();
}

}  // namespace

LanRandom system_lan_random() {
    // One draw of the kernel's generator serves eight values.
    struct Source {
        Bytes32 bytes{};
        std::size_t used = bytes.size();
    };
    return [source = std::make_shared<Source>()]() -> std::uint32_t {
        if (source->used + 4 > source->bytes.size()) {
            source->bytes = random_32_bytes();
            source->used = 0;
        }
        std::uint32_t value = 0;
        std::memcpy(&value, source->bytes.data() + source->used, sizeof value);
        source->used += sizeof value;
        return value;
    };
}

LanHostConnector::LanHostConnector(std::string_view own_address, std::string_view host_address, std::uint16_t port,
                                   Clock::time_point start, LanRandom random)
    : own_(lan_socket_address(own_address, 0)),
      host_(lan_socket_address(host_address, port)),
      random_(std::move(random)),
      start_(start),
      deadline_(start + kLanConnectLimit),
      next_open_(start + kLanSpreadStart) {
    if (!random_) random_ = system_lan_random();
    done_ = open(start, true);
}

Clock::duration LanHostConnector::pause() {
    const auto low = std::chrono::duration_cast<std::chrono::microseconds>(kLanSpreadPauseLow).count();
    const auto high = std::chrono::duration_cast<std::chrono::microseconds>(kLanSpreadPauseHigh).count();
    const auto span = static_cast<std::uint64_t>(high - low + 1);
    // A 64-bit draw reduced to the span: its bias is below 2^-40.
    const std::uint64_t draw = (std::uint64_t{random_()} << 32) | random_();
    return std::chrono::microseconds(low + static_cast<std::int64_t>(draw % span));
}

std::optional<SignalingSocket> LanHostConnector::open(Clock::time_point now, bool first) {
    // The first attempt fails as a single connect did; a further one that
    // the system cannot make now (no descriptor, no port) is left out, and
    // the attempts in flight go on.
    const auto failed = [first](std::string_view step, int err) {
        if (first) throw_wsa_failure(step, err);
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        failed("Create LAN signaling socket", errno);
        return std::nullopt;
    }
    SignalingSocket socket(fd);
    // The bind fixes the own address only; the port is chosen at the connect,
    // where it only has to be free towards the host's address and port. A
    // port chosen at the bind must be free of every socket of the address,
    // whatever its peer, TIME_WAIT included, and a busy machine can have none.
    const int on = 1;
    if (::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &on, sizeof on) != 0) {
        failed("Defer viewer signaling port to connect", errno);
        return std::nullopt;
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&own_), sizeof own_) != 0) {
        failed("Bind viewer signaling address", errno);
        return std::nullopt;
    }
    ++opened_;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&host_), sizeof host_) == 0) return socket;
    const int err = errno;
    if (err != EINPROGRESS && err != EINTR) {
        // Refused at once means what a refusal later means: no listener.
        if (err == ECONNREFUSED) throw_wsa_failure("Connect to LAN host", err);
        failed("Connect to LAN host", err);
        return std::nullopt;
    }
    attempts_.push_back({std::move(socket), now, first});
    return std::nullopt;
}

std::optional<SignalingSocket> LanHostConnector::step(Clock::time_point now) {
    if (done_) {
        std::optional<SignalingSocket> out = std::move(done_);
        done_.reset();
        return out;
    }
    std::vector<pollfd> entries;
    entries.reserve(attempts_.size());
    for (const Attempt& a : attempts_) entries.push_back({a.socket.fd(), POLLOUT, 0});
    int ready = 0;
    do {
        ready = entries.empty() ? 0 : ::poll(entries.data(), entries.size(), 0);
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) throw_wsa_failure("Wait for LAN signaling socket", errno);
    for (std::size_t i = 0; ready > 0 && i < entries.size(); ++i) {
        if (entries[i].revents == 0) continue;
        int result = 0;
        socklen_t size = sizeof result;
        if (::getsockopt(entries[i].fd, SOL_SOCKET, SO_ERROR, &result, &size) != 0) {
            throw_wsa_failure("Read signaling connection result", errno);
        }
        if (result != 0) throw_wsa_failure("Connect to LAN host", result);
        SignalingSocket won = std::move(attempts_[i].socket);
        for (Attempt& other : attempts_) {
            if (other.socket.valid()) close_with_reset(other.socket);
        }
        attempts_.clear();
        return won;
    }
    if (now >= deadline_) throw std::runtime_error(std::string(kLanDeadlineText));
    std::erase_if(attempts_, [&](const Attempt& a) { return !a.first && now >= a.opened + kLanSpreadAttemptLife; });
    if (now >= next_open_) {
        next_open_ = now + pause();
        if (std::optional<SignalingSocket> at_once = open(now, false)) {
            for (Attempt& other : attempts_) close_with_reset(other.socket);
            attempts_.clear();
            return at_once;
        }
    }
    return std::nullopt;
}

Clock::time_point LanHostConnector::next_due() const {
    if (done_) return start_;
    Clock::time_point due = std::min(deadline_, next_open_);
    for (const Attempt& a : attempts_) {
        if (!a.first) due = std::min(due, a.opened + kLanSpreadAttemptLife);
    }
    return due;
}

}  // namespace remote::lan
