#include "app/server_client.hpp"

namespace app {
namespace {

class InertServerClient final : public ServerClient {
public:
    const std::string& state() const override { return state_; }
    const std::string& code() const override { return code_; }
    const std::optional<std::string>& sessionId() const override { return sessionId_; }
    bool requesting() const override { return false; }
    bool busy() const override { return false; }
    bool receiveRequests() const override { return receiveRequests_; }
    void setReceiveRequests(bool receive) override { receiveRequests_ = receive; }
    // Never signed in and never online.
    std::string connectionLabel() const override { return "Talvo 로그인 필요"; }
    std::string displayCode(std::string_view, std::string_view fallback) const override {
        return std::string(fallback);
    }

    Task<void> initialize(std::filesystem::path, std::string) override { co_return; }
    Task<void> registerDevice(std::string) override { co_return; }
    Task<std::int64_t> sendDiagnostic(Json) override {
        throw StateFailure(kDiagnosticNeedsServerText);
        co_return 0;
    }
    Task<void> pump(toolkit::EncodableMap) override { co_return; }
    Task<void> connect(std::string) override { co_return; }
    Task<void> end() override { co_return; }
    void dispose() override {}

private:
    const std::string state_ = "unregistered";
    const std::string code_;
    const std::optional<std::string> sessionId_;
    bool receiveRequests_ = true;
};

}  // namespace

std::unique_ptr<ServerClient> makeInertServerClient(ServerClientHooks) {
    return std::make_unique<InertServerClient>();
}

}  // namespace app
