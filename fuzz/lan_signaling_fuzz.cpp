// fuzz-links: lib_remote_lan
// Peer bytes on the LAN signaling connection: a description message followed
// by a proof message, read by the real readers from a socket whose peer has
// sent exactly these bytes and then closed its end.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>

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
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
    SignalingSocket reader(fds[0]);
    SignalingSocket writer(fds[1]);
    if (::fcntl(reader.fd(), F_SETFL, O_NONBLOCK) != 0) return 0;
    if (!send_all(writer.fd(), data, size)) return 0;
    writer.reset();

    std::size_t consumed = 0;
    try {
        const SignalMessage message = read_lan_description(reader, {});
        // What was accepted must encode back to the very bytes that were read.
        const std::vector<std::uint8_t> again = encode_lan_description(message);
        if (again.size() > size || !std::equal(again.begin(), again.end(), data)) __builtin_trap();
        consumed = again.size();
    } catch (const std::exception&) {
        return 0;
    }
    try {
        const auto proof = read_lan_proof(reader, {});
        if (size - consumed < kLanProofSize) __builtin_trap();
        if (!std::equal(proof.begin(), proof.end(), data + consumed + 8)) __builtin_trap();
    } catch (const std::exception&) {}
    return 0;
}
