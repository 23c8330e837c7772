#include "remote/lan/display_list_messages.hpp"

#include <stdexcept>

#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {
constexpr std::string_view kMagic = "ZMO1";
constexpr std::size_t kHeaderSize = 37;  // magic, binding, count
constexpr std::size_t kEntrySize = 16;

bool refresh_class_valid(std::uint32_t hz) noexcept {
    return hz == 30 || hz == 60 || hz == 90 || hz == 120 || hz == 144;
}
bool side_valid(std::uint32_t pixels) noexcept { return pixels >= 48 && pixels <= 32768; }
}  // namespace

// Layout: magic, binding, count u8, then per display index, width, height and
// refresh (u32 little-endian each).
std::vector<std::uint8_t> encode_display_list(std::span<const DisplayDescriptor> displays,
                                              const Bytes32& binding) {
    if (displays.empty() || displays.size() > kMaxDisplayDescriptors) {
        throw std::invalid_argument(std::string(kDisplayCountInvalidText));
    }
    std::vector<std::uint8_t> out;
    out.reserve(kHeaderSize + kEntrySize * displays.size());
    ByteWriter writer(out);
    codec::write_magic_and_binding(writer, kMagic, binding);
    writer.u8(static_cast<std::uint8_t>(displays.size()));
    for (const DisplayDescriptor& d : displays) {
        writer.u32_le(d.index);
        writer.u32_le(d.width);
        writer.u32_le(d.height);
        writer.u32_le(d.refresh);
    }
    return out;
}

std::vector<DisplayDescriptor> decode_display_list(std::span<const std::uint8_t> bytes,
                                                   const Bytes32& binding) {
    ByteReader reader(bytes, kDisplayListInvalidText);
    const bool bound = codec::read_magic_and_binding(reader, kMagic, binding);
    const std::size_t count = reader.u8();
    if (count < 1 || count > kMaxDisplayDescriptors || reader.remaining() != kEntrySize * count || !bound) {
        throw std::invalid_argument(std::string(kDisplayListInvalidText));
    }
    std::vector<DisplayDescriptor> displays;
    displays.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        DisplayDescriptor d;
        d.index = reader.u32_le();
        d.width = reader.u32_le();
        d.height = reader.u32_le();
        d.refresh = reader.u32_le();
        if (d.index != i || !side_valid(d.width) || !side_valid(d.height) || !refresh_class_valid(d.refresh)) {
            throw std::invalid_argument(std::string(kDisplayDescriptorInvalidText));
        }
        displays.push_back(d);
    }
    return displays;
}

}  // namespace remote::lan
