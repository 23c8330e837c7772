// test-labels: e2e root
// The key folder in the states a user meets: read-only, full, and locked by
// another process that stopped. Read-only and full folders are tmpfs mounts
// in this program's own mount namespace (root); the keyring is a private
// gnome-keyring-daemon that each test starts itself.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/key_store.hpp"
#include "remote/identity/keyring_test_support.hpp"
#include "remote/identity/profile_file.hpp"
#include "remote/identity/sealed_files_test_support.hpp"
#include "remote/identity/user_protection.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_folder.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::expect_all_open;
using ::testing::HasSubstr;
using testing::PrivateKeyring;
using testing::read_all;
using testing::seal_all;
using testing::Sealed;
using Clock = std::chrono::steady_clock;

constexpr char kReadOnlyText[] = "읽기 전용이라 사용자 키를 만들 수 없습니다";
constexpr char kFullText[] = "공간이 없어 사용자 키를 만들 수 없습니다";
constexpr char kLockedText[] = "초 넘게 잠그고 있습니다. 잠시 뒤 다시 시도하세요.";
// What a wait may take beyond the bound on a loaded machine (the lock's
// retries, the keyring's own call before the lock, the scheduler). Far below
// the keyring's 2-minute prompt or a wait for ever, which is what the check is
// for; the bound itself is what the lower check measures.
constexpr std::chrono::seconds kSlack{20};

std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// A private mount namespace for this program, made once; false without root.
bool own_mount_namespace() {
    static const bool made = ::geteuid() == 0 && ::unshare(CLONE_NEWNS) == 0 &&
                             ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    return made;
}

// A tmpfs of `size` at `where` (made), unmounted with the object.
class Tmpfs {
public:
    Tmpfs(const fs::path& where, const char* size) : where_(where) {
        fs::create_directories(where_);
        const std::string options = std::string("mode=0755,size=") + size;
        if (::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("mount tmpfs failed (errno " + std::to_string(errno) + ")");
    }
    ~Tmpfs() { ::umount2(where_.c_str(), MNT_DETACH); }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;

    void read_only(bool on) {
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        if (::mount(nullptr, where_.c_str(), nullptr, flags, nullptr) != 0)
            throw std::runtime_error("remount failed (errno " + std::to_string(errno) + ")");
    }
    // Fills it to the last byte with the file `name`.
    void fill(const char* name) {
        const int fd = ::open((where_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) throw std::runtime_error("filler not made");
        const std::vector<char> chunk(4096, 'x');
        while (::write(fd, chunk.data(), chunk.size()) > 0) {}
        const int err = errno;
        ::close(fd);
        if (err != ENOSPC) throw std::runtime_error("filler stopped with errno " + std::to_string(err));
    }

private:
    fs::path where_;
};

// Another process that takes the key folder's lock and is then stopped
// (SIGSTOP, as by a debugger); killed with the object.
class StoppedHolder {
public:
    explicit StoppedHolder(const fs::path& folder) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = ::fork();
        if (pid_ == 0) {
            const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const char held = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1) ::_exit(1);
            ::raise(SIGSTOP);
            ::_exit(0);
        }
        ::close(ready[1]);
        char held = 0;
        const bool told = ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
        int status = 0;
        if (!told || held != 'y' || ::waitpid(pid_, &status, WUNTRACED) != pid_ || !WIFSTOPPED(status))
            throw std::runtime_error("the holder did not take the lock and stop");
    }
    ~StoppedHolder() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    StoppedHolder(const StoppedHolder&) = delete;
    StoppedHolder& operator=(const StoppedHolder&) = delete;

private:
    pid_t pid_ = -1;
};

class UserKeyFolderTest : public testing::ScratchFolder {
protected:
    UserProtection with_keyring(const fs::path& keys, const PrivateKeyring& keyring) const {
        return UserProtection(keys, make_secret_service_key_store(keyring.address()));
    }
    static UserProtection without_bus(const fs::path& keys) {
        return UserProtection(keys, make_secret_service_key_store(""));
    }
    static bool in_keyring(const PrivateKeyring& keyring, const fs::path& keys) {
        SecretBytes key;
        return make_secret_service_key_store(keyring.address())->find(keys.lexically_normal().string(), key).done();
    }

    test_support::TempFolder bus_folder_{"key-folder-test"};
};

TEST_F(UserKeyFolderTest, EachFolderStateOpensWhatIsThereOrSaysWhyNot) {
    if (!own_mount_namespace()) GTEST_SKIP() << "read-only mounts need root";
    PrivateKeyring keyring(bus_folder_ / "login");
    enum class State { writable, read_only_with_key, read_only_without_key };
    const struct {
        const char* name;
        State state;
    } states[] = {
        {"writable", State::writable},
        {"read-only with a key", State::read_only_with_key},
        {"read-only without a key", State::read_only_without_key},
    };
    for (const bool use_keyring : {false, true}) {
        for (const auto& s : states) {
            const std::string name = std::string(use_keyring ? "keyring" : "file") + ", " + s.name;
            SCOPED_TRACE(name);
            const fs::path at = root() / (std::string(use_keyring ? "k" : "f") + std::to_string(int(s.state)));
            Tmpfs config(at / "config", "1m");
            const fs::path keys = at / "config" / "Vorrine";
            const fs::path profile = at / "data";
            const auto start = [&] { return use_keyring ? with_keyring(keys, keyring) : without_bus(keys); };

            std::optional<Sealed> sealed;
            if (s.state == State::read_only_without_key) {
                create_private_directories(keys);
            } else {
                sealed = seal_all(profile, start());
            }
            const std::vector<fs::path> before = testing::folder_entries(keys);
            if (s.state != State::writable) config.read_only(true);

            const UserProtection protection = start();  // a new start
            std::vector<std::uint8_t> blob;
            if (sealed) {
                expect_all_open(profile, protection, *sealed);
                ASSERT_EQ(protection.protect(bytes("new"), bytes("e"), "", blob), 0);
                SecretBytes plain;
                EXPECT_EQ(protection.unprotect(blob, bytes("e"), plain), 0);
                EXPECT_EQ(protection.state().mode,
                          use_keyring ? ProtectionState::Mode::keyring : ProtectionState::Mode::file);
            } else {
                EXPECT_EQ(protection.protect(bytes("new"), bytes("e"), "", blob), EROFS);
                EXPECT_THAT([&] { DeviceIdentity(profile, protection); },
                            ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(kReadOnlyText)));
                EXPECT_THAT([&] { write_identity_session(profile, "session", protection); },
                            ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(kReadOnlyText)));
                EXPECT_FALSE(in_keyring(keyring, keys));  // no key anywhere that nothing leads to
            }
            EXPECT_EQ(testing::folder_entries(keys), before);  // nothing written to read a key
        }
    }
}

TEST_F(UserKeyFolderTest, AStoppedHolderOfTheLockCostsAClearErrorWithinTheBound) {
    PrivateKeyring keyring(bus_folder_ / "login");
    enum class Start { file_in_use, keyring_first_use, keyring_decided, two_threads };
    const struct {
        const char* name;
        Start start;
        int want;
    } cases[] = {
        {"file mode, key in use", Start::file_in_use, ETIMEDOUT},
        {"keyring, first use", Start::keyring_first_use, ETIMEDOUT},
        {"keyring, decided before: the lock is not needed", Start::keyring_decided, 0},
        {"file mode, another thread waits already", Start::two_threads, ETIMEDOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = root() / std::to_string(int(c.start));
        const fs::path keys = at / "Vorrine";
        const bool use_keyring = c.start == Start::keyring_first_use || c.start == Start::keyring_decided;
        const UserProtection protection = use_keyring ? with_keyring(keys, keyring) : without_bus(keys);
        std::vector<std::uint8_t> blob;
        if (c.start == Start::keyring_first_use) {
            create_private_directories(keys);
        } else {
            ASSERT_EQ(protection.protect(bytes("before"), {}, "", blob), 0);
        }

        std::optional<StoppedHolder> holder(std::in_place, keys);
        std::atomic<bool> other_started = false;
        int other_result = -1;
        Clock::duration other_waited{};
        std::thread other;
        if (c.start == Start::two_threads) {
            // A session thread of the same process, already waiting.
            other = std::thread([&, copy = protection] {
                std::vector<std::uint8_t> other_blob;
                const auto began = Clock::now();
                other_started = true;
                other_result = copy.protect(bytes("other"), {}, "", other_blob);
                other_waited = Clock::now() - began;
            });
            while (!other_started) std::this_thread::yield();
        }
        // The settings handler on the UI thread.
        const auto began = Clock::now();
        const int result = protection.protect(bytes("now"), {}, "", blob);
        const auto waited = Clock::now() - began;
        if (other.joinable()) other.join();
        EXPECT_EQ(result, c.want);
        EXPECT_LT(waited, kFolderLockBound + kSlack);
        std::printf("%s: protect %d after %.2f s", c.name, result, std::chrono::duration<double>(waited).count());
        if (c.start == Start::two_threads) {
            EXPECT_EQ(other_result, ETIMEDOUT);
            EXPECT_LT(other_waited, kFolderLockBound + kSlack);
            std::printf(", the other thread %d after %.2f s", other_result,
                        std::chrono::duration<double>(other_waited).count());
        }
        std::printf(" (bound %.1f s)\n", std::chrono::duration<double>(kFolderLockBound).count());
        if (c.want != 0) {
            EXPECT_GE(waited, kFolderLockBound);  // it did wait: a short stop is no error
            EXPECT_THAT(protection.failure_text(result, "other"), HasSubstr(kLockedText));
            AccessPolicy policy(at / "profile", protection);
            testing::configure(policy);
            EXPECT_THAT([&] { policy.set_password(testing::kPassword, "full"); },
                        ::testing::ThrowsMessage<std::runtime_error>(HasSubstr(kLockedText)));
        }

        holder.reset();  // the holder ends: its lock goes with it
        ASSERT_EQ(protection.protect(bytes("after"), {}, "", blob), 0);
        SecretBytes plain;
        EXPECT_EQ(protection.unprotect(blob, {}, plain), 0);
    }
}

// A start whose keyring marker cannot be written (a full key folder), then
// a start without the keyring, then one with it: every secret sealed at any
// of them opens at the last one, and none is sealed under a key that the
// start without the keyring does not find.
TEST_F(UserKeyFolderTest, AMarkerThatCannotBeWrittenLosesNoSecretAcrossRestarts) {
    if (!own_mount_namespace()) GTEST_SKIP() << "a full tmpfs needs root";
    PrivateKeyring keyring(bus_folder_ / "login");
    enum class Before { nothing, key_file, key_in_both };
    const struct {
        const char* name;
        Before before;
    } cases[] = {
        {"a new key", Before::nothing},
        {"a key file to move", Before::key_file},
        {"the same key in the keyring and the file", Before::key_in_both},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path at = root() / std::to_string(int(c.before));
        Tmpfs config(at / "config", "256k");
        const fs::path keys = at / "config" / "Vorrine";
        std::vector<std::pair<fs::path, Sealed>> sealed;  // every profile sealed so far
        create_private_directories(keys);
        if (c.before != Before::nothing) sealed.emplace_back(at / "old", seal_all(at / "old", without_bus(keys)));
        if (c.before == Before::key_in_both) {
            const auto file_key = read_all(keys / "user-protection.key");
            const std::string name = keys.lexically_normal().string();
            ASSERT_TRUE(
                make_secret_service_key_store(keyring.address())->store(name, key_store_label(name), file_key).done());
        }
        config.fill("filler");

        {  // the start that cannot write the marker: it opens what is there
            const UserProtection first = with_keyring(keys, keyring);
            for (const auto& [profile, s] : sealed) expect_all_open(profile, first, s);
            // It may seal (then every later start must open it) or refuse
            // with a clear error (then no key is left in the keyring).
            const std::string error = test_support::error_of<std::runtime_error>(
                [&] { sealed.emplace_back(at / "first", seal_all(at / "first", first)); });
            if (!error.empty()) {
                EXPECT_THAT(error, HasSubstr(kFullText));
                EXPECT_FALSE(in_keyring(keyring, keys));
            }
            std::printf("%s: the start without a marker %s\n", c.name,
                        error.empty() ? "sealed" : ("refused: " + error).c_str());
            if (c.before != Before::nothing) {
                EXPECT_TRUE(fs::exists(keys / "user-protection.key"));  // the key stays where it was
            }
            EXPECT_FALSE(fs::exists(keys / "user-protection.keyring"));
        }
        fs::remove(at / "config" / "filler");
        {  // a restart without the keyring
            const UserProtection second = without_bus(keys);
            for (const auto& [profile, s] : sealed) expect_all_open(profile, second, s);
            sealed.emplace_back(at / "second", seal_all(at / "second", second));
        }
        {  // a restart with it
            const UserProtection third = with_keyring(keys, keyring);
            for (const auto& [profile, s] : sealed) expect_all_open(profile, third, s);
            EXPECT_EQ(third.state().mode, ProtectionState::Mode::keyring);
            EXPECT_TRUE(fs::exists(keys / "user-protection.keyring"));
            EXPECT_FALSE(fs::exists(keys / "user-protection.key"));
        }
    }
}

}  // namespace
}  // namespace remote::identity
