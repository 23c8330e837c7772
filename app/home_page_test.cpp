// test-labels: unit
// The home screen on the app run in-process against a FakeRunner.
#include "app/home_page.hpp"

#include <gtest/gtest.h>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/device_tile.hpp"
#include "app/testing/app_harness.hpp"

namespace app {
namespace {

using testing::AppHarness;

TEST(HomePageTest, Smoke) {
    AppHarness app;
    app.status()["localCode"] = "123456789";
    app.status()["listening"] = true;
    app.start();
    app.poll(2);
    ASSERT_NE(app.home(), nullptr);
    EXPECT_EQ(app.find<QLabel>("localCode")->text().toStdString(), "123 456 789");
    app.screenshot("home_page_test", "smoke");
}

}  // namespace
}  // namespace app
