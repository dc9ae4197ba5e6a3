/*
 * Checks the geometry value types against worked numbers: rects, affine transforms and their text
 * forms. Rect results are compared exactly, while points that went through a transform are
 * compared within a small tolerance. Much of it pins down edge behaviour that callers depend on:
 * negative sizes, the difference between a null and an empty rect, the order in which transforms
 * compose, and what inverting a singular transform gives. The tests share no state and can run in
 * any order.
 */
#include "platform/graphics/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "tests/platform/graphics/GraphicsTestSupport.h"

using namespace platform;

namespace {

using graphicstest::kPi;

// The tolerance is needed because the cosine of kPi / 2 comes out near 6e-17 in doubles, not as 0.
void expectNear(Point a, Point b) {
    EXPECT_NEAR(a.x, b.x, 1e-9);
    EXPECT_NEAR(a.y, b.y, 1e-9);
}

TEST(GeometryTest, RectAccessorsWorkOnTheStandardizedRect) {
    // The negative size runs back from (10, 20), so the rect covers x 6 to 10 and y 14 to 20.
    const Rect r(10, 20, -4, -6);
    EXPECT_EQ(r.minX(), 6);
    EXPECT_EQ(r.maxX(), 10);
    EXPECT_EQ(r.minY(), 14);
    EXPECT_EQ(r.maxY(), 20);
    EXPECT_EQ(r.midX(), 8);
    EXPECT_EQ(r.width(), 4);
    EXPECT_EQ(r.height(), 6);
    EXPECT_EQ(r.standardized(), Rect(6, 14, 4, 6));
    EXPECT_TRUE(r.containsPoint({6, 14}));
    EXPECT_FALSE(r.containsPoint({10, 14}));  // half-open
}

TEST(GeometryTest, RectOperations) {
    const Rect a(0, 0, 10, 10);
    // Worked rows: integral rounds edges outwards, so x 0.5 to 2.6 becomes 0 to 3 and y 1.2 to 4.1
    // becomes 1 to 5. Insets run top, left, bottom, right, leaving a width of 10 - 2 - 4 = 4.
    // Insetting by 6 on both sides would leave -2, which gives null.
    struct Case {
        const char* what;
        Rect got, want;
    } cases[] = {
        {"overlap", a.intersection({5, 5, 10, 10}), {5, 5, 5, 5}},
        {"touching edges meet in a zero-width rect", a.intersection({10, 0, 5, 5}), {10, 0, 0, 5}},
        {"disjoint", a.intersection({11, 0, 5, 5}), Rect::null()},
        {"with null", a.intersection(Rect::null()), Rect::null()},
        {"union", a.unionWith({20, -5, 1, 1}), {0, -5, 21, 15}},
        {"union ignores null", a.unionWith(Rect::null()), a},
        {"union of null and negative", Rect::null().unionWith({5, 5, -5, -5}), {0, 0, 5, 5}},
        {"inset", a.insetBy(2, 3), {2, 3, 6, 4}},
        {"inset past the middle", a.insetBy(6, 0), Rect::null()},
        {"outset", a.insetBy(-1, -1), {-1, -1, 12, 12}},
        {"offset", a.offsetBy(3, -2), {3, -2, 10, 10}},
        {"offset null", Rect::null().offsetBy(3, 3), Rect::null()},
        {"integral", Rect(0.5, 1.2, 2.1, 2.9).integral(), {0, 1, 3, 4}},
        {"integral negative", Rect(-0.5, -0.5, 1, 1).integral(), {-1, -1, 2, 2}},
        {"edge insets", insetRect(a, {1, 2, 3, 4}), {2, 1, 4, 6}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

    EXPECT_TRUE(Rect::null().isNull());
    EXPECT_TRUE(Rect::null().isEmpty());
    EXPECT_TRUE(Rect(3, 3, 0, 5).isEmpty());
    EXPECT_FALSE(Rect(3, 3, 0, 5).isNull());
    // Stricter than intersection: the same touching rect gives a zero-width overlap in the table,
    // yet does not count as intersecting.
    EXPECT_FALSE(a.intersects({10, 0, 5, 5}));
    EXPECT_TRUE(a.intersects({9, 9, 5, 5}));
    EXPECT_TRUE(a.containsRect({0, 0, 10, 10}));
    EXPECT_FALSE(a.containsRect({1, 1, 10, 1}));
    EXPECT_TRUE(Rect::infinite().containsPoint({1e300, -1e300}));
}

TEST(GeometryTest, TransformsComposeInThePlatformsOrder) {
    // translatedBy applies the translation first, then the receiver.
    const AffineTransform scaled = AffineTransform::makeScale(2, 3);
    // The origin moves to (1, 1) and is then scaled to (2, 3); the other order would give (1, 1).
    expectNear(scaled.translatedBy(1, 1).apply(Point{0, 0}), {2, 3});
    expectNear(AffineTransform::makeTranslation(1, 1).scaledBy(2, 3).apply(Point{1, 1}), {3, 4});
    // concat(t1, t2) is t1, then t2.
    const AffineTransform t = AffineTransform::concat(AffineTransform::makeRotation(kPi / 2),
                                                      AffineTransform::makeTranslation(10, 0));
    // (1, 0) turns to (0, 1), then moves to (10, 1). Moving first would give (0, 11).
    expectNear(t.apply(Point{1, 0}), {10, 1});
    // Positive angles turn +x towards +y.
    expectNear(AffineTransform::makeRotation(kPi / 2).apply(Point{1, 0}), {0, 1});

    const AffineTransform m = AffineTransform::makeTranslation(5, -7).rotatedBy(0.3).scaledBy(2, 0.5);
    expectNear(m.inverted().apply(m.apply(Point{3, 4})), {3, 4});
    const AffineTransform singular = AffineTransform::makeScale(0, 1);
    EXPECT_FALSE(singular.isInvertible());
    // With no inverse to give, inverted returns the receiver unchanged, so callers that care must
    // ask isInvertible first.
    EXPECT_EQ(singular.inverted(), singular);

    // Sizes ignore the translation; rects become the bounds of their corners.
    const Size s = AffineTransform::makeTranslation(100, 100).scaledBy(2, -1).apply(Size{3, 4});
    EXPECT_EQ(s, (Size{6, -4}));
    // Turned by 45 degrees, the unit square has corners at x = 0, √0.5, 0 and -√0.5, hence the
    // width of √2.
    const Rect r = AffineTransform::makeRotation(kPi / 4).apply(Rect(0, 0, 1, 1));
    EXPECT_NEAR(r.minX(), -std::sqrt(0.5), 1e-9);
    EXPECT_NEAR(r.width(), std::sqrt(2.0), 1e-9);
    EXPECT_TRUE(AffineTransform::identity().apply(Rect::null()).isNull());
}

TEST(GeometryTest, Texts) {
    EXPECT_EQ(stringFromPoint({1.5, -2}), "{1.5, -2}");
    EXPECT_EQ(stringFromRect({0, 0.1, 10, 20}), "{{0, 0.1}, {10, 20}}");
    EXPECT_EQ(stringFromEdgeInsets({1, 2, 3, 4}), "{1, 2, 3, 4}");
    EXPECT_EQ(stringFromAffineTransform(AffineTransform::identity()), "[1, 0, 0, 1, 0, 0]");
}

}  // namespace
