#include "remote/audio/endpoint_monitor.hpp"

#include "remote/audio/audio_endpoint.hpp"

namespace remote::audio {

namespace {

constexpr int kSinkFacility = PA_SUBSCRIPTION_EVENT_SINK;
constexpr int kSourceFacility = PA_SUBSCRIPTION_EVENT_SOURCE;

void drop(pa_operation* operation) {
    if (operation != nullptr) {
        pa_operation_unref(operation);
    }
}

}  // namespace

EndpointMonitor::EndpointMonitor(std::function<void()> callback) : callback_(std::move(callback)) {}

EndpointMonitor::~EndpointMonitor() { detach(); }

void EndpointMonitor::select(std::string_view id) {
    (void)endpoint_id_from_utf8(id);
    const std::lock_guard lock(mutex_);
    selected_.assign(id);
}

void EndpointMonitor::attach(pa_context* context) {
    detach();
    context_ = context;
    devices_.clear();
    pending_.clear();
    default_known_ = false;
    pa_context_set_subscribe_callback(context, &EndpointMonitor::on_event, this);
    drop(pa_context_subscribe(
        context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr));
    drop(pa_context_get_sink_info_list(context, &EndpointMonitor::on_sink, this));
    drop(pa_context_get_source_info_list(context, &EndpointMonitor::on_source, this));
    drop(pa_context_get_server_info(context, &EndpointMonitor::on_server, this));
}

void EndpointMonitor::detach() noexcept {
    if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        context_ = nullptr;
    }
}

void EndpointMonitor::device_changed(std::string_view device_name) {
    {
        const std::lock_guard lock(mutex_);
        if (!selected_.empty() && (device_name.empty() || device_name != selected_)) {
            return;
        }
        changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (callback_) {
        callback_();
    }
}

void EndpointMonitor::default_changed() {
    {
        const std::lock_guard lock(mutex_);
        if (!selected_.empty()) {
            return;
        }
        changes_.fetch_add(1, std::memory_order_acq_rel);
    }
    if (callback_) {
        callback_();
    }
}

void EndpointMonitor::learn(int facility, std::uint32_t index, const char* name, bool announce) {
    const auto key = std::make_pair(facility, index);
    devices_[key] = name != nullptr ? name : "";
    const auto waiting = pending_.find(key);
    if (waiting != pending_.end()) {
        pending_.erase(waiting);
        announce = true;
    }
    if (announce) {
        device_changed(devices_[key]);
    }
}

void EndpointMonitor::on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index,
                               void* self) {
    auto* monitor = static_cast<EndpointMonitor*>(self);
    if (context != monitor->context_) {
        return;
    }
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const int kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
        // The server reports many changes this way; only a new default sink counts.
        drop(pa_context_get_server_info(context, &EndpointMonitor::on_server, self));
        return;
    }
    if (facility != kSinkFacility && facility != kSourceFacility) {
        return;
    }
    const auto key = std::make_pair(facility, index);
    if (kind == PA_SUBSCRIPTION_EVENT_NEW) {
        // Counted once its name is known.
        monitor->pending_[key] = true;
        if (facility == kSinkFacility) {
            drop(pa_context_get_sink_info_by_index(context, index, &EndpointMonitor::on_sink, self));
        } else {
            drop(pa_context_get_source_info_by_index(context, index, &EndpointMonitor::on_source, self));
        }
    } else if (kind == PA_SUBSCRIPTION_EVENT_REMOVE) {
        monitor->pending_.erase(key);
        std::string name;
        const auto known = monitor->devices_.find(key);
        if (known != monitor->devices_.end()) {
            name = std::move(known->second);
            monitor->devices_.erase(known);
        }
        monitor->device_changed(name);
    }
    // Change events (volume, running state, ports) are property changes: not counted.
}

void EndpointMonitor::on_sink(pa_context* context, const pa_sink_info* info, int eol, void* self) {
    auto* monitor = static_cast<EndpointMonitor*>(self);
    if (context != monitor->context_ || eol != 0 || info == nullptr) {
        return;
    }
    monitor->learn(kSinkFacility, info->index, info->name, false);
}

void EndpointMonitor::on_source(pa_context* context, const pa_source_info* info, int eol, void* self) {
    auto* monitor = static_cast<EndpointMonitor*>(self);
    if (context != monitor->context_ || eol != 0 || info == nullptr) {
        return;
    }
    monitor->learn(kSourceFacility, info->index, info->name, false);
}

void EndpointMonitor::on_server(pa_context* context, const pa_server_info* info, void* self) {
    auto* monitor = static_cast<EndpointMonitor*>(self);
    if (context != monitor->context_ || info == nullptr) {
        return;
    }
    const std::string name = info->default_sink_name != nullptr ? info->default_sink_name : "";
    const bool changed = monitor->default_known_ && name != monitor->default_sink_;
    monitor->default_sink_ = name;
    monitor->default_known_ = true;
    if (changed) {
        monitor->default_changed();
    }
}

}  // namespace remote::audio
