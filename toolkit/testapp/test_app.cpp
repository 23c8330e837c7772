// A small app library for the engine test. At start it calls "succeed",
// "fail" and "missing" on the channel "toolkit.test" and reports every reply
// it got with "results"; it answers "visibility" on "zerav.desktop" and
// reports it with "visibilitySeen"; it reports its first frame with
// "firstFrame" and its first batch of frame timings with "timings".

#include <memory>
#include <string>

#include <QLabel>
#include <QWidget>

#include "toolkit/channel_contract.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/method_channel.hpp"

namespace {

using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;
using toolkit::MethodReply;
using toolkit::ReplyKind;

class TestRoot final : public QLabel {
public:
    explicit TestRoot(toolkit::AppHost& host)
        : QLabel("test app", host.root_parent()),
          host_(host),
          test_(host.messenger(), "toolkit.test"),
          desktop_(host.messenger(), contract::desktop::kChannel) {
        for (const auto& argument : host.arguments()) arguments_.emplace_back(argument);

        desktop_.set_method_call_handler([this](const toolkit::MethodCall& call, toolkit::MethodResult result) {
            if (call.method != contract::desktop::method::kVisibility) {
                result.not_implemented();
                return;
            }
            bool visible = call.arguments.get<bool>();
            result.success();
            test_.invoke_method("visibilitySeen", EncodableValue(visible));
        });

        host.add_next_frame_callback([this](std::int64_t stamp) {
            test_.invoke_method("firstFrame", EncodableValue(static_cast<long>(stamp)));
        });
        timings_id_ = host.add_frame_timings_callback([this](std::span<const toolkit::FrameTiming> frames) {
            EncodableList list;
            for (const auto& frame : frames) {
                list.emplace_back(
                    EncodableList{static_cast<long>(frame.build_start_us), static_cast<long>(frame.build_finish_us),
                                  static_cast<long>(frame.raster_start_us), static_cast<long>(frame.raster_finish_us)});
            }
            test_.invoke_method("timings", EncodableValue(std::move(list)));
            host_.remove_frame_timings_callback(timings_id_);
        });

        for (const char* method : {"succeed", "fail", "missing"}) {
            in_call_ = true;
            test_.invoke_method(method, EncodableValue(EncodableMap{{"from", EncodableValue("app")}}),
                                [this](const MethodReply& reply) { record(reply); });
            in_call_ = false;
        }
    }

private:
    void record(const MethodReply& reply) {
        if (in_call_) synchronous_ = true;
        switch (reply.kind) {
        case ReplyKind::success:
            ++successes_;
            success_value_ = reply.value;
            break;
        case ReplyKind::error:
            ++errors_;
            error_ = EncodableValue(EncodableList{reply.code, reply.message.value_or("<none>"), reply.details});
            break;
        case ReplyKind::not_implemented: ++not_implemented_; break;
        }
        test_.invoke_method("results", EncodableValue(EncodableMap{
                                           {"success", EncodableValue(successes_)},
                                           {"error", EncodableValue(errors_)},
                                           {"notImplemented", EncodableValue(not_implemented_)},
                                           {"synchronous", EncodableValue(synchronous_)},
                                           {"successValue", success_value_},
                                           {"errorReply", error_},
                                           {"arguments", EncodableValue(arguments_)},
                                       }));
    }

    toolkit::AppHost& host_;
    toolkit::MethodChannel test_;
    toolkit::MethodChannel desktop_;
    EncodableList arguments_;
    int timings_id_ = 0;
    bool in_call_ = false;
    bool synchronous_ = false;
    int successes_ = 0;
    int errors_ = 0;
    int not_implemented_ = 0;
    EncodableValue success_value_;
    EncodableValue error_;
};

}  // namespace

TOOLKIT_APP_ENTRY_POINT(host) {
    auto* root = new TestRoot(*host);
    host->set_root_view(root);
}
