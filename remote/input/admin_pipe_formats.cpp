#include "remote/input/admin_pipe_formats.hpp"

#include <openssl/rand.h>

#include <stdexcept>

namespace remote::input {

namespace {

bool within(std::int32_t value, std::int32_t low, std::int32_t high) noexcept { return value >= low && value <= high; }
bool unsigned_within(std::int32_t value, std::uint32_t high) noexcept { return std::uint32_t(value) <= high; }

bool valid_event(const RcInputEvent& e) noexcept {
    switch (e.type) {
    case kInputPointerMove:
        return unsigned_within(e.a, 65535) && unsigned_within(e.b, 65535) && e.c == 0 && e.d == 0;
    case kInputButton:
        return unsigned_within(e.a, 65535) && unsigned_within(e.b, 65535) && within(e.c, 1, 3) && within(e.d, 0, 1);
    case kInputWheel:
        return unsigned_within(e.a, 65535) && unsigned_within(e.b, 65535) && within(e.c, -12000, 12000) &&
               within(e.d, 0, 1);
    case kInputKey:
        return within(e.a, 1, 127) && within(e.b, 0, 1) && within(e.c, 0, 1) && within(e.d, 0, 32);
    case kInputReleaseAll:
    case kInputHeartbeat:
        return e.a == 0 && e.b == 0 && e.c == 0 && e.d == 0;
    default:
        return false;  // system key combinations (7) and unknown types
    }
}

bool hex_digit(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

bool dash_position(std::size_t i) noexcept { return i == 9 || i == 14 || i == 19 || i == 24; }

}  // namespace

std::optional<SecurityServiceRequest> decode_security_request(std::span<const std::uint8_t> bytes) noexcept {
    return decode_record<SecurityServiceRequest>(bytes, kSecurityMagic);
}
std::optional<SecurityServiceReply> decode_security_reply(std::span<const std::uint8_t> bytes) noexcept {
    return decode_record<SecurityServiceReply>(bytes, kSecurityMagic);
}
std::optional<HelperLaunchRequest> decode_launch_request(std::span<const std::uint8_t> bytes) noexcept {
    return decode_record<HelperLaunchRequest>(bytes, kServiceMagic);
}
std::optional<HelperLaunchReply> decode_launch_reply(std::span<const std::uint8_t> bytes) noexcept {
    return decode_record<HelperLaunchReply>(bytes, kServiceMagic);
}
std::optional<InputHelperRequest> decode_helper_request(std::span<const std::uint8_t> bytes) noexcept {
    return decode_record<InputHelperRequest>(bytes, kHelperMagic);
}
std::optional<InputHelperReply> decode_helper_reply(std::span<const std::uint8_t> bytes) noexcept {
    return decode_record<InputHelperReply>(bytes, kHelperMagic);
}

bool validate_helper_request(const InputHelperRequest& request) noexcept {
    if (request.magic != kHelperMagic) return false;
    switch (HelperRequestKind(request.kind)) {
    case HelperRequestKind::release:
        return request.text_length == 0;
    case HelperRequestKind::text:
        return request.text_length >= 1 && request.text_length <= kHelperTextBound;
    case HelperRequestKind::event:
    case HelperRequestKind::event_virtual_desktop:
        return request.text_length == 0 && valid_event(request.event);
    }
    return false;
}

bool is_helper_guid(std::string_view text) noexcept {
    if (text.size() != kHelperGuidLength || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (dash_position(i) ? text[i] != '-' : !hex_digit(text[i])) return false;
    }
    return true;
}

std::string new_helper_guid() {
    std::array<std::uint8_t, 16> random{};
    if (RAND_bytes(random.data(), int(random.size())) != 1) throw std::runtime_error("Create helper name failed");
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "{";
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[random[i] >> 4]);
        out.push_back(kHex[random[i] & 15]);
    }
    out.push_back('}');
    return out;
}

HelperLaunchRequest make_launch_request(std::string_view guid) noexcept {
    HelperLaunchRequest request;
    for (std::size_t i = 0; i < kHelperGuidLength && i < guid.size(); ++i) {
        request.guid[i] = char16_t(static_cast<unsigned char>(guid[i]));
    }
    return request;
}

std::optional<std::string> launch_request_guid(const HelperLaunchRequest& request) {
    if (request.magic != kServiceMagic || request.terminator != 0) return std::nullopt;
    std::string text(kHelperGuidLength, '\0');
    for (std::size_t i = 0; i < kHelperGuidLength; ++i) {
        if (request.guid[i] > 0x7F) return std::nullopt;
        text[i] = char(request.guid[i]);
    }
    if (!is_helper_guid(text)) return std::nullopt;
    return text;
}

std::string helper_socket_name(std::string_view guid) {
    std::string name(kHelperSocketPrefix);
    name.append(guid);
    return name;
}

}  // namespace remote::input
