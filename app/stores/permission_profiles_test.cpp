// test-labels: unit
#include "app/stores/permission_profiles.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/testing/test_support.hpp"
#include "remote/identity/identity_test_support.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using remote::identity::testing::read_all;
using remote::identity::testing::ScratchFolder;

std::string custom_id(char digit) { return "custom-" + std::string(32, digit); }

Json custom_profile(std::string id, Json name = "Mine", Json permissions = Json::array({"view"})) {
    return Json{{"id", std::move(id)}, {"name", std::move(name)}, {"permissions", std::move(permissions)}};
}

Json profiles_document(Json custom, Json default_id = "basic") {
    return Json{{"version", 1}, {"defaultId", std::move(default_id)}, {"custom", std::move(custom)}};
}

// "가" repeated: one code point each.
std::string hangul(std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += "가";
    return text;
}

// The outcome of one change run to its end on the event loop: the failure's
// text and whether it was a state failure.
struct Outcome {
    std::string failure;
    bool state = false;
};

template <class T>
Outcome run(Task<T> change) {
    try {
        testing::runTask(std::move(change));
        return {};
    } catch (const std::exception& error) {
        if (!isOrdinary(error)) throw;
        return {error.what(), dynamic_cast<const StateFailure*>(&error) != nullptr};
    }
}

PermissionProfile created(PermissionProfiles& store, std::string name) {
    return testing::runTask(store.create(std::move(name)));
}

Json stored(const fs::path& file) {
    const auto bytes = read_all(file);
    return Json::parse(bytes.begin(), bytes.end());
}

class PermissionProfileFiles : public ScratchFolder {
protected:
    fs::path file() const { return root() / "permission-profiles.json"; }
    void write(const std::string& text) const {
        remote::identity::testing::write_all(file(), {text.begin(), text.end()});
    }

    std::string load_failure() const {
        try {
            PermissionProfiles::load(root());
            return "";
        } catch (const FormatFailure& failure) {
            return failure.what();
        }
    }
};

TEST(PermissionProfilesModel, BuiltInsLeadInTheirOrder) {
    const auto store = PermissionProfiles::memory();
    std::vector<std::string> ids;
    for (const PermissionProfile& profile : store->all()) ids.push_back(profile.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"basic", "view", "full"}));
    EXPECT_EQ(store->defaultId(), "basic");
    for (const PermissionProfile& profile : store->all()) EXPECT_TRUE(profile.builtIn);
}

TEST(PermissionProfilesModel, NativeFormCarriesTheSystemBits) {
    struct Case {
        const char* id;
        std::int32_t system;
        bool control, clipboard;
    };
    const Case cases[] = {{"full", 251, true, true}, {"basic", 35, true, true}, {"view", 0, false, false}};
    const auto store = PermissionProfiles::memory();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        const toolkit::EncodableMap native = store->get(c.id).toNative();
        EXPECT_EQ(native.at("systemPermissions").kind(), toolkit::ValueKind::int32);
        EXPECT_EQ(native.at("systemPermissions"), toolkit::EncodableValue(c.system));
        EXPECT_EQ(native.at("allowControl"), toolkit::EncodableValue(c.control));
        EXPECT_EQ(native.at("allowClipboard"), toolkit::EncodableValue(c.clipboard));
        EXPECT_EQ(native.at("id"), toolkit::EncodableValue(c.id));
        EXPECT_EQ(native.size(), 5u);
    }

    const toolkit::EncodableMap configuration = store->nativeConfiguration();
    EXPECT_EQ(configuration.at("defaultId"), toolkit::EncodableValue("basic"));
    const auto& profiles = configuration.at("profiles").get<toolkit::EncodableList>();
    ASSERT_EQ(profiles.size(), 3u);
    EXPECT_EQ(profiles[2].get<toolkit::EncodableMap>().at("name"), toolkit::EncodableValue("전체 액세스"));
}

TEST(PermissionProfilesModel, PermissionTable) {
    EXPECT_EQ(permissionFromName("elevatedWindows"), RemotePermission::elevatedWindows);
    EXPECT_EQ(permissionFromName("View"), std::nullopt);
    EXPECT_EQ(permissionLabel(RemotePermission::changeSettings), "시스템 설정 요청");
    EXPECT_TRUE(permissionAvailable(RemotePermission::sessionWindow));
    EXPECT_FALSE(permissionAvailable(RemotePermission::restart));
    EXPECT_EQ(PermissionProfiles::builtIns().front().permissions.size(), 14u);
}

struct LoadCase {
    const char* name;
    Json document;
    std::string_view failure;
};

TEST_F(PermissionProfileFiles, LoadChecksEveryRuleAndRefusesTheWholeFile) {
    using namespace profile_text;
    const auto one = [](Json profile, Json default_id = "basic") {
        return profiles_document(Json::array({std::move(profile)}), std::move(default_id));
    };
    Json fifty = Json::array();
    for (int i = 0; i < 51; ++i) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032x", i);
        fifty.push_back(custom_profile("custom-" + std::string(hex)));
    }
    Json fifty_one = fifty;
    fifty.erase(fifty.size() - 1);

    const std::vector<LoadCase> cases = {
        {"empty", profiles_document(Json::array()), ""},
        {"fifty", profiles_document(fifty), ""},
        {"fifty-one", profiles_document(fifty_one), kUnsupportedFile},
        {"top level a list", Json::array(), kUnsupportedFile},
        {"version 2", Json{{"version", 2}, {"defaultId", "basic"}, {"custom", Json::array()}}, kUnsupportedFile},
        {"no defaultId", Json{{"version", 1}, {"custom", Json::array()}}, kUnsupportedFile},
        {"custom an object", Json{{"version", 1}, {"defaultId", "basic"}, {"custom", Json::object()}},
         kUnsupportedFile},
        {"item a text", profiles_document(Json::array({"x"})), kBadCustomProfile},
        {"id upper-case hex", one(custom_profile("custom-" + std::string(32, 'A'))), kBadCustomProfile},
        {"id of 31 digits", one(custom_profile("custom-" + std::string(31, 'a'))), kBadCustomProfile},
        {"id built-in", one(custom_profile("basic")), kBadCustomProfile},
        {"id repeated",
         profiles_document(Json::array({custom_profile(custom_id('a')), custom_profile(custom_id('a'))})),
         kBadCustomProfile},
        {"name a number", one(custom_profile(custom_id('a'), 5)), kBadCustomProfile},
        {"permissions a text", one(custom_profile(custom_id('a'), "Mine", "view")), kBadCustomProfile},
        {"permission in other case", one(custom_profile(custom_id('a'), "Mine", Json::array({"view", "Audio"}))),
         kBadPermission},
        {"unknown permission", one(custom_profile(custom_id('a'), "Mine", Json::array({"view", "teleport"}))),
         kBadPermission},
        {"permission repeated", one(custom_profile(custom_id('a'), "Mine", Json::array({"view", "audio", "view"}))),
         kBadPermission},
        {"permission a number", one(custom_profile(custom_id('a'), "Mine", Json::array({"view", 2}))), kBadPermission},
        {"without view", one(custom_profile(custom_id('a'), "Mine", Json::array({"audio"}))), kViewRequired},
        {"name blank", one(custom_profile(custom_id('a'), "   ")), kBadName},
        {"name of 48 with blanks", one(custom_profile(custom_id('a'), "  " + hangul(48) + "\xE3\x80\x80")), ""},
        {"name of 49", one(custom_profile(custom_id('a'), hangul(49))), kBadName},
        {"name with a tab inside", one(custom_profile(custom_id('a'), "a\tb")), kBadName},
        {"default custom", one(custom_profile(custom_id('a')), custom_id('a')), ""},
        {"default unknown", one(custom_profile(custom_id('a')), custom_id('b')), kUnknownProfile},
        {"default a number", profiles_document(Json::array(), 1), kUnsupportedFile},
    };
    for (const LoadCase& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.document.dump());
        EXPECT_EQ(load_failure(), c.failure);
    }

    write("{\"version\":1");
    EXPECT_EQ(load_failure(), kUnsupportedFile);
    write(std::string(kPermissionProfilesFileLimit + 1, ' '));
    EXPECT_EQ(load_failure(), kFileTooLarge);
}

TEST_F(PermissionProfileFiles, LoadedProfilesKeepOrderAndTrimmedNames) {
    write(profiles_document(Json::array({custom_profile(custom_id('b'), " Second ", Json::array({"clipboard", "view"})),
                                         custom_profile(custom_id('a'), "First")}),
                            custom_id('a'))
              .dump());
    const auto store = PermissionProfiles::load(root());
    ASSERT_EQ(store->custom().size(), 2u);
    EXPECT_EQ(store->custom()[0].name, "Second");
    EXPECT_EQ(store->custom()[0].permissions.items(),
              (std::vector<RemotePermission>{RemotePermission::clipboard, RemotePermission::view}));
    EXPECT_FALSE(store->custom()[0].builtIn);
    EXPECT_EQ(store->defaultId(), custom_id('a'));
    EXPECT_EQ(store->all().size(), 5u);
    EXPECT_EQ(store->get(custom_id('b')).toJson(),
              custom_profile(custom_id('b'), "Second", Json::array({"clipboard", "view"})));
    EXPECT_THROW(store->get("nothing"), FormatFailure);
}

TEST_F(PermissionProfileFiles, CreateNamesAndStoresNewProfiles) {
    const auto store = PermissionProfiles::load(root());
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) names.push_back(created(*store, "  ").name);
    EXPECT_EQ(names, (std::vector<std::string>{"새 프로필", "새 프로필 1", "새 프로필 2"}));

    // A given name may repeat another's; the trimmed 48 code points stand.
    const PermissionProfile same = created(*store, "\t" + hangul(48) + "\xE3\x80\x80");
    EXPECT_EQ(same.name, hangul(48));
    EXPECT_EQ(created(*store, "기본").name, "기본");
    EXPECT_EQ(run(store->create(hangul(49))).failure, profile_text::kBadName);
    EXPECT_EQ(run(store->create("a\nb")).failure, profile_text::kBadName);

    ASSERT_EQ(store->custom().size(), 5u);
    for (const PermissionProfile& profile : store->custom()) {
        EXPECT_TRUE(std::regex_match(profile.id, std::regex("custom-[0-9a-f]{32}"))) << profile.id;
        EXPECT_EQ(profile.permissions, PermissionProfiles::builtIns().front().permissions);
    }
    EXPECT_NE(store->custom()[0].id, store->custom()[1].id);
    EXPECT_EQ(stored(file()).at("custom").size(), 5u);
    EXPECT_EQ(PermissionProfiles::load(root())->custom(), store->custom());
}

TEST_F(PermissionProfileFiles, FiftyProfilesRefuseTheFiftyFirst) {
    Json fifty = Json::array();
    for (int i = 0; i < 50; ++i) {
        char hex[33];
        std::snprintf(hex, sizeof hex, "%032x", i);
        fifty.push_back(custom_profile("custom-" + std::string(hex)));
    }
    write(profiles_document(fifty).dump());
    const auto store = PermissionProfiles::load(root());
    const auto before = read_all(file());

    const Outcome outcome = run(store->create("One more"));
    EXPECT_EQ(outcome.failure, profile_text::kTooMany);
    EXPECT_TRUE(outcome.state);
    EXPECT_EQ(store->custom().size(), 50u);
    EXPECT_EQ(read_all(file()), before);
}

TEST_F(PermissionProfileFiles, UpdateDeleteAndDefault) {
    using namespace profile_text;
    const auto store = PermissionProfiles::load(root());
    const std::string first = created(*store, "First").id;
    const std::string second = created(*store, "Second").id;
    const PermissionSet view_and_control{RemotePermission::view, RemotePermission::control};

    struct Case {
        const char* name;
        Task<void> change;
        std::string_view failure;
        bool state;
    };
    Case cases[] = {
        {"built-in update", store->update("full", "Mine", view_and_control), kBuiltInUnchangeable, true},
        {"built-in delete", store->remove("view"), kBuiltInUndeletable, true},
        {"unknown update", store->update("custom-x", "Mine", view_and_control), kUnknownProfile, false},
        {"unknown default", store->selectDefault("custom-x"), kUnknownProfile, false},
        {"without view", store->update(first, "Mine", PermissionSet{RemotePermission::control}), kViewRequired, false},
        {"name of 49 with blanks", store->update(first, " " + hangul(49) + " ", view_and_control), kBadName, false},
        {"update", store->update(first, " Renamed ", view_and_control), "", false},
        {"default second", store->selectDefault(second), "", false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome outcome = run(std::move(c.change));
        EXPECT_EQ(outcome.failure, c.failure);
        EXPECT_EQ(outcome.state, c.state);
    }
    EXPECT_EQ(store->get(first).name, "Renamed");
    EXPECT_EQ(store->get(first).permissions, view_and_control);
    EXPECT_EQ(store->custom().front().id, first);
    EXPECT_EQ(stored(file()).at("defaultId"), second);

    // Deleting the default: one change removes it and makes "basic" the default.
    EXPECT_EQ(run(store->remove(second)).failure, "");
    EXPECT_EQ(store->defaultId(), "basic");
    EXPECT_EQ(stored(file()), profiles_document(Json::array({store->get(first).toJson()}), "basic"));
}

TEST_F(PermissionProfileFiles, FailedWriteLeavesTheStoreAsItWas) {
    const auto store = PermissionProfiles::load(root());
    fs::create_directory(file());
    EXPECT_NE(run(store->create("Mine")).failure, "");
    EXPECT_TRUE(store->custom().empty());
    EXPECT_EQ(store->all().size(), 3u);
}

// Two edits as the session controller runs them: the change, then a wait for
// the runner's answer.
Task<void> edit_then_wait(PermissionProfiles& store, std::string id, std::string name) {
    PermissionSet permissions;
    permissions.insert(RemotePermission::view);
    co_await store.update(std::move(id), std::move(name), std::move(permissions));
    co_await yieldToEventLoop();
}

TEST_F(PermissionProfileFiles, EditsStartedTogetherBothLand) {
    const auto store = PermissionProfiles::load(root());
    const std::string first = created(*store, "First").id;
    const std::string second = created(*store, "Second").id;

    TaskScope scope;
    scope.start(edit_then_wait(*store, first, "One"));
    scope.start(edit_then_wait(*store, second, "Two"));
    ASSERT_TRUE(testing::run_until([&] { return scope.running() == 0; }));

    EXPECT_EQ(store->get(first).name, "One");
    EXPECT_EQ(store->get(second).name, "Two");
    const auto reloaded = PermissionProfiles::load(root());
    EXPECT_EQ(reloaded->custom(), store->custom());
}

TEST(PermissionProfilesMemory, ChangesStayInMemory) {
    const auto store = PermissionProfiles::memory();
    const PermissionProfile profile = created(*store, "");
    EXPECT_EQ(run(store->selectDefault(profile.id)).failure, "");
    EXPECT_EQ(store->defaultId(), profile.id);
    EXPECT_FALSE(store->file().has_value());
    const toolkit::EncodableMap configuration = store->nativeConfiguration();
    EXPECT_EQ(configuration.at("defaultId"), toolkit::EncodableValue(profile.id));
    const auto& profiles = configuration.at("profiles").get<toolkit::EncodableList>();
    ASSERT_EQ(profiles.size(), 4u);
    EXPECT_EQ(profiles[3].get<toolkit::EncodableMap>().at("systemPermissions"), toolkit::EncodableValue(35));
}

}  // namespace
}  // namespace app
