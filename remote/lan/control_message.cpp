#include "remote/lan/control_message.hpp"

#include <algorithm>
#include <cstring>

#include "remote/common/bytes.hpp"

namespace remote::lan {

// Both directions go field by field in wire order over exactly the fixed
// bytes, so neither can run past the end.

void write_control_message(const RcControlMessage& m, std::uint8_t* out) noexcept {
    ByteWriter writer(std::span(out, kControlMessageSize));
    writer.bytes(m.magic);
    writer.u16_le(m.version);
    writer.u8(m.type);
    writer.u8(m.sender_role);
    writer.bytes(m.session_id);
    writer.u64_le(m.sequence);
    writer.bytes(m.transcript);
    writer.u32_le(m.reason);
    writer.u64_le(m.value);
    writer.u32_le(m.event.type);
    writer.u32_le(static_cast<std::uint32_t>(m.event.a));
    writer.u32_le(static_cast<std::uint32_t>(m.event.b));
    writer.u32_le(static_cast<std::uint32_t>(m.event.c));
    writer.u32_le(static_cast<std::uint32_t>(m.event.d));
}

RcControlMessage read_control_message(const std::uint8_t* in) noexcept {
    ByteReader reader(std::span(in, kControlMessageSize), "Truncated control message");
    RcControlMessage m;
    reader.copy_to(m.magic);
    m.version = reader.u16_le();
    m.type = reader.u8();
    m.sender_role = reader.u8();
    reader.copy_to(m.session_id);
    m.sequence = reader.u64_le();
    reader.copy_to(m.transcript);
    m.reason = reader.u32_le();
    m.value = reader.u64_le();
    m.event.type = reader.u32_le();
    m.event.a = static_cast<std::int32_t>(reader.u32_le());
    m.event.b = static_cast<std::int32_t>(reader.u32_le());
    m.event.c = static_cast<std::int32_t>(reader.u32_le());
    m.event.d = static_cast<std::int32_t>(reader.u32_le());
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
