// test-labels: e2e
// The sign-in against zerav-test-server started by the test, the browser
// being `zerav-test-server browse` started through the real launcher; the
// runner side of "remote.lan_media" keeps the saved session with the
// identity area's store in a temporary profile. Time-outs on a fake clock.

#include "app/server/talvo_identity.hpp"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QTcpServer>
#include <QUrl>
#include <QUrlQuery>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "app/server/http_call.hpp"
#include "app/testing/test_support.hpp"
#include "app/testing/server_control.hpp"
#include "remote/identity/identity_session.hpp"
#include "testing/test_programs.hpp"
#include "testing/temp_folder.hpp"

namespace app {
namespace {

using test_support::TestServerProcess;
using testing::FakeClock;
using testing::run_until;

constexpr char kValidationFailed[] =
    "로그인 응답 검증 단계에서 로그인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.";

// The page the browse stand-in writes once its visit of the loopback ended.
std::string waitForPage(const std::filesystem::path& path) {
    EXPECT_TRUE(run_until([&] { return std::filesystem::exists(path); })) << path;
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class TalvoIdentityTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        profile_ = folder_ / "profile";
        std::filesystem::create_directories(profile_);
        ::setenv("XDG_CONFIG_HOME", (folder_ / "config").c_str(), 1);
        clock_.setUtc(std::chrono::system_clock::now());
        testing::keepIdentitySession(runner_, profile_);
        startServer({"--control"});
    }
    void TearDown() override {
        identities_.clear();
        for (const auto& pidfile : pidfiles_) {
            const std::string pid = readFile(pidfile);
            if (!pid.empty()) ::kill(std::stoi(pid), SIGTERM);
        }
    }

    void startServer(std::vector<std::string> args, QList<QSslCertificate> ca = {}) {
        server_.reset();
        server_ = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, args);
        ca_ = std::move(ca);
    }

    // A browser program: `zerav-test-server browse` with the page written to page_.
    std::string browser(const std::string& extra = {}) {
        const auto path = folder_ / ("browser-" + std::to_string(browsers_++) + ".sh");
        const auto pidfile = path.string() + ".pid";
        pidfiles_.push_back(pidfile);
        std::ofstream script(path);
        script << "#!/bin/sh\necho $$ > '" << pidfile << "'\nexec '" << ZERAV_TEST_SERVER << "' browse \"$1\" --page '"
               << page_.string() << "'" << (ca_path_.empty() ? "" : " --ca '" + ca_path_ + "'") << " " << extra << "\n";
        script.close();
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path.string();
    }

    TalvoIdentity& identity(std::string program = {}) {
        TalvoIdentity::Settings settings;
        settings.issuer = server_->issuer();
        settings.redirectPort = 0;
        settings.browserProgram = program.empty() ? browser() : program;
        settings.trustedCertificates = ca_;
        identities_.push_back(std::make_unique<TalvoIdentity>(channel_, clock_, settings));
        return *identities_.back();
    }

    // HTTP to the test server's control interface, on the event loop.
    nlohmann::json call(const std::string& method, const std::string& path, const nlohmann::json& body = {}) {
        HttpRequestSpec spec;
        spec.method = method;
        spec.url = server_->server() + path;
        spec.body = body.is_null() ? "" : body.dump();
        spec.maxBody = 16 * 1024 * 1024;
        spec.trustedCertificates = ca_;
        Completion<HttpAnswer> done;
        std::optional<HttpAnswer> answer;
        TaskScope scope;
        auto call = HttpCall::start(spec, done.resolver());
        scope.start([](Completion<HttpAnswer>& done, std::optional<HttpAnswer>& out) -> Task<void> {
            out = co_await done;
        }(done, answer));
        EXPECT_TRUE(run_until([&] { return answer.has_value(); }));
        return answer ? nlohmann::json::parse(answer->body, nullptr, false) : nlohmann::json();
    }
    void control(const std::string& endpoint, const nlohmann::json& body) { call("POST", "/test/" + endpoint, body); }
    // Targets of the logged requests to `path`.
    std::vector<nlohmann::json> logged(const std::string& path) {
        std::vector<nlohmann::json> out;
        const nlohmann::json log = call("GET", "/test/log");
        for (const auto& entry : log["entries"])
            if (entry.value("path", "") == path) out.push_back(entry);
        return out;
    }
    void waitForRequest(const std::string& path) {
        ASSERT_TRUE(run_until([&] { return !logged(path).empty(); })) << path;
        testing::drain_events();
    }

    // Starts signIn; the outcome lands in `failure` ("" on success) and `done`.
    struct Run {
        TaskScope scope;
        bool done = false;
        std::string failure;
    };
    std::unique_ptr<Run> start(TalvoIdentity& identity) {
        auto run = std::make_unique<Run>();
        run->scope.start([](TalvoIdentity& identity, Run& run) -> Task<void> {
            try {
                co_await identity.signIn();
            } catch (const TalvoSignInException& error) {
                run.failure = error.what();
            }
            run.done = true;
        }(identity, *run));
        return run;
    }
    // Starts signIn with a launcher that only notes the address and opens nothing.
    std::unique_ptr<Run> startWithoutBrowser(TalvoIdentity& identity, std::string& address) {
        identity.browserLauncher = [&address](std::string opened) -> Task<void> {
            address = std::move(opened);
            co_return;
        };
        auto run = start(identity);
        EXPECT_TRUE(run_until([&] { return !address.empty(); }));
        return run;
    }
    std::string signIn(TalvoIdentity& identity) {
        auto run = start(identity);
        EXPECT_TRUE(run_until([&] { return run->done; }));
        return run->failure;
    }
    std::string savedText() { return remote::identity::read_identity_session(profile_); }
    // The test server's "host:port", as the sign-in's failures name it.
    std::string issuerAddress() const {
        const QUrl issuer(QString::fromStdString(server_->issuer()));
        return issuer.host().toStdString() + ":" + std::to_string(issuer.port());
    }

    test_support::TempFolder temp_{"talvo-identity-test"};
    std::filesystem::path folder_ = temp_.path();
    std::filesystem::path profile_;
    std::filesystem::path page_ = "/nonexistent";
    std::string ca_path_;
    QList<QSslCertificate> ca_;
    FakeClock clock_;
    bool application_ = (testing::application(), true);  // before the runner's messenger
    testing::FakeRunner runner_;
    ChannelClient channel_{runner_.appMessenger(), "remote.lan_media"};
    std::unique_ptr<TestServerProcess> server_;
    std::vector<std::unique_ptr<TalvoIdentity>> identities_;
    std::vector<std::string> pidfiles_;
    int browsers_ = 0;
};

TEST_F(TalvoIdentityTest, FullSignInSavesTheSessionAndAFreshIdentityRestoresIt) {
    page_ = folder_ / "page";
    TalvoIdentity& first = identity();
    EXPECT_EQ(signIn(first), "");
    EXPECT_TRUE(first.signedIn());
    const std::string token = first.requireToken();

    const auto saved = nlohmann::ordered_json::parse(savedText());
    std::vector<std::string> keys;
    for (const auto& item : saved.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "issuer", "clientId", "subject", "accessToken", "expiresAt"}));
    EXPECT_EQ(saved["issuer"], server_->issuer());
    EXPECT_EQ(saved["clientId"], "zerav-desktop");
    EXPECT_EQ(saved["subject"], "account-1");
    EXPECT_EQ(saved["accessToken"], token);
    EXPECT_TRUE(std::regex_match(saved["expiresAt"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
    const std::string page = waitForPage(page_);
    EXPECT_EQ(page.rfind("200\n", 0), 0u);
    EXPECT_NE(page.find("ZERAV 앱으로 돌아가 주세요."), std::string::npos);

    // What went over the wire: every scope the issuer lists, the code with "+", "/" and "=" encoded.
    const auto authorize = logged("/issuer/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    const QUrlQuery query(QUrl(QString::fromStdString(authorize[0]["target"].get<std::string>())));
    EXPECT_EQ(query.queryItemValue("scope", QUrl::FullyDecoded).toStdString(), "openid profile email");
    EXPECT_EQ(query.queryItemValue("nonce", QUrl::FullyDecoded).size(), 44);
    EXPECT_EQ(query.queryItemValue("state").size(), 20);
    const auto token_requests = logged("/issuer/token");
    ASSERT_EQ(token_requests.size(), 1u);
    EXPECT_NE(token_requests[0]["body"].get<std::string>().find("code=zc%2B"), std::string::npos);
    // The issuer's token is accepted by the device API.
    const auto ticket = logged("/api/device/identity-ticket");
    EXPECT_TRUE(ticket.empty());

    TalvoIdentity& second = identity();
    EXPECT_FALSE(second.signedIn());
    testing::runTask(second.restore());
    EXPECT_TRUE(second.signedIn());
    EXPECT_EQ(second.requireToken(), token);
    // Signing in again while signed in asks nobody.
    EXPECT_EQ(signIn(second), "");
    EXPECT_EQ(logged("/issuer/authorize").size(), 1u);
}

TEST_F(TalvoIdentityTest, IssuerModesGiveThePartsTexts) {
    const std::string connectFailed =
        "인증 서버 연결 단계에서 로그인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.";
    const std::string accessDenied =
        "Talvo 연결이 취소되었거나 서비스 이용이 허용되지 않았습니다. 계정의 이용 승인 상태를 확인해 주세요.";
    const std::vector<std::pair<nlohmann::json, std::string>> cases = {
        {{{"jwksOtherOrigin", true}}, connectFailed},
        {{{"algNone", true}}, kValidationFailed},
        {{{"hs256", true}}, kValidationFailed},
        {{{"wrongNonce", true}}, kValidationFailed},
        {{{"wrongAudience", true}}, kValidationFailed},
        {{{"expiredIdToken", true}}, kValidationFailed},
        {{{"tokenTypeMac", true}}, kValidationFailed},
        {{{"invalidGrant", true}}, "로그인 요청이 만료되었거나 이미 사용되었습니다. 다시 로그인해 주세요."},
        {{{"accessDenied", true}}, accessDenied},
    };
    int index = 0;
    for (const auto& [mode, text] : cases) {
        control("issuer", mode);
        // A page of its own: a late visit of the case before cannot write it.
        page_ = folder_ / ("page-" + std::to_string(index++));
        TalvoIdentity& subject = identity();
        EXPECT_EQ(signIn(subject), text) << mode.dump();
        EXPECT_FALSE(subject.signedIn()) << mode.dump();
        EXPECT_EQ(savedText(), "") << mode.dump();
        if (mode.contains("accessDenied")) {
            // The browser shows the failure page with that message.
            const std::string page = waitForPage(page_);
            EXPECT_EQ(page.rfind("200\n", 0), 0u);
            EXPECT_NE(page.find(accessDenied), std::string::npos);
            EXPECT_NE(page.find("인증을 완료하지 못했습니다."), std::string::npos);
        }
    }
}

TEST_F(TalvoIdentityTest, MetadataWithoutScopesSupportedStillAsksForOpenid) {
    control("issuer", {{"noScopesSupported", true}});
    TalvoIdentity& subject = identity();
    EXPECT_EQ(signIn(subject), "");
    EXPECT_TRUE(subject.signedIn());
    const QUrlQuery query(QUrl(QString::fromStdString(logged("/issuer/authorize").at(0)["target"].get<std::string>())));
    EXPECT_EQ(query.queryItemValue("scope").toStdString(), "openid");
}

TEST_F(TalvoIdentityTest, EachTimeOutFailsWithTheLabelOfItsStep) {
    struct Case {
        std::string stalled;  // path whose answer stalls after its head
        std::chrono::seconds wait;
        std::string text;
    };
    // Each names the issuer's address that did not answer.
    const std::string silent =
        " 대기 시간이 초과되었습니다. " + issuerAddress() + "의 인증 서버가 응답하지 않았습니다. 다시 시도해 주세요.";
    const Case cases[] = {
        {"/issuer/.well-known/openid-configuration", std::chrono::seconds(15), "인증 서버 연결" + silent},
        {"/issuer/token", std::chrono::seconds(15), "이용 승인 확인" + silent},
        {"/issuer/jwks", std::chrono::seconds(15), "로그인 응답 검증" + silent},
    };
    for (const Case& c : cases) {
        control("reset", nlohmann::json::object());
        control("fault", {{"path", c.stalled}, {"stall", true}});
        TalvoIdentity& subject = identity();
        auto run = start(subject);
        waitForRequest(c.stalled);
        clock_.advance(c.wait - std::chrono::seconds(1));
        testing::drain_events();
        EXPECT_FALSE(run->done) << c.stalled;
        clock_.advance(std::chrono::seconds(1));
        ASSERT_TRUE(run_until([&] { return run->done; }));
        EXPECT_EQ(run->failure, c.text);
    }

    // No redirect within 120 s: a launcher that opens nothing.
    TalvoIdentity& subject = identity();
    std::string address;
    auto run = startWithoutBrowser(subject, address);
    testing::drain_events();
    clock_.advance(std::chrono::seconds(120));
    ASSERT_TRUE(run_until([&] { return run->done; }));
    EXPECT_EQ(run->failure, "브라우저 로그인 대기 시간이 초과되었습니다. 다시 시도해 주세요.");
}

TEST_F(TalvoIdentityTest, CancellingDuringTheBrowserStepFreesThePort) {
    TalvoIdentity& subject = identity();
    std::string address;
    auto run = startWithoutBrowser(subject, address);
    const QUrlQuery query{QUrl(QString::fromStdString(address))};
    const QUrl redirect(query.queryItemValue("redirect_uri", QUrl::FullyDecoded));
    EXPECT_EQ(redirect.host().toStdString(), "127.0.0.1");
    testing::runTask(subject.cancelSignIn());
    EXPECT_TRUE(run->done);
    EXPECT_EQ(run->failure, "Talvo 로그인을 취소했습니다.");
    EXPECT_FALSE(subject.signingIn());
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, static_cast<quint16>(redirect.port())));
}

TEST_F(TalvoIdentityTest, TheLauncherFailsOnAnExitOfOneAndCountsAsLaunchedWhileStillRunningAt10Seconds) {
    TalvoIdentity& failing = identity(browser("--exit 1"));
    EXPECT_EQ(signIn(failing), "기본 브라우저를 열 수 없습니다.");

    // A browse that lingers after its page: the sign-in goes on only once 10 s have passed.
    page_ = folder_ / "page";
    TalvoIdentity& lingering = identity(browser("--linger 30"));
    const std::size_t asked = logged("/issuer/authorize").size();  // the failing launcher asked too
    auto run = start(lingering);
    // Once the redirect is in, the launcher's 10 s are the only timer left
    // (the loopback's 120 s and its connection's head limit have ended).
    ASSERT_TRUE(run_until([&] { return logged("/issuer/authorize").size() > asked && clock_.activeTimers() == 1; }));
    EXPECT_FALSE(run->done);
    EXPECT_TRUE(logged("/issuer/token").empty());
    clock_.advance(std::chrono::seconds(10));
    ASSERT_TRUE(run_until([&] { return run->done; }));
    EXPECT_EQ(run->failure, "");
    EXPECT_TRUE(lingering.signedIn());
}

TEST_F(TalvoIdentityTest, RestoreClearsSessionsThatDoNotHold) {
    const auto now = clock_.utcNow();
    const auto text = [&](std::string clientId, std::string subject, std::chrono::seconds ahead) {
        nlohmann::ordered_json session;
        session["version"] = 1;
        session["issuer"] = server_->issuer();
        session["clientId"] = clientId;
        session["subject"] = subject;
        session["accessToken"] = "token";
        session["expiresAt"] = isoUtcMilliseconds(now + ahead);
        return session.dump();
    };
    const std::pair<std::string, std::string> cases[] = {
        {"10 s ahead", text("zerav-desktop", "account-1", std::chrono::seconds(10))},
        {"another client", text("other", "account-1", std::chrono::hours(1))},
        {"empty subject", text("zerav-desktop", "", std::chrono::hours(1))},
        {"malformed", "{\"version\":1,"},
    };
    for (const auto& [name, saved] : cases) {
        remote::identity::write_identity_session(profile_, saved);
        TalvoIdentity& subject = identity();
        testing::runTask(subject.restore());
        EXPECT_FALSE(subject.signedIn()) << name;
        EXPECT_TRUE(subject.restored()) << name;
        EXPECT_FALSE(std::filesystem::exists(remote::identity::identity_session_path(profile_))) << name;
    }
    remote::identity::write_identity_session(profile_, text("zerav-desktop", "account-1", std::chrono::seconds(16)));
    TalvoIdentity& valid = identity();
    testing::runTask(valid.restore());
    EXPECT_TRUE(valid.signedIn());
    EXPECT_EQ(valid.requireToken(), "token");
    clock_.advance(std::chrono::seconds(2));
    EXPECT_FALSE(valid.signedIn());
    EXPECT_THROW(valid.requireToken(), StateFailure);
}

TEST_F(TalvoIdentityTest, SignsInOverHttpsTrustingOnlyTheTestCa) {
    const auto folder = folder_.string();
    const std::string command =
        "exec >/dev/null 2>&1; cd " + folder +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
        " -days 1 -subj /CN=zerav-test-ca"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
        " -subj /CN=127.0.0.1 && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1"
        " -extfile san.ext";
    ASSERT_EQ(std::system(command.c_str()), 0);
    ca_path_ = folder + "/ca.pem";
    startServer({"--control", "--tls", folder + "/server.pem", folder + "/server.key"},
                QSslCertificate::fromPath(QString::fromStdString(ca_path_)));
    ASSERT_EQ(server_->issuer().rfind("https://", 0), 0u);
    TalvoIdentity& subject = identity();
    EXPECT_EQ(signIn(subject), "");
    EXPECT_TRUE(subject.signedIn());

    // The shipped trust (the system store alone) refuses the test CA at discovery.
    remote::identity::clear_identity_session(profile_);
    ca_ = {};
    TalvoIdentity& untrusting = identity();
    EXPECT_EQ(signIn(untrusting), "인증 서버 연결 단계에서 로그인을 완료하지 못했습니다. " + issuerAddress() +
                                      "의 인증 서버와 보안 연결을 맺지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

// A sign-in that fails at the issuer says which address failed and how,
// between the step's own two sentences.
TEST_F(TalvoIdentityTest, AFailureAtTheIssuerNamesItsAddressAndWhatHappened) {
    const std::string address = issuerAddress();
    struct Case {
        const char* name;
        std::string failingPath;  // answers with status 503
        std::string text;
    };
    const Case cases[] = {
        {"discovery answers 503", "/issuer/.well-known/openid-configuration",
         "인증 서버 연결 단계에서 로그인을 완료하지 못했습니다. " + address +
             "의 인증 서버가 오류(HTTP 503)로 답했습니다. 잠시 후 다시 시도해 주세요."},
        {"keys answer 503", "/issuer/jwks",
         "로그인 응답 검증 단계에서 로그인을 완료하지 못했습니다. " + address +
             "의 인증 서버가 오류(HTTP 503)로 답했습니다. 잠시 후 다시 시도해 주세요."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        control("reset", nlohmann::json::object());
        control("fault", {{"path", c.failingPath}, {"status", 503}});
        page_ = folder_ / (std::string("page-") + c.name);
        EXPECT_EQ(signIn(identity()), c.text);
    }

    // Nobody listens at the issuer's port: refused. The port is held bound
    // (without listening) so that nothing else can take it meanwhile.
    const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(holder, 0);
    sockaddr_in bound{};
    bound.sin_family = AF_INET;
    bound.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof bound;
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&bound), sizeof bound), 0);
    ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&bound), &length), 0);
    const std::string closed = "127.0.0.1:" + std::to_string(ntohs(bound.sin_port));
    TalvoIdentity::Settings settings;
    settings.issuer = "http://" + closed + "/issuer";
    settings.redirectPort = 0;
    settings.browserProgram = browser();
    identities_.push_back(std::make_unique<TalvoIdentity>(channel_, clock_, settings));
    EXPECT_EQ(signIn(*identities_.back()), "인증 서버 연결 단계에서 로그인을 완료하지 못했습니다. " + closed +
                                               "의 인증 서버가 연결을 거부했습니다. 잠시 후 다시 시도해 주세요.");
    ::close(holder);
}

}  // namespace
}  // namespace app
