// fuzz-links: lib_app
// fuzz-runs: 20000
// The product-server client's handling of server messages: one line of the
// input is one text frame ("~" alone is a binary frame, a line starting with
// "!" is a relay pass with the rest as the runner's phase, "!1..." naming the
// current session as the runner's). The runner side records every call and
// refuses "wanStart" for sessions whose id starts with "f". Nothing but
// ordinary failures may come out of the handling, and the state stays one of
// the seven.
#include <QCoreApplication>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/core/channel_client.hpp"
#include "app/core/clock.hpp"
#include "app/core/json_value.hpp"
#include "app/server/server_client.hpp"
#include "app/server/talvo_identity.hpp"
#include "toolkit/binary_messenger.hpp"

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

struct Runner {
    std::string session;
};

app::Task<EncodableValue> answer(Runner& runner, std::string method, EncodableMap arguments) {
    if (method == "wanStart") {
        const std::string id = app::textOr(arguments, "sessionId");
        if (!id.empty() && id[0] == 'f') throw app::ChannelFailure("lan_media", "refused");
        runner.session = id;
    }
    if (method == "wanDrain") {
        co_return EncodableValue(EncodableList{
            EncodableMap{{"sessionId", runner.session}, {"type", "offer"}, {"payload", "v=0"}, {"metadata", ""}},
            EncodableMap{{"sessionId", "other"}, {"type", "answer"}, {"payload", "v=0"}, {"metadata", ""}},
        });
    }
    co_return EncodableValue();
}

class Client : public app::DeviceServerClient {
public:
    using DeviceServerClient::DeviceServerClient;
    app::Task<void> frame(bool binary, std::string text) {
        app::Task<void> handling = handleServerMessage(binary, QString::fromStdString(text));
        co_await std::move(handling);
    }
};

class StillClock final : public app::Clock {
public:
    std::chrono::steady_clock::time_point steadyNow() const override { return {}; }
    std::chrono::system_clock::time_point utcNow() const override { return {}; }
    std::unique_ptr<app::Timer> singleShot(Duration, Callback) override { return std::make_unique<app::Timer>(); }
    std::unique_ptr<app::Timer> periodic(Duration, Callback) override { return std::make_unique<app::Timer>(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static int argc = 1;
    static char name[] = "server_message_fuzz";
    static char* argv[] = {name, nullptr};
    static QCoreApplication* application = new QCoreApplication(argc, argv);
    static toolkit::MessengerHub hub;
    static app::ChannelClient channel(hub.app(), "remote.lan_media");
    static StillClock clock;
    static app::TalvoIdentity identity(channel, clock, app::TalvoIdentity::Settings{});
    static const std::set<std::string> states = {"unregistered", "registering", "connecting",   "online",
                                                 "offline",      "retrying",    "auth_rejected"};
    (void)application;

    Runner runner;
    app::ServerClientHooks hooks;
    hooks.invoke = [&runner](std::string method, EncodableMap arguments) {
        return answer(runner, std::move(method), std::move(arguments));
    };
    hooks.reportError = [](const std::exception&) {};
    Client client(std::move(hooks), identity, clock, app::DeviceServerClient::Settings{"http://127.0.0.1:9", {}});
    app::TaskScope scope;

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        const std::size_t end = input.find('\n');
        const std::string line(input.substr(0, end));
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (line == "~") {
            scope.start(client.frame(true, {}));
        } else if (!line.empty() && line[0] == '!') {
            const bool named = line.size() > 1 && line[1] == '1';
            EncodableMap status{{"wanId", named ? runner.session : std::string("x")},
                                {"phase", line.substr(named ? 2 : 1)},
                                {"peerIdentity", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
                                {"error", "failed"}};
            scope.start(client.pump(std::move(status)));
        } else {
            scope.start(client.frame(false, line));
        }
        QCoreApplication::processEvents();
        if (states.count(client.state()) == 0) __builtin_trap();
    }
    client.dispose();
    return 0;
}
