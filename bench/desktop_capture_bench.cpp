// Time per 1080p desktop capture: a private Xvfb, a window repainted before
// each frame, and DesktopDuplicator::acquire timed from the repaint to the
// owned BGRA frame. Runs once over MIT-SHM and once on a server without it
// (GetImage) and prints percentiles and the ratio of the two.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "remote/media/desktop_duplicator.hpp"
#include "remote/media/x11_test_server.hpp"

namespace {

using namespace remote::media;

struct Result {
    double p50, p90, p99;
};

Result run(const char* label, std::vector<std::string> server_args, int frames) {
    testing::PrivateXServer server(1920, 1080, std::move(server_args));
    X11Connection x(server.display());
    const xcb_window_t window = testing::paint_window(x.get(), x.screen(), 0, 0, 1920, 1080, 0x102030);
    DisplayOutput output = find_display_output(u"", server.display());
    GpuDevice device(display_device_options(output));
    DesktopDuplicator duplicator(device, output);
    duplicator.acquire(10);  // the first picture comes without a change
    std::vector<double> ms;
    for (int i = 0; i < frames; ++i) {
        testing::fill_window(x.get(), window, 1920, 1080, (i & 1) ? 0x405060 : 0x708090);
        const auto start = std::chrono::steady_clock::now();
        auto frame = duplicator.acquire(1000);
        const auto stop = std::chrono::steady_clock::now();
        if (!frame) {
            std::fprintf(stderr, "%s: frame %d missing\n", label, i);
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(stop - start).count());
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    const Result r{at(0.5), at(0.9), at(0.99)};
    std::printf("%-26s shm=%d frames=%zu p50=%.3f ms p90=%.3f ms p99=%.3f ms\n", label, duplicator.shared_memory(),
                ms.size(), r.p50, r.p90, r.p99);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int frames = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
    const Result shm = run("1080p capture (MIT-SHM)", {}, frames);
    const Result plain = run("1080p capture (GetImage)", {"-extension", "MIT-SHM"}, frames);
    std::printf("GetImage / MIT-SHM p50 ratio: %.2f\n", shm.p50 > 0 ? plain.p50 / shm.p50 : 0.0);
    return 0;
}
