// fuzz-links: lib_remote_input
// The five records that cross the administrator input and security sockets
// from another process: the security reply, the helper launch request and
// reply, and the input helper request and reply. The first byte picks the
// record; with its bit 3 the message is expanded to the record's size minus
// one, exactly, or plus one (the rest of the input repeated), so that whole
// 4128-byte helper requests are reached under a 4096-byte input bound; with
// bit 4 the record's magic is written over the start.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "remote/input/admin_pipe_formats.hpp"

namespace {

using namespace remote::input;

template <class Record>
std::vector<std::uint8_t> message(const std::uint8_t* data, std::size_t size, std::uint8_t control,
                                  const Magic& magic) {
    std::vector<std::uint8_t> out(data, data + size);
    if (control & 8) {
        const std::size_t target = sizeof(Record) - 1 + (control >> 6) % 3;
        out.resize(target);
        for (std::size_t i = size; i < target; ++i) out[i] = size == 0 ? 0 : data[i % size];
    }
    if ((control & 16) && out.size() >= magic.size()) std::copy(magic.begin(), magic.end(), out.begin());
    return out;
}

void check_helper_request(const std::vector<std::uint8_t>& bytes) {
    const auto request = decode_helper_request(bytes);
    if (!request) return;
    if (bytes.size() != sizeof(InputHelperRequest)) __builtin_trap();
    if (!validate_helper_request(*request)) return;
    switch (request->kind) {
    case 2:
        if (request->text_length == 0 || request->text_length > kHelperTextBound) __builtin_trap();
        break;
    case 1:
    case 3:
    case 4:
        if (request->text_length != 0) __builtin_trap();
        if (request->kind != 3 && (request->event.type < 1 || request->event.type > 6)) __builtin_trap();
        break;
    default: __builtin_trap();
    }
}

void check_launch_request(const std::vector<std::uint8_t>& bytes) {
    const auto request = decode_launch_request(bytes);
    if (!request) return;
    const auto guid = launch_request_guid(*request);
    if (!guid) return;
    if (!is_helper_guid(*guid)) __builtin_trap();
    if (launch_request_guid(make_launch_request(*guid)) != guid) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t control = data[0];
    ++data;
    --size;
    switch (control % 5) {
    case 0: {
        const auto bytes = message<SecurityServiceReply>(data, size, control, kSecurityMagic);
        if (decode_security_reply(bytes) && bytes.size() != 8) __builtin_trap();
        break;
    }
    case 1: check_launch_request(message<HelperLaunchRequest>(data, size, control, kServiceMagic)); break;
    case 2: {
        const auto bytes = message<HelperLaunchReply>(data, size, control, kServiceMagic);
        if (decode_launch_reply(bytes) && bytes.size() != 12) __builtin_trap();
        break;
    }
    case 3: check_helper_request(message<InputHelperRequest>(data, size, control, kHelperMagic)); break;
    case 4: {
        const auto bytes = message<InputHelperReply>(data, size, control, kHelperMagic);
        if (decode_helper_reply(bytes) && bytes.size() != 64) __builtin_trap();
        break;
    }
    }
    return 0;
}
