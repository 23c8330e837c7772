// test-labels: e2e root
// The per-user release and the in-app update, end to end. Two releases are
// packaged by scripts/package from this one build: ombrix-stamp-v1 as
// 0.3.8-30 and ombrix-stamp-v2 as 0.3.9-31 (the same code with another
// version stamp, reading its release key from ZERAV_TEST_RELEASE_KEY); v2 is
// signed by scripts/sign-release with a key made here. v1's .run installs into
// a temporary HOME and starts on a private display; the test server offers v2
// as signed; the update dialog, driven at the places of the UI map, downloads
// it, the runner verifies it and starts its installer; v1 quits and v2 starts
// on the same profile folder with v1's start options (--bind, --port,
// --discovery-port, --lookup-port), gets its home screen ready on loopback
// (no LAN error; on to the product server) and shows its version;
// before v1 quits its dialog says that the program restarts, and from then
// until v2 is up a window says it (the update's notice between the two), under
// a window manager. Installer and uninstaller speak Korean only. A v2 whose
// installer or whose metadata has one byte changed is refused with the
// runner's text, and v1 keeps running.
//
// Root: the test runs in a network namespace of its own with loopback alone,
// so that a program started again without --bind finds no LAN address (and
// says so) instead of reaching the machine's network.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testing/shell_command.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_programs.hpp"
#include "tools/two_instance_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using remote::tools::testing::Desk;
using remote::tools::testing::Instance;
using remote::tools::testing::wait_for;
using test_support::on_path;
using test_support::read_text;
using test_support::run_logged;
using test_support::TempFolder;

// The processes that run `program` as the program (not as an update's
// notice, which the ending copy starts from its own executable).
std::vector<pid_t> processes_of(const fs::path& program) {
    std::vector<pid_t> found;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code error;
        if (fs::read_symlink(entry.path() / "exe", error) != program) continue;
        std::ifstream in(entry.path() / "cmdline");
        const std::string command{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        if (command.find("--update-notice=") == std::string::npos) found.push_back(std::stoi(name));
    }
    return found;
}

std::string command_line(pid_t pid) {
    std::string text = read_text("/proc/" + std::to_string(pid) + "/cmdline");
    for (char& c : text)
        if (c == '\0') c = ' ';
    return text;
}

// The lines of `output` that hold an English phrase: three words of Latin
// letters in a row.
std::vector<std::string> english_lines(const std::string& output) {
    static const std::regex phrase("[A-Za-z]+ [A-Za-z]+ [A-Za-z]+");
    std::vector<std::string> out;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, phrase)) out.push_back(line);
    return out;
}

// The byte at `offset` of `file` replaced by another.
void change_byte(const fs::path& file, std::size_t offset) {
    std::string bytes = read_text(file);
    ASSERT_LT(offset, bytes.size());
    bytes[offset] = static_cast<char>(bytes[offset] == '0' ? '1' : '0');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
}

// Opens the update dialog from the app menu until `shown` holds (the first
// clicks may come before the app has its updater).
template <class Shown>
bool open_update_dialog(Instance& instance, Shown shown, std::chrono::milliseconds patience = 90s) {
    return wait_for(
        [&] {
            if (shown()) return true;
            if (const auto item = instance.menu_item("업데이트 확인")) {
                instance.click(*item);
            } else if (const auto menu = instance.widget("appMenu"); menu && menu->visible && menu->enabled) {
                instance.click(*menu);
            }
            return wait_for(shown, 2s);
        },
        patience);
}

class ReleaseUpdate : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root: the test runs in a network namespace of its own";
        for (const char* tool : {"makeself", "dpkg-deb", "dpkg-shlibdeps", "openssl", "ip"})
            if (!on_path(tool)) GTEST_SKIP() << tool << " is missing (scripts/setup installs it)";
        ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare failed (errno " << errno << ")";
        std::string output;
        ASSERT_EQ(run_logged("ip link set lo up", temp_.path() / "links.log", output), 0) << output;

        // The key, made now; both releases from this build.
        const fs::path key = temp_.path() / "release-key.pem";
        ASSERT_EQ(run_logged("openssl ecparam -name prime256v1 -genkey -noout -out '" + key.string() + "'",
                             temp_.path() / "key.log", output),
                  0)
            << output;
        ASSERT_EQ(run_logged("'" SOURCE_DIR "/scripts/sign-release' --public-key '" + key.string() + "'",
                             temp_.path() / "public.log", output),
                  0)
            << output;
        public_key_ = output.substr(0, output.find('\n'));
        ASSERT_EQ(public_key_.size(), 128u) << output;
        const fs::path dist = temp_.path() / "dist";
        for (const auto& [program, version, build] :
             {std::tuple{OMBRIX_STAMP_V1, "0.3.8", "30"}, std::tuple{OMBRIX_STAMP_V2, "0.3.9", "31"}}) {
            ASSERT_EQ(run_logged("'" SOURCE_DIR "/scripts/package' --only run --build-dir '" BUILD_DIR "' --out '" +
                                     dist.string() + "' --program '" + program + "' --version " + version +
                                     " --build-number " + build,
                                 temp_.path() / "package.log", output),
                      0)
                << output;
        }
        v1_ = dist / "zerav-0.3.8-30.run";
        v2_ = dist / "zerav-0.3.9-31.run";
        ASSERT_TRUE(fs::is_regular_file(v1_) && fs::is_regular_file(v2_));
        ASSERT_EQ(run_logged("'" SOURCE_DIR "/scripts/sign-release' '" + key.string() + "' '" + v2_.string() + "'",
                             temp_.path() / "sign.log", output),
                  0)
            << output;
        ASSERT_TRUE(fs::is_regular_file(v2_.string() + ".json")) << output;
    }

    TempFolder temp_;
    std::string public_key_;
    fs::path v1_, v2_;
};

enum class Change { none, installer, metadata };

TEST_F(ReleaseUpdate, TheDialogReplacesV1WithV2AndRefusesAChangedByte) {
    struct Case {
        const char* name;
        Change change;
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"installer", Change::installer, "Installer SHA-256 mismatch"},
        {"metadata", Change::metadata, "Release signature verification failed"},
        {"signed", Change::none, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = temp_.path() / c.name;
        const fs::path home = folder / "home";
        const fs::path served = folder / "served";
        fs::create_directories(served);
        fs::copy_file(v2_, served / v2_.filename());
        fs::copy_file(v2_.string() + ".json", served / "metadata.json");
        if (c.change == Change::installer) change_byte(served / v2_.filename(), fs::file_size(v2_) / 2);
        if (c.change == Change::metadata) {
            const std::string metadata = read_text(served / "metadata.json");
            change_byte(served / "metadata.json", metadata.rfind('"') - 1);  // the signature's last digit
        }
        test_support::TestServerProcess server(
            ZERAV_TEST_SERVER,
            {"--signed-release", (served / "metadata.json").string(), (served / v2_.filename()).string()});

        // v1, installed per user as a person would.
        std::string output;
        ASSERT_EQ(run_logged("env HOME='" + home.string() + "' XDG_DATA_HOME='" + home.string() + "/.local/share' '" +
                                 v1_.string() + "'",
                             folder / "install-v1.log", output),
                  0)
            << output;
        const fs::path installed = home / ".local/lib/ombrix";
        ASSERT_TRUE(fs::is_regular_file(installed / "ombrix-uninstall")) << output;
        ASSERT_EQ(read_text(installed / "version"), "0.3.8-30\n");
        // It says what it did in Korean, and nothing in English.
        EXPECT_NE(output.find("ZERAV 0.3.8-30을(를) " + installed.string() + "에 설치했습니다."), std::string::npos)
            << output;
        EXPECT_EQ(english_lines(output), std::vector<std::string>()) << output;

        Desk desk(c.name, 1920, 1080, true);
        using runner::testing::free_loopback_port;
        const Instance::Ports ports{free_loopback_port(SOCK_STREAM), free_loopback_port(SOCK_DGRAM),
                                    free_loopback_port(SOCK_DGRAM)};
        Instance v1(desk, home / ".local/bin/ombrix", home, ports,
                    {{"ZERAV_SERVER_URL", server.server()}, {"ZERAV_TEST_RELEASE_KEY", public_key_}});
        const fs::path profile = v1.process().profile();

        if (c.change == Change::metadata) {
            // Nothing is offered; the dialog opened from the app menu tells why.
            EXPECT_TRUE(open_update_dialog(v1, [&] { return v1.text("updateError") == c.refusal; }))
                << v1.map().dump() << v1.log();
            EXPECT_FALSE(v1.widget("updateStatusButton").value_or(remote::tools::testing::Mapped{}).visible);
            EXPECT_FALSE(v1.process().wait(0ms).ended) << v1.log();
            continue;
        }

        ASSERT_TRUE(v1.click("updateStatusButton")) << v1.map().dump() << v1.log();
        ASSERT_TRUE(v1.click("updateInstall")) << v1.map().dump() << v1.log();
        if (c.change == Change::installer) {
            EXPECT_TRUE(wait_for([&] { return v1.text("updateError") == c.refusal; })) << v1.map().dump();
            EXPECT_FALSE(v1.process().wait(0ms).ended) << v1.log();
            EXPECT_EQ(read_text(installed / "version"), "0.3.8-30\n");
            continue;
        }

        // From the click until v2 is up, a window of the program is on the
        // screen at every look: v1's with its dialog, then the notice that
        // stays while the installer runs, then v2's.
        int looks = 0;
        std::vector<std::string> bare;
        std::string last_seen = "-", changes;
        bool noticed = false;
        // A look asks up to three times: one query can come back empty while
        // the window manager reparents a window that is just being mapped, and
        // xdotool ends on an X error, printing nothing, when a window it found
        // is destroyed before it reads its name (v1's own as it quits). The
        // last try counts the windows without reading their names.
        const auto look = [&] {
            const auto query = [&](const char* command) {
                return remote::tools::testing::run_on(desk.display(), command);
            };
            std::string seen;
            for (int attempt = 0; attempt < 2 && seen.empty(); ++attempt)
                seen = query("xdotool search --onlyvisible --name '^ZERAV' getwindowname %@ 2>/dev/null");
            if (seen.empty() && !query("xdotool search --onlyvisible --name '^ZERAV' 2>/dev/null").empty())
                seen = "(a window whose name was not read)\n";
            ++looks;
            if (seen.empty()) bare.push_back(std::to_string(looks));
            if (seen != last_seen) changes += "#" + std::to_string(looks) + ": " + seen + "\n";
            last_seen = seen;
            if (!noticed && seen.find("ZERAV · 업데이트\n") != std::string::npos) {
                noticed = true;
                // For a person to look at: build/test-artifacts/release_update.
                const fs::path pictures = fs::path(BUILD_DIR) / "test-artifacts" / "release_update";
                fs::create_directories(pictures);
                desk.photograph(pictures / "update-notice.png");
            }
        };
        // Before v1 quits on its own, its dialog says what happens.
        bool told = false;
        EXPECT_TRUE(wait_for(
            [&] {
                look();
                told = told || v1.text("updateStateText") == "업데이트를 설치하고 있습니다. 잠시 후 다시 시작합니다.";
                return v1.process().wait(0ms).ended;
            },
            60s))
            << v1.log();
        EXPECT_TRUE(told) << v1.map().dump();
        const runner::testing::ProcessEnd end = v1.process().wait(60s);
        EXPECT_TRUE(end.exited && end.code == 0) << end << "\n" << v1.log();
        const fs::path log = profile / "updates" / (v2_.filename().string() + ".install.log");
        const fs::path program = installed / "ombrix";
        EXPECT_TRUE(wait_for(
            [&] {
                look();
                return !processes_of(program).empty();
            },
            90s))
            << read_text(log);
        EXPECT_TRUE(fs::is_regular_file(log));
        EXPECT_EQ(read_text(installed / "version"), "0.3.9-31\n") << read_text(log);
        EXPECT_TRUE(fs::is_regular_file(installed / "ombrix-uninstall"));
        // On the same profile folder with v1's start options (a short-lived
        // fork of it may show up beside it).
        const std::vector<std::string> options = {
            "--profile-dir=" + profile.string(), "--bind=127.0.0.1", "--port=" + std::to_string(ports.port),
            "--discovery-port=" + std::to_string(ports.discovery), "--lookup-port=" + std::to_string(ports.lookup)};
        std::string seen;
        EXPECT_TRUE(wait_for([&] {
            for (const pid_t pid : processes_of(program)) {
                seen = command_line(pid) + " ";
                if (std::all_of(options.begin(), options.end(),
                                [&](const std::string& o) { return seen.find(" " + o + " ") != std::string::npos; }))
                    return true;
            }
            return false;
        })) << seen;
        // Its home screen (the map v2 writes has no update dialog) is ready:
        // the runner started on its LAN address, so the app went on to the
        // product server. (The device code shown with a product server is the
        // server's, given at sign-in.) Without --bind it would show the LAN
        // error and never reach the server.
        EXPECT_TRUE(wait_for(
            [&] {
                look();
                return !v1.widget("updateDialog") && v1.text("serverStateButton") == "Talvo 로그인 필요";
            },
            60s))
            << v1.map().dump() << read_text(log);
        EXPECT_EQ(v1.text("lanError"), "");
        EXPECT_TRUE(noticed);
        EXPECT_EQ(bare, std::vector<std::string>()) << "looks without a window, of " << looks << "\n" << changes;
        // The notice has gone with v2 up.
        EXPECT_TRUE(wait_for([&] {
            return remote::tools::testing::run_on(desk.display(),
                                                  "xdotool search --onlyvisible --name '^ZERAV · 업데이트$'") == "";
        }));

        // v2 on the same display and map: its update dialog shows its version.
        EXPECT_TRUE(
            open_update_dialog(v1, [&] { return v1.text("currentVersion").find("0.3.9") != std::string::npos; }))
            << v1.map().dump() << read_text(log);

        for (const pid_t pid : processes_of(program)) ::kill(pid, SIGTERM);
        EXPECT_TRUE(wait_for([&] { return processes_of(program).empty(); }, 30s));

        // The uninstaller removes it and says so in Korean.
        ASSERT_EQ(run_logged("env HOME='" + home.string() + "' '" + (installed / "ombrix-uninstall").string() + "'",
                             folder / "uninstall.log", output),
                  0)
            << output;
        EXPECT_NE(output.find("ZERAV를 제거했습니다."), std::string::npos) << output;
        EXPECT_EQ(english_lines(output), std::vector<std::string>()) << output;
        EXPECT_FALSE(fs::exists(installed / "ombrix"));
    }
}

}  // namespace
