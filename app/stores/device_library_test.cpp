// test-labels: unit
#include "app/stores/device_library.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/viewer/frame_rate_policy.hpp"
#include "app/testing/test_support.hpp"
#include "remote/identity/identity_test_support.hpp"
#include "remote/identity/profile_file.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using remote::identity::testing::read_all;
using remote::identity::testing::ScratchFolder;

constexpr const char* kPeer = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr const char* kOther = "234567ABCDEFGHIJKLMNOPQRST";

// U+1F600, four bytes in UTF-8, one code point, two UTF-16 code units.
std::string astral(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "\xF0\x9F\x98\x80";
    return text;
}

// The settings a stored settings object must carry itself.
Json required_settings() {
    return Json{{"receiveRequests", true},  {"defaultControl", true}, {"shareWallpaper", true},
                {"startFullscreen", false}, {"autoInput", true},      {"width", 1920}};
}

Json library_document(Json devices, Json settings = required_settings()) {
    return Json{{"version", 1}, {"listView", true}, {"devices", std::move(devices)}, {"settings", std::move(settings)}};
}

Json entry(Json alias = "Desk", Json extra = Json::object()) {
    Json value{{"alias", std::move(alias)}, {"favorite", false}};
    for (auto& [key, item] : extra.items()) value[key] = item;
    return value;
}

Json good_display() {
    return Json{{"preset", 1080}, {"fps", 144}, {"fullscreen", true}, {"smooth", false}, {"upscale", true}};
}

// Runs one change to its end on the event loop; the text of its ordinary
// failure, or "" when it succeeded.
std::string run(Task<void> change) {
    try {
        testing::runTask(std::move(change));
        return "";
    } catch (const std::exception& error) {
        if (!isOrdinary(error)) throw;
        return error.what();
    }
}

// A distinct identity for each number.
std::string identity(unsigned number) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string text(26, 'A');
    for (std::size_t i = 0; i < text.size() && number != 0; ++i, number /= 32)
        text[text.size() - 1 - i] = kAlphabet[number % 32];
    return text;
}

struct FileStamp {
    ino_t inode;
    timespec modified;
};

FileStamp stamp(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {st.st_ino, st.st_mtim};
}

class DeviceLibraryFiles : public ScratchFolder {
protected:
    fs::path file() const { return root() / "device-library.json"; }
    void write(const std::string& text) const {
        remote::identity::testing::write_all(file(), {text.begin(), text.end()});
    }
    void write(const Json& document) const { write(document.dump()); }

    // The load's refusal text, or "" when it loaded.
    std::string load_failure() const {
        try {
            DeviceLibrary::load(root());
            return "";
        } catch (const FormatFailure& failure) {
            return failure.what();
        }
    }
};

struct LoadCase {
    const char* name;
    std::string content;
    std::string_view failure;  // empty: loads
};

TEST_F(DeviceLibraryFiles, LoadChecksEveryRuleAndRefusesTheWholeFile) {
    using namespace library_text;
    const auto doc = [](Json devices, Json settings = required_settings()) {
        return library_document(std::move(devices), std::move(settings)).dump();
    };
    const auto with = [](Json settings, const char* key, Json value) {
        settings[key] = std::move(value);
        return settings;
    };
    const auto without = [](Json settings, const char* key) {
        settings.erase(key);
        return settings;
    };
    const auto one = [&](Json value) { return doc(Json{{kPeer, std::move(value)}}); };

    const std::vector<LoadCase> cases = {
        {"minimal", R"({"version":1,"listView":false,"devices":{}})", ""},
        {"null settings", R"({"version":1,"listView":false,"devices":{},"settings":null})", ""},
        {"not JSON", "{\"version\":1,", kMalformed},
        {"trailing bytes", R"({"version":1,"listView":false,"devices":{}} x)", kMalformed},
        {"top level a list", "[1]", kMalformed},
        {"version 2", R"({"version":2,"listView":false,"devices":{}})", kUnsupported},
        {"version as text", R"({"version":"1","listView":false,"devices":{}})", kUnsupported},
        {"version 1.0", R"({"version":1.0,"listView":false,"devices":{}})", kUnsupported},
        {"list flag missing", R"({"version":1,"devices":{}})", kUnsupported},
        {"devices a list", R"({"version":1,"listView":false,"devices":[]})", kUnsupported},
        {"entry not an object", one(Json::array()), kMalformed},
        {"alias missing", one(Json{{"favorite", true}}), kMalformed},
        {"alias a number", one(entry(7)), kMalformed},
        {"lower-case identity", doc(Json{{"abcdefghijklmnopqrstuvwxyz", entry()}}), kBadAlias},
        {"identity of 25", doc(Json{{"ABCDEFGHIJKLMNOPQRSTUVWXY", entry()}}), kBadAlias},
        {"alias of 64 astral code points", one(entry(astral(64))), ""},
        {"alias of 65 astral code points", one(entry(astral(65))), kBadAlias},
        {"alias with a line break", one(entry("Desk\nTop")), kBadAlias},
        {"alias with U+0085", one(entry("Desk\xC2\x85Top")), kBadAlias},
        {"favorite missing", one(Json{{"alias", ""}}), kBadFavorite},
        {"favorite a text", one(Json{{"alias", ""}, {"favorite", "yes"}}), kBadFavorite},
        {"display null", one(entry("", {{"display", nullptr}})), ""},
        {"display valid", one(entry("", {{"display", good_display()}})), ""},
        {"display a number", one(entry("", {{"display", 5}})), kMalformed},
        {"display of four keys", one(entry("", {{"display", without(good_display(), "upscale")}})), kBadDisplay},
        {"display of six keys", one(entry("", {{"display", with(good_display(), "extra", true)}})), kBadDisplay},
        {"display preset 1000", one(entry("", {{"display", with(good_display(), "preset", 1000)}})), kBadDisplay},
        {"display fps 75", one(entry("", {{"display", with(good_display(), "fps", 75)}})), kBadDisplay},
        {"display smooth a number", one(entry("", {{"display", with(good_display(), "smooth", 1)}})), kBadDisplay},
        {"volume 0", one(entry("", {{"audioVolume", 0}})), ""},
        {"volume 100", one(entry("", {{"audioVolume", 100}})), ""},
        {"volume 101", one(entry("", {{"audioVolume", 101}})), kBadVolume},
        {"volume -1", one(entry("", {{"audioVolume", -1}})), kBadVolume},
        {"volume null", one(entry("", {{"audioVolume", nullptr}})), kBadVolume},
        {"volume 50.0", one(entry("", {{"audioVolume", 50.0}})), kBadVolume},
        {"settings a list", doc(Json::object(), Json::array()), kMalformed},
        {"settings without width", doc(Json::object(), without(required_settings(), "width")), kBadSettings},
        {"settings without receiveRequests", doc(Json::object(), without(required_settings(), "receiveRequests")),
         kBadSettings},
        {"width 1280.0", doc(Json::object(), with(required_settings(), "width", 1280.0)), kBadSettings},
        {"width 1366", doc(Json::object(), with(required_settings(), "width", 1366)), kBadSettings},
        {"fps 90", doc(Json::object(), with(required_settings(), "fps", 90)), kBadSettings},
        {"presentationFps 75", doc(Json::object(), with(required_settings(), "presentationFps", 75)), kBadSettings},
        {"an unknown setting", doc(Json::object(), with(required_settings(), "theme", "dark")), kBadSettings},
        {"a boolean as text", doc(Json::object(), with(required_settings(), "autoInput", "true")), kBadSettings},
        {"endpoint of 1024 code units",
         doc(Json::object(), with(required_settings(), "audioCaptureEndpoint", astral(512))), ""},
        {"endpoint of 1025 code units",
         doc(Json::object(), with(required_settings(), "audioCaptureEndpoint", astral(512) + "x")), kBadSettings},
        {"endpoint with NUL",
         doc(Json::object(), with(required_settings(), "audioPlaybackEndpoint", std::string("a\0b", 3))), kBadSettings},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.content);
        EXPECT_EQ(load_failure(), c.failure);
    }
}

TEST_F(DeviceLibraryFiles, SizeIsCheckedBeforeAnythingIsRead) {
    // Exactly at the bound: a valid document padded with blanks loads.
    std::string at_bound = library_document(Json::object()).dump();
    at_bound.resize(kDeviceLibraryFileLimit, ' ');
    write(at_bound);
    EXPECT_EQ(load_failure(), "");

    // One byte more is refused by its size even though it is not JSON.
    write(std::string(kDeviceLibraryFileLimit + 1, '#'));
    EXPECT_EQ(load_failure(), library_text::kFileTooLarge);
}

TEST_F(DeviceLibraryFiles, MissingFileGivesTheEmptyLibraryBoundToIt) {
    const auto library = DeviceLibrary::load(root());
    ASSERT_TRUE(library->file().has_value());
    EXPECT_EQ(*library->file(), file());
    EXPECT_TRUE(library->devices().empty());
    EXPECT_FALSE(library->listView());
    EXPECT_EQ(library->settings(), defaultSettings());
    EXPECT_FALSE(fs::exists(file()));

    EXPECT_FALSE(DeviceLibrary::memory()->file().has_value());
}

TEST_F(DeviceLibraryFiles, FolderInPlaceOfTheFileIsAFileFailure) {
    fs::create_directory(file());
    try {
        DeviceLibrary::load(root());
        FAIL() << "loaded a folder";
    } catch (const remote::identity::FileError& error) {
        EXPECT_STREQ(error.what(), "Open identity/history file failed (errno 21)");
    }
}

TEST_F(DeviceLibraryFiles, LoadedSettingsFillTheOptionalKeysAndKeepEntries) {
    Json devices{{kPeer, entry("  Desk  ", {{"display", good_display()}, {"audioVolume", 40}, {"note", "kept"}})}};
    write(library_document(devices));
    const auto library = DeviceLibrary::load(root());

    EXPECT_EQ(library->settings().at("presentationFps"), 60);
    EXPECT_EQ(library->settings().at("width"), 1920);
    EXPECT_EQ(library->settings().size(), 19u);
    EXPECT_TRUE(library->listView());
    EXPECT_EQ(library->devices().at(kPeer).at("note"), "kept");
    EXPECT_EQ(library->alias(kPeer), "  Desk  ");
    EXPECT_EQ(library->audioVolume(kPeer), 40);
    EXPECT_EQ(library->audioVolume(kOther), 100);
    EXPECT_EQ(library->alias(kOther), "");
    EXPECT_FALSE(library->favorite(kOther));
}

TEST_F(DeviceLibraryFiles, DisplayComesFromTheSettingsUnlessRemembered) {
    Json settings = required_settings();  // width 1920
    Json devices{{kPeer, entry("", {{"display", good_display()}})}};

    write(library_document(devices, settings));
    const Json from_settings{{"preset", 1080}, {"fps", 30}, {"fullscreen", false}, {"smooth", true}, {"upscale", true}};
    EXPECT_EQ(DeviceLibrary::load(root())->display(kPeer), from_settings);

    settings["rememberDisplay"] = true;
    write(library_document(devices, settings));
    const auto library = DeviceLibrary::load(root());
    EXPECT_EQ(library->display(kPeer), good_display());
    EXPECT_EQ(library->display(kOther), from_settings);
}

TEST_F(DeviceLibraryFiles, ChangesWriteTheWholeFileAndKeepEveryKey) {
    write(library_document(Json{{kPeer, entry("Desk", {{"note", "kept"}, {"favorite", true}})}}));
    const auto library = DeviceLibrary::load(root());

    EXPECT_EQ(run(library->update(kPeer, "\xE3\x80\x80 Study \xC2\xA0")), "");
    EXPECT_EQ(run(library->saveAudioVolume(kOther, 0)), "");
    EXPECT_EQ(run(library->setListView(false)), "");
    Json settings = defaultSettings();
    settings["rememberDisplay"] = true;
    settings["audioPlaybackEndpoint"] = "sink-2";
    EXPECT_EQ(run(library->saveSettings(settings)), "");
    EXPECT_EQ(run(library->saveDisplay(kPeer, good_display())), "");

    const Json expected_devices{
        {kPeer, {{"alias", "Study"}, {"favorite", true}, {"note", "kept"}, {"display", good_display()}}},
        {kOther, {{"alias", ""}, {"favorite", false}, {"audioVolume", 0}}},
    };
    EXPECT_EQ(library->devices(), expected_devices);
    EXPECT_EQ(library->display(kPeer), good_display());

    // The file holds exactly what memory holds, in the file's key order.
    const auto bytes = read_all(file());
    const Json stored = Json::parse(bytes.begin(), bytes.end());
    EXPECT_EQ(stored,
              (Json{{"version", 1}, {"listView", false}, {"devices", expected_devices}, {"settings", settings}}));
    const auto reloaded = DeviceLibrary::load(root());
    EXPECT_EQ(reloaded->devices(), library->devices());
    EXPECT_EQ(reloaded->settings(), settings);
}

TEST_F(DeviceLibraryFiles, RefusedChangesChangeNothing) {
    using namespace library_text;
    write(library_document(Json{{kPeer, entry("Desk", {{"audioVolume", 30}})}}));
    const auto library = DeviceLibrary::load(root());
    const auto before = read_all(file());
    const Json devices_before = library->devices();
    Json bad_settings = defaultSettings();
    bad_settings["fps"] = 45;
    Json bad_display = good_display();
    bad_display["preset"] = 2160;

    struct Case {
        const char* name;
        Task<void> change;
        std::string_view failure;
    };
    Case cases[] = {
        {"alias of 65", library->update(kPeer, astral(65)), kBadAlias},
        {"alias of 64 and blanks", library->update(kOther, "  " + astral(64) + "  "), ""},
        {"line break inside", library->update(kPeer, "Desk\nTop"), kBadAlias},
        {"U+0085 inside", library->update(kPeer, "Desk\xC2\x85Top"), kBadAlias},
        {"malformed identity", library->update("ABC", "Desk"), kBadAlias},
        {"volume 101", library->saveAudioVolume(kPeer, 101), kBadVolume},
        {"volume -1", library->saveAudioVolume(kPeer, -1), kBadVolume},
        {"volume of a malformed identity", library->saveAudioVolume("abcdefghijklmnopqrstuvwxyz", 5), kBadAlias},
        {"display preset 2160", library->saveDisplay(kPeer, bad_display), kBadDisplay},
        {"settings fps 45", library->saveSettings(bad_settings), kBadSettings},
        {"settings without a key", library->saveSettings(Json{{"width", 1280}}), kBadSettings},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(std::move(c.change)), c.failure);
    }
    // Only the one valid change reached memory and the file.
    EXPECT_EQ(library->devices().size(), 2u);
    EXPECT_EQ(library->devices().at(kPeer), devices_before.at(kPeer));
    EXPECT_EQ(library->alias(kOther), astral(64));
    EXPECT_NE(read_all(file()), before);
}

TEST_F(DeviceLibraryFiles, DisplayIsNotRememberedWhileTheSettingIsOff) {
    const auto library = DeviceLibrary::load(root());
    EXPECT_EQ(run(library->saveDisplay(kPeer, good_display())), "");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_TRUE(library->devices().empty());
    // Still checked while off.
    EXPECT_EQ(run(library->saveDisplay(kPeer, Json{{"preset", 720}})), library_text::kBadDisplay);
}

TEST_F(DeviceLibraryFiles, RetainOfEveryStoredDeviceLeavesTheFileUntouched) {
    write(library_document(Json{{kPeer, entry()}, {kOther, entry()}}));
    // An old modification time: any rewrite would change it.
    const timespec old_times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), old_times, 0), 0);
    const FileStamp before = stamp(file());
    const auto library = DeviceLibrary::load(root());

    EXPECT_EQ(run(library->retain({kPeer, kOther, identity(9)})), "");
    const FileStamp after = stamp(file());
    EXPECT_EQ(after.inode, before.inode);
    EXPECT_EQ(after.modified.tv_sec, before.modified.tv_sec);
    EXPECT_EQ(after.modified.tv_nsec, before.modified.tv_nsec);

    EXPECT_EQ(run(library->retain({kOther})), "");
    EXPECT_EQ(DeviceLibrary::load(root())->devices(), (Json{{kOther, entry()}}));
}

TEST_F(DeviceLibraryFiles, FailedWriteLeavesMemoryUnchanged) {
    const auto library = DeviceLibrary::load(root());
    fs::create_directory(file());
    EXPECT_NE(run(library->update(kPeer, "Desk", true)), "");
    EXPECT_TRUE(library->devices().empty());
    EXPECT_EQ(library->alias(kPeer), "");
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(DeviceLibraryFiles, ChangeBeyondTheFileBoundIsRefused) {
    // Devices with the longest aliases until one more would pass the bound.
    Json devices = Json::object();
    unsigned count = 0;
    while (library_document(devices).dump().size() < kDeviceLibraryFileLimit - 200)
        devices[identity(++count)] = entry(astral(64));
    write(library_document(devices));
    const auto library = DeviceLibrary::load(root());
    const auto before = read_all(file());

    EXPECT_EQ(run(library->update(identity(++count), astral(64))), library_text::kFileTooLarge);
    EXPECT_EQ(library->devices(), devices);
    EXPECT_EQ(read_all(file()), before);
    EXPECT_EQ(DeviceLibrary::load(root())->devices(), devices);
}

// A change as the session controller runs it: the change, then a wait.
Task<void> change_then_wait(DeviceLibrary& library, std::string identity, std::string alias) {
    co_await library.update(std::move(identity), std::move(alias));
    co_await yieldToEventLoop();
}

TEST_F(DeviceLibraryFiles, ChangesStartedTogetherBothLand) {
    const auto library = DeviceLibrary::load(root());
    TaskScope scope;
    scope.start(change_then_wait(*library, kPeer, "One"));
    scope.start(change_then_wait(*library, kOther, "Two"));
    ASSERT_TRUE(testing::run_until([&] { return scope.running() == 0; }));

    EXPECT_EQ(library->alias(kPeer), "One");
    EXPECT_EQ(library->alias(kOther), "Two");
    EXPECT_EQ(DeviceLibrary::load(root())->devices(), library->devices());
}

TEST(SourceRateForTarget, LargestRateWithinBothLimits) {
    struct Case {
        int presentation, source, expected;
    };
    const Case cases[] = {
        {144, 60, 60}, {90, 144, 90}, {20, 144, 30}, {144, 144, 144}, {120, 119, 90}, {60, 20, 30}, {145, 1000, 144},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sourceRateForTarget(c.presentation, c.source), c.expected) << c.presentation << " " << c.source;
    }
}

TEST(DeviceLibrarySettings, RunnerGetsThirtyTwoBitIntegers) {
    Json settings = defaultSettings();
    settings["width"] = 2560;
    settings["presentationFps"] = 144;
    const toolkit::EncodableMap arguments = settingsArguments(settings);
    EXPECT_EQ(arguments.size(), 19u);
    for (const char* key : {"width", "fps", "presentationFps"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(arguments.at(key).kind(), toolkit::ValueKind::int32);
    }
    EXPECT_EQ(arguments.at("width"), toolkit::EncodableValue(2560));
    EXPECT_EQ(arguments.at("presentationFps"), toolkit::EncodableValue(144));
    EXPECT_EQ(arguments.at("receiveRequests"), toolkit::EncodableValue(true));
    EXPECT_EQ(arguments.at("audioCaptureEndpoint"), toolkit::EncodableValue(""));
}

}  // namespace
}  // namespace app
