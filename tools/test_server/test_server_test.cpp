// test-labels: e2e
// zerav-test-server as a separate process, driven by clients written here:
// QNetworkAccessManager without automatic redirects, QWebSocket, raw sockets
// and OpenSSL (through the identity area's verify_signature).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "remote/common/text.hpp"
#include "remote/identity/device_identity.hpp"
#include "remote/identity/p256.hpp"
#include "remote/identity/release_signing.hpp"
#include "remote/identity/server_proof.hpp"
#include "testing/test_programs.hpp"
#include "testing/temp_folder.hpp"

namespace {

using Json = nlohmann::json;
using test_support::TestServerProcess;

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "test_server_test";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* app = new QCoreApplication(argc, argv);
    return *app;
}

// Runs the event loop until `done`; false after a generous hang guard.
template <class Done>
bool run_until(Done done) {
    application();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    QTimer ticker;
    ticker.start(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

std::string base64url(const std::string& bytes) {
    return QByteArray::fromStdString(bytes)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}
std::string unbase64url(const std::string& text) {
    return QByteArray::fromBase64(QByteArray::fromStdString(text), QByteArray::Base64UrlEncoding).toStdString();
}
std::string pct(const std::string& text) { return QUrl::toPercentEncoding(QString::fromStdString(text)).toStdString(); }

struct Reply {
    int status = 0;
    std::string body;
    std::string location;
    Json json() const { return Json::parse(body, nullptr, false); }
};

class Http {
public:
    explicit Http(QList<QSslCertificate> ca = {}) : ca_(std::move(ca)) {}

    Reply request(const std::string& method, const std::string& url, const std::string& body = {},
                  const std::vector<std::pair<std::string, std::string>>& headers = {},
                  const std::string& content_type = "application/json") {
        QNetworkRequest request(QUrl::fromEncoded(QByteArray::fromStdString(url)));
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        if (!ca_.isEmpty()) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setCaCertificates(ca_);  // the test CA only
            request.setSslConfiguration(configuration);
        }
        for (const auto& [name, value] : headers) request.setRawHeader(name.c_str(), value.c_str());
        QNetworkReply* reply;
        if (method == "GET") {
            reply = manager_.get(request);
        } else {
            request.setHeader(QNetworkRequest::ContentTypeHeader, QString::fromStdString(content_type));
            reply = manager_.post(request, QByteArray::fromStdString(body));
        }
        bool done = false;
        QObject::connect(reply, &QNetworkReply::finished, [&] { done = true; });
        EXPECT_TRUE(run_until([&] { return done; })) << url;
        Reply out;
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.body = reply->readAll().toStdString();
        out.location = reply->rawHeader("Location").toStdString();
        delete reply;
        return out;
    }
    Reply get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return request("GET", url, {}, headers);
    }
    Reply post(const std::string& url, const Json& body,
               const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        return request("POST", url, body.dump(), headers);
    }

private:
    QList<QSslCertificate> ca_;
    QNetworkAccessManager manager_;
};

// One signaling socket and the messages it received.
class Socket {
public:
    Socket(const std::string& url, const QList<QSslCertificate>& ca = {}) {
        if (!ca.isEmpty()) {
            QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
            configuration.setCaCertificates(ca);
            socket_.setSslConfiguration(configuration);
        }
        QObject::connect(&socket_, &QWebSocket::textMessageReceived,
                         [this](const QString& text) { texts_.push_back(text.toStdString()); });
        QObject::connect(&socket_, &QWebSocket::disconnected, [this] { ended_ = true; });
        socket_.open(QUrl(QString::fromStdString(url)));
        EXPECT_TRUE(run_until([&] { return socket_.state() == QAbstractSocket::ConnectedState || ended_; }));
    }
    void send(const Json& message) { send_text(message.dump()); }
    void send_text(const std::string& text) { socket_.sendTextMessage(QString::fromStdString(text)); }
    std::string next_text() {
        EXPECT_TRUE(run_until([&] { return !texts_.empty() || ended_; }));
        if (texts_.empty()) return "{}";
        std::string text = texts_.front();
        texts_.pop_front();
        return text;
    }
    Json next() { return Json::parse(next_text()); }
    bool wait_ended() {
        return run_until([&] { return ended_; });
    }
    int close_code() const { return socket_.closeCode(); }
    std::string close_reason() const { return socket_.closeReason().toStdString(); }
    void close() {
        socket_.close();
        run_until([&] { return ended_; });
    }

private:
    QWebSocket socket_;
    std::deque<std::string> texts_;
    bool ended_ = false;
};

std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    char buffer[512];
    std::size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, got);
    EXPECT_EQ(::pclose(pipe), 0) << command << "\n" << out;
    return out;
}

std::string key_hex(const remote::identity::PublicKey& key) { return remote::hex_lower(key); }

remote::identity::Digest digest_of(const std::string& text) {
    return remote::identity::sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

struct SignIn {
    std::string access_token;
    Json token_answer;
    std::string code;
    std::string nonce;
};

class TestServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        application();
        ::setenv("XDG_CONFIG_HOME", (scratch_.path() / "config").c_str(), 1);
        start({"--control"});
    }
    void start(std::vector<std::string> args, QList<QSslCertificate> ca = {}) {
        server_.reset();
        server_ = std::make_unique<TestServerProcess>(ZERAV_TEST_SERVER, args);
        http_ = std::make_unique<Http>(ca);
        ca_ = ca;
    }
    std::string api(const std::string& path) const { return server_->server() + "/api/device/" + path; }
    std::string socket_url() const {
        std::string base = server_->server();
        base.replace(0, base.find(':'), base.rfind("https", 0) == 0 ? "wss" : "ws");
        return base + "/api/device/socket";
    }
    void control(const std::string& endpoint, const Json& body) {
        ASSERT_EQ(http_->post(server_->server() + "/test/" + endpoint, body).status, 200) << endpoint;
    }

    // The authorization-code run of a native app with PKCE.
    SignIn sign_in(const std::string& scope = "openid profile email") {
        SignIn out;
        const std::string verifier = "verifier-" + base64url(std::string(40, 'v')) + "abcdefgh";
        const std::string challenge = base64url(digest_string(verifier));
        out.nonce = "nonce-" + std::to_string(++nonces_);
        const std::string redirect = "http://127.0.0.1:43827/callback";
        const Reply authorize = http_->get(server_->issuer() + "/authorize?client_id=zerav-desktop&response_type=code" +
                                           "&scope=" + pct(scope) + "&redirect_uri=" + pct(redirect) +
                                           "&state=st4te&nonce=" + pct(out.nonce) +
                                           "&code_challenge_method=S256&code_challenge=" + challenge);
        EXPECT_EQ(authorize.status, 302);
        const QUrl location(QString::fromStdString(authorize.location));
        EXPECT_EQ(location.toString(QUrl::RemoveQuery).toStdString(), redirect);
        const QUrlQuery query(location);
        EXPECT_EQ(query.queryItemValue("state").toStdString(), "st4te");
        out.code = query.queryItemValue("code", QUrl::FullyDecoded).toStdString();
        const std::string form = "grant_type=authorization_code&code=" + pct(out.code) +
                                 "&redirect_uri=" + pct(redirect) +
                                 "&client_id=zerav-desktop&code_verifier=" + pct(verifier);
        const Reply token =
            http_->request("POST", server_->issuer() + "/token", form, {}, "application/x-www-form-urlencoded");
        EXPECT_EQ(token.status, 200) << token.body;
        out.token_answer = token.json();
        out.access_token = out.token_answer.value("access_token", "");
        return out;
    }
    static std::string digest_string(const std::string& text) {
        const auto digest = digest_of(text);
        return std::string(digest.begin(), digest.end());
    }

    // A proof map for purpose and ticket, signed by the device; `flip` changes one byte of the signature.
    Json proof(const remote::identity::DeviceIdentity& device, const std::string& purpose, const std::string& ticket,
               bool flip = false) {
        const Reply challenge =
            http_->post(api("challenge"), {{"publicKey", key_hex(device.public_key())}, {"purpose", purpose}});
        EXPECT_EQ(challenge.status, 200) << challenge.body;
        const Json answer = challenge.json();
        const std::string text =
            remote::identity::server_proof_text(purpose, answer["challengeId"].get<std::string>(),
                                                answer["nonce"].get<std::string>(), device.public_key(), ticket);
        auto signature = device.sign(digest_of(text));
        if (flip) signature[17] ^= 0x01;
        return {{"publicKey", key_hex(device.public_key())},
                {"challengeId", answer["challengeId"]},
                {"signature", remote::hex_lower(signature)}};
    }

    // Registers the device under the account of `access_token`; returns its code.
    std::string register_device(const remote::identity::DeviceIdentity& device, const std::string& access_token) {
        const std::vector<std::pair<std::string, std::string>> account = {
            {"X-Talvo-Authorization", "Bearer " + access_token}};
        const Reply ticket = http_->post(api("identity-ticket"), Json::object(), account);
        EXPECT_EQ(ticket.status, 200) << ticket.body;
        Json body = proof(device, "register", ticket.json()["ticket"]);
        body["ticket"] = ticket.json()["ticket"];
        body["name"] = "desk";
        const Reply registered = http_->post(api("register"), body, account);
        EXPECT_EQ(registered.status, 200) << registered.body;
        return registered.json().value("code", "");
    }

    // Authenticates the device; returns its device token.
    std::string device_token(const remote::identity::DeviceIdentity& device, const std::string& access_token) {
        const Reply auth =
            http_->post(api("auth"), proof(device, "auth", ""), {{"X-Talvo-Authorization", "Bearer " + access_token}});
        EXPECT_EQ(auth.status, 200) << auth.body;
        return auth.json().value("token", "");
    }

    test_support::TempFolder scratch_{"test-server-test"};
    std::unique_ptr<TestServerProcess> server_;
    std::unique_ptr<Http> http_;
    QList<QSslCertificate> ca_;
    int nonces_ = 0;
};

// ---- issuer ---------------------------------------------------------------

TEST_F(TestServerTest, DiscoveryNamesEndpointsOnItsOwnOriginAndJwksHoldsOneEs256Key) {
    const Json metadata = http_->get(server_->issuer() + "/.well-known/openid-configuration").json();
    EXPECT_EQ(metadata["issuer"], server_->issuer());
    for (const char* endpoint : {"authorization_endpoint", "token_endpoint", "jwks_uri"})
        EXPECT_EQ(metadata[endpoint].get<std::string>().rfind(server_->server() + "/", 0), 0u) << endpoint;
    EXPECT_EQ(metadata["id_token_signing_alg_values_supported"], Json::array({"ES256"}));
    EXPECT_EQ(metadata["scopes_supported"], Json::array({"openid", "profile", "email"}));

    const Json key = http_->get(metadata["jwks_uri"]).json()["keys"].at(0);
    EXPECT_EQ(key["kty"], "EC");
    EXPECT_EQ(key["crv"], "P-256");
    EXPECT_EQ(key["use"], "sig");
    EXPECT_EQ(unbase64url(key["x"]).size(), 32u);
    EXPECT_FALSE(key.value("kid", "").empty());

    control("issuer", {{"jwksOtherOrigin", true}, {"noScopesSupported", true}});
    const Json changed = http_->get(server_->issuer() + "/.well-known/openid-configuration").json();
    EXPECT_NE(changed["jwks_uri"].get<std::string>().rfind(server_->server() + "/", 0), 0u);
    EXPECT_FALSE(changed.contains("scopes_supported"));
}

TEST_F(TestServerTest, AuthorizationCodeRunGivesAnIdTokenThatVerifiesAgainstTheJwksKey) {
    const SignIn run = sign_in();
    EXPECT_NE(run.code.find('+'), std::string::npos);
    EXPECT_NE(run.code.find('/'), std::string::npos);
    EXPECT_NE(run.code.find('='), std::string::npos);
    EXPECT_EQ(run.token_answer["token_type"], "Bearer");
    EXPECT_GT(run.token_answer["expires_in"].get<int>(), 0);
    EXPECT_FALSE(run.access_token.empty());

    const std::string id_token = run.token_answer["id_token"];
    const std::size_t first = id_token.find('.');
    const std::size_t second = id_token.rfind('.');
    const Json header = Json::parse(unbase64url(id_token.substr(0, first)));
    const Json claims = Json::parse(unbase64url(id_token.substr(first + 1, second - first - 1)));
    const Json key = http_->get(server_->issuer() + "/jwks").json()["keys"].at(0);
    EXPECT_EQ(header["alg"], "ES256");
    EXPECT_EQ(header["kid"], key["kid"]);

    remote::identity::PublicKey public_key{};
    const std::string xy = unbase64url(key["x"]) + unbase64url(key["y"]);
    std::copy(xy.begin(), xy.end(), public_key.begin());
    const std::string raw = unbase64url(id_token.substr(second + 1));
    ASSERT_EQ(raw.size(), 64u);
    remote::identity::Signature signature{};
    std::copy(raw.begin(), raw.end(), signature.begin());
    EXPECT_TRUE(remote::identity::verify_signature(public_key, digest_of(id_token.substr(0, second)), signature));

    EXPECT_EQ(claims["iss"], server_->issuer());
    EXPECT_EQ(claims["aud"], "zerav-desktop");
    EXPECT_EQ(claims["azp"], "zerav-desktop");
    EXPECT_EQ(claims["nonce"], run.nonce);
    EXPECT_FALSE(claims["sub"].get<std::string>().empty());
    EXPECT_GT(claims["exp"].get<std::int64_t>(), claims["iat"].get<std::int64_t>());

    // A code is single-use.
    const Reply again = http_->request("POST", server_->issuer() + "/token",
                                       "grant_type=authorization_code&client_id=zerav-desktop&code=" + pct(run.code),
                                       {}, "application/x-www-form-urlencoded");
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(again.json()["error"], "invalid_grant");
}

TEST_F(TestServerTest, AuthorizeRefusesWhatANativeClientMustNotGet) {
    const std::string good =
        "client_id=zerav-desktop&response_type=code&redirect_uri=" + pct("http://127.0.0.1:5000/callback") +
        "&state=s&nonce=n&code_challenge_method=S256" + "&code_challenge=" + std::string(43, 'A');
    struct Case {
        std::string query;
        int status;
        std::string error;  // in the redirect, when redirected
    };
    const Case cases[] = {
        {good, 302, ""},
        {std::regex_replace(good, std::regex("zerav-desktop"), "other"), 400, ""},
        {std::regex_replace(good, std::regex("127.0.0.1%3A5000"), "localhost%3A5000"), 400, ""},
        {std::regex_replace(good, std::regex("S256"), "plain"), 302, "invalid_request"},
        {std::regex_replace(good, std::regex("type=code"), "type=token"), 302, "unsupported_response_type"},
        {std::regex_replace(good, std::regex("&nonce=n"), ""), 302, "invalid_request"},
    };
    for (const Case& c : cases) {
        const Reply reply = http_->get(server_->issuer() + "/authorize?" + c.query);
        EXPECT_EQ(reply.status, c.status) << c.query;
        const QUrlQuery query(QUrl(QString::fromStdString(reply.location)));
        EXPECT_EQ(query.queryItemValue("error").toStdString(), c.error) << c.query;
    }
    control("issuer", {{"accessDenied", true}});
    const QUrlQuery denied(QUrl(QString::fromStdString(http_->get(server_->issuer() + "/authorize?" + good).location)));
    EXPECT_EQ(denied.queryItemValue("error").toStdString(), "access_denied");
    EXPECT_EQ(denied.queryItemValue("state").toStdString(), "s");
}

// ---- device API -------------------------------------------------------------

TEST_F(TestServerTest, DeviceRegistersAndAuthenticatesWithProofsAndRefusesBadOnes) {
    remote::identity::DeviceIdentity device(scratch_.path() / "a");
    const std::string access = sign_in().access_token;
    const std::string code = register_device(device, access);
    EXPECT_TRUE(std::regex_match(code, std::regex("[1-9][0-9]{8}"))) << code;
    const std::vector<std::pair<std::string, std::string>> account = {{"X-Talvo-Authorization", "Bearer " + access}};

    // One byte of the signature changed.
    EXPECT_EQ(http_->post(api("auth"), proof(device, "auth", "", true), account).status, 403);
    // A challenge answered once is gone.
    const Json good = proof(device, "auth", "");
    const Reply first = http_->post(api("auth"), good, account);
    EXPECT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["code"], code);
    EXPECT_GT(first.json()["expiresIn"].get<int>(), 0);
    const Reply reused = http_->post(api("auth"), good, account);
    EXPECT_EQ(reused.status, 403);
    EXPECT_FALSE(reused.json()["detail"].get<std::string>().empty());
    // A registration proof does not authenticate.
    const Reply ticket = http_->post(api("identity-ticket"), Json::object(), account);
    EXPECT_EQ(http_->post(api("auth"), proof(device, "register", ticket.json()["ticket"]), account).status, 403);

    // Without an account token, or with an expired one: 401.
    EXPECT_EQ(http_->post(api("auth"), proof(device, "auth", "")).status, 401);
    control("lifetimes", {{"accessToken", 0}});
    const std::string expired = sign_in().access_token;
    EXPECT_EQ(
        http_->post(api("auth"), proof(device, "auth", ""), {{"X-Talvo-Authorization", "Bearer " + expired}}).status,
        401);
    // Another account's device: 403.
    control("lifetimes", {{"accessToken", 3600}});
    control("issuer", {{"subject", "account-2"}});
    const std::string other = sign_in().access_token;
    EXPECT_EQ(
        http_->post(api("auth"), proof(device, "auth", ""), {{"X-Talvo-Authorization", "Bearer " + other}}).status,
        403);
    // An expired challenge.
    control("lifetimes", {{"challenge", 0}});
    EXPECT_EQ(http_->post(api("auth"), proof(device, "auth", ""), account).status, 403);
}

TEST_F(TestServerTest, TicketsAreSingleUseAndResolveAndDiagnosticsNeedADeviceToken) {
    remote::identity::DeviceIdentity device(scratch_.path() / "a");
    const std::string access = sign_in().access_token;
    const std::vector<std::pair<std::string, std::string>> account = {{"X-Talvo-Authorization", "Bearer " + access}};
    const std::string ticket = http_->post(api("identity-ticket"), Json::object(), account).json()["ticket"];
    Json body = proof(device, "register", ticket);
    body["ticket"] = ticket;
    body["name"] = "desk";
    const Reply registered = http_->post(api("register"), body, account);
    ASSERT_EQ(registered.status, 200);
    Json again = proof(device, "register", ticket);
    again["ticket"] = ticket;
    again["name"] = "desk";
    EXPECT_EQ(http_->post(api("register"), again, account).status, 403);

    const std::string code = registered.json()["code"];
    const std::string token = device_token(device, access);
    const std::vector<std::pair<std::string, std::string>> bearer = {{"Authorization", "Bearer " + token}};
    const Reply resolved = http_->get(api("resolve/" + code), bearer);
    EXPECT_EQ(resolved.status, 200);
    EXPECT_EQ(resolved.json()["publicKey"], key_hex(device.public_key()));
    EXPECT_EQ(resolved.json()["online"], false);
    EXPECT_EQ(http_->get(api("resolve/" + code)).status, 401);
    const std::string unknown = code == "123456789" ? "987654321" : "123456789";
    const Reply missing = http_->get(api("resolve/" + unknown), bearer);
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.json()["detail"].is_string());

    const Json report = {{"kind", "report"}, {"text", "보고서"}};
    const Reply sent = http_->post(api("diagnostics"), report, bearer);
    EXPECT_EQ(sent.status, 200);
    EXPECT_EQ(sent.json()["id"], 1);
    EXPECT_EQ(http_->get(server_->server() + "/test/diagnostics").json()["reports"], Json::array({report}));

    control("lifetimes", {{"deviceToken", 0}});
    const std::string stale = device_token(device, access);
    EXPECT_EQ(http_->get(api("resolve/" + code), {{"Authorization", "Bearer " + stale}}).status, 401);
}

// ---- signaling hub ----------------------------------------------------------

TEST_F(TestServerTest, HubPairsTwoDevicesAndRelaysTheirSignalingUnchanged) {
    remote::identity::DeviceIdentity host(scratch_.path() / "host");
    remote::identity::DeviceIdentity viewer(scratch_.path() / "viewer");
    const std::string access = sign_in().access_token;
    const std::string host_code = register_device(host, access);
    const std::string viewer_code = register_device(viewer, access);

    Socket host_socket(socket_url(), ca_);
    host_socket.send({{"type", "auth"}, {"token", device_token(host, access)}, {"capabilities", "turn-udp-v1"}});
    EXPECT_EQ(host_socket.next(), Json({{"type", "ready"}, {"code", host_code}}));
    Socket viewer_socket(socket_url(), ca_);
    const std::string viewer_token = device_token(viewer, access);
    viewer_socket.send({{"type", "auth"}, {"token", viewer_token}, {"capabilities", "turn-udp-v1"}});
    EXPECT_EQ(viewer_socket.next()["type"], "ready");

    viewer_socket.send({{"type", "ping"}});
    EXPECT_EQ(viewer_socket.next(), Json({{"type", "pong"}}));

    viewer_socket.send({{"type", "connect"}, {"targetCode", host_code}});
    const Json requested = viewer_socket.next();
    const Json incoming = host_socket.next();
    EXPECT_EQ(requested["type"], "requested");
    EXPECT_EQ(incoming["type"], "incoming");
    EXPECT_EQ(requested["sessionId"], incoming["sessionId"]);
    EXPECT_EQ(requested["peerCode"], host_code);
    EXPECT_EQ(requested["peerKey"], key_hex(host.public_key()));
    EXPECT_EQ(incoming["peerCode"], viewer_code);
    EXPECT_EQ(incoming["peerKey"], key_hex(viewer.public_key()));
    EXPECT_EQ(incoming["iceServers"], Json::array());
    const std::string session = requested["sessionId"];

    // Relayed byte for byte, key order and spacing included.
    const std::string offer =
        R"({"sessionId":")" + session + R"(", "type":"offer","payload":"v=0\r\n","metadata":"01ab", "extra": [1, 2]})";
    host_socket.send_text(offer);
    EXPECT_EQ(viewer_socket.next_text(), offer);
    viewer_socket.send({{"type", "direct"}, {"sessionId", session}, {"payload", "direct"}, {"metadata", ""}});

    // Refused requests: "error" with the message; unknown sessions name theirs.
    viewer_socket.send({{"type", "connect"}, {"targetCode", viewer_code}});
    const Json own = viewer_socket.next();
    EXPECT_EQ(own["type"], "error");
    EXPECT_TRUE(own["message"].is_string());
    EXPECT_FALSE(own.contains("sessionId"));
    viewer_socket.send({{"type", "answer"}, {"sessionId", "other"}, {"payload", "x"}});
    EXPECT_EQ(viewer_socket.next()["sessionId"], "other");

    // The device's second socket is closed as already online.
    Socket second(socket_url(), ca_);
    second.send({{"type", "auth"}, {"token", viewer_token}, {"capabilities", "turn-udp-v1"}});
    ASSERT_TRUE(second.wait_ended());
    EXPECT_EQ(second.close_code(), 1008);
    EXPECT_EQ(second.close_reason(), "already_online");

    // "close" tells the other member; a lost socket says "signaling_offline".
    viewer_socket.send({{"type", "close"}, {"sessionId", session}});
    EXPECT_EQ(host_socket.next(), Json({{"type", "closed"}, {"sessionId", session}, {"reason", "closed"}}));
    viewer_socket.send({{"type", "connect"}, {"targetCode", host_code}});
    const std::string next_session = viewer_socket.next()["sessionId"];
    EXPECT_EQ(host_socket.next()["sessionId"], next_session);
    viewer_socket.close();
    EXPECT_EQ(host_socket.next(),
              Json({{"type", "closed"}, {"sessionId", next_session}, {"reason", "signaling_offline"}}));

    // Every frame is in the log, in order.
    const Json entries = http_->get(server_->server() + "/test/log").json()["entries"];
    std::vector<std::string> frames;
    for (const Json& entry : entries)
        if (entry["kind"] == "frame" && entry.contains("text"))
            frames.push_back(Json::parse(entry["text"].get<std::string>())["type"]);
    EXPECT_EQ(frames, (std::vector<std::string>{"auth", "auth", "ping", "connect", "offer", "direct", "connect",
                                                "answer", "auth", "close", "connect"}));
}

TEST_F(TestServerTest, SocketBehavioursOfADevice) {
    remote::identity::DeviceIdentity device(scratch_.path() / "a");
    const std::string access = sign_in().access_token;
    const std::string code = register_device(device, access);
    const std::string token = device_token(device, access);
    const auto authed_socket = [&] {
        auto socket = std::make_unique<Socket>(socket_url());
        socket->send({{"type", "auth"}, {"token", token}, {"capabilities", "turn-udp-v1"}});
        return socket;
    };

    control("socket", {{"code", code}, {"readyCode", "111111111"}, {"text", 140000}, {"noPong", true}});
    auto socket = authed_socket();
    EXPECT_EQ(socket->next()["code"], "111111111");
    EXPECT_EQ(socket->next_text().size(), 140000u);
    socket->close();

    control("socket", {{"code", code}, {"noReady", true}, {"close", {{"code", 1008}, {"reason", "already_online"}}}});
    socket = authed_socket();
    ASSERT_TRUE(socket->wait_ended());
    EXPECT_EQ(socket->close_code(), 1008);
    EXPECT_EQ(socket->close_reason(), "already_online");

    control("socket", {{"code", code}});
    socket = authed_socket();
    EXPECT_EQ(socket->next()["type"], "ready");
    socket->close();

    // A token that was never issued.
    Socket stranger(socket_url());
    stranger.send({{"type", "auth"}, {"token", "nope"}});
    ASSERT_TRUE(stranger.wait_ended());
    EXPECT_EQ(stranger.close_code(), 1008);
}

// ---- faults -------------------------------------------------------------------

class RawConnection {
public:
    explicit RawConnection(int port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{20, 0};  // hang guard only
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ~RawConnection() { ::close(fd_); }
    void send(const std::string& bytes) {
        EXPECT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }
    std::string read_to_end() {
        std::string out;
        char buffer[4096];
        ssize_t got;
        while ((got = ::recv(fd_, buffer, sizeof buffer, 0)) > 0) out.append(buffer, static_cast<std::size_t>(got));
        return out;
    }
    std::string read_exactly(std::size_t size) {
        std::string out;
        char buffer[4096];
        while (out.size() < size) {
            const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
            if (got <= 0) break;
            out.append(buffer, static_cast<std::size_t>(got));
        }
        return out;
    }
    // True when nothing is waiting and the peer has not closed.
    bool idle() {
        char byte;
        const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    int fd_ = -1;
};

TEST_F(TestServerTest, EachHttpFaultProducesExactlyTheConfiguredBytes) {
    const int port = QUrl(QString::fromStdString(server_->server())).port();
    const std::string request = "GET /api/updates/linux-amd64/stable HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string real_body = R"({"detail":"no release published"})";
    const auto head = [](const std::string& status_line, const std::string& headers, std::size_t length) {
        return "HTTP/1.1 " + status_line + "\r\n" + headers + "Content-Length: " + std::to_string(length) +
               "\r\nConnection: close\r\n\r\n";
    };
    const std::string real_headers = "Content-Type: application/json\r\nCache-Control: no-store\r\n";
    struct Case {
        Json fault;
        std::string bytes;
    };
    const Case cases[] = {
        {{{"status", 503}, {"body", "busy"}, {"contentType", "text/plain"}},
         head("503 Service Unavailable", "Content-Type: text/plain\r\n", 4) + "busy"},
        {{{"redirect", "http://127.0.0.1:1/elsewhere"}},
         head("302 Found", "Content-Type: application/json\r\nLocation: http://127.0.0.1:1/elsewhere\r\n", 0)},
        {{{"body", "{}"}}, head("200 OK", "Content-Type: application/json\r\n", 2) + "{}"},
        {{{"extra", "XYZ"}}, head("404 Not Found", real_headers, real_body.size() + 3) + real_body + "XYZ"},
        {{{"closeMidBody", true}},
         head("404 Not Found", real_headers, real_body.size()) + real_body.substr(0, real_body.size() / 2)},
    };
    for (const Case& c : cases) {
        Json fault = c.fault;
        fault["path"] = "/api/updates/linux-amd64/stable";
        control("fault", fault);
        RawConnection connection(port);
        connection.send(request);
        EXPECT_EQ(connection.read_to_end(), c.bytes) << c.fault.dump();
    }
    // Faults are used up: the next answer is the real one.
    RawConnection plain(port);
    plain.send(request);
    EXPECT_EQ(plain.read_to_end(), head("404 Not Found", real_headers, real_body.size()) + real_body);

    // Stall: the head goes out, the body never does, the connection stays.
    control("fault", {{"path", "/api/updates/linux-amd64/stable"}, {"stall", true}});
    RawConnection stalled(port);
    stalled.send(request);
    const std::string stalled_head = head("404 Not Found", real_headers, real_body.size());
    EXPECT_EQ(stalled.read_exactly(stalled_head.size()), stalled_head);
    // A later request is answered whole, so the server has long written all it meant to write.
    EXPECT_EQ(http_->get(server_->server() + "/test/log").status, 200);
    EXPECT_TRUE(stalled.idle());
}

// ---- releases -----------------------------------------------------------------

TEST_F(TestServerTest, ReleaseMetadataIsSignedWithThePrintedKeyAndThePackageMatchesIt) {
    const std::string metadata_url = server_->server() + "/api/updates/linux-amd64/stable";
    EXPECT_EQ(http_->get(metadata_url).status, 404);
    std::string package(70000, '\0');
    for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>(i * 7 + 3);
    control("release", {{"version", "1.2.3"}, {"build", 45}, {"package", base64url(package)}});

    const Json release = http_->get(metadata_url).json();
    EXPECT_EQ(release["schema"], 1);
    EXPECT_EQ(release["platform"], "linux-amd64");
    EXPECT_EQ(release["channel"], "stable");
    EXPECT_EQ(release["filename"], "zerav-1.2.3-45.run");
    EXPECT_EQ(release["size"], package.size());
    const std::string text = remote::identity::release_signed_text(
        release["version"].get<std::string>(), release["build"].get<std::int64_t>(),
        release["size"].get<std::int64_t>(), release["sha256"].get<std::string>(),
        release["filename"].get<std::string>());
    const auto key_bytes = remote::parse_hex_exact(server_->release_key(), 64);
    const auto signature_bytes = remote::parse_hex_exact(release["signature"].get<std::string>(), 64);
    remote::identity::PublicKey key{};
    remote::identity::Signature signature{};
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    std::copy(signature_bytes.begin(), signature_bytes.end(), signature.begin());
    EXPECT_TRUE(remote::identity::verify_signature(key, digest_of(text), signature));
    EXPECT_FALSE(remote::identity::verify_signature(key, digest_of(text + " "), signature));

    const Reply download = http_->get(server_->server() + "/api/updates/packages/zerav-1.2.3-45.run");
    EXPECT_EQ(download.status, 200);
    EXPECT_EQ(remote::hex_lower(digest_of(download.body)), release["sha256"]);
}

// The key printed is the one the served release is signed with: a release
// signed elsewhere is served byte for byte and the server names no key.
TEST(TestServerRelease, OnlyAReleaseItSignsItselfComesWithAReleaseKey) {
    test_support::TempFolder temp{"test-server-release"};
    const std::filesystem::path package = temp.path() / "zerav-1.2.3-45.run";
    const std::filesystem::path metadata = temp.path() / "zerav-1.2.3-45.run.json";
    std::ofstream(package) << "package";
    std::ofstream(metadata) << R"({"filename":"zerav-1.2.3-45.run"})";
    struct Case {
        std::vector<std::string> args;
        std::size_t key_length;
    };
    const std::vector<Case> cases = {
        {{"--release", "1.2.3", "45", package.string()}, 128},
        {{"--signed-release", metadata.string(), package.string()}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        TestServerProcess server(ZERAV_TEST_SERVER, c.args);
        EXPECT_EQ(server.release_key().size(), c.key_length);
    }
}

// ---- TLS and process lifetime ---------------------------------------------------

TEST_F(TestServerTest, ServesHttpsAndWssWithACertificateOfATestCa) {
    const auto folder = scratch_.path().string();
    run_command("cd " + folder +
                " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem"
                " -days 1 -subj /CN=zerav-test-ca"
                " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key -out server.csr"
                " -subj /CN=127.0.0.1"
                " && printf 'subjectAltName=IP:127.0.0.1\\n' > san.ext"
                " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1"
                " -extfile san.ext");
    const auto ca = QSslCertificate::fromPath(QString::fromStdString(folder + "/ca.pem"));
    ASSERT_EQ(ca.size(), 1);
    start({"--control", "--tls", folder + "/server.pem", folder + "/server.key"}, ca);
    ASSERT_EQ(server_->server().rfind("https://127.0.0.1:", 0), 0u);

    const Json metadata = http_->get(server_->issuer() + "/.well-known/openid-configuration").json();
    EXPECT_EQ(metadata["issuer"], server_->issuer());
    remote::identity::DeviceIdentity device(scratch_.path() / "a");
    const std::string access = sign_in().access_token;
    const std::string code = register_device(device, access);
    Socket socket(socket_url(), ca);
    socket.send({{"type", "auth"}, {"token", device_token(device, access)}, {"capabilities", "turn-udp-v1"}});
    EXPECT_EQ(socket.next(), Json({{"type", "ready"}, {"code", code}}));

    // Without the test CA the certificate is refused.
    Http untrusting;
    EXPECT_EQ(untrusting.get(server_->issuer() + "/jwks").status, 0);
}

TEST_F(TestServerTest, RelaysFromTheCommandLineReachBothMembersAndNothingRemainsAfterStop) {
    start({"--relay", "127.0.0.1:3478:user:secret"});
    remote::identity::DeviceIdentity host(scratch_.path() / "host");
    remote::identity::DeviceIdentity viewer(scratch_.path() / "viewer");
    const std::string access = sign_in().access_token;
    const std::string host_code = register_device(host, access);
    register_device(viewer, access);
    Socket host_socket(socket_url());
    host_socket.send({{"type", "auth"}, {"token", device_token(host, access)}});
    host_socket.next();
    Socket viewer_socket(socket_url());
    viewer_socket.send({{"type", "auth"}, {"token", device_token(viewer, access)}});
    viewer_socket.next();
    viewer_socket.send({{"type", "connect"}, {"targetCode", host_code}});
    const Json relays = Json::array(
        {{{"host", "127.0.0.1"}, {"port", 3478}, {"transport", "udp"}, {"username", "user"}, {"password", "secret"}}});
    EXPECT_EQ(viewer_socket.next()["iceServers"], relays);
    EXPECT_EQ(host_socket.next()["iceServers"], relays);
    // Without --control there is no control interface.
    EXPECT_EQ(http_->get(server_->server() + "/test/log").status, 404);

    const int port = QUrl(QString::fromStdString(server_->server())).port();
    const pid_t pid = server_->pid();
    EXPECT_TRUE(server_->stop());
    EXPECT_NE(::kill(pid, 0), 0);  // reaped
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
}

}  // namespace

namespace {

// ---- the browser stand-in ---------------------------------------------------------

TEST_F(TestServerTest, BrowseFollowsTheAuthorizationRedirectToTheLoopbackOnceAndWritesThePage) {
    QTcpServer loopback;
    ASSERT_TRUE(loopback.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0));
    std::vector<std::string> requests;
    QObject::connect(&loopback, &QTcpServer::newConnection, [&] {
        QTcpSocket* socket = loopback.nextPendingConnection();
        QObject::connect(socket, &QTcpSocket::readyRead, [&requests, socket] {
            const QByteArray head = socket->peek(socket->bytesAvailable());
            if (!head.contains("\r\n\r\n")) return;
            requests.push_back(head.left(head.indexOf("\r\n")).toStdString());
            socket->readAll();
            socket->write("HTTP/1.1 200 OK\r\nContent-Length: 7\r\nConnection: close\r\n\r\nthe end");
            socket->disconnectFromHost();
        });
    });
    const std::string redirect = "http://127.0.0.1:" + std::to_string(loopback.serverPort()) + "/callback";
    const std::string address = server_->issuer() +
                                "/authorize?client_id=zerav-desktop&response_type=code&redirect_uri=" + pct(redirect) +
                                "&state=abc&nonce=n&code_challenge_method=S256&code_challenge=" + std::string(43, 'B');
    const std::string page = (scratch_.path() / "page").string();
    // A launcher that failed: exits with its code and visits nothing.
    QProcess failing;
    failing.start(
        QString::fromStdString(ZERAV_TEST_SERVER),
        QStringList{"browse", QString::fromStdString(address), "--page", QString::fromStdString(page), "--exit", "4"});
    ASSERT_TRUE(run_until([&] { return failing.state() == QProcess::NotRunning; }));
    EXPECT_EQ(failing.exitCode(), 4);

    // Like xdg-open: exits 0 at once and leaves the visit to a process of its own.
    QProcess browser;
    browser.start(QString::fromStdString(ZERAV_TEST_SERVER),
                  QStringList{"browse", QString::fromStdString(address), "--page", QString::fromStdString(page)});
    ASSERT_TRUE(run_until([&] { return browser.state() == QProcess::NotRunning; }));
    EXPECT_EQ(browser.exitCode(), 0);
    ASSERT_TRUE(run_until([&] { return std::filesystem::exists(page); }));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].rfind("GET /callback?code=zc%2B", 0), 0u) << requests[0];
    EXPECT_NE(requests[0].find("&state=abc HTTP/1.1"), std::string::npos) << requests[0];
    std::ifstream in(page);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "200\nthe end");
}

}  // namespace
