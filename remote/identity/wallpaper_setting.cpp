#include "remote/identity/wallpaper_setting.hpp"

#include <gio/gio.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace remote::identity {

namespace fs = std::filesystem;

namespace {

struct SourceUnref {
    void operator()(GSettingsSchemaSource* source) const noexcept { g_settings_schema_source_unref(source); }
};
struct SchemaUnref {
    void operator()(GSettingsSchema* schema) const noexcept { g_settings_schema_unref(schema); }
};
struct KeyUnref {
    void operator()(GSettingsSchemaKey* key) const noexcept { g_settings_schema_key_unref(key); }
};
struct ObjectUnref {
    void operator()(gpointer object) const noexcept { g_object_unref(object); }
};
struct GFree {
    void operator()(gpointer memory) const noexcept { g_free(memory); }
};

// The local file a wallpaper URI names, else empty.
fs::path local_file_of(const char* value) {
    if (value == nullptr || *value == '\0') return {};
    const std::string text(value);
    if (text.front() == '/') return fs::path(text);
    gchar* raw_host = nullptr;
    std::unique_ptr<gchar, GFree> filename(g_filename_from_uri(value, &raw_host, nullptr));
    const std::unique_ptr<gchar, GFree> host(raw_host);
    if (!filename) return {};
    // A file on another host is no local wallpaper.
    if (host && std::string_view(host.get()) != "localhost") return {};
    return fs::path(filename.get());
}

// The value of a string key, looking the schema and the key up in `source`
// before GSettings touches them (GIO aborts the process on an unknown schema
// or key); nothing when either is missing or the key holds no string.
std::optional<std::string> string_setting(GSettingsSchemaSource* source, const char* schema_id,
                                          const char* key_name) {
    const std::unique_ptr<GSettingsSchema, SchemaUnref> schema(
        g_settings_schema_source_lookup(source, schema_id, TRUE));
    if (!schema || !g_settings_schema_has_key(schema.get(), key_name)) return std::nullopt;
    const std::unique_ptr<GSettingsSchemaKey, KeyUnref> key(g_settings_schema_get_key(schema.get(), key_name));
    // An enumeration such as "color-scheme" reads as its nick, a string too.
    if (!key || !g_variant_type_equal(g_settings_schema_key_get_value_type(key.get()), G_VARIANT_TYPE_STRING)) {
        return std::nullopt;
    }
    const std::unique_ptr<GSettings, ObjectUnref> settings(g_settings_new_full(schema.get(), nullptr, nullptr));
    if (!settings) return std::nullopt;
    const std::unique_ptr<gchar, GFree> value(g_settings_get_string(settings.get(), key_name));
    return std::string(value ? value.get() : "");
}

fs::path read_wallpaper_setting(GSettingsSchemaSource* source) {
    if (source == nullptr) return {};
    const bool dark = string_setting(source, kInterfaceSchema, kColorSchemeKey) == "prefer-dark";
    const char* shown = dark ? kPictureUriDarkKey : kPictureUriKey;
    const char* other = dark ? kPictureUriKey : kPictureUriDarkKey;
    std::optional<std::string> value = string_setting(source, kBackgroundSchema, shown);
    if (!value || value->empty()) value = string_setting(source, kBackgroundSchema, other);
    return value ? local_file_of(value->c_str()) : fs::path();
}

}  // namespace

fs::path desktop_wallpaper_path() {
    // The default source is owned by GIO.
    return read_wallpaper_setting(g_settings_schema_source_get_default());
}

fs::path desktop_wallpaper_path(const fs::path& schema_folder) {
    const std::unique_ptr<GSettingsSchemaSource, SourceUnref> source(
        g_settings_schema_source_new_from_directory(schema_folder.c_str(), nullptr, FALSE, nullptr));
    return read_wallpaper_setting(source.get());
}

DeviceThumbnail wallpaper_thumbnail() {
    const fs::path path = desktop_wallpaper_path();
    if (path.empty()) return {};
    // The desktop's default settings name a picture of a background package
    // that need not be installed; a setting naming no file is no wallpaper.
    // Any other failure to read it is reported.
    std::error_code ec;
    if (fs::symlink_status(path, ec).type() == fs::file_type::not_found) return {};
    return decode_thumbnail(path);
}

}  // namespace remote::identity
