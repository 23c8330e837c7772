#include "remote/lan/control_message.hpp"

#include <algorithm>
#include <cstring>

namespace remote::lan {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = std::uint8_t(v);
    p[1] = std::uint8_t(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
void put_u64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = std::uint8_t(v >> (8 * i));
}
std::uint16_t get_u16(const std::uint8_t* p) { return std::uint16_t(p[0] | (p[1] << 8)); }
std::uint32_t get_u32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}
std::uint64_t get_u64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

void write_control_message(const RcControlMessage& m, std::uint8_t* out) noexcept {
    std::memcpy(out + rcs4::kMagic, m.magic, 4);
    put_u16(out + rcs4::kVersion, m.version);
    out[rcs4::kType] = m.type;
    out[rcs4::kSenderRole] = m.sender_role;
    std::memcpy(out + rcs4::kSessionId, m.session_id.data(), 32);
    put_u64(out + rcs4::kSequence, m.sequence);
    std::memcpy(out + rcs4::kTranscript, m.transcript.data(), 32);
    put_u32(out + rcs4::kReason, m.reason);
    put_u64(out + rcs4::kValue, m.value);
    put_u32(out + rcs4::kEvent, m.event.type);
    put_u32(out + rcs4::kEvent + 4, static_cast<std::uint32_t>(m.event.a));
    put_u32(out + rcs4::kEvent + 8, static_cast<std::uint32_t>(m.event.b));
    put_u32(out + rcs4::kEvent + 12, static_cast<std::uint32_t>(m.event.c));
    put_u32(out + rcs4::kEvent + 16, static_cast<std::uint32_t>(m.event.d));
}

RcControlMessage read_control_message(const std::uint8_t* in) noexcept {
    RcControlMessage m;
    std::memcpy(m.magic, in + rcs4::kMagic, 4);
    m.version = get_u16(in + rcs4::kVersion);
    m.type = in[rcs4::kType];
    m.sender_role = in[rcs4::kSenderRole];
    std::memcpy(m.session_id.data(), in + rcs4::kSessionId, 32);
    m.sequence = get_u64(in + rcs4::kSequence);
    std::memcpy(m.transcript.data(), in + rcs4::kTranscript, 32);
    m.reason = get_u32(in + rcs4::kReason);
    m.value = get_u64(in + rcs4::kValue);
    m.event.type = get_u32(in + rcs4::kEvent);
    m.event.a = static_cast<std::int32_t>(get_u32(in + rcs4::kEvent + 4));
    m.event.b = static_cast<std::int32_t>(get_u32(in + rcs4::kEvent + 8));
    m.event.c = static_cast<std::int32_t>(get_u32(in + rcs4::kEvent + 12));
    m.event.d = static_cast<std::int32_t>(get_u32(in + rcs4::kEvent + 16));
    return m;
}

bool event_bytes_zero(const std::uint8_t* in) noexcept {
    return std::all_of(in + rcs4::kEvent, in + rcs4::kEvent + 20, [](std::uint8_t b) { return b == 0; });
}

bool input_event_valid(const RcInputEvent& e) noexcept {
    const auto a = static_cast<std::uint32_t>(e.a);
    const auto b = static_cast<std::uint32_t>(e.b);
    const bool position_ok = a <= 65535 && b <= 65535;
    switch (e.type) {
    case 1:
        return position_ok && e.c == 0 && e.d == 0;
    case 2:
        return position_ok && e.c >= 1 && e.c <= 3 && (e.d == 0 || e.d == 1);
    case 3:
        return position_ok && e.c >= -1200 && e.c <= 1200 && e.c != 0 && (e.d == 0 || e.d == 1);
    case 4:
        if (a < 1 || a > 127 || b > 1) return false;
        if (e.c == 1) return e.d == 0 || (e.d >= 2 && e.d <= 65535);
        return e.c == 0 && e.d == 0;
    case 5:
    case 6:
        return a == 0 && b == 0 && e.c == 0 && e.d == 0;
    case 7:
        return a >= 1 && a <= 3 && b == 0 && e.c == 0 && e.d == 0;
    default:
        return false;
    }
}

bool control_text_valid(std::span<const std::uint8_t> text) noexcept {
    if (text.empty() || text.size() > kMaxControlText) return false;
    const std::ptrdiff_t scalars = remote::utf8_scalar_count(text);
    if (scalars < 0 || static_cast<std::size_t>(scalars) > kMaxControlTextScalars) return false;
    // In well-formed UTF-8, U+0080..U+009F is exactly the lead byte C2 followed by 80..9F.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::uint8_t byte = text[i];
        if (byte < 0x20 || byte == 0x7F) return false;
        if (byte == 0xC2 && i + 1 < text.size() && text[i + 1] <= 0x9F) return false;
    }
    return true;
}

}  // namespace remote::lan
