#include "platform/graphics/Path.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/DrawingRecord.h"
#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;

namespace {

using graphicstest::kPi;

// The crop screen's mask: the overlay's rect with an oval hole.
Path rectWithOval() {
    Path p = Path::withRect({0, 0, 100, 100});
    p.addEllipseInRect({25, 25, 50, 50});
    return p;
}

TEST(PathTest, FillRulesDecideTheHoleOfTheMask) {
    const Path mask = rectWithOval();
    struct Case {
        Point p;
        bool evenOdd, nonZero;
    } cases[] = {
        {{50, 50}, false, true},  // inside the oval: a hole only under even-odd
        {{5, 5}, true, true},     // between rect and oval
        {{26, 26}, true, true},   // inside the oval's bounds but outside the oval
        {{150, 50}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(mask.containsPoint(c.p, FillRule::EvenOdd), c.evenOdd) << stringFromPoint(c.p);
        EXPECT_EQ(mask.containsPoint(c.p, FillRule::NonZero), c.nonZero) << stringFromPoint(c.p);
    }
    // An oval wound the other way cancels the rect's winding: a hole under
    // both rules.
    Path reversed = Path::withRect({0, 0, 100, 100});
    reversed.addArc({50, 50}, 25, 0, -2 * kPi, false);
    EXPECT_FALSE(reversed.containsPoint({50, 50}, FillRule::NonZero));
    EXPECT_TRUE(reversed.containsPoint({5, 50}, FillRule::NonZero));
}

TEST(PathTest, ArcsRunClockwiseOnATopLeftScreen) {
    // Clockwise from 0 to pi/2 passes below the centre (y down); the other
    // way round it takes the long way over the top.
    const Path cw = Path::withArc({0, 0}, 10, 0, kPi / 2, true);
    const Path ccw = Path::withArc({0, 0}, 10, 0, kPi / 2, false);
    EXPECT_NEAR(cw.pathBoundingBox().minY(), 0, 1e-6);
    EXPECT_NEAR(cw.pathBoundingBox().maxX(), 10, 1e-6);
    EXPECT_NEAR(ccw.pathBoundingBox().minY(), -10, 1e-3);
    EXPECT_NEAR(ccw.pathBoundingBox().minX(), -10, 1e-3);
    EXPECT_NEAR(ccw.currentPoint().x, 0, 1e-9);
    EXPECT_NEAR(ccw.currentPoint().y, 10, 1e-9);

    // A full turn or more is the whole circle, and a line joins the current
    // point to the arc's start.
    Path p;
    p.moveTo({-20, 0});
    p.addArc({0, 0}, 10, 0, 7, true);
    EXPECT_EQ(p.elements()[1].type, PathElementType::AddLineToPoint);
    EXPECT_NEAR(p.pathBoundingBox().maxY(), 10, 1e-3);
    EXPECT_NEAR(p.pathBoundingBox().minY(), -10, 1e-3);
}

TEST(PathTest, FlatteningStaysWithinTheTolerance) {
    const Path circle = Path::withOvalInRect({-100, -100, 200, 200});
    const auto lines = circle.flatten(0.1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].closed);
    EXPECT_GT(lines[0].points.size(), 40u);
    for (size_t i = 0; i + 1 < lines[0].points.size(); ++i) {
        const Point a = lines[0].points[i], b = lines[0].points[i + 1];
        const Point mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
        // The four-cubic circle itself is within 0.03 % of the radius.
        EXPECT_NEAR(std::hypot(mid.x, mid.y), 100, 0.1 + 0.03) << i;
    }
    // Control points widen the rough box, not the curve's own.
    Path curve;
    curve.moveTo({0, 0});
    curve.addCurve({0, 100}, {100, 100}, {100, 0});
    EXPECT_EQ(curve.boundingBox(), Rect(0, 0, 100, 100));
    EXPECT_NEAR(curve.pathBoundingBox().height(), 75, 1e-3);
}

TEST(PathTest, ShapesAndTransforms) {
    // A rounded rect's radius is held to half the shorter side: a capsule.
    const Path capsule = Path::withRoundedRect({0, 0, 100, 20}, 50);
    EXPECT_FALSE(capsule.containsPoint({0.5, 0.5}));
    EXPECT_TRUE(capsule.containsPoint({10, 10}));
    EXPECT_TRUE(capsule.containsPoint({50, 0.5}));
    EXPECT_EQ(capsule.pathBoundingBox().integral(), Rect(0, 0, 100, 20));

    const Path moved = Path::withRect({0, 0, 10, 10}).transformed(AffineTransform::makeTranslation(5, 5));
    EXPECT_EQ(moved.boundingBox(), Rect(5, 5, 10, 10));
    // After closing, the next segment starts at the subpath's start.
    Path p;
    p.moveTo({1, 1});
    p.lineTo({5, 1});
    p.closeSubpath();
    EXPECT_EQ(p.currentPoint(), (Point{1, 1}));
    EXPECT_TRUE(Path().boundingBox().isNull());
    EXPECT_FALSE(Path().containsPoint({0, 0}));
}

TEST(PathTest, DrawingRecordKeepsOperationsWithTheirStateAndReplaysThem) {
    auto record = DrawingRecord::create({20, 20});
    record->setFillColor(Color::redColor());
    record->fillRect({0, 0, 20, 20});
    record->saveGState();
    record->translateCTM(10, 0);
    record->setFillColor(Color::blueColor());
    record->fillPath(rectWithOval().transformed(AffineTransform::makeScale(0.1, 0.1)), FillRule::EvenOdd);
    record->restoreGState();
    record->setStrokeColor(Color::greenColor());
    record->strokePath(Path::withRect({2, 2, 4, 4}));

    using Kind = DrawingOperation::Kind;
    const auto& ops = record->operations();
    ASSERT_EQ(ops.size(), 5u);
    EXPECT_EQ(ops[0].kind, Kind::FillRect);
    EXPECT_EQ(ops[0].fillColor, Color::redColor());
    EXPECT_EQ(ops[1].kind, Kind::SaveGState);
    EXPECT_EQ(ops[2].kind, Kind::FillPath);
    EXPECT_EQ(ops[2].rule, FillRule::EvenOdd);
    EXPECT_EQ(ops[2].ctm, AffineTransform::makeTranslation(10, 0));
    EXPECT_EQ(ops[2].fillColor, Color::blueColor());
    EXPECT_EQ(ops[3].kind, Kind::RestoreGState);
    EXPECT_EQ(ops[4].kind, Kind::StrokePath);
    EXPECT_TRUE(ops[4].ctm.isIdentity());

    // Replayed into an image context it draws what direct drawing draws.
    auto replayed = BitmapContext::createForImage({20, 20}, false, 2);
    record->replay(*replayed);
    auto direct = BitmapContext::createForImage({20, 20}, false, 2);
    direct->setFillColor(Color::redColor());
    direct->fillRect({0, 0, 20, 20});
    direct->translateCTM(10, 0);
    direct->setFillColor(Color::blueColor());
    direct->fillPath(rectWithOval().transformed(AffineTransform::makeScale(0.1, 0.1)), FillRule::EvenOdd);
    direct->translateCTM(-10, 0);
    direct->setStrokeColor(Color::greenColor());
    direct->strokePath(Path::withRect({2, 2, 4, 4}));
    EXPECT_EQ(replayed->rgba(), direct->rgba());
    EXPECT_EQ(replayed->savedStateCount(), 0u);
    EXPECT_EQ(replayed->pixel(30, 10), (PixelRGBA8{255, 0, 0, 255}));  // the hole shows red
    EXPECT_EQ(replayed->pixel(21, 10), (PixelRGBA8{0, 0, 255, 255}));
}

}  // namespace
