// test-labels: unit
// The remote viewport on the FakeRunner with a real 1280x720 texture: the
// size cap without upscaling, the "viewport" rectangle in physical pixels of
// the engine view, reports on resize, visibility, the placeholder, smooth
// and nearest scaling, the remote cursor and trackpad pans. Also run as
// remote_viewport_scaled_test with QT_SCALE_FACTOR=1.5.
#include "app/viewer/remote_viewport.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPointingDevice>

#include "app/viewer/remote_cursor.hpp"
#include "app/testing/viewer_fixture.hpp"
#include "app/viewer/viewer_page.hpp"
#include "toolkit/engine.hpp"
#include "toolkit/texture_view.hpp"

namespace app {
namespace {

using testing::FakeRunner;
using testing::ViewerSession;
using toolkit::EncodableMap;

struct ViewportSession : ViewerSession {
    explicit ViewportSession(const Json& settings = Json{{"autoInput", false}, {"allowUpscaling", false}})
        : ViewerSession(settings) {}

    RemoteViewport* viewport() { return viewer()->viewport(); }
    RemoteVideoBox* box() { return viewport()->box(); }
    double ratio() { return viewport()->devicePixelRatioF(); }
    EncodableMap lastReport() {
        const auto sent = argumentsOf("viewport");
        return sent.empty() ? EncodableMap{} : sent.back();
    }
    // The box in physical pixels of the engine view, as the runner wants it.
    QRectF expectedRect() {
        const QPointF topLeft = box()->mapTo(runner().engine()->view(), QPointF(0, 0));
        const double r = ratio();
        return QRectF(topLeft.x() * r, topLeft.y() * r, box()->width() * r, box()->height() * r);
    }
    void save(const std::string& name) { screenshot("remote_viewport_test", name + scaleSuffix()); }
    std::string scaleSuffix() { return ratio() == 1.0 ? "" : "_scaled"; }
};

double number(const EncodableMap& map, const char* key) {
    const auto* value = map.find_value(key);
    EXPECT_NE(value, nullptr) << key;
    EXPECT_TRUE(value != nullptr && value->is<double>()) << key << " is not a double";
    return value != nullptr && value->is<double>() ? value->get<double>() : NAN;
}

TEST(RemoteViewportTest, WithoutUpscalingTheVideoIsNeverDrawnLargerThanItsPixels) {
    ViewportSession app;
    app.activate();
    const double r = app.ratio();
    // 1280x720 physical at most: 853.33x480 logical at 1.5.
    EXPECT_LE(app.box()->width(), 1280.0 / r + 1e-9);
    EXPECT_LE(app.box()->height(), 720.0 / r + 1e-9);
    EXPECT_GE(app.box()->width(), 1280.0 / r - 1.0);
    EXPECT_GE(app.box()->height(), 720.0 / r - 1.0);
    // The video's own blocks where they belong.
    const QImage shown = app.box()->grab().toImage();
    const auto at = [&](double fx, double fy) {
        return QColor(shown.pixel(static_cast<int>(fx * shown.width()), static_cast<int>(fy * shown.height())));
    };
    EXPECT_EQ(at(0.25, 0.25), QColor(255, 0, 0));
    EXPECT_EQ(at(0.75, 0.25), QColor(0, 255, 0));
    EXPECT_EQ(at(0.25, 0.75), QColor(0, 0, 255));
    EXPECT_EQ(at(0.75, 0.75), QColor(255, 255, 255));
    app.save("video");
}

TEST(RemoteViewportTest, ReportsTheBoxInPhysicalPixelsOfTheEngineViewAndResizesInTwoSteps) {
    ViewportSession app;
    app.activate();
    EncodableMap report = app.lastReport();
    const QRectF expected = app.expectedRect();
    EXPECT_DOUBLE_EQ(number(report, "left"), expected.left());
    EXPECT_DOUBLE_EQ(number(report, "top"), expected.top());
    EXPECT_DOUBLE_EQ(number(report, "width"), expected.width());
    EXPECT_DOUBLE_EQ(number(report, "height"), expected.height());
    EXPECT_TRUE(boolOr(report, "visible", false));
    ASSERT_GT(expected.top(), 0.0);  // below the toolbar

    // A resize: at once the old rectangle, not visible; after a frame the
    // new one.
    const std::size_t before = app.argumentsOf("viewport").size();
    app.runner().window()->resize(1000, 700);
    app.runner().engine()->view()->setGeometry(0, 0, 1000, 700);
    app.frames();
    const std::vector<EncodableMap> sent = app.argumentsOf("viewport");
    ASSERT_GE(sent.size(), before + 2);
    EXPECT_DOUBLE_EQ(number(sent[before], "left"), expected.left());
    EXPECT_DOUBLE_EQ(number(sent[before], "top"), expected.top());
    EXPECT_DOUBLE_EQ(number(sent[before], "width"), expected.width());
    EXPECT_FALSE(boolOr(sent[before], "visible", true));
    report = sent.back();
    const QRectF moved = app.expectedRect();
    EXPECT_NE(moved, expected);
    EXPECT_DOUBLE_EQ(number(report, "left"), moved.left());
    EXPECT_DOUBLE_EQ(number(report, "top"), moved.top());
    EXPECT_DOUBLE_EQ(number(report, "width"), moved.width());
    EXPECT_TRUE(boolOr(report, "visible", false));
}

TEST(RemoteViewportTest, ABoxReachingPastTheAreaIsNotVisible) {
    ViewportSession app;
    app.activate();
    ASSERT_TRUE(boolOr(app.lastReport(), "visible", false));
    // The view pushed down in its area: the box's bottom reaches past it.
    QWidget* area = app.find<QWidget>("viewerArea");
    area->layout()->removeWidget(app.viewport());
    app.viewport()->setGeometry(0, area->height() / 2, area->width(), area->height() - 1);
    app.frames();
    EXPECT_FALSE(boolOr(app.lastReport(), "visible", true));
    EXPECT_DOUBLE_EQ(number(app.lastReport(), "top"), app.expectedRect().top());
}

TEST(RemoteViewportTest, NoTextureGivesAnEmptyInvisibleRectangleAndThePlaceholder) {
    ViewportSession app;
    app.status()["role"] = "viewer";
    app.status()["phase"] = "connecting";
    app.poll();
    app.frames();
    ASSERT_NE(app.viewer()->viewport(), nullptr);
    const EncodableMap report = app.lastReport();
    EXPECT_EQ(number(report, "left"), 0.0);
    EXPECT_EQ(number(report, "top"), 0.0);
    EXPECT_EQ(number(report, "width"), 0.0);
    EXPECT_EQ(number(report, "height"), 0.0);
    EXPECT_FALSE(boolOr(report, "visible", true));
    auto* placeholder = app.find<QLabel>("viewportPlaceholder");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_TRUE(placeholder->isVisible());
    EXPECT_EQ(placeholder->text(), QStringLiteral("승인된 연결의 화면만 여기에 표시됩니다."));
    app.save("placeholder");
}

TEST(RemoteViewportTest, AnUpscaledCheckerKeepsHardEdgesOnlyWithoutSmoothing) {
    // 1-pixel checker of 640x360, upscaled to fill the box.
    QImage checker(640, 360, QImage::Format_RGBA8888);
    for (int y = 0; y < checker.height(); ++y) {
        for (int x = 0; x < checker.width(); ++x) checker.setPixelColor(x, y, (x + y) % 2 ? Qt::white : Qt::black);
    }
    for (const bool smooth : {false, true}) {
        SCOPED_TRACE(smooth ? "smooth" : "nearest");
        ViewportSession app(Json{{"autoInput", false}, {"allowUpscaling", true}, {"smoothScaling", smooth}});
        app.activate(1, true, checker);
        ASSERT_GE(app.box()->width() * app.ratio(), 2 * 640 - 1);
        EXPECT_EQ(app.viewport()->video()->smooth(), smooth);
        const QImage shown = app.box()->grab().toImage();
        bool grey = false;
        for (int y = shown.height() / 4; y < shown.height() / 4 + 40 && !grey; ++y) {
            for (int x = shown.width() / 4; x < shown.width() / 4 + 40 && !grey; ++x) {
                const int value = qGray(shown.pixel(x, y));
                grey = value > 8 && value < 247;
            }
        }
        EXPECT_EQ(grey, smooth);
    }
}

TEST(RemoteViewportTest, CursorFollowsTheReadsAndShowsItsError) {
    ViewportSession app(Json{{"autoInput", false}, {"allowUpscaling", false}, {"showPerformance", true}});
    app.status()["cursorAvailable"] = true;
    app.status()["displayFps"] = 59.5;
    app.status()["receiveDisplayMs"] = 4.25;
    app.status()["videoFps"] = 60;
    app.activate();
    ASSERT_NE(app.viewport()->badge(), nullptr);
    EXPECT_EQ(app.viewport()->badge()->text(), QStringLiteral("60 FPS · 목표 60 FPS  ·  수신 처리 4.3 ms"));
    RemoteCursor* cursor = app.viewport()->cursor();
    ASSERT_NE(cursor, nullptr);
    struct Case {
        const char* name;
        FakeRunner::Reply reply;
        bool arrow;
        bool error;
    };
    const Case cases[] = {
        {"corner", FakeRunner::Reply::ok(EncodableMap{{"visible", true}, {"x", 65535}, {"y", 65535}}), true, false},
        {"hidden", FakeRunner::Reply::ok(EncodableMap{{"visible", false}, {"x", 100}, {"y", 100}}), false, false},
        {"error", FakeRunner::Reply::fail("lan_media", "no cursor"), false, true},
        {"middle", FakeRunner::Reply::ok(EncodableMap{{"visible", true}, {"x", 32768}, {"y", 0}}), true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        app.runner().script("remote.lan_media", "cursor", c.reply);
        app.clock().advance(kCursorPollPeriod);
        app.settle();
        app.clock().advance(kCursorPollPeriod);
        app.settle();
        EXPECT_EQ(cursor->arrow()->isVisible(), c.arrow);
        auto* label = cursor->findChild<QLabel*>("remoteCursorError");
        EXPECT_EQ(label->isVisible(), c.error);
        if (c.error) {
            EXPECT_EQ(label->text(), QStringLiteral("커서 표시 오류"));
        }
        if (std::string(c.name) == "corner") {
            // Its corner one logical pixel inside the bottom-right.
            EXPECT_EQ(cursor->arrow()->pos(), QPoint(app.box()->width() - 1, app.box()->height() - 1));
        }
        if (std::string(c.name) == "middle") {
            EXPECT_EQ(cursor->arrow()->pos(), QPoint(qRound(32768.0 / 65535 * (app.box()->width() - 1)), 0));
            app.save("video_cursor_badge");
        }
    }
    // A held read: no second one however many ticks pass.
    app.runner().script("remote.lan_media", "cursor", FakeRunner::Reply::hold());
    app.runner().clearLog();
    for (int i = 0; i < 30; ++i) {
        app.clock().advance(kCursorPollPeriod);
        app.settle();
    }
    EXPECT_EQ(app.runner().callsOf("cursor").size(), 1u);
    EXPECT_TRUE(cursor->readInFlight());
}

TEST(RemoteViewportTest, PanGesturesScrollOnlyWhileArmedAndNotForAZeroDelta) {
    ViewportSession app;
    app.activate();
    const auto pan = [&](QPointF delta) {
        QNativeGestureEvent event(Qt::PanNativeGesture, QPointingDevice::primaryPointingDevice(), 2, QPointF(10, 10),
                                  QPointF(10, 10), QPointF(10, 10), 0, delta);
        QApplication::sendEvent(app.box(), &event);
        app.settle();
    };
    // Not armed: nothing.
    pan(QPointF(3.5, -2.25));
    EXPECT_TRUE(app.argumentsOf("trackpadScroll").empty());
    app.status()["inputArmed"] = true;
    app.poll();
    pan(QPointF(0, 0));
    EXPECT_TRUE(app.argumentsOf("trackpadScroll").empty());
    pan(QPointF(3.5, -2.25));
    const auto sent = app.argumentsOf("trackpadScroll");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(number(sent[0], "dx"), 3.5);
    EXPECT_EQ(number(sent[0], "dy"), -2.25);
    EXPECT_EQ(integerOr(sent[0], "generation", 0), 1);
}

TEST(RemoteViewportTest, ATapArmsInputButADragDoesNot) {
    ViewportSession app;
    app.activate();
    ASSERT_TRUE(app.armedGenerations().empty());  // "autoInput" off
    const auto press = [&](QEvent::Type type, QPointF at) {
        QMouseEvent event(type, at, app.box()->mapToGlobal(at), Qt::LeftButton,
                          type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(app.box(), &event);
    };
    // A drag beyond the platform's drag distance is no tap.
    press(QEvent::MouseButtonPress, QPointF(20, 20));
    press(QEvent::MouseMove, QPointF(20 + QApplication::startDragDistance() + 5, 20));
    press(QEvent::MouseButtonRelease, QPointF(20 + QApplication::startDragDistance() + 5, 20));
    app.settle();
    EXPECT_TRUE(app.armedGenerations().empty());
    press(QEvent::MouseButtonPress, QPointF(20, 20));
    press(QEvent::MouseButtonRelease, QPointF(21, 20));
    app.settle();
    EXPECT_EQ(app.armedGenerations(), std::vector<std::int64_t>{1});
}

TEST(RemoteViewportTest, BadgeTextRoundsHalvesUp) {
    struct Case {
        PerformanceValues values;
        const char* text;
    };
    const Case cases[] = {
        {{118.0, 4.2, 60.0, 120.0, true}, "원본 60 FPS · 보간 포함 118 FPS · 목표 120 FPS  ·  수신 처리 4.2 ms"},
        {{2.5, 4.25, std::nullopt, 60.0, false}, "3 FPS · 목표 60 FPS  ·  수신 처리 4.3 ms"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
         "원본 — FPS · 보간 포함 측정 중  ·  수신 처리 —"},
        {{59.49, 0.05, std::nullopt, std::nullopt, false}, "59 FPS  ·  수신 처리 0.1 ms"},
    };
    for (const Case& c : cases) EXPECT_EQ(performanceBadgeText(c.values), QString::fromUtf8(c.text));
}

}  // namespace
}  // namespace app
