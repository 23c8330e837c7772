#pragma once
// The app's updater: the runner's version, the release metadata of the
// product server's stable Linux channel, the skip preference, the download of
// the installer into "updates" of the profile folder and the removal of
// installers of builds already installed. The runner verifies every release
// ("verifyRelease") and starts the installer ("installUpdate").

#include <QList>
#include <QSslCertificate>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/clock.hpp"
#include "app/server/http_call.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr char kUpdateServerHttpsText[] = "업데이트 서버는 HTTPS 주소여야 합니다.";
inline constexpr char kReleaseInvalidText[] = "올바르지 않은 업데이트 정보입니다.";
inline constexpr char kReleaseTooLargeText[] = "업데이트 정보가 너무 큽니다.";
inline constexpr char kUpdatePreferencesInvalidText[] = "잘못된 업데이트 설정입니다.";
inline constexpr char kInstallBlockedText[] = "원격 연결을 종료한 뒤 업데이트를 설치하세요.";
inline constexpr char kInstallerSizeMismatchText[] = "설치파일 크기가 일치하지 않습니다.";
inline constexpr char kInstallerIncompleteText[] = "설치파일 다운로드가 완료되지 않았습니다.";
inline constexpr char kCleanupFilesText[] = "일부 설치파일을 정리하지 못했습니다. 다음 실행 때 다시 확인합니다.";
inline constexpr char kCleanupFolderText[] = "업데이트 폴더를 정리하지 못했습니다. 다음 실행 때 다시 확인합니다.";
inline constexpr char kUpdateTimeoutText[] = "업데이트 서버 응답 대기 시간이 초과되었습니다.";
inline constexpr char kUnknownVersionText[] = "알 수 없음";
// Shown once the runner accepted the installation, before the program quits.
inline constexpr char kRestartNoticeText[] = "업데이트를 설치하고 있습니다. 잠시 후 다시 시작합니다.";
inline constexpr char kUpdatePreferencesFileName[] = "update-preferences.json";
inline constexpr char kUpdatesFolderName[] = "updates";
inline constexpr std::size_t kReleaseMetadataLimit = 8192;
inline constexpr std::size_t kUpdatePreferencesLimit = 1024;

// One checked release: exactly "version", "build", "size", "sha256",
// "filename" and "signature", in the form the runner is sent.
class AppRelease {
public:
    // From release metadata (schema 1, the Linux platform label, channel
    // "stable"); FormatFailure kReleaseInvalidText for the first rule broken.
    static AppRelease parse(const Json& metadata);

    const std::string& version() const noexcept { return version_; }
    std::int64_t build() const noexcept { return build_; }
    std::int64_t size() const noexcept { return size_; }
    const std::string& filename() const noexcept { return filename_; }
    const std::string& sha256() const noexcept { return sha256_; }
    const std::string& signature() const noexcept { return signature_; }
    toolkit::EncodableMap toMap() const;

    bool operator==(const AppRelease&) const = default;

private:
    std::string version_;
    std::int64_t build_ = 0;
    std::int64_t size_ = 0;
    std::string sha256_;
    std::string filename_;
    std::string signature_;
};

// The skipped build of "update-preferences.json" text: a JSON object with an
// integer "skipBuild"; anything else fails with kUpdatePreferencesInvalidText.
std::int64_t parseUpdatePreferences(std::string_view text);

class AppUpdater {
public:
    using Invoke = std::function<Task<toolkit::EncodableValue>(std::string method, toolkit::EncodableMap arguments)>;
    struct Settings {
        std::string serverBase;
        // Test-only: certificate authorities trusted in place of the system store.
        QList<QSslCertificate> trustedCertificates;
    };

    // `invoke` calls a method of "zerav.desktop". Fails with FormatFailure
    // kUpdateServerHttpsText for a base address that is not allowed.
    AppUpdater(std::filesystem::path profilePath, Invoke invoke, Clock& clock, Settings settings);
    ~AppUpdater();
    AppUpdater(const AppUpdater&) = delete;
    AppUpdater& operator=(const AppUpdater&) = delete;

    // The release to offer, or none.
    Task<std::optional<AppRelease>> check(bool manual);
    // Downloads, checks and hands the installer to the runner.
    Task<void> install(AppRelease release, std::function<bool()> canInstall, std::function<void(double)> onProgress);
    // Remembers the release's build as skipped.
    Task<void> skip(AppRelease release);
    // Cuts running requests; later results are dropped.
    void dispose();

    const std::string& installedVersion() const noexcept { return installedVersion_; }
    std::int64_t installedBuild() const noexcept { return installedBuild_; }
    const std::optional<AppRelease>& latest() const noexcept { return latest_; }
    const std::optional<std::string>& cleanupWarning() const noexcept { return cleanupWarning_; }
    bool installing() const noexcept { return installing_; }

    // Removes installers of builds up to the installed one from "updates".
    void removeInstalledPackages();

private:
    // GET server base + "/api/updates/" + path, cut by dispose.
    Task<HttpAnswer> get(HttpRequestSpec spec, Clock::Duration betweenChunks);

    std::filesystem::path profilePath_;
    Invoke invoke_;
    Clock& clock_;
    Settings settings_;
    std::string serverBase_;
    std::string installedVersion_;
    std::int64_t installedBuild_ = 0;
    std::optional<AppRelease> latest_;
    std::optional<std::string> cleanupWarning_;
    bool disposed_ = false;
    bool installing_ = false;
    bool cleaned_ = false;
    int nextCall_ = 0;
    std::map<int, Completion<HttpAnswer>::Resolver> calls_;
};

}  // namespace app
