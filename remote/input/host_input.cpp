#include "remote/input/host_input.hpp"

#include <atomic>
#include <stdexcept>
#include <string>

#include "remote/common/errors.hpp"
#include "remote/common/text.hpp"
#include "remote/input/admin_input_client.hpp"
#include "remote/input/service_clients.hpp"
#include "remote/input/xtest_backend.hpp"

namespace remote::input {

namespace {

using Ev = InjectedEvent;

constexpr std::uint32_t kErrorInvalidParameter = remote::status::kInvalidParameter;
constexpr std::uint32_t kErrorNoUnicodeTranslation = 1113;

// Strict UTF-8 to UTF-16; false for malformed input.
bool utf8_to_utf16(std::string_view in, std::vector<std::uint16_t>& out) {
    const std::ptrdiff_t scalars = remote::utf8_scalar_count(in);
    if (scalars < 0) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(scalars) * 2);
    for (std::size_t i = 0; i < in.size();) {
        const auto lead = static_cast<unsigned char>(in[i]);
        std::uint32_t cp;
        std::size_t extra;
        if (lead < 0x80) cp = lead, extra = 0;
        else if (lead < 0xE0) cp = lead & 0x1F, extra = 1;
        else if (lead < 0xF0) cp = lead & 0x0F, extra = 2;
        else cp = lead & 0x07, extra = 3;
        for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(in[i + k]) & 0x3F);
        i += extra + 1;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back(static_cast<std::uint16_t>(0xD800 | (cp >> 10)));
            out.push_back(static_cast<std::uint16_t>(0xDC00 | (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<std::uint16_t>(cp));
        }
    }
    return true;
}

Ev move_event(const RcInputEvent& e, bool virtual_desktop) {
    return Ev::mouse(e.a, e.b, 0, Ev::kMove | Ev::kAbsolute | (virtual_desktop ? Ev::kVirtualDesk : 0));
}

constexpr std::uint32_t kButtonDown[3] = {Ev::kLeftDown, Ev::kRightDown, Ev::kMiddleDown};
constexpr std::uint32_t kButtonUp[3] = {Ev::kLeftUp, Ev::kRightUp, Ev::kMiddleUp};

Ev key_event(std::uint32_t key_index, bool down) {
    std::uint32_t flags = Ev::kScanCode;
    if (key_index >= 128) flags |= Ev::kExtendedKey;
    if (!down) flags |= Ev::kKeyUp;
    return Ev::keyboard(static_cast<std::uint16_t>(key_index & 127), flags);
}

std::atomic<int> g_armed_injectors{0};
std::atomic<std::int64_t> g_last_disarmed{0};  // steady-clock ticks; 0: never
std::atomic<bool> g_ever_disarmed{false};

}  // namespace

InjectionActivity injection_activity() noexcept {
    InjectionActivity out;
    out.armed = g_armed_injectors.load();
    out.ever_disarmed = g_ever_disarmed.load();
    out.last_disarmed = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(g_last_disarmed.load()));
    return out;
}

bool xtest_input_is_ours(std::chrono::steady_clock::time_point now) noexcept {
    const InjectionActivity activity = injection_activity();
    if (activity.armed > 0) return true;
    return activity.ever_disarmed && now - activity.last_disarmed < kXTestGrace;
}

struct HostInput::State {
    std::mutex mutex;
    std::unique_ptr<InputBackend> backend;
    Stats stats;
    std::unique_ptr<AdminInputChannel> admin;
    std::array<bool, 256> held_keys{};
    std::array<bool, 3> held_buttons{};
    std::uint16_t pending_unit = 0;
    bool pending = false;
    std::uint64_t revocations = 0;
    bool published_armed = false;

    ~State() {
        stats.armed = 0;
        publish();
    }

    // Makes the process-wide count follow this injector's armed flag.
    void publish() noexcept {
        const bool armed = stats.armed != 0;
        if (armed == published_armed) return;
        published_armed = armed;
        if (armed) {
            g_armed_injectors.fetch_add(1);
        } else {
            g_last_disarmed.store(std::chrono::steady_clock::now().time_since_epoch().count());
            g_ever_disarmed.store(true);
            g_armed_injectors.fetch_sub(1);
        }
    }

    // Held for an operation's whole run under the lock; publishes the armed
    // flag as the operation leaves, by return or by exception.
    struct Publish {
        State& state;
        ~Publish() { state.publish(); }
    };

    bool holds_anything() const {
        if (pending) return true;
        for (bool held : held_keys) if (held) return true;
        for (bool held : held_buttons) if (held) return true;
        return false;
    }

    void adopt(const Stats& helper, bool keep_armed_flag) {
        const std::uint8_t armed = stats.armed;
        stats = helper;
        if (keep_armed_flag) stats.armed = armed;
    }

    void require_input_desktop() {
        const std::uint32_t error = backend->input_desktop_error();
        if (error == 0) return;
        stats.armed = 0;
        ++stats.failures;
        stats.last_error = error;
        throw std::runtime_error("Input desktop is unavailable or changed (Win32 " + std::to_string(error) + ")");
    }

    void send(std::span<const Ev> events, bool text) {
        const SendOutcome outcome = backend->send(events, text);
        stats.injected += outcome.inserted;
        if (text) {
            if (outcome.inserted % 2 == 1) {
                pending_unit = events[outcome.inserted - 1].scan;
                pending = true;
            } else {
                pending = false;
            }
        }
        if (outcome.inserted < events.size()) {
            stats.armed = 0;
            ++stats.failures;
            stats.last_error = outcome.error;
            throw std::runtime_error("XTest inserted " + std::to_string(outcome.inserted) + "/" +
                                     std::to_string(events.size()) + " events (Win32 " +
                                     std::to_string(outcome.error) + ")");
        }
    }

    void release_held() {
        if (admin) {
            adopt(admin->release(), true);
            return;
        }
        backend->reset();
        if (!holds_anything()) return;
        require_input_desktop();
        for (std::uint32_t index = 0; index < held_keys.size(); ++index) {
            if (!held_keys[index]) continue;
            const Ev up = key_event(index, false);
            send(std::span(&up, 1), false);
            held_keys[index] = false;
            ++stats.released;
        }
        for (std::size_t button = 0; button < held_buttons.size(); ++button) {
            if (!held_buttons[button]) continue;
            const Ev up = Ev::mouse(0, 0, 0, kButtonUp[button]);
            send(std::span(&up, 1), false);
            held_buttons[button] = false;
            ++stats.released;
        }
        if (pending) {
            const Ev up = Ev::keyboard(pending_unit, Ev::kUnicode | Ev::kKeyUp);
            send(std::span(&up, 1), false);
            pending = false;
            ++stats.released;
        }
    }

    // After a failed local injection: disarm and release what is held; a
    // failing release is reported together with the first failure.
    [[noreturn]] void fail_local() {
        stats.armed = 0;
        std::string first;
        try {
            throw;
        } catch (const std::exception& e) {
            first = e.what();
        }
        try {
            release_held();
        } catch (const std::exception& second) {
            throw std::runtime_error(first + "; remote input release also failed: " + second.what());
        }
        throw;
    }

    bool inject_locally(const RcInputEvent& e, bool virtual_desktop) {
        switch (e.type) {
        case kInputPointerMove: {
            const Ev move = move_event(e, virtual_desktop);
            send(std::span(&move, 1), false);
            return true;
        }
        case kInputButton: {
            const std::int64_t index = std::int64_t(e.c) - 1;
            if (index < 0 || index > 2) throw std::out_of_range("Input button is out of range");
            const bool down = e.d == 1;
            if (held_buttons[index] == down) return false;
            const Ev events[2] = {move_event(e, virtual_desktop),
                                  Ev::mouse(0, 0, 0, down ? kButtonDown[index] : kButtonUp[index])};
            send(events, false);
            held_buttons[index] = down;
            return true;
        }
        case kInputWheel: {
            const Ev events[2] = {move_event(e, virtual_desktop),
                                  Ev::mouse(0, 0, e.c, e.d == 0 ? Ev::kWheel : Ev::kHWheel)};
            send(events, false);
            return true;
        }
        case kInputKey: {
            const std::int64_t index = std::int64_t(e.b) * 128 + std::int64_t(e.a);
            if (index < 0 || index > 255) throw std::out_of_range("Input key index is out of range");
            const bool down = e.c == 1;
            if (!down && !held_keys[index]) return false;
            const Ev key = key_event(static_cast<std::uint32_t>(index), down);
            const std::size_t count = down && e.d >= 2 ? static_cast<std::size_t>(e.d) : 1;
            const std::vector<Ev> events(count, key);
            const std::uint64_t before = stats.injected;
            try {
                send(events, false);
            } catch (...) {
                if (down && stats.injected != before) held_keys[index] = true;  // its key-up is owed
                throw;
            }
            held_keys[index] = down;
            return true;
        }
        default:
            throw std::invalid_argument("HostInput requires a canonical session input event");
        }
    }
};

HostInput::HostInput() : HostInput(std::make_unique<XTestBackend>()) {}

HostInput::HostInput(std::unique_ptr<InputBackend> backend) : state_(std::make_unique<State>()) {
    state_->backend = std::move(backend);
}

HostInput::~HostInput() {
    if (!state_) return;
    try {
        revoke_control();
    } catch (const std::exception&) {
    }
}

HostInput::HostInput(HostInput&&) noexcept = default;
HostInput& HostInput::operator=(HostInput&&) noexcept = default;

bool HostInput::apply(const RcInputEvent& event, bool virtual_desktop) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    if (!s.stats.armed) {
        ++s.stats.refused;
        return false;
    }
    if (event.type == kInputHeartbeat) {
        if (s.admin) {
            s.adopt(s.admin->send_event(event, virtual_desktop), false);
        } else {
            s.backend->keep_awake();
        }
        return false;
    }
    if (event.type == kInputReleaseAll) {
        const std::uint64_t before = s.stats.injected;
        s.release_held();
        return s.stats.injected != before;
    }
    s.require_input_desktop();
    if (s.admin) {
        try {
            s.adopt(s.admin->send_event(event, virtual_desktop), false);
        } catch (...) {
            s.admin.reset();
            s.stats.armed = 0;
            ++s.stats.failures;
            throw;
        }
        return true;
    }
    try {
        return s.inject_locally(event, virtual_desktop);
    } catch (...) {
        s.fail_local();
    }
}

bool HostInput::commit_text(std::string_view utf8) {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    if (!s.stats.armed) {
        ++s.stats.refused;
        return false;
    }
    s.require_input_desktop();
    if (s.admin) {
        try {
            s.adopt(s.admin->send_text(utf8), false);
        } catch (...) {
            s.admin.reset();
            s.stats.armed = 0;
            ++s.stats.failures;
            throw;
        }
        return true;
    }
    try {
        if (s.holds_anything()) {
            ++s.stats.refused;
            throw std::runtime_error("Release owned physical input before a text commit");
        }
        std::vector<std::uint16_t> units;
        if (utf8.empty() || !utf8_to_utf16(utf8, units)) {
            const std::uint32_t error = utf8.empty() ? kErrorInvalidParameter : kErrorNoUnicodeTranslation;
            ++s.stats.failures;
            s.stats.last_error = error;
            throw std::runtime_error("Convert committed text to UTF-16 failed (Win32 " + std::to_string(error) + ")");
        }
        std::vector<Ev> events;
        events.reserve(units.size() * 2);
        for (std::uint16_t unit : units) {
            events.push_back(Ev::keyboard(unit, Ev::kUnicode));
            events.push_back(Ev::keyboard(unit, Ev::kUnicode | Ev::kKeyUp));
        }
        s.send(events, true);
        return true;
    } catch (...) {
        s.fail_local();
    }
}

void HostInput::grant_control() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    if (s.stats.armed) return;
    s.require_input_desktop();
    if (s.holds_anything())
        throw std::runtime_error("Prior remote input still requires release before a new control grant");
    static constexpr std::uint32_t kLocal[] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0x5B, 0x5C, 0x01, 0x02, 0x04};
    for (std::uint32_t key : kLocal) {
        if (s.backend->local_key_down(key))
            throw std::runtime_error("Release the local modifier keys and mouse buttons before allowing control");
    }
    s.stats.armed = 1;
}

void HostInput::revoke_control() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    s.stats.armed = 0;
    ++s.revocations;
    try {
        s.release_held();
    } catch (...) {
        s.admin.reset();
        throw;
    }
    s.admin.reset();
}

void HostInput::release_all() {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    s.release_held();
}

HostInput::Stats HostInput::stats() const {
    State& s = *state_;
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    Stats out = s.stats;
    if (!s.admin) {
        std::int32_t keys = s.pending ? 1 : 0;
        for (bool held : s.held_keys) keys += held ? 1 : 0;
        std::uint32_t buttons = 0;
        for (bool held : s.held_buttons) buttons += held ? 1 : 0;
        out.held_keys = keys;
        out.held_buttons = buttons;
    }
    return out;
}

bool HostInput::has_admin_helper() const {
    std::lock_guard lock(state_->mutex);
    return state_->admin != nullptr;
}

void HostInput::start_admin_helper(const AdminChannelFactory& build) {
    State& s = *state_;
    std::uint64_t revocations;
    {
        std::lock_guard lock(s.mutex);
    State::Publish publish{s};
        if (s.admin) return;
        s.release_held();
        s.stats.armed = 0;
        revocations = s.revocations;
    }
    std::unique_ptr<AdminInputChannel> channel = build();
    std::lock_guard lock(s.mutex);
    State::Publish publish{s};
    if (s.revocations != revocations) return;  // revoked meanwhile: stay disarmed
    s.admin = std::move(channel);
    s.stats.armed = 1;
}

void HostInput::start_admin_helper() {
    start_admin_helper([] {
        PkexecLauncher launcher;
        return std::make_unique<AdminInputClient>(launcher);
    });
}

bool HostInput::start_admin_helper_via_service(const std::filesystem::path& root) {
    if (input_service_status(root) != 0) return false;
    start_admin_helper([&root] {
        ServiceLauncher launcher(input_service_endpoint(root));
        return std::make_unique<AdminInputClient>(launcher);
    });
    return true;
}

bool HostInput::input_desktop_available() { return XTestBackend::check_input_desktop({}) == 0; }

}  // namespace remote::input
