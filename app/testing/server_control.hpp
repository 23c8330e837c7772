#pragma once
// Tests that talk to zerav-test-server: its control interface ("/test/...")
// over HTTP on the event loop, and the runner side of the saved sign-in
// session kept in a test's profile folder. Not part of the app library.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/server/http_call.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/testing/fake_runner.hpp"
#include "app/testing/test_support.hpp"
#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/identity_session.hpp"
#include "remote/identity/server_proof.hpp"
#include "toolkit/channel_contract.hpp"

namespace app::testing {

// One request to the server at `base`; its answer as JSON (discarded when it is none).
inline nlohmann::json serverCall(const std::string& base, const std::string& method, const std::string& path,
                                 const nlohmann::json& body = {}) {
    HttpRequestSpec spec;
    spec.method = method;
    spec.url = base + path;
    if (!body.is_null()) {
        spec.headers.emplace_back("Content-Type", "application/json");
        spec.body = body.dump();
    }
    spec.maxBody = 16 * 1024 * 1024;
    Completion<HttpAnswer> done;
    const auto call = HttpCall::start(spec, done.resolver());
    const HttpAnswer answer =
        runTask([](Completion<HttpAnswer>& waited) -> Task<HttpAnswer> { co_return co_await waited; }(done));
    return nlohmann::json::parse(answer.body, nullptr, false);
}

// POST "/test/<endpoint>".
inline void serverControl(const std::string& base, const std::string& endpoint, const nlohmann::json& body) {
    serverCall(base, "POST", "/test/" + endpoint, body);
}

// The logged HTTP requests to `path` (every one when empty), oldest first.
inline std::vector<nlohmann::json> serverLog(const std::string& base, const std::string& path = {}) {
    const nlohmann::json log = serverCall(base, "GET", "/test/log");
    std::vector<nlohmann::json> out;
    for (const auto& entry : log["entries"])
        if (entry.value("kind", "") == "http" && (path.empty() || entry.value("path", "") == path))
            out.push_back(entry);
    return out;
}

// "identitySessionRead", "identitySessionWrite" and "identitySessionClear"
// answered from the identity area's store in `profile`.
inline void keepIdentitySession(FakeRunner& runner, const std::filesystem::path& profile) {
    runner.handle(contract::lan::kChannel, contract::lan::method::kIdentitySessionRead,
                  [profile](const auto&, toolkit::MethodResult result) {
                      result.success(remote::identity::read_identity_session(profile));
                  });
    runner.handle(contract::lan::kChannel, contract::lan::method::kIdentitySessionWrite,
                  [profile](const auto& arguments, toolkit::MethodResult result) {
                      const auto& map = arguments.template get<toolkit::EncodableMap>();
                      remote::identity::write_identity_session(
                          profile, map.at(contract::lan::key::kSession).template get<std::string>());
                      result.success();
                  });
    runner.handle(contract::lan::kChannel, contract::lan::method::kIdentitySessionClear,
                  [profile](const auto&, toolkit::MethodResult result) {
                      remote::identity::clear_identity_session(profile);
                      result.success();
                  });
}

// "serverProof" answered with `key`'s signature over the proof text, as the
// runner signs it; `key` must outlive the runner's use.
inline void answerServerProof(FakeRunner& runner, const remote::identity::DeviceIdentity& key) {
    runner.handle(contract::lan::kChannel, contract::lan::method::kServerProof,
                  [&key](const auto& arguments, toolkit::MethodResult result) {
                      const auto& map = arguments.template get<toolkit::EncodableMap>();
                      const auto text = [&](const char* name) { return map.at(name).template get<std::string>(); };
                      const std::string proof = remote::identity::server_proof_text(
                          text(contract::lan::key::kPurpose), text(contract::lan::key::kChallengeId),
                          text(contract::lan::key::kNonce), key.public_key(), text(contract::lan::key::kTicket));
                      const auto signature = key.sign(remote::identity::sha256(
                          std::span(reinterpret_cast<const std::uint8_t*>(proof.data()), proof.size())));
                      result.success(remote::hex_lower(signature));
                  });
}

// Sign-in settings for the test server at `issuer`: a free loopback port and
// `zerav-test-server browse` (the program at `serverProgram`) as the browser,
// started through a script in `folder` that notes its pid; the destructor
// ends a browse that is still running.
class TestBrowser {
public:
    TestBrowser(const std::filesystem::path& folder, const std::string& serverProgram, const std::string& issuer)
        : script_(folder / "browser.sh"), pidfile_(script_.string() + ".pid") {
        std::ofstream out(script_);
        out << "#!/bin/sh\necho $$ > '" << pidfile_ << "'\nexec '" << serverProgram
            << "' browse \"$1\" --page /nonexistent\n";
        out.close();
        std::filesystem::permissions(script_, std::filesystem::perms::owner_all);
        settings_.issuer = issuer;
        settings_.redirectPort = 0;
        settings_.browserProgram = script_.string();
    }
    ~TestBrowser() {
        std::ifstream in(pidfile_);
        pid_t pid = 0;
        if (in >> pid && pid > 0) ::kill(pid, SIGTERM);
    }
    TestBrowser(const TestBrowser&) = delete;
    TestBrowser& operator=(const TestBrowser&) = delete;

    const TalvoIdentity::Settings& settings() const { return settings_; }

private:
    std::filesystem::path script_;
    std::string pidfile_;
    TalvoIdentity::Settings settings_;
};

}  // namespace app::testing
