#include "app/stores/device_library.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "app/core/store_file.hpp"
#include "app/core/text.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// The settings a stored settings object may leave out.
constexpr std::array<std::string_view, 13> kOptionalSettings{
    "fps",
    "rememberDisplay",
    "smoothScaling",
    "allowUpscaling",
    "sendClipboard",
    "receiveClipboard",
    "showRemoteCursor",
    "showPerformance",
    "frameInterpolation",
    "adaptiveQuality",
    "presentationFps",
    "audioCaptureEndpoint",
    "audioPlaybackEndpoint",
};

constexpr std::array<std::int64_t, 3> kWidths{1280, 1920, 2560};
constexpr std::array<std::int64_t, 2> kFps{30, 60};
constexpr std::array<std::int64_t, 5> kPresentationFps{30, 60, 90, 120, 144};
constexpr std::array<std::int64_t, 3> kPresets{720, 1080, 1440};

FormatFailure failure(std::string_view text) { return FormatFailure(std::string(text)); }

// The object's `key` is an integer of `allowed`; otherwise FormatFailure `message`.
template <std::size_t N>
void require_integer_in(const Json& object, std::string_view key, const std::array<std::int64_t, N>& allowed,
                        std::string_view message) {
    const std::optional<std::int64_t> number = jsonOptionalInteger(object, key, message);
    if (!number || std::find(allowed.begin(), allowed.end(), *number) == allowed.end()) throw failure(message);
}

void require_bool(const Json& object, std::string_view key, std::string_view message) {
    if (!jsonOptionalBool(object, key, message)) throw failure(message);
}

void require_endpoint(const Json& object, std::string_view key, std::string_view message) {
    const std::optional<std::string> text = jsonOptionalText(object, key, message);
    if (!text || utf16Length(*text) > kMaxAudioEndpointLength || text->find('\0') != std::string::npos) {
        throw failure(message);
    }
}

// Exactly the five display keys with values of their kinds and ranges.
void check_display(const Json& display) {
    using library_text::kBadDisplay;
    if (!display.is_object() || display.size() != 5) throw failure(kBadDisplay);
    require_integer_in(display, "preset", kPresets, kBadDisplay);
    require_integer_in(display, "fps", kPresentationFps, kBadDisplay);
    for (const char* key : {"fullscreen", "smooth", "upscale"}) require_bool(display, key, kBadDisplay);
}

// The alias rule: at most 64 code points once trimmed, no control character.
bool valid_alias(std::string_view alias) {
    return codePointCount(trimUnicode(alias)) <= kMaxAliasLength && !hasControlCharacter(alias);
}

void check_entry(const std::string& identity, const Json& entry) {
    using namespace library_text;
    jsonObject(entry, kMalformed);
    if (!isDeviceIdentity(identity)) throw failure(kBadAlias);
    const std::optional<std::string> alias = jsonOptionalText(entry, "alias", kMalformed);
    if (!alias) throw failure(kMalformed);
    if (!valid_alias(*alias)) throw failure(kBadAlias);
    require_bool(entry, "favorite", kBadFavorite);
    if (const Json* display = jsonField(entry, "display"); display != nullptr && !display->is_null()) {
        check_display(jsonObject(*display, kMalformed));
    }
    if (const std::optional<std::int64_t> volume = jsonOptionalInteger(entry, "audioVolume", kBadVolume);
        volume && (*volume < 0 || *volume > 100)) {
        throw failure(kBadVolume);
    }
}

// The stored settings laid over the defaults of the optional ones, in the
// settings' own order.
Json read_settings(const Json& stored) {
    jsonObject(stored, library_text::kMalformed);
    Json merged = Json::object();
    for (const std::string_view key : kOptionalSettings) merged[std::string(key)] = defaultSettings().at(key);
    for (const auto& [key, value] : stored.items()) merged[key] = value;
    validateSettings(merged);
    Json ordered = Json::object();
    for (const auto& [key, value] : defaultSettings().items()) ordered[key] = merged.at(key);
    return ordered;
}

}  // namespace

const Json& defaultSettings() {
    static const Json defaults{
        {"receiveRequests", true},
        {"defaultControl", true},
        {"shareWallpaper", true},
        {"startFullscreen", false},
        {"autoInput", true},
        {"width", 1280},
        {"fps", 30},
        {"rememberDisplay", false},
        {"smoothScaling", true},
        {"allowUpscaling", true},
        {"sendClipboard", true},
        {"receiveClipboard", true},
        {"showRemoteCursor", true},
        {"showPerformance", false},
        {"frameInterpolation", false},
        {"adaptiveQuality", false},
        {"presentationFps", 60},
        {"audioCaptureEndpoint", ""},
        {"audioPlaybackEndpoint", ""},
    };
    return defaults;
}

void validateSettings(const Json& settings) {
    using library_text::kBadSettings;
    if (!settings.is_object() || settings.size() != defaultSettings().size()) throw failure(kBadSettings);
    for (const auto& [key, fallback] : defaultSettings().items()) {
        if (key == "width") {
            require_integer_in(settings, key, kWidths, kBadSettings);
        } else if (key == "fps") {
            require_integer_in(settings, key, kFps, kBadSettings);
        } else if (key == "presentationFps") {
            require_integer_in(settings, key, kPresentationFps, kBadSettings);
        } else if (fallback.is_string()) {
            require_endpoint(settings, key, kBadSettings);
        } else {
            require_bool(settings, key, kBadSettings);
        }
    }
}

toolkit::EncodableMap settingsArguments(const Json& settings) {
    return asMap(fromJson(jsonObject(settings, library_text::kBadSettings)));
}

bool isDeviceIdentity(std::string_view text) noexcept {
    return text.size() == 26 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); });
}

DeviceLibraryContent parseDeviceLibrary(std::span<const std::uint8_t> bytes) {
    using namespace library_text;
    const Json document = parseStoreDocument(bytes, kMalformed);
    jsonObject(document, kMalformed);
    const Json* devices = jsonField(document, "devices");
    if (jsonOptionalInteger(document, "version", kUnsupported) != 1 ||
        !jsonOptionalBool(document, "listView", kUnsupported) || devices == nullptr || !devices->is_object()) {
        throw failure(kUnsupported);
    }
    DeviceLibraryContent content;
    content.listView = document.at("listView").get<bool>();
    for (const auto& [identity, entry] : devices->items()) check_entry(identity, entry);
    content.devices = *devices;
    if (const Json* settings = jsonField(document, "settings"); settings != nullptr && !settings->is_null()) {
        content.settings = read_settings(*settings);
    }
    return content;
}

std::string serializeDeviceLibrary(const DeviceLibraryContent& content) {
    const Json document{
        {"version", 1},
        {"listView", content.listView},
        {"devices", content.devices},
        {"settings", content.settings},
    };
    return dumpJson(document);
}

DeviceLibrary::DeviceLibrary(std::optional<fs::path> file, DeviceLibraryContent content)
    : file_(std::move(file)), content_(std::move(content)) {}

DeviceLibrary::~DeviceLibrary() = default;

std::unique_ptr<DeviceLibrary> DeviceLibrary::memory() {
    return std::unique_ptr<DeviceLibrary>(new DeviceLibrary(std::nullopt, {}));
}

std::unique_ptr<DeviceLibrary> DeviceLibrary::load(const fs::path& folder) {
    fs::path path = folder / kDeviceLibraryFileName;
    const auto bytes = readStoreFile(path, kDeviceLibraryFileLimit, library_text::kFileTooLarge);
    DeviceLibraryContent content = bytes ? parseDeviceLibrary(*bytes) : DeviceLibraryContent{};
    return std::unique_ptr<DeviceLibrary>(new DeviceLibrary(std::move(path), std::move(content)));
}

std::string DeviceLibrary::alias(std::string_view identity) const {
    const auto entry = content_.devices.find(identity);
    return entry == content_.devices.end() ? std::string() : entry->at("alias").get<std::string>();
}

bool DeviceLibrary::favorite(std::string_view identity) const {
    const auto entry = content_.devices.find(identity);
    return entry != content_.devices.end() && entry->at("favorite").get<bool>();
}

int DeviceLibrary::audioVolume(std::string_view identity) const {
    const auto entry = content_.devices.find(identity);
    if (entry == content_.devices.end()) return 100;
    return static_cast<int>(jsonOptionalInteger(*entry, "audioVolume").value_or(100));
}

Json DeviceLibrary::display(std::string_view identity) const {
    const Json& settings = content_.settings;
    if (settings.at("rememberDisplay").get<bool>()) {
        const auto entry = content_.devices.find(identity);
        if (entry != content_.devices.end()) {
            const auto stored = entry->find("display");
            if (stored != entry->end() && stored->is_object()) return *stored;
        }
    }
    return Json{
        {"preset", settings.at("width").get<std::int64_t>() * 9 / 16},
        {"fps", settings.at("fps")},
        {"fullscreen", settings.at("startFullscreen")},
        {"smooth", settings.at("smoothScaling")},
        {"upscale", settings.at("allowUpscaling")},
    };
}

namespace {

// The device check of the changes: a well-formed identity and a valid alias.
void check_device(std::string_view identity, std::string_view alias) {
    if (!isDeviceIdentity(identity) || !valid_alias(alias)) throw failure(library_text::kBadAlias);
}

// The device's entry with "alias" and "favorite" always written.
Json changed_entry(const DeviceLibraryContent& content, std::string_view identity, const std::string& alias,
                   bool favorite) {
    const auto old = content.devices.find(identity);
    Json entry = old == content.devices.end() ? Json::object() : *old;
    entry["alias"] = alias;
    entry["favorite"] = favorite;
    return entry;
}

}  // namespace

Task<void> DeviceLibrary::update(std::string identity, std::optional<std::string> alias, std::optional<bool> favorite) {
    const std::string next_alias = alias ? trimUnicode(*alias) : this->alias(identity);
    check_device(identity, next_alias);
    DeviceLibraryContent next = content_;
    next.devices[identity] = changed_entry(content_, identity, next_alias, favorite.value_or(this->favorite(identity)));
    commit(std::move(next));
    co_return;
}

Task<void> DeviceLibrary::setListView(bool list_view) {
    DeviceLibraryContent next = content_;
    next.listView = list_view;
    commit(std::move(next));
    co_return;
}

Task<void> DeviceLibrary::saveDisplay(std::string identity, Json display) {
    check_device(identity, alias(identity));
    check_display(display);
    if (!content_.settings.at("rememberDisplay").get<bool>()) co_return;
    DeviceLibraryContent next = content_;
    Json entry = changed_entry(content_, identity, alias(identity), favorite(identity));
    entry["display"] = std::move(display);
    next.devices[identity] = std::move(entry);
    commit(std::move(next));
}

Task<void> DeviceLibrary::saveAudioVolume(std::string identity, std::int64_t percent) {
    check_device(identity, alias(identity));
    if (percent < 0 || percent > 100) throw failure(library_text::kBadVolume);
    DeviceLibraryContent next = content_;
    Json entry = changed_entry(content_, identity, alias(identity), favorite(identity));
    entry["audioVolume"] = percent;
    next.devices[identity] = std::move(entry);
    commit(std::move(next));
    co_return;
}

Task<void> DeviceLibrary::saveSettings(Json settings) {
    validateSettings(settings);
    DeviceLibraryContent next = content_;
    next.settings = Json::object();
    for (const auto& [key, value] : defaultSettings().items()) next.settings[key] = settings.at(key);
    commit(std::move(next));
    co_return;
}

Task<void> DeviceLibrary::retain(std::set<std::string, std::less<>> identities) {
    DeviceLibraryContent next = content_;
    next.devices = Json::object();
    for (const auto& [identity, entry] : content_.devices.items()) {
        if (identities.contains(identity)) next.devices[identity] = entry;
    }
    if (next.devices.size() == content_.devices.size()) co_return;
    commit(std::move(next));
}

void DeviceLibrary::commit(DeviceLibraryContent next) {
    const std::string document = serializeDeviceLibrary(next);
    // The loader refuses a larger file, and with it every alias and setting.
    if (document.size() > kDeviceLibraryFileLimit) throw failure(library_text::kFileTooLarge);
    if (file_) writeStoreFile(*file_, document);
    content_ = std::move(next);
}

}  // namespace app
