#pragma once
// Where the user key is kept when the login offers a keyring: one item per
// key folder in the Secret Service (GNOME Keyring, KWallet), reached through
// libsecret on the session bus. Every call is bounded: a keyring that does
// not answer within the bound is reported as unavailable, never waited for;
// while the keyring asks the user to unlock it the bound is the prompt's (2
// minutes), unless the thread refuses prompts (RefuseKeyringPrompts).
//
// The item: schema "org.ombrix.UserKey", attribute "profile" = the absolute
// key folder, label "ombrix 사용자 키 (<folder>)", secret = the 32 key bytes
// (content type application/octet-stream).

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "remote/identity/secret_bytes.hpp"

namespace remote::identity {

// Why the keyring could not be used.
enum class KeyStoreProblem {
    none,
    no_bus,      // no session bus to reach it on
    no_service,  // nobody serves org.freedesktop.secrets on the bus
    no_answer,   // it did not answer within the bound
    locked,      // the keyring is locked and was not unlocked
    failed,      // it answered with an error
};

struct KeyStoreResult {
    enum class Kind { done, absent, unavailable };
    Kind kind = Kind::unavailable;
    KeyStoreProblem problem = KeyStoreProblem::none;
    std::string detail;  // the service's own error text, when it gave one

    static KeyStoreResult ok() { return {Kind::done, KeyStoreProblem::none, {}}; }
    static KeyStoreResult none() { return {Kind::absent, KeyStoreProblem::none, {}}; }
    static KeyStoreResult fail(KeyStoreProblem problem, std::string detail = {}) {
        return {Kind::unavailable, problem, std::move(detail)};
    }
    bool done() const noexcept { return kind == Kind::done; }
    bool absent() const noexcept { return kind == Kind::absent; }
    bool unavailable() const noexcept { return kind == Kind::unavailable; }
};

// One secret per key folder ("profile"). Implementations are thread-safe.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // done with `key` filled, absent when there is no item, else unavailable.
    virtual KeyStoreResult find(const std::string& profile, SecretBytes& key) = 0;
    // Creates or replaces the item of `profile`.
    virtual KeyStoreResult store(const std::string& profile, std::string_view label,
                                 std::span<const std::uint8_t> key) = 0;
    // done also when there was no item.
    virtual KeyStoreResult remove(const std::string& profile) = 0;
};

inline constexpr std::chrono::milliseconds kKeyStoreBound{5000};

// The Secret Service on the D-Bus bus at `bus_address` (empty: no bus).
std::shared_ptr<KeyStore> make_secret_service_key_store(std::string bus_address,
                                                        std::chrono::milliseconds bound = kKeyStoreBound);

// The session bus of this login: $DBUS_SESSION_BUS_ADDRESS, else the
// systemd user bus socket $XDG_RUNTIME_DIR/bus when it exists; empty when
// neither (no bus is ever started for us: no X11 autolaunch).
std::string session_bus_address();

// While one lives, the keyring calls of this thread show no prompt (unlock
// the keyring): one that would is refused at once and reported as locked.
// Every call then ends within its bound. Scopes nest.
class RefuseKeyringPrompts {
public:
    RefuseKeyringPrompts() noexcept;
    ~RefuseKeyringPrompts();
    RefuseKeyringPrompts(const RefuseKeyringPrompts&) = delete;
    RefuseKeyringPrompts& operator=(const RefuseKeyringPrompts&) = delete;
    // Whether this thread refuses prompts now (for key stores of tests too).
    static bool active() noexcept;
};

// The label an item carries in a keyring manager.
std::string key_store_label(std::string_view profile);

}  // namespace remote::identity
