// test-labels: unit
// The test-only driver app in an engine of this process, its client on a
// thread of its own: values keep their kinds both ways, the runner's calls
// are reported, and a texture is shown and painted.
#include <gtest/gtest.h>

#include <QWidget>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "runner/testapp/driver_client.hpp"
#include "testing/temp_folder.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"

namespace {

namespace fs = std::filesystem;
using runner::testing::DriverClient;
using test_support::TempFolder;
using toolkit::EncodableList;
using toolkit::EncodableMap;
using toolkit::EncodableValue;

TEST(DriverAppTest, CallsValuesEventsAndTextures) {
    toolkit::testing::application();
    TempFolder temp;
    fs::create_directory(temp.path() / "data");
    fs::copy_file(OMBRIX_DRIVER_APP, temp.path() / "data" / "app.so");
    DriverClient client(temp.path() / "driver.sock");
    // The texture outlives the engine, whose raster thread may read it until
    // the engine is gone.
    static const std::uint8_t pixels[16] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
    toolkit::PixelBuffer frame{pixels, 2, 2, nullptr, nullptr};
    toolkit::PixelBufferTexture texture{[&](std::size_t, std::size_t) { return &frame; }};
    toolkit::Engine engine(toolkit::Project{temp.path() / "data", {client.argument()}});

    // The runner's side: an echo channel, and the texture with one 2 x 2 frame.
    toolkit::MethodChannel echo(engine.messenger(), "test.echo");
    echo.set_method_call_handler(
        [](const toolkit::MethodCall& call, toolkit::MethodResult result) { result.success(call.arguments); });
    const std::int64_t texture_id = engine.texture_registrar().register_texture(&texture);

    // The client works on its own thread while this one runs the event loop.
    std::atomic<bool> accepted = false;
    std::thread accept([&] { accepted = client.accept(); });
    engine.run();
    accept.join();
    ASSERT_TRUE(accepted);
    engine.view()->resize(100, 100);
    engine.view()->show();

    const EncodableValue values(EncodableMap{
        {"i32", EncodableValue(std::int32_t{7})},
        {"i64", EncodableValue(static_cast<long long>(7))},
        {"big", EncodableValue(static_cast<long long>(1) << 40)},
        {"f64", EncodableValue(7.0)},
        {"text", EncodableValue("일곱")},
        {"bytes", EncodableValue(EncodableValue::Bytes{0, 7, 255})},
        {"list", EncodableValue(EncodableList{EncodableValue(), EncodableValue(true)})},
    });
    std::atomic<bool> done = false;
    std::atomic<bool> listening = false;
    runner::testing::DriverReply echoed;
    runner::testing::DriverReply missing;
    std::optional<nlohmann::json> reported;
    std::uint64_t serial = 0;
    std::thread worker([&] {
        echoed = client.call("test.echo", "anything", values);
        missing = client.call("test.none", "anything");
        client.request({{"op", "listen"}, {"channel", "test.runner"}});
        listening = true;
        reported = client.wait_event("call", "announce");
        client.request({{"op", "texture"}, {"texture", texture_id}});
        for (int i = 0; i < 2000 && serial == 0; ++i) {
            serial = client.request({{"op", "painted"}}).at("serial").get<std::uint64_t>();
            if (serial == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        done = true;
    });
    // The runner calls the app once the app listens.
    toolkit::MethodChannel runner_side(engine.messenger(), "test.runner");
    bool announced = false;
    const bool finished = toolkit::testing::run_until([&] {
        if (listening && !announced) {
            runner_side.invoke_method("announce", EncodableValue(std::int32_t{5}));
            announced = true;
        }
        engine.texture_registrar().mark_texture_frame_available(texture_id);
        return done.load();
    });
    worker.join();
    ASSERT_TRUE(finished);
    EXPECT_EQ(echoed.kind, "success");
    EXPECT_EQ(echoed.value, values);
    EXPECT_EQ(missing.kind, "notImplemented");
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->at("channel"), "test.runner");
    EXPECT_EQ(reported->at("args"), nlohmann::json({{"i32", 5}}));
    EXPECT_GT(serial, 0u);
}

}  // namespace
