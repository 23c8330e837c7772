#pragma once
// The host's injector of the viewer's input. Injection runs only while armed
// for a control grant and while the input desktop is the user's session; keys
// and buttons held down are remembered so that every change of control can
// release them. With an administrator input channel attached, events, text
// and releases go to the elevated helper instead and its statistics are adopted.

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "remote/common/input_event.hpp"
#include "remote/input/input_backend.hpp"

namespace remote::input {

// Injection statistics: 56 bytes, little-endian; also carried in the helper-pipe reply.
struct HostInputStats {
    std::uint8_t armed = 0;
    std::uint8_t reserved0[7] = {};
    std::uint64_t injected = 0;
    std::uint64_t released = 0;
    std::uint64_t refused = 0;
    std::uint64_t failures = 0;
    std::int32_t held_keys = 0;
    std::uint32_t held_buttons = 0;
    std::uint32_t last_error = 0;
    std::uint8_t reserved1[4] = {};
};
static_assert(sizeof(HostInputStats) == 56, "HostInputStats is a 56-byte wire record");
static_assert(std::endian::native == std::endian::little, "the wire record is the in-memory layout");

// What the injector needs of an attached administrator input client: each
// request returns the helper's statistics or throws.
class AdminInputChannel {
public:
    virtual ~AdminInputChannel() = default;
    virtual HostInputStats send_event(const RcInputEvent& event, bool virtual_desktop) = 0;
    virtual HostInputStats send_text(std::string_view utf8) = 0;
    virtual HostInputStats release() = 0;
};

// Process-wide view of the injectors: XTEST input is shared by every XTEST
// client, so it counts as ours while any HostInput of this process is armed
// and for kXTestGrace after the last one disarmed.
inline constexpr std::chrono::milliseconds kXTestGrace{1000};

struct InjectionActivity {
    int armed = 0;                                          // HostInputs armed now
    std::chrono::steady_clock::time_point last_disarmed{};  // epoch when none ever disarmed
    bool ever_disarmed = false;
};

InjectionActivity injection_activity() noexcept;

// Whether XTEST input seen at `now` is attributed to this process.
bool xtest_input_is_ours(std::chrono::steady_clock::time_point now) noexcept;

class HostInput {
public:
    using Stats = HostInputStats;
    using AdminChannelFactory = std::function<std::unique_ptr<AdminInputChannel>()>;

    // Injects through XTest on $DISPLAY (connected on first use).
    HostInput();
    explicit HostInput(std::unique_ptr<InputBackend> backend);
    ~HostInput();
    HostInput(HostInput&&) noexcept;
    HostInput& operator=(HostInput&&) noexcept;

    bool apply(const RcInputEvent& event, bool virtual_desktop);
    bool commit_text(std::string_view utf8);
    void grant_control();
    void revoke_control();
    void release_all();
    Stats stats() const;
    bool has_admin_helper() const;

    // Disarms and releases, builds the helper's channel outside the lock,
    // then attaches it and arms. A revoke that happens while the channel is
    // being built wins: the new channel is dropped and input stays disarmed.
    void start_admin_helper(const AdminChannelFactory& build);

    // The same with the administrator input client: the helper started
    // through pkexec (its password prompt runs inside the wait).
    void start_admin_helper();

    // The same with a helper that the input service starts. False, changing
    // nothing, unless input_service_status is 0; true otherwise (also when a
    // client was already attached). `root` prefixes the service's fixed paths.
    bool start_admin_helper_via_service(const std::filesystem::path& root = "/");

    // Whether the input desktop is the user's session on $DISPLAY.
    static bool input_desktop_available();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace remote::input
