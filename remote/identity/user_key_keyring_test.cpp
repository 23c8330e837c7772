// test-labels: e2e
// The user key in a real login keyring: gnome-keyring-daemon on a private
// session bus that each test starts itself.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "remote/identity/access_policy.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_session.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/key_store.hpp"
#include "remote/identity/keyring_test_support.hpp"
#include "remote/identity/profile_file.hpp"
#include "remote/identity/sealed_files_test_support.hpp"
#include "remote/identity/user_protection.hpp"
#include "testing/child_process.hpp"
#include "testing/error_text.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::expect_all_open;
using testing::expect_none_open;
using testing::kPassword;
using testing::kSession;
using testing::PrivateKeyring;
using testing::read_all;
using testing::seal_all;
using testing::Sealed;
using testing::write_all;
using Mode = ProtectionState::Mode;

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
        EXPECT_EQ(std::search(bytes.begin(), bytes.end(), session.begin(), session.end()), bytes.end()) << entry.path();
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
    const UserProtection protection(keys(),
                                    std::make_shared<InterruptedStore>(make_secret_service_key_store(keyring.address()),
                                                                       [&keyring] { keyring.stop_keyring(SIGKILL); }));
    expect_all_open(profile(), protection, sealed);
    EXPECT_EQ(protection.state().mode, Mode::file);
    EXPECT_THAT(protection_text(protection.state()),
                ::testing::HasSubstr("키 파일을 로그인 키링으로 옮기지 못했습니다"));
    EXPECT_EQ(read_all(keys() / "user-protection.key"), file_key);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.keyring"));
    // Without the keyring the file alone still opens everything.
    expect_all_open(profile(), without_bus(), sealed);

    // With the keyring back the move completes: the stored copy is the same key.
    keyring.start_keyring();
    expect_all_open(profile(), with_keyring(keyring), sealed);
    EXPECT_FALSE(fs::exists(keys() / "user-protection.key"));
}

// A key store around the real one that counts the calls made while the key
// folder's lock is held, and those among them that may show a prompt.
class LockWatchingStore : public KeyStore {
public:
    LockWatchingStore(std::shared_ptr<KeyStore> inner, fs::path folder)
        : inner_(std::move(inner)), folder_(std::move(folder)) {}
    KeyStoreResult find(const std::string& profile, SecretBytes& key) override {
        note();
        return inner_->find(profile, key);
    }
    KeyStoreResult store(const std::string& profile, std::string_view label,
                         std::span<const std::uint8_t> key) override {
        note();
        return inner_->store(profile, label, key);
    }
    KeyStoreResult remove(const std::string& profile) override {
        note();
        return inner_->remove(profile);
    }
    int under_lock = 0;
    int prompting_under_lock = 0;

private:
    void note() {
        const int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;  // no folder yet: nobody holds its lock
        const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
        ::close(fd);
        if (!held) return;
        ++under_lock;
        if (!RefuseKeyringPrompts::active()) ++prompting_under_lock;
    }
    std::shared_ptr<KeyStore> inner_;
    fs::path folder_;
};

// The unlock prompt waits for the user, for minutes: never while the folder's
// lock is held, where another process would wait for it too.
TEST_F(UserKeyKeyringTest, NoKeyringCallThatMayPromptRunsUnderTheFolderLock) {
    PrivateKeyring keyring(bus_folder_ / "login");
    enum class Before { nothing, key_file, key_in_keyring };
    const struct {
        const char* name;
        Before before;
    } cases[] = {
        {"a new key", Before::nothing},
        {"a key file to move", Before::key_file},
        {"a key in the keyring", Before::key_in_keyring},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(keys());
        fs::remove_all(profile());
        make_secret_service_key_store(keyring.address())->remove(profile_name());
        Sealed sealed;
        if (c.before == Before::key_file) sealed = seal_with_key_file();
        if (c.before == Before::key_in_keyring) sealed = seal_all(profile(), with_keyring(keyring));
        const auto store =
            std::make_shared<LockWatchingStore>(make_secret_service_key_store(keyring.address()), keys());
        const UserProtection protection(keys(), store);
        if (c.before == Before::nothing)
            sealed = seal_all(profile(), protection);
        else
            expect_all_open(profile(), protection, sealed);
        EXPECT_EQ(protection.state().mode, Mode::keyring);
        EXPECT_GT(store->under_lock, 0);  // the watch sees the lock
        EXPECT_EQ(store->prompting_under_lock, 0);
    }
}

// A locked keyring with a prompter that would ask the user (and wait for
// minutes): a thread that refuses prompts hears "locked" at once.
TEST_F(UserKeyKeyringTest, ARefusedUnlockPromptCountsAsALockedKeyring) {
    PrivateKeyring keyring(bus_folder_ / "login");
    seal_all(profile(), with_keyring(keyring));
    keyring.stop_keyring();
    keyring.start_keyring(false);  // locked: finding the item needs the prompt
    if (!keyring.start_prompter()) GTEST_SKIP() << "the prompter needs a display";
    const auto store = make_secret_service_key_store(keyring.address());
    SecretBytes key;
    KeyStoreResult result;
    {
        const RefuseKeyringPrompts no_prompt;
        EXPECT_TRUE(RefuseKeyringPrompts::active());
        result = store->find(profile_name(), key);
    }
    EXPECT_FALSE(RefuseKeyringPrompts::active());
    EXPECT_EQ(result.problem, KeyStoreProblem::locked);
    EXPECT_EQ(result.detail, "unlock prompt refused");  // the prompt was asked for, and refused
    EXPECT_TRUE(key.empty());
}

// ----- two processes on one key folder

constexpr char kPeerEntropy[] = "two processes share one key";
constexpr char kPeerBus[] = "USER_KEY_PEER_BUS";
constexpr char kPeerName[] = "USER_KEY_PEER_NAME";

std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The secrets one peer sealed: its log, records of a u32 length and a blob
// whose plaintext is "<peer> <index>".
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> read_log(const fs::path& logs, const std::string& name) {
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> records;
    const std::vector<std::uint8_t> bytes = read_all(logs / name);
    for (std::size_t at = 0; at + 4 <= bytes.size();) {
        const std::size_t size =
            bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | std::size_t{bytes[at + 3]} << 24;
        at += 4;
        if (size > bytes.size() - at) break;
        records.push_back({name + " " + std::to_string(records.size()),
                           std::vector<std::uint8_t>(bytes.begin() + at, bytes.begin() + at + size)});
        at += size;
    }
    return records;
}

bool opens_as(const std::function<bool(std::span<const std::uint8_t>, SecretBytes&)>& open,
              const std::vector<std::uint8_t>& blob, const std::string& text) {
    SecretBytes plain;
    return open(blob, plain) && std::string(plain.data(), plain.data() + plain.size()) == text;
}

// The next command on this process's input, nullopt at its end.
std::optional<std::string> read_command() {
    std::string line;
    char c = 0;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return line.empty() ? std::nullopt : std::optional(line);
        if (c == '\n') return line;
        line += c;
    }
}

bool command_waiting() {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    return ::poll(&input, 1, 0) > 0;
}

// One side of TwoProcessesDuringAMoveShareOneKey, started by it as a child
// of this program; it serves every round. Answers each command on its input
// with one line "peer: ...":
//   "round F" from now on uses the key folder F/Vorrine afresh (a new
//             decision, as at a start) and its log in F/logs;
//   "seal N"  seals N secrets, opens each again at once, adds it to its log;
//   "loop"    the same until the next command; "peer: looping" after the first;
//   "open"    opens every secret of every peer's log.
TEST(UserKeyPeer, DISABLED_Serve) {
    const char* bus = std::getenv(kPeerBus);
    const char* name_text = std::getenv(kPeerName);
    if (!bus || !name_text) GTEST_SKIP() << "run by TwoProcessesDuringAMoveShareOneKey";
    const std::string name = name_text;
    const std::shared_ptr<KeyStore> store = make_secret_service_key_store(bus);
    std::optional<UserProtection> protection;
    fs::path logs;
    std::ofstream log;
    int sealed = 0;
    int refused = 0;
    int unopened = 0;
    const auto open = [&](std::span<const std::uint8_t> blob, SecretBytes& plain) {
        return protection->unprotect(blob, text_bytes(kPeerEntropy), plain) == 0;
    };
    const auto seal_one = [&] {
        const std::string text = name + " " + std::to_string(sealed);
        std::vector<std::uint8_t> blob;
        if (protection->protect(text_bytes(text), text_bytes(kPeerEntropy), "two processes", blob) != 0) {
            ++refused;
            return;
        }
        if (!opens_as(open, blob, text)) ++unopened;
        const std::uint32_t size = static_cast<std::uint32_t>(blob.size());
        const char header[4] = {static_cast<char>(size), static_cast<char>(size >> 8), static_cast<char>(size >> 16),
                                static_cast<char>(size >> 24)};
        log.write(header, 4);
        log.write(reinterpret_cast<const char*>(blob.data()), static_cast<std::streamsize>(blob.size()));
        log.flush();
        ++sealed;
    };
    const auto answer = [](const std::string& line) {
        ASSERT_EQ(::write(STDOUT_FILENO, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    };
    const auto counts = [&] {
        answer("peer: sealed " + std::to_string(sealed) + " refused " + std::to_string(refused) + " unopened " +
               std::to_string(unopened) + "\n");
    };
    while (const std::optional<std::string> command = read_command()) {
        if (command->starts_with("round ")) {
            const fs::path folder = command->substr(6);
            protection.emplace(folder / "Vorrine", store);
            logs = folder / "logs";
            log = std::ofstream(logs / name, std::ios::binary | std::ios::app);
            sealed = refused = unopened = 0;
            answer("peer: ready\n");
        } else if (command->starts_with("seal ")) {
            for (int n = std::stoi(command->substr(5)); n > 0; --n) seal_one();
            counts();
        } else if (*command == "loop") {
            seal_one();
            answer("peer: looping\n");
            while (!command_waiting()) seal_one();
            counts();
        } else if (*command == "open") {
            int total = 0;
            int opened = 0;
            for (const auto& entry : fs::directory_iterator(logs)) {
                for (const auto& [text, blob] : read_log(logs, entry.path().filename())) {
                    ++total;
                    if (opens_as(open, blob, text)) ++opened;
                }
            }
            answer("peer: opened " + std::to_string(opened) + " of " + std::to_string(total) + "\n");
        }
    }
}

// A peer process with the keyring on `bus` ("": no session bus).
class PeerProcess {
public:
    PeerProcess(const std::string& bus, const std::string& name)
        : child_({fs::read_symlink("/proc/self/exe").string(), "--gtest_also_run_disabled_tests",
                  "--gtest_filter=UserKeyPeer.DISABLED_Serve"},
                 options(bus, name)) {}

    void send(const std::string& command) { child_.write(command + "\n"); }
    // The next answer, without "peer: "; "ended" when the peer ended.
    std::string answer() {
        while (const std::optional<std::string> line = child_.read_line()) {
            if (line->starts_with("peer: ")) return line->substr(6);
        }
        return "ended";
    }
    std::string ask(const std::string& command) {
        send(command);
        return answer();
    }
    int finish() {
        child_.close_input();
        return child_.wait();
    }

private:
    static test_support::ChildOptions options(const std::string& bus, const std::string& name) {
        test_support::ChildOptions o;
        o.input = test_support::ChildOptions::Stream::pipe;
        o.output = test_support::ChildOptions::Stream::pipe;
        o.environment = {std::string(kPeerBus) + "=" + bus, std::string(kPeerName) + "=" + name};
        return o;
    }
    test_support::ChildProcess child_;
};

// One process without a session bus seals and opens in a loop while another
// one, with the keyring, moves the key file into the keyring. Afterwards
// there is one key, in the keyring; nothing was sealed under an all-zero
// key; and every secret either process sealed opens in both. Even rounds
// start with an older install's key file; in odd rounds the process without
// the bus makes the key file first.
TEST_F(UserKeyKeyringTest, TwoProcessesDuringAMoveShareOneKey) {
    constexpr int kRounds = 200;
    PrivateKeyring keyring(bus_folder_ / "login");
    const auto store = make_secret_service_key_store(keyring.address());
    const SecretBytes zero_key(kUserKeySize);
    struct Figures {
        int failed_rounds = 0;
        int second_key = 0;  // a key file beside the keyring's key, or secrets not under it
        int zero_key = 0;    // secrets that open under the all-zero key
        int unopened = 0;    // secrets a peer could not open
        int refused = 0;     // seals a peer refused
        long sealed = 0;
    } figures;
    std::string first_failure;
    PeerProcess a("", "a");
    PeerProcess b(keyring.address(), "b");
    for (int round = 0; round < kRounds; ++round) {
        const fs::path folder = root() / "rounds" / std::to_string(round);
        const fs::path keys = folder / "Vorrine";
        const fs::path logs = folder / "logs";
        fs::create_directories(logs);
        std::optional<std::vector<std::uint8_t>> seeded;
        if (round % 2 == 0) {
            seeded = std::vector<std::uint8_t>(kUserKeySize);
            for (std::size_t i = 0; i < kUserKeySize; ++i) (*seeded)[i] = static_cast<std::uint8_t>(round * 31 + i + 1);
            create_private_directories(keys);
            write_file_atomically(keys / "user-protection.key", *seeded, false);
        }

        const std::string ready = a.ask("round " + folder.string()) + b.ask("round " + folder.string());
        const std::string looping = a.ask("loop");
        const std::string b_counts = b.ask("seal 20");
        a.send("stop");
        const std::string a_counts = a.answer();
        const std::string a_open = a.ask("open");
        const std::string b_open = b.ask("open");

        std::ostringstream problems;
        int second = 0, zero = 0, unopened = 0, refused = 0;
        for (const std::string* counts : {&a_counts, &b_counts}) {
            int s = 0, r = 0, u = 0;
            if (std::sscanf(counts->c_str(), "sealed %d refused %d unopened %d", &s, &r, &u) != 3) {
                problems << " bad answer \"" << *counts << "\"";
                continue;
            }
            figures.sealed += s;
            refused += r;
            unopened += u;
        }
        SecretBytes key;
        if (!store->find(keys.lexically_normal().string(), key).done() ||
            (seeded && std::vector<std::uint8_t>(key.data(), key.data() + key.size()) != *seeded)) {
            ++second;
            problems << " keyring key missing or not the file's";
        }
        for (const auto& entry : fs::directory_iterator(keys)) {
            const std::string file = entry.path().filename();
            if (file == "user-protection.keyring" || file == "user-protection.lock") continue;
            if (file == "user-protection.key" &&
                read_all(entry.path()) == std::vector(key.data(), key.data() + key.size()))
                continue;
            ++second;
            problems << " stray " << file;
        }
        const auto under = [&](const SecretBytes& k) {
            return [&k](std::span<const std::uint8_t> blob, SecretBytes& plain) {
                return open_user_blob(k.span(), blob, text_bytes(kPeerEntropy), plain);
            };
        };
        int total = 0;
        for (const char* name : {"a", "b"}) {
            for (const auto& [text, blob] : read_log(logs, name)) {
                ++total;
                if (!key.empty() && !opens_as(under(key), blob, text)) ++second;
                if (opens_as(under(zero_key), blob, text)) ++zero;
            }
        }
        const std::string all = "opened " + std::to_string(total) + " of " + std::to_string(total);
        for (const std::string* open : {&a_open, &b_open}) {
            if (*open != all) {
                ++unopened;
                problems << " " << *open << " (want " << all << ")";
            }
        }
        if (ready != "readyready" || looping != "looping") problems << " peer failed";
        figures.second_key += second;
        figures.zero_key += zero;
        figures.unopened += unopened;
        figures.refused += refused;
        if (second + zero + unopened + refused > 0 || !problems.str().empty()) {
            ++figures.failed_rounds;
            if (first_failure.empty())
                first_failure = "round " + std::to_string(round) + ": second " + std::to_string(second) + " zero " +
                                std::to_string(zero) + problems.str();
        }
        fs::remove_all(folder);
    }
    EXPECT_EQ(a.finish(), 0);
    EXPECT_EQ(b.finish(), 0);
    std::printf(
        "%d rounds, %ld secrets sealed: %d rounds failed; secrets not under the one key %d, under the "
        "all-zero key %d; unopened %d; refused %d\n",
        kRounds, figures.sealed, figures.failed_rounds, figures.second_key, figures.zero_key, figures.unopened,
        figures.refused);
    EXPECT_EQ(figures.failed_rounds, 0) << first_failure;
    EXPECT_EQ(figures.second_key, 0);
    EXPECT_EQ(figures.zero_key, 0);
    EXPECT_EQ(figures.unopened, 0);
}
}  // namespace
}  // namespace remote::identity
