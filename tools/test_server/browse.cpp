#include "tools/test_server/browse.hpp"

#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QProcess>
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

Answer fetch(const QUrl& url, const QString& ca_file) {
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(60000);  // a visit never outlives its test for long
    if (!ca_file.isEmpty()) {
        QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
        configuration.addCaCertificates(QSslCertificate::fromPath(ca_file));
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
    delete reply;
    return answer;
}

std::optional<long long> number(const std::string& text) {
    long long value = 0;
    const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

void write_page(const QString& page_file, const Answer& answer) {
    if (page_file.isEmpty()) return;
    // Written whole under another name first: a reader never sees half a page.
    QFile out(page_file + ".part");
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return;
    out.write(QByteArray::number(answer.status) + "\n" + answer.body);
    out.close();
    QFile::remove(page_file);
    QFile::rename(page_file + ".part", page_file);
}

}  // namespace

int browse(const std::vector<std::string>& args) {
    QString address, page_file, ca_file;
    std::optional<long long> exit_code;
    long long linger = 0;
    bool visit = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const bool has_value = i + 1 < args.size();
        if (args[i] == "--ca" && has_value) {
            ca_file = QString::fromStdString(args[++i]);
        } else if (args[i] == "--page" && has_value) {
            page_file = QString::fromStdString(args[++i]);
        } else if (args[i] == "--exit" && has_value && number(args[i + 1])) {
            exit_code = number(args[++i]);
        } else if (args[i] == "--linger" && has_value && number(args[i + 1])) {
            linger = *number(args[++i]);
        } else if (args[i] == "--visit") {
            visit = true;
        } else if (address.isEmpty()) {
            address = QString::fromStdString(args[i]);
        } else {
            std::cerr << "usage: zerav-test-server browse URL [--ca FILE] [--page FILE] [--exit N] [--linger S]\n";
            return 2;
        }
    }
    const QUrl start = QUrl::fromEncoded(address.toUtf8(), QUrl::StrictMode);
    if (visit) {
        const Answer page = fetch(start, ca_file);
        write_page(page_file, page);
        return page.failed ? 3 : 0;
    }
    const Answer first = fetch(start, ca_file);
    const bool redirected = !first.failed && first.status >= 300 && first.status < 400 && !first.location.isEmpty();
    if (exit_code && *exit_code != 0) return static_cast<int>(*exit_code);
    if (!redirected) {
        write_page(page_file, first);
        return 3;
    }
    QStringList visit_args{"browse", "--visit", start.resolved(QUrl::fromEncoded(first.location)).toString(QUrl::FullyEncoded)};
    if (!page_file.isEmpty()) visit_args << "--page" << page_file;
    if (!ca_file.isEmpty()) visit_args << "--ca" << ca_file;
    if (!QProcess::startDetached(QCoreApplication::applicationFilePath(), visit_args)) return 3;
    if (linger > 0) QThread::sleep(static_cast<unsigned long>(linger));
    return 0;
}

}  // namespace remote::test_server
