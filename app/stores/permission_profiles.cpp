#include "app/stores/permission_profiles.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <utility>

#include "app/core/store_file.hpp"
#include "app/core/text.hpp"
#include "remote/common/text.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

struct PermissionInfo {
    std::string_view name;
    std::string_view label;
    bool available;
};

constexpr std::array<PermissionInfo, kRemotePermissionCount> kPermissionInfo{{
    {"view", "화면 보기", true},
    {"audio", "기기 출력 오디오 듣기", true},
    {"control", "키보드·마우스 제어", true},
    {"runPrograms", "프로그램 실행 요청", true},
    // Such a request opens a page of the desktop's settings program here.
    {"changeSettings", "시스템 설정 요청", true},
    {"restart", "기기 다시 시작", false},
    {"privacy", "개인 모드", false},
    {"secureAttention", "Ctrl+Alt+Del 전송", true},
    {"blockLocalInput", "현지 키보드·마우스 차단", false},
    {"lock", "기기 잠금", true},
    {"logout", "사용자 로그아웃", false},
    {"coloredPointer", "현지 입력 차단 시 컬러 포인터", false},
    {"clipboard", "클립보드 접근", true},
    {"clipboardFiles", "클립보드를 통한 파일 전송", false},
    {"files", "파일 관리자", false},
    {"systemInfo", "시스템 정보 요청", false},
    {"drawing", "화면에 그리기", false},
    {"tunnel", "TCP 터널", false},
    {"recording", "세션 녹화", false},
    {"elevatedWindows", "관리자 권한 창 제어", true},
    {"sessionWindow", "연결 중 창 조작", true},
}};

const PermissionInfo& info(RemotePermission permission) noexcept {
    return kPermissionInfo[static_cast<std::size_t>(permission)];
}

PermissionSet all_but(std::initializer_list<RemotePermission> left_out) {
    PermissionSet set;
    for (const RemotePermission permission : allPermissions()) {
        if (std::find(left_out.begin(), left_out.end(), permission) == left_out.end()) set.insert(permission);
    }
    return set;
}

std::vector<PermissionProfile> make_built_ins() {
    using P = RemotePermission;
    return {
        {"basic", "기본",
         all_but({P::runPrograms, P::changeSettings, P::privacy, P::logout, P::tunnel, P::elevatedWindows,
                  P::sessionWindow}),
         true},
        {"view", "화면공유", PermissionSet{P::view}, true},
        {"full", "전체 액세스", all_but({}), true},
    };
}

const PermissionProfile* find_profile(const PermissionProfilesContent& content, std::string_view id) {
    for (const PermissionProfile& profile : PermissionProfiles::builtIns()) {
        if (profile.id == id) return &profile;
    }
    for (const PermissionProfile& profile : content.custom) {
        if (profile.id == id) return &profile;
    }
    return nullptr;
}

bool name_taken(const PermissionProfilesContent& content, std::string_view name) {
    for (const PermissionProfile& profile : PermissionProfiles::builtIns()) {
        if (profile.name == name) return true;
    }
    return std::any_of(content.custom.begin(), content.custom.end(),
                       [&](const PermissionProfile& profile) { return profile.name == name; });
}

bool is_custom_id(std::string_view id) {
    constexpr std::string_view prefix = "custom-";
    if (id.size() != prefix.size() + 32 || id.substr(0, prefix.size()) != prefix) return false;
    return std::all_of(id.begin() + prefix.size(), id.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string new_custom_id() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        throw std::runtime_error("Secure random source failed");
    }
    return "custom-" + remote::hex_lower(bytes);
}

PermissionProfile read_custom_profile(const Json& item, const std::vector<PermissionProfile>& earlier) {
    using profile_text::kBadCustomProfile;
    if (!item.is_object()) throw FormatFailure(std::string(kBadCustomProfile));
    const std::optional<std::string> id = jsonOptionalText(item, "id", kBadCustomProfile);
    const std::optional<std::string> name = jsonOptionalText(item, "name", kBadCustomProfile);
    const Json* permissions = jsonField(item, "permissions");
    if (!id || !name || permissions == nullptr || !permissions->is_array() || !is_custom_id(*id) ||
        std::any_of(earlier.begin(), earlier.end(), [&](const PermissionProfile& p) { return p.id == *id; })) {
        throw FormatFailure(std::string(kBadCustomProfile));
    }

    PermissionProfile profile;
    profile.id = *id;
    for (const Json& element : *permissions) {
        const std::optional<RemotePermission> permission =
            element.is_string() ? permissionFromName(element.get_ref<const std::string&>()) : std::nullopt;
        if (!permission || !profile.permissions.insert(*permission)) {
            throw FormatFailure(std::string(profile_text::kBadPermission));
        }
    }
    if (!profile.permissions.contains(RemotePermission::view)) {
        throw FormatFailure(std::string(profile_text::kViewRequired));
    }
    profile.name = checkedProfileName(*name);
    return profile;
}

}  // namespace

const std::array<RemotePermission, kRemotePermissionCount>& allPermissions() noexcept {
    static constexpr std::array<RemotePermission, kRemotePermissionCount> all = [] {
        std::array<RemotePermission, kRemotePermissionCount> values{};
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<RemotePermission>(i);
        return values;
    }();
    return all;
}

std::string_view permissionName(RemotePermission permission) noexcept { return info(permission).name; }
std::string_view permissionLabel(RemotePermission permission) noexcept { return info(permission).label; }
bool permissionAvailable(RemotePermission permission) noexcept { return info(permission).available; }

std::optional<RemotePermission> permissionFromName(std::string_view name) noexcept {
    for (const RemotePermission permission : allPermissions()) {
        if (info(permission).name == name) return permission;
    }
    return std::nullopt;
}

PermissionSet::PermissionSet(std::initializer_list<RemotePermission> permissions) {
    for (const RemotePermission permission : permissions) insert(permission);
}

bool PermissionSet::insert(RemotePermission permission) {
    if (contains(permission)) return false;
    items_.push_back(permission);
    return true;
}

bool PermissionSet::contains(RemotePermission permission) const noexcept {
    return std::find(items_.begin(), items_.end(), permission) != items_.end();
}

Json PermissionProfile::toJson() const {
    Json names = Json::array();
    for (const RemotePermission permission : permissions.items()) names.push_back(permissionName(permission));
    return Json{{"id", id}, {"name", name}, {"permissions", std::move(names)}};
}

toolkit::EncodableMap PermissionProfile::toNative() const {
    using P = RemotePermission;
    namespace bit = system_permission;
    static constexpr std::pair<P, std::int32_t> kBits[] = {
        {P::secureAttention, bit::kSecureAttention}, {P::lock, bit::kLock},   {P::runPrograms, bit::kRunPrograms},
        {P::changeSettings, bit::kChangeSettings},   {P::audio, bit::kAudio}, {P::sessionWindow, bit::kSessionWindow},
        {P::elevatedWindows, bit::kElevatedWindows},
    };
    std::int32_t system = 0;
    for (const auto& [permission, value] : kBits) {
        if (permissions.contains(permission)) system |= value;
    }
    return toolkit::EncodableMap{
        {"id", id},
        {"name", name},
        {"allowControl", permissions.contains(P::control)},
        {"allowClipboard", permissions.contains(P::clipboard)},
        {"systemPermissions", toolkit::EncodableValue(system)},
    };
}

std::string checkedProfileName(std::string_view name) {
    std::string trimmed = trimUnicode(name);
    const std::size_t length = codePointCount(trimmed);
    if (length < 1 || length > kMaxProfileNameLength || hasControlCharacter(trimmed)) {
        throw FormatFailure(std::string(profile_text::kBadName));
    }
    return trimmed;
}

PermissionProfilesContent parsePermissionProfiles(std::span<const std::uint8_t> bytes) {
    using profile_text::kUnsupportedFile;
    const Json document = parseStoreDocument(bytes, kUnsupportedFile);
    const Json* custom = document.is_object() ? jsonField(document, "custom") : nullptr;
    if (custom == nullptr || jsonOptionalInteger(document, "version", kUnsupportedFile) != 1 || !custom->is_array() ||
        custom->size() > kMaxCustomProfiles || !jsonOptionalText(document, "defaultId", kUnsupportedFile)) {
        throw FormatFailure(std::string(kUnsupportedFile));
    }

    PermissionProfilesContent content;
    for (const Json& item : *custom) content.custom.push_back(read_custom_profile(item, content.custom));
    content.defaultId = document.at("defaultId").get<std::string>();
    if (find_profile(content, content.defaultId) == nullptr) {
        throw FormatFailure(std::string(profile_text::kUnknownProfile));
    }
    return content;
}

std::string serializePermissionProfiles(const PermissionProfilesContent& content) {
    Json custom = Json::array();
    for (const PermissionProfile& profile : content.custom) custom.push_back(profile.toJson());
    const Json document{{"version", 1}, {"defaultId", content.defaultId}, {"custom", std::move(custom)}};
    return dumpJson(document);
}

const std::vector<PermissionProfile>& PermissionProfiles::builtIns() {
    static const std::vector<PermissionProfile> profiles = make_built_ins();
    return profiles;
}

PermissionProfiles::PermissionProfiles(std::optional<fs::path> file, PermissionProfilesContent content)
    : file_(std::move(file)), content_(std::move(content)) {}

PermissionProfiles::~PermissionProfiles() = default;

std::unique_ptr<PermissionProfiles> PermissionProfiles::memory() {
    return std::unique_ptr<PermissionProfiles>(new PermissionProfiles(std::nullopt, {}));
}

std::unique_ptr<PermissionProfiles> PermissionProfiles::load(const fs::path& folder) {
    fs::path path = folder / kPermissionProfilesFileName;
    const auto bytes = readStoreFile(path, kPermissionProfilesFileLimit, profile_text::kFileTooLarge);
    PermissionProfilesContent content = bytes ? parsePermissionProfiles(*bytes) : PermissionProfilesContent{};
    return std::unique_ptr<PermissionProfiles>(new PermissionProfiles(std::move(path), std::move(content)));
}

std::vector<PermissionProfile> PermissionProfiles::all() const {
    std::vector<PermissionProfile> profiles = builtIns();
    profiles.insert(profiles.end(), content_.custom.begin(), content_.custom.end());
    return profiles;
}

const PermissionProfile& PermissionProfiles::get(std::string_view id) const {
    const PermissionProfile* profile = find_profile(content_, id);
    if (profile == nullptr) throw FormatFailure(std::string(profile_text::kUnknownProfile));
    return *profile;
}

toolkit::EncodableMap PermissionProfiles::nativeConfiguration() const {
    toolkit::EncodableList profiles;
    for (const PermissionProfile& profile : builtIns()) profiles.emplace_back(profile.toNative());
    for (const PermissionProfile& profile : content_.custom) profiles.emplace_back(profile.toNative());
    return toolkit::EncodableMap{{"profiles", std::move(profiles)}, {"defaultId", content_.defaultId}};
}

Task<PermissionProfile> PermissionProfiles::create(std::string name) {
    if (content_.custom.size() >= kMaxCustomProfiles) throw StateFailure(std::string(profile_text::kTooMany));
    std::string chosen = trimUnicode(name);
    if (chosen.empty()) {
        chosen = profile_text::kNewProfileName;
        for (int n = 1; name_taken(content_, chosen); ++n) {
            chosen = std::string(profile_text::kNewProfileName) + " " + std::to_string(n);
        }
    }
    PermissionProfile profile{new_custom_id(), checkedProfileName(chosen), builtIns().front().permissions, false};
    PermissionProfilesContent next = content_;
    next.custom.push_back(profile);
    commit(std::move(next));
    co_return profile;
}

Task<void> PermissionProfiles::update(std::string id, std::string name, PermissionSet permissions) {
    if (get(id).builtIn) throw StateFailure(std::string(profile_text::kBuiltInUnchangeable));
    if (!permissions.contains(RemotePermission::view)) throw FormatFailure(std::string(profile_text::kViewRequired));
    std::string checked = checkedProfileName(name);
    PermissionProfilesContent next = content_;
    for (PermissionProfile& profile : next.custom) {
        if (profile.id == id) {
            profile.name = std::move(checked);
            profile.permissions = std::move(permissions);
            break;
        }
    }
    commit(std::move(next));
    co_return;
}

Task<void> PermissionProfiles::remove(std::string id) {
    if (get(id).builtIn) throw StateFailure(std::string(profile_text::kBuiltInUndeletable));
    PermissionProfilesContent next = content_;
    std::erase_if(next.custom, [&](const PermissionProfile& profile) { return profile.id == id; });
    if (next.defaultId == id) next.defaultId = "basic";
    commit(std::move(next));
    co_return;
}

Task<void> PermissionProfiles::selectDefault(std::string id) {
    PermissionProfilesContent next = content_;
    next.defaultId = get(id).id;
    commit(std::move(next));
    co_return;
}

void PermissionProfiles::commit(PermissionProfilesContent next) {
    if (file_) {
        const std::string document = serializePermissionProfiles(next);
        writeStoreFile(*file_, document);
    }
    content_ = std::move(next);
}

}  // namespace app
