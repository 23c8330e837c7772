#pragma once
// The test side of the driver app (driver_app.cpp): listens on a Unix
// socket, takes the app's connection and exchanges its JSON messages. Every
// wait has a generous safety limit, so a hung process fails the test.

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "runner/testapp/driver_json.hpp"

namespace runner::testing {

struct DriverReply {
    std::string kind;  // "success", "error", "notImplemented"
    toolkit::EncodableValue value;
    std::string code;
    std::optional<std::string> message;
};

class DriverClient {
public:
    explicit DriverClient(std::filesystem::path socket_path) : path_(std::move(socket_path)) {
        listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        if (path_.string().size() >= sizeof address.sun_path) throw std::runtime_error("driver socket path too long");
        std::strcpy(address.sun_path, path_.c_str());
        std::filesystem::remove(path_);
        if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 4) != 0)
            throw std::runtime_error("driver socket");
    }
    ~DriverClient() {
        if (fd_ >= 0) ::close(fd_);
        ::close(listen_fd_);
        std::filesystem::remove(path_);
    }
    DriverClient(const DriverClient&) = delete;
    DriverClient& operator=(const DriverClient&) = delete;

    std::string argument() const { return "--driver-socket=" + path_.string(); }

    // Takes the app's connection and its "started" event.
    bool accept() {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, kLimitMs) <= 0) return false;
        fd_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        return fd_ >= 0 && wait_event("started").has_value();
    }

    DriverReply call(const std::string& channel, const std::string& method, const toolkit::EncodableValue& args = {}) {
        const nlohmann::json reply =
            request({{"op", "call"}, {"channel", channel}, {"method", method}, {"args", to_json(args)}});
        DriverReply out;
        out.kind = reply.at("kind");
        if (reply.contains("value")) out.value = from_json(reply.at("value"));
        if (reply.contains("code")) out.code = reply.at("code");
        if (reply.contains("message") && !reply.at("message").is_null()) out.message = reply.at("message");
        return out;
    }

    // Sends a request without waiting for its answer; returns its id.
    int send(nlohmann::json message) {
        const int id = ++next_id_;
        message["id"] = id;
        const std::string line = message.dump() + "\n";
        if (::send(fd_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("driver send");
        return id;
    }

    nlohmann::json request(nlohmann::json message) {
        const int id = send(std::move(message));
        for (;;) {
            nlohmann::json in = read_message();
            if (in.contains("id") && in.at("id") == id) return in;
            events_.push_back(std::move(in));
        }
    }

    // The next event named `name` (earlier other events are kept), or none
    // when the app closed the connection or the safety limit passed.
    std::optional<nlohmann::json> wait_event(const std::string& name, const std::string& method = {}) {
        auto matches = [&](const nlohmann::json& e) {
            return e.value("event", "") == name && (method.empty() || e.value("method", "") == method);
        };
        for (auto it = events_.begin(); it != events_.end(); ++it) {
            if (matches(*it)) {
                nlohmann::json out = *it;
                events_.erase(it);
                return out;
            }
        }
        for (;;) {
            std::optional<nlohmann::json> in = try_read_message();
            if (!in) return std::nullopt;
            if (matches(*in)) return in;
            events_.push_back(std::move(*in));
        }
    }

private:
    static constexpr int kLimitMs = 20000;

    nlohmann::json read_message() {
        std::optional<nlohmann::json> in = try_read_message();
        if (!in) throw std::runtime_error("driver connection ended");
        return *in;
    }

    std::optional<nlohmann::json> try_read_message() {
        for (;;) {
            if (const auto end = buffer_.find('\n'); end != std::string::npos) {
                nlohmann::json out = nlohmann::json::parse(buffer_.substr(0, end));
                buffer_.erase(0, end + 1);
                return out;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, kLimitMs) <= 0) return std::nullopt;
            char chunk[4096];
            const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    std::filesystem::path path_;
    int listen_fd_ = -1;
    int fd_ = -1;
    int next_id_ = 0;
    std::string buffer_;
    std::deque<nlohmann::json> events_;
};

}  // namespace runner::testing
