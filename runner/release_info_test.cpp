// test-labels: unit
#include "runner/release_info.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "remote/common/release_format.hpp"
#include "remote/common/text.hpp"
#include "runner/desktop_shell.hpp"
#include "toolkit/binary_messenger.hpp"
#include "toolkit/method_channel.hpp"
#include "testing/temp_folder.hpp"
#include "toolkit/qt_test_support.hpp"
#include "testing/error_text.hpp"

namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace fs = std::filesystem;
using test_support::TempFolder;
using namespace std::chrono_literals;
using remote::identity::PublicKey;
using runner::ReleaseInfo;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

// A release-signing key pair made for the test.
class Signer {
public:
    Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
        std::uint8_t point[65];
        std::size_t length = 0;
        EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &length);
        std::copy(point + 1, point + 65, public_key.begin());
    }
    ~Signer() { EVP_PKEY_free(key_); }

    std::string sign(const std::string& text) const {
        const auto digest =
            remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key_, nullptr);
        std::uint8_t der[80];
        std::size_t der_size = sizeof der;
        EVP_PKEY_sign_init(context);
        EVP_PKEY_sign(context, der, &der_size, digest.data(), digest.size());
        EVP_PKEY_CTX_free(context);
        remote::identity::Signature raw{};
        remote::identity::signature_from_der(std::span(der, der_size), raw);
        return remote::hex_lower(raw);
    }

    PublicKey public_key{};

private:
    EVP_PKEY* key_;
};

std::string sha256_hex(const std::string& bytes) {
    return remote::hex_lower(
        remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
}

class ReleaseInfoTest : public testing::Test {
protected:
    Signer signer;

    // A correctly signed release of the given installer bytes.
    ReleaseInfo release(const std::string& installer = "installer", const std::string& version = "1.2.3",
                        std::int64_t build = 31) {
        ReleaseInfo r;
        r.version = version;
        r.build = build;
        r.size = static_cast<std::int64_t>(installer.size());
        r.sha256 = sha256_hex(installer);
        r.filename = "zerav-" + version + "-" + std::to_string(build) + ".run";
        r.signature = signer.sign(r.signed_text());
        return r;
    }
    std::string verify_error(const ReleaseInfo& r) {
        return test_support::error_of([&] { r.verify(30, signer.public_key); });
    }
};

TEST_F(ReleaseInfoTest, MetadataChecks) {
    const std::string older = "Invalid or older release metadata";
    const std::string signature = "Release signature verification failed";
    struct Case {
        const char* name;
        std::function<void(ReleaseInfo&)> change;
        bool resign;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"as made", [](ReleaseInfo&) {}, false, ""},
        {"version 1.2", [](ReleaseInfo& r) { r.version = "1.2", r.filename = "zerav-1.2-31.run"; }, true, older},
        {"version 1.2.3.4", [](ReleaseInfo& r) { r.version = "1.2.3.4", r.filename = "zerav-1.2.3.4-31.run"; }, true,
         older},
        {"version 01234.0.0", [](ReleaseInfo& r) { r.version = "01234.0.0", r.filename = "zerav-01234.0.0-31.run"; },
         true, older},
        {"version with a trailing blank",
         [](ReleaseInfo& r) { r.version = "1.2.3 ", r.filename = "zerav-1.2.3 -31.run"; }, true, older},
        {"version 0.0.0", [](ReleaseInfo& r) { r.version = "0.0.0", r.filename = "zerav-0.0.0-31.run"; }, true, ""},
        {"version 9999.9999.9999",
         [](ReleaseInfo& r) { r.version = "9999.9999.9999", r.filename = "zerav-9999.9999.9999-31.run"; }, true, ""},
        {"build 30", [](ReleaseInfo& r) { r.build = 30; }, true, older},
        {"build 2147483648", [](ReleaseInfo& r) { r.build = 2147483648LL; }, true, older},
        {"size 0", [](ReleaseInfo& r) { r.size = 0; }, true, older},
        {"size 536870913", [](ReleaseInfo& r) { r.size = 536870913; }, true, older},
        {"size 536870912", [](ReleaseInfo& r) { r.size = 536870912; }, true, ""},
        {"file name in other case", [](ReleaseInfo& r) { r.filename = "Zerav-1.2.3-31.run"; }, true, older},
        {"a Windows installer", [](ReleaseInfo& r) { r.filename = "zerav-1.2.3-31.exe"; }, true, older},
        {"short digest", [](ReleaseInfo& r) { r.sha256.pop_back(); }, true, "Invalid release hexadecimal field length"},
        {"upper-case digest", [](ReleaseInfo& r) { r.sha256[0] = 'A'; }, true, "Invalid release hexadecimal field"},
        {"upper-case signature", [](ReleaseInfo& r) { r.signature[0] = 'F'; }, false,
         "Invalid release hexadecimal field"},
        {"short signature", [](ReleaseInfo& r) { r.signature.resize(126); }, false,
         "Invalid release hexadecimal field length"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseInfo r = release();
        c.change(r);
        if (c.resign) r.signature = signer.sign(r.signed_text());
        EXPECT_EQ(verify_error(r), c.error);
    }
    // Build 31 passes against the runner's 30.
    EXPECT_EQ(verify_error(release("x", "1.0.0", 31)), "");
}

TEST_F(ReleaseInfoTest, EverySignedLineIsCoveredAndAReleaseNeedsAKey) {
    const ReleaseInfo good = release();
    EXPECT_EQ(good.signed_text(),
              "zerav-release1\nlinux-amd64\nstable\n1.2.3\n31\n9\n" + good.sha256 + "\nzerav-1.2.3-31.run");
    // Change one line at a time and keep the old signature. The labels are
    // covered by signing a text with another label.
    struct Case {
        const char* name;
        std::function<void(ReleaseInfo&)> change;
    };
    const std::vector<Case> cases = {
        {"version", [](ReleaseInfo& r) { r.version = "1.2.4", r.filename = "zerav-1.2.4-31.run"; }},
        {"build", [](ReleaseInfo& r) { r.build = 32, r.filename = "zerav-1.2.3-32.run"; }},
        {"size", [](ReleaseInfo& r) { r.size = 10; }},
        {"digest", [](ReleaseInfo& r) { r.sha256[5] = r.sha256[5] == 'a' ? 'b' : 'a'; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReleaseInfo r = good;
        c.change(r);
        EXPECT_EQ(verify_error(r), "Release signature verification failed");
    }
    for (int line = 0; line < 8; ++line) {
        SCOPED_TRACE("line " + std::to_string(line + 1));
        std::vector<std::string> lines;
        std::stringstream in(good.signed_text());
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        ASSERT_EQ(lines.size(), 8u);
        lines[line] += "x";
        std::string text = lines[0];
        for (int i = 1; i < 8; ++i) text += "\n" + lines[i];
        ReleaseInfo r = good;
        r.signature = signer.sign(text);
        EXPECT_EQ(verify_error(r), "Release signature verification failed");
    }
    EXPECT_THAT([&] { good.verify(30, std::nullopt); },
                ThrowsMessage<std::exception>(StrEq("Release signature verification failed")));
    Signer other;
    EXPECT_THAT([&] { good.verify(30, other.public_key); },
                ThrowsMessage<std::exception>(StrEq("Release signature verification failed")));
}

// A temporary install layout: the program with its uninstaller marker, a
// profile folder and an updates folder.
class InstallTest : public ReleaseInfoTest {
protected:
    TempFolder temp;
    fs::path program = temp.path() / "lib" / "ombrix";
    fs::path updates = temp.path() / "profile" / "updates";
    fs::path out = temp.path() / "out.txt";

    void SetUp() override {
        fs::create_directories(program.parent_path());
        fs::create_directories(updates);
        fs::permissions(updates, fs::perms::owner_all, fs::perm_options::replace);
        std::ofstream(program) << "program";
        std::ofstream(program.parent_path() / remote::release::kUninstallerMarker) << "";
    }

    // A fake installer: a shell script that writes what it got to `out`.
    std::string script(const std::string& tag) {
        // The descriptors are listed first, by a child, before the shell
        // opens anything of its own.
        return "#!/bin/sh\n"
               "ls -l /proc/$$/fd > " +
               out.string() +
               ".fds\n"
               "{ echo \"tag " +
               tag +
               "\"; echo \"pid $$\"; echo \"pwd $(pwd)\";\n"
               "  echo \"session $(cut -d' ' -f6 /proc/$$/stat)\";\n"
               "  echo \"restart $(printf %s \"$ZERAV_RESTART_OPTIONS\" | tr '\\n' ' ')\";\n"
               "  for a in \"$@\"; do echo \"arg $a\"; done;\n"

               "} > " +
               out.string() +
               ".tmp\n"
               "mv " +
               out.string() + ".tmp " + out.string() + "\n";
    }
    fs::path write_installer(const ReleaseInfo& r, const std::string& bytes) {
        const fs::path path = updates / r.filename;
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0755);
        return path;
    }
    std::string install_error(const ReleaseInfo& r, const std::string& path, const std::string& profile) {
        return test_support::error_of([&] {
            runner::install_verified_update(r, path, 30, profile, signer.public_key, {program, {}, {}});
        });
    }
    std::vector<std::string> output_lines() {
        std::vector<std::string> lines;
        std::ifstream in(out);
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    }
};

TEST_F(InstallTest, RefusalsComeBeforeAnythingStarts) {
    const std::string bytes = script("A");
    const ReleaseInfo r = release(bytes);
    const fs::path installer = write_installer(r, bytes);
    const std::string profile = (temp.path() / "profile").string();
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string path;
        std::string profile;
        std::string error;
        bool needs_root = false;  // another owner is made with chown
    };
    const fs::path folder_path = updates / "folder" / r.filename;
    const fs::path link_path = updates / "link" / r.filename;
    const auto private_folder = [](const fs::path& folder) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    };
    const uid_t self = ::geteuid();
    constexpr uid_t kNobody = 65534;
    const std::vector<Case> cases = {
        {"a relative path", {}, "profile/updates/" + r.filename, profile, "Invalid installer path"},
        {"another file name (that does not even exist)",
         {},
         (updates / "other.run").string(),
         profile,
         "Invalid installer path"},
        {"a profile with a double quote", {}, installer.string(), profile + "\"", "Invalid update profile path"},
        {"a relative profile", {}, installer.string(), "profile", "Invalid update profile path"},
        {"a folder at the path",
         [&] {
             private_folder(folder_path.parent_path());
             fs::create_directory(folder_path);
         },
         folder_path.string(), profile, "Cannot open installer for verification"},
        {"a link at the path",
         [&] {
             private_folder(link_path.parent_path());
             fs::create_symlink(installer, link_path);
         },
         link_path.string(), profile, "Cannot open installer for verification"},
        {"a folder others can write", [&] { ::chmod(updates.c_str(), 0777); }, installer.string(), profile,
         runner::kInstallerFolderText},
        {"a folder others can read", [&] { ::chmod(updates.c_str(), 0750); }, installer.string(), profile,
         runner::kInstallerFolderText},
        {"a folder of another user",
         [&] {
             ::chmod(updates.c_str(), 0700);
             ASSERT_EQ(::chown(updates.c_str(), kNobody, kNobody), 0);
         },
         installer.string(), profile, runner::kInstallerFolderText, true},
        {"an installer of another user",
         [&] {
             ASSERT_EQ(::chown(updates.c_str(), self, self), 0);
             ASSERT_EQ(::chown(installer.c_str(), kNobody, kNobody), 0);
         },
         installer.string(), profile, runner::kInstallerOwnerText, true},
        {"a file writable by others",
         [&] {
             ::chmod(updates.c_str(), 0700);
             (void)!::chown(installer.c_str(), self, self);
             ::chmod(installer.c_str(), 0757);
         },
         installer.string(), profile, "Cannot open installer for verification"},
        {"one byte longer",
         [&] {
             ::chmod(installer.c_str(), 0755);
             std::ofstream(installer, std::ios::binary) << bytes << "x";
         },
         installer.string(), profile, "Installer size mismatch"},
        {"other bytes of the same size",
         [&] {
             std::string other = bytes;
             other[other.size() - 2] = 'X';
             std::ofstream(installer, std::ios::binary) << other;
         },
         installer.string(), profile, "Installer SHA-256 mismatch"},
        {"no uninstaller marker", [&] { fs::remove(program.parent_path() / remote::release::kUninstallerMarker); },
         installer.string(), profile, "Install ZERAV before using in-app updates"},
        {"the package's copy", [&] { std::ofstream(program.parent_path() / remote::release::kPackageMarker) << ""; },
         installer.string(), profile, runner::kPackageManagedText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && self != 0) continue;
        if (c.prepare) c.prepare();
        EXPECT_EQ(install_error(r, c.path, c.profile), c.error);
    }
    EXPECT_FALSE(fs::exists(out));
}

TEST_F(InstallTest, TheVerifiedBytesStartAsTheirOwnSession) {
    // Whatever happens to the file after the check, the verified bytes run.
    // "impostor" is as long as "verified": a rewrite in place keeps the size.
    struct Case {
        const char* name;
        std::function<void(const fs::path& installer)> after_verification;
    };
    const std::vector<Case> cases = {
        {"another file renamed over it",
         [&](const fs::path& installer) {
             const fs::path impostor = updates / "impostor";
             std::ofstream(impostor) << script("impostor");
             fs::rename(impostor, installer);
         }},
        {"rewritten in place",
         [&](const fs::path& installer) {
             std::fstream(installer, std::ios::binary | std::ios::in | std::ios::out) << script("impostor");
         }},
    };
    // An inherited value is replaced, never passed on.
    ::setenv(runner::kRestartOptionsVariable, "--bind=10.0.0.1\n", 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(out);
        const std::string bytes = script("verified");
        const ReleaseInfo r = release(bytes);
        const fs::path installer = write_installer(r, bytes);
        ::chmod(installer.c_str(), 0600);  // as the app's download leaves it
        const std::string profile = (temp.path() / "profile").string();
        // A descriptor of the runner that is not close-on-exec must not reach the installer.
        std::ofstream(temp.path() / "leak") << "";
        const int leak = ::open((temp.path() / "leak").c_str(), O_RDONLY);
        runner::InstallOptions options{
            program, [&] { c.after_verification(installer); }, {"--bind=127.0.0.1", "--port=47001"}};
        const pid_t pid =
            runner::install_verified_update(r, installer.string(), 30, profile, signer.public_key, options);

        const auto limit = std::chrono::steady_clock::now() + 20s;
        while (!fs::exists(out) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        const std::vector<std::string> lines = output_lines();
        ASSERT_GE(lines.size(), 5u);
        EXPECT_EQ(lines[0], "tag verified");
        EXPECT_EQ(lines[1], "pid " + std::to_string(pid));
        EXPECT_EQ(lines[2], "pwd " + updates.string());
        EXPECT_NE(lines[3], "session " + std::to_string(::getsid(0)));
        EXPECT_EQ(lines[3], "session " + std::to_string(pid));
        EXPECT_EQ(lines[4], "restart --bind=127.0.0.1 --port=47001 ");
        std::vector<std::string> args;
        for (const std::string& line : lines) {
            if (line.rfind("arg ", 0) == 0) args.push_back(line.substr(4));
        }
        const std::vector<std::string> expected = {"/VERYSILENT",
                                                   "/SP-",
                                                   "/NORESTART",
                                                   "/NOCLOSEAPPLICATIONS",
                                                   "/NORESTARTAPPLICATIONS",
                                                   "/ZERAVUPDATE=" + std::to_string(::getpid()),
                                                   "/DIR=" + program.parent_path().string(),
                                                   "/ZERAVPROFILE=" + profile,
                                                   "/LOG=" + installer.string() + ".install.log"};
        EXPECT_EQ(args, expected);
        // 0 to 2, and above them only the sealed copy the shell reads the
        // installer from, besides the shell's own saved copies of 0 to 2.
        std::ifstream listing(out.string() + ".fds");
        std::vector<std::string> standard;  // what 0 to 2 of this process (inherited by the installer) are
        for (int fd = 0; fd <= 2; ++fd) {
            std::error_code ignored;
            standard.push_back(fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ignored).string());
        }
        int installer_fds = 0;
        for (std::string line; std::getline(listing, line);) {
            const auto arrow = line.find(" -> ");
            if (arrow == std::string::npos) continue;
            const std::string before = line.substr(0, arrow);
            const int number = std::stoi(before.substr(before.rfind(' ') + 1));
            const std::string target = line.substr(arrow + 4);
            if (number <= 2) continue;
            if (target.starts_with("/memfd:zerav-installer")) {
                ++installer_fds;
                continue;
            }
            EXPECT_NE(std::find(standard.begin(), standard.end(), target), standard.end()) << line;
        }
        EXPECT_GE(installer_fds, 1);
        ::close(leak);
        // Reaped: the process does not stay behind as a zombie.
        const fs::path proc = "/proc/" + std::to_string(pid);
        while (fs::exists(proc) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
        EXPECT_FALSE(fs::exists(proc));
    }
    ::unsetenv(runner::kRestartOptionsVariable);
}

TEST(RestartOptions, OnlyTheStartOptionsAreKept) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> kept;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"--profile-dir=/p", "--bind=127.0.0.1", "--port=47001", "--discovery-port=47002", "--lookup-port=47004",
          "--background=true"},
         {"--bind=127.0.0.1", "--port=47001", "--discovery-port=47002", "--lookup-port=47004", "--background=true"}},
        {{"--lan-role=viewer", "--port", "--bind=a\nb", "--portable=1", "--port=1", "--port=2"},
         {"--port=1", "--port=2"}},
    };
    for (const Case& c : cases) EXPECT_EQ(runner::restart_options(c.arguments), c.kept);
}

TEST_F(InstallTest, TheDesktopChannelReadsTheReleaseAndQuitsAfterInstalling) {
    toolkit::testing::application();
    toolkit::MessengerHub hub;
    int quits = 0;
    std::vector<std::string> order;
    runner::DesktopShell shell(hub.runner(), nullptr, [&] {
        ++quits;
        order.push_back("quit");
    });
    shell.set_release_key(signer.public_key);
    shell.set_install_options({program, {}, {}});
    toolkit::MethodChannel app(hub.app(), "zerav.desktop");
    auto call = [&](const std::string& method, EncodableValue arguments) {
        std::optional<toolkit::MethodReply> reply;
        app.invoke_method(method, std::move(arguments), [&](const toolkit::MethodReply& r) {
            reply = r;
            order.push_back("reply");
        });
        toolkit::testing::run_until([&] { return reply.has_value(); });
        return *reply;
    };
    const std::string bytes = script("channel");
    const ReleaseInfo r = release(bytes);
    const fs::path installer = write_installer(r, bytes);
    auto map = [&](bool build_as_int32) {
        EncodableMap m{{"version", EncodableValue(r.version)},
                       {"sha256", EncodableValue(r.sha256)},
                       {"filename", EncodableValue(r.filename)},
                       {"signature", EncodableValue(r.signature)},
                       {"size", EncodableValue(static_cast<long long>(r.size))}};
        m.emplace("build", build_as_int32 ? EncodableValue(std::int32_t(r.build))
                                          : EncodableValue(static_cast<long long>(r.build)));
        return m;
    };
    struct Case {
        const char* name;
        EncodableValue arguments;
        std::optional<std::string> error;
    };
    EncodableMap without_size = map(false);
    without_size.erase("size");
    EncodableMap text_build = map(false);
    text_build["build"] = EncodableValue("31");
    const std::vector<Case> cases = {
        {"build as int64", EncodableValue(map(false)), std::nullopt},
        {"build as int32", EncodableValue(map(true)), std::nullopt},
        {"no size", EncodableValue(without_size), "invalid map<K, T> key"},
        {"build as text", EncodableValue(text_build), "bad variant access"},
        {"a list", EncodableValue(toolkit::EncodableList{EncodableValue(1)}), "bad variant access"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const toolkit::MethodReply reply = call("verifyRelease", c.arguments);
        if (c.error) {
            EXPECT_EQ(reply.kind, toolkit::ReplyKind::error);
            EXPECT_EQ(reply.code, "desktop");
            EXPECT_EQ(reply.message, c.error);
        } else {
            EXPECT_EQ(reply.kind, toolkit::ReplyKind::success);
        }
    }
    EXPECT_EQ(quits, 0);
    // "installUpdate" with "path" and "profile": null, then the quit.
    EncodableMap install = map(true);
    install["path"] = EncodableValue(installer.string());
    install["profile"] = EncodableValue((temp.path() / "profile").string());
    EncodableMap no_path = install;
    no_path.erase("path");
    EXPECT_EQ(call("installUpdate", EncodableValue(no_path)).message,
              std::optional<std::string>("invalid map<K, T> key"));
    order.clear();
    const toolkit::MethodReply reply = call("installUpdate", EncodableValue(install));
    EXPECT_EQ(reply.kind, toolkit::ReplyKind::success);
    EXPECT_EQ(reply.value, EncodableValue());
    EXPECT_TRUE(toolkit::testing::run_until([&] { return quits == 1; }));
    EXPECT_EQ(order, std::vector<std::string>({"reply", "quit"}));
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!fs::exists(out) && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(output_lines().front(), "tag channel");
}

}  // namespace

namespace {

TEST_F(InstallTest, APackagedCopyIsRefusedBeforeAnyReleaseIsOffered) {
    toolkit::testing::application();
    toolkit::MessengerHub hub;
    runner::DesktopShell shell(hub.runner(), nullptr, [] {});
    shell.set_release_key(signer.public_key);
    shell.set_install_options({program, {}, {}});
    toolkit::MethodChannel app(hub.app(), "zerav.desktop");
    const ReleaseInfo r = release(script("packaged"));
    const EncodableValue arguments(EncodableMap{{"version", EncodableValue(r.version)},
                                                {"sha256", EncodableValue(r.sha256)},
                                                {"filename", EncodableValue(r.filename)},
                                                {"signature", EncodableValue(r.signature)},
                                                {"size", EncodableValue(static_cast<long long>(r.size))},
                                                {"build", EncodableValue(std::int32_t(r.build))}});
    const fs::path folder = program.parent_path();
    struct Case {
        const char* name;
        bool installer_marker, package_marker;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"the installer's copy", true, false, std::nullopt},
        {"the package's copy", false, true, runner::kPackageManagedText},
        {"both markers: the installer put it there", true, true, std::nullopt},
        // A build tree: refused only when installing, after the download.
        {"neither", false, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(folder / remote::release::kUninstallerMarker);
        fs::remove(folder / remote::release::kPackageMarker);
        if (c.installer_marker) std::ofstream(folder / remote::release::kUninstallerMarker) << "";
        if (c.package_marker) std::ofstream(folder / remote::release::kPackageMarker) << "";
        std::optional<toolkit::MethodReply> reply;
        app.invoke_method("verifyRelease", arguments, [&](const toolkit::MethodReply& got) { reply = got; });
        toolkit::testing::run_until([&] { return reply.has_value(); });
        ASSERT_TRUE(reply.has_value());
        if (c.error) {
            EXPECT_EQ(reply->kind, toolkit::ReplyKind::error);
            EXPECT_EQ(reply->message, c.error);
        } else {
            EXPECT_EQ(reply->kind, toolkit::ReplyKind::success) << reply->message.value_or("");
        }
    }
}

}  // namespace
