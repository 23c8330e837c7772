#pragma once
// Every sealed file of a profile, as the runner writes them (the device key,
// the access settings with a password, the saved sign-in session), made and
// checked by the key-folder tests.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <vector>

#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_session.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/user_protection.hpp"

namespace remote::identity::testing {

inline constexpr char kSession[] = "saved sign-in session text";
inline constexpr char kPassword[] = "correct horse";

struct Sealed {
    PublicKey device{};
    std::map<std::filesystem::path, std::vector<std::uint8_t>> files;
};

inline void configure(AccessPolicy& policy) {
    policy.configure_profiles({{"basic", true}, {"view", false}, {"full", true}}, {{"full", true}}, {{"full", 0x01}});
}

inline Sealed seal_all(const std::filesystem::path& profile, const UserProtection& protection) {
    Sealed sealed;
    sealed.device = DeviceIdentity(profile, protection).public_key();
    AccessPolicy policy(profile, protection);
    configure(policy);
    policy.set_password(kPassword, "full");
    write_identity_session(profile, kSession, protection);
    for (const auto& entry : std::filesystem::directory_iterator(profile))
        sealed.files[entry.path()] = read_all(entry.path());
    return sealed;
}

// Every sealed file opens and says what was sealed.
inline void expect_all_open(const std::filesystem::path& profile, const UserProtection& protection,
                            const Sealed& sealed) {
    EXPECT_EQ(DeviceIdentity(profile, protection).public_key(), sealed.device);
    AccessPolicy policy(profile, protection);
    configure(policy);
    EXPECT_TRUE(policy.settings().password_enabled);
    EXPECT_EQ(policy.verify_password(kPassword).result, PasswordCheck::correct);
    EXPECT_EQ(read_identity_session(profile, protection), kSession);
}

// Nothing opens, and no file changed.
inline void expect_none_open(const std::filesystem::path& profile, const UserProtection& protection) {
    std::map<std::filesystem::path, std::vector<std::uint8_t>> before;
    for (const auto& entry : std::filesystem::directory_iterator(profile))
        before[entry.path()] = read_all(entry.path());
    EXPECT_ANY_THROW(DeviceIdentity(profile, protection));
    EXPECT_ANY_THROW(AccessPolicy(profile, protection));
    EXPECT_ANY_THROW(read_identity_session(profile, protection));
    EXPECT_ANY_THROW(write_identity_session(profile, "another session", protection));
    for (const auto& [path, bytes] : before) EXPECT_EQ(read_all(path), bytes) << path;
}

}  // namespace remote::identity::testing
