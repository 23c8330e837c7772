#pragma once
// One HTTP request of the app on Qt Network: redirects are never followed,
// the body is asked for without content coding (so size bounds count the
// bytes that arrive) and is bounded while it arrives. The result is given to
// a Completion; destroying the call aborts the request, so a step that waits
// for it may be destroyed at any time.

#include <QList>
#include <QSslCertificate>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/failure.hpp"
#include "app/core/task.hpp"

class QNetworkAccessManager;
class QNetworkReply;

namespace app {

struct HttpAnswer {
    int status = 0;
    std::string body;
};

struct HttpRequestSpec {
    std::string method = "GET";  // "GET" or "POST"
    std::string url;             // already encoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // POST only
    std::size_t maxBody = 140000;
    // Test-only: certificate authorities trusted in place of the system store.
    QList<QSslCertificate> trustedCertificates;
    // Optional: told when the request was sent, when the answer's head
    // arrived and at every chunk of its body (for time bounds per phase).
    enum class Progress { requestSent, head, chunk };
    std::function<void(Progress)> progress;
    // Optional: the body's chunks go here as they arrive, in place of the
    // answer's body (maxBody is not applied). A failure it throws ends the
    // call with that failure.
    // The answer's status comes with every chunk.
    std::function<void(int status, const char* data, std::size_t size)> chunks;
};

// Time bounds of one call, each phase started when the previous one ended.
struct HttpPhaseLimits {
    Clock::Duration untilSent{20000};
    Clock::Duration head{20000};
    Clock::Duration betweenChunks{20000};
};

inline constexpr char kHttpTooLargeText[] = "서버 응답이 너무 큽니다.";

// A request that got no HTTP answer at all. Its text is the network layer's
// own (for logs and reports); `reason` says what a person can be told.
class HttpNetworkFailure : public NetworkFailure {
public:
    enum class Reason { refused, hostNotFound, timedOut, secureChannel, other };
    HttpNetworkFailure(const std::string& text, Reason reason) : NetworkFailure(text), reason_(reason) {}
    Reason reason() const noexcept { return reason_; }

private:
    Reason reason_;
};

// Runs one call with its phases bounded on `clock`: a phase that runs out
// aborts the call, which fails with TimeoutFailure `timeoutText`.
// `started`, when given, receives the call's resolver: failing it ends the
// call at once (the request is aborted).
Task<HttpAnswer> fetchWithin(Clock& clock, HttpRequestSpec spec, HttpPhaseLimits limits, std::string timeoutText,
                             std::function<void(Completion<HttpAnswer>::Resolver)> started = {});

class HttpCall {
public:
    // Starts the request. `done` receives the answer, or an
    // HttpNetworkFailure (network error, no HTTP status) or a FormatFailure kHttpTooLargeText
    // (the body passed maxBody; the request is aborted at once).
    static std::unique_ptr<HttpCall> start(const HttpRequestSpec& spec, Completion<HttpAnswer>::Resolver done);
    ~HttpCall();
    HttpCall(const HttpCall&) = delete;
    HttpCall& operator=(const HttpCall&) = delete;

private:
    HttpCall() = default;
    std::unique_ptr<QNetworkAccessManager> manager_;
    QNetworkReply* reply_ = nullptr;
};

}  // namespace app
