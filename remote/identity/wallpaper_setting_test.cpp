// test-labels: unit
#include "remote/identity/wallpaper_setting.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/picture_test_support.hpp"
#include "testing/temp_folder.hpp"

namespace remote::identity {
namespace {

namespace fs = std::filesystem;
using testing::Rgb;

std::unique_ptr<test_support::TempFolder> g_folder;
fs::path g_root;

void compile_schema(const fs::path& folder, const std::string& schema_id, const std::string& keys) {
    fs::create_directories(folder);
    std::ofstream(folder / (schema_id + ".gschema.xml"))
        << "<schemalist>\n  <schema id=\"" << schema_id << "\" path=\"/test/" << schema_id << "/\">\n"
        << keys << "  </schema>\n</schemalist>\n";
    const std::string command = "glib-compile-schemas --strict " + folder.string();
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// GIO reads the schema folders and picks its settings backend once per
// process, so the environment is set before any test touches GSettings: the
// test schema first, values in memory only.
class SchemaEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_folder = std::make_unique<test_support::TempFolder>("wallpaper-setting-test");
        g_root = g_folder->path();
        const std::string uri_key = "    <key name=\"picture-uri\" type=\"s\"><default>''</default></key>\n";
        // The desktop's colour scheme, an enumeration as GNOME installs it.
        fs::create_directories(g_root / "schemas");
        std::ofstream(g_root / "schemas" / "interface.gschema.xml")
            << "<schemalist>\n  <enum id=\"test.ColorScheme\">\n"
               "    <value nick=\"default\" value=\"0\"/>\n    <value nick=\"prefer-dark\" value=\"1\"/>\n"
               "    <value nick=\"prefer-light\" value=\"2\"/>\n  </enum>\n"
               "  <schema id=\""
            << kInterfaceSchema
            << "\" path=\"/test/interface/\">\n"
               "    <key name=\"color-scheme\" enum=\"test.ColorScheme\"><default>'default'</default></key>\n"
               "  </schema>\n</schemalist>\n";
        compile_schema(g_root / "schemas", kBackgroundSchema,
                       uri_key + "    <key name=\"picture-uri-dark\" type=\"s\"><default>''</default></key>\n");
        compile_schema(g_root / "no-interface", kBackgroundSchema,
                       uri_key + "    <key name=\"picture-uri-dark\" type=\"s\"><default>''</default></key>\n");
        compile_schema(g_root / "other-schema", "org.example.other", uri_key);
        compile_schema(g_root / "no-key", kBackgroundSchema,
                       "    <key name=\"picture-options\" type=\"s\"><default>'zoom'</default></key>\n");
        compile_schema(g_root / "list-key", kBackgroundSchema,
                       "    <key name=\"picture-uri\" type=\"as\"><default>['/x.png']</default></key>\n");
        ::setenv("GSETTINGS_SCHEMA_DIR", (g_root / "schemas").c_str(), 1);
        ::setenv("GSETTINGS_BACKEND", "memory", 1);
    }
    void TearDown() override { g_folder.reset(); }
};

[[maybe_unused]] ::testing::Environment* const g_environment =
    ::testing::AddGlobalTestEnvironment(new SchemaEnvironment);

void set_picture_uri(const std::string& value) {
    GSettings* settings = g_settings_new(kBackgroundSchema);
    ASSERT_TRUE(g_settings_set_string(settings, kPictureUriKey, value.c_str()));
    g_object_unref(settings);
}

void set_string(const char* schema, const char* key, const std::string& value) {
    GSettings* settings = g_settings_new(schema);
    ASSERT_TRUE(g_settings_set_string(settings, key, value.c_str()));
    g_object_unref(settings);
}

std::string file_uri(const fs::path& path) {
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    std::string text = uri ? uri : "";
    g_free(uri);
    return text;
}

TEST(WallpaperSetting, SchemaMustHaveTheStringKey) {
    set_picture_uri("/wallpapers/a.png");
    EXPECT_EQ(desktop_wallpaper_path(g_root / "schemas"), fs::path("/wallpapers/a.png"));
    // A missing schema, key or folder, or a key of another type, reads as no wallpaper.
    EXPECT_EQ(desktop_wallpaper_path(g_root / "other-schema"), fs::path());
    EXPECT_EQ(desktop_wallpaper_path(g_root / "no-key"), fs::path());
    EXPECT_EQ(desktop_wallpaper_path(g_root / "list-key"), fs::path());
    EXPECT_EQ(desktop_wallpaper_path(g_root / "absent"), fs::path());
}

TEST(WallpaperSetting, ColorSchemePicksTheKeyTheDesktopShows) {
    const struct {
        const char* scheme;
        std::string light;
        std::string dark;
        fs::path path;
    } rows[] = {
        {"prefer-dark", "/walls/light.png", "/walls/dark.png", "/walls/dark.png"},
        {"default", "/walls/light.png", "/walls/dark.png", "/walls/light.png"},
        {"prefer-light", "/walls/light.png", "/walls/dark.png", "/walls/light.png"},
        {"prefer-dark", "/walls/light.png", "", "/walls/light.png"},  // no dark picture: the other key
        {"default", "", "file:///walls/dark.png", "/walls/dark.png"},
        {"prefer-dark", "", "", {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.scheme) + " " + row.light + " " + row.dark);
        set_string(kInterfaceSchema, kColorSchemeKey, row.scheme);
        set_string(kBackgroundSchema, kPictureUriKey, row.light);
        set_string(kBackgroundSchema, kPictureUriDarkKey, row.dark);
        EXPECT_EQ(desktop_wallpaper_path(), row.path);
        EXPECT_EQ(desktop_wallpaper_path(g_root / "schemas"), row.path);
    }
    // Where no colour scheme is installed, the desktop shows "picture-uri".
    set_string(kBackgroundSchema, kPictureUriKey, "/walls/light.png");
    set_string(kBackgroundSchema, kPictureUriDarkKey, "/walls/dark.png");
    EXPECT_EQ(desktop_wallpaper_path(g_root / "no-interface"), fs::path("/walls/light.png"));
    set_string(kInterfaceSchema, kColorSchemeKey, "default");
    set_string(kBackgroundSchema, kPictureUriDarkKey, "");
}

TEST(WallpaperSetting, UriTable) {
    const struct {
        std::string value;
        fs::path path;
    } rows[] = {
        {"", {}},
        {"file:///usr/share/backgrounds/my%20wall.png", "/usr/share/backgrounds/my wall.png"},
        {"file:///tmp/%E1%84%80.jpg", "/tmp/\xE1\x84\x80.jpg"},
        {"/srv/wall.jpg", "/srv/wall.jpg"},
        {"wall.jpg", {}},
        {"https://example.com/wall.jpg", {}},
        {"file://otherhost/wall.jpg", {}},
        {"file://localhost/srv/wall.jpg", "/srv/wall.jpg"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.value);
        set_picture_uri(row.value);
        EXPECT_EQ(desktop_wallpaper_path(), row.path);
    }
}

class WallpaperThumbnailTest : public testing::ScratchFolder {};

TEST_F(WallpaperThumbnailTest, DeviceImageFallsBackToTheWallpaper) {
    const fs::path picture = root() / "desk top.jpg";
    testing::write_picture(picture, 1920, 1200, "jpeg", [](int x, int) {
        return x < 960 ? Rgb{0, 255, 0} : Rgb{255, 255, 0};
    });
    const fs::path profile = root() / "profile";
    fs::create_directories(profile);

    set_picture_uri(file_uri(picture));
    const DeviceThumbnail wallpaper = wallpaper_thumbnail();
    ASSERT_TRUE(is_device_thumbnail(wallpaper));
    EXPECT_EQ(wallpaper, decode_thumbnail(picture));
    EXPECT_EQ(load_device_image(profile), wallpaper);
    EXPECT_EQ(load_device_image(fs::path()), wallpaper);

    // A chosen picture wins over the wallpaper.
    const fs::path chosen = root() / "chosen.png";
    testing::write_picture(chosen, 160, 100, "png", [](int, int) { return Rgb{1, 2, 3}; });
    set_device_image(profile, chosen);
    EXPECT_EQ(load_device_image(profile), decode_thumbnail(chosen));
    EXPECT_EQ(load_device_image(fs::path()), wallpaper);  // no profile: the wallpaper
    clear_device_image(profile);

    // No chosen picture and no wallpaper: no image.
    set_picture_uri("");
    EXPECT_TRUE(wallpaper_thumbnail().empty());
    EXPECT_TRUE(load_device_image(profile).empty());

    // A setting naming a file that does not exist (the desktop's default names
    // a picture of a package that may not be installed) is no wallpaper.
    set_picture_uri(file_uri(root() / "gone.png"));
    EXPECT_TRUE(wallpaper_thumbnail().empty());
    EXPECT_TRUE(load_device_image(profile).empty());

    // A wallpaper that exists but cannot be read still fails.
    const fs::path broken = root() / "broken.png";
    std::ofstream(broken) << "not a picture";
    set_picture_uri(file_uri(broken));
    EXPECT_THROW(load_device_image(profile), std::runtime_error);
    fs::create_directory(root() / "folder.png");
    set_picture_uri(file_uri(root() / "folder.png"));
    EXPECT_THROW(load_device_image(profile), std::runtime_error);
}

}  // namespace
}  // namespace remote::identity
