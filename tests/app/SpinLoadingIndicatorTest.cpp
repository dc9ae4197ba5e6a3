// The loading indicator, checked on what it draws: the tail curling into a
// circle over one circumference of pull, the arrow head riding the arc's end,
// the ring of rays and its spin, and the spin timer on a manual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "app/ui/SpinLoadingIndicator.h"
#include "platform/core/Clock.h"
#include "platform/graphics/DrawingRecord.h"
#include "platform/threads/RunLoop.h"
#include "platform/threads/Timer.h"
#include "tests/support/TestSupport.h"

using namespace platform;
using namespace tovaran;
using testsupport::runUntil;

namespace {

constexpr float kCircumference = 2.0f * 3.1415927f * 10.0f;
constexpr double kNear = 1e-3;

struct Counting : SpinLoadingIndicatorDelegate {
    int starts = 0;
    int stops = 0;
    void startLoading() override { ++starts; }
    void stopLoading() override { ++stops; }
};

using Kind = DrawingOperation::Kind;

// What one display of the indicator drew: the stroked tail and arc, and
// either the rays or the arrow head.
struct Drawn {
    std::vector<DrawingOperation> ops;
    const DrawingOperation* find(Kind kind, int nth = 0) const {
        for (const auto& op : ops) {
            if (op.kind == kind && nth-- == 0) return &op;
        }
        return nullptr;
    }
    const DrawingOperation* arc() const { return find(Kind::StrokePath, 0); }
    const DrawingOperation* rays() const { return find(Kind::StrokePath, 1); }
    const DrawingOperation* arrow() const { return find(Kind::FillPath); }
};

Drawn display(SpinLoadingIndicator& indicator) {
    indicator.setNeedsDisplay();
    indicator.displayIfNeeded();
    EXPECT_TRUE(indicator.drawing());
    return Drawn{indicator.drawing() ? indicator.drawing()->operations() : std::vector<DrawingOperation>{}};
}

// A path's points in the record's space.
std::vector<Point> devicePoints(const DrawingOperation& op) {
    std::vector<Point> points;
    for (const auto& line : op.path.flatten(0.01)) {
        for (Point p : line.points) points.push_back(op.ctm.apply(p));
    }
    return points;
}

class SpinLoadingIndicatorTest : public ::testing::Test {
protected:
    void SetUp() override {
        RunLoop::markMainThread();
        clock = std::make_shared<ManualClock>(Date{700000000});
        Clock::setCurrent(clock);
        // Away from the superview's origin: the circle is drawn about the
        // middle of the indicator's own bounds.
        indicator = std::make_shared<SpinLoadingIndicator>(Rect{100, 50, 60, 60});
        owner = std::make_shared<Counting>();
        indicator->delegate = owner;
    }
    void TearDown() override {
        indicator.reset();
        Clock::setCurrent(nullptr);
    }

    // Advances the clock by one timer interval and runs the loop until the
    // indicator's state moved.
    bool tick() {
        const float y = indicator->startY();
        const int32_t counter = indicator->counter();
        clock->advance(kSpinLoadingIndicatorInterval);
        return runUntil([&] { return indicator->startY() != y || indicator->counter() != counter; });
    }

    std::shared_ptr<ManualClock> clock;
    std::shared_ptr<SpinLoadingIndicator> indicator;
    std::shared_ptr<Counting> owner;
};

TEST_F(SpinLoadingIndicatorTest, StartsUncurledAboutTheMiddleOfItsBounds) {
    EXPECT_FALSE(indicator->opaque);
    EXPECT_EQ(indicator->center, (Point{30, 30}));
    EXPECT_FLOAT_EQ(indicator->startY(), -kCircumference);
    const Drawn drawn = display(*indicator);
    ASSERT_EQ(drawn.ops.size(), 4u);
    EXPECT_EQ(drawn.ops.front().kind, Kind::SaveGState);
    EXPECT_EQ(drawn.ops.back().kind, Kind::RestoreGState);
    ASSERT_TRUE(drawn.arc());
    EXPECT_DOUBLE_EQ(drawn.arc()->lineWidth, 2);
    EXPECT_EQ(drawn.arc()->strokeColor, Color::grayColor());
    // A straight tail of one circumference down to the top of the circle.
    const Rect box = drawn.arc()->path.pathBoundingBox();
    EXPECT_NEAR(box.minY(), 20 - kCircumference, kNear);
    EXPECT_NEAR(box.maxY(), 20, kNear);
    EXPECT_NEAR(box.midX(), 30, kNear);
    ASSERT_TRUE(drawn.arrow());
    EXPECT_EQ(drawn.arrow()->fillColor, Color::grayColor());
    EXPECT_FALSE(drawn.rays());
}

TEST_F(SpinLoadingIndicatorTest, OneCircumferenceCurlsTheTailAndTheNextStepStartsLoading) {
    struct Case {
        const char* name;
        std::vector<float> steps;
    } cases[] = {
        {"one pull", {kCircumference}},
        {"quarters", {kCircumference / 4, kCircumference / 4, kCircumference / 4, kCircumference / 4}},
        {"past the end", {kCircumference / 2, kCircumference}},
        // 125 timer steps leave a third of a point, which rounds to 0.
        {"timer steps", std::vector<float>(125, kSpinLoadingIndicatorTickDistance)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        indicator = std::make_shared<SpinLoadingIndicator>(Rect{0, 0, 60, 60});
        owner = std::make_shared<Counting>();
        indicator->delegate = owner;
        for (float d : c.steps) indicator->didScroll(d);
        EXPECT_EQ(indicator->endAngle(), 270);
        EXPECT_EQ(indicator->startY(), 0);
        EXPECT_EQ(owner->starts, 0);

        // A full circle, back at the top, and the ring of rays; no arrow.
        const Drawn drawn = display(*indicator);
        ASSERT_TRUE(drawn.arc());
        const Rect box = drawn.arc()->path.pathBoundingBox();
        EXPECT_NEAR(box.minX(), 20, 0.01);
        EXPECT_NEAR(box.maxX(), 40, 0.01);
        EXPECT_NEAR(box.minY(), 20, 0.01);
        EXPECT_NEAR(box.maxY(), 40, 0.01);
        EXPECT_NEAR(drawn.arc()->path.currentPoint().x, 30, kNear);
        EXPECT_NEAR(drawn.arc()->path.currentPoint().y, 20, kNear);
        ASSERT_TRUE(drawn.rays());
        EXPECT_EQ(drawn.rays()->path.flatten().size(), 12u);
        EXPECT_FALSE(drawn.arrow());

        indicator->didScroll(0);
        EXPECT_EQ(owner->starts, 1);
        EXPECT_EQ(indicator->startY(), 1);
        EXPECT_EQ(indicator->counter(), 0);
        indicator->didScroll(0.5f);
        EXPECT_EQ(indicator->counter(), 1);
        EXPECT_EQ(owner->starts, 1);
    }
}

TEST_F(SpinLoadingIndicatorTest, JustShortOfOneCircumferenceStaysUncurled) {
    indicator->didScroll(kCircumference - 0.6f);
    EXPECT_LT(indicator->startY(), 0);
    EXPECT_LT(indicator->endAngle(), 270);
    EXPECT_TRUE(display(*indicator).arrow());
    indicator->didScroll(0);
    EXPECT_EQ(owner->starts, 0);
}

TEST_F(SpinLoadingIndicatorTest, TheArrowHeadRidesTheArcsEndPointingTheWayItGrows) {
    // Fractions of the circumference; a quarter and a half end level with and
    // straight below the centre.
    for (float fraction : {0.0f, 0.1f, 0.25f, 0.4f, 0.5f, 0.6f, 0.75f, 0.9f}) {
        SCOPED_TRACE(fraction);
        indicator->stopLoading();
        indicator->didScroll(kCircumference * fraction);
        const Drawn drawn = display(*indicator);
        ASSERT_TRUE(drawn.arrow());
        const double theta = indicator->endAngle() * M_PI / 180;
        const Point end{30 + 10 * std::cos(theta), 30 + 10 * std::sin(theta)};
        EXPECT_NEAR(drawn.arc()->path.currentPoint().x, end.x, kNear);
        EXPECT_NEAR(drawn.arc()->path.currentPoint().y, end.y, kNear);

        // The triangle's centre sits on the end point; its tip points along
        // the clockwise tangent.
        const auto points = devicePoints(*drawn.arrow());
        ASSERT_GE(points.size(), 3u);
        const Point tip = points[0];
        const Point centre{(points[0].x + points[1].x + points[2].x) / 3, (points[0].y + points[1].y + points[2].y) / 3};
        EXPECT_NEAR(centre.x, end.x, kNear);
        EXPECT_NEAR(centre.y, end.y, kNear);
        const double length = std::hypot(tip.x - centre.x, tip.y - centre.y);
        EXPECT_NEAR(length, 0.57735026 * 5, kNear);
        EXPECT_NEAR((tip.x - centre.x) / length, -std::sin(theta), kNear);
        EXPECT_NEAR((tip.y - centre.y) / length, std::cos(theta), kNear);
    }
}

TEST_F(SpinLoadingIndicatorTest, TheRingTurnsWithTheCounterAndBreathesWithTheSpring) {
    auto rayEnds = [](const Drawn& drawn) {
        std::vector<std::pair<Point, Point>> rays;
        for (const auto& line : drawn.rays()->path.flatten()) {
            rays.emplace_back(drawn.rays()->ctm.apply(line.points.front()), drawn.rays()->ctm.apply(line.points.back()));
        }
        return rays;
    };
    indicator->didScroll(kCircumference);
    indicator->didScroll(0);  // loading starts
    for (int step = 0; step < 3; ++step) indicator->didScroll(0.5f);
    ASSERT_EQ(indicator->counter(), 3);

    // sprintMax 0: the spring touches 0.005 and returns, so every ray runs
    // from 14 to 19 points off the centre; the first is turned by 3 x 5
    // degrees, each next one by 30 more.
    const auto still = rayEnds(display(*indicator));
    ASSERT_EQ(still.size(), 12u);
    EXPECT_EQ(indicator->spring(), 0);
    for (size_t i = 0; i < still.size(); ++i) {
        SCOPED_TRACE(i);
        const double angle = (15 + 30.0 * i) * M_PI / 180;
        const Point dir{std::sin(angle), -std::cos(angle)};
        EXPECT_NEAR(still[i].first.x, 30 + 14 * dir.x, kNear);
        EXPECT_NEAR(still[i].first.y, 30 + 14 * dir.y, kNear);
        EXPECT_NEAR(still[i].second.x, 30 + 19 * dir.x, kNear);
        EXPECT_NEAR(still[i].second.y, 30 + 19 * dir.y, kNear);
    }

    // With room to move, odd and even rays stretch and shrink against each
    // other by twice the spring, which stays within its limit.
    indicator->sprintMax = 0.02f;
    for (int pass = 0; pass < 4; ++pass) {
        const auto rays = rayEnds(display(*indicator));
        ASSERT_EQ(rays.size(), 12u);
        bool moved = false;
        for (size_t i = 0; i < rays.size(); ++i) {
            const double length = std::hypot(rays[i].second.x - rays[i].first.x, rays[i].second.y - rays[i].first.y);
            EXPECT_LE(std::abs(length - 5), 2 * 0.02 + 1e-4);
            moved = moved || std::abs(length - 5) > 1e-4;
        }
        EXPECT_TRUE(moved);
        EXPECT_GE(indicator->spring(), -1e-6f);
        EXPECT_LE(indicator->spring(), 0.02f + 1e-6f);
    }
}

TEST_F(SpinLoadingIndicatorTest, StopLoadingReturnsToTheStartShapeAndTellsTheDelegate) {
    indicator->didScroll(kCircumference);
    indicator->didScroll(0);
    indicator->didScroll(0.5f);
    indicator->stopLoading();
    EXPECT_EQ(owner->stops, 1);
    EXPECT_EQ(indicator->endAngle(), -90);
    EXPECT_FLOAT_EQ(indicator->startY(), -kCircumference);
    const Drawn drawn = display(*indicator);
    EXPECT_TRUE(drawn.arrow());
    EXPECT_FALSE(drawn.rays());
}

TEST_F(SpinLoadingIndicatorTest, TheTimerCurlsAndSpinsAndASecondStartKeepsItRunning) {
    indicator->indicatorStart();
    ASSERT_TRUE(indicator->indicatorTimer);
    EXPECT_TRUE(indicator->isRunning);
    EXPECT_DOUBLE_EQ(indicator->indicatorTimer->timeInterval(), static_cast<double>(1.0f / 33.0f));
    EXPECT_TRUE(indicator->indicatorTimer->repeats());
    ASSERT_TRUE(tick());
    EXPECT_FLOAT_EQ(indicator->startY(), -kCircumference + 0.5f);

    // A second start while running keeps the timer, and it still ticks.
    const auto timer = indicator->indicatorTimer;
    indicator->indicatorStart();
    EXPECT_EQ(indicator->indicatorTimer, timer);
    EXPECT_TRUE(timer->isValid());
    EXPECT_TRUE(indicator->isRunning);
    ASSERT_TRUE(tick());
    EXPECT_FLOAT_EQ(indicator->startY(), -kCircumference + 1.0f);

    // Left to itself it curls the tail, starts loading and spins.
    ASSERT_TRUE(runUntil([&] {
        clock->advance(kSpinLoadingIndicatorInterval);
        return indicator->counter() >= 2;
    }));
    EXPECT_EQ(owner->starts, 1);

    // Stopped: the timer goes and the loop's next fire time passes without a step.
    indicator->indicatorStop();
    EXPECT_FALSE(indicator->isRunning);
    EXPECT_FALSE(indicator->indicatorTimer);
    EXPECT_FALSE(timer->isValid());
    const int32_t counter = indicator->counter();
    bool sentinel = false;
    Timer::scheduledTimer(kSpinLoadingIndicatorInterval, false, [&](Timer&) { sentinel = true; });
    clock->advance(kSpinLoadingIndicatorInterval);
    ASSERT_TRUE(runUntil([&] { return sentinel; }));
    EXPECT_EQ(indicator->counter(), counter);

    // A start after a stop runs a new timer.
    indicator->indicatorStart();
    ASSERT_TRUE(indicator->indicatorTimer);
    EXPECT_NE(indicator->indicatorTimer, timer);
    ASSERT_TRUE(tick());
}

TEST_F(SpinLoadingIndicatorTest, ATickAfterRunningWasClearedStopsItsTimerButStillSteps) {
    indicator->indicatorStart();
    const auto timer = indicator->indicatorTimer;
    indicator->isRunning = false;
    ASSERT_TRUE(tick());
    EXPECT_FLOAT_EQ(indicator->startY(), -kCircumference + 0.5f);
    EXPECT_FALSE(timer->isValid());
}

TEST_F(SpinLoadingIndicatorTest, AnIndicatorThatGoesStopsItsTimer) {
    indicator->indicatorStart();
    const auto timer = indicator->indicatorTimer;
    ASSERT_TRUE(timer->isValid());
    indicator.reset();
    EXPECT_FALSE(timer->isValid());
}

}  // namespace
