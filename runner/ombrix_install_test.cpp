// test-labels: x11
// The installed program: `cmake --install` of this build into a temporary
// prefix lays out the program, its app library, the link in bin/, the
// desktop entry and the icon; desktop-file-validate accepts the entry; and
// the link in bin/ starts the program with an app from its data folder and
// ends on SIGTERM with 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "remote/media/x11_test_server.hpp"
#include "runner/ombrix_instance_test_support.hpp"
#include "runner/testapp/ombrix_process.hpp"
#include "testing/shell_command.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runner::testing::DeskView;
using runner::testing::ProcessEnd;
using runner::testing::RunnerInstance;
using test_support::read_text;
using test_support::run_logged;
using test_support::TempFolder;

TEST(OmbrixInstall, TheInstalledLinkStartsWithItsDataFolderAndQuitsOnSigterm) {
    TempFolder temp;
    const fs::path prefix = temp.path() / "prefix";
    std::string output;
    ASSERT_EQ(run_logged("'" CMAKE_COMMAND "' --install '" CMAKE_BINARY_DIR "' --prefix '" + prefix.string() + "'",
                         temp.path() / "install.log", output),
              0)
        << output;

    // What goes where: the programs of the administrator input service sit
    // beside ombrix, which starts them from its own folder.
    for (const char* file : {"lib/ombrix/ombrix", "lib/ombrix/zerav_input_helper", "lib/ombrix/ZeravInput",
                             "lib/ombrix/zerav-input-service-setup", "lib/ombrix/unins000"})
        EXPECT_EQ(::access((prefix / file).c_str(), X_OK), 0) << file;
    for (const char* file : {"lib/ombrix/data/app.so", "lib/ombrix/zerav-input.service",
                             "share/applications/ombrix.desktop", "share/icons/hicolor/scalable/apps/ombrix.svg"})
        EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file;
    ASSERT_TRUE(fs::is_symlink(prefix / "bin/ombrix"));
    EXPECT_EQ(fs::read_symlink(prefix / "bin/ombrix"), fs::path("../lib/ombrix/ombrix"));

    // The desktop entry starts the installed link by its absolute path.
    const fs::path entry = prefix / "share/applications/ombrix.desktop";
    EXPECT_EQ(run_logged("desktop-file-validate '" + entry.string() + "'", temp.path() / "validate.log", output), 0)
        << output;
    EXPECT_TRUE(output.empty()) << output;
    const std::string text = read_text(entry);
    for (const std::string& line :
         std::vector<std::string>{"Name=ZERAV", "Comment[ko]=이 PC와 다른 PC에 원격으로 접속합니다",
                                  "Exec=" + (prefix / "bin/ombrix").string(), "Icon=ombrix", "StartupWMClass=ombrix",
                                  "Categories=Network;RemoteAccess;", "X-GNOME-SingleWindow=true"})
        EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << " in\n" << text;

    // With the toolkit's test app as its app library, the link starts the
    // program: its window shows once the app drew its first frame.
    fs::copy_file(TOOLKIT_TEST_APP, prefix / "lib/ombrix/data/app.so", fs::copy_options::overwrite_existing);
    remote::media::testing::PrivateXServer desk(1400, 1000);
    RunnerInstance::Options options;
    options.display = desk.display();
    options.home = temp.path() / "user";
    options.driver = false;
    RunnerInstance ombrix(prefix / "bin/ombrix", options);
    DeskView view(desk.display());
    EXPECT_TRUE(runner::testing::eventually([&] {
        return view.window("ZERAV", ombrix.pid()) != 0 || ombrix.wait(0ms).ended;
    })) << ombrix.errors();
    EXPECT_NE(view.window("ZERAV", ombrix.pid()), 0u) << ombrix.errors();
    // It ends once its bridges have closed; on a loaded machine that can take
    // more than a few seconds, so the limit is only a safety net for a hang.
    ombrix.signal(SIGTERM);
    const ProcessEnd end = ombrix.wait(2min);
    EXPECT_TRUE(end.exited && end.code == 0) << end << "\n" << ombrix.errors();
}

}  // namespace
