#include "app/server/talvo_identity.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QProcess>
#include <QUrl>

#include <array>
#include <optional>

#include "app/core/failure.hpp"
#include "app/server/http_call.hpp"

namespace app {

namespace {

// Discovery, the code exchange and the validation step (whose one wait is
// the key fetch) each have 15 s.
constexpr auto kIssuerWait = std::chrono::seconds(15);
constexpr auto kBrowserWait = std::chrono::seconds(10);
constexpr auto kExpiryMargin = std::chrono::seconds(15);

constexpr char kStepConnect[] = "인증 서버 연결";
constexpr char kStepBrowser[] = "브라우저 로그인";
constexpr char kStepApproval[] = "이용 승인 확인";
constexpr char kStepValidation[] = "로그인 응답 검증";

// An OpenID Connect error answer of the issuer.
class OAuthErrorAnswer : public Failure {
public:
    explicit OAuthErrorAnswer(std::string code) : Failure("OAuth error answer"), code_(std::move(code)) {}
    const std::string& code() const noexcept { return code_; }

private:
    std::string code_;
};

// A call to the issuer that failed: no answer, or an answer with a failing
// HTTP status. Its text is the original one for the log; `reason` is the
// sentence that tells a person which address failed and how.
class IssuerFailure : public Failure {
public:
    IssuerFailure(const std::string& text, std::string reason, bool timedOut)
        : Failure(text), reason_(std::move(reason)), timedOut_(timedOut) {}
    const std::string& reason() const noexcept { return reason_; }
    bool timedOut() const noexcept { return timedOut_; }

private:
    std::string reason_;
    bool timedOut_;
};

std::string unreachedReason(HttpNetworkFailure::Reason reason, const std::string& url) {
    const std::string address = hostAndPort(url);
    switch (reason) {
    case HttpNetworkFailure::Reason::refused: return address + "의 인증 서버가 연결을 거부했습니다.";
    case HttpNetworkFailure::Reason::hostNotFound:
        return "인증 서버 " + QUrl(QString::fromStdString(url)).host().toStdString() + "의 주소를 찾지 못했습니다.";
    case HttpNetworkFailure::Reason::timedOut: return address + "의 인증 서버가 응답하지 않았습니다.";
    case HttpNetworkFailure::Reason::secureChannel: return address + "의 인증 서버와 보안 연결을 맺지 못했습니다.";
    case HttpNetworkFailure::Reason::other: break;
    }
    return address + "의 인증 서버에 연결하지 못했습니다.";
}

// An answer of the issuer with a status other than 200.
IssuerFailure failedAnswer(const char* what, const std::string& url, int status) {
    return IssuerFailure(std::string(what) + " answered " + std::to_string(status),
                         hostAndPort(url) + "의 인증 서버가 오류(HTTP " + std::to_string(status) + ")로 답했습니다.",
                         false);
}

std::string randomBytes(std::size_t count) {
    std::string out(count, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw Failure("Secure random source failed");
    return out;
}

// `count` characters of 0-9, a-z, A-Z, uniformly (rejection of the bytes above 247).
std::string randomAlphanumeric(std::size_t count) {
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
    std::string out;
    while (out.size() < count) {
        for (const char byte : randomBytes(count)) {
            const auto value = static_cast<unsigned char>(byte);
            if (value < 248 && out.size() < count) out += alphabet[value % 62];
        }
    }
    return out;
}

std::string sha256(std::string_view text) {
    std::array<unsigned char, 32> digest{};
    unsigned size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1)
        throw Failure("SHA-256 failed");
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += openid::percentEncode(name) + "=" + openid::percentEncode(value);
    }
    return out;
}

}  // namespace

std::string hostAndPort(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url));
    QString host = parsed.host();
    if (host.contains(QLatin1Char(':'))) host = QLatin1Char('[') + host + QLatin1Char(']');
    const int port = parsed.port(parsed.scheme() == QLatin1String("https") ? 443 : 80);
    return (host + QLatin1Char(':') + QString::number(port)).toStdString();
}

TalvoSignInException TalvoSignInException::oauth(std::string_view code) {
    if (code == "access_denied")
        return TalvoSignInException(
            "Talvo 연결이 취소되었거나 서비스 이용이 허용되지 않았습니다. 계정의 이용 승인 상태를 확인해 주세요.");
    if (code == "login_required" || code == "interaction_required")
        return TalvoSignInException("Talvo 로그인을 완료해야 합니다. 다시 로그인해 주세요.");
    if (code == "invalid_grant")
        return TalvoSignInException("로그인 요청이 만료되었거나 이미 사용되었습니다. 다시 로그인해 주세요.");
    return TalvoSignInException("인증 서버가 로그인 요청을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요.");
}

// ---- attempt ----------------------------------------------------------------

void SignInAttempt::check() const {
    if (cancelled_) throw TalvoSignInCancelled();
}

void SignInAttempt::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    for (auto& [id, listener] : std::exchange(listeners_, {})) listener();
}

int SignInAttempt::onCancel(std::function<void()> listener) {
    const int id = nextId_++;
    listeners_.emplace(id, std::move(listener));
    return id;
}

// ---- browser ----------------------------------------------------------------

Task<void> launchBrowser(std::string program, std::string address, Clock& clock) {
    // Owned by nobody once started: a launcher still running when the wait
    // ends is left running and deletes itself when it exits.
    auto* process = new QProcess();
    Completion<> launched;
    const auto done = launched.resolver();
    QObject::connect(process, &QProcess::finished, process, [process, done](int code, QProcess::ExitStatus status) {
        if (status == QProcess::NormalExit && code == 0) {
            done.resolve();
        } else {
            done.fail(std::make_exception_ptr(TalvoSignInException(kBrowserFailedText)));
        }
        process->deleteLater();
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;
        done.fail(std::make_exception_ptr(TalvoSignInException(kBrowserFailedText)));
        process->deleteLater();
    });
    process->setProgram(QString::fromStdString(program));
    process->setArguments({QString::fromStdString(address)});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->start();
    // xdg-open blocks until the browser exits when it starts the browser
    // itself: still running after 10 s counts as launched.
    std::unique_ptr<Timer> limit = clock.singleShot(kBrowserWait, [done] { done.resolve(); });
    co_await launched;
}

// ---- identity ----------------------------------------------------------------

TalvoIdentity::TalvoIdentity(ChannelClient& channel, Clock& clock, Settings settings)
    : clock_(clock), settings_(std::move(settings)), store_(channel) {
    browserLauncher = [this](std::string address) {
        return launchBrowser(settings_.browserProgram, std::move(address), clock_);
    };
}

TalvoIdentity::~TalvoIdentity() {
    if (attempt_) attempt_->cancel();
}

bool TalvoIdentity::signedIn() const {
    return accessToken_ && expiresAt_ && *expiresAt_ > clock_.utcNow() + kExpiryMargin;
}

std::string TalvoIdentity::requireToken() const {
    if (!signedIn()) throw StateFailure(kSignInRequiredText);
    return *accessToken_;
}

Task<void> TalvoIdentity::join(Shared& operation) {
    Completion<> done;
    operation.waiters.push_back(done.resolver());
    co_await done;
}

void TalvoIdentity::settle(Shared& operation, std::exception_ptr error) {
    operation.running = false;
    for (auto& waiter : std::exchange(operation.waiters, {})) {
        if (error) {
            waiter.fail(error);
        } else {
            waiter.resolve();
        }
    }
}

Task<void> TalvoIdentity::restore() {
    if (restored_) co_return;
    if (!restoring_.running) {
        restoring_.running = true;
        scope_.start(runRestore());
    }
    co_await join(restoring_);
}

Task<void> TalvoIdentity::runRestore() {
    std::exception_ptr error;
    try {
        Task<std::string> reading = store_.read();
        const std::string text = co_await std::move(reading);
        if (!text.empty()) {
            const auto saved = parseSavedSignIn(text, settings_.issuer);
            if (saved && saved->expiresAt > clock_.utcNow() + kExpiryMargin) {
                accessToken_ = saved->accessToken;
                expiresAt_ = saved->expiresAt;
            } else {
                Task<void> clearing = store_.clear();
                co_await std::move(clearing);
            }
        }
    } catch (...) {
        error = std::current_exception();
    }
    restored_ = true;
    settle(restoring_, error);
}

Task<void> TalvoIdentity::clear() {
    accessToken_.reset();
    expiresAt_.reset();
    restored_ = true;
    co_await store_.clear();
}

Task<void> TalvoIdentity::signIn() {
    if (signedIn()) co_return;
    if (!signing_.running) {
        signing_.running = true;
        signingIn_ = true;
        attempt_ = std::make_shared<SignInAttempt>();
        scope_.start(runSignIn(attempt_));
    }
    co_await join(signing_);
}

Task<void> TalvoIdentity::cancelSignIn() {
    if (attempt_) attempt_->cancel();
    if (!signing_.running) co_return;
    try {
        co_await join(signing_);
    } catch (const TalvoSignInException&) {
        // Its outcome is the sign-in's callers' business.
    }
}

Task<HttpAnswer> TalvoIdentity::fetch(SignInAttempt& attempt, HttpRequestSpec spec) {
    spec.trustedCertificates = settings_.trustedCertificates;
    Completion<HttpAnswer> done;
    const auto resolver = done.resolver();
    std::unique_ptr<HttpCall> call = HttpCall::start(spec, resolver);
    std::unique_ptr<Timer> limit = clock_.singleShot(kIssuerWait, [resolver] {
        resolver.fail(std::make_exception_ptr(TimeoutFailure("인증 서버 응답 대기 시간이 초과되었습니다.")));
    });
    Task<HttpAnswer> waiting = attempt.wait(done);
    HttpAnswer answer;
    std::optional<IssuerFailure> unreached;
    try {
        answer = co_await std::move(waiting);
    } catch (const HttpNetworkFailure& failure) {
        unreached.emplace(failure.what(), unreachedReason(failure.reason(), spec.url),
                          failure.reason() == HttpNetworkFailure::Reason::timedOut);
    } catch (const TimeoutFailure& failure) {
        unreached.emplace(failure.what(), unreachedReason(HttpNetworkFailure::Reason::timedOut, spec.url), true);
    }
    if (unreached) throw *unreached;
    co_return answer;
}

Task<void> TalvoIdentity::steps(SignInAttempt& attempt, std::unique_ptr<LoopbackReply>& reply, const char*& label) {
    label = kStepConnect;
    co_await restore();
    attempt.check();
    if (signedIn()) co_return;

    HttpRequestSpec discovery;
    discovery.url = openid::discoveryAddress(settings_.issuer);
    Task<HttpAnswer> discovering = fetch(attempt, discovery);
    const HttpAnswer metadataAnswer = co_await std::move(discovering);
    if (metadataAnswer.status != 200) {
        if (const auto code = openid::errorCode(metadataAnswer.body)) throw OAuthErrorAnswer(*code);
        throw failedAnswer("Discovery", discovery.url, metadataAnswer.status);
    }
    const openid::IssuerMetadata metadata = openid::parseMetadata(metadataAnswer.body, settings_.issuer);

    const std::string nonce = openid::base64Url(randomBytes(32), true);
    const std::string state = randomAlphanumeric(20);
    const std::string verifier = randomAlphanumeric(50);
    const std::string challenge = openid::base64Url(sha256(verifier));
    reply = LoopbackReply::bind(state, settings_.redirectPort, clock_);
    attempt.check();
    const std::string redirectUri = reply->redirectUri();

    label = kStepBrowser;
    const std::string address = metadata.authorizationEndpoint +
                                (metadata.authorizationEndpoint.find('?') == std::string::npos ? "?" : "&") +
                                form({{"nonce", nonce},
                                      {"response_type", "code"},
                                      {"scope", openid::authorizationScope(metadata)},
                                      {"client_id", openid::kClientId},
                                      {"redirect_uri", redirectUri},
                                      {"state", state},
                                      {"code_challenge_method", "S256"},
                                      {"code_challenge", challenge}});
    {
        // The launcher's own step, raced against cancellation.
        Completion<> launched;
        TaskScope launching;
        launching.start([](Task<void> launch, Completion<>::Resolver done) -> Task<void> {
            try {
                co_await std::move(launch);
                done.resolve();
            } catch (...) {
                done.fail(std::current_exception());
            }
        }(browserLauncher(address), launched.resolver()));
        Task<void> opened = attempt.wait(launched);
        co_await std::move(opened);
    }
    Completion<LoopbackReply::Parameters>& redirect = reply->result();
    Task<LoopbackReply::Parameters> redirected = attempt.wait(redirect);
    const LoopbackReply::Parameters parameters = co_await std::move(redirected);
    if (const auto error = parameters.find("error"); error != parameters.end())
        throw TalvoSignInException::oauth(error->second);

    label = kStepApproval;
    const auto code = parameters.find("code");
    const auto returnedState = parameters.find("state");
    if (code == parameters.end() || returnedState == parameters.end() || returnedState->second != state)
        throw FormatFailure("The redirect does not belong to this sign-in");
    HttpRequestSpec exchange;
    exchange.method = "POST";
    exchange.url = metadata.tokenEndpoint;
    exchange.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
    exchange.body = form({{"grant_type", "authorization_code"},
                          {"code", code->second},
                          {"redirect_uri", redirectUri},
                          {"client_id", openid::kClientId},
                          {"code_verifier", verifier}});
    Task<HttpAnswer> exchanging = fetch(attempt, exchange);
    const HttpAnswer tokenAnswer = co_await std::move(exchanging);
    const auto answeredAt = clock_.utcNow();
    if (const auto error = openid::errorCode(tokenAnswer.body)) throw OAuthErrorAnswer(*error);
    if (tokenAnswer.status != 200) throw failedAnswer("Token endpoint", exchange.url, tokenAnswer.status);

    label = kStepValidation;
    const openid::TokenAnswer token = openid::parseTokenAnswer(tokenAnswer.body, answeredAt);
    if (!token.idToken) throw FormatFailure(openid::kTokenAnswerText);
    HttpRequestSpec keys;
    keys.url = metadata.jwksUri;
    Task<HttpAnswer> fetchingKeys = fetch(attempt, keys);
    const HttpAnswer jwks = co_await std::move(fetchingKeys);
    if (jwks.status != 200) throw failedAnswer("JWKS", keys.url, jwks.status);
    const openid::IdTokenClaims claims = openid::validateIdToken(*token.idToken, jwks.body, metadata, clock_.utcNow());
    if (claims.nonce != nonce || claims.subject.empty()) throw FormatFailure(openid::kIdTokenText);
    attempt.check();

    const SavedSignIn saved{settings_.issuer, claims.subject, token.accessToken, token.expiresAt};
    Task<void> saving = store_.write(formatSavedSignIn(saved));
    co_await std::move(saving);
    attempt.check();
    accessToken_ = token.accessToken;
    expiresAt_ = token.expiresAt;
    Task<void> finishing = reply->finish(kSignInDoneText, true);
    co_await std::move(finishing);
}

Task<void> TalvoIdentity::runSignIn(std::shared_ptr<SignInAttempt> attempt) {
    std::unique_ptr<LoopbackReply> reply;
    const char* label = kStepConnect;
    std::exception_ptr error;
    try {
        Task<void> running = steps(*attempt, reply, label);
        co_await std::move(running);
    } catch (...) {
        error = std::current_exception();
    }
    std::exception_ptr outcome;
    if (error) {
        std::string pageText = kSignInUncheckedText;
        try {
            std::rethrow_exception(error);
        } catch (const TalvoSignInException& failure) {
            pageText = failure.what();
            outcome = error;
        } catch (const OAuthErrorAnswer& failure) {
            outcome = std::make_exception_ptr(TalvoSignInException::oauth(failure.code()));
        } catch (const IssuerFailure& failure) {
            // Which address failed and how, between the step's two sentences.
            qWarning("sign-in: %s", failure.what());
            outcome = std::make_exception_ptr(TalvoSignInException(
                failure.timedOut()
                    ? std::string(label) + " 대기 시간이 초과되었습니다. " + failure.reason() + " 다시 시도해 주세요."
                    : std::string(label) + " 단계에서 로그인을 완료하지 못했습니다. " + failure.reason() +
                          " 잠시 후 다시 시도해 주세요."));
        } catch (const TimeoutFailure&) {
            outcome = std::make_exception_ptr(
                TalvoSignInException(std::string(label) + " 대기 시간이 초과되었습니다. 다시 시도해 주세요."));
        } catch (const std::exception&) {
            outcome = std::make_exception_ptr(TalvoSignInException(
                std::string(label) + " 단계에서 로그인을 완료하지 못했습니다. 잠시 후 다시 시도해 주세요."));
        }
        if (!signedIn()) {
            try {
                Task<void> clearing = clear();
                co_await std::move(clearing);
            } catch (const std::exception&) {
                // The sign-in's own failure is what the caller needs to see.
            }
        }
        if (reply) {
            Task<void> finishing = reply->finish(pageText, false);
            co_await std::move(finishing);
        }
    }
    if (reply) reply->close();
    if (attempt_ == attempt) {
        attempt_.reset();
        signingIn_ = false;
    }
    settle(signing_, outcome);
}

}  // namespace app
