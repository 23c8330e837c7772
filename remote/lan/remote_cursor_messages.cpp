#include "remote/lan/remote_cursor_messages.hpp"

#include <stdexcept>

#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {
constexpr std::string_view kMagic = "ZCR1";
constexpr std::size_t kBinding = 4;
constexpr std::size_t kSequence = 36;
constexpr std::size_t kVisible = 40;
constexpr std::size_t kX = 41;
constexpr std::size_t kY = 43;
}  // namespace

std::vector<std::uint8_t> encode_cursor(const Bytes32& binding, std::uint32_t sequence,
                                        const RemoteCursor& cursor) {
    if (sequence == 0) throw std::invalid_argument("Invalid cursor sequence");
    std::vector<std::uint8_t> out(kCursorMessageSize);
    codec::put_magic(out.data(), kMagic);
    std::copy(binding.begin(), binding.end(), out.begin() + kBinding);
    codec::put_u32(out.data() + kSequence, sequence);
    out[kVisible] = cursor.visible != 0 ? 1 : 0;
    codec::put_u16(out.data() + kX, cursor.x);
    codec::put_u16(out.data() + kY, cursor.y);
    return out;
}

RemoteCursor decode_cursor(std::span<const std::uint8_t> bytes, const Bytes32& binding,
                           std::uint32_t& last_sequence) {
    if (bytes.size() != kCursorMessageSize || !codec::magic_and_binding_match(bytes, kMagic, kBinding, binding) ||
        bytes[kVisible] > 1) {
        throw std::invalid_argument("Invalid cursor session message");
    }
    const std::uint32_t sequence = codec::get_u32(bytes.data() + kSequence);
    if (sequence == 0 || std::uint64_t(sequence) != std::uint64_t(last_sequence) + 1) {
        throw std::invalid_argument("Invalid cursor sequence");
    }
    last_sequence = sequence;
    RemoteCursor cursor;
    cursor.visible = bytes[kVisible] != 0 ? 1 : 0;
    cursor.x = codec::get_u16(bytes.data() + kX);
    cursor.y = codec::get_u16(bytes.data() + kY);
    return cursor;
}

RemoteCursor cursor_from_position(const remote::media::DisplayInfo::Rect& bounds, bool showing,
                                  std::int64_t px, std::int64_t py) {
    const std::int64_t width = std::int64_t(bounds.right) - bounds.left;
    const std::int64_t height = std::int64_t(bounds.bottom) - bounds.top;
    if (width <= 1 || height <= 1) throw std::invalid_argument("Invalid cursor desktop bounds");
    const bool inside = px >= bounds.left && px < bounds.right && py >= bounds.top && py < bounds.bottom;
    if (!showing || !inside) return RemoteCursor{};
    RemoteCursor cursor;
    cursor.visible = 1;
    cursor.x = static_cast<std::uint16_t>((px - bounds.left) * 65535 / (width - 1));
    cursor.y = static_cast<std::uint16_t>((py - bounds.top) * 65535 / (height - 1));
    return cursor;
}

}  // namespace remote::lan
