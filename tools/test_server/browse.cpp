#include "tools/test_server/browse.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QThread>
#include <QUrl>

#include <charconv>
#include <iostream>
#include <optional>

namespace remote::test_server {

namespace {

struct Answer {
    int status = 0;
    QByteArray location;
    QByteArray body;
    bool failed = false;
};

Answer fetch(QNetworkAccessManager& manager, const QUrl& url, const QList<QSslCertificate>& extra_ca) {
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    if (!extra_ca.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(extra_ca);
        request.setSslConfiguration(configuration);
    }
    QNetworkReply* reply = manager.get(request);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Answer answer;
    answer.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.location = reply->rawHeader("Location");
    answer.body = reply->readAll();
    answer.failed = answer.status == 0;
    if (answer.failed) std::cerr << "browse: " << reply->errorString().toStdString() << "\n";
    reply->deleteLater();
    return answer;
}

std::optional<long long> number(const std::string& text) {
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

int browse(const std::vector<std::string>& args) {
    QString address, page_file;
    QList<QSslCertificate> extra_ca;
    std::optional<long long> exit_code;
    long long linger = 0;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--ca" && has_value) {
            extra_ca = QSslCertificate::fromPath(QString::fromStdString(args[++i]));
        } else if (args[i] == "--page" && has_value) {
            page_file = QString::fromStdString(args[++i]);
        } else if (args[i] == "--exit" && has_value && number(args[i + 1])) {
            exit_code = number(args[++i]);
        } else if (args[i] == "--linger" && has_value && number(args[i + 1])) {
            linger = *number(args[++i]);
        } else if (address.isEmpty()) {
            address = QString::fromStdString(args[i]);
        } else {
            std::cerr << "usage: zerav-test-server browse URL [--ca FILE] [--page FILE] [--exit N] [--linger S]\n";
            return 2;
        }
    }
    QNetworkAccessManager manager;
    const QUrl start = QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
    Answer first = fetch(manager, start, extra_ca);
    Answer final = first;
    bool ok = !first.failed && first.status >= 300 && first.status < 400 && !first.location.isEmpty();
    if (ok) {
        final = fetch(manager, start.resolved(QUrl::fromEncoded(first.location)), extra_ca);
        ok = !final.failed;
    }
    if (!page_file.isEmpty()) {
        QFile out(page_file);
        if (out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            out.write(QByteArray::number(final.status) + "\n" + final.body);
        }
    }
    if (linger > 0) QThread::sleep(static_cast<unsigned long>(linger));
    if (exit_code) return static_cast<int>(*exit_code);
    return ok ? 0 : 3;
}

}  // namespace remote::test_server
