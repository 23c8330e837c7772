#include "tools/test_server/test_server.hpp"

#include <QFile>
#include <QHostAddress>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "remote/identity/release_signing.hpp"

namespace remote::test_server {

HttpResponse json_answer(int status, const Json& body) {
    HttpResponse response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
    response.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
    return response;
}

std::optional<Json> parse_object(const std::string& text) {
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    return value;
}

HttpResponse detail_answer(int status, const std::string& detail) { return json_answer(status, {{"detail", detail}}); }

TestServer::TestServer(ServerOptions options) : options_(std::move(options)) { kid_ = base64url(random_bytes(9)); }

TestServer::~TestServer() = default;

bool TestServer::start(std::string& error) {
    const bool tls = !options_.tls_certificate.empty();
    if (tls) {
        QFile cert_file(QString::fromStdString(options_.tls_certificate));
        QFile key_file(QString::fromStdString(options_.tls_key));
        if (!cert_file.open(QIODevice::ReadOnly) || !key_file.open(QIODevice::ReadOnly)) {
            error = "cannot read the TLS certificate or key";
            return false;
        }
        const auto chain = QSslCertificate::fromData(cert_file.readAll(), QSsl::Pem);
        const QSslKey key(key_file.readAll(), QSsl::Ec, QSsl::Pem);
        if (chain.isEmpty() || key.isNull()) {
            error = "the TLS certificate or key does not parse (the key must be a P-256 key)";
            return false;
        }
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setLocalCertificateChain(chain);
        configuration.setPrivateKey(key);
        configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
        auto server = std::make_unique<QSslServer>();
        server->setSslConfiguration(configuration);
        listener_ = std::move(server);
    } else {
        listener_ = std::make_unique<QTcpServer>();
    }
    connect(listener_.get(), &QTcpServer::pendingConnectionAvailable, this, &TestServer::accept_pending);
    if (!listener_->listen(QHostAddress(QStringLiteral("127.0.0.1")), static_cast<quint16>(options_.port))) {
        error = "cannot listen on 127.0.0.1: " + listener_->errorString().toStdString();
        return false;
    }
    const std::string port = std::to_string(listener_->serverPort());
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + port;
    other_origin_ = std::string(tls ? "https" : "http") + "://localhost:" + port;

    hub_ = std::make_unique<QWebSocketServer>(QStringLiteral("zerav-test-server"), QWebSocketServer::NonSecureMode);
    connect(hub_.get(), &QWebSocketServer::newConnection, this, &TestServer::socket_connected);

    if (!options_.package_file.empty()) {
        std::ifstream in(options_.package_file, std::ios::binary);
        if (!in) {
            error = "cannot read the package file";
            return false;
        }
        std::string package(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>{});
        if (options_.signed_metadata_file.empty()) {
            set_release(options_.release_version, options_.release_build, std::move(package));
        } else {
            std::ifstream metadata_in(options_.signed_metadata_file, std::ios::binary);
            if (!metadata_in) {
                error = "cannot read the release metadata file";
                return false;
            }
            Release release;
            release.package = std::move(package);
            release.metadata =
                std::string(std::istreambuf_iterator<char>(metadata_in), std::istreambuf_iterator<char>{});
            const std::optional<Json> fields = parse_object(*release.metadata);
            release.file_name = fields && fields->contains("filename") && fields->at("filename").is_string()
                                    ? fields->at("filename").get<std::string>()
                                    : std::filesystem::path(options_.package_file).filename().string();
            release_ = std::move(release);
        }
    }
    return true;
}

Json TestServer::start_line() const {
    Json line = {{"server", base_}, {"issuer", issuer()}};
    // The key of the releases it signs itself; a release signed elsewhere
    // is checked with the key it was signed with, which the server never has.
    if (options_.signed_metadata_file.empty()) line["releaseKey"] = hex(release_key_.public_xy());
    return line;
}

void TestServer::accept_pending() {
    while (QTcpSocket* socket = listener_->nextPendingConnection()) watch(socket);
}

void TestServer::watch(QTcpSocket* socket) {
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { read_request(socket); });
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        stalled_.erase(socket);
        socket->deleteLater();
    });
    if (socket->bytesAvailable() > 0) read_request(socket);
}

void TestServer::read_request(QTcpSocket* socket) {
    // Peek first: the signaling upgrade is handed over with its bytes unread.
    const QByteArray peeked = socket->peek(socket->bytesAvailable());
    HttpRequest request;
    std::size_t head_size = 0;
    std::size_t body_size = 0;
    const HeadState state = read_request_head(
        std::string_view(peeked.constData(), static_cast<std::size_t>(peeked.size())), request, head_size, body_size);
    if (state == HeadState::incomplete) {
        if (static_cast<std::size_t>(peeked.size()) > kMaxRequestHead) {
            socket->disconnect(this);
            answer(socket, request, detail_answer(431, "request head too large"));
        }
        return;
    }
    if (state == HeadState::malformed || body_size > kMaxRequestBody) {
        socket->disconnect(this);
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        answer(socket, request, detail_answer(state == HeadState::malformed ? 400 : 413, "malformed request"));
        return;
    }
    if (request.path == "/api/device/socket" && request.method == "GET") {
        socket->disconnect(this);
        log_request(request);
        // A queued stall fault: the upgrade is never answered.
        auto& queue = faults_[request.path];
        if (!queue.empty() && queue.front().stall) {
            queue.pop_front();
            stalled_.insert(socket);
            connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
                stalled_.erase(socket);
                socket->deleteLater();
            });
            return;
        }
        hub_->handleConnection(socket);
        return;
    }
    if (static_cast<std::size_t>(peeked.size()) < head_size + body_size) return;
    socket->disconnect(this);
    connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
        stalled_.erase(socket);
        socket->deleteLater();
    });
    socket->read(static_cast<qint64>(head_size));
    request.body = socket->read(static_cast<qint64>(body_size)).toStdString();
    log_request(request);
    answer(socket, request, route(request));
}

void TestServer::log_request(const HttpRequest& request) {
    if (request.path.rfind("/test/", 0) == 0) return;
    Json headers = Json::object();
    for (const auto& [name, value] : request.headers) headers[name] = value;
    log_.push_back({{"kind", "http"},
                    {"method", request.method},
                    {"target", request.target},
                    {"path", request.path},
                    {"headers", headers},
                    {"body", request.body}});
}

void TestServer::answer(QTcpSocket* socket, const HttpRequest& request, HttpResponse response) {
    Fault fault;
    const auto queue = faults_.find(request.path);
    if (queue != faults_.end() && !queue->second.empty() && request.path.rfind("/test/", 0) != 0) {
        fault = std::move(queue->second.front());
        queue->second.pop_front();
        if (fault.status || fault.body || fault.redirect) {
            response = HttpResponse{};
            response.status = fault.status.value_or(fault.redirect ? 302 : 200);
            response.headers.emplace_back("Content-Type", fault.content_type);
            if (fault.redirect) response.headers.emplace_back("Location", *fault.redirect);
            response.body = fault.body.value_or(std::string());
        }
    }
    const std::string body = response.body + fault.extra;
    const std::string head = response_head(response, body.size());
    socket->write(head.data(), static_cast<qint64>(head.size()));
    if (fault.stall || fault.stall_after) {
        // The head goes out, the body never does (or only its first bytes);
        // the connection stays until the client ends it.
        const std::size_t part = std::min(fault.stall_after.value_or(0), body.size());
        socket->write(body.data(), static_cast<qint64>(part));
        stalled_.insert(socket);
        return;
    }
    const std::size_t sent = fault.close_mid_body ? body.size() / 2 : body.size();
    socket->write(body.data(), static_cast<qint64>(sent));
    socket->disconnectFromHost();
}

HttpResponse TestServer::route(const HttpRequest& request) {
    const std::string& path = request.path;
    const auto under = [&](const std::string& prefix) { return path.rfind(prefix, 0) == 0; };
    if (under("/test/")) {
        if (!options_.control) return detail_answer(404, "not found");
        return control(request, path.substr(6));
    }
    if (path == "/issuer/.well-known/openid-configuration" && request.method == "GET") return discovery();
    if (path == "/issuer/authorize" && request.method == "GET") return authorize(request);
    if (path == "/issuer/token" && request.method == "POST") return token(request);
    if (path == "/issuer/jwks" && request.method == "GET") return jwks();
    if (under("/api/device/")) return device_api(request, path.substr(12));
    if (under("/api/updates/") && request.method == "GET") return updates(request, path.substr(13));
    return detail_answer(404, "not found");
}

HttpResponse TestServer::updates(const HttpRequest&, const std::string& rest) {
    const std::string channel = std::string(remote::identity::kReleasePlatformLabel) + "/" +
                                std::string(remote::identity::kReleaseChannelLabel);
    if (release_ && release_->metadata) {
        if (rest == channel) {
            HttpResponse response;
            response.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
            response.body = *release_->metadata;
            return response;
        }
        if (rest == "packages/" + release_->file_name) {
            HttpResponse response;
            response.headers = {{"Content-Type", "application/octet-stream"}};
            response.body = release_->package;
            return response;
        }
        return detail_answer(404, "not found");
    }
    if (rest == channel) {
        if (!release_) return detail_answer(404, "no release published");
        const std::string file = remote::identity::release_file_name(release_->version, release_->build);
        const std::string digest = hex(sha256(release_->package));
        const std::string text = remote::identity::release_signed_text(
            release_->version, release_->build, static_cast<std::int64_t>(release_->package.size()), digest, file);
        return json_answer(200, {{"schema", 1},
                                 {"platform", remote::identity::kReleasePlatformLabel},
                                 {"channel", remote::identity::kReleaseChannelLabel},
                                 {"version", release_->version},
                                 {"build", release_->build},
                                 {"size", release_->package.size()},
                                 {"sha256", digest},
                                 {"filename", file},
                                 {"signature", hex(release_key_.sign(text))}});
    }
    if (release_ && rest == "packages/" + remote::identity::release_file_name(release_->version, release_->build)) {
        HttpResponse response;
        response.headers = {{"Content-Type", "application/octet-stream"}};
        response.body = release_->package;
        return response;
    }
    return detail_answer(404, "not found");
}

void TestServer::set_release(std::string version, std::int64_t build, std::string package) {
    release_ = Release{std::move(version), build, std::move(package), std::nullopt, {}};
}

HttpResponse TestServer::control(const HttpRequest& request, const std::string& endpoint) {
    if (request.method == "GET" && endpoint == "log") return json_answer(200, {{"entries", log_}});
    if (request.method == "GET" && endpoint == "diagnostics") return json_answer(200, {{"reports", diagnostics_}});
    if (request.method != "POST") return detail_answer(405, "method not allowed");
    const auto body = parse_object(request.body.empty() ? "{}" : request.body);
    if (!body) return detail_answer(400, "control bodies are JSON objects");
    try {
        if (endpoint == "reset") {
            faults_.clear();
            modes_ = IssuerModes{};
            lifetimes_ = Lifetimes{};
            behaviours_.clear();
            log_ = Json::array();
        } else if (endpoint == "fault") {
            Fault fault;
            if (body->contains("status")) fault.status = body->at("status").get<int>();
            if (body->contains("body")) fault.body = body->at("body").get<std::string>();
            if (body->contains("bodyBase64")) {
                const auto decoded = base64url_decode(body->at("bodyBase64").get<std::string>());
                if (!decoded) return detail_answer(400, "bodyBase64 is not Base64url");
                fault.body = *decoded;
            }
            fault.content_type = body->value("contentType", fault.content_type);
            if (body->contains("redirect")) fault.redirect = body->at("redirect").get<std::string>();
            fault.extra = body->value("extra", std::string());
            fault.stall = body->value("stall", false);
            if (body->contains("stallAfter")) fault.stall_after = body->at("stallAfter").get<std::size_t>();
            fault.close_mid_body = body->value("closeMidBody", false);
            faults_[body->at("path").get<std::string>()].push_back(std::move(fault));
        } else if (endpoint == "socket") {
            SocketBehaviour behaviour;
            behaviour.no_ready = body->value("noReady", false);
            if (body->contains("readyCode")) behaviour.ready_code = body->at("readyCode").get<std::string>();
            behaviour.binary = body->value("binary", false);
            behaviour.text_length = body->value("text", std::size_t{0});
            if (body->contains("close")) {
                behaviour.close_code = body->at("close").at("code").get<int>();
                behaviour.close_reason = body->at("close").value("reason", std::string());
            }
            behaviour.no_pong = body->value("noPong", false);
            behaviour.hold_connect = body->value("holdConnect", false);
            behaviours_[body->at("code").get<std::string>()] = behaviour;
        } else if (endpoint == "send" || endpoint == "drop") {
            // A frame to, or the close of, the online socket of a device code.
            const std::string code = body->at("code").get<std::string>();
            const auto key = keys_by_code_.find(code);
            const auto socket = key == keys_by_code_.end() ? online_.end() : online_.find(key->second);
            if (socket == online_.end() || !socket->second) return detail_answer(404, "device not online");
            if (endpoint == "send") {
                socket->second->sendTextMessage(QString::fromStdString(body->at("text").get<std::string>()));
            } else {
                socket->second->close(
                    static_cast<QWebSocketProtocol::CloseCode>(body->at("close").at("code").get<int>()),
                    QString::fromStdString(body->at("close").value("reason", std::string())));
            }
        } else if (endpoint == "issuer") {
            IssuerModes modes;
            modes.jwks_other_origin = body->value("jwksOtherOrigin", false);
            modes.alg_none = body->value("algNone", false);
            modes.hs256 = body->value("hs256", false);
            modes.wrong_nonce = body->value("wrongNonce", false);
            modes.wrong_audience = body->value("wrongAudience", false);
            modes.expired_id_token = body->value("expiredIdToken", false);
            modes.token_type_mac = body->value("tokenTypeMac", false);
            modes.invalid_grant = body->value("invalidGrant", false);
            modes.access_denied = body->value("accessDenied", false);
            modes.no_scopes_supported = body->value("noScopesSupported", false);
            modes.subject = body->value("subject", modes.subject);
            modes_ = modes;
        } else if (endpoint == "lifetimes") {
            lifetimes_.challenge = body->value("challenge", lifetimes_.challenge);
            lifetimes_.access_token = body->value("accessToken", lifetimes_.access_token);
            lifetimes_.device_token = body->value("deviceToken", lifetimes_.device_token);
            lifetimes_.code = body->value("code", lifetimes_.code);
        } else if (endpoint == "release") {
            if (!body->contains("version")) {
                release_.reset();
            } else {
                const auto package = base64url_decode(body->at("package").get<std::string>());
                if (!package) return detail_answer(400, "package is not Base64url");
                set_release(body->at("version").get<std::string>(), body->at("build").get<std::int64_t>(), *package);
            }
        } else {
            return detail_answer(404, "not found");
        }
    } catch (const Json::exception&) {
        return detail_answer(400, "control body has a missing or mistyped field");
    }
    return json_answer(200, Json::object());
}

}  // namespace remote::test_server
