#include "remote/peer/ice_socket_filter.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "remote/common/errors.hpp"

namespace remote::peer {
namespace {

// More endpoints than any description the peer layer accepts carries.
constexpr std::size_t kMaxAllowed = 32;

std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t begin = text.find_first_not_of(' ', at);
        if (begin == std::string_view::npos) break;
        const std::size_t end = std::min(text.find(' ', begin), text.size());
        out.push_back(text.substr(begin, end - begin));
        at = end;
    }
    return out;
}

bool is_udp(std::string_view transport) {
    return transport.size() == 3 && (transport[0] | 0x20) == 'u' && (transport[1] | 0x20) == 'd' &&
           (transport[2] | 0x20) == 'p';
}

}  // namespace

std::vector<UdpEndpoint> udp_candidate_endpoints(std::span<const std::string_view> candidates) {
    std::vector<UdpEndpoint> out;
    for (std::string_view candidate : candidates) {
        const auto fields = fields_of(candidate);
        if (fields.size() < 8 || fields[6] != "typ" || !is_udp(fields[2]) || fields[4].size() > 15) continue;
        const std::string address(fields[4]);
        in_addr parsed{};
        if (inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        unsigned port = 0;
        const auto [end, error] = std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), port);
        if (error != std::errc() || end != fields[5].data() + fields[5].size() || port == 0 || port > 65535) continue;
        UdpEndpoint endpoint{ntohl(parsed.s_addr), static_cast<std::uint16_t>(port)};
        bool known = false;
        for (const UdpEndpoint& e : out) known = known || e == endpoint;
        if (!known) out.push_back(endpoint);
    }
    return out;
}

void restrict_udp_sources(int fd, std::span<const UdpEndpoint> allowed) {
    if (allowed.size() > kMaxAllowed) allowed = allowed.first(kMaxAllowed);
    // A UDP socket's filter sees the datagram from its UDP header on; the IP
    // header is reached through the kernel's network-header offset. For each
    // endpoint: source address, then source port; the first match keeps the
    // datagram whole, no match drops it.
    std::vector<sock_filter> program;
    const auto n = static_cast<unsigned>(allowed.size());
    for (unsigned i = 0; i < n; ++i) {
        // Left after this endpoint's four instructions: the other endpoints'
        // and the final drop; the keep follows that drop.
        const unsigned rest = 4 * (n - 1 - i);
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_NET_OFF + 12)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[i].address, 0, 2));
        program.push_back(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, allowed[i].port, static_cast<__u8>(rest + 1), 0));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
        throw_last_errno("Filter ICE socket");
    }
}

}  // namespace remote::peer
