// test-labels: unit
#include "remote/identity/recent_devices.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "remote/identity/device_code.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

// The public key of private scalar `value` (1 .. 2^32-1).
PublicKey key_of(std::uint32_t value) {
    std::vector<std::uint8_t> d(32, 0);
    for (int i = 0; i < 4; ++i) d[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    const SecretBytes record = private_key_record_from_scalar(d);
    PublicKey key{};
    std::copy(record.data() + 8, record.data() + 72, key.begin());
    return key;
}

std::vector<std::uint8_t> file_of(const std::vector<RecentDevice>& entries) { return serialize_recent_devices(entries); }

std::vector<std::uint8_t> with_count(std::vector<std::uint8_t> file, std::uint32_t count) {
    for (int i = 0; i < 4; ++i) file[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(count >> (8 * i));
    return file;
}

class RecentDevicesTest : public testing::ScratchFolder {
protected:
    fs::path profile() const { return root() / "profile"; }
    fs::path file() const { return profile() / "recent-devices.bin"; }
};

TEST_F(RecentDevicesTest, LoadTable) {
    const PublicKey a = key_of(2), b = key_of(3);
    const PublicKey low = std::min(a, b), high = std::max(a, b);
    PublicKey off_curve = a;
    off_curve[5] ^= 1;
    const auto header = file_of({});

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;  // empty: loads, with `count` entries
        std::size_t count;
    } cases[] = {
        {"count 0", header, "", 0},
        {"one entry", file_of({{a, 5}}), "", 1},
        {"equal times in ascending key order", file_of({{low, 5}, {high, 5}}), "", 2},
        {"newest first", file_of({{high, 9}, {low, 5}}), "", 2},
        {"11 bytes", std::vector<std::uint8_t>(header.begin(), header.begin() + 11), std::string(kRecentCorruptText), 0},
        {"other magic", [&] { auto f = header; f[7] = '5'; return f; }(), std::string(kRecentCorruptText), 0},
        {"count 51, 12 bytes", with_count(header, 51), std::string(kRecentLengthText), 0},
        {"count 1, 12 bytes", with_count(header, 1), std::string(kRecentLengthText), 0},
        {"count 1, 83 bytes", [&] { auto f = file_of({{a, 5}}); f.pop_back(); return f; }(), std::string(kRecentLengthText), 0},
        {"count 0, 84 bytes", with_count(file_of({{a, 5}}), 0), std::string(kRecentLengthText), 0},
        {"3613 bytes", std::vector<std::uint8_t>(3613, 0), std::string(kExceedsLimitText), 0},
        {"top bit of time", [&] { auto f = file_of({{a, 5}}); f[83] = 0x80; return f; }(), std::string(kRecentTimestampText), 0},
        {"key off the curve", file_of({{off_curve, 5}}), std::string(kRecentInvalidKeyText), 0},
        {"duplicate key", file_of({{a, 5}, {a, 5}}), std::string(kRecentDuplicateText), 0},
        {"duplicate key, older copy", file_of({{a, 9}, {a, 5}}), std::string(kRecentDuplicateText), 0},
        {"equal times in descending key order", file_of({{high, 5}, {low, 5}}), std::string(kRecentOrderText), 0},
        {"oldest first", file_of({{low, 5}, {high, 9}}), std::string(kRecentOrderText), 0},
    };
    fs::create_directories(profile());
    for (const Case& c : cases) {
        write_all(file(), c.bytes);
        try {
            RecentDevices devices(profile());
            EXPECT_TRUE(c.text.empty()) << c.name << " was accepted";
            EXPECT_EQ(devices.entries().size(), c.count) << c.name;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.text) << c.name;
        }
        EXPECT_EQ(read_all(file()), c.bytes) << c.name;  // loading never rewrites
    }
}

TEST_F(RecentDevicesTest, MissingFileIsAnEmptyListAndWritesNothing) {
    RecentDevices devices(profile());
    EXPECT_TRUE(devices.entries().empty());
    EXPECT_FALSE(fs::exists(file()));
    devices.forget("HFV7IJWDKBRQM73WUE33WWA2HY");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(devices.find("352436973"), std::nullopt);
    EXPECT_THROW(devices.find("12345678"), std::invalid_argument);
}

TEST_F(RecentDevicesTest, RememberKeepsNewestFirstAndSavesEachChange) {
    RecentDevices devices(profile());
    const PublicKey a = key_of(2), b = key_of(3), c = key_of(4);
    devices.remember(a, 100);
    devices.remember(b, 200);
    devices.remember(c, 200);
    const PublicKey low = std::min(b, c), high = std::max(b, c);
    std::vector<RecentDevice> expected = {{low, 200}, {high, 200}, {a, 100}};
    EXPECT_EQ(devices.entries(), expected);

    devices.remember(a, 50);  // an older time keeps the newer one and the order
    EXPECT_EQ(devices.entries(), expected);
    devices.remember(a, 300);
    expected = {{a, 300}, {low, 200}, {high, 200}};
    EXPECT_EQ(devices.entries(), expected);
    EXPECT_EQ(read_all(file()), serialize_recent_devices(expected));
    EXPECT_EQ(RecentDevices(profile()).entries(), expected);

    PublicKey off_curve = a;
    off_curve[0] ^= 1;
    struct Case {
        PublicKey key;
        std::int64_t seen;
        std::string_view text;
    } refused[] = {{a, -1, kRecentNegativeTimeText}, {off_curve, 5, kRecentInvalidKeyText}};
    for (const Case& r : refused) {
        try {
            devices.remember(r.key, r.seen);
            ADD_FAILURE();
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), r.text);
        }
    }
    EXPECT_EQ(devices.entries(), expected);
}

TEST_F(RecentDevicesTest, FiftyFirstDeviceDropsTheOneThatSortsLast) {
    RecentDevices devices(profile());
    std::vector<PublicKey> keys;
    for (std::uint32_t i = 0; i < 51; ++i) keys.push_back(key_of(10 + i));
    for (std::uint32_t i = 0; i < 50; ++i) devices.remember(keys[i], 1000);
    // Same time as all others: it stays only if its key is not the largest.
    devices.remember(keys[50], 1000);
    auto all = keys;
    std::sort(all.begin(), all.end());
    const auto entries = devices.entries();
    ASSERT_EQ(entries.size(), 50u);
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(entries[i].key, all[i]);

    // An older newcomer is the one that falls off.
    const PublicKey late = key_of(5000);
    devices.remember(late, 999);
    EXPECT_EQ(devices.entries(), entries);
    EXPECT_EQ(fs::file_size(file()), kRecentDevicesFileLimit);
    // A newer one pushes out the largest key.
    devices.remember(late, 2000);
    EXPECT_EQ(devices.entries().front().key, late);
    EXPECT_EQ(devices.entries().back().key, all[48]);
}

TEST_F(RecentDevicesTest, FindRefusesANumericCodeThatNamesTwoDevices) {
    RecentDevices devices(profile());
    devices.remember(testing::key_48765(), 10);
    devices.remember(testing::key_50170(), 20);
    try {
        devices.find("352 436 973");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), kRecentAmbiguousText);
    }
    EXPECT_EQ(devices.find("hfv7-ijwd-kbrq-m73w-ue33-wwa2-hy"), testing::key_48765());
    EXPECT_EQ(devices.find("WX2N53PDAT4RZDYM4TEHCBW7AA"), testing::key_50170());
    EXPECT_EQ(devices.find("3B25W7PPEMRDNLWHHDDLBOZ6QA"), std::nullopt);

    devices.forget("HFV7IJWDKBRQM73WUE33WWA2HY");
    EXPECT_EQ(devices.find("352436973"), testing::key_50170());
    EXPECT_EQ(RecentDevices(profile()).entries().size(), 1u);
}

TEST_F(RecentDevicesTest, ForgetTakesOnlyDeviceCodesAndWritesOnlyOnChange) {
    RecentDevices devices(profile());
    devices.remember(testing::key_48765(), 10);
    try {
        devices.forget("352436973");
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(e.what(), kBadCodeCharactersText);
    }
    fs::remove(file());
    devices.forget("3B25W7PPEMRDNLWHHDDLBOZ6QA");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(devices.entries().size(), 1u);
}

TEST_F(RecentDevicesTest, FailedSaveLeavesMemoryAsItWas) {
    RecentDevices devices(profile());
    devices.remember(key_of(2), 10);
    const auto before = devices.entries();
    // A non-empty folder in place of the file: the publish cannot replace it.
    fs::remove(file());
    fs::create_directories(file() / "x");
    EXPECT_THROW(devices.remember(key_of(3), 20), std::runtime_error);
    EXPECT_EQ(devices.entries(), before);
    EXPECT_THROW(devices.forget(device_code(key_of(2))), std::runtime_error);
    EXPECT_EQ(devices.entries(), before);
    EXPECT_EQ(testing::folder_entries(profile()), std::vector<fs::path>{"recent-devices.bin"});
}

}  // namespace
}  // namespace remote::identity
