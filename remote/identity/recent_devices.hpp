#pragma once
// The peers this device recently met in a session, kept newest first in
// "recent-devices.bin" in the profile folder. No two entries share a key or
// a device code; a numeric code that names two entries finds nothing but an
// error.
//
// File layout (little-endian, 12 + 72 * count bytes): "RCHIST04", u32 count
// (0..50), then per entry the 64-byte key and the u64 last-seen seconds (top
// bit clear), in list order.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "remote/identity/p256.hpp"

namespace remote::identity {

inline constexpr std::string_view kRecentDevicesFileName = "recent-devices.bin";
inline constexpr std::size_t kMaxRecentDevices = 50;
inline constexpr std::size_t kRecentDevicesFileLimit = 12 + 72 * kMaxRecentDevices;  // 3612

inline constexpr std::string_view kRecentCorruptText = "Unsupported or corrupt recent-device file";
inline constexpr std::string_view kRecentLengthText = "Recent-device file length or count is invalid";
inline constexpr std::string_view kRecentTimestampText = "Recent-device timestamp is invalid";
inline constexpr std::string_view kRecentInvalidKeyText = "Recent device has an invalid P-256 public key";
inline constexpr std::string_view kRecentDuplicateText = "Recent-device file contains a duplicate key";
inline constexpr std::string_view kRecentCollisionText = "Recent-device file contains a code collision";
inline constexpr std::string_view kRecentOrderText = "Recent-device file is not ordered newest first";
inline constexpr std::string_view kRecentNegativeTimeText = "Recent-device timestamp must be nonnegative";
inline constexpr std::string_view kRecentCollidesText = "Recent-device code collides with a different full key";
inline constexpr std::string_view kRecentAmbiguousText =
    "같은 숫자 코드의 기기가 여러 개입니다. 목록에서 기기를 선택하세요.";

struct RecentDevice {
    PublicKey key{};
    std::int64_t last_seen = 0;  // seconds since 1970-01-01 UTC, never negative
    bool operator==(const RecentDevice&) const = default;
};

// True when a stands before b: later time first, then the smaller key.
bool recent_device_before(const RecentDevice& a, const RecentDevice& b) noexcept;

// Decodes and checks the file's bytes (every rule of loading); throws
// std::runtime_error with the texts above.
std::vector<RecentDevice> parse_recent_devices(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> serialize_recent_devices(std::span<const RecentDevice> entries);

class RecentDevices {
public:
    explicit RecentDevices(const std::filesystem::path& profile_folder);

    std::vector<RecentDevice> entries() const { return entries_; }
    // The key of the one entry the code names; nullopt when none does.
    std::optional<PublicKey> find(std::string_view code) const;
    void remember(const PublicKey& key, std::int64_t last_seen);
    void forget(std::string_view code);
    void save() const;

private:
    void save_entries(std::span<const RecentDevice> entries) const;

    std::filesystem::path path_;
    std::vector<RecentDevice> entries_;
};

}  // namespace remote::identity
