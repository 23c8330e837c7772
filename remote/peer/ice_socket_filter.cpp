#include "remote/peer/ice_socket_filter.hpp"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <sys/socket.h>

#include <charconv>
#include <string>

#include "remote/common/errors.hpp"

namespace remote::peer {
namespace {

// More endpoints than any description the peer layer accepts carries, with
// the learned sources of a peer behind NAT.
constexpr std::size_t kMaxAllowed = 40;
constexpr __u32 kStunBindingRequest = 0x0001;
constexpr __u32 kStunMagicCookie = 0x2112A442;
constexpr __u32 kStunUsername = 0x0006;
// Attributes looked at for USERNAME: a check of ours carries it after at
// most three (USE-CANDIDATE, PRIORITY, ICE-CONTROLLING/CONTROLLED).
constexpr unsigned kMaxAttributesBeforeUsername = 8;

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

void restrict_udp_sources(int fd, std::span<const UdpEndpoint> allowed, std::string_view binding_username) {
    if (allowed.size() > kMaxAllowed) allowed = allowed.first(kMaxAllowed);
    if (binding_username.size() > kMaxBindingUsername) binding_username = {};
    // A UDP socket's filter sees the datagram from its UDP header on; the IP
    // header is reached through the kernel's network-header offset. A load
    // past the datagram's end drops it. Every test that fails returns at
    // once, so no jump goes further than the next few instructions.
    std::vector<sock_filter> program;
    const auto add = [&program](sock_filter instruction) { program.push_back(instruction); };
    constexpr __u32 kDrop = 0;
    constexpr __u32 kKeep = 0xFFFFFFFFu;
    // Each endpoint: source address, then source port; both match: keep.
    for (const UdpEndpoint& endpoint : allowed) {
        add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<__u32>(SKF_NET_OFF + 12)));
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, endpoint.address, 0, 3));
        add(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 0));
        add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, endpoint.port, 0, 1));
        add(BPF_STMT(BPF_RET | BPF_K, kKeep));
    }
    if (!binding_username.empty()) {
        // Past the UDP header (8 bytes): a STUN Binding request (type 0x0001,
        // the magic cookie), then its attributes from byte 28 on, each a
        // type, a length and the value padded to four bytes. X walks them.
        const auto expect = [&add](sock_filter load, __u32 value) {
            add(load);
            add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 1, 0));
            add(BPF_STMT(BPF_RET | BPF_K, kDrop));
        };
        expect(BPF_STMT(BPF_LD | BPF_H | BPF_ABS, 8), kStunBindingRequest);
        expect(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, 12), kStunMagicCookie);
        add(BPF_STMT(BPF_LDX | BPF_W | BPF_IMM, 28));
        // Each step is eight instructions; a USERNAME found jumps over the
        // rest of its step, the steps after it and the drop behind them.
        for (unsigned step = 0; step < kMaxAttributesBeforeUsername; ++step) {
            const unsigned to_found = 6 + 8 * (kMaxAttributesBeforeUsername - 1 - step) + 1;
            add(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 0));
            add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kStunUsername, static_cast<__u8>(to_found), 0));
            add(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2));
            add(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 3));
            add(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0x1FFFCu));
            add(BPF_STMT(BPF_ALU | BPF_ADD | BPF_K, 4));
            add(BPF_STMT(BPF_ALU | BPF_ADD | BPF_X, 0));
            add(BPF_STMT(BPF_MISC | BPF_TAX, 0));
        }
        add(BPF_STMT(BPF_RET | BPF_K, kDrop));
        // Found: the length, then the value in words, halves and bytes.
        expect(BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2), static_cast<__u32>(binding_username.size()));
        std::size_t at = 0;
        const auto byte = [&binding_username](std::size_t i) {
            return static_cast<__u32>(static_cast<unsigned char>(binding_username[i]));
        };
        for (; at + 4 <= binding_username.size(); at += 4) {
            expect(BPF_STMT(BPF_LD | BPF_W | BPF_IND, static_cast<__u32>(4 + at)),
                   byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3));
        }
        if (at + 2 <= binding_username.size()) {
            expect(BPF_STMT(BPF_LD | BPF_H | BPF_IND, static_cast<__u32>(4 + at)), byte(at) << 8 | byte(at + 1));
            at += 2;
        }
        if (at < binding_username.size())
            expect(BPF_STMT(BPF_LD | BPF_B | BPF_IND, static_cast<__u32>(4 + at)), byte(at));
        add(BPF_STMT(BPF_RET | BPF_K, kKeep));
    }
    add(BPF_STMT(BPF_RET | BPF_K, kDrop));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &filter, sizeof filter) != 0) {
        throw_last_errno("Filter ICE socket");
    }
}

}  // namespace remote::peer
