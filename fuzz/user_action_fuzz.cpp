// fuzz-links: lib_remote_lan
// A run of peer "ZAQ1"/"ZAR1" messages into one user-action channel (host or
// viewer). The reader must never read outside a message; the host may only
// hand valid, permitted requests to its executor (a recorder here: nothing is
// started), and a refused message ends the run as it ends the session. Each
// message is taken from the input as a two-byte length and that many bytes;
// the magic, binding, generation and a growing sequence are filled in for most
// messages so the deeper rules are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "remote/lan/user_action_channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    if (size < 2) return 0;
    Bytes32 binding{};
    binding.fill(0xA7);
    const bool host = (data[0] & 1) != 0;
    const UserActionContext context{(data[0] & 2) != 0, 7, std::uint32_t(data[1] & 0x18)};
    std::uint64_t last_sequence = 0;
    UserActionChannel channel(
        host, binding,
        [&](std::vector<std::uint8_t> m) {
            if (m.size() < kUserActionResultSize || m.size() > kMaxUserActionRequest) __builtin_trap();
        },
        [&](const UserRequest& request) -> std::uint32_t {
            if (!context.allowed) __builtin_trap();
            if ((context.system_permissions & user_action_permission_bit(request.kind)) == 0) __builtin_trap();
            try {
                validate_user_request(request);
            } catch (const std::invalid_argument&) {
                __builtin_trap();
            }
            return 0;
        });
    try {
        if (!host) channel.send_request(context, UserRequest{1, "/usr/bin/true", "a"});
        std::size_t at = 2;
        std::uint64_t sequence = 0;
        while (at + 2 <= size) {
            std::size_t length = std::size_t(data[at]) | std::size_t(data[at + 1] & 0x3F) << 8;
            const bool raw = (data[at + 1] & 0x80) != 0;
            at += 2;
            length = std::min(length, size - at);
            std::vector<std::uint8_t> message(data + at, data + at + length);
            at += length;
            if (!raw && message.size() >= 64) {
                std::copy_n(host ? "ZAQ1" : "ZAR1", 4, message.begin());
                std::copy(binding.begin(), binding.end(), message.begin() + 4);
                ++sequence;
                for (int i = 0; i < 8; ++i) {
                    message[36 + i] = std::uint8_t(std::uint64_t(7) >> (8 * i));
                    message[44 + i] = std::uint8_t(sequence >> (8 * i));
                }
            }
            channel.receive(context, message);
            if (host) {
                if (channel.last_accepted_sequence() < last_sequence) __builtin_trap();
                last_sequence = channel.last_accepted_sequence();
            } else if (!channel.pending()) {
                channel.send_request(context, UserRequest{2, "ms-settings:display", ""});
            }
        }
    } catch (const std::invalid_argument&) {}
    return 0;
}
