// test-labels: unit
#include "remote/identity/device_identity.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <atomic>
#include <thread>

#include "remote/identity/device_code.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/profile_file.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::folder_entries;
using testing::mode_of;
using testing::read_all;
using testing::write_all;

class DeviceIdentityTest : public testing::ScratchFolder {
protected:
    fs::path profile() const { return root() / "data" / "Vorrine"; }
    fs::path key_file() const { return profile() / "device-key.dpapi"; }

    static std::vector<std::uint8_t> scalar(std::uint32_t value) {
        std::vector<std::uint8_t> d(32, 0);
        for (int i = 0; i < 4; ++i) d[31 - i] = static_cast<std::uint8_t>(value >> (8 * i));
        return d;
    }

    // A key file around `plaintext`, protected for the user key in `key_folder`.
    static std::vector<std::uint8_t> key_file_bytes(std::span<const std::uint8_t> plaintext,
                                                    const UserProtection& protection,
                                                    std::span<const std::uint8_t> entropy = device_key_entropy()) {
        std::vector<std::uint8_t> blob;
        EXPECT_EQ(protection.protect(plaintext, entropy, "test", blob), 0);
        std::vector<std::uint8_t> file = {'R', 'C', 'I', 'D', '0', '0', '0', '4'};
        const auto n = static_cast<std::uint32_t>(blob.size());
        for (int i = 0; i < 4; ++i) file.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        file.insert(file.end(), blob.begin(), blob.end());
        return file;
    }
};

TEST_F(DeviceIdentityTest, FirstStartCreatesKeyFileAndSecondStartLoadsIt) {
    std::string code;
    PublicKey key{};
    {
        const DeviceIdentity first(profile());
        code = first.device_code();
        key = first.public_key();
        EXPECT_EQ(code, device_code(key));
        EXPECT_EQ(normalize_device_code(code), code);
    }
    EXPECT_EQ(mode_of(profile()), 0700u);
    EXPECT_EQ(mode_of(key_file()), 0600u);
    EXPECT_EQ(mode_of(root() / "config" / "Vorrine"), 0700u);
    EXPECT_EQ(mode_of(root() / "config" / "Vorrine" / "user-protection.key"), 0600u);
    EXPECT_EQ(folder_entries(profile()), std::vector<fs::path>{"device-key.dpapi"});

    const auto bytes = read_all(key_file());
    ASSERT_GT(bytes.size(), 12u);
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + 8, 4);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "RCID0004");
    EXPECT_EQ(n, bytes.size() - 12);

    const DeviceIdentity second(profile());
    EXPECT_EQ(second.public_key(), key);
    EXPECT_EQ(second.device_code(), code);
    EXPECT_EQ(read_all(key_file()), bytes);
}

TEST_F(DeviceIdentityTest, StoredPrivateKeyRecordIsLoadedExactly) {
    create_private_directories(profile());
    const SecretBytes record = private_key_record_from_scalar(scalar(48765));
    write_all(key_file(), key_file_bytes(record.span(), UserProtection()));
    const DeviceIdentity identity(profile());
    EXPECT_EQ(identity.public_key(), testing::key_48765());
    EXPECT_EQ(identity.device_code(), "HFV7IJWDKBRQM73WUE33WWA2HY");
}

TEST_F(DeviceIdentityTest, RejectedKeyFilesAreLeftByteIdentical) {
    create_private_directories(profile());
    const UserProtection mine;
    const UserProtection foreign(root() / "other-user");
    const SecretBytes good = private_key_record_from_scalar(scalar(48765));
    const SecretBytes other = private_key_record_from_scalar(scalar(50170));
    const auto record_with = [&](auto change) {
        std::vector<std::uint8_t> r(good.data(), good.data() + good.size());
        change(r);
        return r;
    };
    const std::vector<std::uint8_t> valid = key_file_bytes(good.span(), mine);
    const std::uint8_t other_entropy[] = {'x'};

    struct Case {
        const char* name;
        std::vector<std::uint8_t> file;
        std::string text;  // whole text, or prefix when ending in '*'
    } cases[] = {
        {"11 bytes", std::vector<std::uint8_t>(valid.begin(), valid.begin() + 11), "Unsupported or corrupt device identity file"},
        {"other magic", [&] { auto f = valid; f[7] = '5'; return f; }(), "Unsupported or corrupt device identity file"},
        {"length 0",
         [&] { auto f = valid; std::memset(f.data() + 8, 0, 4); return f; }(),
         "Device identity payload length is invalid"},
        {"length one short",
         [&] { auto f = valid; f[8] = static_cast<std::uint8_t>(f[8] - 1); return f; }(),
         "Device identity payload length is invalid"},
        {"trailing byte",
         [&] { auto f = valid; f.push_back(0); return f; }(),
         "Device identity payload length is invalid"},
        {"above 16384 bytes",
         [&] { auto f = valid; f.resize(16385); return f; }(),
         "Identity/history file exceeds its format limit"},
        {"another user's key", key_file_bytes(good.span(), foreign),
         "Unprotect device key for current user failed (errno 74)"},
        {"other entropy", key_file_bytes(good.span(), mine, other_entropy),
         "Unprotect device key for current user failed (errno 74)"},
        {"damaged blob",
         [&] { auto f = valid; f.back() ^= 1; return f; }(),
         "Unprotect device key for current user failed (errno 74)"},
        {"record 103 bytes", key_file_bytes(good.span().first(103), mine), "Protected device key has an invalid size"},
        {"record ECS1",
         key_file_bytes(record_with([](auto& r) { r[3] = '1'; }), mine),
         "Protected device key has an unsupported format"},
        {"record key length 31",
         key_file_bytes(record_with([](auto& r) { r[4] = 31; }), mine),
         "Protected device key has an unsupported format"},
        {"d of another key",
         key_file_bytes(record_with([&](auto& r) { std::memcpy(r.data() + 72, other.data() + 72, 32); }), mine),
         "Import protected P-256 device key (OpenSSL 0x*"},
        {"point off the curve",
         key_file_bytes(record_with([](auto& r) { r[71] ^= 1; }), mine),
         "Import protected P-256 device key (OpenSSL 0x*"},
    };
    for (const Case& c : cases) {
        write_all(key_file(), c.file);
        try {
            DeviceIdentity identity(profile());
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::runtime_error& e) {
            if (c.text.back() == '*') {
                EXPECT_EQ(std::string(e.what()).substr(0, c.text.size() - 1), c.text.substr(0, c.text.size() - 1))
                    << c.name << ": " << e.what();
            } else {
                EXPECT_EQ(e.what(), c.text) << c.name;
            }
        }
        EXPECT_EQ(read_all(key_file()), c.file) << c.name;
        EXPECT_EQ(folder_entries(profile()), std::vector<fs::path>{"device-key.dpapi"}) << c.name;
    }
}

TEST_F(DeviceIdentityTest, FolderInPlaceOfKeyFileIsRefusedAndKept) {
    fs::create_directories(key_file() / "x");
    try {
        DeviceIdentity identity(profile());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Open identity/history file failed (errno 21)");
    }
    EXPECT_TRUE(fs::is_directory(key_file() / "x"));
}

TEST_F(DeviceIdentityTest, ProfileFolderThatIsAFileFailsCreation) {
    write_all(root() / "data", {1});
    EXPECT_THROW(DeviceIdentity identity(profile()), fs::filesystem_error);
}

TEST_F(DeviceIdentityTest, ConcurrentSigningNeedsNoLock) {
    const DeviceIdentity identity(profile());
    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            Digest digest{};
            digest[0] = static_cast<std::uint8_t>(t);
            for (int i = 0; i < 50; ++i) {
                digest[1] = static_cast<std::uint8_t>(i);
                if (verify_signature(identity.public_key(), digest, identity.sign(digest))) ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 200);
}

}  // namespace
}  // namespace remote::identity
