#include "app/update/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <regex>

#include "app/core/failure.hpp"
#include "app/core/store_file.hpp"
#include "app/server/server_client.hpp"
#include "remote/common/release_format.hpp"
#include "remote/identity/profile_file.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using remote::identity::FileError;
namespace file_step = remote::identity::file_step;

constexpr Clock::Duration kMetadataChunkWait = 20s;
constexpr Clock::Duration kDownloadChunkWait = 30s;
constexpr std::int64_t kMaxBuild = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMaxInstallerSize = 536870912;

const std::regex& versionPattern() {
    static const std::regex pattern(R"(\d{1,4}\.\d{1,4}\.\d{1,4})");
    return pattern;
}

std::string channelPath() {
    return std::string(remote::release::kPlatformLabel) + "/" + remote::release::kChannelLabel;
}

// The descriptor of a partial download, closed and removed unless kept.
class PartialFile {
public:
    explicit PartialFile(std::filesystem::path path) : path_(std::move(path)) {
        // An old one is replaced by a new file of this user, never written into.
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) throw FileError(file_step::kCreateTemp, errno);
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) throw FileError(file_step::kCreateTemp, errno);
    }
    ~PartialFile() {
        if (fd_ >= 0) ::close(fd_);
        ::unlink(path_.c_str());
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    void write(const char* data, std::size_t size) {
        while (size > 0) {
            const ssize_t written = ::write(fd_, data, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                throw FileError(file_step::kWriteTemp, errno);
            }
            data += written;
            size -= static_cast<std::size_t>(written);
        }
    }
    void finish() {
        if (::fsync(fd_) != 0) throw FileError(file_step::kFlushTemp, errno);
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0) throw FileError(file_step::kClose, errno);
    }
    void publish(const std::filesystem::path& target) {
        if (::rename(path_.c_str(), target.c_str()) != 0) throw FileError(file_step::kPublish, errno);
    }

private:
    std::filesystem::path path_;
    int fd_ = -1;
};

}  // namespace

AppRelease AppRelease::parse(const Json& metadata) {
    const auto fail = [] { return FormatFailure(kReleaseInvalidText); };
    if (!metadata.is_object()) throw fail();
    const auto integer = [&](std::string_view key) {
        const auto value = jsonOptionalInteger(metadata, key, kReleaseInvalidText);
        if (!value) throw fail();
        return *value;
    };
    const auto text = [&](std::string_view key) {
        const auto value = jsonOptionalText(metadata, key, kReleaseInvalidText);
        if (!value) throw fail();
        return *value;
    };
    if (integer("schema") != 1) throw fail();
    if (text("platform") != remote::release::kPlatformLabel) throw fail();
    if (text("channel") != remote::release::kChannelLabel) throw fail();
    AppRelease release;
    release.version_ = text("version");
    if (!std::regex_match(release.version_, versionPattern())) throw fail();
    release.build_ = integer("build");
    if (release.build_ < 1 || release.build_ > kMaxBuild) throw fail();
    release.size_ = integer("size");
    if (release.size_ < 1 || release.size_ > kMaxInstallerSize) throw fail();
    release.filename_ = text("filename");
    if (release.filename_ != std::string(remote::release::kInstallerPrefix) + release.version_ + "-" +
                                 std::to_string(release.build_) + remote::release::kInstallerSuffix)
        throw fail();
    release.sha256_ = text("sha256");
    static const std::regex digest("[a-f0-9]{64}");
    if (!std::regex_match(release.sha256_, digest)) throw fail();
    release.signature_ = text("signature");
    static const std::regex signature("[a-f0-9]{128}");
    if (!std::regex_match(release.signature_, signature)) throw fail();
    return release;
}

toolkit::EncodableMap AppRelease::toMap() const {
    return toolkit::EncodableMap{
        {contract::desktop::key::kVersion, toolkit::EncodableValue(version_)},
        {contract::desktop::key::kBuild, toolkit::EncodableValue(build_)},
        {contract::desktop::key::kSize, toolkit::EncodableValue(size_)},
        {contract::desktop::key::kSha256, toolkit::EncodableValue(sha256_)},
        {contract::desktop::key::kFilename, toolkit::EncodableValue(filename_)},
        {contract::desktop::key::kSignature, toolkit::EncodableValue(signature_)},
    };
}

std::int64_t parseUpdatePreferences(std::string_view text) {
    Json document;
    try {
        document = parseJson(text);
    } catch (const FormatFailure&) {
        throw FormatFailure(kUpdatePreferencesInvalidText);
    }
    if (!document.is_object()) throw FormatFailure(kUpdatePreferencesInvalidText);
    const auto skip = jsonOptionalInteger(document, "skipBuild", kUpdatePreferencesInvalidText);
    if (!skip) throw FormatFailure(kUpdatePreferencesInvalidText);
    return *skip;
}

AppUpdater::AppUpdater(std::filesystem::path profilePath, Invoke invoke, Clock& clock, Settings settings)
    : profilePath_(std::move(profilePath)), invoke_(std::move(invoke)), clock_(clock), settings_(std::move(settings)) {
    try {
        serverBase_ = checkServerBaseAddress(settings_.serverBase);
    } catch (const FormatFailure&) {
        throw FormatFailure(kUpdateServerHttpsText);
    }
}

AppUpdater::~AppUpdater() = default;

void AppUpdater::dispose() {
    disposed_ = true;
    for (const auto& [id, call] : std::exchange(calls_, {}))
        call.fail(std::make_exception_ptr(StateFailure(kUpdateTimeoutText)));
}

Task<HttpAnswer> AppUpdater::get(HttpRequestSpec spec, Clock::Duration betweenChunks) {
    if (disposed_) throw StateFailure(kUpdateTimeoutText);
    spec.trustedCertificates = settings_.trustedCertificates;
    const int id = nextCall_++;
    struct Forget {
        std::map<int, Completion<HttpAnswer>::Resolver>& calls;
        int id;
        ~Forget() { calls.erase(id); }
    } forget{calls_, id};
    std::function<void(Completion<HttpAnswer>::Resolver)> started = [this, id](Completion<HttpAnswer>::Resolver call) {
        calls_[id] = std::move(call);
    };
    Task<HttpAnswer> fetching = fetchWithin(clock_, std::move(spec), HttpPhaseLimits{20s, 20s, betweenChunks},
                                            kUpdateTimeoutText, std::move(started));
    co_return co_await std::move(fetching);
}

void AppUpdater::removeInstalledPackages() {
    cleanupWarning_.reset();
    const std::filesystem::path folder = profilePath_ / kUpdatesFolderName;
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return;
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) {
        cleanupWarning_ = kCleanupFolderText;
        return;
    }
    static const std::regex installer(std::string("zerav-\\d{1,4}\\.\\d{1,4}\\.\\d{1,4}-([1-9]\\d{0,9})\\") +
                                      remote::release::kInstallerSuffix);
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        std::smatch match;
        if (!std::regex_match(name, match, installer)) continue;
        const std::int64_t build = std::stoll(match[1].str());
        if (build > installedBuild_ || build > kMaxBuild) continue;
        const std::filesystem::path path = folder / name;
        struct stat file {};
        if (::lstat(path.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) cleanupWarning_ = kCleanupFilesText;
        errno = 0;
    }
    if (errno != 0) cleanupWarning_ = kCleanupFolderText;
    ::closedir(listing);
}

Task<std::optional<AppRelease>> AppUpdater::check(bool manual) {
    Task<toolkit::EncodableValue> asking = invoke_(contract::desktop::method::kVersion, toolkit::EncodableMap{});
    const toolkit::EncodableValue reply = co_await std::move(asking);
    const toolkit::EncodableMap& version = asMap(reply);
    const auto build = optionalInteger(version, contract::desktop::key::kBuild);
    if (!build) throw FormatFailure(kJsonValueText);
    installedVersion_ = optionalText(version, contract::desktop::key::kVersion).value_or(kUnknownVersionText);
    installedBuild_ = *build;
    if (disposed_) co_return std::nullopt;

    if (!cleaned_ && !installing_ && installedBuild_ > 0) {
        removeInstalledPackages();
        cleaned_ = true;
    }

    latest_.reset();
    HttpRequestSpec spec;
    spec.url = serverBase_ + "/api/updates/" + channelPath();
    spec.maxBody = kReleaseMetadataLimit;
    HttpAnswer answer;
    try {
        Task<HttpAnswer> fetching = get(std::move(spec), kMetadataChunkWait);
        answer = co_await std::move(fetching);
    } catch (const FormatFailure& failure) {
        if (disposed_) co_return std::nullopt;
        if (std::string_view(failure.what()) == kHttpTooLargeText) throw FormatFailure(kReleaseTooLargeText);
        throw;
    } catch (const StateFailure&) {
        if (disposed_) co_return std::nullopt;
        throw;
    }
    if (disposed_) co_return std::nullopt;
    if (answer.status == 404) co_return std::nullopt;
    if (answer.status != 200) throw NetworkFailure("업데이트 확인 실패 (" + std::to_string(answer.status) + ")");
    Json metadata;
    try {
        metadata = parseJson(answer.body);
    } catch (const FormatFailure&) {
        throw FormatFailure(kReleaseInvalidText);
    }
    AppRelease release = AppRelease::parse(metadata);
    latest_ = release;
    if (installedBuild_ >= release.build()) co_return std::nullopt;

    Task<toolkit::EncodableValue> verifying = invoke_(contract::desktop::method::kVerifyRelease, release.toMap());
    co_await std::move(verifying);
    if (!manual) {
        const auto bytes = readStoreFile(profilePath_ / kUpdatePreferencesFileName, kUpdatePreferencesLimit,
                                         kUpdatePreferencesInvalidText);
        if (bytes && parseUpdatePreferences(std::string_view(reinterpret_cast<const char*>(bytes->data()),
                                                             bytes->size())) == release.build())
            co_return std::nullopt;
    }
    if (disposed_) co_return std::nullopt;
    co_return release;
}

Task<void> AppUpdater::install(AppRelease release, std::function<bool()> canInstall,
                               std::function<void(double)> onProgress) {
    if (disposed_ || installing_) co_return;
    if (!canInstall()) throw StateFailure(kInstallBlockedText);
    installing_ = true;
    struct Running {
        bool& installing;
        ~Running() { installing = false; }
    } running{installing_};

    Task<toolkit::EncodableValue> verifying = invoke_(contract::desktop::method::kVerifyRelease, release.toMap());
    co_await std::move(verifying);
    if (disposed_) co_return;

    const std::filesystem::path folder = profilePath_ / kUpdatesFolderName;
    try {
        // Only this user may put an installer there.
        remote::identity::create_own_private_directories(folder);
    } catch (const std::filesystem::filesystem_error& error) {
        throw FileError(file_step::kCreateTemp, error.code().value());
    }
    PartialFile partial(folder / (release.filename() + ".part"));
    std::int64_t received = 0;
    const std::int64_t size = release.size();
    HttpRequestSpec spec;
    spec.url = serverBase_ + "/api/updates/packages/" + release.filename();
    spec.chunks = [&](int status, const char* data, std::size_t length) {
        if (status != 200) throw NetworkFailure("설치파일 다운로드 실패 (" + std::to_string(status) + ")");
        received += static_cast<std::int64_t>(length);
        if (received > size) throw FormatFailure(kInstallerSizeMismatchText);
        partial.write(data, length);
        if (onProgress) onProgress(static_cast<double>(received) / static_cast<double>(size));
    };
    HttpAnswer answer;
    try {
        Task<HttpAnswer> fetching = get(std::move(spec), kDownloadChunkWait);
        answer = co_await std::move(fetching);
    } catch (const StateFailure&) {
        if (disposed_) co_return;
        throw;
    }
    if (disposed_) co_return;
    if (answer.status != 200) throw NetworkFailure("설치파일 다운로드 실패 (" + std::to_string(answer.status) + ")");
    partial.finish();
    if (received != size) throw FormatFailure(kInstallerIncompleteText);
    if (!canInstall()) throw StateFailure(kInstallBlockedText);
    const std::filesystem::path installer = std::filesystem::absolute(folder / release.filename());
    partial.publish(installer);

    toolkit::EncodableMap arguments = release.toMap();
    arguments[contract::desktop::key::kPath] = toolkit::EncodableValue(installer.string());
    arguments[contract::desktop::key::kProfile] =
        toolkit::EncodableValue(std::filesystem::absolute(profilePath_).string());
    Task<toolkit::EncodableValue> installing = invoke_(contract::desktop::method::kInstallUpdate, std::move(arguments));
    co_await std::move(installing);
}

Task<void> AppUpdater::skip(AppRelease release) {
    Json preferences = Json::object();
    preferences["skipBuild"] = release.build();
    writeStoreFile(profilePath_ / kUpdatePreferencesFileName, dumpJson(preferences));
    co_return;
}

}  // namespace app
