// fuzz-links: lib_remote_lan
// A run of peer "ZCL1" messages into one clipboard channel (host or viewer):
// the reader must never read outside a message, and a refused message ends
// the run as it ends the session. Each message is taken from the input as a
// two-byte length and that many bytes; the binding and the running sequence
// number are filled in for most messages so the deeper rules are reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "remote/lan/clipboard_channel.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    if (size < 2) return 0;
    Bytes32 binding{};
    binding.fill(0xC1);
    const bool host = (data[0] & 1) != 0;
    std::size_t sent = 0;
    std::size_t texts = 0;
    ClipboardChannel channel(host, binding,
                             ClipboardCallbacks{[&](std::vector<std::uint8_t> m) {
                                                    if (m.size() < kClipboardHeaderSize) __builtin_trap();
                                                    ++sent;
                                                },
                                                [&](std::string t) {
                                                    if (t.size() > kMaxClipboardText) __builtin_trap();
                                                    if (!channel.can_receive()) __builtin_trap();
                                                    ++texts;
                                                },
                                                [] {}});
    try {
        channel.set_policy((data[1] & 4) != 0, (data[1] & 1) != 0, (data[1] & 2) != 0);
        std::size_t at = 2;
        std::uint32_t sequence = 0;
        while (at + 2 <= size) {
            std::size_t length = std::size_t(data[at]) | std::size_t(data[at + 1]) << 8;
            at += 2;
            length = std::min(length, size - at);
            std::vector<std::uint8_t> message(data + at, data + at + length);
            at += length;
            ++sequence;
            if (message.size() >= kClipboardHeaderSize && (message[5] & 0x80) == 0) {
                std::copy_n("ZCL1", 4, message.begin());
                std::copy(binding.begin(), binding.end(), message.begin() + 6);
                for (int i = 0; i < 4; ++i) message[42 + i] = std::uint8_t(sequence >> (8 * i));
                message[5] &= 0x7F;
            }
            channel.receive(message);
            if (host && !channel.handshake() && channel.can_send()) __builtin_trap();
            channel.send_text("probe");
        }
    } catch (const std::invalid_argument&) {}
    return 0;
}
