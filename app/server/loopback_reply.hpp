#pragma once
// The one-shot HTTP server on 127.0.0.1 that receives the browser's sign-in
// redirect and answers with the result page.
//
// The reader is bounded: a request head of at most 16 KiB (else 400 and
// close), the head within 10 s, at most 8 open connections, no body read,
// "Connection: close" on every answer. Each connection is served on its own,
// so an idle or slow one (a browser's speculative connection) never delays
// the real redirect.

#include <QByteArray>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/core/clock.hpp"
#include "app/core/task.hpp"

class QTcpServer;
class QTcpSocket;

namespace app {

inline constexpr char kLoopbackInvalidText[] =
    "유효하지 않거나 이미 사용된 로그인 응답입니다. ZERAV 앱에서 다시 시도해 주세요.";
inline constexpr char kLoopbackClosedText[] = "로그인이 취소되었습니다. ZERAV 앱에서 다시 시도해 주세요.";
inline constexpr std::uint16_t kRedirectPort = 43827;
inline constexpr std::size_t kMaxLoopbackHead = 16384;
inline constexpr std::size_t kMaxLoopbackTarget = 8192;
inline constexpr std::size_t kMaxLoopbackConnections = 8;

// What one request asks, as far as the loopback reads it.
struct LoopbackRequest {
    std::string method;
    std::string target;
    std::string host;                                        // the "host" header
    std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
};

// Reads a complete request head (up to the blank line); nullopt when malformed.
std::optional<LoopbackRequest> parseLoopbackRequest(std::string_view head);

// The redirect's query parameters when the request is the one the sign-in
// waits for: GET, host "127.0.0.1:<port>", path "/callback", a target of at
// most 8,192 characters, every parameter once, the expected "state", exactly
// one of "code" and "error".
std::optional<std::map<std::string, std::string>> acceptedRedirect(const LoopbackRequest& request, std::uint16_t port,
                                                                   std::string_view state);

class LoopbackReply {
public:
    using Parameters = std::map<std::string, std::string>;

    // Listens on 127.0.0.1:`port` (0: a free port) and starts the 120 s
    // timer. NetworkFailure when the port cannot be bound.
    static std::unique_ptr<LoopbackReply> bind(std::string expectedState, std::uint16_t port, Clock& clock);
    ~LoopbackReply();
    LoopbackReply(const LoopbackReply&) = delete;
    LoopbackReply& operator=(const LoopbackReply&) = delete;

    std::uint16_t port() const noexcept { return port_; }
    // "http://127.0.0.1:<port>/callback".
    std::string redirectUri() const;

    // The redirect's parameters; fails with TimeoutFailure after 120 s and
    // with TalvoSignInCancelled when closed first. Awaited once.
    Completion<Parameters>& result() { return result_; }
    Completion<Parameters>::Resolver resultResolver() const { return resolver_; }

    // Sets the page once (later calls change nothing), then waits up to 5 s
    // until an accepted request's page was written.
    Task<void> finish(std::string message, bool success);
    // Once: stops the timer, fails a pending result as cancelled, sets the
    // cancelled page, closes the server and every connection.
    void close();

private:
    struct Connection {
        QByteArray head;
        std::unique_ptr<Timer> deadline;
    };

    LoopbackReply(std::string state, Clock& clock);
    void accept();
    void read(QTcpSocket* socket);
    void setPage(std::string message, bool success);
    void answer(QTcpSocket* socket, int status, const std::string& message, bool success);
    void drop(QTcpSocket* socket);

    Clock& clock_;
    std::string state_;
    std::uint16_t port_ = 0;
    std::unique_ptr<QTcpServer> server_;
    Completion<Parameters> result_;
    Completion<Parameters>::Resolver resolver_;
    std::unique_ptr<Timer> timer_;
    std::map<QTcpSocket*, Connection> connections_;
    std::optional<std::pair<std::string, bool>> page_;
    QTcpSocket* waiting_ = nullptr;  // the accepted request, until its page is written
    bool accepted_ = false;
    bool served_ = false;
    std::vector<Completion<>::Resolver> servedWaiters_;
    bool closed_ = false;
};

}  // namespace app
