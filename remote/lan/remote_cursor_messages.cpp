#include "remote/lan/remote_cursor_messages.hpp"

#include <stdexcept>

#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {
constexpr std::string_view kMagic = "ZCR1";
}  // namespace

// Layout: magic, binding, sequence u32, visible u8, x u16, y u16 (little-endian).
std::vector<std::uint8_t> encode_cursor(const Bytes32& binding, std::uint32_t sequence,
                                        const RemoteCursor& cursor) {
    if (sequence == 0) throw std::invalid_argument(std::string(kCursorInvalidSequenceText));
    std::vector<std::uint8_t> out;
    out.reserve(kCursorMessageSize);
    ByteWriter writer(out);
    codec::write_magic_and_binding(writer, kMagic, binding);
    writer.u32_le(sequence);
    writer.u8(cursor.visible != 0 ? 1 : 0);
    writer.u16_le(cursor.x);
    writer.u16_le(cursor.y);
    return out;
}

RemoteCursor decode_cursor(std::span<const std::uint8_t> bytes, const Bytes32& binding,
                           std::uint32_t& last_sequence) {
    ByteReader reader(bytes, kCursorInvalidMessageText);
    const bool bound = codec::read_magic_and_binding(reader, kMagic, binding);
    const std::uint32_t sequence = reader.u32_le();
    const std::uint8_t visible = reader.u8();
    RemoteCursor cursor;
    cursor.x = reader.u16_le();
    cursor.y = reader.u16_le();
    if (!reader.at_end() || !bound || visible > 1) throw std::invalid_argument(std::string(kCursorInvalidMessageText));
    if (sequence == 0 || std::uint64_t(sequence) != std::uint64_t(last_sequence) + 1) {
        throw std::invalid_argument(std::string(kCursorInvalidSequenceText));
    }
    last_sequence = sequence;
    cursor.visible = visible;
    return cursor;
}

RemoteCursor cursor_from_position(const remote::media::DisplayInfo::Rect& bounds, bool showing,
                                  std::int64_t px, std::int64_t py) {
    const std::int64_t width = std::int64_t(bounds.right) - bounds.left;
    const std::int64_t height = std::int64_t(bounds.bottom) - bounds.top;
    if (width <= 1 || height <= 1) throw std::invalid_argument(std::string(kCursorInvalidBoundsText));
    const bool inside = px >= bounds.left && px < bounds.right && py >= bounds.top && py < bounds.bottom;
    if (!showing || !inside) return RemoteCursor{};
    RemoteCursor cursor;
    cursor.visible = 1;
    cursor.x = static_cast<std::uint16_t>((px - bounds.left) * 65535 / (width - 1));
    cursor.y = static_cast<std::uint16_t>((py - bounds.top) * 65535 / (height - 1));
    return cursor;
}

}  // namespace remote::lan
