#include "app/session/lan_options.hpp"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "app/core/failure.hpp"
#include "app/core/text.hpp"
#include "toolkit/channel_contract.hpp"

namespace app {
namespace {

bool inPortRange(const std::optional<std::int64_t>& port) { return !port || (*port >= 1 && *port <= 65535); }

template <class T>
bool oneOf(const T& value, std::initializer_list<T> allowed) {
    return std::find(allowed.begin(), allowed.end(), value) != allowed.end();
}

}  // namespace

bool isPreviewMode(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument == "--local" || argument == "--fixture" || argument.starts_with("--auto=");
    });
}

LanOptions LanOptions::parse(const std::vector<std::string>& arguments) {
    LanOptions options;
    for (const std::string& argument : arguments) {
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos) throw FormatFailure(kUnknownOptionText + argument);
        const std::string_view key = std::string_view(argument).substr(0, equals);
        const std::string value = argument.substr(equals + 1);
        if (key == "--background") {
            if (value != "true" && value != "false") throw FormatFailure(kBadBackgroundText);
        } else if (key == "--profile-dir") {
            // The runner takes a bare "--profile-dir=" as its default folder.
            if (value.empty()) {
                options.profileDir.reset();
            } else {
                options.profileDir = value;
            }
        } else if (key == "--bind") {
            options.bindAddress = value;
        } else if (key == "--port") {
            options.port = parseInteger(value);
        } else if (key == "--discovery-port") {
            options.discoveryPort = parseInteger(value);
        } else if (key == "--lookup-port") {
            options.lookupPort = parseInteger(value);
        } else if (key == "--lan-role") {
            options.lanRole = value;
        } else if (key == "--host") {
            options.host = value;
        } else if (key == "--width") {
            options.width = parseInteger(value);
        } else if (key == "--report") {
            options.report = value;
        } else {
            throw FormatFailure(kUnknownOptionText + argument);
        }
    }
    const bool valid = inPortRange(options.port) && inPortRange(options.discoveryPort) &&
                       inPortRange(options.lookupPort) && (!options.profileDir || !options.profileDir->empty()) &&
                       (!options.bindAddress || !options.bindAddress->empty()) && !options.host.empty() &&
                       !options.report.empty() && (options.lanRole == "host" || options.lanRole == "viewer") &&
                       (options.width == 1280 || options.width == 1920);
    if (!valid) throw FormatFailure(kBadLanOptionsText);
    return options;
}

toolkit::EncodableMap LanOptions::initializeArguments() const {
    toolkit::EncodableMap arguments;
    if (profileDir) arguments.emplace(contract::lan::key::kProfileDir, *profileDir);
    if (bindAddress) arguments.emplace(contract::lan::key::kBindAddress, *bindAddress);
    // Ports were checked to lie in 1..65535: they go out as 32-bit values.
    if (port) arguments.emplace(contract::lan::key::kPort, static_cast<int>(*port));
    if (discoveryPort) arguments.emplace(contract::lan::key::kDiscoveryPort, static_cast<int>(*discoveryPort));
    if (lookupPort) arguments.emplace(contract::lan::key::kLookupPort, static_cast<int>(*lookupPort));
    return arguments;
}

std::string LaunchOptions::defaultReport() {
    std::error_code error;
    std::filesystem::path folder = std::filesystem::current_path(error);
    if (error) return "local_ui_report.json";
    return folder.string() + "/local_ui_report.json";
}

LaunchOptions LaunchOptions::fallback() {
    LaunchOptions options;
    options.report = "local_ui_report.json";
    return options;
}

LaunchOptions LaunchOptions::parse(const std::vector<std::string>& arguments) {
    LaunchOptions options;
    for (const std::string& argument : arguments) {
        if (argument == "--interpolate") {
            options.interpolate = true;
            continue;
        }
        if (argument == "--fixture") {
            options.fixture = true;
            continue;
        }
        const std::size_t equals = argument.find('=');
        if (equals == std::string::npos) throw FormatFailure(kUnknownOptionText + argument);
        const std::string key = argument.substr(0, equals);
        const std::string value = argument.substr(equals + 1);
        if (key == "--auto") {
            options.backend = value;
        } else if (key == "--seconds") {
            options.seconds = parseInteger(value);
        } else if (key == "--width") {
            options.width = parseInteger(value);
        } else if (key == "--fps") {
            options.fps = parseInteger(value);
        } else if (key == "--presentation-fps") {
            options.presentationFps = parseInteger(value);
        } else if (key == "--report") {
            options.report = value;
        } else if (key == "--cycles") {
            options.cycles = parseInteger(value);
        } else {
            throw FormatFailure(kUnknownOptionText + key);
        }
    }
    if (options.backend && *options.backend != "gpu" && *options.backend != "software") {
        throw FormatFailure(kBadBackendText);
    }
    if (!oneOf<std::int64_t>(options.width, {1280, 1920, 2560}) || !oneOf<std::int64_t>(options.fps, {30, 60})) {
        throw FormatFailure(kBadPreviewFormatText);
    }
    if (!oneOf<std::int64_t>(options.presentationFps, {30, 60, 90, 120, 144}) || options.seconds < 1 ||
        options.seconds > 3600 || options.cycles < 1 || options.cycles > 20 || options.report.empty()) {
        throw FormatFailure(kBadRunText);
    }
    return options;
}

std::string LaunchOptions::reportForCycle(std::int64_t n) const {
    if (cycles == 1) return report;
    const std::string suffix = "-cycle-" + std::to_string(n);
    const std::size_t dot = report.rfind('.');
    const std::size_t slash = report.find_last_of("/\\");
    if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return report + suffix + ".json";
    return report.substr(0, dot) + suffix + report.substr(dot);
}

}  // namespace app
