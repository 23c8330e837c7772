// The device API under "/api/device/" and the signaling hub "/api/device/socket".

#include <QWebSocket>
#include <QWebSocketServer>

#include <regex>

#include "remote/identity/server_proof.hpp"
#include "tools/test_server/test_server.hpp"

namespace remote::test_server {

namespace {

const std::regex kKeyHex("[0-9a-f]{128}");
const std::regex kSignatureHex("[0-9a-f]{128}");
const std::regex kDeviceCode("[1-9][0-9]{8}");

std::string bearer(const HttpRequest& request, const char* header) {
    const std::string value = request.header(header);
    return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

std::string unhex(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>(std::stoi(text.substr(i, 2), nullptr, 16));
    return out;
}

std::string text_field(const Json& body, const char* name) {
    const auto found = body.find(name);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<std::string> TestServer::account_of(const HttpRequest& request, HttpResponse& refusal) {
    const auto found = access_tokens_.find(bearer(request, "x-talvo-authorization"));
    if (found == access_tokens_.end() || Clock::now() >= found->second.expiry) {
        refusal = detail_answer(401, "account sign-in required");
        return std::nullopt;
    }
    return found->second.owner;
}

std::optional<std::string> TestServer::device_of(const HttpRequest& request, HttpResponse& refusal) {
    const auto found = device_tokens_.find(bearer(request, "authorization"));
    if (found == device_tokens_.end() || Clock::now() >= found->second.expiry) {
        refusal = detail_answer(401, "device token missing or expired");
        return std::nullopt;
    }
    return found->second.owner;
}

bool TestServer::check_proof(const Json& body, const std::string& purpose, const std::string& ticket,
                             HttpResponse& refusal) {
    const std::string key_hex = text_field(body, "publicKey");
    const std::string signature = text_field(body, "signature");
    const auto found = challenges_.find(text_field(body, "challengeId"));
    refusal = detail_answer(403, "device proof refused");
    if (found == challenges_.end()) return false;
    const std::string challenge_id = found->first;
    const Challenge challenge = found->second;
    challenges_.erase(found);  // one use, whatever the outcome
    if (Clock::now() >= challenge.expiry || challenge.purpose != purpose || challenge.key_hex != key_hex ||
        !std::regex_match(signature, kSignatureHex))
        return false;
    remote::identity::PublicKey key{};
    const std::string key_bytes = unhex(key_hex);
    std::copy(key_bytes.begin(), key_bytes.end(), key.begin());
    std::string text;
    try {
        text = remote::identity::server_proof_text(purpose, challenge_id, challenge.nonce, key, ticket);
    } catch (const std::invalid_argument&) {
        return false;
    }
    return es256_verify(key_bytes, text, unhex(signature));
}

std::string TestServer::new_code() {
    for (;;) {
        const std::string bytes = random_bytes(8);
        std::uint64_t value = 0;
        for (const char ch : bytes) value = value << 8 | static_cast<unsigned char>(ch);
        const std::string code = std::to_string(100000000 + value % 900000000);
        if (!keys_by_code_.count(code)) return code;
    }
}

HttpResponse TestServer::device_api(const HttpRequest& request, const std::string& endpoint) {
    HttpResponse refusal;
    if (endpoint.rfind("resolve/", 0) == 0 && request.method == "GET") {
        if (!device_of(request, refusal)) return refusal;
        const auto found = keys_by_code_.find(endpoint.substr(8));
        if (found == keys_by_code_.end()) return detail_answer(404, "unknown device code");
        return json_answer(200, {{"publicKey", found->second}, {"online", online_.count(found->second) > 0}});
    }
    if (request.method != "POST") return detail_answer(405, "method not allowed");
    const auto body = parse_object(request.body);
    if (!body) return detail_answer(400, "the body must be a JSON object");

    if (endpoint == "challenge") {
        const std::string key_hex = text_field(*body, "publicKey");
        const std::string purpose = text_field(*body, "purpose");
        if (!std::regex_match(key_hex, kKeyHex) || (purpose != "auth" && purpose != "register"))
            return detail_answer(400, "invalid challenge request");
        const std::string id = base64url(random_bytes(24));
        challenges_[id] = Challenge{base64url(random_bytes(32)), key_hex, purpose,
                                    Clock::now() + std::chrono::seconds(lifetimes_.challenge)};
        return json_answer(200, {{"challengeId", id}, {"nonce", challenges_[id].nonce}});
    }
    if (endpoint == "identity-ticket") {
        const auto subject = account_of(request, refusal);
        if (!subject) return refusal;
        const std::string ticket = base64url(random_bytes(24));
        tickets_[ticket] = *subject;
        return json_answer(200, {{"ticket", ticket}});
    }
    if (endpoint == "register") {
        const auto subject = account_of(request, refusal);
        if (!subject) return refusal;
        const std::string ticket = text_field(*body, "ticket");
        const auto found = tickets_.find(ticket);
        const bool ticket_ok = found != tickets_.end() && found->second == *subject;
        if (found != tickets_.end()) tickets_.erase(found);
        if (!ticket_ok) return detail_answer(403, "identity ticket refused");
        if (!check_proof(*body, "register", ticket, refusal)) return refusal;
        const std::string key_hex = text_field(*body, "publicKey");
        const auto known = devices_.find(key_hex);
        if (known != devices_.end() && known->second.subject != *subject)
            return detail_answer(403, "the device belongs to another account");
        if (known == devices_.end()) {
            const std::string code = new_code();
            devices_[key_hex] = Device{code, *subject, text_field(*body, "name")};
            keys_by_code_[code] = key_hex;
        } else {
            known->second.name = text_field(*body, "name");
        }
        return json_answer(200, {{"code", devices_[key_hex].code}});
    }
    if (endpoint == "auth") {
        const auto subject = account_of(request, refusal);
        if (!subject) return refusal;
        if (!check_proof(*body, "auth", "", refusal)) return refusal;
        const auto known = devices_.find(text_field(*body, "publicKey"));
        if (known == devices_.end() || known->second.subject != *subject)
            return detail_answer(403, "the device is not registered to this account");
        const std::string token = base64url(random_bytes(32));
        device_tokens_[token] = Expiring{known->first, Clock::now() + std::chrono::seconds(lifetimes_.device_token)};
        return json_answer(200,
                           {{"code", known->second.code}, {"token", token}, {"expiresIn", lifetimes_.device_token}});
    }
    if (endpoint == "diagnostics") {
        if (!device_of(request, refusal)) return refusal;
        diagnostics_.push_back(*body);
        return json_answer(200, {{"id", diagnostics_.size()}});
    }
    return detail_answer(404, "not found");
}

// ---- signaling hub --------------------------------------------------------

Json TestServer::ice_servers() const {
    Json list = Json::array();
    for (const Relay& relay : options_.relays)
        list.push_back({{"host", relay.host},
                        {"port", relay.port},
                        {"transport", "udp"},
                        {"username", relay.username},
                        {"password", relay.password}});
    return list;
}

void TestServer::socket_connected() {
    while (QWebSocket* socket = hub_->nextPendingConnection()) {
        connect(socket, &QWebSocket::textMessageReceived, this,
                [this, socket](const QString& text) { socket_text(socket, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this](const QByteArray& bytes) {
            log_.push_back({{"kind", "frame"}, {"binary", bytes.size()}});
        });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { socket_ended(socket); });
    }
}

void TestServer::send(QWebSocket* socket, const Json& message) {
    socket->sendTextMessage(QString::fromStdString(message.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

void TestServer::socket_text(QWebSocket* socket, const QString& text) {
    const std::string bytes = text.toStdString();
    const auto authenticated = socket_keys_.find(socket);
    const std::string key = authenticated == socket_keys_.end() ? std::string() : authenticated->second;
    log_.push_back({{"kind", "frame"}, {"code", key.empty() ? "" : devices_[key].code}, {"text", bytes}});
    const auto message = parse_object(bytes);
    if (!message || !(*message)["type"].is_string()) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("invalid_message"));
        return;
    }
    const std::string type = (*message)["type"].get<std::string>();
    if (key.empty()) {
        if (type != "auth") {
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("auth_required"));
            return;
        }
        hub_auth(socket, *message);
        return;
    }
    const std::string code = devices_[key].code;
    if (type == "ping") {
        if (!behaviours_[code].no_pong) send(socket, {{"type", "pong"}});
    } else if (type == "connect") {
        hub_connect(socket, key, *message);
    } else if (type == "offer" || type == "answer" || type == "proof" || type == "reject" || type == "close") {
        const std::string session_id = text_field(*message, "sessionId");
        const auto session = sessions_.find(session_id);
        if (session == sessions_.end() || (session->second.first_key != key && session->second.second_key != key)) {
            send(socket, {{"type", "error"}, {"message", "연결 세션이 없습니다."}, {"sessionId", session_id}});
            return;
        }
        if (type == "reject" || type == "close") {
            end_session(session_id, key, type == "reject" ? "rejected" : "closed");
            return;
        }
        const std::string& other =
            session->second.first_key == key ? session->second.second_key : session->second.first_key;
        const auto peer = online_.find(other);
        // Relayed unchanged: the very text that arrived.
        if (peer != online_.end() && peer->second) peer->second->sendTextMessage(text);
    }
    // "direct" and unknown types are only logged.
}

void TestServer::hub_auth(QWebSocket* socket, const Json& message) {
    const auto found = device_tokens_.find(text_field(message, "token"));
    if (found == device_tokens_.end() || Clock::now() >= found->second.expiry) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("invalid_token"));
        return;
    }
    const std::string key = found->second.owner;
    const auto present = online_.find(key);
    if (present != online_.end() && present->second) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("already_online"));
        return;
    }
    socket_keys_[socket] = key;
    online_[key] = socket;
    const std::string code = devices_[key].code;
    const SocketBehaviour behaviour = behaviours_[code];
    if (!behaviour.no_ready) send(socket, {{"type", "ready"}, {"code", behaviour.ready_code.value_or(code)}});
    if (behaviour.binary) socket->sendBinaryMessage(QByteArray("\x01\x02\x03", 3));
    if (behaviour.text_length > 0) {
        // A JSON object of exactly the asked number of characters (24 at least).
        std::string text = R"({"type":"pong","pad":")";
        const std::size_t closing = 2;
        if (behaviour.text_length > text.size() + closing)
            text.append(behaviour.text_length - text.size() - closing, 'x');
        text += "\"}";
        socket->sendTextMessage(QString::fromStdString(text));
    }
    if (behaviour.close_code)
        socket->close(static_cast<QWebSocketProtocol::CloseCode>(*behaviour.close_code),
                      QString::fromStdString(behaviour.close_reason));
}

void TestServer::hub_connect(QWebSocket* socket, const std::string& key, const Json& message) {
    if (behaviours_[devices_[key].code].hold_connect) return;
    const std::string target_code = text_field(message, "targetCode");
    const auto refuse = [&](const char* text) { send(socket, {{"type", "error"}, {"message", text}}); };
    const auto target = keys_by_code_.find(target_code);
    if (!std::regex_match(target_code, kDeviceCode) || target == keys_by_code_.end())
        return refuse("상대 PC를 찾을 수 없습니다.");
    const std::string& target_key = target->second;
    if (target_key == key) return refuse("이 PC의 코드입니다.");
    const auto peer = online_.find(target_key);
    if (peer == online_.end() || !peer->second) return refuse("상대 PC가 오프라인입니다.");
    if (session_of_.count(key)) return refuse("현재 연결을 먼저 종료해 주세요.");
    if (session_of_.count(target_key)) return refuse("상대 PC가 다른 연결 중입니다.");

    const std::string session_id = base64url(random_bytes(16));
    sessions_[session_id] = HubSession{key, target_key};
    session_of_[key] = session_id;
    session_of_[target_key] = session_id;
    send(socket, {{"type", "requested"},
                  {"sessionId", session_id},
                  {"peerCode", target_code},
                  {"peerKey", target_key},
                  {"iceServers", ice_servers()}});
    send(peer->second, {{"type", "incoming"},
                        {"sessionId", session_id},
                        {"peerCode", devices_[key].code},
                        {"peerKey", key},
                        {"iceServers", ice_servers()}});
}

void TestServer::end_session(const std::string& session_id, const std::string& ender_key, const std::string& reason) {
    const auto session = sessions_.find(session_id);
    if (session == sessions_.end()) return;
    const HubSession members = session->second;
    sessions_.erase(session);
    session_of_.erase(members.first_key);
    session_of_.erase(members.second_key);
    const std::string& other = members.first_key == ender_key ? members.second_key : members.first_key;
    const auto peer = online_.find(other);
    if (peer != online_.end() && peer->second)
        send(peer->second, {{"type", "closed"}, {"sessionId", session_id}, {"reason", reason}});
}

void TestServer::socket_ended(QWebSocket* socket) {
    const auto authenticated = socket_keys_.find(socket);
    // The close code and reason the client sent (none when it only dropped the connection).
    log_.push_back({{"kind", "closed"},
                    {"code", authenticated == socket_keys_.end() ? "" : devices_[authenticated->second].code},
                    {"closeCode", static_cast<int>(socket->closeCode())},
                    {"closeReason", socket->closeReason().toStdString()}});
    if (authenticated != socket_keys_.end()) {
        const std::string key = authenticated->second;
        socket_keys_.erase(authenticated);
        const auto present = online_.find(key);
        if (present != online_.end() && present->second == socket) online_.erase(present);
        const auto session = session_of_.find(key);
        if (session != session_of_.end()) {
            const std::string session_id = session->second;  // end_session erases the entry
            end_session(session_id, key, "signaling_offline");
        }
    }
    socket->deleteLater();
}

}  // namespace remote::test_server
