#include "remote/engine/session_control_messages.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "remote/common/bytes.hpp"

namespace remote::engine {
namespace {

constexpr std::string_view kHostRestoreMagic = "ZHR1";
constexpr std::string_view kSystemKeyMagic = "ZKS1";

// Reads the magic and the binding; false when either differs.
bool opens_with(ByteReader& reader, std::string_view magic, const Bytes32& binding) {
    const auto head = reader.bytes(magic.size());
    const auto bound = reader.bytes(binding.size());
    return std::equal(head.begin(), head.end(), magic.begin(), magic.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); }) &&
           std::equal(bound.begin(), bound.end(), binding.begin(), binding.end());
}

}  // namespace

void encode_host_restore_message(std::vector<std::uint8_t>& out, const Bytes32& binding, std::uint64_t generation) {
    ByteWriter writer(out);
    writer.text(kHostRestoreMagic);
    writer.bytes(binding);
    writer.u64_le(generation);
}

std::uint64_t decode_host_restore_message(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    ByteReader reader(bytes, kInvalidHostRestoreText, ShortRead::runtime_error);
    if (bytes.size() != kHostRestoreMessageSize || !opens_with(reader, kHostRestoreMagic, binding)) reader.fail();
    return reader.u64_le();
}

void encode_system_key_message(std::vector<std::uint8_t>& out, const Bytes32& binding, const SystemKeyStatus& record) {
    if (record.permissions > kSystemKeyPermissionMask) {
        throw std::invalid_argument(std::string(kInvalidSystemKeyPermissionsText));
    }
    ByteWriter writer(out);
    writer.text(kSystemKeyMagic);
    writer.bytes(binding);
    writer.u64_le(record.generation);
    writer.u32_le(record.permissions);
    writer.u32_le(record.status);
}

SystemKeyStatus decode_system_key_message(std::span<const std::uint8_t> bytes, const Bytes32& binding) {
    ByteReader reader(bytes, kInvalidSystemKeyStatusText, ShortRead::runtime_error);
    if (bytes.size() != kSystemKeyMessageSize || !opens_with(reader, kSystemKeyMagic, binding)) reader.fail();
    SystemKeyStatus record;
    record.generation = reader.u64_le();
    record.permissions = reader.u32_le();
    record.status = reader.u32_le();
    if (record.permissions > kSystemKeyPermissionMask) throw std::runtime_error(std::string(kInvalidSystemKeyBitsText));
    return record;
}

}  // namespace remote::engine
