#pragma once
// Test support for the windows that must ignore our own injected input: a
// HostInput whose backend injects nothing, so that only its armed state
// (which makes XTEST input ours) matters, and xdotool runs on a display.

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "remote/input/host_input.hpp"
#include "remote/media/x11_test_server.hpp"

namespace runner::testing {

class NoInjectionBackend : public remote::input::InputBackend {
public:
    remote::input::SendOutcome send(std::span<const remote::input::InjectedEvent> events, bool) override {
        return {events.size(), 0};
    }
    std::uint32_t input_desktop_error() override { return 0; }
    bool local_key_down(std::uint32_t) override { return false; }
};

// An injector that is armed: while it lives, XTEST input of this process's
// display is taken for ours.
inline std::unique_ptr<remote::input::HostInput> armed_injector() {
    auto input = std::make_unique<remote::input::HostInput>(std::make_unique<NoInjectionBackend>());
    input->grant_control();
    return input;
}

// xdotool with the given arguments on a display; its exit status.
inline int xdotool(const std::string& display, std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return remote::media::testing::run_on_display(display, std::move(args));
}

}  // namespace runner::testing
