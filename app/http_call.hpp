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

#include "app/task.hpp"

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
    std::string body;            // POST only
    std::size_t maxBody = 140000;
    // Test-only: certificate authorities trusted in place of the system store.
    QList<QSslCertificate> trustedCertificates;
    // Optional: told when the request was sent, when the answer's head
    // arrived and at every chunk of its body (for time bounds per phase).
    enum class Progress { requestSent, head, chunk };
    std::function<void(Progress)> progress;
};

inline constexpr char kHttpTooLargeText[] = "서버 응답이 너무 큽니다.";

class HttpCall {
public:
    // Starts the request. `done` receives the answer, or a NetworkFailure
    // (network error, no HTTP status) or a FormatFailure kHttpTooLargeText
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
