// fuzz-links: lib_remote_lan
// Server-relayed triples as the app hands them over: delivered to the mailbox
// and read back as a description or a proof. Input: one byte choosing the
// type and the read, two bytes of metadata length, the metadata, then the
// payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <stop_token>
#include <string>

#include "remote/lan/wan_exchange.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::hex_lower;
    if (size < 3) return 0;
    static const char* const kTypes[] = {"offer", "answer", "proof", "direct", "Offer", ""};
    const std::uint8_t selector = data[0];
    const std::size_t metadata_size = std::min<std::size_t>(std::size_t(data[1]) | std::size_t(data[2]) << 8, size - 3);
    WanMessage message;
    message.type = kTypes[(selector & 0x7F) % 6];
    message.metadata.assign(reinterpret_cast<const char*>(data + 3), metadata_size);
    message.payload.assign(reinterpret_cast<const char*>(data + 3 + metadata_size), size - 3 - metadata_size);
    const WanMessage copy = message;

    WanExchange box;
    try {
        box.deliver(std::move(message));
    } catch (const std::exception&) {
        return 0;
    }
    // Stop already requested: the queued message is still taken first, and an
    // empty queue fails at once instead of waiting.
    std::stop_source stop;
    stop.request_stop();
    try {
        if (selector & 0x80) {
            const auto proof = box.receive_proof(stop.get_token());
            if (hex_lower(proof) != copy.payload) __builtin_trap();
        } else {
            const SignalMessage m = box.receive_description(stop.get_token());
            if (wan_description_metadata(m) != copy.metadata || m.session_description != copy.payload) __builtin_trap();
        }
    } catch (const std::exception&) {}
    return 0;
}
