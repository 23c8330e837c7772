// test-labels: unit
// The built app library, loaded and run by a real engine.
#include <gtest/gtest.h>

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <QVariant>
#include <QWidget>

#include "app/core/fixed_settings.hpp"
#include "app/session/lan_options.hpp"
#include "app/testing/test_support.hpp"
#include "toolkit/engine.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;

// A temporary program folder whose data folder holds a copy of app.so.
class DataFolder {
public:
    DataFolder() {
        fs::create_directory(root_ / "data");
        fs::copy_file(APP_MODULE, root_ / "data" / "app.so");
    }
    fs::path data() const { return root_ / "data"; }

private:
    test_support::TempFolder temp_{"app-module"};
    std::filesystem::path root_ = temp_.path();
};

TEST(AppModuleTest, TheEngineBuildsTheRootThatTheArgumentsChoose) {
    testing::application();
    struct Case {
        std::vector<std::string> arguments;
        const char* root;
        const char* title;
        std::optional<std::string> startupError;
    };
    const std::vector<Case> cases = {
        {{}, "LanApp", "Talvo Zerav", std::nullopt},
        {{"--background=true", "--profile-dir=/tmp/p"}, "LanApp", "Talvo Zerav", std::nullopt},
        {{"--port=0"}, "LanApp", "Talvo Zerav", kBadLanOptionsText},
        {{"--width=2560"}, "LanApp", "Talvo Zerav", kBadLanOptionsText},
        {{"--fixture"}, "LocalMediaApp", "로컬 화면 미리보기", std::nullopt},
        {{"--local", "--width=2560", "--interpolate"}, "LocalMediaApp", "로컬 화면 미리보기", std::nullopt},
        {{"--auto=bogus"}, "LocalMediaApp", "로컬 화면 미리보기", kBadBackendText},
        // The runner's profile folder given to a preview is no option of the preview's.
        {{"--profile-dir=/x", "--local"}, "LocalMediaApp", "로컬 화면 미리보기", std::nullopt},
        {{"--local", "--profile-dir"},
         "LocalMediaApp",
         "로컬 화면 미리보기",
         std::string(kUnknownOptionText) + "--profile-dir"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        DataFolder folder;
        toolkit::Engine engine(toolkit::Project{folder.data(), c.arguments});
        engine.run();
        QWidget* root = engine.view()->findChild<QWidget*>(QString::fromLatin1(c.root));
        ASSERT_NE(root, nullptr);
        // The session app shows the home screen with this PC's code.
        EXPECT_EQ(root->findChild<QWidget*>(QStringLiteral("localCode")) != nullptr, std::string(c.root) == "LanApp");
        EXPECT_EQ(root->windowTitle().toStdString(), c.title);
        EXPECT_EQ(root->locale().name().toStdString(), "en_US");
        const QVariant error = root->property("startupError");
        if (c.startupError) {
            EXPECT_EQ(error.toString().toStdString(), *c.startupError);
        } else {
            EXPECT_FALSE(error.isValid());
        }
    }
}

// The names of the symbols that the library's dynamic symbol table defines.
std::set<std::string> definedDynamicSymbols(const fs::path& library) {
    // Read whole in one call: the sanitized build's library is about 100 MB.
    std::vector<char> file(fs::file_size(library));
    std::ifstream in(library, std::ios::binary);
    if (!in.read(file.data(), static_cast<std::streamsize>(file.size()))) throw std::runtime_error("cannot read");
    if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0) {
        throw std::runtime_error("not an ELF file");
    }
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    const auto section = [&](std::size_t index) {
        Elf64_Shdr entry;
        const std::size_t at = header.e_shoff + index * header.e_shentsize;
        if (at + sizeof entry > file.size()) throw std::runtime_error("section header out of range");
        std::memcpy(&entry, file.data() + at, sizeof entry);
        return entry;
    };
    std::set<std::string> names;
    for (std::size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr symbols = section(i);
        if (symbols.sh_type != SHT_DYNSYM) continue;
        const Elf64_Shdr strings = section(symbols.sh_link);
        for (std::size_t offset = 0; offset + sizeof(Elf64_Sym) <= symbols.sh_size; offset += sizeof(Elf64_Sym)) {
            Elf64_Sym symbol;
            std::memcpy(&symbol, file.data() + symbols.sh_offset + offset, sizeof symbol);
            if (symbol.st_shndx == SHN_UNDEF || symbol.st_name == 0) continue;
            if (ELF64_ST_BIND(symbol.st_info) == STB_LOCAL) continue;
            names.insert(file.data() + strings.sh_offset + symbol.st_name);
        }
    }
    return names;
}

TEST(AppModuleTest, TheLibraryExportsOnlyItsEntryPoint) {
    EXPECT_EQ(definedDynamicSymbols(APP_MODULE), std::set<std::string>{"toolkit_app_main"});
}

TEST(AppModuleTest, TheEnvironmentOverridesTheBuiltInAddresses) {
    struct Case {
        const char* server;  // nullptr: unset
        const char* issuer;
        AppSettings expected;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, {"https://built.in", "https://issuer.in"}},
        {"http://127.0.0.1:8080", nullptr, {"http://127.0.0.1:8080", "https://issuer.in"}},
        {"", "http://127.0.0.1:9", {"", "http://127.0.0.1:9"}},
    };
    for (const auto& c : cases) {
        c.server ? setenv("ZERAV_SERVER_URL", c.server, 1) : unsetenv("ZERAV_SERVER_URL");
        c.issuer ? setenv("ZERAV_ISSUER_URL", c.issuer, 1) : unsetenv("ZERAV_ISSUER_URL");
        const AppSettings settings = AppSettings::fromEnvironment("https://built.in", "https://issuer.in");
        EXPECT_EQ(settings.serverUrl, c.expected.serverUrl);
        EXPECT_EQ(settings.issuerUrl, c.expected.issuerUrl);
        EXPECT_EQ(settings.hasServer(), !c.expected.serverUrl.empty());
    }
    unsetenv("ZERAV_SERVER_URL");
    unsetenv("ZERAV_ISSUER_URL");
}

// The sign-in goes to the issuer address when one is set, else to the
// issuer that the product server serves.
TEST(AppModuleTest, WithoutAnIssuerAddressTheSignInUsesTheServersIssuer) {
    struct Case {
        AppSettings settings;
        const char* issuer;
    };
    const std::vector<Case> cases = {
        {{"http://127.0.0.1:40998", ""}, "http://127.0.0.1:40998/issuer"},
        {{"https://zerav.example.org/", ""}, "https://zerav.example.org/issuer"},
        {{"http://127.0.0.1:40998", "https://login.example.org/realm"}, "https://login.example.org/realm"},
        {{"", ""}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.serverUrl);
        EXPECT_EQ(c.settings.signInIssuer(), c.issuer);
    }
}

}  // namespace
}  // namespace app
