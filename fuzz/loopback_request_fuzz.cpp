// fuzz-links: lib_app
// The sign-in loopback's reader of browser requests: any head parses or is
// refused, and what is accepted keeps every rule of the redirect.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/server/loopback_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view head(reinterpret_cast<const char*>(data), size);
    const auto request = app::parseLoopbackRequest(head);
    if (!request) return 0;
    const auto accepted = app::acceptedRedirect(*request, 43827, "St4te");
    if (!accepted) return 0;
    if (request->method != "GET" || request->host != "127.0.0.1:43827" ||
        request->target.size() > app::kMaxLoopbackTarget || accepted->at("state") != "St4te" ||
        accepted->count("code") + accepted->count("error") != 1 || accepted->size() != request->query.size())
        __builtin_trap();
    return 0;
}
