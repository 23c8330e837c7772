// fuzz-links: lib_remote_lan
// fuzz-runs: 20000
// The LAN host's candidate pool with the real proof verification, against
// one client on 127.0.0.1 whose answer and proof are the input: the client
// sends the input's bytes and, once the offer has come (the pool has read
// what it could by then), closes its sending end. Whatever the bytes, the pool chooses the client or drops
// it; an exception that escapes the pool's step is a finding.
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "fuzz/lan_candidate_check.hpp"
#include "remote/lan/lan_candidates.hpp"
#include "remote/lan/lan_signaling.hpp"

namespace {

bool send_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    // What fits the client's socket buffers without the pool reading.
    if (size > 65536) return 0;
    SignalingSocket listener = listen_lan_signaling("127.0.0.1", 0);
    const std::uint16_t port = listener.local_port();
    LanViewerCandidates pool(std::move(listener));
    pool.set_offer(encode_lan_description(fuzz_lan::candidate_offer()));
    SignalingSocket client = connect_lan_host("127.0.0.1", "127.0.0.1", port, {});
    if (!send_all(client.fd(), data, size)) return 0;
    const std::size_t offer_size = encode_lan_description(fuzz_lan::candidate_offer()).size();
    std::vector<std::uint8_t> peek(offer_size);
    bool closed = false;
    for (int step = 0; step < 50; ++step) {
        const std::optional<LanAnswer> chosen = pool.step(fuzz_lan::check_candidate, {});
        if (chosen || pool.dropped() > 0) return 0;
        // Once the offer has come, the pool has read what it could: the
        // client's end closes so that an unfinished answer or proof fails at
        // once.
        if (!closed && ::recv(client.fd(), peek.data(), peek.size(), MSG_PEEK | MSG_DONTWAIT) ==
                           static_cast<ssize_t>(offer_size)) {
            ::shutdown(client.fd(), SHUT_WR);
            closed = true;
        }
    }
    // Neither chosen nor dropped after its end closed: the pool lost track.
    __builtin_trap();
}
