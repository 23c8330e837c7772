#pragma once
// For tests: TURN relays whose passwords live on the heap, and where those
// password buffers are, so a test can check that they were wiped.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "remote/engine/session_records.hpp"

namespace remote::engine::relay_testing {

// A password's buffer as the wipe observer sees it.
struct PasswordBytes {
    const std::uint8_t* data;
    std::size_t capacity;
};

// Adds two relays to `options`; the password buffers of its relays, in order.
inline std::vector<PasswordBytes> add_heap_relays(SessionOptions& options) {
    for (const char* name : {"relay-a.example", "relay-b.example"}) {
        peer::RelayEndpoint relay;
        relay.host = name;
        relay.username = "user";
        relay.password = std::string(40, 'p') + name;  // on the heap
        relay.port = 3478;
        options.relays.push_back(std::move(relay));
    }
    std::vector<PasswordBytes> passwords;
    for (const peer::RelayEndpoint& relay : options.relays)
        passwords.push_back({reinterpret_cast<const std::uint8_t*>(relay.password.data()), relay.password.capacity()});
    return passwords;
}

}  // namespace remote::engine::relay_testing
