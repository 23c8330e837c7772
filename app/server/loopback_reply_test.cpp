// test-labels: unit
// The loopback that receives the sign-in redirect, over real sockets on
// 127.0.0.1, with time on a fake clock.

#include "app/server/loopback_reply.hpp"

#include <gtest/gtest.h>

#include <QTcpServer>
#include <QTcpSocket>

#include <regex>
#include <set>

#include "app/core/failure.hpp"
#include "app/server/talvo_sign_in_exception.hpp"
#include "app/testing/test_support.hpp"

namespace app {
namespace {

using testing::FakeClock;
using testing::run_until;

struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;
    std::string body;
};

Answer parse(const std::string& bytes) {
    Answer answer;
    const std::size_t end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return answer;
    std::sscanf(bytes.c_str(), "HTTP/1.1 %d", &answer.status);
    std::size_t at = bytes.find("\r\n") + 2;
    while (at < end) {
        const std::size_t next = bytes.find("\r\n", at);
        const std::string line = bytes.substr(at, next - at);
        const std::size_t colon = line.find(':');
        answer.headers[line.substr(0, colon)] = line.substr(colon + 2);
        at = next + 2;
    }
    answer.body = bytes.substr(end + 4);
    return answer;
}

class Client {
public:
    explicit Client(std::uint16_t port) {
        QObject::connect(&socket_, &QTcpSocket::readyRead, [this] { received_ += socket_.readAll().toStdString(); });
        QObject::connect(&socket_, &QTcpSocket::disconnected, [this] { ended_ = true; });
        socket_.connectToHost(QHostAddress::LocalHost, port);
        EXPECT_TRUE(run_until([&] { return socket_.state() == QAbstractSocket::ConnectedState || ended_; }));
    }
    void send(const std::string& bytes) { socket_.write(QByteArray::fromStdString(bytes)); }
    Answer answer() {
        EXPECT_TRUE(run_until([&] { return ended_; }));
        return parse(received_);
    }
    bool ended() const { return ended_; }

private:
    QTcpSocket socket_;
    std::string received_;
    bool ended_ = false;
};

std::string get(std::uint16_t port, const std::string& target, const std::string& host = {}) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + (host.empty() ? "127.0.0.1:" + std::to_string(port) : host) +
           "\r\nUser-Agent: test\r\n\r\n";
}

// Awaits the reply's result in a step of its own.
struct Waiter {
    TaskScope scope;
    std::optional<LoopbackReply::Parameters> parameters;
    std::string failure;
    bool done = false;

    explicit Waiter(LoopbackReply& reply) {
        scope.start([](LoopbackReply& reply, Waiter& self) -> Task<void> {
            try {
                auto& result = reply.result();
                self.parameters = co_await result;
            } catch (const std::exception& error) {
                self.failure = error.what();
            }
            self.done = true;
        }(reply, *this));
    }
};

class LoopbackReplyTest : public ::testing::Test {
protected:
    void SetUp() override {
        testing::application();
        reply_ = LoopbackReply::bind("St4te", 0, clock_);
        port_ = reply_->port();
    }
    FakeClock clock_;
    std::unique_ptr<LoopbackReply> reply_;
    std::uint16_t port_ = 0;
};

TEST_F(LoopbackReplyTest, RefusedRequestsGet400AndLeaveTheWaitRunning) {
    Waiter waiter(*reply_);
    const std::string good = "/callback?code=abc&state=St4te";
    const std::string long_target = "/callback?code=" + std::string(8193 - 27, 'c') + "&state=St4te";
    ASSERT_EQ(long_target.size(), 8193u);
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"POST",
         "POST " + good + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nContent-Length: 0\r\n\r\n"},
        {"localhost", get(port_, good, "localhost:" + std::to_string(port_))},
        {"favicon", get(port_, "/favicon.ico")},
        {"state twice", get(port_, "/callback?code=abc&state=St4te&state=St4te")},
        {"code and error", get(port_, "/callback?code=abc&error=access_denied&state=St4te")},
        {"neither", get(port_, "/callback?state=St4te")},
        {"other state", get(port_, "/callback?code=abc&state=other")},
        {"8193 characters", get(port_, long_target)},
        {"20 KiB header", "GET " + good + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                              "\r\nX-Pad: " + std::string(20 * 1024, 'p') + "\r\n\r\n"},
        {"garbage", "\x16\x03\x01 hello\r\n\r\n"},
    };
    for (const auto& [name, request] : cases) {
        Client client(port_);
        client.send(request);
        const Answer answer = client.answer();
        EXPECT_EQ(answer.status, 400) << name;
        EXPECT_NE(answer.body.find("유효하지 않거나 이미 사용된 로그인 응답입니다."), std::string::npos) << name;
        testing::drain_events();
        EXPECT_FALSE(waiter.done) << name;
    }
    // An address of exactly 8,192 characters is accepted.
    Client last(port_);
    last.send(get(port_, long_target.substr(0, 15) + long_target.substr(16)));
    ASSERT_TRUE(run_until([&] { return waiter.done; }));
    EXPECT_EQ(waiter.parameters->at("state"), "St4te");

    // A second redirect after the accepted one.
    Client second(port_);
    second.send(get(port_, good));
    EXPECT_EQ(second.answer().status, 400);
}

TEST_F(LoopbackReplyTest, AnIdleConnectionDoesNotDelayTheRedirectWhosePageComesFromFinish) {
    Waiter waiter(*reply_);
    Client idle(port_);  // a browser's speculative connection: sends nothing
    Client slow(port_);
    slow.send("GET /callback?code=x");  // half a head
    Client browser(port_);
    browser.send(get(port_, "/callback?code=a%2Bb%2Fc%3D&state=St4te"));
    ASSERT_TRUE(run_until([&] { return waiter.done; }));
    EXPECT_EQ(waiter.parameters->at("code"), "a+b/c=");
    EXPECT_FALSE(browser.ended());  // the page is not known yet

    bool finished = false;
    TaskScope scope;
    scope.start([](LoopbackReply& reply, bool& finished) -> Task<void> {
        co_await reply.finish("첫 번째 <메시지>", true);
        co_await reply.finish("두 번째", false);
        finished = true;
    }(*reply_, finished));
    const Answer answer = browser.answer();
    ASSERT_TRUE(run_until([&] { return finished; }));
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find("첫 번째 &lt;메시지&gt;"), std::string::npos);
    EXPECT_NE(answer.body.find("인증이 완료됐습니다."), std::string::npos);
    EXPECT_EQ(answer.body.find("두 번째"), std::string::npos);

    // The slow head runs out after 10 s and is dropped without an answer.
    clock_.advance(std::chrono::seconds(10));
    EXPECT_TRUE(run_until([&] { return slow.ended(); }));
}

TEST_F(LoopbackReplyTest, EveryAnswerCarriesTheFourHeadersAndAFreshNonceItsPageUses) {
    std::set<std::string> nonces;
    for (int i = 0; i < 3; ++i) {
        Client client(port_);
        client.send(get(port_, "/favicon.ico"));
        const Answer answer = client.answer();
        EXPECT_EQ(answer.headers.at("Cache-Control"), "no-store");
        EXPECT_EQ(answer.headers.at("Referrer-Policy"), "no-referrer");
        EXPECT_EQ(answer.headers.at("Content-Type"), "text/html; charset=utf-8");
        EXPECT_EQ(answer.headers.at("Connection"), "close");
        std::smatch match;
        const std::string policy = answer.headers.at("Content-Security-Policy");
        ASSERT_TRUE(std::regex_match(policy, match,
                                     std::regex("default-src 'none'; style-src 'nonce-([A-Za-z0-9_-]{24})'; "
                                                "script-src 'nonce-([A-Za-z0-9_-]{24})'; frame-ancestors 'none'; "
                                                "base-uri 'none'; form-action 'none'")));
        EXPECT_EQ(match[1], match[2]);
        EXPECT_NE(answer.body.find("<style nonce=\"" + match[1].str() + "\">"), std::string::npos);
        EXPECT_NE(answer.body.find("<script nonce=\"" + match[1].str() + "\">"), std::string::npos);
        EXPECT_EQ(std::stoul(answer.headers.at("Content-Length")), answer.body.size());
        nonces.insert(match[1]);
    }
    EXPECT_EQ(nonces.size(), 3u);
}

TEST_F(LoopbackReplyTest, TimesOutAfter120SecondsAndCloseFreesThePort) {
    Waiter waiter(*reply_);
    clock_.advance(std::chrono::seconds(119));
    testing::drain_events();
    EXPECT_FALSE(waiter.done);
    clock_.advance(std::chrono::seconds(1));
    ASSERT_TRUE(run_until([&] { return waiter.done; }));
    EXPECT_EQ(waiter.failure, "로그인 응답 대기 시간이 초과되었습니다.");

    auto other = LoopbackReply::bind("x", 0, clock_);
    Waiter cancelled(*other);
    const std::uint16_t port = other->port();
    other->close();
    ASSERT_TRUE(run_until([&] { return cancelled.done; }));
    EXPECT_EQ(cancelled.failure, TalvoSignInCancelled::kText);
    QTcpServer again;
    EXPECT_TRUE(again.listen(QHostAddress::LocalHost, port));
    again.close();
    EXPECT_THROW(LoopbackReply::bind("y", port_, clock_), NetworkFailure);  // still held by reply_
}

}  // namespace
}  // namespace app
