#pragma once
// zerav-test-server: the product server and the OpenID Connect issuer that the
// app talks to, on 127.0.0.1, for tests only. One process, one Qt event loop:
//   - device API under "/api/device/" with proof checks, the signaling hub
//     "/api/device/socket", release metadata and packages under "/api/updates/";
//   - the issuer under "/issuer": discovery, authorize, token, JWKS (ES256);
//   - with --control, the fault and log interface under "/test/".

#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/test_server/http.hpp"
#include "tools/test_server/jose.hpp"

class QTcpServer;
class QTcpSocket;
class QWebSocket;
class QWebSocketServer;

namespace remote::test_server {

using Json = nlohmann::ordered_json;
using Clock = std::chrono::system_clock;

struct Relay {
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
};

struct ServerOptions {
    int port = 0;
    bool control = false;
    std::string tls_certificate;  // PEM files; both empty: plain http
    std::string tls_key;
    std::vector<Relay> relays;
    std::string release_version;  // with release_build and package: a published release
    std::int64_t release_build = 0;
    std::string package_file;
    // With package_file: release metadata signed elsewhere (scripts/sign-release),
    // served byte for byte; the package is served under its "filename".
    std::string signed_metadata_file;
};

// JSON answers with "Cache-Control: no-store"; detail answers are {"detail": text}.
HttpResponse json_answer(int status, const Json& body);
HttpResponse detail_answer(int status, const std::string& detail);
// A JSON object, or none for anything else (malformed included).
std::optional<Json> parse_object(const std::string& text);

class TestServer : public QObject {
public:
    explicit TestServer(ServerOptions options);
    ~TestServer() override;

    // Listens on 127.0.0.1; false with the reason in `error`.
    bool start(std::string& error);
    // {"server", "issuer", "releaseKey"}: the public key of the releases it
    // signs, left out when it serves a release signed elsewhere.
    Json start_line() const;

private:
    // One answer's fault, taken from the path's queue.
    struct Fault {
        std::optional<int> status;
        std::optional<std::string> body;
        std::string content_type = "application/json";
        std::optional<std::string> redirect;
        std::string extra;
        bool stall = false;
        // Writes this many bytes of the body, then nothing more.
        std::optional<std::size_t> stall_after;
        bool close_mid_body = false;
    };
    struct IssuerModes {
        bool jwks_other_origin = false;
        bool alg_none = false;
        bool hs256 = false;
        bool wrong_nonce = false;
        bool wrong_audience = false;
        bool expired_id_token = false;
        bool token_type_mac = false;
        bool invalid_grant = false;
        bool access_denied = false;
        bool no_scopes_supported = false;
        std::string subject = "account-1";
    };
    struct Lifetimes {
        std::int64_t challenge = 60;
        std::int64_t access_token = 3600;
        std::int64_t device_token = 3600;
        std::int64_t code = 60;
    };
    struct AuthorizationCode {
        std::string redirect_uri;
        std::string challenge;
        std::string nonce;
        std::string subject;
        std::string scope;
        Clock::time_point expiry;
    };
    struct Expiring {
        std::string owner;  // subject, or the device key's hex
        Clock::time_point expiry;
    };
    struct Challenge {
        std::string nonce;
        std::string key_hex;
        std::string purpose;
        Clock::time_point expiry;
    };
    struct Device {
        std::string code;
        std::string subject;
        std::string name;
    };
    struct SocketBehaviour {
        bool no_ready = false;
        std::optional<std::string> ready_code;
        bool binary = false;
        std::size_t text_length = 0;
        std::optional<int> close_code;
        std::string close_reason;
        bool no_pong = false;
        bool hold_connect = false;  // "connect" is logged and left unanswered
    };
    struct HubSession {
        std::string first_key;   // the requester
        std::string second_key;  // the target
    };
    struct Release {
        std::string version;
        std::int64_t build = 0;
        std::string package;
        std::optional<std::string> metadata;  // served as it is, not signed here
        std::string file_name;
    };

    void accept_pending();
    void watch(QTcpSocket* socket);
    void read_request(QTcpSocket* socket);
    void answer(QTcpSocket* socket, const HttpRequest& request, HttpResponse response);
    HttpResponse route(const HttpRequest& request);
    void log_request(const HttpRequest& request);

    // Issuer.
    std::string issuer() const { return base_ + "/issuer"; }
    HttpResponse discovery();
    HttpResponse authorize(const HttpRequest& request);
    HttpResponse token(const HttpRequest& request);
    HttpResponse jwks();
    std::string id_token(const AuthorizationCode& code);

    // Device API.
    HttpResponse device_api(const HttpRequest& request, const std::string& endpoint);
    std::optional<std::string> account_of(const HttpRequest& request, HttpResponse& refusal);
    std::optional<std::string> device_of(const HttpRequest& request, HttpResponse& refusal);
    bool check_proof(const Json& body, const std::string& purpose, const std::string& ticket, HttpResponse& refusal);
    std::string new_code();

    // Updates.
    HttpResponse updates(const HttpRequest& request, const std::string& rest);

    // Hub.
    void socket_connected();
    void socket_text(QWebSocket* socket, const QString& text);
    void socket_ended(QWebSocket* socket);
    void send(QWebSocket* socket, const Json& message);
    void hub_auth(QWebSocket* socket, const Json& message);
    void hub_connect(QWebSocket* socket, const std::string& key, const Json& message);
    void end_session(const std::string& session_id, const std::string& ender_key, const std::string& reason);
    Json ice_servers() const;

    // Control.
    HttpResponse control(const HttpRequest& request, const std::string& endpoint);
    void set_release(std::string version, std::int64_t build, std::string package);

    ServerOptions options_;
    std::unique_ptr<QTcpServer> listener_;
    std::unique_ptr<QWebSocketServer> hub_;
    std::string base_;
    std::string other_origin_;
    EcKey release_key_;
    EcKey signing_key_;
    std::string kid_;

    Json log_ = Json::array();
    std::map<std::string, std::deque<Fault>> faults_;
    IssuerModes modes_;
    Lifetimes lifetimes_;
    std::map<std::string, AuthorizationCode> codes_;
    std::map<std::string, Expiring> access_tokens_;
    std::map<std::string, Challenge> challenges_;
    std::map<std::string, std::string> tickets_;       // ticket -> subject
    std::map<std::string, Device> devices_;            // key hex -> device
    std::map<std::string, std::string> keys_by_code_;  // code -> key hex
    std::map<std::string, Expiring> device_tokens_;    // token -> key hex
    Json diagnostics_ = Json::array();
    std::optional<Release> release_;

    std::map<std::string, SocketBehaviour> behaviours_;   // by device code
    std::map<QWebSocket*, std::string> socket_keys_;      // authenticated sockets
    std::map<std::string, QPointer<QWebSocket>> online_;  // key hex -> socket
    std::map<std::string, HubSession> sessions_;
    std::map<std::string, std::string> session_of_;  // key hex -> session id
    std::set<QTcpSocket*> stalled_;
};

}  // namespace remote::test_server
