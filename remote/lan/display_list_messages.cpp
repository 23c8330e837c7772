#include "remote/lan/display_list_messages.hpp"

#include <stdexcept>

#include "remote/lan/control_codec_bytes.hpp"

namespace remote::lan {

namespace {
constexpr std::string_view kMagic = "ZMO1";
constexpr std::size_t kBinding = 4;
constexpr std::size_t kCount = 36;
constexpr std::size_t kEntries = 37;
constexpr std::size_t kEntrySize = 16;

bool refresh_class_valid(std::uint32_t hz) noexcept {
    return hz == 30 || hz == 60 || hz == 90 || hz == 120 || hz == 144;
}
bool side_valid(std::uint32_t pixels) noexcept { return pixels >= 48 && pixels <= 32768; }
}  // namespace

std::vector<std::uint8_t> encode_display_list(std::span<const DisplayDescriptor> displays,
                                              const Bytes32& binding) {
    if (displays.empty() || displays.size() > kMaxDisplayDescriptors) {
        throw std::invalid_argument("Invalid display count");
    }
    std::vector<std::uint8_t> out(kEntries + kEntrySize * displays.size());
    codec::put_magic(out.data(), kMagic);
    std::copy(binding.begin(), binding.end(), out.begin() + kBinding);
    out[kCount] = static_cast<std::uint8_t>(displays.size());
    std::uint8_t* p = out.data() + kEntries;
    for (const DisplayDescriptor& d : displays) {
        codec::put_u32(p, d.index);
        codec::put_u32(p + 4, d.width);
        codec::put_u32(p + 8, d.height);
        codec::put_u32(p + 12, d.refresh);
        p += kEntrySize;
    }
    return out;
}

std::vector<DisplayDescriptor> decode_display_list(std::span<const std::uint8_t> bytes,
                                                   const Bytes32& binding) {
    if (bytes.size() <= kCount) throw std::invalid_argument("Invalid session display list");
    const std::size_t count = bytes[kCount];
    if (count < 1 || count > kMaxDisplayDescriptors || bytes.size() != kEntries + kEntrySize * count ||
        !codec::magic_and_binding_match(bytes, kMagic, kBinding, binding)) {
        throw std::invalid_argument("Invalid session display list");
    }
    std::vector<DisplayDescriptor> displays;
    displays.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes.data() + kEntries + kEntrySize * i;
        DisplayDescriptor d{codec::get_u32(p), codec::get_u32(p + 4), codec::get_u32(p + 8),
                            codec::get_u32(p + 12)};
        if (d.index != i || !side_valid(d.width) || !side_valid(d.height) || !refresh_class_valid(d.refresh)) {
            throw std::invalid_argument("Invalid display descriptor");
        }
        displays.push_back(d);
    }
    return displays;
}

}  // namespace remote::lan
