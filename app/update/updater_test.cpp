// test-labels: e2e
// The updater against zerav-test-server started by the test with a published
// release signed by its release key; the runner side of "zerav.desktop"
// verifies releases and installers with the runner's own release check and
// that key. Time bounds run on a fake clock.

#include "app/update/updater.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/core/channel_client.hpp"
#include "app/core/version.hpp"
#include "app/testing/fake_runner.hpp"
#include "app/testing/server_control.hpp"
#include "app/testing/test_support.hpp"
#include "app/update/update_controller.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/p256.hpp"
#include "runner/release_info.hpp"
#include "testing/test_programs.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

using test_support::TestServerProcess;
using testing::FakeClock;
using testing::run_until;
using testing::runTask;

constexpr char kPackageName[] = "zerav-1.2.3-45.run";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string base64url(const std::string& bytes) { return remote::base64_encode(bytes, true, false); }

template <class T>
std::string failureOf(Task<T> step) {
    try {
        runTask(std::move(step));
    } catch (const std::exception& failure) {
        return failure.what();
    }
    return "";
}

class AppUpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        profile_ = folder_ / "profile";
        std::filesystem::create_directories(profile_);
        for (int i = 0; i < 70000; ++i) package_ += static_cast<char>((i * 131) % 251);
        server_ = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, std::vector<std::string>{"--control"});
        const std::string keyHex = server_->release_key();
        for (std::size_t i = 0; i < key_.size(); ++i)
            key_[i] = static_cast<std::uint8_t>(std::stoi(keyHex.substr(2 * i, 2), nullptr, 16));
        runner_.handle("zerav.desktop", "version", [this](const auto&, toolkit::MethodResult result) {
            result.success(
                toolkit::EncodableValue(toolkit::EncodableMap{{"version", toolkit::EncodableValue("0.3.8+30")},
                                                              {"build", toolkit::EncodableValue(installedBuild_)}}));
        });
        runner_.handle("zerav.desktop", "verifyRelease", [this](const auto& arguments, toolkit::MethodResult result) {
            ++verified_;
            try {
                runner::ReleaseInfo::from_map(arguments).verify(installedBuild_, key_);
                result.success();
            } catch (const std::exception& error) {
                result.error("desktop", std::string(error.what()));
            }
        });
        runner_.handle("zerav.desktop", "installUpdate", [this](const auto& arguments, toolkit::MethodResult result) {
            try {
                const auto release = runner::ReleaseInfo::from_map(arguments);
                release.verify(installedBuild_, key_);
                const auto& map = arguments.template get<toolkit::EncodableMap>();
                installed_ = map;
                const int fd = ::open(map.at("path").template get<std::string>().c_str(), O_RDONLY | O_CLOEXEC);
                if (fd < 0) throw std::runtime_error("installer missing");
                release.verify_installer(fd);
                ::close(fd);
                result.success();
            } catch (const std::exception& error) {
                result.error("desktop", std::string(error.what()));
            }
        });
    }
    void TearDown() override {
        controller_.reset();
        updater_.reset();
    }

    void publish(const std::string& version, std::int64_t build) {
        control("release", {{"version", version}, {"build", build}, {"package", base64url(package_)}});
    }

    AppUpdater& updater() {
        AppUpdater::Invoke invoke = [this](std::string method, toolkit::EncodableMap arguments) {
            return desktop_.invoke(std::move(method), toolkit::EncodableValue(std::move(arguments)));
        };
        updater_ = std::make_unique<AppUpdater>(profile_, std::move(invoke), clock_,
                                                AppUpdater::Settings{server_->server(), {}});
        return *updater_;
    }

    nlohmann::json call(const std::string& method, const std::string& path) {
        return testing::serverCall(server_->server(), method, path);
    }
    void control(const std::string& endpoint, const nlohmann::json& body) {
        testing::serverControl(server_->server(), endpoint, body);
    }
    std::vector<std::string> updateFiles() {
        std::vector<std::string> names;
        if (std::filesystem::is_directory(profile_ / "updates"))
            for (const auto& entry : std::filesystem::directory_iterator(profile_ / "updates"))
                names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    test_support::TempFolder temp_{"app-updater-test"};
    std::filesystem::path folder_ = temp_.path();
    std::filesystem::path profile_;
    std::string package_;
    remote::identity::PublicKey key_{};
    std::int64_t installedBuild_ = 30;
    int verified_ = 0;
    std::optional<toolkit::EncodableMap> installed_;
    FakeClock clock_;
    bool application_ = (testing::application(), true);
    testing::FakeRunner runner_;
    ChannelClient desktop_{runner_.appMessenger(), "zerav.desktop"};
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<AppUpdater> updater_;
    std::unique_ptr<UpdateController> controller_;
};

TEST_F(AppUpdaterTest, NothingPublishedGivesNone) {
    AppUpdater& made = updater();
    EXPECT_EQ(runTask(made.check(false)), std::nullopt);
    EXPECT_EQ(made.latest(), std::nullopt);
    EXPECT_EQ(made.installedVersion(), "0.3.8+30");
    EXPECT_EQ(made.installedBuild(), 30);
    EXPECT_EQ(verified_, 0);
}

TEST_F(AppUpdaterTest, MetadataAnswersAtTheEdges) {
    publish("1.2.3", 45);
    const nlohmann::ordered_json metadata = call("GET", "/api/updates/linux-amd64/stable");
    nlohmann::ordered_json renamed = metadata;
    renamed["version"] = "1.2.4";
    renamed["filename"] = "zerav-1.2.4-45.run";
    nlohmann::ordered_json windows = metadata;
    windows["platform"] = "windows-x64";
    nlohmann::ordered_json exe = metadata;
    exe["filename"] = "zerav-1.2.3-45.exe";
    std::string large = R"({"pad":")";
    large.append(8193 - large.size() - 2, 'x');
    large += "\"}";
    struct Row {
        const char* name;
        std::string body;
        int status;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"8193 bytes", large, 200, "업데이트 정보가 너무 큽니다."},
        {"a changed file name and version", renamed.dump(), 200, "Release signature verification failed"},
        {"another platform", windows.dump(), 200, "올바르지 않은 업데이트 정보입니다."},
        {"another installer suffix", exe.dump(), 200, "올바르지 않은 업데이트 정보입니다."},
        {"not an object", "[]", 200, "올바르지 않은 업데이트 정보입니다."},
        {"500", "{}", 500, "업데이트 확인 실패 (500)"},
        {"302", "{}", 302, "업데이트 확인 실패 (302)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        control("fault", {{"path", "/api/updates/linux-amd64/stable"}, {"status", row.status}, {"body", row.body}});
        EXPECT_EQ(failureOf(updater().check(true)), row.failure);
    }
}

TEST_F(AppUpdaterTest, ANewerSignedReleaseIsOfferedAndAnEqualBuildOnlyKept) {
    publish("1.2.3", 45);
    AppUpdater& made = updater();
    const auto offered = runTask(made.check(false));
    ASSERT_TRUE(offered.has_value());
    EXPECT_EQ(offered->version(), "1.2.3");
    EXPECT_EQ(offered->build(), 45);
    EXPECT_EQ(offered->size(), static_cast<std::int64_t>(package_.size()));
    EXPECT_EQ(offered->filename(), kPackageName);
    EXPECT_EQ(made.latest(), offered);
    EXPECT_EQ(verified_, 1);
    EXPECT_EQ(offered->sha256(), remote::hex_lower(remote::identity::sha256(std::span(
                                     reinterpret_cast<const std::uint8_t*>(package_.data()), package_.size()))));
    EXPECT_EQ(offered->toMap().size(), 6u);

    installedBuild_ = 45;
    EXPECT_EQ(runTask(updater().check(false)), std::nullopt);
    // The server signs each answer anew: the same release with another signature.
    ASSERT_TRUE(updater_->latest().has_value());
    EXPECT_EQ(updater_->latest()->filename(), offered->filename());
    EXPECT_EQ(updater_->latest()->sha256(), offered->sha256());
    EXPECT_EQ(verified_, 1);
}

TEST_F(AppUpdaterTest, ASkipIsHonouredByAutomaticChecksOnly) {
    publish("1.2.3", 45);
    AppUpdater& made = updater();
    const auto offered = runTask(made.check(false));
    ASSERT_TRUE(offered.has_value());
    runTask(made.skip(*offered));
    EXPECT_EQ(nlohmann::json::parse(readFile(profile_ / "update-preferences.json")),
              nlohmann::json({{"skipBuild", 45}}));
    EXPECT_EQ(runTask(made.check(false)), std::nullopt);
    const auto manual = runTask(made.check(true));
    ASSERT_TRUE(manual.has_value());
    EXPECT_EQ(manual->build(), 45);

    struct Row {
        const char* name;
        std::string text;
    };
    const std::vector<Row> refused = {
        {"1025 bytes", R"({"skipBuild":45})" + std::string(1025 - 16, ' ')},
        {"an array", "[45]"},
        {"a text skipBuild", R"({"skipBuild":"45"})"},
        {"a fraction", R"({"skipBuild":45.0})"},
        {"no skipBuild", "{}"},
    };
    for (const Row& row : refused) {
        SCOPED_TRACE(row.name);
        std::ofstream(profile_ / "update-preferences.json", std::ios::trunc) << row.text;
        EXPECT_EQ(failureOf(made.check(false)), "잘못된 업데이트 설정입니다.");
        EXPECT_TRUE(runTask(made.check(true)).has_value());
    }
}

TEST_F(AppUpdaterTest, AnInstallHandsTheVerifiedInstallerToTheRunner) {
    publish("1.2.3", 45);
    AppUpdater& made = updater();
    const auto offered = runTask(made.check(false));
    ASSERT_TRUE(offered.has_value());
    std::vector<double> progress;
    runTask(made.install(
        *offered, [] { return true; }, [&](double value) { progress.push_back(value); }));
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), 1.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
    EXPECT_EQ(updateFiles(), std::vector<std::string>{kPackageName});
    EXPECT_EQ(readFile(profile_ / "updates" / kPackageName), package_);
    ASSERT_TRUE(installed_.has_value());
    const std::string path = installed_->at("path").get<std::string>();
    EXPECT_EQ(path, std::filesystem::absolute(profile_ / "updates" / kPackageName).string());
    EXPECT_TRUE(std::filesystem::path(path).is_absolute());
    EXPECT_EQ(installed_->at("profile").get<std::string>(), std::filesystem::absolute(profile_).string());
    EXPECT_EQ((std::filesystem::status(profile_ / "updates").permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_all);
    EXPECT_FALSE(made.installing());
}

// Only this user may put an installer where the runner takes it from.
TEST_F(AppUpdaterTest, TheUpdatesFolderIsThisUsersOwnAndClosedToOthers) {
    publish("1.2.3", 45);
    AppUpdater& made = updater();
    const auto offered = runTask(made.check(false));
    ASSERT_TRUE(offered.has_value());
    const std::filesystem::path updates = profile_ / "updates";
    const std::filesystem::path part = updates / (std::string(kPackageName) + ".part");
    constexpr uid_t kNobody = 65534;
    const bool root = ::geteuid() == 0;
    struct Row {
        const char* name;
        mode_t mode;
        bool otherOwner;  // the folder, else an old partial file, belongs to another user
        bool installs;
    };
    const std::vector<Row> rows = {
        {"a folder others may enter, with another user's partial file", 0777, false, true},
        {"a folder of another user", 0700, true, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!root) continue;  // another owner is made with chown
        installed_.reset();
        std::filesystem::remove_all(updates);
        std::filesystem::create_directories(updates);
        ::chmod(updates.c_str(), row.mode);
        std::ofstream(part) << "old";
        ASSERT_EQ(::chown(row.otherOwner ? updates.c_str() : part.c_str(), kNobody, kNobody), 0);
        const std::string failure = failureOf(made.install(
            *offered, [] { return true; }, [](double) {}));
        EXPECT_EQ(installed_.has_value(), row.installs) << failure;
        struct stat folder {};
        ASSERT_EQ(::stat(updates.c_str(), &folder), 0);
        if (!row.installs) {
            EXPECT_EQ(folder.st_uid, kNobody);
            continue;
        }
        EXPECT_EQ(folder.st_mode & 07777, 0700u);
        struct stat installer {};
        ASSERT_EQ(::stat((updates / kPackageName).c_str(), &installer), 0);
        EXPECT_EQ(installer.st_uid, ::geteuid());
        EXPECT_EQ(readFile(updates / kPackageName), package_);
    }
    std::filesystem::remove_all(updates);
}

TEST_F(AppUpdaterTest, AFailedDownloadLeavesNoPartialFile) {
    publish("1.2.3", 45);
    AppUpdater& made = updater();
    const auto offered = runTask(made.check(false));
    ASSERT_TRUE(offered.has_value());
    const std::string packagePath = std::string("/api/updates/packages/") + kPackageName;
    struct Row {
        const char* name;
        nlohmann::json fault;
        bool blockAfterDownload;
        std::string failure;
    };
    const std::vector<Row> rows = {
        {"one byte too many",
         {{"status", 200}, {"bodyBase64", base64url(package_ + "x")}},
         false,
         "설치파일 크기가 일치하지 않습니다."},
        {"an early end",
         {{"status", 200}, {"bodyBase64", base64url(package_.substr(0, package_.size() - 1))}},
         false,
         "설치파일 다운로드가 완료되지 않았습니다."},
        {"404", {{"status", 404}, {"body", R"({"detail":"gone"})"}}, false, "설치파일 다운로드 실패 (404)"},
        {"a session started during the download", nlohmann::json::object(), true,
         "원격 연결을 종료한 뒤 업데이트를 설치하세요."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (!row.fault.empty()) {
            nlohmann::json fault = row.fault;
            fault["path"] = packagePath;
            control("fault", fault);
        }
        int asked = 0;
        const bool block = row.blockAfterDownload;
        const auto canInstall = [&asked, block] { return ++asked == 1 || !block; };
        EXPECT_EQ(failureOf(made.install(*offered, canInstall, [](double) {})), row.failure);
        EXPECT_EQ(updateFiles(), std::vector<std::string>{});
        EXPECT_FALSE(installed_.has_value());
        EXPECT_FALSE(made.installing());
    }
    // Blocked before anything is fetched.
    EXPECT_EQ(failureOf(made.install(
                  *offered, [] { return false; }, [](double) {})),
              "원격 연결을 종료한 뒤 업데이트를 설치하세요.");
}

TEST_F(AppUpdaterTest, TheFirstCheckRemovesInstallersOfInstalledBuilds) {
    const auto updates = profile_ / "updates";
    std::filesystem::create_directories(updates);
    const auto touch = [&](const std::string& name) { std::ofstream(updates / name) << "x"; };
    touch("zerav-0.3.7-29.run");
    touch("zerav-0.3.8-30.run");
    touch("zerav-0.3.9-31.run");
    touch("zerav-0.3.7-29.run.part");
    touch("zerav-0.3.7-29.exe");
    touch("notes.txt");
    std::ofstream(folder_ / "kept") << "x";
    std::filesystem::create_symlink(folder_ / "kept", updates / "zerav-0.3.1-5.run");
    std::filesystem::create_directories(updates / "zerav-0.3.2-6.run");
    AppUpdater& made = updater();
    EXPECT_EQ(runTask(made.check(false)), std::nullopt);
    EXPECT_EQ(updateFiles(),
              (std::vector<std::string>{"notes.txt", "zerav-0.3.1-5.run", "zerav-0.3.2-6.run", "zerav-0.3.7-29.exe",
                                        "zerav-0.3.7-29.run.part", "zerav-0.3.9-31.run"}));
    EXPECT_TRUE(std::filesystem::exists(folder_ / "kept"));
    EXPECT_EQ(made.cleanupWarning(), std::nullopt);
    // Once per updater.
    touch("zerav-0.3.7-29.run");
    runTask(made.check(false));
    EXPECT_TRUE(std::filesystem::exists(updates / "zerav-0.3.7-29.run"));

    // "updates" being a file is left alone.
    std::filesystem::remove_all(updates);
    std::ofstream(updates) << "x";
    AppUpdater& another = updater();
    EXPECT_EQ(runTask(another.check(false)), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_regular_file(updates));
    EXPECT_EQ(another.cleanupWarning(), std::nullopt);
}

TEST_F(AppUpdaterTest, TheControllerOffersInstallsAndIsSilentAfterDispose) {
    publish("1.2.3", 45);
    controller_ = std::make_unique<UpdateController>(updater(), clock_, [] { return true; });
    int notified = 0;
    controller_->addListener([&] { ++notified; });
    controller_->start();
    ASSERT_TRUE(run_until([&] { return controller_->release().has_value() && !controller_->checking(); }));
    EXPECT_EQ(controller_->release()->build(), 45);
    runTask(controller_->install());
    EXPECT_EQ(controller_->phase(), UpdatePhase::applying);
    EXPECT_EQ(controller_->progress(), 1.0);
    EXPECT_TRUE(installed_.has_value());

    controller_->dispose();
    const int before = notified;
    clock_.advance(std::chrono::seconds(1800));
    testing::drain_events();
    runTask(controller_->check(true));
    EXPECT_EQ(notified, before);
}

TEST_F(AppUpdaterTest, AManualRequestDuringAnAutomaticCheckGetsAManualCheckOfItsOwn) {
    publish("1.2.3", 45);
    controller_ = std::make_unique<UpdateController>(updater(), clock_, [] { return true; });
    runTask(updater_->skip(*runTask(updater_->check(true))));
    int versions = 0;
    runner_.handle("zerav.desktop", "version", [&](const auto&, toolkit::MethodResult result) {
        ++versions;
        result.success(toolkit::EncodableValue(toolkit::EncodableMap{
            {"version", toolkit::EncodableValue("0.3.8+30")}, {"build", toolkit::EncodableValue(installedBuild_)}}));
    });
    controller_->start();  // automatic: the skipped build is not offered
    ASSERT_TRUE(controller_->checking());
    runTask(controller_->check(true));
    EXPECT_EQ(versions, 2);
    ASSERT_TRUE(controller_->release().has_value());
    EXPECT_EQ(controller_->release()->build(), 45);
    EXPECT_FALSE(controller_->checking());
    EXPECT_EQ(controller_->checkError(), std::nullopt);

    // The timer's next automatic check honours the skip again.
    clock_.advance(std::chrono::seconds(1800));
    ASSERT_TRUE(run_until([&] { return versions == 3 && !controller_->checking(); }));
    EXPECT_FALSE(controller_->release().has_value());
    EXPECT_EQ(controller_->phase(), UpdatePhase::idle);
}

TEST(DisplayAppVersion, ShowsThePartBeforeTheBuild) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"0.3.8+30", "0.3.8"},        {"1.0.0-beta.2+7", "1.0.0-beta.2 (Beta)"},
        {"1.0.0", "1.0.0"},           {"1.0.0-rc.1+3", "1.0.0-rc.1"},
        {"알 수 없음", "알 수 없음"},
    };
    for (const auto& [version, shown] : rows) EXPECT_EQ(displayAppVersion(version), shown) << version;
}

}  // namespace
}  // namespace app
