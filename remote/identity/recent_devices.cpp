#include "remote/identity/recent_devices.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "remote/identity/device_code.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

constexpr std::uint8_t kMagic[8] = {'R', 'C', 'H', 'I', 'S', 'T', '0', '4'};

[[noreturn]] void fail(std::string_view text) { throw std::runtime_error(std::string(text)); }

}  // namespace

bool recent_device_before(const RecentDevice& a, const RecentDevice& b) noexcept {
    if (a.last_seen != b.last_seen) return a.last_seen > b.last_seen;
    return a.key < b.key;  // std::array compares bytewise, unsigned
}

std::vector<RecentDevice> parse_recent_devices(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 12 || !std::equal(std::begin(kMagic), std::end(kMagic), bytes.data())) fail(kRecentCorruptText);
    std::uint32_t count = 0;
    for (int i = 3; i >= 0; --i) count = (count << 8) | bytes[8 + static_cast<std::size_t>(i)];
    if (count > kMaxRecentDevices || bytes.size() != 12 + 72 * static_cast<std::size_t>(count)) fail(kRecentLengthText);

    std::vector<RecentDevice> entries;
    std::vector<std::string> codes;
    entries.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes.data() + 12 + 72 * i;
        RecentDevice entry;
        std::copy(p, p + 64, entry.key.begin());
        std::uint64_t seen = 0;
        for (int b = 7; b >= 0; --b) seen = (seen << 8) | p[64 + b];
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
    std::vector<std::uint8_t> out(std::begin(kMagic), std::end(kMagic));
    const auto count = static_cast<std::uint32_t>(entries.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
    for (const RecentDevice& entry : entries) {
        out.insert(out.end(), entry.key.begin(), entry.key.end());
        const auto seen = static_cast<std::uint64_t>(entry.last_seen);
        for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(seen >> (8 * i)));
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
