#include "runner/release_info.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "remote/common/process.hpp"
#include "remote/common/release_format.hpp"
#include "toolkit/channel_contract.hpp"

extern char** environ;

namespace runner {

namespace {

using remote::identity::PublicKey;

constexpr std::int64_t kMaxInstallerSize = 536870912;  // 512 MiB

std::int64_t whole_number(const toolkit::EncodableValue& value) {
    if (value.kind() == toolkit::ValueKind::int32) return value.get<std::int32_t>();
    return value.get<std::int64_t>();
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Lower-case hex of exactly N bytes.
template <std::size_t N>
std::array<std::uint8_t, N> decode_hex(std::string_view text) {
    if (text.size() != 2 * N) throw std::invalid_argument("Invalid release hexadecimal field length");
    std::array<std::uint8_t, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        const int high = hex_digit(text[2 * i]);
        const int low = hex_digit(text[2 * i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("Invalid release hexadecimal field");
        out[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return out;
}

bool version_form(std::string_view version) {
    int group = 0;
    int digits = 0;
    for (char c : version) {
        if (c >= '0' && c <= '9') {
            if (++digits > 4) return false;
        } else if (c == '.') {
            if (digits == 0 || ++group > 2) return false;
            digits = 0;
        } else {
            return false;
        }
    }
    return group == 2 && digits > 0;
}

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct MdContextDeleter {
    void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};

// Closes every descriptor from 3 up except the ones listed (ascending).
void close_others(const int* keep, int count) noexcept {
    unsigned int from = 3;
    for (int i = 0; i < count; ++i) {
        const auto fd = static_cast<unsigned int>(keep[i]);
        if (fd > from) ::close_range(from, fd - 1, 0);
        if (fd + 1 > from) from = fd + 1;
    }
    ::close_range(from, ~0u, 0);
}

// The environment of the installer: the runner's, with kRestartOptionsVariable
// set to `restart_options` (one a line) in place of any inherited value.
std::vector<std::string> installer_environment(const std::vector<std::string>& restart_options) {
    const std::string prefix = std::string(kRestartOptionsVariable) + "=";
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry)
        if (!std::string_view(*entry).starts_with(prefix)) out.emplace_back(*entry);
    std::string value = prefix;
    for (const std::string& option : restart_options) value += option + "\n";
    out.push_back(std::move(value));
    return out;
}

std::vector<char*> pointers(const std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
    out.push_back(nullptr);
    return out;
}

// Starts the shell on the sealed copy `fd` of the installer (read through
// /dev/fd/N, which no one can change any more) with `arguments`, in its own
// session, working in `folder`, with no descriptor above 2 but that copy.
pid_t start_from_sealed_copy(int fd, const std::vector<std::string>& arguments, const std::string& folder,
                             const std::vector<std::string>& environment) {
    std::vector<std::string> command = {kInstallerShell, "/dev/fd/" + std::to_string(fd)};
    command.insert(command.end(), arguments.begin(), arguments.end());
    const std::vector<char*> argv = pointers(command);
    const std::vector<char*> envp = pointers(environment);
    int status_pipe[2];
    if (::pipe2(status_pipe, O_CLOEXEC) != 0) throw std::runtime_error("Cannot start verified installer");
    const pid_t pid = ::fork();
    if (pid == 0) {
        int keep[2] = {fd, status_pipe[1]};
        if (keep[0] > keep[1]) std::swap(keep[0], keep[1]);
        close_others(keep, 2);
        int error = 0;
        if (::setsid() < 0 || ::chdir(folder.c_str()) != 0 || ::fcntl(fd, F_SETFD, 0) != 0) {
            error = errno;
        } else {
            ::execve(kInstallerShell, argv.data(), envp.data());
            error = errno;
        }
        (void)!::write(status_pipe[1], &error, sizeof error);
        ::_exit(127);
    }
    ::close(status_pipe[1]);
    if (pid < 0) {
        ::close(status_pipe[0]);
        throw std::runtime_error("Cannot start verified installer");
    }
    // The write end closes at the exec: nothing to read means it started.
    int error = 0;
    ssize_t got;
    do {
        got = ::read(status_pipe[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(status_pipe[0]);
    remote::ChildReaper::instance().adopt(pid);
    if (got != 0) throw std::runtime_error("Cannot start verified installer");
    return pid;
}

// Writes all of `data` to `fd`.
bool write_all(int fd, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

// The folder of the running program (or of `options.program`).
std::filesystem::path program_folder(const InstallOptions& options) {
    std::filesystem::path program = options.program;
    if (program.empty()) {
        std::error_code error;
        program = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error || program.empty()) throw std::runtime_error("Cannot locate installed application");
    }
    return program.parent_path();
}

// Whether `path` is a regular file; a query failure other than not-found raises.
bool regular_file(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        throw std::filesystem::filesystem_error("status", path, error);
    return std::filesystem::is_regular_file(status);
}

}  // namespace

std::vector<std::string> restart_options(const std::vector<std::string>& arguments) {
    static constexpr std::string_view kKept[] = {
        "--bind=", "--port=", "--discovery-port=", "--lookup-port=", "--background="};
    std::vector<std::string> out;
    for (const std::string& argument : arguments) {
        // A line feed would split an option in the installer's list.
        if (argument.find('\n') != std::string::npos) continue;
        for (const std::string_view key : kKept)
            if (argument.starts_with(key)) out.push_back(argument);
    }
    return out;
}

bool package_managed_copy(const InstallOptions& options) {
    const std::filesystem::path folder = program_folder(options);
    return !regular_file(folder / remote::release::kUninstallerMarker) &&
           regular_file(folder / remote::release::kPackageMarker);
}

void refuse_package_managed_copy(const InstallOptions& options) {
    if (package_managed_copy(options)) throw std::runtime_error(kPackageManagedText);
}

std::optional<PublicKey> release_key_from_hex(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return decode_hex<64>(text);
}

ReleaseInfo ReleaseInfo::from_map(const toolkit::EncodableValue& arguments) {
    const auto& map = arguments.get<toolkit::EncodableMap>();
    ReleaseInfo out;
    out.version = map.at(contract::desktop::key::kVersion).get<std::string>();
    out.sha256 = map.at(contract::desktop::key::kSha256).get<std::string>();
    out.filename = map.at(contract::desktop::key::kFilename).get<std::string>();
    out.signature = map.at(contract::desktop::key::kSignature).get<std::string>();
    out.build = whole_number(map.at(contract::desktop::key::kBuild));
    out.size = whole_number(map.at(contract::desktop::key::kSize));
    return out;
}

std::string ReleaseInfo::signed_text() const {
    return std::string(remote::release::kFormatLabel) + "\n" + remote::release::kPlatformLabel + "\n" +
           remote::release::kChannelLabel + "\n" + version + "\n" + std::to_string(build) + "\n" +
           std::to_string(size) + "\n" + sha256 + "\n" + filename;
}

void ReleaseInfo::verify(std::int64_t minimum_build, const std::optional<PublicKey>& key) const {
    const bool metadata_ok =
        version_form(version) && build > minimum_build && build <= INT32_MAX &&
        static_cast<std::uint64_t>(size) - 1 <= static_cast<std::uint64_t>(kMaxInstallerSize) - 1 &&
        filename == remote::release::kInstallerPrefix + version + "-" + std::to_string(build) +
                        remote::release::kInstallerSuffix;
    if (!metadata_ok) throw std::invalid_argument("Invalid or older release metadata");
    (void)decode_hex<32>(sha256);
    const remote::identity::Signature raw = decode_hex<64>(signature);
    const std::string text = signed_text();
    const remote::identity::Digest digest =
        remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!key || !remote::identity::verify_signature(*key, digest, raw))
        throw std::runtime_error("Release signature verification failed");
}

void ReleaseInfo::verify_installer(int fd, int copy_fd) const {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size != size) throw std::runtime_error("Installer size mismatch");
    std::unique_ptr<EVP_MD_CTX, MdContextDeleter> context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot initialize installer hash");
    std::vector<std::uint8_t> buffer(65536);
    off_t offset = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("Cannot read installer");
        }
        if (got == 0) break;
        // A file that grew after its size was taken is not the release.
        if (got > size - offset) throw std::runtime_error("Installer size mismatch");
        if (EVP_DigestUpdate(context.get(), buffer.data(), static_cast<std::size_t>(got)) != 1)
            throw std::runtime_error("Cannot hash installer");
        if (copy_fd >= 0 && !write_all(copy_fd, buffer.data(), static_cast<std::size_t>(got)))
            throw std::runtime_error("Cannot copy installer");
        offset += got;
    }
    std::array<std::uint8_t, 32> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1 || length != digest.size())
        throw std::runtime_error("Cannot finish installer hash");
    if (digest != decode_hex<32>(sha256)) throw std::runtime_error("Installer SHA-256 mismatch");
}

pid_t install_verified_update(const ReleaseInfo& release, const std::string& installer_path, std::int64_t minimum_build,
                              const std::string& profile_folder, const std::optional<PublicKey>& key,
                              const InstallOptions& options) {
    release.verify(minimum_build, key);
    const std::filesystem::path installer(installer_path);
    if (!installer.is_absolute() || installer.filename().string() != release.filename)
        throw std::invalid_argument("Invalid installer path");

    const std::filesystem::path install_folder = program_folder(options);
    if (!regular_file(install_folder / remote::release::kUninstallerMarker)) {
        if (regular_file(install_folder / remote::release::kPackageMarker))
            throw std::runtime_error(kPackageManagedText);
        throw std::runtime_error("Install ZERAV before using in-app updates");
    }

    if (profile_folder.empty() || profile_folder.front() != '/' || profile_folder.find('"') != std::string::npos)
        throw std::invalid_argument("Invalid update profile path");

    // The folder is opened once and the installer inside it: neither can be
    // swapped for another between the checks and the copy.
    const FdCloser folder{::open(installer.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat folder_stat {};
    if (folder.fd < 0 || ::fstat(folder.fd, &folder_stat) != 0)
        throw std::runtime_error("Cannot open installer for verification");
    if (folder_stat.st_uid != ::geteuid() || (folder_stat.st_mode & 077) != 0)
        throw std::runtime_error(kInstallerFolderText);
    const FdCloser file{::openat(folder.fd, release.filename.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    struct stat st {};
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("Cannot open installer for verification");
    if (st.st_uid != ::geteuid()) throw std::runtime_error(kInstallerOwnerText);
    // What runs is a sealed copy made while hashing: a later write to the
    // file changes nothing that is started.
    const FdCloser copy{::memfd_create("zerav-installer", MFD_CLOEXEC | MFD_ALLOW_SEALING)};
    if (copy.fd < 0) throw std::runtime_error("Cannot copy installer");
    release.verify_installer(file.fd, copy.fd);
    if (::fcntl(copy.fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0)
        throw std::runtime_error("Cannot copy installer");
    if (options.after_verification) options.after_verification();

    const std::vector<std::string> arguments = {"/VERYSILENT",
                                                "/SP-",
                                                "/NORESTART",
                                                "/NOCLOSEAPPLICATIONS",
                                                "/NORESTARTAPPLICATIONS",
                                                "/ZERAVUPDATE=" + std::to_string(::getpid()),
                                                "/DIR=" + install_folder.string(),
                                                "/ZERAVPROFILE=" + profile_folder,
                                                "/LOG=" + installer_path + ".install.log"};
    return start_from_sealed_copy(copy.fd, arguments, installer.parent_path().string(),
                                  installer_environment(options.restart_options));
}

}  // namespace runner
