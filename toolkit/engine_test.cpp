// test-labels: unit
#include "toolkit/engine.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QWidget>

#include "toolkit/method_channel.hpp"
#include "toolkit/qt_test_support.hpp"
#include "testing/temp_folder.hpp"

namespace toolkit {
namespace {

namespace fs = std::filesystem;

// A temporary program folder whose data folder holds the given app library.
class DataFolder {
public:
    explicit DataFolder(const char* library) {
        fs::create_directory(root_ / "data");
        if (library != nullptr) fs::copy_file(library, root_ / "data" / "app.so");
    }
    fs::path data() const { return root_ / "data"; }

private:
    test_support::TempFolder temp_{"toolkit-engine"};
    std::filesystem::path root_ = temp_.path();
};

class EngineTest : public ::testing::Test {
protected:
    QApplication& app_ = testing::application();
};

TEST_F(EngineTest, AppCallsTheRunnerAndGetsEachAnswerOnceAndNeverSynchronously) {
    DataFolder folder(TOOLKIT_TEST_APP);
    const std::vector<std::string> arguments = {"--profile-dir=/tmp/x", "--background=true"};
    Engine engine(Project{folder.data(), arguments});

    PluginRegistrar& registrar = engine.plugin_registrar("LanMediaBridge");
    EXPECT_EQ(&registrar, &engine.plugin_registrar("LanMediaBridge"));
    MethodChannel test(registrar.messenger(), "toolkit.test");
    std::vector<std::string> calls;
    std::optional<EncodableMap> results;
    int result_reports = 0;
    std::optional<bool> visibility_seen;
    std::optional<std::int64_t> app_first_frame;
    std::optional<EncodableList> timings;
    test.set_method_call_handler([&](const MethodCall& call, MethodResult result) {
        calls.push_back(call.method);
        if (call.method == "succeed") {
            EXPECT_EQ(call.arguments.get<EncodableMap>().at("from").get<std::string>(), "app");
            result.success(EncodableValue(EncodableMap{{"phase", EncodableValue("idle")}}));
        } else if (call.method == "fail") {
            result.error("lan_media", std::string("Missing LAN argument: code"), EncodableValue(5));
        } else if (call.method == "missing") {
            result.not_implemented();
        } else if (call.method == "results") {
            results = call.arguments.get<EncodableMap>();
            ++result_reports;
            result.success();
        } else if (call.method == "visibilitySeen") {
            visibility_seen = call.arguments.get<bool>();
            result.success();
        } else if (call.method == "firstFrame") {
            app_first_frame = call.arguments.get<std::int64_t>();
            result.success();
        } else if (call.method == "timings") {
            timings = call.arguments.get<EncodableList>();
            result.success();
        }
    });

    std::optional<std::int64_t> runner_first_frame;
    engine.add_next_frame_callback([&](std::int64_t stamp) { runner_first_frame = stamp; });

    engine.run();
    EXPECT_TRUE(calls.empty()) << "a call was delivered inside the entry point";
    EXPECT_THROW(engine.run(), std::logic_error);

    ASSERT_TRUE(testing::run_until([&] {
        return results && results->at("success").get<std::int32_t>() + results->at("error").get<std::int32_t>() +
                                  results->at("notImplemented").get<std::int32_t>() ==
                              3;
    }));
    testing::drain_events();
    EXPECT_EQ(result_reports, 3);
    EXPECT_EQ(results->at("success"), EncodableValue(1));
    EXPECT_EQ(results->at("error"), EncodableValue(1));
    EXPECT_EQ(results->at("notImplemented"), EncodableValue(1));
    EXPECT_EQ(results->at("synchronous"), EncodableValue(false));
    EXPECT_EQ(results->at("successValue"), EncodableValue(EncodableMap{{"phase", EncodableValue("idle")}}));
    EXPECT_EQ(results->at("errorReply"),
              EncodableValue(EncodableList{"lan_media", "Missing LAN argument: code", EncodableValue(5)}));
    EXPECT_EQ(results->at("arguments"), EncodableValue(EncodableList{arguments[0], arguments[1]}));

    // Runner to app: "visibility" on "zerav.desktop".
    MethodChannel desktop(registrar.messenger(), "zerav.desktop");
    std::optional<MethodReply> visibility_reply;
    desktop.invoke_method("visibility", EncodableValue(false),
                          [&](const MethodReply& reply) { visibility_reply = reply; });
    ASSERT_TRUE(testing::run_until([&] { return visibility_reply && visibility_seen; }));
    EXPECT_EQ(visibility_reply->kind, ReplyKind::success);
    EXPECT_EQ(visibility_seen, std::optional<bool>(false));

    // The window is still hidden: a forced redraw draws off screen and runs
    // the next-frame callbacks of both sides once.
    ASSERT_FALSE(engine.view()->isVisible());
    engine.force_redraw();
    ASSERT_TRUE(testing::run_until([&] { return runner_first_frame && app_first_frame; }));
    EXPECT_EQ(*runner_first_frame, *app_first_frame);
    EXPECT_LE(*runner_first_frame, frame_clock_us());

    // The app got the off-screen frame's timings.
    ASSERT_TRUE(testing::run_until([&] { return timings.has_value(); }));
    // A shown window paints for real through its top-level update.
    int real_frames = 0;
    int timings_id = engine.add_frame_timings_callback(
        [&](std::span<const FrameTiming> frames) { real_frames += static_cast<int>(frames.size()); });
    engine.view()->resize(200, 100);
    engine.view()->show();
    ASSERT_TRUE(testing::run_until([&] { return real_frames > 0; }));
    engine.remove_frame_timings_callback(timings_id);
    ASSERT_FALSE(timings->empty());
    for (const auto& entry : *timings) {
        const auto& frame = entry.get<EncodableList>();
        ASSERT_EQ(frame.size(), 4u);
        EXPECT_LE(frame[0].get<std::int64_t>(), frame[1].get<std::int64_t>());
        EXPECT_LE(frame[1].get<std::int64_t>(), frame[2].get<std::int64_t>());
        EXPECT_LE(frame[2].get<std::int64_t>(), frame[3].get<std::int64_t>());
        EXPECT_GE(frame[0].get<std::int64_t>(), *app_first_frame);
    }
}

TEST_F(EngineTest, RefusesAMissingLibraryAndOneWithoutEntryPoint) {
    DataFolder empty(nullptr);
    Engine missing(Project{empty.data(), {}});
    try {
        missing.run();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("Cannot load app library"), std::string::npos) << error.what();
    }

    DataFolder no_entry(TOOLKIT_TEST_APP_WITHOUT_ENTRY);
    Engine without(Project{no_entry.data(), {}});
    try {
        without.run();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_NE(std::string(error.what()).find("has no entry point toolkit_app_main"), std::string::npos)
            << error.what();
    }
}

TEST(EngineProject, DataFolderBesideTheProgram) {
    Project project = Project::beside_program({"--local"});
    fs::path program = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(project.data_folder, program.parent_path() / "data");
    EXPECT_EQ(project.app_library(), program.parent_path() / "data" / "app.so");
    EXPECT_EQ(project.arguments, std::vector<std::string>{"--local"});
}

}  // namespace
}  // namespace toolkit
