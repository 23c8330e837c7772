#pragma once
// The desktop wallpaper as the desktop's settings name it: the GSettings key
// "picture-uri" of the schema "org.gnome.desktop.background", read only when
// that schema and key are installed (GIO aborts on a missing schema or key).

#include <filesystem>

#include "remote/identity/device_image.hpp"

namespace remote::identity {

inline constexpr const char* kBackgroundSchema = "org.gnome.desktop.background";
inline constexpr const char* kPictureUriKey = "picture-uri";

// The local wallpaper file the desktop settings name; empty when the schema,
// its key or a wallpaper is missing, or when the setting names no local file
// (a URI other than "file:" or a relative path).
std::filesystem::path desktop_wallpaper_path();

// The same, looking the schema up only among the schemas compiled in
// `schema_folder` (gschemas.compiled); the values come from the default
// settings backend.
std::filesystem::path desktop_wallpaper_path(const std::filesystem::path& schema_folder);

// The thumbnail of the current desktop wallpaper, or empty when there is none.
DeviceThumbnail wallpaper_thumbnail();

}  // namespace remote::identity
