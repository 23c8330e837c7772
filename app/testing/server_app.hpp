#pragma once
// The app in server mode for screen tests: zerav-test-server on 127.0.0.1,
// a device key of the test's own that answers "serverProof", the saved
// sign-in kept in the profile folder, and the real sign-in whose browser is
// `zerav-test-server browse` (or one that opens nothing) on a free loopback
// port. Not part of the app library.

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/session/lan_controller.hpp"
#include "app/testing/app_harness.hpp"
#include "app/testing/server_control.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "toolkit/channel_contract.hpp"
#include "testing/temp_folder.hpp"
#include "testing/test_programs.hpp"

namespace app::testing {

// A folder of the test's own, removed at the end; the device key's user
// configuration lives in it.
struct TestFolder {
    TestFolder() { ::setenv("XDG_CONFIG_HOME", (path / "config").c_str(), 1); }
    test_support::TempFolder temp{"server-app"};
    std::filesystem::path path = temp.path();
};

// The test server, the browser stand-ins and the device key; outlives the
// apps that use it.
struct ServerEnvironment {
    explicit ServerEnvironment(const std::string& serverProgram)
        : server(serverProgram, std::vector<std::string>{"--control"}),
          browser(folder.path, serverProgram, server.issuer()) {
        std::filesystem::create_directories(folder.path / "key");
        key = std::make_unique<remote::identity::DeviceIdentity>(folder.path / "key");
        idleBrowser = (folder.path / "idle-browser.sh").string();
        std::ofstream(idleBrowser) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(idleBrowser, std::filesystem::perms::owner_all);
    }
    std::string publicKey() const { return remote::hex_lower(key->public_key()); }

    TestFolder folder;
    test_support::TestServerProcess server;
    TestBrowser browser;
    std::unique_ptr<remote::identity::DeviceIdentity> key;
    // A browser that opens nothing: a sign-in waits in its browser step.
    std::string idleBrowser;
};

// The app with the environment's server and issuer addresses (or the
// `addresses` given) and its device key; with `profile`, that folder's files
// are the profile's at start.
struct ServerModeApp {
    explicit ServerModeApp(ServerEnvironment& environment, bool browserVisits = true,
                           const std::filesystem::path& profile = {}, std::optional<AppSettings> addresses = {})
        : env(environment) {
        AppSettings settings = addresses ? *addresses : AppSettings{env.server.server(), env.server.issuer()};
        settings.redirectPort = 0;
        settings.browserProgram = browserVisits ? env.browser.settings().browserProgram : env.idleBrowser;
        app = std::make_unique<AppHarness>(std::vector<std::string>{}, settings);
        if (!profile.empty())
            std::filesystem::copy(
                profile, app->profile(),
                std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
        app->clock().setUtc(std::chrono::system_clock::now());
        keepIdentitySession(app->runner(), app->profile());
        answerServerProof(app->runner(), *env.key);
        app->status()[contract::lan::key::kPublicKey] = env.publicKey();
    }

    // Started; the first poll puts the runner into server mode and the
    // client's first connection attempt has ended.
    bool start() {
        app->start();
        app->poll();
        const bool ready = run_until([&] { return controller().serverMode() && !server().busy(); });
        app->settle();
        return ready;
    }

    // Signs in and registers through the server client, as the server
    // dialog does; true once online.
    bool registerDevice(const std::string& name) {
        runTask(controller().runServerStep(server().signInIdentity()));
        runTask(controller().runServerStep(server().registerDevice(name)));
        const bool online = run_until([&] { return server().state() == "online"; });
        app->poll();
        return online;
    }

    LanController& controller() const { return app->controller(); }
    ServerClient& server() const { return controller().server(); }
    std::size_t requests() { return serverLog(env.server.server()).size(); }
    std::size_t requests(const std::string& path) { return serverLog(env.server.server(), path).size(); }

    ServerEnvironment& env;
    std::unique_ptr<AppHarness> app;
};

}  // namespace app::testing
