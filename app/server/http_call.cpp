#include "app/server/http_call.hpp"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QUrl>

#include "app/core/failure.hpp"

namespace app {

std::unique_ptr<HttpCall> HttpCall::start(const HttpRequestSpec& spec, Completion<HttpAnswer>::Resolver done) {
    std::unique_ptr<HttpCall> call(new HttpCall());
    call->manager_ = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(QUrl::fromEncoded(QByteArray::fromStdString(spec.url), QUrl::StrictMode));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Accept-Encoding", "identity");
    if (!spec.trustedCertificates.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.setCaCertificates(spec.trustedCertificates);
        request.setSslConfiguration(configuration);
    }
    for (const auto& [name, value] : spec.headers)
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    QNetworkReply* reply = spec.method == "POST" ? call->manager_->post(request, QByteArray::fromStdString(spec.body))
                                                 : call->manager_->get(request);
    call->reply_ = reply;
    reply->setReadBufferSize(static_cast<qint64>(spec.maxBody) + 1);
    auto body = std::make_shared<std::string>();
    const std::size_t limit = spec.maxBody;
    if (spec.progress) {
        const auto progress = spec.progress;
        QObject::connect(reply, &QNetworkReply::requestSent, reply,
                         [progress] { progress(HttpRequestSpec::Progress::requestSent); });
        QObject::connect(reply, &QNetworkReply::metaDataChanged, reply,
                         [progress] { progress(HttpRequestSpec::Progress::head); });
        QObject::connect(reply, &QNetworkReply::readyRead, reply,
                         [progress] { progress(HttpRequestSpec::Progress::chunk); });
    }
    const auto chunks = spec.chunks;
    QObject::connect(reply, &QNetworkReply::readyRead, reply, [reply, body, limit, done, chunks] {
        if (!done.open()) return;
        const QByteArray chunk = reply->readAll();
        if (chunks) {
            try {
                chunks(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), chunk.constData(),
                       static_cast<std::size_t>(chunk.size()));
            } catch (...) {
                done.fail(std::current_exception());
                reply->abort();
            }
            return;
        }
        body->append(chunk.constData(), static_cast<std::size_t>(chunk.size()));
        if (body->size() > limit) {
            done.fail(std::make_exception_ptr(FormatFailure(kHttpTooLargeText)));
            reply->abort();
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply, body, done, chunks] {
        if (!done.open()) return;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid()) {
            // The error text names only the host, never a token.
            using Reason = HttpNetworkFailure::Reason;
            Reason reason = Reason::other;
            switch (reply->error()) {
            case QNetworkReply::ConnectionRefusedError: reason = Reason::refused; break;
            case QNetworkReply::HostNotFoundError: reason = Reason::hostNotFound; break;
            case QNetworkReply::TimeoutError: reason = Reason::timedOut; break;
            case QNetworkReply::SslHandshakeFailedError: reason = Reason::secureChannel; break;
            default: break;
            }
            done.fail(std::make_exception_ptr(HttpNetworkFailure(reply->errorString().toStdString(), reason)));
            return;
        }
        const QByteArray rest = reply->readAll();
        if (chunks && !rest.isEmpty()) {
            try {
                chunks(status.toInt(), rest.constData(), static_cast<std::size_t>(rest.size()));
            } catch (...) {
                done.fail(std::current_exception());
                return;
            }
        } else {
            body->append(rest.constData(), static_cast<std::size_t>(rest.size()));
        }
        done.resolve(HttpAnswer{status.toInt(), std::move(*body)});
    });
    return call;
}

Task<HttpAnswer> fetchWithin(Clock& clock, HttpRequestSpec spec, HttpPhaseLimits limits, std::string timeoutText,
                             std::function<void(Completion<HttpAnswer>::Resolver)> started) {
    Completion<HttpAnswer> done;
    const auto resolver = done.resolver();
    if (started) started(resolver);
    // One phase at a time: until the request is sent, until the head, then
    // between chunks.
    std::unique_ptr<Timer> phase;
    const auto arm = [&clock, &phase, resolver, timeoutText](Clock::Duration wait) {
        phase = clock.singleShot(
            wait, [resolver, timeoutText] { resolver.fail(std::make_exception_ptr(TimeoutFailure(timeoutText))); });
    };
    const std::function<void(HttpRequestSpec::Progress)> outer = spec.progress;
    spec.progress = [&arm, &limits, outer](HttpRequestSpec::Progress progress) {
        arm(progress == HttpRequestSpec::Progress::requestSent ? limits.head : limits.betweenChunks);
        if (outer) outer(progress);
    };
    arm(limits.untilSent);
    std::unique_ptr<HttpCall> call = HttpCall::start(spec, resolver);
    HttpAnswer answer = co_await done;
    call.reset();
    phase.reset();
    co_return answer;
}

HttpCall::~HttpCall() {
    if (reply_) {
        QObject::disconnect(reply_, nullptr, nullptr, nullptr);
        reply_->abort();
        reply_->deleteLater();
    }
    if (manager_) manager_.release()->deleteLater();
}

}  // namespace app
