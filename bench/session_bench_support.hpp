#pragma once
// What the session benches share: probe processes on a display of their own
// with their output in a log, their CPU time, and the JSON lines of the log.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "remote/media/x11_test_server.hpp"

namespace remote::bench {

using Clock = std::chrono::steady_clock;

// Starts `args` with DISPLAY set to `display`, its output and errors to `log`;
// -1 when it cannot be started.
inline pid_t spawn(const std::vector<std::string>& args, const std::string& display, const std::string& log) {
    return media::testing::start_on_display(display, args, log, true);
}

// utime + stime of a process in seconds.
inline double cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // fields 3..13
    double utime = 0, stime = 0;
    fields >> utime >> stime;
    return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Each JSON line of a probe's log with this phase.
inline std::vector<nlohmann::json> log_lines(const std::string& log, std::string_view phase) {
    std::ifstream in(log);
    std::vector<nlohmann::json> out;
    const std::string tag = "\"phase\":\"" + std::string(phase) + "\"";
    for (std::string line; std::getline(in, line);) {
        if (line.find(tag) == std::string::npos) continue;
        try {
            out.push_back(nlohmann::json::parse(line));
        } catch (const std::exception&) {}
    }
    return out;
}

inline double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Waits up to `limit` for a line of this phase in the log.
inline bool wait_for_line(const std::string& log, std::string_view phase, std::chrono::seconds limit) {
    const auto give_up = Clock::now() + limit;
    while (log_lines(log, phase).empty()) {
        if (Clock::now() >= give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace remote::bench
