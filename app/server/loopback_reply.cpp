#include "app/server/loopback_reply.hpp"

#include <openssl/rand.h>

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

#include <cctype>

#include "app/core/failure.hpp"
#include "app/server/login_result_page.hpp"
#include "app/server/openid.hpp"
#include "app/server/talvo_sign_in_exception.hpp"

namespace app {

namespace {

constexpr auto kResultWait = std::chrono::seconds(120);
constexpr auto kHeadWait = std::chrono::seconds(10);
constexpr auto kServedWait = std::chrono::seconds(5);

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return out;
}

std::string freshNonce() {
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("Secure random source failed");
    return openid::base64Url(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

}  // namespace

std::optional<LoopbackRequest> parseLoopbackRequest(std::string_view head) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t first = line.find(' ');
    const std::size_t last = line.rfind(' ');
    if (first == std::string_view::npos || first == last || line.substr(last + 1).substr(0, 5) != "HTTP/")
        return std::nullopt;
    LoopbackRequest request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, last - first - 1);
    std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
    bool hostSeen = false;
    while (!rest.empty()) {
        const std::size_t next = rest.find("\r\n");
        const std::string_view header = rest.substr(0, next);
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 2);
        if (header.empty()) break;
        const std::size_t colon = header.find(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        if (lower(header.substr(0, colon)) != "host") continue;
        if (hostSeen) return std::nullopt;  // two hosts: which one was meant?
        hostSeen = true;
        std::string_view value = header.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        request.host = value;
    }
    const std::size_t mark = request.target.find('?');
    if (mark != std::string::npos)
        request.query = openid::decodeForm(std::string_view(request.target).substr(mark + 1));
    return request;
}

std::optional<std::map<std::string, std::string>> acceptedRedirect(const LoopbackRequest& request, std::uint16_t port,
                                                                   std::string_view state) {
    if (request.method != "GET" || request.host != "127.0.0.1:" + std::to_string(port) ||
        request.target.size() > kMaxLoopbackTarget || request.target.substr(0, request.target.find('?')) != "/callback")
        return std::nullopt;
    std::map<std::string, std::string> parameters;
    for (const auto& [name, value] : request.query)
        if (!parameters.emplace(name, value).second) return std::nullopt;
    const auto found = parameters.find("state");
    if (found == parameters.end() || found->second != state) return std::nullopt;
    if (parameters.count("code") + parameters.count("error") != 1) return std::nullopt;
    return parameters;
}

LoopbackReply::LoopbackReply(std::string state, Clock& clock)
    : clock_(clock), state_(std::move(state)), resolver_(result_.resolver()) {}

std::unique_ptr<LoopbackReply> LoopbackReply::bind(std::string expectedState, std::uint16_t port, Clock& clock) {
    std::unique_ptr<LoopbackReply> reply(new LoopbackReply(std::move(expectedState), clock));
    reply->server_ = std::make_unique<QTcpServer>();
    reply->server_->setMaxPendingConnections(static_cast<int>(kMaxLoopbackConnections));
    if (!reply->server_->listen(QHostAddress::LocalHost, port))
        throw NetworkFailure("로그인 응답을 받을 포트를 열 수 없습니다.");
    reply->port_ = reply->server_->serverPort();
    LoopbackReply* self = reply.get();
    QObject::connect(reply->server_.get(), &QTcpServer::newConnection, reply->server_.get(),
                     [self] { self->accept(); });
    reply->timer_ = clock.singleShot(kResultWait, [self] {
        self->resolver_.fail(std::make_exception_ptr(TimeoutFailure("로그인 응답 대기 시간이 초과되었습니다.")));
    });
    return reply;
}

LoopbackReply::~LoopbackReply() {
    close();
    for (auto& waiter : servedWaiters_) waiter.resolve();
}

std::string LoopbackReply::redirectUri() const { return "http://127.0.0.1:" + std::to_string(port_) + "/callback"; }

void LoopbackReply::accept() {
    while (QTcpSocket* socket = server_->nextPendingConnection()) {
        if (closed_ || connections_.size() >= kMaxLoopbackConnections) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        Connection& connection = connections_[socket];
        connection.deadline = clock_.singleShot(kHeadWait, [this, socket] {
            if (socket != waiting_) drop(socket);
        });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { read(socket); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            if (socket == waiting_) waiting_ = nullptr;
            connections_.erase(socket);
            socket->deleteLater();
        });
        if (socket->bytesAvailable() > 0) read(socket);
    }
}

void LoopbackReply::drop(QTcpSocket* socket) {
    connections_.erase(socket);
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    socket->abort();
    socket->deleteLater();
}

void LoopbackReply::read(QTcpSocket* socket) {
    const auto found = connections_.find(socket);
    if (found == connections_.end() || socket == waiting_) return;
    Connection& connection = found->second;
    // Only the head is read; a body is never asked for.
    const qint64 room = static_cast<qint64>(kMaxLoopbackHead) + 1 - connection.head.size();
    connection.head += socket->read(std::max<qint64>(room, 0));
    const qsizetype end = connection.head.indexOf("\r\n\r\n");
    if (end < 0) {
        if (static_cast<std::size_t>(connection.head.size()) > kMaxLoopbackHead)
            answer(socket, 400, kLoopbackInvalidText, false);
        return;
    }
    if (static_cast<std::size_t>(end) + 4 > kMaxLoopbackHead) {
        answer(socket, 400, kLoopbackInvalidText, false);
        return;
    }
    connection.deadline.reset();
    QObject::disconnect(socket, &QTcpSocket::readyRead, nullptr, nullptr);
    const auto request =
        parseLoopbackRequest(std::string_view(connection.head.constData(), static_cast<std::size_t>(end)));
    const auto parameters = request && resolver_.open() ? acceptedRedirect(*request, port_, state_) : std::nullopt;
    if (!parameters) {
        answer(socket, 400, kLoopbackInvalidText, false);
        return;
    }
    accepted_ = true;
    waiting_ = socket;
    timer_.reset();
    resolver_.resolve(*parameters);
    if (page_) answer(socket, 200, page_->first, page_->second);
}

void LoopbackReply::answer(QTcpSocket* socket, int status, const std::string& message, bool success) {
    const std::string nonce = freshNonce();
    const std::string page = loginResultPage(message, nonce, success);
    std::string head = status == 200 ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 400 Bad Request\r\n";
    head += "Cache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Type: text/html; charset=utf-8\r\n";
    head += "Content-Security-Policy: default-src 'none'; style-src 'nonce-" + nonce + "'; script-src 'nonce-" + nonce +
            "'; frame-ancestors 'none'; base-uri 'none'; form-action 'none'\r\n";
    head += "Content-Length: " + std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n";
    const bool accepted = socket == waiting_;
    if (accepted) {
        // Served once every byte went out, or the browser went away.
        const auto markServed = [this] {
            if (served_) return;
            served_ = true;
            for (auto& waiter : std::exchange(servedWaiters_, {})) waiter.resolve();
        };
        QObject::connect(socket, &QTcpSocket::bytesWritten, socket, [socket, markServed] {
            if (socket->bytesToWrite() == 0) markServed();
        });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, markServed);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, markServed);
    }
    // Failures of writing (the browser went away) are ignored.
    socket->write(QByteArray::fromStdString(head + page));
    socket->disconnectFromHost();
}

void LoopbackReply::setPage(std::string message, bool success) {
    if (page_) return;
    page_.emplace(std::move(message), success);
    if (waiting_) answer(waiting_, 200, page_->first, page_->second);
}

Task<void> LoopbackReply::finish(std::string message, bool success) {
    setPage(std::move(message), success);
    if (!accepted_ || served_) co_return;
    Completion<> served;
    servedWaiters_.push_back(served.resolver());
    std::unique_ptr<Timer> limit = clock_.singleShot(kServedWait, [done = served.resolver()] { done.resolve(); });
    co_await served;
}

void LoopbackReply::close() {
    if (closed_) return;
    closed_ = true;
    timer_.reset();
    resolver_.fail(std::make_exception_ptr(TalvoSignInCancelled()));
    setPage(kLoopbackClosedText, false);
    server_->close();
    for (auto& [socket, connection] : connections_) {
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
        socket->deleteLater();
    }
    connections_.clear();
    waiting_ = nullptr;
}

}  // namespace app
