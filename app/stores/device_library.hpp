#pragma once
// The device library: what the user keeps about other devices (a name of
// their own, a favourite mark, the remembered display, the sound volume) and
// the 19 app settings, in "device-library.json" in the profile folder.
// Devices are keyed by their 26-character identity.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr std::string_view kDeviceLibraryFileName = "device-library.json";
inline constexpr std::size_t kDeviceLibraryFileLimit = 131072;
inline constexpr std::size_t kMaxAliasLength = 64;            // code points
inline constexpr std::size_t kMaxAudioEndpointLength = 1024;  // UTF-16 code units

namespace library_text {
inline constexpr std::string_view kFileTooLarge = "기기 목록 설정 파일이 너무 큽니다.";
inline constexpr std::string_view kUnsupported = "지원하지 않는 기기 목록 설정입니다.";
inline constexpr std::string_view kBadAlias = "이름은 줄바꿈 없이 64자 이내로 입력하세요.";
inline constexpr std::string_view kBadFavorite = "잘못된 즐겨찾기 설정입니다.";
inline constexpr std::string_view kBadDisplay = "잘못된 기기별 화면 설정입니다.";
inline constexpr std::string_view kBadVolume = "잘못된 기기별 사운드 설정입니다.";
inline constexpr std::string_view kBadSettings = "잘못된 앱 설정입니다.";
// Content that is not JSON, or JSON of the wrong kind where an object or a
// text belongs.
inline constexpr std::string_view kMalformed = "기기 목록 설정 파일의 형식이 잘못되었습니다.";
}  // namespace library_text

// The 19 app settings with their defaults, in their stored order.
const Json& defaultSettings();

// Refuses, with "잘못된 앱 설정입니다.", anything but an object of exactly the
// 19 settings with values of their kinds and ranges.
void validateSettings(const Json& settings);

// The settings as the runner's "configure" takes them (integers 32-bit).
toolkit::EncodableMap settingsArguments(const Json& settings);

// What the file holds.
struct DeviceLibraryContent {
    bool listView = false;
    Json devices = Json::object();      // identity -> entry, in file order
    Json settings = defaultSettings();  // the 19 settings, in their order

    bool operator==(const DeviceLibraryContent&) const = default;
};

// The file's bytes checked by every rule of loading; throws a format failure
// with the library's Korean texts.
DeviceLibraryContent parseDeviceLibrary(std::span<const std::uint8_t> bytes);
// The compact JSON document of the file.
std::string serializeDeviceLibrary(const DeviceLibraryContent& content);

// True for 26 characters of A-Z and 2-7.
bool isDeviceIdentity(std::string_view text) noexcept;

class DeviceLibrary {
public:
    // The folder's file; a missing file gives the empty library bound to it.
    static std::unique_ptr<DeviceLibrary> load(const std::filesystem::path& folder);
    // No file: no devices, list view off, default settings.
    static std::unique_ptr<DeviceLibrary> memory();

    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;
    ~DeviceLibrary();

    const std::optional<std::filesystem::path>& file() const noexcept { return file_; }
    bool listView() const noexcept { return content_.listView; }
    const Json& devices() const noexcept { return content_.devices; }
    const Json& settings() const noexcept { return content_.settings; }

    // "" when none.
    std::string alias(std::string_view identity) const;
    // false when none.
    bool favorite(std::string_view identity) const;
    // 100 when none.
    int audioVolume(std::string_view identity) const;
    // The five display keys from the settings, or the device's remembered
    // display while "rememberDisplay" is on.
    Json display(std::string_view identity) const;

    // Changes. Each checks its input, writes the whole file (a library
    // without file skips the write) and only then takes the new state; a
    // failure leaves file and memory as they were. A change runs to its end
    // without waiting, so it reads the state that every change started
    // before it left, and changes started together apply one after another.

    // Sets the alias (trimmed; the stored one when not given) and the
    // favourite mark (the stored one when not given).
    Task<void> update(std::string identity, std::optional<std::string> alias = std::nullopt,
                      std::optional<bool> favorite = std::nullopt);
    Task<void> setListView(bool listView);
    // Stores nothing while "rememberDisplay" is off (after checking).
    Task<void> saveDisplay(std::string identity, Json display);
    Task<void> saveAudioVolume(std::string identity, std::int64_t percent);
    Task<void> saveSettings(Json settings);
    // Drops every device not in the set; writes nothing when none is dropped.
    Task<void> retain(std::set<std::string, std::less<>> identities);

private:
    explicit DeviceLibrary(std::optional<std::filesystem::path> file, DeviceLibraryContent content);

    // Fails with the too-large text when the document would exceed the
    // file's bound.
    void commit(DeviceLibraryContent next);

    std::optional<std::filesystem::path> file_;
    DeviceLibraryContent content_;
};

}  // namespace app
