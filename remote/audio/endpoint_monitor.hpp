#pragma once
// Watches the sound server for device changes that concern the selected
// output: the selected sink (or source of that name) appearing or
// disappearing, or, while the default output is used, any device appearing or
// disappearing and the default sink changing. Each such change counts once
// and runs the callback.
//
// Runs on the thread that runs the context's main loop; change_count may be
// read from any thread.

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace remote::audio {

class EndpointMonitor {
public:
    explicit EndpointMonitor(std::function<void()> callback);
    ~EndpointMonitor();
    EndpointMonitor(const EndpointMonitor&) = delete;
    EndpointMonitor& operator=(const EndpointMonitor&) = delete;

    // Validates the id with endpoint_id_from_utf8 (its errors propagate) and
    // makes it the selected one; empty selects the default output.
    void select(std::string_view id);

    std::uint64_t change_count() const noexcept { return changes_.load(std::memory_order_acquire); }

    // Starts watching a ready context: subscribes to sink, source and server
    // events and learns the current devices and default sink. The context must
    // outlive the attachment (detach or attach another before freeing it).
    void attach(pa_context* context);
    void detach() noexcept;

    // The notifications, also reachable for tests.
    void device_changed(std::string_view device_name);
    void default_changed();

private:
    static void on_event(pa_context* context, pa_subscription_event_type_t type, std::uint32_t index, void* self);
    static void on_sink(pa_context*, const pa_sink_info* info, int eol, void* self);
    static void on_source(pa_context*, const pa_source_info* info, int eol, void* self);
    static void on_server(pa_context*, const pa_server_info* info, void* self);
    void learn(int facility, std::uint32_t index, const char* name, bool announce);

    std::function<void()> callback_;
    std::atomic<std::uint64_t> changes_{0};
    std::mutex mutex_;
    std::string selected_;
    pa_context* context_ = nullptr;
    // Known devices by (facility, index): names of removed devices are only
    // known from here. Indices announced as new but not yet looked up wait in
    // pending_ so their arrival counts once their name is known.
    std::map<std::pair<int, std::uint32_t>, std::string> devices_;
    std::map<std::pair<int, std::uint32_t>, bool> pending_;
    std::string default_sink_;
    bool default_known_ = false;
};

}  // namespace remote::audio
