#pragma once
// What the session controller and the screens use of the product-server
// client, and its inert form for a build without a product server: state
// "unregistered", no code, no session, no request ever sent.
//
// The controller makes one client on first use and disposes it with itself;
// the client reaches the runner and the controller only through the hooks it
// is given.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/failure.hpp"
#include "app/json_value.hpp"
#include "app/task.hpp"
#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr char kDiagnosticNeedsServerText[] = "서버에 연결된 인증 기기에서 전송할 수 있습니다.";

// The failure of an automatic server connection; its text is the wrapped
// failure's text. The controller marks it as a connection error.
class ServerConnectionFailure : public Failure {
public:
    explicit ServerConnectionFailure(const std::exception& cause) : Failure(failureText(cause)) {}
};

// What the controller hands a client it makes.
struct ServerClientHooks {
    // Calls a method of "remote.lan_media" and gives the reply.
    std::function<Task<toolkit::EncodableValue>(std::string method, toolkit::EncodableMap arguments)> invoke;
    // The client changed (the controller notifies the screens).
    std::function<void()> changed;
    // Shows a failure (the controller's reportServerError).
    std::function<void(const std::exception& failure)> reportError;
};

class ServerClient {
public:
    virtual ~ServerClient() = default;

    // One of "unregistered", "registering", "connecting", "online",
    // "offline", "retrying", "auth_rejected".
    virtual const std::string& state() const = 0;
    // The server-issued device code; empty while unregistered.
    virtual const std::string& code() const = 0;
    // The current server-relayed session.
    virtual const std::optional<std::string>& sessionId() const = 0;
    // An outgoing session request is pending.
    virtual bool requesting() const = 0;
    // A registration or connection attempt runs.
    virtual bool busy() const = 0;
    virtual bool receiveRequests() const = 0;
    virtual void setReceiveRequests(bool receive) = 0;
    // The Korean label of the connection state.
    virtual std::string connectionLabel() const = 0;
    // The server code of the known peer with this 26-character identity, else
    // the fallback.
    virtual std::string displayCode(std::string_view identity, std::string_view fallback) const = 0;

    // Loads the registry of the profile folder and connects when registered.
    virtual Task<void> initialize(std::filesystem::path profileFolder, std::string publicKey) = 0;
    // Registers this device under the signed-in account and connects.
    virtual Task<void> registerDevice(std::string name) = 0;
    // Sends one error report; gives the report id.
    virtual Task<std::int64_t> sendDiagnostic(Json report) = 0;
    // One pass of the session relay with the runner's latest status.
    virtual Task<void> pump(toolkit::EncodableMap status) = 0;
    // Starts a server-relayed session to a device code.
    virtual Task<void> connect(std::string code) = 0;
    // Ends the server-relayed session.
    virtual Task<void> end() = 0;

    virtual void dispose() = 0;
};

using ServerClientFactory = std::function<std::unique_ptr<ServerClient>(ServerClientHooks hooks)>;

// The client of a build without a product server.
std::unique_ptr<ServerClient> makeInertServerClient(ServerClientHooks hooks);

}  // namespace app
