#include "remote/audio/pulse_context.hpp"

#include <stdexcept>

#include "remote/audio/device_error.hpp"

namespace remote::audio {

PulseMainloop::PulseMainloop() : loop_(pa_mainloop_new()) {
    if (loop_ == nullptr) {
        throw std::runtime_error("Audio main loop failed");
    }
    pa_mainloop_set_poll_func(loop_, &PulseMainloop::poll_once, this);
}

void PulseMainloop::wakeup() noexcept {
    woken_.store(true, std::memory_order_release);
    pa_mainloop_wakeup(loop_);
}

int PulseMainloop::poll_once(pollfd* fds, unsigned long count, int timeout_ms, void* self) {
    auto* loop = static_cast<PulseMainloop*>(self);
    if (loop->woken_.exchange(false, std::memory_order_acq_rel)) {
        timeout_ms = 0;
    }
    return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

PulseMainloop::~PulseMainloop() { pa_mainloop_free(loop_); }

void PulseMainloop::pump(int timeout_us) noexcept {
    if (pa_mainloop_prepare(loop_, timeout_us) < 0) {
        return;
    }
    if (pa_mainloop_poll(loop_) < 0) {
        return;
    }
    (void)pa_mainloop_dispatch(loop_);
}

PulseContext::PulseContext(PulseMainloop& loop, std::string_view step) : loop_(loop) {
    pa_proplist* properties = pa_proplist_new();
    pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "ombrix");
    context_ = pa_context_new_with_proplist(loop.api(), "ombrix", properties);
    pa_proplist_free(properties);
    if (context_ == nullptr) {
        throw DeviceError(step, PA_ERR_INTERNAL);
    }
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        const int code = error();
        pa_context_unref(context_);
        throw DeviceError(step, code);
    }
    try {
        run_until([this] { return ready(); }, step);
    } catch (...) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        throw;
    }
}

PulseContext::~PulseContext() {
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
}

int PulseContext::error() const noexcept {
    const int code = pa_context_errno(context_);
    return code == 0 ? PA_ERR_UNKNOWN : code;
}

void PulseContext::run_until(const std::function<bool()>& done, std::string_view step) {
    const auto deadline = std::chrono::steady_clock::now() + kPulseCallLimit;
    for (;;) {
        if (done()) {
            return;
        }
        const pa_context_state_t state = pa_context_get_state(context_);
        if (!PA_CONTEXT_IS_GOOD(state)) {
            throw DeviceError(step, error());
        }
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) {
            throw DeviceError(step, PA_ERR_TIMEOUT);
        }
        loop_.pump(static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(left).count()) + 1);
    }
}

void PulseContext::complete(pa_operation* operation, std::string_view step) {
    if (operation == nullptr) {
        throw DeviceError(step, error());
    }
    try {
        run_until([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, step);
    } catch (...) {
        pa_operation_cancel(operation);
        pa_operation_unref(operation);
        throw;
    }
    const bool done = pa_operation_get_state(operation) == PA_OPERATION_DONE;
    pa_operation_unref(operation);
    if (!done) {
        throw DeviceError(step, error());
    }
}

namespace {

struct SinkQuery {
    std::optional<SinkDescription> sink;
    int error = 0;
};

void on_sink_info(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* query = static_cast<SinkQuery*>(userdata);
    if (eol < 0) {
        query->error = pa_context_errno(context);
        return;
    }
    if (info != nullptr && !query->sink) {
        query->sink = SinkDescription{info->name != nullptr ? info->name : "",
                                      info->description != nullptr ? info->description : "",
                                      info->monitor_source_name != nullptr ? info->monitor_source_name : ""};
    }
}

struct SourceQuery {
    bool found = false;
    int error = 0;
};

void on_source_info(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
    auto* query = static_cast<SourceQuery*>(userdata);
    if (eol < 0) {
        query->error = pa_context_errno(context);
        return;
    }
    if (info != nullptr) {
        query->found = true;
    }
}

void on_server_info(pa_context*, const pa_server_info* info, void* userdata) {
    auto* name = static_cast<std::string*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr) {
        *name = info->default_sink_name;
    }
}

}  // namespace

std::optional<SinkDescription> find_sink(PulseContext& context, const std::string& name, std::string_view step) {
    SinkQuery query;
    context.complete(pa_context_get_sink_info_by_name(context.get(), name.c_str(), on_sink_info, &query), step);
    if (query.error != 0 && query.error != PA_ERR_NOENTITY) {
        throw DeviceError(step, query.error);
    }
    return query.sink;
}

bool source_exists(PulseContext& context, const std::string& name, std::string_view step) {
    SourceQuery query;
    context.complete(pa_context_get_source_info_by_name(context.get(), name.c_str(), on_source_info, &query), step);
    if (query.error != 0 && query.error != PA_ERR_NOENTITY) {
        throw DeviceError(step, query.error);
    }
    return query.found;
}

std::string default_sink_name(PulseContext& context, std::string_view step) {
    std::string name;
    context.complete(pa_context_get_server_info(context.get(), on_server_info, &name), step);
    return name;
}

}  // namespace remote::audio
