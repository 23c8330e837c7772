// test-labels: e2e
// The real ombrix of the build with its real app in automatic preview runs on
// a private X server: the cycles end the program by themselves, each cycle's
// report holds the pipeline's success and the app's own frame times, and a
// screenshot taken during the run shows the test picture's colour bars in
// the 16:9 box.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <xcb/xcb.h>

#include <QColor>
#include <QImage>
#include <QRect>
#include <nlohmann/json.hpp>

#include "remote/media/x11_test_server.hpp"
#include "runner/testapp/ombrix_process.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using remote::media::testing::PrivateXServer;
using runner::testing::Ombrix;
using test_support::TempFolder;

// A private X server and folders for one preview program.
struct PreviewRun {
    PrivateXServer server{1400, 1000};
    TempFolder temp;

    PreviewRun() { runner::testing::use_private_session(temp.path(), server.display()); }
    fs::path file(const std::string& name) const { return temp.path() / name; }

    // ombrix in an automatic run of the test picture, reporting to ui.json.
    std::unique_ptr<Ombrix> launch(const std::string& backend, int cycles) const {
        return std::make_unique<Ombrix>(
            OMBRIX_PROGRAM,
            std::vector<std::string>{"--local", "--auto=" + backend, "--fixture", "--seconds=2",
                                     "--cycles=" + std::to_string(cycles), "--report=" + file("ui.json").string()},
            file("ombrix.err"));
    }
};

nlohmann::json readReport(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
}

void expectGoodCycle(const fs::path& path) {
    SCOPED_TRACE(path.string());
    const nlohmann::json report = readReport(path);
    ASSERT_TRUE(report.is_object()) << "no readable report";
    EXPECT_EQ(report.value("success", false), true) << report.dump(2);
    ASSERT_TRUE(report.contains("decoded_frames"));
    EXPECT_GT(report.at("decoded_frames").get<double>(), 0);
    for (const char* key : {"ui_build_p95_ms", "ui_raster_p95_ms"}) {
        ASSERT_TRUE(report.contains(key) && report.at(key).is_number()) << key << " missing: " << report.dump(2);
        EXPECT_GT(report.at(key).get<double>(), 0.0) << key;
    }
}

bool near(QColor colour, int r, int g, int b) {
    const int tolerance = 60;
    return std::abs(colour.red() - r) <= tolerance && std::abs(colour.green() - g) <= tolerance &&
           std::abs(colour.blue() - b) <= tolerance;
}

// The box of the test picture in a screenshot: the five bars black, white,
// red, green and blue, each a fifth of the box, found from the red bar.
std::optional<QRect> colourBarBox(const QImage& shot) {
    QRect red;
    for (int y = 0; y < shot.height(); y += 2) {
        for (int x = 0; x < shot.width(); x += 2) {
            if (near(shot.pixelColor(x, y), 255, 0, 0)) red |= QRect(x, y, 1, 1);
        }
    }
    if (red.width() < 50 || red.height() < 50) return std::nullopt;
    const int bar = red.width();
    // Below the moving block, which crosses the bars at a third of the height.
    const int y = red.top() + red.height() * 8 / 10;
    const auto at = [&](int x) { return shot.pixelColor(std::clamp(x, 0, shot.width() - 1), y); };
    const int middle = red.left() + bar / 2;
    if (!near(at(middle - 2 * bar), 0, 0, 0) || !near(at(middle - bar), 255, 255, 255) ||
        !near(at(middle), 255, 0, 0) || !near(at(middle + bar), 0, 255, 0) || !near(at(middle + 2 * bar), 0, 0, 255)) {
        return std::nullopt;
    }
    return QRect(red.left() - 2 * bar, red.top(), 5 * bar, red.height());
}

// Reads the root window of an X display in this process: a read takes a few
// milliseconds, so it catches a picture that is on the screen for a moment.
class RootGrabber {
public:
    explicit RootGrabber(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
    ~RootGrabber() { xcb_disconnect(c_); }
    RootGrabber(const RootGrabber&) = delete;
    RootGrabber& operator=(const RootGrabber&) = delete;

    // The screen's picture, or a null image when it cannot be read.
    QImage grab() const {
        if (xcb_connection_has_error(c_)) return {};
        const xcb_screen_t* root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> reply(
            xcb_get_image_reply(c_,
                                xcb_get_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, root->root, 0, 0, root->width_in_pixels,
                                              root->height_in_pixels, ~0u),
                                nullptr),
            &std::free);
        const std::size_t bytes = std::size_t{root->width_in_pixels} * root->height_in_pixels * 4;
        if (!reply || reply->depth != 24 || static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
            return {};
        return QImage(xcb_get_image_data(reply.get()), root->width_in_pixels, root->height_in_pixels,
                      QImage::Format_RGB32)
            .copy();
    }

private:
    xcb_connection_t* c_;
};

fs::path artifacts() {
    const fs::path program = fs::read_symlink("/proc/self/exe");
    const fs::path folder = program.parent_path().parent_path() / "test-artifacts" / "local_preview_e2e_test";
    fs::create_directories(folder);
    return folder;
}

TEST(LocalPreviewE2eTest, TwoSoftwareCyclesEndTheProgramWithTheirReports) {
    PreviewRun run;
    const auto ombrix = run.launch("software", 2);
    ASSERT_GT(ombrix->pid(), 0);

    // While the program runs the screen shows the test picture in its box:
    // the screen is read until it does or the program has ended.
    const RootGrabber screen(run.server.display());
    QImage shot;
    std::optional<QRect> box;
    while (!box && !ombrix->ended()) {
        shot = screen.grab();
        if (!shot.isNull()) box = colourBarBox(shot);
        if (!box) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(box.has_value()) << "the program ended without showing the test picture\n" << ombrix->errors();
    if (!shot.isNull()) shot.save(QString::fromStdString((artifacts() / "mid_run.png").string()), "PNG");
    if (box) {
        EXPECT_NEAR(box->width() / static_cast<double>(box->height()), 16.0 / 9.0, 0.05)
            << box->width() << "x" << box->height();
    }

    EXPECT_EQ(ombrix->wait(), 0) << ombrix->errors();
    expectGoodCycle(run.file("ui-cycle-1.json"));
    expectGoodCycle(run.file("ui-cycle-2.json"));
    EXPECT_FALSE(fs::exists(run.file("ui.json")));
}

TEST(LocalPreviewE2eTest, OneSessionPathCycleReportsToTheGivenFile) {
    PreviewRun run;
    const auto ombrix = run.launch("gpu", 1);
    ASSERT_GT(ombrix->pid(), 0);
    EXPECT_EQ(ombrix->wait(), 0) << ombrix->errors();
    expectGoodCycle(run.file("ui.json"));
    EXPECT_EQ(readReport(run.file("ui.json")).value("backend", ""), "gpu");
}

}  // namespace
