#pragma once
// The host's own windows for a remote session: the approval prompt for an
// incoming connection or control request, and the connected bar shown while a
// host session runs. One class serves both; the session bridge owns one
// instance of each. They report only through the callbacks they are given, and
// input that this program's own injection produced for the remote viewer
// cannot operate them (the bar lets it through only while the bridge's check
// allows it, and then never to switch something on).
//
// The prompt and what both share are in approval_prompt.cpp, the bar in
// connected_bar.cpp, the widgets they are made of in approval_widgets.hpp.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <QRect>

class QObject;
class QWidget;

namespace runner {

// One permission profile as the app configures it ("configureProfiles").
// System permission bits: 1 secure attention, 2 lock, 8 run programs,
// 16 change settings, 32 sound, 64 session window, 128 elevated windows.
struct NativePermissionProfile {
    std::string id;
    std::string name;
    bool allow_control = false;
    bool allow_clipboard = false;
    std::uint32_t system_permissions = 0;
};

class ApprovalSurface;

class ApprovalWindow {
public:
    using DecisionCallback =
        std::function<void(const std::string& request_id, std::uint64_t control_generation, bool approved, bool control,
                           bool clipboard, std::uint32_t system_permissions)>;
    using ActionCallback =
        std::function<void(const std::string& request_id, std::uint64_t control_generation, bool end_session)>;
    using Callback = std::function<void()>;
    using SoundCallback = std::function<void(bool on)>;
    // Receives the bar's X window id.
    using AdminWindowCallback = std::function<void(std::uint32_t window)>;
    using TaggedInputCheck = std::function<bool()>;

    // Throws std::invalid_argument "Approval callback is required" for an
    // empty callback. No window exists until a request or the bar is shown.
    static std::unique_ptr<ApprovalWindow> create(DecisionCallback decide);
    ~ApprovalWindow();
    ApprovalWindow(const ApprovalWindow&) = delete;
    ApprovalWindow& operator=(const ApprovalWindow&) = delete;

    // Replaces the profile list and the default id when both are valid;
    // a prompt already on screen keeps what it shows.
    void set_profiles(std::vector<NativePermissionProfile> profiles, std::string default_id);

    // Shows the prompt for one request; nothing happens while this very
    // request (id and generation) is already on screen. A control request
    // changes nothing else: its clipboard and sound tiles show what the
    // session already shares (`clipboard_shared`, `sound_shared`).
    void show_request(const std::string& request_id, std::uint64_t control_generation, const std::string& peer_code,
                      bool known_device, bool control_request, bool hotkey_available, bool default_control,
                      bool clipboard_available, bool sound_available, bool clipboard_shared = false,
                      bool sound_shared = false);

    // Removes the window without calling anything.
    void dismiss();

    std::string last_error() const { return last_error_; }

    // Connected bar (see connected_bar.cpp for the rules).
    void show_connected(const std::string& request_id, std::uint64_t control_generation, const std::string& peer_code,
                        bool control_granted, ActionCallback action, bool clipboard_granted, Callback clipboard_off,
                        TaggedInputCheck allow_tagged_input);
    void set_sound(bool enabled, bool on, SoundCallback on_sound, std::string_view notice);
    // The notice about the host user's latest copy (not sent), empty for none.
    void set_clipboard_notice(std::string_view notice);
    void set_resume_controls(bool can_resume_control, bool can_resume_clipboard, Callback resume_control,
                             Callback resume_clipboard);
    void set_admin_control(bool offered, bool in_use, AdminWindowCallback on_admin_window);
    // The screen rectangles the bar should not cover (the controls of the
    // program's main window); asked each time the bar is placed at the top
    // of its screen. Without it the bar is centred. With `follow` (the window
    // whose controls they are) the bar is placed again by that rule whenever
    // that window moves, changes its size, shows, hides or changes its state.
    void set_keep_clear(std::function<std::vector<QRect>()> keep_clear, QWidget* follow = nullptr);
    // The controls a person uses in `window`, in screen coordinates, as far
    // as they are visible: buttons, fields, drop-downs, sliders and tabs, and
    // the strip of the window manager's frame above it. None while the
    // window is hidden or minimised.
    static std::vector<QRect> control_areas(const QWidget* window);

    // The window on screen (prompt or bar), or null.
    QWidget* window() const;

    // Peer code as shown: 26 characters in groups of 5, 5, 5, 5 and 6 joined
    // by "-", 9 characters in three blank-joined groups of 3, others as given.
    static std::string format_peer_code(std::string_view code);

private:
    friend class ApprovalSurface;
    explicit ApprovalWindow(DecisionCallback decide);

    void build(bool control_request, bool known_device, bool default_control, const std::string& shown_code);
    void build_bar();
    void decide(bool approved);
    void end_session();
    void select_profile(int index);
    void toggle_clicked(int id, bool tagged);
    void admin_clicked(bool tagged);
    void position_bar(bool centre);
    void follow_moved();
    void refresh_notice();
    // The one notice the bar shows: a failed request of its own first, then
    // the clipboard's, then the sound's.
    const std::string& shown_notice() const;
    void layout();
    void layout_bar();
    void fail(const std::exception& error);
    void destroy_window();
    bool tagged_input_allowed() const;

    DecisionCallback decide_;
    ActionCallback action_;
    Callback clipboard_off_;
    bool bar_mode_ = false;
    bool building_bar_ = false;
    std::string sound_notice_;
    std::string clipboard_notice_;
    std::string bar_notice_;
    TaggedInputCheck allow_tagged_input_;
    std::function<std::vector<QRect>()> keep_clear_;
    std::unique_ptr<QObject> follower_;  // watches the window given to set_keep_clear
    ApprovalSurface* surface_ = nullptr;
    bool sound_available_ = false;
    bool admin_in_use_ = false;
    SoundCallback on_sound_;
    Callback resume_control_;
    Callback resume_clipboard_;
    AdminWindowCallback on_admin_window_;
    bool clipboard_available_ = false;
    std::vector<NativePermissionProfile> profiles_;
    std::vector<NativePermissionProfile> shown_profiles_;
    std::string default_profile_id_;
    std::string request_id_;
    std::string last_error_;
    std::uint64_t control_generation_ = 0;
    bool control_request_ = false;
    bool hotkey_available_ = false;  // in bar mode: control granted
};

}  // namespace runner
