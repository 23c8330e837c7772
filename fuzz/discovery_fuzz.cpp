// fuzz-links: lib_remote_lan
// Datagrams from anyone on the LAN: the query and reply readers and the
// viewer's reply checks must never read outside the datagram, and a decoded
// datagram must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "remote/lan/discovery_datagram.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace remote::lan;
    using remote::Bytes32;
    const std::span<const std::uint8_t> bytes(data, size);
    if (const auto query = decode_discovery_query(bytes)) {
        (void)discovery_query_matches(*query, "ABCDEFGHIJKLMNOPQRSTUVWXYA", "123456789");
        if (!query->code.empty()) {
            const DiscoveryDatagram again = encode_discovery_query(query->nonce, query->code);
            for (std::size_t i = 0; i < again.size(); ++i) {
                if (again[i] != data[i]) __builtin_trap();
            }
        }
    }
    if (const auto reply = decode_discovery_reply(bytes)) {
        const DiscoveryDatagram again = encode_discovery_reply(reply->nonce, reply->code, reply->port);
        for (std::size_t i = 0; i < again.size(); ++i) {
            if (again[i] != data[i]) __builtin_trap();
        }
        for (const char* target : {"ABCDEFGHIJKLMNOPQRSTUVWXYA", "123456789"}) {
            const auto host = accept_discovery_reply(bytes, reply->nonce, target, "192.168.1.2");
            if (host && (host->port == 0 || host->device_code.size() != kDiscoveryCodeSize)) __builtin_trap();
        }
    }
    (void)accept_discovery_reply(bytes, Bytes32{}, "123456789", "10.0.0.1");
    return 0;
}
