// test-labels: unit
#include "remote/identity/access_policy.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>

#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/user_protection.hpp"
#include "testing/error_text.hpp"

namespace remote::identity {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace fs = std::filesystem;
using testing::read_all;
using testing::write_all;

const std::string kCustom = "custom-0123456789abcdef0123456789abcdef";

PublicKey key_n(std::uint8_t n) {
    PublicKey key{};
    key.fill(n);
    return key;
}

std::span<const std::uint8_t> label() {
    return {reinterpret_cast<const std::uint8_t*>(kAccessSettingsLabel.data()), kAccessSettingsLabel.size()};
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A wall clock the test moves by hand.
struct FakeClock {
    std::shared_ptr<std::atomic<std::int64_t>> seconds = std::make_shared<std::atomic<std::int64_t>>(1'700'000'000);
    AccessPolicy::Clock clock() const {
        return [s = seconds] { return s->load(); };
    }
    std::int64_t now() const { return seconds->load(); }
    void set(std::int64_t value) { seconds->store(value); }
    void advance(std::int64_t by) { seconds->fetch_add(by); }
};

class AccessPolicyTest : public testing::ScratchFolder {
protected:
    void SetUp() override {
        ScratchFolder::SetUp();
        fs::create_directory(profile());
    }
    fs::path profile() const { return root() / "profile"; }
    fs::path file() const { return profile() / "access.dpapi"; }

    std::unique_ptr<AccessPolicy> open() {
        return std::make_unique<AccessPolicy>(profile(), UserProtection(), clock_.clock());
    }

    static void configure(AccessPolicy& policy) {
        policy.configure_profiles({{"basic", true}, {"view", false}, {"full", true}, {kCustom, false}},
                                  {{"basic", false}, {"full", true}}, {{"full", 0xFB}, {"basic", 0x01}});
    }

    // The settings as stored, unprotected with the current user's key.
    AccessSettings stored() const {
        const auto blob = read_all(file());
        SecretBytes plain;
        EXPECT_EQ(UserProtection().unprotect(blob, label(), plain), 0);
        return parse_access_settings(plain.span());
    }
    void store_plaintext(std::span<const std::uint8_t> plain) const {
        std::vector<std::uint8_t> blob;
        ASSERT_EQ(UserProtection().protect(plain, label(), kAccessSettingsDescription, blob), 0);
        write_all(file(), blob);
    }

    FakeClock clock_;
};

TEST(AccessProfileId, Table) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"basic", true},
        {"view", true},
        {"full", true},
        {kCustom, true},
        {"custom-" + std::string(31, 'a'), false},
        {"custom-" + std::string(33, 'a'), false},
        {"custom-0123456789ABCDEF0123456789abcdef", false},
        {"custom-" + std::string(32, 'g'), false},
        {"Basic", false},
        {"", false},
        {"basic ", false},
        {std::string("basic\0", 6), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(test_support::error_of([&] { check_profile_id(c.id); }), c.valid ? "" : kInvalidProfileText);
    }
}

TEST(AccessPasswordRules, Table) {
    const std::string hangul8 = "가나다라마바사아";  // 8 characters, 24 bytes
    struct Case {
        const char* name;
        std::string password;
        std::string_view text;  // empty: accepted
    } cases[] = {
        {"8 characters", "abcdefgh", ""},
        {"7 characters", "abcdefg", kPasswordRulesText},
        {"256 bytes", std::string(256, 'a'), ""},
        {"257 bytes", std::string(257, 'a'), kPasswordTooLongText},
        {"257 bytes of bad UTF-8", std::string(257, '\xFF'), kPasswordTooLongText},
        {"empty", "", kPasswordUtf8Text},
        {"invalid byte", "abcdefgh\xFF", kPasswordUtf8Text},
        {"encoded surrogate", "abcdefgh\xED\xA0\x80", kPasswordUtf8Text},
        {"overlong", "abcdefgh\xC0\xAF", kPasswordUtf8Text},
        {"3-byte characters count once", hangul8, ""},
        {"seven 3-byte characters", hangul8.substr(0, 21), kPasswordRulesText},
        {"four 4-byte characters and four letters",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "abcd",
         ""},
        {"three 4-byte characters and four letters",
         "\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "abcd",
         kPasswordRulesText},
        {"tab", "abcd\tefgh", kPasswordRulesText},
        {"NUL", std::string("abcd\0efgh", 9), kPasswordRulesText},
        {"DEL",
         "abcd\x7F"
         "efgh",
         kPasswordRulesText},
        {"U+0085",
         "abcd\xC2\x85"
         "efgh",
         kPasswordRulesText},
        {"U+009F",
         "abcd\xC2\x9F"
         "efgh",
         kPasswordRulesText},
        {"U+00A0 is no control",
         "abcd\xC2\xA0"
         "efg",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_support::error_of([&] { check_password_rules(bytes_of(c.password)); }), c.text);
    }
}

TEST_F(AccessPolicyTest, NothingIsGrantedBeforeProfilesAreConfigured) {
    auto policy = open();
    EXPECT_THAT([&] { policy->set_password("correct horse", "basic"); },
                ThrowsMessage<std::exception>(StrEq(kUnknownProfileText)));
    EXPECT_THAT([&] { policy->trust_device(key_n(1), "basic"); },
                ThrowsMessage<std::exception>(StrEq(kUnknownProfileText)));
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::unavailable);
    // The password rules come first, outside the lock.
    EXPECT_THAT([&] { policy->set_password("short", "basic"); },
                ThrowsMessage<std::exception>(StrEq(kPasswordRulesText)));
    EXPECT_FALSE(fs::exists(file()));
    const AccessSettings s = policy->settings();
    EXPECT_FALSE(s.password_enabled);
    EXPECT_EQ(s.password_profile, "basic");
    EXPECT_TRUE(s.trusted_devices.empty());
}

TEST_F(AccessPolicyTest, ConfigureProfilesValidation) {
    using C = AccessPolicy::ControlTable;
    using B = AccessPolicy::ClipboardTable;
    using P = AccessPolicy::PermissionTable;
    const C control{{"basic", true}, {"view", false}, {"full", true}};
    struct Case {
        const char* name;
        C control;
        B clipboard;
        P permissions;
        std::string_view text;
    } cases[] = {
        {"full permissions", control, {{"full", true}}, {{"full", 0xFB}, {"view", 0}}, ""},
        {"invalid control key", {{"Basic", true}}, {}, {}, kInvalidProfileText},
        {"clipboard for an unknown profile", control, {{kCustom, true}}, {}, kUnknownClipboardProfileText},
        {"view with clipboard", control, {{"view", true}}, {}, kViewClipboardText},
        {"view without clipboard", control, {{"view", false}}, {}, ""},
        {"bit 0x04", control, {}, {{"full", 0x04}}, kInvalidPermissionsText},
        {"bit 0x100", control, {}, {{"full", 0x100}}, kInvalidPermissionsText},
        {"view with permissions", control, {}, {{"view", 0x01}}, kInvalidPermissionsText},
        {"permissions for an unknown profile", control, {}, {{kCustom, 0x01}}, kInvalidPermissionsText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto policy = open();
        EXPECT_EQ(test_support::error_of([&] { policy->configure_profiles(c.control, c.clipboard, c.permissions); }),
                  c.text);
        // A refused configuration changes nothing: still no profile exists.
        EXPECT_EQ(test_support::error_of([&] { policy->trust_device(key_n(1), "full"); }),
                  c.text.empty() ? "" : kUnknownProfileText);
    }
}

TEST_F(AccessPolicyTest, LockoutCycleSurvivesRestartAndClockChanges) {
    auto policy = open();
    configure(*policy);
    policy->set_password("correct horse", "full");
    EXPECT_TRUE(policy->settings().password_enabled);

    for (std::uint64_t attempt = 1; attempt <= 4; ++attempt) {
        const auto check = policy->verify_password("wrong horse");
        EXPECT_EQ(check.result, PasswordCheck::wrong);
        EXPECT_FALSE(check.grant);
        EXPECT_EQ(stored().failed_attempts, attempt);
    }
    clock_.advance(5);
    EXPECT_EQ(policy->verify_password("wrong horse").result, PasswordCheck::wrong);
    const std::int64_t lock_end = clock_.now() + 60;
    EXPECT_EQ(stored().failed_attempts, 0u);
    EXPECT_EQ(stored().lockout_until, lock_end);

    // During the lockout even the right password is refused, also after a restart.
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::locked_out);
    policy = open();
    configure(*policy);
    clock_.advance(59);
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::locked_out);
    EXPECT_EQ(stored().lockout_until, lock_end);

    clock_.advance(1);
    const auto right = policy->verify_password("correct horse");
    EXPECT_EQ(right.result, PasswordCheck::correct);
    ASSERT_TRUE(right.grant);
    EXPECT_EQ(right.grant->profile, "full");
    EXPECT_TRUE(right.grant->allow_control);
    EXPECT_TRUE(right.grant->allow_clipboard);
    EXPECT_EQ(right.grant->system_permissions, 0xFBu);
    EXPECT_TRUE(policy->still_grants(*right.grant));
    EXPECT_EQ(stored().failed_attempts, 0u);
    EXPECT_EQ(stored().lockout_until, 0);

    // Lock again, then set the wall clock back by a day: the lockout ends at
    // most 60 s after the new time.
    for (int i = 0; i < 5; ++i) policy->verify_password("wrong horse");
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::locked_out);
    clock_.advance(-86400);
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::locked_out);
    EXPECT_EQ(stored().lockout_until, clock_.now() + 60);
    clock_.advance(60);
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::correct);
}

TEST_F(AccessPolicyTest, PasswordChecksAndProfileChanges) {
    auto policy = open();
    configure(*policy);
    policy->set_password("correct horse", "basic");
    const std::string long_password(257, 'a');
    EXPECT_THAT([&] { policy->verify_password(""); }, ThrowsMessage<std::exception>(StrEq(kPasswordPacketSizeText)));
    EXPECT_THAT([&] { policy->verify_password(long_password); },
                ThrowsMessage<std::exception>(StrEq(kPasswordPacketSizeText)));
    EXPECT_EQ(stored().failed_attempts, 0u);

    const auto basic = policy->verify_password("correct horse");
    ASSERT_EQ(basic.result, PasswordCheck::correct);
    EXPECT_EQ(*basic.grant, (AccessGrant{"basic", true, basic.grant->generation, false, 0x01}));

    // A check never changes the generation; a new password does.
    EXPECT_TRUE(policy->still_grants(*basic.grant));
    policy->set_password("another horse", kCustom);
    EXPECT_FALSE(policy->still_grants(*basic.grant));
    EXPECT_EQ(policy->verify_password("correct horse").result, PasswordCheck::wrong);
    const auto custom = policy->verify_password("another horse");
    ASSERT_TRUE(custom.grant);
    EXPECT_EQ(*custom.grant, (AccessGrant{kCustom, false, basic.grant->generation + 1, false, 0}));

    // The password's profile dropped from the tables: result 2, no grant.
    policy->configure_profiles({{"basic", true}}, {}, {});
    EXPECT_EQ(policy->verify_password("another horse").result, PasswordCheck::unavailable);

    // Clearing keeps the profile id and wipes the stored key.
    policy->clear_password();
    const AccessSettings s = policy->settings();
    EXPECT_FALSE(s.password_enabled);
    EXPECT_EQ(s.password_profile, kCustom);
    const AccessSettings file_state = stored();
    EXPECT_EQ(file_state.derived_key, decltype(file_state.derived_key){});
    EXPECT_EQ(file_state.salt, decltype(file_state.salt){});
    configure(*policy);
    EXPECT_EQ(policy->verify_password("another horse").result, PasswordCheck::unavailable);
}

TEST_F(AccessPolicyTest, GrantsAndGenerations) {
    auto policy = open();
    configure(*policy);
    policy->trust_device(key_n(1), "full");
    policy->trust_device(key_n(2), "basic");
    EXPECT_FALSE(policy->grant_for_device(key_n(3)));

    auto grant = policy->grant_for_device(key_n(1));
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->profile, "full");
    EXPECT_TRUE(grant->allow_clipboard);
    EXPECT_TRUE(policy->still_grants(*grant));

    // Untrusting another, even untrusted, device invalidates every grant.
    policy->untrust_device(key_n(7));
    EXPECT_FALSE(policy->still_grants(*grant));
    grant = policy->grant_for_device(key_n(1));
    const std::uint64_t generation = grant->generation;

    // The same tables again change nothing; changed tables raise the
    // generation exactly once.
    configure(*policy);
    EXPECT_TRUE(policy->still_grants(*grant));
    policy->configure_profiles({{"basic", true}, {"full", false}}, {}, {});
    EXPECT_FALSE(policy->still_grants(*grant));
    grant = policy->grant_for_device(key_n(1));
    EXPECT_EQ(*grant, (AccessGrant{"full", false, generation + 1, false, 0}));
    policy->configure_profiles({{"basic", true}, {"full", false}}, {}, {});
    EXPECT_TRUE(policy->still_grants(*grant));

    // A profile that leaves the tables gives no grant; the device stays trusted.
    policy->configure_profiles({{"full", false}}, {}, {});
    EXPECT_FALSE(policy->grant_for_device(key_n(2)));
    EXPECT_EQ(policy->settings().trusted_devices.size(), 2u);
    EXPECT_FALSE(policy->still_grants(AccessGrant{"basic", true, generation + 2, false, 0}));

    // Re-trusting replaces the profile in place; untrusting keeps the order.
    configure(*policy);
    policy->trust_device(key_n(3), "view");
    policy->trust_device(key_n(1), "basic");
    policy->untrust_device(key_n(2));
    const std::vector<TrustedDevice> expected{{key_n(1), "basic"}, {key_n(3), "view"}};
    EXPECT_EQ(policy->settings().trusted_devices, expected);
    EXPECT_EQ(open()->settings().trusted_devices, expected);
}

TEST_F(AccessPolicyTest, TrustedDeviceLimit) {
    auto policy = open();
    configure(*policy);
    for (int i = 0; i < 50; ++i) policy->trust_device(key_n(static_cast<std::uint8_t>(i)), "basic");
    EXPECT_THAT([&] { policy->trust_device(key_n(50), "basic"); },
                ThrowsMessage<std::exception>(StrEq(kTrustedLimitText)));
    policy->trust_device(key_n(49), "full");  // already trusted: replaced at the limit
    const auto devices = open()->settings().trusted_devices;
    ASSERT_EQ(devices.size(), 50u);
    EXPECT_EQ(devices.back(), (TrustedDevice{key_n(49), "full"}));
}

TEST_F(AccessPolicyTest, FailedSaveChangesNothing) {
    auto policy = open();
    configure(*policy);
    policy->trust_device(key_n(1), "basic");
    policy->set_password("correct horse", "basic");
    const auto grant = policy->grant_for_device(key_n(1));

    struct Case {
        const char* name;
        std::string_view text;
        std::function<void()> break_it, repair;
    } cases[] = {
        {"a folder where the file belongs", kAccessSaveText,
         [this] {
             fs::rename(file(), root() / "kept");
             fs::create_directory(file());
         },
         [this] {
             fs::remove(file());
             fs::rename(root() / "kept", file());
         }},
        {"a file where the folder belongs", kAccessCreateText,
         [this] {
             fs::rename(profile(), root() / "kept");
             write_all(profile(), {1});
         },
         [this] {
             fs::remove(profile());
             fs::rename(root() / "kept", profile());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.break_it();
        EXPECT_EQ(test_support::error_of([&] { policy->trust_device(key_n(2), "full"); }), c.text);
        EXPECT_EQ(test_support::error_of([&] { policy->untrust_device(key_n(1)); }), c.text);
        EXPECT_EQ(test_support::error_of([&] { policy->clear_password(); }), c.text);
        EXPECT_EQ(test_support::error_of([&] { policy->verify_password("wrong horse"); }), c.text);
        c.repair();

        EXPECT_TRUE(policy->still_grants(*grant));
        const AccessSettings s = policy->settings();
        EXPECT_TRUE(s.password_enabled);
        EXPECT_EQ(s.trusted_devices, (std::vector<TrustedDevice>{{key_n(1), "basic"}}));
    }
    // The refused checks were not counted.
    EXPECT_EQ(policy->verify_password("wrong horse").result, PasswordCheck::wrong);
    EXPECT_EQ(stored().failed_attempts, 1u);
}

TEST_F(AccessPolicyTest, LoadRefusesDamagedFiles) {
    AccessSettings base;
    base.password_enabled = true;
    base.password_profile = "full";
    base.salt.fill(0x11);
    base.derived_key.fill(0x22);
    base.failed_attempts = 3;
    base.lockout_until = 1234;
    base.trusted_devices = {{key_n(1), "view"}, {key_n(2), kCustom}};
    const SecretBytes good = serialize_access_settings(base);
    const std::vector<std::uint8_t> plain(good.data(), good.data() + good.size());
    const std::size_t after_profile = 16 + 4;            // label, flag, length, "full"
    const std::size_t attempts_at = after_profile + 48;  // after salt and key
    const std::size_t count_at = attempts_at + 16;

    auto with = [&](std::size_t at, std::vector<std::uint8_t> bytes) {
        auto out = plain;
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
        return out;
    };
    auto first = [&](std::size_t n) {
        return std::vector<std::uint8_t>(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(n));
    };
    auto plus = [&](std::uint8_t extra) {
        auto out = plain;
        out.push_back(extra);
        return out;
    };
    std::vector<std::uint8_t> duplicate = plain;  // second entry gets the first key
    std::fill(duplicate.begin() + static_cast<std::ptrdiff_t>(count_at + 1 + 64 + 1 + 4),
              duplicate.begin() + static_cast<std::ptrdiff_t>(count_at + 1 + 64 + 1 + 4 + 64), 1);

    struct Case {
        const char* name;
        std::vector<std::uint8_t> plain;
        std::string_view text;
    } cases[] = {
        {"valid", plain, ""},
        {"one extra byte", plus(0), kTrailingDataText},
        {"last byte missing", first(plain.size() - 1), kAccessTruncatedText},
        {"13 bytes", first(13), kAccessTruncatedText},
        {"label only", first(14), kAccessTruncatedText},
        {"other label", with(0, {'X'}), kAccessFormatText},
        {"password flag 2", with(14, {2}), kPasswordEnabledText},
        {"profile written in capitals", with(16, {'F'}), kInvalidProfileText},
        {"profile length past the end", with(15, {255}), kAccessTruncatedText},
        {"five attempts", with(attempts_at, {5}), kAttemptStateText},
        {"negative lockout", with(attempts_at + 15, {0x80}), kAttemptStateText},
        {"51 devices", with(count_at, {51}), kTooManyTrustedText},
        {"duplicate key", duplicate, kDuplicateTrustedText},
        {"bad device profile", with(count_at + 1 + 64 + 1, {'V'}), kInvalidProfileText},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        store_plaintext(c.plain);
        const auto before = read_all(file());
        EXPECT_EQ(test_support::error_of([&] { open(); }), c.text);
        EXPECT_EQ(read_all(file()), before);  // never rewritten by loading
    }

    store_plaintext(plain);
    const AccessSettings loaded = open()->settings();
    EXPECT_TRUE(loaded.password_enabled);
    EXPECT_EQ(loaded.password_profile, "full");
    EXPECT_EQ(loaded.trusted_devices, base.trusted_devices);
    EXPECT_EQ(loaded.failed_attempts, 0u);  // never copied out
    EXPECT_EQ(loaded.derived_key, decltype(loaded.derived_key){});

    // Whole-file checks: size, and a blob made with other entropy.
    struct FileCase {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string_view text;
    } file_cases[] = {
        {"empty file", {}, kAccessFileSizeText},
        {"65537 bytes", std::vector<std::uint8_t>(65537, 0), kAccessFileSizeText},
        {"not a protected blob", std::vector<std::uint8_t>(100, 7), kAccessUnlockText},
    };
    for (const auto& c : file_cases) {
        SCOPED_TRACE(c.name);
        write_all(file(), c.bytes);
        EXPECT_EQ(test_support::error_of([&] { open(); }), c.text);
    }
    std::vector<std::uint8_t> foreign;
    const std::uint8_t other_entropy[] = {'x'};
    ASSERT_EQ(UserProtection().protect(plain, other_entropy, kAccessSettingsDescription, foreign), 0);
    write_all(file(), foreign);
    EXPECT_THAT([&] { open(); }, ThrowsMessage<std::exception>(StrEq(kAccessUnlockText)));
}

}  // namespace
}  // namespace remote::identity
