// test-labels: x11
// A real ombrix in preview mode, driven by the driver app over
// "remote.local_media", beside a normal instance, on a private X server.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "remote/media/x11_test_server.hpp"
#include "runner/testapp/driver_client.hpp"
#include "runner/testapp/ombrix_process.hpp"
#include "testing/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;
using remote::media::testing::PrivateXServer;
using runner::testing::DriverClient;
using runner::testing::DriverReply;
using runner::testing::eventually;
using runner::testing::Ombrix;
using test_support::TempFolder;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

TEST(OmbrixPreview, AFixturePreviewRunsBesideANormalInstance) {
    PrivateXServer server(1400, 1000);
    TempFolder temp;
    const fs::path program = runner::testing::install_program(temp.path(), OMBRIX_PROGRAM, OMBRIX_DRIVER_APP);
    runner::testing::use_private_session(temp.path(), server.display());

    // A normal instance on the default profile folder.
    DriverClient normal_driver(temp.path() / "normal.sock");
    Ombrix normal(program, {normal_driver.argument()}, temp.path() / "normal.err");
    ASSERT_TRUE(normal_driver.accept()) << normal.errors();

    DriverClient driver(temp.path() / "preview.sock");
    Ombrix preview(program, {"--fixture", driver.argument()}, temp.path() / "preview.err");
    ASSERT_TRUE(driver.accept()) << preview.errors();

    const fs::path report = temp.path() / "preview.json";
    const DriverReply started = driver.call(
        "remote.local_media", "start",
        EncodableMap{{"backend", "gpu"}, {"width", 1280}, {"fps", 30}, {"fixture", true}, {"report", report.string()}});
    ASSERT_EQ(started.kind, "success") << started.message.value_or("");
    driver.request({{"op", "texture"}, {"texture", started.value.get<std::int64_t>()}});

    // Two seconds of frames at 30 a second, shown in the app's view.
    ASSERT_TRUE(eventually([&] {
        const DriverReply status = driver.call("remote.local_media", "status");
        const auto& s = status.value.get<EncodableMap>();
        EXPECT_EQ(s.at("error").get<std::string>(), "");
        return s.at("decoded").get<std::int64_t>() >= 60 || !s.at("running").get<bool>();
    }));
    EXPECT_TRUE(eventually([&] { return driver.request({{"op", "painted"}}).at("serial").get<std::uint64_t>() > 0; }));
    const DriverReply stopped = driver.call("remote.local_media", "stop", EncodableMap{});
    ASSERT_EQ(stopped.kind, "success") << stopped.message.value_or("");

    std::ifstream in(report);
    std::stringstream text;
    text << in.rdbuf();
    const nlohmann::json r = nlohmann::json::parse(text.str());
    EXPECT_EQ(r.at("success"), true) << text.str();
    EXPECT_GE(r.at("decoded_frames").get<int>(), 60);
    EXPECT_GT(r.at("consumed_distinct_textures").get<int>(), 0);

    // "close" answers, then the window's close protocol ends the program.
    EXPECT_EQ(driver.call("remote.local_media", "close").kind, "success");
    EXPECT_EQ(preview.wait(), 0) << preview.errors();

    normal.signal(SIGTERM);
    EXPECT_EQ(normal.wait(), 0) << normal.errors();
}

}  // namespace
