#pragma once
// A viewer session on the FakeRunner for the viewer screen's tests: an
// active viewer with control granted for generation 1, a real 1280x720
// texture of colour blocks published on the engine's registrar, and helpers
// for the calls the screen made.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPainter>
#include <QThread>

#include "app/stores/device_library.hpp"
#include "app/testing/app_harness.hpp"
#include "toolkit/channel_contract.hpp"
#include "toolkit/texture_registrar.hpp"

namespace app::testing {

// 1280x720: four blocks (red, green, blue, white) in the four quarters.
inline QImage colourBlocks(int width = 1280, int height = 720) {
    QImage image(width, height, QImage::Format_RGBA8888);
    QPainter painter(&image);
    painter.fillRect(0, 0, width / 2, height / 2, QColor(255, 0, 0));
    painter.fillRect(width / 2, 0, width - width / 2, height / 2, QColor(0, 255, 0));
    painter.fillRect(0, height / 2, width / 2, height - height / 2, QColor(0, 0, 255));
    painter.fillRect(width / 2, height / 2, width - width / 2, height - height / 2, QColor(255, 255, 255));
    return image;
}

class ViewerSession : public AppHarness {
public:
    // `settings` overrides keys of the default app settings, written to the
    // profile's device library before the app starts.
    explicit ViewerSession(const Json& settings = Json::object(), const Json& devices = Json::object()) {
        DeviceLibraryContent content;
        for (const auto& [key, value] : settings.items()) content.settings[key] = value;
        content.devices = devices;
        std::ofstream(profile() / std::string(kDeviceLibraryFileName)) << serializeDeviceLibrary(content);
        status()[contract::lan::key::kLocalCode] = "123456789";
        start();
        poll();
    }

    // Publishes the texture (once) and makes the session an active viewer.
    void activate(std::int64_t generation = 1, bool granted = true, const QImage& image = colourBlocks()) {
        if (texture_ < 0) {
            texture_ = runner().publishTexture(image);
            waitForFrame();
        }
        status()[contract::lan::key::kRole] = "viewer";
        status()[contract::lan::key::kPhase] = "active";
        status()[contract::lan::key::kPeerCode] = "987654321";
        status()[contract::lan::key::kRequestId] = "request-1";
        status()[contract::lan::key::kControlGeneration] = generation;
        status()[contract::lan::key::kControlGranted] = granted;
        status()[contract::lan::key::kTextureId] = texture_;
        status()[contract::lan::key::kVideoWidth] = image.width();
        status()[contract::lan::key::kVideoHeight] = image.height();
        poll();
        frames();
    }

    // Lets a few frames pass (post-frame checks run after each).
    void frames(int count = 4) {
        for (int i = 0; i < count; ++i) {
            runner().window()->update();
            for (QWidget* widget : runner().window()->findChildren<QWidget*>()) {
                if (widget->isVisible()) widget->update();
            }
            settle();
        }
    }

    void waitForFrame() {
        for (int i = 0; i < 2000; ++i) {
            auto frames = runner().engine()->texture_registrar().frames(texture_);
            if (frames && frames->serial() > 0) return;
            toolkit::testing::drain_events();
            QThread::msleep(1);
        }
        throw std::runtime_error("the texture's frame never arrived");
    }

    std::int64_t texture() const { return texture_; }

    // Arguments of the calls of `method` as maps.
    std::vector<toolkit::EncodableMap> argumentsOf(std::string_view method) {
        std::vector<toolkit::EncodableMap> found;
        for (const auto& call : runner().callsOf(method)) {
            const auto* map = call.arguments.get_if<toolkit::EncodableMap>();
            found.push_back(map != nullptr ? *map : toolkit::EncodableMap{});
        }
        return found;
    }
    // "armInput" calls with "enabled" true, by generation.
    std::vector<std::int64_t> armedGenerations() {
        std::vector<std::int64_t> found;
        for (const auto& arguments : argumentsOf(contract::lan::method::kArmInput)) {
            if (boolOr(arguments, contract::lan::key::kEnabled, false))
                found.push_back(integerOr(arguments, contract::lan::key::kGeneration, -1));
        }
        return found;
    }
    std::size_t disarms() {
        std::size_t count = 0;
        for (const auto& arguments : argumentsOf(contract::lan::method::kArmInput))
            count += boolOr(arguments, contract::lan::key::kEnabled, true) ? 0 : 1;
        return count;
    }

private:
    std::int64_t texture_ = -1;
};

}  // namespace app::testing
