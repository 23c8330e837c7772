#pragma once
// What the session controller and the screens use of the product-server
// client, and its inert form for a build without a product server: state
// "unregistered", no code, no session, no request ever sent.
//
// The controller makes one client on first use and disposes it with itself;
// the client reaches the runner and the controller only through the hooks it
// is given.

#include <QList>
#include <QSslCertificate>
#include <QString>

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/failure.hpp"
#include "app/core/json_value.hpp"
#include "app/core/task.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr char kDiagnosticNeedsServerText[] = "서버에 연결된 인증 기기에서 전송할 수 있습니다.";
inline constexpr char kServerHttpsText[] = "서버는 HTTPS 주소여야 합니다.";
inline constexpr char kServerAnswerTooLargeText[] = "서버 응답이 너무 큽니다.";
inline constexpr char kServerAnswerMalformedText[] = "잘못된 서버 응답입니다.";
inline constexpr char kServerTimeoutText[] = "서버 응답 대기 시간이 초과되었습니다.";
inline constexpr char kServerCodeChangedText[] = "서버 기기 코드가 변경되었습니다.";
inline constexpr char kRegistryTooLargeText[] = "서버 기기 목록이 너무 큽니다.";
inline constexpr char kRegistryOtherKeyText[] = "등록된 기기 키가 현재 프로필과 다릅니다.";
inline constexpr char kRegistryMalformedText[] = "서버 기기 목록의 형식이 잘못되었습니다.";
inline constexpr char kRegistryFileName[] = "server-registry.json";
inline constexpr std::size_t kRegistryLimit = 131072;
inline constexpr std::size_t kServerAnswerLimit = 140000;
inline constexpr std::size_t kMaxKnownPeers = 50;
inline constexpr std::size_t kServerMessageLimit = 140000;

inline constexpr char kSocketLostText[] = "서버 연결이 끊어졌습니다.";
inline constexpr char kSocketTimeoutText[] = "서버 소켓 연결 시간이 초과되었습니다.";
inline constexpr char kInvalidServerMessageText[] = "잘못된 서버 메시지입니다.";
inline constexpr char kReadyCodeText[] = "서버 기기 코드 불일치";
inline constexpr char kPeerKeyText[] = "잘못된 상대 기기 키입니다.";
inline constexpr char kPeerKeyChangedText[] = "저장된 상대 기기 키가 변경되었습니다. 연결을 중단했습니다.";
inline constexpr char kConnectStateText[] = "서버 연결 상태와 현재 연결을 확인하세요.";
inline constexpr char kConnectCodeText[] = "서버에서 발급한 9자리 코드를 입력하세요.";
inline constexpr char kOwnCodeText[] = "이 PC의 코드입니다.";
inline constexpr char kPeerOfflineText[] = "상대 PC가 오프라인입니다.";
inline constexpr char kAnswerTimeoutText[] = "연결 요청 응답 시간이 초과되었습니다.";
inline constexpr char kSignInBusyText[] = "현재 연결 처리가 끝난 뒤 다시 시도해 주세요.";

// An API call answered with another status than 200; its text is the detail.
class ServerResponseException : public Failure {
public:
    ServerResponseException(int status, const std::string& detail) : Failure(detail), status_(status) {}
    int status() const noexcept { return status_; }

private:
    int status_;
};

// The failure of an automatic server connection; its text is the wrapped
// failure's text. The controller marks it as a connection error.
class ServerConnectionFailure : public Failure {
public:
    explicit ServerConnectionFailure(const std::exception& cause) : Failure(failureText(cause)) {}
};

// What the controller hands a client it makes.
struct ServerClientHooks {
    // Calls a method of "remote.lan_media" and gives the reply.
    std::function<Task<toolkit::EncodableValue>(std::string method, toolkit::EncodableMap arguments)> invoke;
    // The client changed (the controller notifies the screens).
    std::function<void()> changed;
    // Shows a failure (the controller's reportServerError).
    std::function<void(const std::exception& failure)> reportError;
};

class ServerClient {
public:
    virtual ~ServerClient() = default;

    // One of "unregistered", "registering", "connecting", "online",
    // "offline", "retrying", "auth_rejected".
    virtual const std::string& state() const = 0;
    // The server-issued device code; empty while unregistered.
    virtual const std::string& code() const = 0;
    // The current server-relayed session.
    virtual const std::optional<std::string>& sessionId() const = 0;
    // An outgoing session request is pending.
    virtual bool requesting() const = 0;
    // A registration or connection attempt runs.
    virtual bool busy() const = 0;
    virtual bool receiveRequests() const = 0;
    virtual void setReceiveRequests(bool receive) = 0;
    // The Korean label of the connection state.
    virtual std::string connectionLabel() const = 0;
    // The account is signed in (the server requires it for every device call).
    virtual bool signedIn() const = 0;
    // The server code of the known peer with this 26-character identity, else
    // the fallback.
    virtual std::string displayCode(std::string_view identity, std::string_view fallback) const = 0;

    // Loads the registry of the profile folder and connects when registered.
    virtual Task<void> initialize(std::filesystem::path profileFolder, std::string publicKey) = 0;
    // Registers this device under the signed-in account and connects.
    virtual Task<void> registerDevice(std::string name) = 0;
    // Authenticates the device and opens the signaling socket; fails with
    // the reason.
    virtual Task<void> connectServer() = 0;
    // Signs in to the account unless signed in, then connects. Nothing while
    // online; fails with TalvoSignInException while a connection attempt or
    // a session runs.
    virtual Task<void> signInIdentity() = 0;
    // Cancels a running sign-in and waits until it has ended.
    virtual Task<void> cancelSignIn() = 0;
    // A sign-in runs.
    virtual bool signingIn() const = 0;
    // Sends one error report; gives the report id.
    virtual Task<std::int64_t> sendDiagnostic(Json report) = 0;
    // One pass of the session relay with the runner's latest status.
    virtual Task<void> pump(toolkit::EncodableMap status) = 0;
    // Starts a server-relayed session to a device code.
    virtual Task<void> connect(std::string code) = 0;
    // Ends the server-relayed session, telling the peer; completes when the
    // runner stopped.
    virtual Task<void> end() = 0;

    virtual void dispose() = 0;
};

class TalvoIdentity;

// The base address of the product server, checked: "https", or "http" only for
// the hosts "127.0.0.1", "localhost" and "::1". Gives it without a trailing
// "/"; anything else fails with FormatFailure kServerHttpsText.
std::string checkServerBaseAddress(std::string_view address);

// The known peers of the registry: server code -> {"key", "identity"}, oldest
// first.
using KnownPeers = Json;

// What the registry file holds.
struct ServerRegistry {
    std::string code;
    KnownPeers known = Json::object();
};

// Reads "server-registry.json" text for the device key `publicKey`: an object
// with "version" 1 and that "publicKey" (else FormatFailure
// kRegistryOtherKeyText), a text "code" and at most 50 known peers whose
// codes are 9 digits without a leading 0, keys 128 lower-case hex digits and
// identities 26 characters of A-Z and 2-7 (else kRegistryMalformedText).
ServerRegistry parseServerRegistry(std::string_view text, std::string_view publicKey);
// A server-issued device code: 9 digits, the first not 0.
bool isServerCode(std::string_view text);
// A device public key as the server names it: 128 lower-case hex digits.
bool isPeerKey(std::string_view text);

// The registry's JSON text.
std::string serverRegistryText(std::string_view publicKey, const ServerRegistry& registry);

// The client of the product server: the device API with the registry file
// (app/server/server_client.cpp) and the signaling socket with the session relay
// (app/server/server_socket.cpp).
class DeviceServerClient : public ServerClient {
public:
    struct Settings {
        std::string baseAddress;
        // Test-only: certificate authorities trusted in place of the system store.
        QList<QSslCertificate> trustedCertificates;
    };

    // Reconnect delays; the last one repeats.
    static constexpr Clock::Duration kReconnectDelays[] = {Clock::Duration(2000), Clock::Duration(5000),
                                                           Clock::Duration(10000), Clock::Duration(30000)};
    static constexpr Clock::Duration kOpenWait{20000};
    static constexpr Clock::Duration kReadyWait{10000};
    static constexpr Clock::Duration kAppPingPeriod{25000};
    static constexpr Clock::Duration kKeepAlivePeriod{20000};
    static constexpr Clock::Duration kAnswerWait{20000};
    // Qt's own bound on one incoming message and frame.
    static constexpr qint64 kSocketByteLimit = 1024 * 1024;

    // Fails with FormatFailure kServerHttpsText for a base address that is
    // not allowed. `identity` and `clock` must outlive the client.
    DeviceServerClient(ServerClientHooks hooks, TalvoIdentity& identity, Clock& clock, Settings settings);
    ~DeviceServerClient() override;

    const std::string& state() const override { return state_; }
    const std::string& code() const override { return code_; }
    const std::optional<std::string>& sessionId() const override { return sessionId_; }
    bool requesting() const override { return !pendingTarget_.empty(); }
    bool busy() const override { return busy_; }
    bool receiveRequests() const override { return receiveRequests_; }
    void setReceiveRequests(bool receive) override { receiveRequests_ = receive; }
    std::string connectionLabel() const override;
    bool signedIn() const override;
    std::string displayCode(std::string_view identity, std::string_view fallback) const override;

    Task<void> initialize(std::filesystem::path profileFolder, std::string publicKey) override;
    Task<void> registerDevice(std::string name) override;
    Task<void> connectServer() override;
    Task<void> signInIdentity() override;
    Task<void> cancelSignIn() override;
    bool signingIn() const override;
    Task<std::int64_t> sendDiagnostic(Json report) override;
    Task<void> pump(toolkit::EncodableMap status) override;
    Task<void> connect(std::string code) override;
    Task<void> end() override;
    void dispose() override;

    // Ends the session; tells the server when `notifyPeer` and online.
    Task<void> endSession(bool notifyPeer);

    const std::string& baseAddress() const noexcept { return baseAddress_; }
    const std::string& publicKey() const noexcept { return publicKey_; }
    const std::string& token() const noexcept { return token_; }
    bool rejected() const noexcept { return rejected_; }
    const KnownPeers& known() const noexcept { return known_; }
    const std::string& pendingTarget() const noexcept { return pendingTarget_; }
    bool sessionActive() const noexcept { return sessionActive_; }
    bool socketOpen() const noexcept { return socket_ != nullptr; }
    // A keep-alive ping of the socket waits for its pong.
    bool keepAliveOutstanding() const noexcept { return awaitingPong_; }

    // The device API: base address + "/api/device/" + path; POST with a body,
    // else GET. The answer's JSON object.
    Task<Json> api(std::string path, std::optional<Json> body, bool authenticated);
    // {"publicKey", "challengeId", "signature"} for a fresh challenge.
    Task<Json> proof(std::string purpose, std::string ticket = {});
    // Authenticates again when the device token has expired; concurrent
    // callers share one renewal.
    Task<void> refreshTokenIfExpired();
    // "resolve/<code>" with a fresh token: {"publicKey", "online"}.
    Task<Json> resolve(std::string code);
    // Writes the registry file.
    void save();

protected:
    // Opens the signaling socket once the device is authenticated, sends the
    // auth message and starts the socket's timers.
    virtual Task<void> openSignaling();
    // The state changed: `state` and notify.
    void setState(std::string state);
    void notifyChanged();
    bool disposed() const noexcept { return disposed_; }
    ServerClientHooks& hooks() noexcept { return hooks_; }
    // The handling of one server message as if it came from the current
    // socket (without a socket, whatever it would send fails).
    Task<void> handleServerMessage(bool binary, QString text);

private:
    struct Shared {
        bool running = false;
        std::vector<Completion<>::Resolver> waiters;
    };
    // One socket message as it arrived.
    struct Frame {
        std::uint64_t socket = 0;
        bool binary = false;
        QString text;
    };
    struct Socket;
    struct SocketDeleter {
        void operator()(Socket* socket) const;
    };

    Task<void> authenticate();
    Task<void> runRefresh();
    Task<void> automaticConnect();
    void scheduleReconnect();
    void connectionLost(std::uint64_t socket);
    void dropSocket();
    void cancelSocketTimers();
    void keepAlive();
    void closeSocket(int code, const QString& reason);
    void send(const Json& message);
    void receive(Frame frame);
    Task<void> runMessageChain();
    Task<void> handleFrame(Frame frame);
    Task<void> message(Json message);
    Task<void> announcement(const Json& message, const std::string& sessionId);
    void checkKey(const std::string& peerCode, const std::string& peerKey) const;
    Task<void> relayPass(std::string sessionId, toolkit::EncodableMap status);
    void recordPeer(const std::string& identity);
    void answerTimedOut();
    void writeRegistry(const KnownPeers& known);

    ServerClientHooks hooks_;
    TalvoIdentity& identity_;
    Clock& clock_;
    Settings settings_;
    std::string baseAddress_;
    std::string publicKey_;
    std::string code_;
    std::string state_ = "unregistered";
    std::optional<std::string> sessionId_;
    bool busy_ = false;
    bool rejected_ = false;
    bool receiveRequests_ = true;
    std::string token_;
    std::chrono::steady_clock::time_point tokenExpiry_ = std::chrono::steady_clock::time_point::min();
    Shared tokenRefresh_;
    KnownPeers known_ = Json::object();
    std::optional<std::filesystem::path> registryFile_;
    bool disposed_ = false;

    // The signaling socket and the session relay.
    std::unique_ptr<Socket, SocketDeleter> socket_;
    std::uint64_t socketSerial_ = 0;
    std::string pendingTarget_;
    std::optional<Json> sessionPeer_;
    bool sessionActive_ = false;
    bool runnerAcknowledged_ = false;
    bool peerRecorded_ = false;
    bool pumping_ = false;
    std::size_t retryIndex_ = 0;
    bool awaitingPong_ = false;
    std::unique_ptr<Timer> reconnectTimer_;
    std::unique_ptr<Timer> readyTimer_;
    std::unique_ptr<Timer> pingTimer_;
    std::unique_ptr<Timer> keepAliveTimer_;
    std::unique_ptr<Timer> answerTimer_;
    std::deque<Frame> frames_;
    bool chainRunning_ = false;

    // Destroyed first: no step outlives the members it uses.
    TaskScope scope_;
};

// True for failures after which an automatic connection tries again:
// network, socket and time-out failures and the statuses 408, 429 and 500
// or above.
bool temporaryServerFailure(const std::exception& failure);

using ServerClientFactory = std::function<std::unique_ptr<ServerClient>(ServerClientHooks hooks)>;

// The client of a build without a product server.
std::unique_ptr<ServerClient> makeInertServerClient(ServerClientHooks hooks);

}  // namespace app
