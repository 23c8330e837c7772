// Time of the error report's redaction over 140,000-character adversarial
// texts: p50 and p95 of each over repeated runs, against the 50 ms bound.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/server/diagnostic_report.hpp"

namespace {

std::string repeat(const std::string& piece, std::size_t length) {
    std::string text;
    while (text.size() < length) text += piece;
    text.resize(length);
    return text;
}

}  // namespace

int main() {
    constexpr std::size_t kLength = 140000;
    constexpr int kRuns = 40;
    const std::vector<std::pair<const char*, std::string>> texts = {
        {"long URL", "https://" + repeat("a", kLength - 8)},
        {"a.a.a...@", repeat("a.", kLength - 1) + "@"},
        {"1.1.1...", repeat("1.", kLength)},
        {"/ / / ...", repeat("/ ", kLength)},
        {"token=x; ...", repeat("token=x;", kLength)},
        {"identifier run", repeat("A", kLength)},
        {"e-mail words", repeat("user.name+tag@example.com ", kLength)},
    };
    bool within = true;
    std::printf("%-16s %10s %10s\n", "text", "p50 ms", "p95 ms");
    for (const auto& [name, text] : texts) {
        std::vector<double> times;
        for (int run = 0; run < kRuns; ++run) {
            const auto start = std::chrono::steady_clock::now();
            const std::string result = app::diagnosticMessage(text);
            const auto end = std::chrono::steady_clock::now();
            if (result.empty()) std::printf("(empty result)\n");
            times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
        }
        std::sort(times.begin(), times.end());
        const double p50 = times[times.size() / 2];
        const double p95 = times[(times.size() * 95) / 100];
        within = within && p95 < 50.0;
        std::printf("%-16s %10.2f %10.2f\n", name, p50, p95);
    }
    std::printf("p95 under 50 ms for every text: %s\n", within ? "yes" : "no");
    return within ? 0 : 1;
}
