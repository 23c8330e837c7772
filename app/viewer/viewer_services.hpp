#pragma once
// What the viewer screen and its views use besides the session controller:
// the app's side of the channels (for the calls that bypass the controller),
// the app's clock and the engine's host (texture registrar, the engine view
// that geometry is measured in, and frame callbacks). Without a host there
// is no video and "after the next frame" means the next turn of the loop.

#include <functional>

#include "app/core/clock.hpp"
#include "toolkit/binary_messenger.hpp"

class QWidget;

namespace toolkit {
class AppHost;
}

namespace app {

struct ViewerServices {
    toolkit::BinaryMessenger* messenger = nullptr;
    Clock* clock = nullptr;
    toolkit::AppHost* host = nullptr;
};

// Runs `check` once after the next frame that painted, and asks for that
// frame by updating `widget`. Nothing runs when `widget` is gone by then.
void afterNextFrame(const ViewerServices& services, QWidget* widget, std::function<void()> check);

}  // namespace app
