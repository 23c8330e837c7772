// A test-only app library that lets a test drive a real ombrix process.
//
// With "--driver-socket=<path>" among its arguments it connects to that Unix
// socket and exchanges newline-separated JSON messages (values in the form of
// driver_json.hpp):
//   test -> app  {"id": n, "op": "call", "channel": c, "method": m, "args": v}
//                answered {"id": n, "kind": "success", "value": v}
//                      or {"id": n, "kind": "error", "code": c, "message": m, "details": v}
//                      or {"id": n, "kind": "notImplemented"}
//                {"id": n, "op": "listen", "channel": c}: calls from the runner on
//                that channel are answered with null and reported; answered {"id": n}
//                {"id": n, "op": "texture", "texture": id}: shows the texture in a
//                TextureView filling the root view; answered {"id": n}
//                {"id": n, "op": "painted"}: answered {"id": n, "serial": s}
//   app -> test  {"event": "call", "channel": c, "method": m, "args": v}
//                {"event": "started"} once the entry point returned
// Calls on "zerav.desktop" are reported from the start.
// "--driver-wait-for=<path>" makes the entry point wait until that path
// exists (at most 20 s): the window is not attached before.

#include <QLocalSocket>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "runner/testapp/driver_json.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/texture_view.hpp"

namespace {

using nlohmann::json;
using runner::testing::from_json;
using runner::testing::to_json;

class Driver final : public QObject {
public:
    Driver(toolkit::AppHost& host, const std::string& socket_path) : host_(host) {
        root_ = new QWidget(host.root_parent());
        auto* layout = new QVBoxLayout(root_);
        layout->setContentsMargins(0, 0, 0, 0);
        host.set_root_view(root_);
        listen(contract::desktop::kChannel);
        connect(&socket_, &QLocalSocket::readyRead, this, [this] { read(); });
        socket_.connectToServer(QString::fromStdString(socket_path));
        socket_.waitForConnected(5000);
        send({{"event", "started"}});
    }

private:
    void send(const json& message) {
        const std::string line = message.dump() + "\n";
        socket_.write(line.data(), static_cast<qint64>(line.size()));
        socket_.flush();
    }

    toolkit::MethodChannel& channel(const std::string& name) {
        auto& slot = channels_[name];
        if (!slot) slot = std::make_unique<toolkit::MethodChannel>(host_.messenger(), name);
        return *slot;
    }

    void listen(const std::string& name) {
        channel(name).set_method_call_handler([this, name](const toolkit::MethodCall& call,
                                                           toolkit::MethodResult result) {
            result.success();
            send({{"event", "call"}, {"channel", name}, {"method", call.method}, {"args", to_json(call.arguments)}});
        });
    }

    void read() {
        buffer_ += socket_.readAll().toStdString();
        for (auto end = buffer_.find('\n'); end != std::string::npos; end = buffer_.find('\n')) {
            const json message = json::parse(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
            handle(message);
        }
    }

    void handle(const json& message) {
        const json id = message.at("id");
        const std::string op = message.at("op");
        if (op == "call") {
            channel(message.at("channel"))
                .invoke_method(message.at("method").get<std::string>(), from_json(message.value("args", json())),
                               [this, id](const toolkit::MethodReply& reply) {
                                   switch (reply.kind) {
                                   case toolkit::ReplyKind::success:
                                       send({{"id", id}, {"kind", "success"}, {"value", to_json(reply.value)}});
                                       break;
                                   case toolkit::ReplyKind::error:
                                       send({{"id", id},
                                             {"kind", "error"},
                                             {"code", reply.code},
                                             {"message", reply.message ? json(*reply.message) : json()},
                                             {"details", to_json(reply.details)}});
                                       break;
                                   case toolkit::ReplyKind::not_implemented:
                                       send({{"id", id}, {"kind", "notImplemented"}});
                                       break;
                                   }
                               });
        } else if (op == "listen") {
            listen(message.at("channel"));
            send({{"id", id}});
        } else if (op == "texture") {
            if (view_ == nullptr) {
                view_ = new toolkit::TextureView(host_.texture_registrar(), root_);
                root_->layout()->addWidget(view_);
            }
            view_->set_texture(message.at("texture").get<std::int64_t>());
            send({{"id", id}});
        } else if (op == "painted") {
            send({{"id", id}, {"serial", view_ != nullptr ? view_->painted_serial() : 0}});
        }
    }

    toolkit::AppHost& host_;
    QWidget* root_ = nullptr;
    toolkit::TextureView* view_ = nullptr;
    QLocalSocket socket_;
    std::string buffer_;
    std::map<std::string, std::unique_ptr<toolkit::MethodChannel>> channels_;
};

}  // namespace

TOOLKIT_APP_ENTRY_POINT(host) {
    std::string socket_path;
    std::string wait_for;
    for (const std::string& argument : host->arguments()) {
        if (argument.starts_with("--driver-socket=")) socket_path = argument.substr(16);
        if (argument.starts_with("--driver-wait-for=")) wait_for = argument.substr(18);
    }
    if (!wait_for.empty()) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(wait_for) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (socket_path.empty()) return;
    // Lives as long as the engine's view.
    auto* driver = new Driver(*host, socket_path);
    QObject::connect(host->root_parent(), &QObject::destroyed, [driver] { delete driver; });
}
