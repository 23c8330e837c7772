#include "app/server/server_client.hpp"

#include <QUrl>

#include <limits>
#include <regex>

#include "app/core/store_file.hpp"
#include "app/server/http_call.hpp"
#include "app/server/talvo_identity.hpp"
#include "app/stores/device_library.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

class InertServerClient final : public ServerClient {
public:
    const std::string& state() const override { return state_; }
    const std::string& code() const override { return code_; }
    const std::optional<std::string>& sessionId() const override { return sessionId_; }
    bool requesting() const override { return false; }
    bool busy() const override { return false; }
    bool receiveRequests() const override { return receiveRequests_; }
    void setReceiveRequests(bool receive) override { receiveRequests_ = receive; }
    // Never signed in and never online.
    std::string connectionLabel() const override { return "Talvo 로그인 필요"; }
    bool signedIn() const override { return false; }
    std::string displayCode(std::string_view, std::string_view fallback) const override {
        return std::string(fallback);
    }

    Task<void> initialize(std::filesystem::path, std::string) override { co_return; }
    Task<void> registerDevice(std::string) override { co_return; }
    Task<void> connectServer() override { co_return; }
    Task<void> signInIdentity() override { co_return; }
    Task<void> cancelSignIn() override { co_return; }
    bool signingIn() const override { return false; }
    Task<std::int64_t> sendDiagnostic(Json) override {
        throw StateFailure(kDiagnosticNeedsServerText);
        co_return 0;
    }
    Task<void> pump(toolkit::EncodableMap) override { co_return; }
    Task<void> connect(std::string) override { co_return; }
    Task<void> end() override { co_return; }
    void dispose() override {}

private:
    const std::string state_ = "unregistered";
    const std::string code_;
    const std::optional<std::string> sessionId_;
    bool receiveRequests_ = true;
};

}  // namespace

std::unique_ptr<ServerClient> makeInertServerClient(ServerClientHooks) { return std::make_unique<InertServerClient>(); }

}  // namespace app

// ---------------------------------------------------------------------------
// The device API and the registry.

namespace app {
namespace {

using namespace std::chrono_literals;

constexpr Clock::Duration kRequestSentWait = 20s;
constexpr Clock::Duration kHeadWait = 20s;
constexpr Clock::Duration kChunkWait = 20s;
constexpr std::chrono::seconds kTokenMargin = 30s;
constexpr std::int64_t kMaxExpiresIn = std::numeric_limits<std::int32_t>::max();

bool usesAccountToken(std::string_view path) {
    return path == "auth" || path == "register" || path == "identity-ticket";
}

// The detail of an answer that is not 200.
std::string failureDetail(const HttpAnswer& answer) {
    std::string detail = "서버 요청 실패 (" + std::to_string(answer.status) + ")";
    try {
        const Json body = parseJson(answer.body);
        if (body.is_object()) {
            const auto found = body.find("detail");
            if (found != body.end() && found->is_string()) detail = found->get<std::string>();
        }
    } catch (const FormatFailure&) {}
    return detail;
}

std::string requiredText(const Json& object, std::string_view key) {
    const auto value = jsonOptionalText(object, key, kServerAnswerMalformedText);
    if (!value) throw FormatFailure(kServerAnswerMalformedText);
    return *value;
}

}  // namespace

bool isServerCode(std::string_view text) {
    static const std::regex pattern("[1-9][0-9]{8}");
    return std::regex_match(text.begin(), text.end(), pattern);
}

bool isPeerKey(std::string_view text) {
    static const std::regex pattern("[0-9a-f]{128}");
    return std::regex_match(text.begin(), text.end(), pattern);
}

std::string checkServerBaseAddress(std::string_view address) {
    const QUrl url(QString::fromUtf8(address.data(), static_cast<qsizetype>(address.size())), QUrl::StrictMode);
    const QString scheme = url.scheme();
    const QString host = url.host();
    const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
    if (!url.isValid() || host.isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment() ||
        !(scheme == "https" || (scheme == "http" && loopback)))
        throw FormatFailure(kServerHttpsText);
    std::string text(address);
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

ServerRegistry parseServerRegistry(std::string_view text, std::string_view publicKey) {
    Json document;
    try {
        document = parseJson(text);
    } catch (const FormatFailure&) {
        throw FormatFailure(kRegistryMalformedText);
    }
    if (!document.is_object()) throw FormatFailure(kRegistryMalformedText);
    const auto version = jsonOptionalInteger(document, "version", kRegistryOtherKeyText);
    const auto key = jsonOptionalText(document, "publicKey", kRegistryOtherKeyText);
    if (version != 1 || key != publicKey) throw FormatFailure(kRegistryOtherKeyText);
    ServerRegistry registry;
    const auto code = jsonOptionalText(document, "code", kRegistryMalformedText);
    if (!code) throw FormatFailure(kRegistryMalformedText);
    registry.code = *code;
    const Json* known = jsonField(document, "known");
    if (!known || !known->is_object() || known->size() > kMaxKnownPeers) throw FormatFailure(kRegistryMalformedText);
    for (const auto& [peer, entry] : known->items()) {
        if (!isServerCode(peer) || !entry.is_object()) throw FormatFailure(kRegistryMalformedText);
        const auto peerKey = jsonOptionalText(entry, "key", kRegistryMalformedText);
        const auto identity = jsonOptionalText(entry, "identity", kRegistryMalformedText);
        if (!peerKey || !identity || !isPeerKey(*peerKey) || !isDeviceIdentity(*identity))
            throw FormatFailure(kRegistryMalformedText);
        registry.known[peer] = entry;
    }
    return registry;
}

std::string serverRegistryText(std::string_view publicKey, const ServerRegistry& registry) {
    Json document = Json::object();
    document["version"] = 1;
    document["publicKey"] = std::string(publicKey);
    document["code"] = registry.code;
    document["known"] = registry.known;
    return dumpJson(document);
}

bool temporaryServerFailure(const std::exception& failure) {
    if (dynamic_cast<const NetworkFailure*>(&failure) || dynamic_cast<const SocketFailure*>(&failure) ||
        dynamic_cast<const TimeoutFailure*>(&failure))
        return true;
    if (const auto* response = dynamic_cast<const ServerResponseException*>(&failure)) {
        const int status = response->status();
        return status == 408 || status == 429 || status >= 500;
    }
    return false;
}

DeviceServerClient::DeviceServerClient(ServerClientHooks hooks, TalvoIdentity& identity, Clock& clock,
                                       Settings settings)
    : hooks_(std::move(hooks)),
      identity_(identity),
      clock_(clock),
      settings_(std::move(settings)),
      baseAddress_(checkServerBaseAddress(settings_.baseAddress)),
      scope_([this](const std::exception& failure) {
          if (!disposed_ && hooks_.reportError) hooks_.reportError(failure);
      }) {}

DeviceServerClient::~DeviceServerClient() = default;

void DeviceServerClient::setState(std::string state) { state_ = std::move(state); }

void DeviceServerClient::notifyChanged() {
    if (!disposed_ && hooks_.changed) hooks_.changed();
}

std::string DeviceServerClient::connectionLabel() const {
    if (!identity_.signedIn() && state_ != "online") return "Talvo 로그인 필요";
    if (state_ == "online") return "서버 연결됨";
    if (state_ == "connecting") return "서버 연결 중…";
    if (state_ == "retrying") return "서버 재연결 대기";
    if (state_ == "auth_rejected") return "기기 인증 필요";
    return "서버 연결";
}

bool DeviceServerClient::signedIn() const { return identity_.signedIn(); }

std::string DeviceServerClient::displayCode(std::string_view identity, std::string_view fallback) const {
    for (const auto& [peer, entry] : known_.items()) {
        const auto found = entry.find("identity");
        if (found != entry.end() && found->is_string() && found->get_ref<const std::string&>() == identity) return peer;
    }
    return std::string(fallback);
}

Task<Json> DeviceServerClient::api(std::string path, std::optional<Json> body, bool authenticated) {
    HttpRequestSpec spec;
    spec.url = baseAddress_ + "/api/device/" + path;
    spec.maxBody = kServerAnswerLimit;
    spec.trustedCertificates = settings_.trustedCertificates;
    if (usesAccountToken(path))
        spec.headers.emplace_back("X-Talvo-Authorization", "Bearer " + identity_.requireToken());
    if (authenticated) spec.headers.emplace_back("Authorization", "Bearer " + token_);
    if (body) {
        spec.method = "POST";
        spec.headers.emplace_back("Content-Type", "application/json; charset=utf-8");
        spec.body = dumpJson(*body);
    }

    Task<HttpAnswer> fetching = fetchWithin(
        clock_, std::move(spec), HttpPhaseLimits{kRequestSentWait, kHeadWait, kChunkWait}, kServerTimeoutText);
    const HttpAnswer answer = co_await std::move(fetching);
    if (answer.status != 200) throw ServerResponseException(answer.status, failureDetail(answer));
    Json result;
    try {
        result = parseJson(answer.body);
    } catch (const FormatFailure&) {
        throw FormatFailure(kServerAnswerMalformedText);
    }
    if (!result.is_object()) throw FormatFailure(kServerAnswerMalformedText);
    co_return result;
}

Task<Json> DeviceServerClient::proof(std::string purpose, std::string ticket) {
    Json request = Json::object();
    request["publicKey"] = publicKey_;
    request["purpose"] = purpose;
    Task<Json> challenging = api("challenge", std::move(request), false);
    const Json challenge = co_await std::move(challenging);
    const std::string challengeId = requiredText(challenge, "challengeId");
    const std::string nonce = requiredText(challenge, "nonce");
    toolkit::EncodableMap arguments{
        {contract::lan::key::kPurpose, toolkit::EncodableValue(purpose)},
        {contract::lan::key::kChallengeId, toolkit::EncodableValue(challengeId)},
        {contract::lan::key::kNonce, toolkit::EncodableValue(nonce)},
        {contract::lan::key::kTicket, toolkit::EncodableValue(ticket)},
    };
    Task<toolkit::EncodableValue> signing = hooks_.invoke(contract::lan::method::kServerProof, std::move(arguments));
    const toolkit::EncodableValue signature = co_await std::move(signing);
    const auto* text = signature.get_if<std::string>();
    if (!text) throw FormatFailure(kJsonValueText);
    Json result = Json::object();
    result["publicKey"] = publicKey_;
    result["challengeId"] = challengeId;
    result["signature"] = *text;
    co_return result;
}

Task<void> DeviceServerClient::authenticate() {
    Task<Json> proving = proof("auth");
    Json request = co_await std::move(proving);
    if (disposed_) co_return;
    Task<Json> authenticating = api("auth", std::move(request), false);
    const Json answer = co_await std::move(authenticating);
    if (disposed_) co_return;
    const std::string answeredCode = requiredText(answer, "code");
    if (answeredCode != code_) throw StateFailure(kServerCodeChangedText);
    const std::string token = requiredText(answer, "token");
    const auto expiresIn = jsonOptionalInteger(answer, "expiresIn", kServerAnswerMalformedText);
    if (!expiresIn || *expiresIn < 1 || *expiresIn > kMaxExpiresIn) throw FormatFailure(kServerAnswerMalformedText);
    token_ = token;
    tokenExpiry_ = clock_.steadyNow() + std::chrono::seconds(*expiresIn) - kTokenMargin;
}

Task<void> DeviceServerClient::refreshTokenIfExpired() {
    if (clock_.steadyNow() <= tokenExpiry_) co_return;
    Completion<> done;
    tokenRefresh_.waiters.push_back(done.resolver());
    if (!tokenRefresh_.running) {
        tokenRefresh_.running = true;
        scope_.start(runRefresh());
    }
    co_await done;
}

Task<void> DeviceServerClient::runRefresh() {
    std::exception_ptr error;
    try {
        Task<void> authenticating = authenticate();
        co_await std::move(authenticating);
    } catch (...) {
        error = std::current_exception();
    }
    tokenRefresh_.running = false;
    for (const auto& waiter : std::exchange(tokenRefresh_.waiters, {})) {
        if (error)
            waiter.fail(error);
        else
            waiter.resolve();
    }
}

Task<Json> DeviceServerClient::resolve(std::string code) {
    Task<void> refreshing = refreshTokenIfExpired();
    co_await std::move(refreshing);
    Task<Json> resolving = api("resolve/" + code, std::nullopt, true);
    co_return co_await std::move(resolving);
}

void DeviceServerClient::save() { writeRegistry(known_); }

void DeviceServerClient::writeRegistry(const KnownPeers& known) {
    if (!registryFile_) throw StateFailure(kRegistryMalformedText);
    writeStoreFile(*registryFile_, serverRegistryText(publicKey_, ServerRegistry{code_, known}));
}

Task<void> DeviceServerClient::initialize(std::filesystem::path profileFolder, std::string publicKey) {
    if (registryFile_ || disposed_) co_return;
    publicKey_ = std::move(publicKey);
    registryFile_ = profileFolder / kRegistryFileName;
    const auto bytes = readStoreFile(*registryFile_, kRegistryLimit, kRegistryTooLargeText);
    if (bytes) {
        ServerRegistry registry = parseServerRegistry(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), publicKey_);
        code_ = std::move(registry.code);
        known_ = std::move(registry.known);
    }
    Task<void> restoring = identity_.restore();
    co_await std::move(restoring);
    if (disposed_) co_return;
    if (!code_.empty()) {
        Task<void> connecting = automaticConnect();
        co_await std::move(connecting);
        if (disposed_) co_return;
    }
    notifyChanged();
}

Task<void> DeviceServerClient::registerDevice(std::string name) {
    if (busy_ || state_ == "online" || sessionId_ || disposed_) co_return;
    busy_ = true;
    setState("registering");
    notifyChanged();
    try {
        Task<Json> ticketing = api("identity-ticket", Json::object(), false);
        const Json ticketAnswer = co_await std::move(ticketing);
        if (disposed_) co_return;
        const std::string ticket = requiredText(ticketAnswer, "ticket");
        Task<Json> proving = proof("register", ticket);
        Json request = co_await std::move(proving);
        if (disposed_) co_return;
        request["ticket"] = ticket;
        request["name"] = name;
        Task<Json> registering = api("register", std::move(request), false);
        const Json answer = co_await std::move(registering);
        if (disposed_) co_return;
        const std::string previous = std::exchange(code_, requiredText(answer, "code"));
        try {
            save();
        } catch (...) {
            code_ = previous;
            throw;
        }
        rejected_ = false;
    } catch (const std::exception& failure) {
        if (!isOrdinary(failure) || disposed_) throw;
        setState("unregistered");
        busy_ = false;
        notifyChanged();
        throw;
    }
    busy_ = false;
    notifyChanged();
    Task<void> connecting = connectServer();
    co_await std::move(connecting);
}

Task<std::int64_t> DeviceServerClient::sendDiagnostic(Json report) {
    if (state_ != "online" || token_.empty()) throw StateFailure(kDiagnosticNeedsServerText);
    Task<void> refreshing = refreshTokenIfExpired();
    co_await std::move(refreshing);
    Task<Json> sending = api("diagnostics", std::move(report), true);
    const Json answer = co_await std::move(sending);
    const auto id = jsonOptionalInteger(answer, "id", kServerAnswerMalformedText);
    if (!id) throw FormatFailure(kServerAnswerMalformedText);
    co_return *id;
}

}  // namespace app
