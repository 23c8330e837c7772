#pragma once
// Launch options of the two apps: LanOptions for the session app and
// LaunchOptions for the local preview app, and the choice between them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "toolkit/encodable_value.hpp"

namespace app {

inline constexpr char kUnknownOptionText[] = "알 수 없는 실행 옵션: ";
inline constexpr char kBadBackgroundText[] = "잘못된 백그라운드 실행 옵션입니다.";
inline constexpr char kBadLanOptionsText[] = "진단 실행 옵션이 잘못되었습니다.";
inline constexpr char kBadBackendText[] = "--auto는 gpu 또는 software여야 합니다.";
inline constexpr char kBadPreviewFormatText[] = "미리보기 해상도 또는 FPS가 잘못되었습니다.";
inline constexpr char kBadRunText[] = "실행 길이, 반복 횟수 또는 보고서 경로가 잘못되었습니다.";

// Preview mode: an argument is exactly "--local" or "--fixture", or begins
// with "--auto=".
bool isPreviewMode(const std::vector<std::string>& arguments);

struct LanOptions {
    std::optional<std::string> profileDir;
    std::optional<std::string> bindAddress;
    std::optional<std::int64_t> port;
    std::optional<std::int64_t> discoveryPort;
    std::optional<std::int64_t> lookupPort;
    std::string lanRole = "host";
    std::string host = "127.0.0.1";
    std::int64_t width = 1280;
    std::string report = "lan-session-report.json";

    // Options of the form key "=" value, later ones overriding earlier ones.
    // A bare "--profile-dir=" selects the runner's default folder (clears
    // profileDir). Fails with FormatFailure (the first failing check).
    static LanOptions parse(const std::vector<std::string>& arguments);

    // The runner's "initialize" arguments: each of "profileDir",
    // "bindAddress", "port", "discoveryPort", "lookupPort" only when given;
    // ports as 32-bit integers.
    toolkit::EncodableMap initializeArguments() const;
};

struct LaunchOptions {
    std::optional<std::string> backend;  // set: automatic mode
    std::int64_t seconds = 12;
    std::int64_t width = 1280;
    bool fixture = false;
    std::int64_t fps = 30;
    std::int64_t presentationFps = 60;
    bool interpolate = false;
    std::string report = defaultReport();
    std::int64_t cycles = 1;

    // "local_ui_report.json" in the working folder.
    static std::string defaultReport();
    // The defaults that an app with a start-up error runs with: report is
    // the bare name "local_ui_report.json".
    static LaunchOptions fallback();

    // Arguments without "--local". Fails with FormatFailure.
    static LaunchOptions parse(const std::vector<std::string>& arguments);

    // The report path of automatic run n (from 1).
    std::string reportForCycle(std::int64_t n) const;
};

}  // namespace app
