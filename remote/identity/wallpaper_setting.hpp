#pragma once
// The desktop wallpaper as the desktop's settings name it: of the schema
// "org.gnome.desktop.background", the key the desktop shows, "picture-uri-dark"
// when "color-scheme" of "org.gnome.desktop.interface" is 'prefer-dark' and
// "picture-uri" otherwise, falling back to the other key when that one is
// missing or empty. Schemas and keys are read only when installed (GIO aborts
// on a missing schema or key).

#include <filesystem>

#include "remote/identity/device_image.hpp"

namespace remote::identity {

inline constexpr const char* kBackgroundSchema = "org.gnome.desktop.background";
inline constexpr const char* kPictureUriKey = "picture-uri";
inline constexpr const char* kPictureUriDarkKey = "picture-uri-dark";
inline constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";
inline constexpr const char* kColorSchemeKey = "color-scheme";

// The local wallpaper file the desktop settings name; empty when the schema,
// its key or a wallpaper is missing, or when the setting names no local file
// (a URI other than "file:" or a relative path).
std::filesystem::path desktop_wallpaper_path();

// The same, looking the schema up only among the schemas compiled in
// `schema_folder` (gschemas.compiled); the values come from the default
// settings backend.
std::filesystem::path desktop_wallpaper_path(const std::filesystem::path& schema_folder);

// The thumbnail of the current desktop wallpaper, or empty when there is none
// (no setting, or a setting naming a file that does not exist).
DeviceThumbnail wallpaper_thumbnail();

}  // namespace remote::identity
