#include "remote/identity/recent_devices.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "remote/common/bytes.hpp"
#include "remote/identity/device_code.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

// File: magic, entry count u32, then per entry the public key (64 bytes) and
// the last-seen time u64 (little-endian).
constexpr std::uint8_t kMagic[8] = {'R', 'C', 'H', 'I', 'S', 'T', '0', '4'};
constexpr std::size_t kEntrySize = 72;

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

}  // namespace

bool recent_device_before(const RecentDevice& a, const RecentDevice& b) noexcept {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.key < b.key;  // std::array compares bytewise, unsigned
}

std::vector<RecentDevice> parse_recent_devices(std::span<const std::uint8_t> bytes) {
    ByteReader in(bytes, kRecentCorruptText, ShortRead::runtime_error);
    const bool magic_matches = in.match(kMagic);
    const std::uint32_t count = in.u32_le();
    if (!magic_matches) fail(kRecentCorruptText);
    if (count > kMaxRecentDevices || in.remaining() != kEntrySize * static_cast<std::size_t>(count)) {
        fail(kRecentLengthText);
    }

    std::vector<RecentDevice> entries;
    std::vector<std::string> codes;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        RecentDevice entry;
        in.copy_to(entry.key);
        const std::uint64_t seen = in.u64_le();
        if (seen >> 63) fail(kRecentTimestampText);
        entry.last_seen = static_cast<std::int64_t>(seen);
        if (!import_public_key(entry.key)) fail(kRecentInvalidKeyText);
        std::string code = device_code(entry.key);
        for (std::size_t j = 0; j < codes.size(); ++j) {
            if (codes[j] == code) fail(entries[j].key == entry.key ? kRecentDuplicateText : kRecentCollisionText);
        }
        codes.push_back(std::move(code));
        entries.push_back(entry);
    }
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (recent_device_before(entries[i], entries[i - 1])) fail(kRecentOrderText);
    }
    return entries;
}

std::vector<std::uint8_t> serialize_recent_devices(std::span<const RecentDevice> entries) {
    std::vector<std::uint8_t> out;
    out.reserve(sizeof kMagic + 4 + kEntrySize * entries.size());
    ByteWriter writer(out);
    writer.bytes(kMagic);
    writer.u32_le(static_cast<std::uint32_t>(entries.size()));
    for (const RecentDevice& entry : entries) {
        writer.bytes(entry.key);
        writer.u64_le(static_cast<std::uint64_t>(entry.last_seen));
    }
    return out;
}

RecentDevices::RecentDevices(const fs::path& profile_folder)
    : path_(profile_folder / std::string(kRecentDevicesFileName)) {
    create_private_directories(profile_folder);
    if (const auto bytes = read_bounded_file(path_, kRecentDevicesFileLimit)) entries_ = parse_recent_devices(*bytes);
}

std::optional<PublicKey> RecentDevices::find(std::string_view code) const {
    // Normalise first so a text that is no code fails even for an empty list.
    const std::string entered = normalize_entered_code(code);
    std::optional<PublicKey> found;
    for (const RecentDevice& entry : entries_) {
        if (!code_matches(entry.key, entered)) continue;
        if (found) fail(kRecentAmbiguousText);
        found = entry.key;
    }
    return found;
}

void RecentDevices::remember(const PublicKey& key, std::int64_t last_seen) {
    if (last_seen < 0) fail(kRecentNegativeTimeText);
    require_valid_public_key(key, kRecentInvalidKeyText);
    std::vector<RecentDevice> copy = entries_;
    const std::string code = device_code(key);
    bool known = false;
    for (RecentDevice& entry : copy) {
        if (entry.key == key) {
            entry.last_seen = std::max(entry.last_seen, last_seen);
            known = true;
        } else if (device_code(entry.key) == code) {
            fail(kRecentCollidesText);
        }
    }
    if (!known) copy.push_back({key, last_seen});
    std::sort(copy.begin(), copy.end(), recent_device_before);
    if (copy.size() > kMaxRecentDevices) copy.resize(kMaxRecentDevices);
    save_entries(copy);
    entries_ = std::move(copy);
}

void RecentDevices::forget(std::string_view code) {
    const std::string normalized = normalize_device_code(code);
    std::vector<RecentDevice> copy;
    copy.reserve(entries_.size());
    for (const RecentDevice& entry : entries_) {
        if (device_code(entry.key) != normalized) copy.push_back(entry);
    }
    if (copy.size() == entries_.size()) return;
    save_entries(copy);
    entries_ = std::move(copy);
}

void RecentDevices::save() const { save_entries(entries_); }

void RecentDevices::save_entries(std::span<const RecentDevice> entries) const {
    write_file_atomically(path_, serialize_recent_devices(entries), true);
}

}  // namespace remote::identity
