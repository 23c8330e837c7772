// The signaling socket of the product server and the relay of a
// server-relayed session between the server and the runner.
//
// One socket at a time, identified by a serial: events of an older socket
// are dropped. Server messages are handled one after another on a chain,
// each after the previous one's runner calls have ended. Every timer runs on
// the client's Clock.

#include <QAbstractSocket>
#include <QObject>
#include <QSslConfiguration>
#include <QUrl>
#include <QWebSocket>

#include "app/core/text.hpp"
#include "app/server/server_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/server/talvo_sign_in_exception.hpp"
#include "app/stores/device_library.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

struct DeviceServerClient::Socket {
    std::uint64_t serial = 0;
    QWebSocket* socket = nullptr;
    // The receiver of this client's connections to the socket.
    std::unique_ptr<QObject> context;
};

void DeviceServerClient::SocketDeleter::operator()(Socket* link) const {
    if (link->socket != nullptr) {
        QObject::disconnect(link->socket, nullptr, link->context.get(), nullptr);
        link->socket->deleteLater();
    }
    delete link;
}

namespace {

// The text under `key`, none when absent or not a text.
std::optional<std::string> textField(const Json& object, std::string_view key) {
    const Json* value = jsonField(object, key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

Json typed(const char* type) {
    Json message = Json::object();
    message["type"] = type;
    return message;
}

Json sessionMessage(const char* type, const std::string& sessionId) {
    Json message = typed(type);
    message["sessionId"] = sessionId;
    return message;
}

}  // namespace

// Connection

Task<void> DeviceServerClient::connectServer() {
    if (busy_ || state_ == "online" || socket_ || disposed_) co_return;
    if (code_.empty()) {
        setState("unregistered");
        notifyChanged();
        co_return;
    }
    if (rejected_) {
        setState("auth_rejected");
        notifyChanged();
        co_return;
    }
    reconnectTimer_.reset();
    busy_ = true;
    setState("connecting");
    notifyChanged();
    std::exception_ptr error;
    try {
        Task<void> authenticating = authenticate();
        co_await std::move(authenticating);
        if (disposed_) {
            busy_ = false;
            co_return;
        }
        save();
        Task<void> opening = openSignaling();
        co_await std::move(opening);
        if (disposed_) {
            busy_ = false;
            co_return;
        }
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) {
        busy_ = false;
        notifyChanged();
        co_return;
    }
    bool clearSignIn = false;
    bool temporary = false;
    try {
        std::rethrow_exception(error);
    } catch (const ServerResponseException& failure) {
        rejected_ = failure.status() == 401 || failure.status() == 403;
        clearSignIn = failure.status() == 401;
        temporary = temporaryServerFailure(failure);
    } catch (const std::exception& failure) {
        rejected_ = false;
        temporary = temporaryServerFailure(failure);
    } catch (...) {
        rejected_ = false;
    }
    if (disposed_) {
        busy_ = false;
        std::rethrow_exception(error);
    }
    if (clearSignIn) scope_.start(identity_.clear());
    setState(rejected_ ? "auth_rejected" : "offline");
    if (rejected_ && sessionId_) scope_.start(endSession(false));
    busy_ = false;
    if (temporary) scheduleReconnect();
    notifyChanged();
    std::rethrow_exception(error);
}

Task<void> DeviceServerClient::openSignaling() {
    const std::uint64_t serial = ++socketSerial_;
    std::unique_ptr<Socket, SocketDeleter> link(new Socket{serial, new QWebSocket(), std::make_unique<QObject>()});
    QWebSocket* socket = link->socket;
    QObject* context = link->context.get();
    // Qt's default bound is 2 GiB; larger messages end the socket with 1009.
    socket->setMaxAllowedIncomingMessageSize(static_cast<quint64>(kSocketByteLimit));
    socket->setMaxAllowedIncomingFrameSize(static_cast<quint64>(kSocketByteLimit));
    if (!settings_.trustedCertificates.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(settings_.trustedCertificates);
        socket->setSslConfiguration(configuration);
    }

    Completion<> opened;
    const Completion<>::Resolver resolver = opened.resolver();
    QObject::connect(socket, &QWebSocket::connected, context, [resolver] { resolver.resolve(); });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), context,
                     [resolver, socket](QAbstractSocket::SocketError) {
                         // After the opening, stream errors are ignored: the end of the stream counts.
                         resolver.fail(std::make_exception_ptr(SocketFailure(socket->errorString().toStdString())));
                     });
    QObject::connect(socket, &QWebSocket::disconnected, context, [this, resolver, serial] {
        if (resolver.open()) {
            resolver.fail(std::make_exception_ptr(SocketFailure(kSocketLostText)));
            return;
        }
        connectionLost(serial);
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, context, [this, serial](const QString& text) {
        receive(Frame{serial, false, text});
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, context, [this, serial](const QByteArray&) {
        receive(Frame{serial, true, {}});
    });
    QObject::connect(socket, &QWebSocket::pong, context, [this, serial](quint64, const QByteArray&) {
        if (socket_ && socket_->serial == serial) awaitingPong_ = false;
    });

    // A socket that opens after the time-out is closed with `link`.
    std::unique_ptr<Timer> limit = clock_.singleShot(
        kOpenWait, [resolver] { resolver.fail(std::make_exception_ptr(TimeoutFailure(kSocketTimeoutText))); });
    QUrl address(QString::fromStdString(baseAddress_ + "/api/device/socket"));
    address.setScheme(address.scheme() == QStringLiteral("http") ? QStringLiteral("ws") : QStringLiteral("wss"));
    socket->open(address);
    co_await opened;
    limit.reset();
    if (disposed_) co_return;

    awaitingPong_ = false;
    socket_ = std::move(link);
    keepAliveTimer_ = clock_.periodic(kKeepAlivePeriod, [this] { keepAlive(); });
    Json auth = typed("auth");
    auth["token"] = token_;
    auth["capabilities"] = "turn-udp-v1";
    send(auth);
    readyTimer_ = clock_.singleShot(kReadyWait, [this, serial] {
        if (socket_ && socket_->serial == serial && state_ != "online")
            closeSocket(QWebSocketProtocol::CloseCodeGoingAway, QStringLiteral("ready_timeout"));
    });
    pingTimer_ = clock_.periodic(kAppPingPeriod, [this] {
        if (state_ == "online" && socket_) send(typed("ping"));
    });
}

void DeviceServerClient::keepAlive() {
    if (!socket_) return;
    if (awaitingPong_) {
        // The previous ping got no pong within a whole period: the
        // connection is dead, and a close handshake would wait on it too.
        const std::uint64_t serial = socket_->serial;
        socket_->socket->abort();
        connectionLost(serial);
        return;
    }
    awaitingPong_ = true;
    socket_->socket->ping();
}

void DeviceServerClient::closeSocket(int code, const QString& reason) {
    if (socket_) socket_->socket->close(static_cast<QWebSocketProtocol::CloseCode>(code), reason);
}

void DeviceServerClient::send(const Json& message) {
    if (!socket_) throw SocketFailure(kSocketLostText);
    socket_->socket->sendTextMessage(QString::fromStdString(dumpJson(message)));
}

void DeviceServerClient::cancelSocketTimers() {
    readyTimer_.reset();
    pingTimer_.reset();
    keepAliveTimer_.reset();
    answerTimer_.reset();
    awaitingPong_ = false;
}

void DeviceServerClient::dropSocket() {
    socket_.reset();
    frames_.clear();
}

void DeviceServerClient::connectionLost(std::uint64_t serial) {
    if (disposed_ || !socket_ || socket_->serial != serial) return;
    const int closeCode = static_cast<int>(socket_->socket->closeCode());
    const QString closeReason = socket_->socket->closeReason();
    dropSocket();
    token_.clear();
    tokenExpiry_ = std::chrono::steady_clock::time_point::min();
    cancelSocketTimers();
    pendingTarget_.clear();
    if (closeCode == QWebSocketProtocol::CloseCodeTooMuchData) {
        // Qt ended the socket over a message above its byte bound: an
        // invalid server message.
        rejected_ = true;
        if (hooks_.reportError) hooks_.reportError(FormatFailure(kInvalidServerMessageText));
        if (disposed_) return;
    }
    if (closeCode == QWebSocketProtocol::CloseCodePolicyViolated && closeReason != QStringLiteral("already_online"))
        rejected_ = true;
    setState(rejected_ ? "auth_rejected" : "offline");
    // An active session goes on directly between the peers.
    if (sessionId_ && (!sessionActive_ || rejected_)) scope_.start(endSession(false));
    if (disposed_) return;
    scheduleReconnect();
    notifyChanged();
}

void DeviceServerClient::scheduleReconnect() {
    if (disposed_ || code_.empty() || rejected_ || socket_ || busy_) return;
    reconnectTimer_.reset();
    const Clock::Duration wait = kReconnectDelays[retryIndex_];
    if (retryIndex_ < std::size(kReconnectDelays) - 1) ++retryIndex_;
    setState("retrying");
    reconnectTimer_ = clock_.singleShot(wait, [this] { scope_.start(automaticConnect()); });
    notifyChanged();
}

Task<void> DeviceServerClient::automaticConnect() {
    if (!identity_.signedIn()) {
        setState("auth_rejected");
        notifyChanged();
        co_return;
    }
    try {
        Task<void> connecting = connectServer();
        co_await std::move(connecting);
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure)) throw;
        if (!disposed_ && !temporaryServerFailure(failure) && hooks_.reportError)
            hooks_.reportError(ServerConnectionFailure(failure));
    }
}

Task<void> DeviceServerClient::signInIdentity() {
    if (state_ == "online" || disposed_) co_return;
    if (busy_ || sessionId_) throw TalvoSignInException(kSignInBusyText);
    Task<void> signing = identity_.signIn();
    co_await std::move(signing);
    if (disposed_) co_return;
    rejected_ = false;
    Task<void> connecting = connectServer();
    co_await std::move(connecting);
}

Task<void> DeviceServerClient::cancelSignIn() {
    Task<void> cancelling = identity_.cancelSignIn();
    co_await std::move(cancelling);
}

bool DeviceServerClient::signingIn() const { return identity_.signingIn(); }

void DeviceServerClient::dispose() {
    if (disposed_) return;
    disposed_ = true;
    token_.clear();
    reconnectTimer_.reset();
    cancelSocketTimers();
    if (socket_) socket_->socket->close();
    dropSocket();
    scope_.start(identity_.cancelSignIn());
}

// Server messages

void DeviceServerClient::receive(Frame frame) {
    frames_.push_back(std::move(frame));
    if (chainRunning_) return;
    chainRunning_ = true;
    scope_.start(runMessageChain());
}

Task<void> DeviceServerClient::runMessageChain() {
    struct Running {
        bool& flag;
        ~Running() { flag = false; }
    } running{chainRunning_};
    while (!frames_.empty() && !disposed_) {
        Frame frame = std::move(frames_.front());
        frames_.pop_front();
        // A message of a socket that is no longer current is dropped.
        if (!socket_ || socket_->serial != frame.socket) continue;
        Task<void> handling = handleFrame(std::move(frame));
        co_await std::move(handling);
    }
}

Task<void> DeviceServerClient::handleServerMessage(bool binary, QString text) {
    Task<void> handling = handleFrame(Frame{0, binary, std::move(text)});
    co_await std::move(handling);
}

Task<void> DeviceServerClient::handleFrame(Frame frame) {
    if (disposed_) co_return;
    std::exception_ptr error;
    try {
        if (frame.binary || static_cast<std::size_t>(frame.text.size()) > kServerMessageLimit)
            throw FormatFailure(kInvalidServerMessageText);
        Json parsed;
        try {
            parsed = parseJson(frame.text.toStdString());
        } catch (const FormatFailure&) {
            throw FormatFailure(kInvalidServerMessageText);
        }
        if (!parsed.is_object()) throw FormatFailure(kInvalidServerMessageText);
        Task<void> handling = message(std::move(parsed));
        co_await std::move(handling);
    } catch (...) {
        error = std::current_exception();
    }
    if (!error || disposed_) co_return;
    handleFailure(error, [this](const std::exception& failure) {
        if (hooks_.reportError) hooks_.reportError(failure);
    });
    if (disposed_) co_return;
    rejected_ = true;
    if (socket_ && socket_->serial == frame.socket)
        closeSocket(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("invalid_server_message"));
}

Task<void> DeviceServerClient::message(Json message) {
    const std::string type = textField(message, "type").value_or("");
    if (type == "ready") {
        if (textField(message, "code") != code_) throw StateFailure(kReadyCodeText);
        readyTimer_.reset();
        reconnectTimer_.reset();
        retryIndex_ = 0;
        setState("online");
        notifyChanged();
        co_return;
    }
    if (type == "pong" || type == "direct") co_return;
    if (type == "error") {
        if (const Json* id = jsonField(message, "sessionId")) {
            if (!sessionId_ || !id->is_string() || id->get_ref<const std::string&>() != *sessionId_) co_return;
        }
        const std::optional<std::string> text = textField(message, "message");
        if (!text) throw FormatFailure(kInvalidServerMessageText);
        pendingTarget_.clear();
        if (!sessionId_) sessionPeer_.reset();
        if (hooks_.reportError) hooks_.reportError(StateFailure(*text));
        if (disposed_) co_return;
        if (sessionId_ && !sessionActive_) {
            Task<void> ending = endSession(true);
            co_await std::move(ending);
            if (disposed_) co_return;
        }
        notifyChanged();
        co_return;
    }
    if (type == "incoming" || type == "requested") {
        const std::optional<std::string> id = textField(message, "sessionId");
        if (!id) throw FormatFailure(kInvalidServerMessageText);
        Task<void> announcing = announcement(message, *id);
        co_await std::move(announcing);
        co_return;
    }

    // The rest concerns the current session only.
    const std::optional<std::string> id = textField(message, "sessionId");
    if (!id || !sessionId_ || *id != *sessionId_) co_return;
    if (type == "closed") {
        if (sessionActive_ && textField(message, "reason") == "signaling_offline") co_return;
        Task<void> ending = endSession(false);
        co_await std::move(ending);
    } else if (type == "offer" || type == "answer" || type == "proof") {
        const Json* payload = jsonField(message, "payload");
        const Json* metadata = jsonField(message, "metadata");
        EncodableMap arguments{
            {contract::lan::key::kSessionId, *sessionId_},
            {contract::lan::key::kType, type},
            {contract::lan::key::kPayload, payload != nullptr ? fromJson(*payload) : EncodableValue()},
            {contract::lan::key::kMetadata, metadata != nullptr ? fromJson(*metadata) : EncodableValue(std::string())},
        };
        Task<EncodableValue> delivering = hooks_.invoke(contract::lan::method::kWanDeliver, std::move(arguments));
        co_await std::move(delivering);
    }
}

Task<void> DeviceServerClient::announcement(const Json& message, const std::string& id) {
    const bool incoming = textField(message, "type") == "incoming";
    const std::optional<std::string> peerCode = textField(message, "peerCode");
    const std::optional<std::string> peerKey = textField(message, "peerKey");
    bool accepted = !sessionId_;
    if (accepted && incoming) {
        accepted = receiveRequests_ && pendingTarget_.empty();
    } else if (accepted) {
        accepted = !pendingTarget_.empty() && peerCode == pendingTarget_ && sessionPeer_ && peerKey.has_value() &&
                   textField(*sessionPeer_, "peerKey") == peerKey;
    }
    if (!accepted) {
        send(sessionMessage("reject", id));
        co_return;
    }
    std::exception_ptr error;
    try {
        if (!peerCode || !peerKey) throw FormatFailure(kInvalidServerMessageText);
        checkKey(*peerCode, *peerKey);
        sessionId_ = id;
        sessionPeer_ = message;
        peerRecorded_ = false;
        sessionActive_ = false;
        runnerAcknowledged_ = false;
        pendingTarget_.clear();
        answerTimer_.reset();
        const Json* servers = jsonField(message, "iceServers");
        EncodableMap arguments{
            {contract::lan::key::kHost, incoming},
            {contract::lan::key::kIceServers,
             servers != nullptr && servers->is_array() ? fromJson(*servers) : EncodableValue(EncodableList{})},
            {contract::lan::key::kSessionId, id},
            {contract::lan::key::kPeerCode, *peerCode},
            {contract::lan::key::kPeerKey, *peerKey},
        };
        Task<EncodableValue> starting = hooks_.invoke(contract::lan::method::kWanStart, std::move(arguments));
        co_await std::move(starting);
        if (disposed_) co_return;
        notifyChanged();
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    if (!disposed_) {
        if (socket_) send(sessionMessage("reject", id));
        if (sessionId_ == id) {
            sessionId_.reset();
            sessionPeer_.reset();
        }
    }
    std::rethrow_exception(error);
}

void DeviceServerClient::checkKey(const std::string& peerCode, const std::string& peerKey) const {
    if (!isPeerKey(peerKey)) throw FormatFailure(kPeerKeyText);
    const auto found = known_.find(peerCode);
    if (found == known_.end()) return;
    if (textField(*found, "key") != peerKey) throw StateFailure(kPeerKeyChangedText);
}

// Sessions

Task<void> DeviceServerClient::connect(std::string code) {
    if (state_ != "online" || sessionId_ || !pendingTarget_.empty()) throw StateFailure(kConnectStateText);
    if (utf16Length(code) == 26) code = displayCode(code, "");
    if (!isServerCode(code)) throw FormatFailure(kConnectCodeText);
    if (code == code_) throw StateFailure(kOwnCodeText);
    pendingTarget_ = code;
    notifyChanged();
    std::exception_ptr error;
    try {
        Task<Json> resolving = resolve(code);
        const Json answer = co_await std::move(resolving);
        if (disposed_) co_return;
        const std::optional<std::string> key = jsonOptionalText(answer, "publicKey", kServerAnswerMalformedText);
        const std::optional<bool> online = jsonOptionalBool(answer, "online", kServerAnswerMalformedText);
        if (!key) throw FormatFailure(kServerAnswerMalformedText);
        checkKey(code, *key);
        if (online != true) throw StateFailure(kPeerOfflineText);
        // The connection was lost meanwhile.
        if (pendingTarget_ != code) throw SocketFailure(kSocketLostText);
        Json peer = Json::object();
        peer["peerKey"] = *key;
        peer["peerCode"] = code;
        sessionPeer_ = std::move(peer);
        Json request = typed("connect");
        request["targetCode"] = code;
        send(request);
        answerTimer_ = clock_.singleShot(kAnswerWait, [this] { answerTimedOut(); });
    } catch (...) {
        error = std::current_exception();
    }
    if (!error) co_return;
    if (!disposed_) {
        pendingTarget_.clear();
        sessionPeer_.reset();
        notifyChanged();
    }
    std::rethrow_exception(error);
}

void DeviceServerClient::answerTimedOut() {
    if (sessionId_ || pendingTarget_.empty()) return;
    pendingTarget_.clear();
    sessionPeer_.reset();
    if (hooks_.reportError) hooks_.reportError(StateFailure(kAnswerTimeoutText));
    notifyChanged();
}

Task<void> DeviceServerClient::end() {
    Task<void> ending = endSession(true);
    co_await std::move(ending);
}

Task<void> DeviceServerClient::endSession(bool notifyPeer) {
    const std::optional<std::string> ended = std::exchange(sessionId_, std::nullopt);
    pendingTarget_.clear();
    sessionPeer_.reset();
    sessionActive_ = false;
    answerTimer_.reset();
    if (ended) {
        if (notifyPeer && state_ == "online" && socket_) send(sessionMessage("close", *ended));
        Task<EncodableValue> stopping = hooks_.invoke(contract::lan::method::kStop, EncodableMap{});
        co_await std::move(stopping);
        if (disposed_) co_return;
    }
    notifyChanged();
}

Task<void> DeviceServerClient::pump(EncodableMap status) {
    if (pumping_ || !sessionId_ || disposed_) co_return;
    pumping_ = true;
    std::exception_ptr error;
    try {
        Task<void> relaying = relayPass(*sessionId_, std::move(status));
        co_await std::move(relaying);
    } catch (...) {
        error = std::current_exception();
    }
    pumping_ = false;
    if (!error || disposed_) co_return;
    handleFailure(error, [this](const std::exception& failure) {
        if (hooks_.reportError) hooks_.reportError(failure);
    });
    if (disposed_) co_return;
    Task<void> ending = endSession(true);
    co_await std::move(ending);
}

Task<void> DeviceServerClient::relayPass(std::string id, EncodableMap status) {
    if (textOr(status, contract::lan::key::kWanId) == id) runnerAcknowledged_ = true;
    // The runner has not taken the session yet.
    if (!runnerAcknowledged_) co_return;
    Task<EncodableValue> draining = hooks_.invoke(contract::lan::method::kWanDrain, EncodableMap{});
    const EncodableValue drained = co_await std::move(draining);
    if (disposed_ || sessionId_ != id) co_return;
    if (const auto* list = drained.get_if<EncodableList>()) {
        for (const EncodableValue& item : *list) {
            const auto* map = item.get_if<EncodableMap>();
            if (map == nullptr || textOr(*map, contract::lan::key::kSessionId) != id || state_ != "online" || !socket_)
                continue;
            send(toJson(item));
        }
    }
    const std::string phase = textOr(status, contract::lan::key::kPhase);
    sessionActive_ = phase == "active";
    if (sessionActive_ && !peerRecorded_) {
        const std::string identity = textOr(status, contract::lan::key::kPeerIdentity);
        if (isDeviceIdentity(identity)) {
            recordPeer(identity);
            peerRecorded_ = true;
        }
    }
    if (textOr(status, contract::lan::key::kWanId) == id && phase != "failed" && phase != "closed") co_return;
    // The runner ended or dropped the session.
    if (phase == "failed") {
        const std::string failure = textOr(status, contract::lan::key::kError);
        if (!failure.empty() && hooks_.reportError) hooks_.reportError(StateFailure(failure));
        if (disposed_) co_return;
    }
    Task<void> ending = endSession(true);
    co_await std::move(ending);
}

void DeviceServerClient::recordPeer(const std::string& identity) {
    if (!sessionPeer_) return;
    const std::optional<std::string> code = textField(*sessionPeer_, "peerCode");
    const std::optional<std::string> key = textField(*sessionPeer_, "peerKey");
    // Only what the registry loader takes back: a peer the server announced
    // under another form is not remembered.
    if (!code || !key || !isServerCode(*code) || !isPeerKey(*key)) return;
    KnownPeers known = known_;
    known.erase(*code);
    Json entry = Json::object();
    entry["key"] = *key;
    entry["identity"] = identity;
    known[*code] = std::move(entry);
    while (known.size() > kMaxKnownPeers) known.erase(known.begin());
    writeRegistry(known);
    known_ = std::move(known);
}

}  // namespace app
