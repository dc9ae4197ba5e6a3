/*
 * Checks the view helpers on small trees built by hand: reading and setting parts of a frame,
 * adding up positions through ancestors, finding views and controllers by climbing or descending,
 * drawing snapshots and growing rectangles. The position tests share ScrolledTree, whose frames
 * and scroll offset are the source of their expected numbers, so a change there changes several
 * tests. Many helpers are also called with a null view, which has to give zero, null or no effect
 * instead of a crash.
 */
#include "FinchSDK/FNSDKViewUtils.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "platform/device/Device.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"
#include "tests/support/AppOnDevice.h"

using namespace finch;
using namespace platform;

namespace {

// GoogleTest builds a new fixture for each test, so each runs with an app and device object of its
// own. The snapshot test uses it to set the screen's scale.
class FNSDKViewUtilsTest : public ::testing::Test {
protected:
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
};

std::shared_ptr<View> makeView(const Rect& frame) { return std::make_shared<View>(frame); }

TEST_F(FNSDKViewUtilsTest, FrameGettersReadTheFramesParts) {
    // Right and bottom are edges in the superview's coordinates: 10 + 30 = 40 and 20 + 40 = 60.
    // The centre is the origin plus half the size, 10 + 15 = 25 and 20 + 20 = 40.
    auto view = makeView({10, 20, 30, 40});
    EXPECT_EQ(fnsdkLeft(view), 10);
    EXPECT_EQ(fnsdkTop(view), 20);
    EXPECT_EQ(fnsdkRight(view), 40);
    EXPECT_EQ(fnsdkBottom(view), 60);
    EXPECT_EQ(fnsdkCenterX(view), 25);
    EXPECT_EQ(fnsdkCenterY(view), 40);
    EXPECT_EQ(fnsdkWidth(view), 30);
    EXPECT_EQ(fnsdkHeight(view), 40);
    EXPECT_EQ(fnsdkOrigin(view), (Point{10, 20}));
    EXPECT_EQ(fnsdkSize(view), (Size{30, 40}));
    // No view: zero.
    EXPECT_EQ(fnsdkRight(nullptr), 0);
    EXPECT_EQ(fnsdkSize(nullptr), Size::zero());
}

// Setting an edge or a centre moves the view and keeps its size: right = 100 gives x = 100 - 30 =
// 70, and centerX = 0 gives x = 0 - 15 = -15. Setting the width or height keeps the origin, so the
// view grows or shrinks at its right or bottom edge.
TEST_F(FNSDKViewUtilsTest, EachFrameSetterKeepsTheRestOfTheFrame) {
    const struct {
        const char* name;
        std::function<void(const std::shared_ptr<View>&)> set;
        Rect frame;
    } cases[] = {
        {"left", [](auto& v) { setFnsdkLeft(v, 5); }, {5, 20, 30, 40}},
        {"top", [](auto& v) { setFnsdkTop(v, 5); }, {10, 5, 30, 40}},
        {"right", [](auto& v) { setFnsdkRight(v, 100); }, {70, 20, 30, 40}},
        {"bottom", [](auto& v) { setFnsdkBottom(v, 100); }, {10, 60, 30, 40}},
        {"centerX", [](auto& v) { setFnsdkCenterX(v, 0); }, {-15, 20, 30, 40}},
        {"centerY", [](auto& v) { setFnsdkCenterY(v, 0); }, {10, -20, 30, 40}},
        {"width", [](auto& v) { setFnsdkWidth(v, 7); }, {10, 20, 7, 40}},
        {"height", [](auto& v) { setFnsdkHeight(v, 7); }, {10, 20, 30, 7}},
        {"origin", [](auto& v) { setFnsdkOrigin(v, {1, 2}); }, {1, 2, 30, 40}},
        {"size", [](auto& v) { setFnsdkSize(v, {3, 4}); }, {10, 20, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new view for each row, so that no setter starts from the frame an earlier one left.
        auto view = makeView({10, 20, 30, 40});
        c.set(view);
        EXPECT_EQ(view->frame(), c.frame);
        c.set(nullptr);  // nothing happens
    }
}

// root (5, 7) ⊃ scroll (10, 20), scrolled by (100, 30) ⊃ child (3, 4).
struct ScrolledTree {
    // The origins from the root down add up to x = 5 + 10 + 3 = 18 and y = 7 + 20 + 4 = 31 before
    // scrolling. The two scroll distances differ, so a mix-up of the axes can't cancel out.
    std::shared_ptr<View> root = makeView({5, 7, 320, 480});
    std::shared_ptr<ScrollView> scroll = std::make_shared<ScrollView>(Rect{10, 20, 200, 200});
    std::shared_ptr<View> child = makeView({3, 4, 50, 60});
    ScrolledTree() {
        root->addSubview(scroll);
        scroll->addSubview(child);
        // The content is larger than the 200 by 200 view, so the offset set next lies within what
        // can be scrolled.
        scroll->contentSize = {1000, 1000};
        scroll->setContentOffset({100, 30});
    }
};

// Two families of helpers are compared: the AppScreen ones ignore scrolling, the ScreenView ones
// subtract the content offset. The screen frame takes its origin from the second, (18 - 100, 31 -
// 30), and its size from the view unchanged.
TEST_F(FNSDKViewUtilsTest, ScreenPositionsSumTheAncestorsAndTakeOffTheScrolling) {
    ScrolledTree tree;
    EXPECT_EQ(fnsdkAppScreenX(tree.child), 18);
    EXPECT_EQ(fnsdkAppScreenY(tree.child), 31);
    // Scrolled by 100 points: 100 less.
    EXPECT_EQ(fnsdkScreenViewX(tree.child), 18 - 100);
    EXPECT_EQ(fnsdkScreenViewY(tree.child), 31 - 30);
    EXPECT_EQ(fnsdkScreenFrame(tree.child), (Rect{-82, 1, 50, 60}));
    // The scroll view's own offset counts too.
    EXPECT_EQ(fnsdkAppScreenX(tree.scroll), 15);
    // The offset is subtracted for the scroll view itself and not just for what it contains, which
    // gives -85; the root has no scroll view in its chain and stays at 5.
    EXPECT_EQ(fnsdkScreenViewX(tree.scroll), 15 - 100);
    EXPECT_EQ(fnsdkScreenViewX(tree.root), 5);
    EXPECT_EQ(fnsdkAppScreenX(nullptr), 0);
    EXPECT_EQ(fnsdkScreenViewY(nullptr), 0);
}

// Origins are added from the first view upwards until the second is reached, whose own origin is
// left out: to the root that is 3 + 10 = 13 and 4 + 20 = 24. Scrolling plays no part. A target
// that is never met on the way up, a descendant included, lets the climb run to the top, so from
// the scroll view it gives 10 + 5 = 15 and 20 + 7 = 27.
TEST_F(FNSDKViewUtilsTest, OffsetFromAViewSumsUpToIt) {
    ScrolledTree tree;
    auto stranger = makeView({1000, 1000, 1, 1});
    const struct {
        const char* name;
        std::shared_ptr<const View> from;
        std::shared_ptr<const View> to;
        Point offset;
    } cases[] = {
        {"to the scroll view", tree.child, tree.scroll, {3, 4}},
        {"to the root", tree.child, tree.root, {13, 24}},
        {"to itself", tree.child, tree.child, {0, 0}},
        {"to no ancestor: the whole chain", tree.child, stranger, {18, 31}},
        {"to nothing: the whole chain", tree.child, nullptr, {18, 31}},
        {"from a descendant's ancestor", tree.scroll, tree.child, {15, 27}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fnsdk_offsetFromView(c.from, c.to), c.offset);
    }
}

TEST_F(FNSDKViewUtilsTest, ConvertingTheFrameStopsAtTheViewGiven) {
    ScrolledTree tree;
    // In the scroll view's content coordinates, then in the root's (where
    // the scrolling counts), then at the root of the tree.
    EXPECT_EQ(fnsdk_convertFrameToWindow(tree.child, tree.scroll), (Rect{3, 4, 50, 60}));
    EXPECT_EQ(fnsdk_convertFrameToWindow(tree.child, tree.root), (Rect{10 + 3 - 100, 20 + 4 - 30, 50, 60}));
    // The same as for the root, since the root's own origin (5, 7) isn't added: 13 - 100 = -87 and
    // 24 - 30 = -6.
    EXPECT_EQ(fnsdk_convertFrameToWindow(tree.child, nullptr), (Rect{-87, -6, 50, 60}));
    // A view without a superview has nothing to be converted through, so its frame comes back as
    // it is.
    EXPECT_EQ(fnsdk_convertFrameToWindow(tree.root, nullptr), (Rect{5, 7, 320, 480}));
}

// Kinds of view to look up.
class MarkedView : public View {
public:
    using View::View;
};
// Derives from MarkedView so that the lookups can show that a subclass counts as a match, but not
// the other way round.
class SpecialMarkedView : public MarkedView {
public:
    using MarkedView::MarkedView;
};

// Both lookups test the view they start from before moving on, and answer null when the search
// runs out.
TEST_F(FNSDKViewUtilsTest, DescendantAndAncestorLookupsGoByClass) {
    // root ⊃ [a ⊃ [a1 (special), a2 (marked)], b (marked)]
    auto root = makeView({0, 0, 100, 100});
    auto a = makeView({});
    auto a1 = std::make_shared<SpecialMarkedView>(Rect{});
    auto a2 = std::make_shared<MarkedView>(Rect{});
    auto b = std::make_shared<MarkedView>(Rect{});
    root->addSubview(a);
    root->addSubview(b);
    a->addSubview(a1);
    a->addSubview(a2);

    // Depth first, subviews in order: a's subtree before b.
    EXPECT_EQ(fnsdk_descendantOrSelfWithClass<MarkedView>(root), a1);
    EXPECT_EQ(fnsdk_descendantOrSelfWithClass<SpecialMarkedView>(root), a1);
    EXPECT_EQ(fnsdk_descendantOrSelfWithClass<MarkedView>(b), b);
    EXPECT_EQ(fnsdk_descendantOrSelfWithClass<ScrollView>(root), nullptr);
    EXPECT_EQ(fnsdk_descendantOrSelfWithClass<View>(a), a);
    EXPECT_EQ(fnsdk_descendantOrSelfWithClass<MarkedView>(nullptr), nullptr);

    // Placed under a1 so that the climb has a plain view to pass before it meets a marked one.
    auto deep = makeView({});
    a1->addSubview(deep);
    EXPECT_EQ(fnsdk_ancestorOrSelfWithClass<MarkedView>(deep), a1);
    EXPECT_EQ(fnsdk_ancestorOrSelfWithClass<MarkedView>(a2), a2);
    // a1 is of the class asked for but is a sibling of a2; the climb looks at a2, a and root only.
    EXPECT_EQ(fnsdk_ancestorOrSelfWithClass<SpecialMarkedView>(a2), nullptr);
    EXPECT_EQ(fnsdk_ancestorOrSelfWithClass<View>(deep), deep);
    EXPECT_EQ(fnsdk_ancestorOrSelfWithClass<MarkedView>(nullptr), nullptr);
}

TEST_F(FNSDKViewUtilsTest, RemovingAllSubviewsLeavesNone) {
    auto root = makeView({});
    // The test keeps its own references, so the views outlive their removal and can still be asked
    // for their superview.
    std::vector<std::shared_ptr<View>> children;
    for (int i = 0; i < 3; ++i) {
        children.push_back(makeView({}));
        root->addSubview(children.back());
    }
    fnsdk_removeAllSubviews(root);
    EXPECT_TRUE(root->subviews().empty());
    for (const auto& child : children) EXPECT_EQ(child->superview(), nullptr);
    fnsdk_removeAllSubviews(nullptr);
}

// The search begins at the superview, never at the view given. That is why the child controller's
// own view answers the outer controller, while a leaf inside it answers the child.
TEST_F(FNSDKViewUtilsTest, TheViewControllerIsFoundFromTheSuperviewUp) {
    auto controller = std::make_shared<ViewController>();
    auto inner = makeView({});
    auto innermost = makeView({});
    controller->view()->addSubview(inner);
    inner->addSubview(innermost);
    EXPECT_EQ(fnsdk_viewController(inner), controller);
    EXPECT_EQ(fnsdk_viewController(innermost), controller);
    // The controller's own view starts the climb above itself.
    EXPECT_EQ(fnsdk_viewController(controller->view()), nullptr);
    // A nested controller's view is found first.
    auto child = std::make_shared<ViewController>();
    controller->addChildViewController(child);
    inner->addSubview(child->view());
    auto leaf = makeView({});
    child->view()->addSubview(leaf);
    EXPECT_EQ(fnsdk_viewController(leaf), child);
    EXPECT_EQ(fnsdk_viewController(child->view()), controller);
    EXPECT_EQ(fnsdk_viewController(makeView({})), nullptr);
    EXPECT_EQ(fnsdk_viewController(nullptr), nullptr);
}

TEST_F(FNSDKViewUtilsTest, SnapshotsRenderTheLayerAtTheScreensScaleOrAtHalf) {
    // Set before the first snapshot, because the full-size image takes its scale from the screen:
    // 10 by 6 points become 20 by 12 pixels.
    app.device()->updateFacts([](DeviceFacts& facts) { facts.screenScale = 2; });
    auto view = makeView({0, 0, 10, 6});
    view->setBackgroundColor(Color::redColor());
    // Covers the right half, from x = 5 to 10, so that one pixel on each side shows whether
    // subviews are drawn and in the right place. Pixel 17 lies at 8.5 points, inside the blue.
    auto right = makeView({5, 0, 5, 6});
    right->setBackgroundColor(Color::blueColor());
    view->addSubview(right);

    auto full = fnsdk_imageFromView(view);
    ASSERT_TRUE(full);
    EXPECT_EQ(full->scale(), 2);
    EXPECT_EQ(full->pixelWidth(), 20);
    EXPECT_EQ(full->pixelHeight(), 12);
    EXPECT_EQ(full->pixel(2, 6), (PixelRGBA8{255, 0, 0, 255}));
    EXPECT_EQ(full->pixel(17, 6), (PixelRGBA8{0, 0, 255, 255}));

    auto low = fnsdk_imageFromViewWithLowResolution(view);
    ASSERT_TRUE(low);
    // The scale is 0.5 itself, not half of the screen's 2, so 10 by 6 points shrink to 5 by 3
    // pixels.
    EXPECT_EQ(low->scale(), 0.5);
    EXPECT_EQ(low->pixelWidth(), 5);
    EXPECT_EQ(low->pixelHeight(), 3);

    // The rect's part only: the blue half.
    auto part = fnsdk_imageFromViewInRect(view, {5, 0, 5, 6});
    ASSERT_TRUE(part);
    EXPECT_EQ(part->pixelWidth(), 10);
    // Pixels near two opposite corners of the 10 by 12 image are checked. If the rectangle's
    // origin were ignored, the first would show the red half.
    EXPECT_EQ(part->pixel(1, 1), (PixelRGBA8{0, 0, 255, 255}));
    EXPECT_EQ(part->pixel(9, 11), (PixelRGBA8{0, 0, 255, 255}));
    // Four points at half scale make two pixels, and the rectangle ends before the blue half
    // begins at x = 5.
    auto lowPart = fnsdk_imageFromViewWithLowResolutionInRect(view, {0, 0, 4, 6});
    ASSERT_TRUE(lowPart);
    EXPECT_EQ(lowPart->pixelWidth(), 2);
    EXPECT_EQ(lowPart->pixel(0, 0), (PixelRGBA8{255, 0, 0, 255}));

    // A view without area gives no image.
    for (const Rect frame : {Rect{0, 0, 0, 6}, Rect{0, 0, 10, 0}}) {
        // One zero side is enough for there to be no image, so each side is tried alone.
        auto flat = makeView(frame);
        EXPECT_FALSE(fnsdk_imageFromView(flat));
        EXPECT_FALSE(fnsdk_imageFromViewWithLowResolution(flat));
    }
    EXPECT_FALSE(fnsdk_imageFromView(nullptr));
}

// The offset is applied to both sides of an axis: the origin moves back by 5 and the length grows
// by 10, so x = 10 and width 30 become 5 and 40. A negative offset shrinks the frame the same way,
// to 15 and 20. The view is empty, which shows that the result comes from the rectangle passed in.
TEST_F(FNSDKViewUtilsTest, ExpandedFramesGrowOnTheSidesAsked) {
    auto view = makeView({});
    const Rect frame{10, 20, 30, 40};
    EXPECT_EQ(fnsdk_expandedFrameWithOffset(view, frame, 5), (Rect{5, 15, 40, 50}));
    EXPECT_EQ(fnsdk_expandedFrameWithVerticalOffset(view, frame, 5), (Rect{10, 15, 30, 50}));
    EXPECT_EQ(fnsdk_expandedFrameWithHorizontalOffset(view, frame, 5), (Rect{5, 20, 40, 40}));
    EXPECT_EQ(fnsdk_expandedFrameWithOffset(view, frame, -5), (Rect{15, 25, 20, 30}));
    // An empty frame gives the zero rect, whatever the offset.
    for (const Rect empty : {Rect{10, 20, 0, 40}, Rect{10, 20, 30, 0}, Rect::null()}) {
        // A zero width or height alone makes the rectangle empty, and the answer then drops its
        // origin (10, 20) as well.
        SCOPED_TRACE(empty);
        EXPECT_EQ(fnsdk_expandedFrameWithOffset(view, empty, 5), Rect::zero());
        EXPECT_EQ(fnsdk_expandedFrameWithVerticalOffset(view, empty, 5), Rect::zero());
        EXPECT_EQ(fnsdk_expandedFrameWithHorizontalOffset(view, empty, 5), Rect::zero());
    }
}

TEST_F(FNSDKViewUtilsTest, NoViewIsForAnimation) {
    // Plain, scrolling and null views all get null. The casts in the list below give its entries
    // one common type, which the braced list needs in order to compile.
    ScrolledTree tree;
    for (const std::shared_ptr<const View>& view :
         {std::shared_ptr<const View>(tree.root), std::shared_ptr<const View>(tree.scroll),
          std::shared_ptr<const View>(tree.child), std::shared_ptr<const View>()})
        EXPECT_EQ(fnsdk_viewForAnimation(view), nullptr);
}

}  // namespace
