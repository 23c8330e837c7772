// test-labels: e2e
// The user key in a real login keyring: gnome-keyring-daemon on a private
// session bus that each test starts itself.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <functional>

#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_session.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/key_store.hpp"
#include "remote/identity/keyring_test_support.hpp"
#include "remote/identity/user_protection.hpp"
#include "testing/error_text.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::PrivateKeyring;
using testing::read_all;
using testing::write_all;
using Mode = ProtectionState::Mode;

constexpr char kSession[] = "saved sign-in session text";
constexpr char kPassword[] = "correct horse";

// Every sealed file of a profile, as the runner writes them.
struct Sealed {
    PublicKey device{};
    std::map<fs::path, std::vector<std::uint8_t>> files;
};

void configure(AccessPolicy& policy) {
    policy.configure_profiles({{"basic", true}, {"view", false}, {"full", true}}, {{"full", true}}, {{"full", 0x01}});
}

Sealed seal_all(const fs::path& profile, const UserProtection& protection) {
    Sealed sealed;
    sealed.device = DeviceIdentity(profile, protection).public_key();
    AccessPolicy policy(profile, protection);
    configure(policy);
    policy.set_password(kPassword, "full");
    write_identity_session(profile, kSession, protection);
    for (const auto& entry : fs::directory_iterator(profile)) sealed.files[entry.path()] = read_all(entry.path());
    return sealed;
}

// Every sealed file opens and says what was sealed.
void expect_all_open(const fs::path& profile, const UserProtection& protection, const Sealed& sealed) {
    EXPECT_EQ(DeviceIdentity(profile, protection).public_key(), sealed.device);
    AccessPolicy policy(profile, protection);
    configure(policy);
    EXPECT_TRUE(policy.settings().password_enabled);
    EXPECT_EQ(policy.verify_password(kPassword).result, PasswordCheck::correct);
    EXPECT_EQ(read_identity_session(profile, protection), kSession);
}

// Nothing opens, and no file changed.
void expect_none_open(const fs::path& profile, const UserProtection& protection) {
    std::map<fs::path, std::vector<std::uint8_t>> before;
    for (const auto& entry : fs::directory_iterator(profile)) before[entry.path()] = read_all(entry.path());
    EXPECT_ANY_THROW(DeviceIdentity(profile, protection));
    EXPECT_ANY_THROW(AccessPolicy(profile, protection));
    EXPECT_ANY_THROW(read_identity_session(profile, protection));
    EXPECT_ANY_THROW(write_identity_session(profile, "another session", protection));
    for (const auto& [path, bytes] : before) EXPECT_EQ(read_all(path), bytes) << path;
}

// A key store around the real one that can act between its calls.
class InterruptedStore : public KeyStore {
public:
    InterruptedStore(std::shared_ptr<KeyStore> inner, std::function<void()> after_store)
        : inner_(std::move(inner)), after_store_(std::move(after_store)) {}
    KeyStoreResult find(const std::string& profile, SecretBytes& key) override { return inner_->find(profile, key); }
    KeyStoreResult store(const std::string& profile, std::string_view label,
                         std::span<const std::uint8_t> key) override {
        KeyStoreResult result = inner_->store(profile, label, key);
        if (after_store_) after_store_();
        return result;
    }
    KeyStoreResult remove(const std::string& profile) override { return inner_->remove(profile); }

private:
    std::shared_ptr<KeyStore> inner_;
    std::function<void()> after_store_;
};

class UserKeyKeyringTest : public testing::ScratchFolder {
protected:
    fs::path keys() const { return root() / "config" / "Vorrine"; }
    fs::path profile() const { return root() / "data" / "Vorrine"; }
    std::string profile_name() const { return keys().lexically_normal().string(); }

    UserProtection with_keyring(const PrivateKeyring& keyring) const {
        return UserProtection(keys(), make_secret_service_key_store(keyring.address()));
    }
    UserProtection without_bus() const { return UserProtection(keys(), make_secret_service_key_store("")); }

    // Seals everything under the key file alone (an older install).
    Sealed seal_with_key_file() {
        const Sealed sealed = seal_all(profile(), without_bus());
        EXPECT_TRUE(fs::exists(keys() / "user-protection.key"));
        return sealed;
    }

    test_support::TempFolder bus_folder_{"keyring-test"};
};

TEST_F(UserKeyKeyringTest, NewProfileKeepsTheKeyOnlyInTheKeyring) {
    PrivateKeyring keyring(bus_folder_ / "login");
    const UserProtection protection = with_keyring(keyring);
    const Sealed sealed = seal_all(profile(), protection);
    EXPECT_EQ(protection.state().mode, Mode::keyring);
    EXPECT_EQ(protection_text(protection.state()), "저장된 비밀은 로그인 키링에 보관된 사용자 키로 보호됩니다.");
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));
    EXPECT_TRUE(fs::exists(keys() / "user-protection.keyring"));

    // The item is there under its own schema, 32 bytes.
    SecretBytes key;
    ASSERT_TRUE(make_secret_service_key_store(keyring.address())->find(profile_name(), key).done());
    EXPECT_EQ(key.size(), kUserKeySize);

    // A later start (a new decision) opens everything, still without a file.
    expect_all_open(profile(), with_keyring(keyring), sealed);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));
    // No file the program wrote holds the key, the password or the session
    // in the clear.
    const std::string password = kPassword;
    const std::string session = kSession;
    for (const auto& entry : fs::recursive_directory_iterator(root())) {
        if (!entry.is_regular_file()) continue;
        const auto bytes = read_all(entry.path());
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), key.data(), key.data() + key.size()), bytes.end())
            << entry.path();
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), password.begin(), password.end()), bytes.end())
            << entry.path();
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), session.begin(), session.end()), bytes.end())
            << entry.path();
    }
}

TEST_F(UserKeyKeyringTest, KeyFileMovesIntoTheKeyringAndEverythingStillOpens) {
    const Sealed sealed = seal_with_key_file();
    const auto file_key = read_all(keys() / "user-protection.key");

    PrivateKeyring keyring(bus_folder_ / "login");
    const UserProtection protection = with_keyring(keyring);
    expect_all_open(profile(), protection, sealed);
    EXPECT_EQ(protection.state().mode, Mode::keyring);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));

    SecretBytes key;
    ASSERT_TRUE(make_secret_service_key_store(keyring.address())->find(profile_name(), key).done());
    EXPECT_EQ(std::vector<std::uint8_t>(key.data(), key.data() + key.size()), file_key);
    // Sealing goes on under the same key.
    const Sealed again = seal_all(root() / "second-profile", protection);
    expect_all_open(root() / "second-profile", with_keyring(keyring), again);
}

TEST_F(UserKeyKeyringTest, KeyInBothPlacesResolvesTowardTheKeyringOnlyWhenEqual) {
    const Sealed sealed = seal_with_key_file();
    const auto file_key = read_all(keys() / "user-protection.key");
    PrivateKeyring keyring(bus_folder_ / "login");
    auto store = make_secret_service_key_store(keyring.address());

    // The same key in both places (a move cut short before the file went).
    ASSERT_TRUE(store->store(profile_name(), key_store_label(profile_name()), file_key).done());
    expect_all_open(profile(), with_keyring(keyring), sealed);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));

    // Different keys: an error that says so, and nothing is deleted.
    write_all(keys() / "user-protection.key", file_key);
    fs::permissions(keys() / "user-protection.key", fs::perms::owner_read | fs::perms::owner_write);
    const std::vector<std::uint8_t> other(kUserKeySize, 0x5A);
    ASSERT_TRUE(store->store(profile_name(), key_store_label(profile_name()), other).done());
    const UserProtection protection = with_keyring(keyring);
    expect_none_open(profile(), protection);
    EXPECT_EQ(protection.state().mode, Mode::blocked);
    EXPECT_THAT(protection_text(protection.state()), ::testing::HasSubstr("키가 서로 다릅니다"));
    EXPECT_EQ(read_all(keys() / "user-protection.key"), file_key);
    SecretBytes key;
    ASSERT_TRUE(store->find(profile_name(), key).done());
    EXPECT_EQ(std::vector<std::uint8_t>(key.data(), key.data() + key.size()), other);
}

TEST_F(UserKeyKeyringTest, ACopyWithoutThisLoginsKeyOpensNothingAndSaysWhy) {
    Sealed sealed;
    {
        PrivateKeyring keyring(bus_folder_ / "login");
        sealed = seal_all(profile(), with_keyring(keyring));
    }
    // What the copy meets: another login's keyring, no session bus, a bus
    // where nobody keeps secrets.
    struct Case {
        const char* name;
        const char* folder;  // of the bus; nullptr: no bus
        bool keyring;
        const char* why;
    } cases[] = {
        {"another login's keyring", "other-login", true, "이 로그인의 키링에 이 설정 폴더"},
        {"no session bus", nullptr, false, "세션 버스가 없습니다"},
        {"a bus without a keyring", "bare", false, "로그인 키링(Secret Service)이 없습니다"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PrivateKeyring> bus;
        if (c.folder != nullptr) bus = std::make_unique<PrivateKeyring>(bus_folder_ / c.folder, c.keyring);
        const UserProtection protection(keys(), make_secret_service_key_store(bus ? bus->address() : ""));
        expect_none_open(profile(), protection);
        EXPECT_EQ(protection.state().mode, Mode::blocked);
        const std::string text = protection_text(protection.state());
        EXPECT_THAT(text, ::testing::HasSubstr(c.why));
        EXPECT_THAT(text, ::testing::HasSubstr("파일은 지우거나 바꾸지 않았습니다"));
        EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));  // no second key
        std::vector<std::uint8_t> blob;
        EXPECT_EQ(protection.protect({}, {}, "", blob), ENOKEY);
    }
}

TEST_F(UserKeyKeyringTest, ALockedKeyringOpensNothingUntilItIsUnlocked) {
    PrivateKeyring keyring(bus_folder_ / "login");
    const Sealed sealed = seal_all(profile(), with_keyring(keyring));
    keyring.stop_keyring();
    keyring.start_keyring(false);  // a new login whose keyring nobody unlocked
    const UserProtection protection = with_keyring(keyring);
    expect_none_open(profile(), protection);
    EXPECT_EQ(protection.state().mode, Mode::blocked);
    EXPECT_EQ(protection.state().problem, KeyStoreProblem::locked);
    EXPECT_THAT(protection_text(protection.state()), ::testing::HasSubstr("로그인 키링이 잠겨 있습니다"));
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));

    keyring.stop_keyring();
    keyring.start_keyring(true);
    expect_all_open(profile(), with_keyring(keyring), sealed);
}

TEST_F(UserKeyKeyringTest, WithoutSecretServiceTheKeyFileServesAsBeforeAndTheStatusSaysSo) {
    for (const bool bus : {false, true}) {
        SCOPED_TRACE(bus ? "a bus without a keyring" : "no session bus");
        fs::remove_all(keys());
        fs::remove_all(profile());
        std::unique_ptr<PrivateKeyring> bare;
        if (bus) bare = std::make_unique<PrivateKeyring>(bus_folder_ / "bare", false);
        const UserProtection protection(keys(), make_secret_service_key_store(bus ? bare->address() : ""));
        const Sealed sealed = seal_all(profile(), protection);
        EXPECT_TRUE(fs::exists(keys() / "user-protection.key"));
        EXPECT_FALSE(fs::exists(keys() / "user-protection.keyring"));
        EXPECT_EQ(protection.state().mode, Mode::file);
        EXPECT_EQ(protection_text(protection.state()),
                  std::string("저장된 비밀은 설정 폴더의 키 파일로 보호됩니다(") +
                      (bus ? "로그인 키링(Secret Service)이 없습니다" : "세션 버스가 없습니다") +
                      "). 홈 폴더를 복사한 사람도 열 수 있습니다.");
        expect_all_open(profile(), without_bus(), sealed);
    }
}

TEST_F(UserKeyKeyringTest, AKeyringThatNeverAnswersCountsAsAbsentForThisStart) {
    const Sealed sealed = seal_with_key_file();
    PrivateKeyring keyring(bus_folder_ / "login");
    keyring.freeze_keyring();  // owns its name, answers nothing
    const UserProtection protection = with_keyring(keyring);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DeviceIdentity(profile(), protection).public_key(), sealed.device);
    const auto first = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(protection.state().mode, Mode::file);
    EXPECT_EQ(protection.state().problem, KeyStoreProblem::no_answer);
    EXPECT_THAT(protection_text(protection.state()), ::testing::HasSubstr("5초 안에 응답하지 않았습니다"));
    // The rest of this start does not ask again.
    expect_all_open(profile(), protection, sealed);
    EXPECT_TRUE(fs::exists(keys() / "user-protection.key"));
    std::printf("first use with a frozen keyring: %.2f s\n", std::chrono::duration<double>(first).count());
    keyring.thaw_keyring();
}

TEST_F(UserKeyKeyringTest, AKeyringLostBetweenStoreAndReadBackLeavesTheKeyFile) {
    const Sealed sealed = seal_with_key_file();
    const auto file_key = read_all(keys() / "user-protection.key");
    PrivateKeyring keyring(bus_folder_ / "login");
    const UserProtection protection(
        keys(), std::make_shared<InterruptedStore>(make_secret_service_key_store(keyring.address()),
                                                   [&keyring] { keyring.stop_keyring(SIGKILL); }));
    expect_all_open(profile(), protection, sealed);
    EXPECT_EQ(protection.state().mode, Mode::file);
    EXPECT_THAT(protection_text(protection.state()), ::testing::HasSubstr("키 파일을 로그인 키링으로 옮기지 못했습니다"));
    EXPECT_EQ(read_all(keys() / "user-protection.key"), file_key);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.keyring"));
    // Without the keyring the file alone still opens everything.
    expect_all_open(profile(), without_bus(), sealed);

    // With the keyring back the move completes: the stored copy is the same key.
    keyring.start_keyring();
    expect_all_open(profile(), with_keyring(keyring), sealed);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));
}

}  // namespace
}  // namespace remote::identity
