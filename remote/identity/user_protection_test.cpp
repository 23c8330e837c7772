// test-labels: unit
#include "remote/identity/user_protection.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>

#include "remote/identity/identity_test_support.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_all;
using testing::write_all;

class UserProtectionTest : public testing::ScratchFolder {
protected:
    static std::span<const std::uint8_t> bytes(std::string_view text) {
        return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
    }
};

TEST_F(UserProtectionTest, DefaultKeyFolderFollowsXdgConfigHome) {
    EXPECT_EQ(UserProtection::default_key_folder(), root() / "config" / "Vorrine");
    const char* home = std::getenv("HOME");
    const std::string saved_home = home ? home : "";
    ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    ::setenv("HOME", root().c_str(), 1);
    EXPECT_EQ(UserProtection::default_key_folder(), root() / ".config" / "Vorrine");
    if (home) ::setenv("HOME", saved_home.c_str(), 1); else ::unsetenv("HOME");
}

TEST_F(UserProtectionTest, RoundTripAndEveryForeignBlobFailsAlike) {
    const UserProtection mine(root() / "mine");
    const UserProtection other(root() / "other");
    std::vector<std::uint8_t> blob;
    ASSERT_EQ(mine.protect(bytes("secret text"), bytes("entropy"), "description", blob), 0);
    EXPECT_EQ(mode_of(root() / "mine"), 0700u);
    EXPECT_EQ(mode_of(mine.key_path()), 0600u);
    EXPECT_EQ(fs::file_size(mine.key_path()), 32u);

    SecretBytes plain;
    ASSERT_EQ(mine.unprotect(blob, bytes("entropy"), plain), 0);
    EXPECT_EQ(std::string(plain.data(), plain.data() + plain.size()), "secret text");

    std::vector<std::uint8_t> other_blob;
    ASSERT_EQ(other.protect(bytes("x"), bytes("entropy"), "", other_blob), 0);
    EXPECT_EQ(mine.unprotect(other_blob, bytes("entropy"), plain), EBADMSG);  // another user's key
    EXPECT_TRUE(plain.empty());
    EXPECT_EQ(mine.unprotect(blob, bytes("entropY"), plain), EBADMSG);        // other entropy
    EXPECT_EQ(mine.unprotect(blob, {}, plain), EBADMSG);
    for (std::size_t i : {std::size_t{0}, std::size_t{8}, blob.size() / 2, blob.size() - 1}) {
        auto damaged = blob;
        damaged[i] ^= 0x01;
        EXPECT_EQ(mine.unprotect(damaged, bytes("entropy"), plain), EBADMSG) << i;
    }
    // No key yet: nothing opens and no key is made.
    const UserProtection fresh(root() / "fresh");
    EXPECT_EQ(fresh.unprotect(blob, bytes("entropy"), plain), EBADMSG);
    EXPECT_FALSE(fs::exists(root() / "fresh"));
}

TEST_F(UserProtectionTest, KeyIsCreatedOnceAndReused) {
    const UserProtection protection(root() / "k");
    std::vector<std::uint8_t> first;
    std::vector<std::uint8_t> second;
    ASSERT_EQ(protection.protect(bytes("a"), {}, "", first), 0);
    const auto key = read_all(protection.key_path());
    ASSERT_EQ(protection.protect(bytes("a"), {}, "", second), 0);
    EXPECT_EQ(read_all(protection.key_path()), key);
    EXPECT_NE(first, second);  // fresh nonce each time
    SecretBytes plain;
    EXPECT_EQ(UserProtection(root() / "k").unprotect(first, {}, plain), 0);
}

TEST_F(UserProtectionTest, KeyFileAndFolderMustBePrivate) {
    std::vector<std::uint8_t> blob;
    SecretBytes plain;

    // A folder where the key file should be.
    ASSERT_EQ(::mkdir((root() / "dir-key").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((root() / "dir-key" / "user-protection.key").c_str(), 0700), 0);
    EXPECT_EQ(UserProtection(root() / "dir-key").protect(bytes("a"), {}, "", blob), EINVAL);

    // A key folder others may enter.
    ASSERT_EQ(::mkdir((root() / "open").c_str(), 0755), 0);
    EXPECT_EQ(UserProtection(root() / "open").protect(bytes("a"), {}, "", blob), EACCES);
    EXPECT_FALSE(fs::exists(root() / "open" / "user-protection.key"));

    // A key file of the wrong size is neither used nor replaced.
    const UserProtection short_key(root() / "short");
    ASSERT_EQ(short_key.protect(bytes("a"), {}, "", blob), 0);
    write_all(short_key.key_path(), std::vector<std::uint8_t>(31, 1));
    EXPECT_EQ(short_key.protect(bytes("a"), {}, "", blob), EBADMSG);
    EXPECT_EQ(fs::file_size(short_key.key_path()), 31u);

    // Nor is an all-zero key (a file being cleared), and nothing opens with it.
    write_all(short_key.key_path(), std::vector<std::uint8_t>(32, 0));
    EXPECT_EQ(short_key.protect(bytes("a"), {}, "", blob), EKEYREVOKED);
    const auto zero_sealed = seal_user_blob(std::vector<std::uint8_t>(32, 0), bytes("a"), {}, "");
    EXPECT_EQ(short_key.unprotect(zero_sealed, {}, plain), EKEYREVOKED);
    EXPECT_EQ(read_all(short_key.key_path()), std::vector<std::uint8_t>(32, 0));

    // A key folder that is a file.
    write_all(root() / "file", {1});
    EXPECT_EQ(UserProtection(root() / "file").protect(bytes("a"), {}, "", blob), ENOTDIR);
}

TEST(UserBlob, MalformedBlobsDoNotOpen) {
    const std::vector<std::uint8_t> key(32, 7);
    const std::uint8_t entropy[] = {1, 2, 3};
    const std::vector<std::uint8_t> plain = {'h', 'i'};
    const auto blob = seal_user_blob(key, plain, entropy, "desc");
    ASSERT_EQ(blob.size(), kBlobOverhead + 4 + plain.size());
    SecretBytes out;
    ASSERT_TRUE(open_user_blob(key, blob, entropy, out));
    EXPECT_EQ(std::vector<std::uint8_t>(out.data(), out.data() + out.size()), plain);

    const auto empty_blob = seal_user_blob(key, {}, entropy, "");
    ASSERT_TRUE(open_user_blob(key, empty_blob, entropy, out));
    EXPECT_TRUE(out.empty());

    for (std::size_t size = 0; size < blob.size(); ++size) {
        EXPECT_FALSE(open_user_blob(key, std::span(blob).first(size), entropy, out)) << size;
    }
    auto long_description = blob;
    long_description[4] = 0xFF;  // description length beyond the blob
    EXPECT_FALSE(open_user_blob(key, long_description, entropy, out));
    std::vector<std::uint8_t> wrong_key(32, 8);
    EXPECT_FALSE(open_user_blob(wrong_key, blob, entropy, out));
    EXPECT_FALSE(open_user_blob(std::span(key).first(31), blob, entropy, out));
}

}  // namespace
}  // namespace remote::identity
