#pragma once
// Permission profiles: named sets of remote permissions that a host grants a
// viewer. Three fixed built-ins and up to 50 custom profiles, kept in
// "permission-profiles.json" in the profile folder; their channel form goes
// to the runner with "configureProfiles".

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

// In the order of their numbers; the names are also their JSON form.
enum class RemotePermission : std::uint8_t {
    view,
    audio,
    control,
    runPrograms,
    changeSettings,
    restart,
    privacy,
    secureAttention,
    blockLocalInput,
    lock,
    logout,
    coloredPointer,
    clipboard,
    clipboardFiles,
    files,
    systemInfo,
    drawing,
    tunnel,
    recording,
    elevatedWindows,
    sessionWindow,
};

inline constexpr std::size_t kRemotePermissionCount = 21;

// Every permission, in order.
const std::array<RemotePermission, kRemotePermissionCount>& allPermissions() noexcept;
std::string_view permissionName(RemotePermission permission) noexcept;
// The label the profile editor shows.
std::string_view permissionLabel(RemotePermission permission) noexcept;
// Whether the editor lets the user switch it on; the others are shown as not
// yet offered and keep whatever the profile holds.
bool permissionAvailable(RemotePermission permission) noexcept;
// The permission of exactly this name (letter case counts).
std::optional<RemotePermission> permissionFromName(std::string_view name) noexcept;

// A set of permissions that remembers the order they were added in.
class PermissionSet {
public:
    PermissionSet() = default;
    PermissionSet(std::initializer_list<RemotePermission> permissions);

    // False when the set already held it.
    bool insert(RemotePermission permission);
    bool contains(RemotePermission permission) const noexcept;
    const std::vector<RemotePermission>& items() const noexcept { return items_; }
    std::size_t size() const noexcept { return items_.size(); }

    bool operator==(const PermissionSet&) const = default;

private:
    std::vector<RemotePermission> items_;
};

// Bits of "systemPermissions" in the channel form; 4 is never used.
namespace system_permission {
inline constexpr std::int32_t kSecureAttention = 1;
inline constexpr std::int32_t kLock = 2;
inline constexpr std::int32_t kRunPrograms = 8;
inline constexpr std::int32_t kChangeSettings = 16;
inline constexpr std::int32_t kAudio = 32;
inline constexpr std::int32_t kSessionWindow = 64;
inline constexpr std::int32_t kElevatedWindows = 128;
}  // namespace system_permission

struct PermissionProfile {
    std::string id;
    std::string name;
    PermissionSet permissions;
    bool builtIn = false;

    bool allowControl() const noexcept { return permissions.contains(RemotePermission::control); }
    // {"id", "name", "permissions"}: the file form.
    Json toJson() const;
    // {"id", "name", "allowControl", "allowClipboard", "systemPermissions"}.
    toolkit::EncodableMap toNative() const;

    bool operator==(const PermissionProfile&) const = default;
};

inline constexpr std::string_view kPermissionProfilesFileName = "permission-profiles.json";
inline constexpr std::size_t kPermissionProfilesFileLimit = 131072;
inline constexpr std::size_t kMaxCustomProfiles = 50;
inline constexpr std::size_t kMaxProfileNameLength = 48;  // code points

namespace profile_text {
inline constexpr std::string_view kUnknownProfile = "존재하지 않는 권한 프로필입니다.";
inline constexpr std::string_view kTooMany = "사용자 프로필은 50개까지 만들 수 있습니다.";
inline constexpr std::string_view kBuiltInUnchangeable = "기본 제공 프로필은 변경할 수 없습니다.";
inline constexpr std::string_view kBuiltInUndeletable = "기본 제공 프로필은 삭제할 수 없습니다.";
inline constexpr std::string_view kViewRequired = "화면 보기 권한은 필수입니다.";
inline constexpr std::string_view kBadName = "프로필 이름은 줄바꿈 없이 1~48자로 입력하세요.";
inline constexpr std::string_view kFileTooLarge = "권한 프로필 파일이 너무 큽니다.";
inline constexpr std::string_view kUnsupportedFile = "지원하지 않는 권한 프로필 파일입니다.";
inline constexpr std::string_view kBadCustomProfile = "잘못된 사용자 프로필입니다.";
inline constexpr std::string_view kBadPermission = "잘못된 프로필 권한입니다.";
inline constexpr std::string_view kNewProfileName = "새 프로필";
}  // namespace profile_text

// What the file holds: the custom profiles and the default id.
struct PermissionProfilesContent {
    std::vector<PermissionProfile> custom;
    std::string defaultId = "basic";

    bool operator==(const PermissionProfilesContent&) const = default;
};

// The file's bytes checked by every rule of loading; throws a format failure
// with the store's Korean texts.
PermissionProfilesContent parsePermissionProfiles(std::span<const std::uint8_t> bytes);
// The compact JSON document of the file.
std::string serializePermissionProfiles(const PermissionProfilesContent& content);

class PermissionProfiles {
public:
    // basic, view, full.
    static const std::vector<PermissionProfile>& builtIns();

    // The folder's file; a missing file gives the empty store bound to it.
    static std::unique_ptr<PermissionProfiles> load(const std::filesystem::path& folder);
    // No file: no custom profiles, default "basic".
    static std::unique_ptr<PermissionProfiles> memory();

    PermissionProfiles(const PermissionProfiles&) = delete;
    PermissionProfiles& operator=(const PermissionProfiles&) = delete;
    ~PermissionProfiles();

    const std::optional<std::filesystem::path>& file() const noexcept { return file_; }
    const std::vector<PermissionProfile>& custom() const noexcept { return content_.custom; }
    const std::string& defaultId() const noexcept { return content_.defaultId; }
    // The built-ins, then the custom profiles.
    std::vector<PermissionProfile> all() const;
    // Fails with "존재하지 않는 권한 프로필입니다." for an unknown id.
    const PermissionProfile& get(std::string_view id) const;

    // {"profiles": every profile in the order of all(), "defaultId"}: the
    // argument of the runner's "configureProfiles".
    toolkit::EncodableMap nativeConfiguration() const;

    // Changes. Each writes the whole file (the in-memory store skips the
    // write) and only then takes the new state; a failure leaves file and
    // memory as they were. A change runs to its end without waiting, so it
    // reads the state that every change started before it left.

    // A new profile with a copy of "basic"'s permissions; an empty name
    // becomes "새 프로필", or "새 프로필 N" when that is taken.
    Task<PermissionProfile> create(std::string name);
    Task<void> update(std::string id, std::string name, PermissionSet permissions);
    // Deleting the default makes "basic" the default.
    Task<void> remove(std::string id);
    Task<void> selectDefault(std::string id);

private:
    explicit PermissionProfiles(std::optional<std::filesystem::path> file, PermissionProfilesContent content);

    void commit(PermissionProfilesContent next);

    std::optional<std::filesystem::path> file_;
    PermissionProfilesContent content_;
};

// The profile name rule: trimmed, 1 to 48 code points, no control character.
// Returns the trimmed name or fails with "프로필 이름은 줄바꿈 없이 1~48자로 입력하세요.".
std::string checkedProfileName(std::string_view name);

}  // namespace app
