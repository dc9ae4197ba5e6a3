/*
 * Exercises the view layer without a real screen: the view tree and its hooks, autoresizing,
 * geometry, hit testing, layout, drawing, animations, windows and taps. Most tests build a small
 * tree, change it and compare the result with numbers worked out by hand. Changes to the model,
 * such as frames or subview order, are checked at once, while layout, drawing and animation
 * callbacks are awaited with `runUntil`, which turns the run loop until a condition holds. The
 * shared application and the list of animations outlive a single test, so the fixture drains and
 * resets them after each one.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/device/Application.h"
#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/DrawingRecord.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

using testsupport::runUntil;

class ViewTest : public ::testing::Test {
protected:
    // The drain comes before the reset, so callbacks still pending meet the application their test
    // used. The window test relies on the reset: it expects an empty window list at its start.
    void TearDown() override {
        // Let pending completions and passes run before the next test.
        runUntil([] { return View::animationsInFlight() == 0; });
        Application::resetSharedApplication();
    }
};

// Logs the hooks a view hears.
class HookView : public View {
public:
    using View::View;
    // Borrowed, and null means that nothing is logged. The log must outlive the view, since hooks
    // may still be called as a tree is taken apart; the hook test declares its log before the
    // views for that reason.
    std::vector<std::string>* log = nullptr;
    std::string name;
    // Counted apart from the log, so a layout pass can't slip an entry into the hook order under
    // test.
    int layouts = 0;
    void note(const std::string& what) {
        if (log) log->push_back(name + "." + what);
    }
    // A null superview means removal and gets its own entry, so the log tells a move from a
    // removal.
    void willMoveToSuperview(const std::shared_ptr<View>& s) override { note(s ? "willMoveToSuperview" : "willMoveToNil"); }
    void didMoveToSuperview() override { note("didMoveToSuperview"); }
    void willMoveToWindow(const std::shared_ptr<Window>& w) override { note(w ? "willMoveToWindow" : "willLeaveWindow"); }
    // This hook takes no argument, so it asks `window()`. The entry therefore also checks that the
    // view's window was already updated when the hook was called.
    void didMoveToWindow() override { note(window() ? "didMoveToWindow" : "didLeaveWindow"); }
    void didAddSubview(const std::shared_ptr<View>&) override { note("didAddSubview"); }
    void willRemoveSubview(const std::shared_ptr<View>&) override { note("willRemoveSubview"); }
    void layoutSubviews() override { ++layouts; }
};

// Gives the views' addresses in the same order, so a whole subview list can be compared by
// identity in one expectation. The pointers are borrowed from the list passed in.
std::vector<View*> raw(const std::vector<std::shared_ptr<View>>& views) {
    std::vector<View*> out;
    for (const auto& v : views) out.push_back(v.get());
    return out;
}

// Walks one list of four subviews through each ordering call; every step starts from the order the
// last one left. Index 0 is the back and the end of the list is the front.
TEST_F(ViewTest, SubviewOrderOperations) {
    auto parent = std::make_shared<View>();
    auto a = std::make_shared<View>(), b = std::make_shared<View>(), c = std::make_shared<View>();
    auto d = std::make_shared<View>();
    parent->addSubview(a);
    parent->addSubview(b);
    // Index 0 puts `c` behind the two already there: a, b becomes c, a, b.
    parent->insertSubview(c, 0);
    EXPECT_EQ(raw(parent->subviews()), (std::vector<View*>{c.get(), a.get(), b.get()}));
    parent->insertSubview(d, 99);  // past the end appends
    EXPECT_EQ(parent->subviews().back(), d);
    // `d` is already a subview, so this moves it and doesn't list it twice: c, a, b, d becomes c,
    // d, a, b.
    parent->insertSubviewAbove(d, c);
    EXPECT_EQ(raw(parent->subviews()), (std::vector<View*>{c.get(), d.get(), a.get(), b.get()}));
    parent->insertSubviewBelow(b, c);
    EXPECT_EQ(raw(parent->subviews()), (std::vector<View*>{b.get(), c.get(), d.get(), a.get()}));
    // From b, c, d, a: bringing `b` to the front gives c, d, a, b, then sending `a` to the back
    // gives a, c, d, b.
    parent->bringSubviewToFront(b);
    parent->sendSubviewToBack(a);
    EXPECT_EQ(raw(parent->subviews()), (std::vector<View*>{a.get(), c.get(), d.get(), b.get()}));
    parent->exchangeSubviewAtIndex(0, 3);
    parent->exchangeSubviewAtIndex(0, 9);  // out of range: nothing
    EXPECT_EQ(raw(parent->subviews()), (std::vector<View*>{b.get(), c.get(), d.get(), a.get()}));

    // Adding to another superview moves the view; an ancestor can't be added below.
    auto other = std::make_shared<View>();
    // `c` leaves its old superview without an explicit removal, which takes `parent` from four
    // subviews to three.
    other->addSubview(c);
    EXPECT_EQ(c->superview(), other);
    EXPECT_EQ(parent->subviews().size(), 3u);
    parent->addSubview(other);
    // `other` now sits inside `parent`, so this call would close a loop. It must change nothing:
    // `parent` stays without a superview and `c` is still found below it through `other`.
    other->addSubview(parent);
    EXPECT_EQ(parent->superview(), nullptr);
    EXPECT_TRUE(c->isDescendantOfView(parent));
    c->removeFromSuperview();
    EXPECT_EQ(c->superview(), nullptr);
    EXPECT_FALSE(c->isDescendantOfView(parent));

    // A subview doesn't keep its superview alive.
    std::weak_ptr<View> weakOther = other;
    // Removal drops the reference held by `parent` and the reset drops the test's own. Were there
    // a strong pointer from a subview up to its superview, or one left by the refused call above,
    // the weak pointer would not expire.
    other->removeFromSuperview();
    other.reset();
    EXPECT_TRUE(weakOther.expired());
    EXPECT_EQ(parent->superview(), nullptr);
}

TEST_F(ViewTest, ViewWithTagSearchesDepthFirst) {
    auto root = std::make_shared<View>();
    auto a = std::make_shared<View>(), a1 = std::make_shared<View>(), b = std::make_shared<View>();
    root->addSubview(a);
    a->addSubview(a1);
    root->addSubview(b);
    a1->tag = 109;
    b->tag = 109;
    root->tag = 7;
    // Both `a1` and `b` carry 109. `a1` lies one level deeper but under the earlier subview, so a
    // depth-first search meets it first; a search level by level would answer `b`.
    EXPECT_EQ(root->viewWithTag(109), a1);
    // The search includes the view it starts from.
    EXPECT_EQ(root->viewWithTag(7), root);
    EXPECT_EQ(root->viewWithTag(5), nullptr);
}

TEST_F(ViewTest, MoveHooksComeInThePlatformOrder) {
    std::vector<std::string> log;
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 480});
    auto oldParent = std::make_shared<HookView>();
    auto newParent = std::make_shared<HookView>();
    auto child = std::make_shared<HookView>();
    auto grandchild = std::make_shared<HookView>();
    for (auto [v, n] : {std::pair{oldParent.get(), "old"}, {newParent.get(), "new"}, {child.get(), "child"},
                        {grandchild.get(), "grand"}}) {
        v->log = &log;
        v->name = n;
    }
    // `newParent` is in the window and `oldParent` is not, so the move below changes both the
    // child's superview and its window, and the hooks of both kinds are heard.
    window->addSubview(newParent);
    oldParent->addSubview(child);
    child->addSubview(grandchild);
    // Building the tree has already called hooks; they are dropped so that the log holds the move
    // alone.
    log.clear();

    newParent->addSubview(child);
    // The will-hooks come first, then the old superview's notice, then the did-hooks. Window hooks
    // go down the tree, child before grandchild. The grandchild hears nothing about superviews,
    // because its own superview stays the same.
    EXPECT_EQ(log, (std::vector<std::string>{"child.willMoveToSuperview", "child.willMoveToWindow",
                                             "grand.willMoveToWindow", "old.willRemoveSubview",
                                             "child.didMoveToWindow", "grand.didMoveToWindow",
                                             "child.didMoveToSuperview", "new.didAddSubview"}));
    log.clear();
    child->removeFromSuperview();
    // The last entry reads the same as for a move, as that hook has no argument. The leaving
    // entries show that `window()` is already null for child and grandchild alike.
    EXPECT_EQ(log, (std::vector<std::string>{"child.willMoveToNil", "child.willLeaveWindow", "grand.willLeaveWindow",
                                             "new.willRemoveSubview", "child.didLeaveWindow", "grand.didLeaveWindow",
                                             "child.didMoveToSuperview"}));
}

// One resize: `frame` is the subview's frame in a 100 × 100 superview, and `expected` is its frame
// once the superview has taken `newSuperSize`.
struct AutoresizeCase {
    const char* name;
    ViewAutoresizing mask;
    Rect frame;
    Size newSuperSize;
    Rect expected;
};

// Each axis is handled by itself, and its change is shared in proportion to the flexible parts'
// sizes. For left 10, width 60 and right 30, a change of 100 adds 10, 60 and 30, giving x 20 and
// width 120. With both margins at zero there is no proportion to go by, so each takes 50. A width
// of 20 that should lose 60 stops at 0.
TEST_F(ViewTest, AutoresizingSharesTheChangeAmongFlexibleParts) {
    // The superview starts at 100 × 100.
    const AutoresizeCase cases[] = {
        {"none", kViewAutoresizingNone, {10, 10, 80, 80}, {200, 150}, {10, 10, 80, 80}},
        {"width", kViewAutoresizingFlexibleWidth, {10, 10, 80, 80}, {200, 150}, {10, 10, 180, 80}},
        {"height", kViewAutoresizingFlexibleHeight, {10, 10, 80, 80}, {200, 150}, {10, 10, 80, 130}},
        {"left margin", kViewAutoresizingFlexibleLeftMargin, {10, 10, 80, 80}, {200, 150}, {110, 10, 80, 80}},
        {"bottom margin", kViewAutoresizingFlexibleBottomMargin, {10, 10, 80, 80}, {200, 150}, {10, 10, 80, 80}},
        {"top margin", kViewAutoresizingFlexibleTopMargin, {10, 10, 80, 80}, {200, 150}, {10, 60, 80, 80}},
        {"width and height (18)", 18, {0, 0, 100, 100}, {320, 568}, {0, 0, 320, 568}},
        {"both margins keep it centred", kViewAutoresizingFlexibleLeftMargin | kViewAutoresizingFlexibleRightMargin,
         {30, 0, 40, 10}, {200, 100}, {80, 0, 40, 10}},
        {"margins and width in proportion",
         kViewAutoresizingFlexibleLeftMargin | kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleRightMargin,
         {10, 0, 60, 10}, {200, 100}, {20, 0, 120, 10}},
        {"zero-sized flexible parts share equally",
         kViewAutoresizingFlexibleLeftMargin | kViewAutoresizingFlexibleRightMargin, {0, 0, 100, 10}, {200, 100},
         {50, 0, 100, 10}},
        {"shrinking", kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleTopMargin, {10, 10, 80, 80},
         {50, 60}, {10, -30, 30, 80}},
        {"width never below zero", kViewAutoresizingFlexibleWidth, {10, 10, 20, 20}, {40, 100}, {10, 10, 0, 20}},
    };
    for (const auto& c : cases) {
        // A new superview per case, since the change is measured from its present size; reusing
        // one would start the next case from the last case's size.
        auto superview = std::make_shared<View>(Rect{0, 0, 100, 100});
        auto subview = std::make_shared<View>(c.frame);
        // The mask and the subview must be in place before the superview is resized, because the
        // resize itself is what moves the subviews.
        subview->autoresizingMask = c.mask;
        superview->addSubview(subview);
        superview->setFrame({{0, 0}, c.newSuperSize});
        EXPECT_EQ(subview->frame(), c.expected) << c.name;
    }

    // Without autoresizesSubviews the subviews stay; bounds changes through the
    // layer reach the view as well.
    auto superview = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto subview = std::make_shared<View>(Rect{0, 0, 100, 100});
    subview->autoresizingMask = kViewAutoresizingFlexibleWidth;
    superview->addSubview(subview);
    // The layer's bounds grow from 100 to 150, and the subview takes the 50 although no setter of
    // the view was called.
    superview->layer()->setBounds({0, 0, 150, 100});
    EXPECT_EQ(subview->frame().size.width, 150);
    superview->autoresizesSubviews = false;
    superview->setFrame({0, 0, 300, 100});
    // Still 150: with autoresizing off, growing the superview to 300 passes nothing on.
    EXPECT_EQ(subview->frame().size.width, 150);
}

// Centre, bounds and transform are what the view keeps fixed; the frame follows from them. A 100 ×
// 50 view centred at (100, 100) has its frame at (50, 75); scaled by two about that centre, it
// covers 200 × 100 from (0, 50), with its bounds unchanged.
TEST_F(ViewTest, GeometryFollowsCentreBoundsAndTransform) {
    auto v = std::make_shared<View>(Rect{10, 20, 100, 50});
    EXPECT_EQ(v->center(), (Point{60, 45}));
    EXPECT_EQ(v->bounds(), (Rect{0, 0, 100, 50}));
    v->setCenter({100, 100});
    EXPECT_EQ(v->frame(), (Rect{50, 75, 100, 50}));
    v->setTransform(AffineTransform::makeScale(2, 2));
    EXPECT_EQ(v->frame(), (Rect{0, 50, 200, 100}));
    EXPECT_EQ(v->bounds().size, (Size{100, 50}));
    v->setTransform(AffineTransform::identity());
    // New bounds keep the centre too: 20 × 10 around (100, 100) starts at (90, 95).
    v->setBounds({0, 0, 20, 10});
    EXPECT_EQ(v->frame(), (Rect{90, 95, 20, 10}));
}

TEST_F(ViewTest, HitTestingFindsTheFrontmostViewThatTakesTouches) {
    auto root = std::make_shared<View>(Rect{0, 0, 300, 300});
    auto back = std::make_shared<View>(Rect{0, 0, 200, 200});
    auto front = std::make_shared<View>(Rect{50, 50, 100, 100});
    auto inner = std::make_shared<View>(Rect{10, 10, 20, 20});
    auto outside = std::make_shared<View>(Rect{250, 250, 100, 100});  // sticks out of its superview
    root->addSubview(back);
    // Added after `back`, so it lies in front of it and is asked first where the two overlap.
    root->addSubview(front);
    front->addSubview(inner);
    back->addSubview(outside);

    // (65, 65) is (15, 15) in `front`, which falls inside `inner`, spanning 10 to 30 there. (100,
    // 100) is (50, 50) in `front`, past `inner`, so `front` itself answers.
    EXPECT_EQ(root->hitTest({65, 65}), inner);
    EXPECT_EQ(root->hitTest({100, 100}), front);
    EXPECT_EQ(root->hitTest({10, 10}), back);
    EXPECT_EQ(root->hitTest({260, 260}), root);  // outside `back`, so its subview isn't asked
    EXPECT_EQ(root->hitTest({-1, 0}), nullptr);
    EXPECT_EQ(root->hitTest({300, 10}), nullptr);  // the bounds are half open

    // Turning a view off passes the touch to its superview, not to whatever lies behind.
    inner->userInteractionEnabled = false;
    EXPECT_EQ(root->hitTest({65, 65}), front);
    // A nearly transparent view is passed over together with its subviews, as a hidden one is.
    // Alpha goes back to 1 before the view is hidden, so the second check rests on hiding alone.
    front->setAlpha(0.005);
    EXPECT_EQ(root->hitTest({65, 65}), back);
    front->setAlpha(1);
    front->setHidden(true);
    EXPECT_EQ(root->hitTest({65, 65}), back);

    // Scrolled content: the bounds' origin moves what lies under a point.
    auto container = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto scroller = std::make_shared<View>(Rect{0, 0, 100, 100});
    auto item = std::make_shared<View>(Rect{0, 150, 100, 20});
    container->addSubview(scroller);
    scroller->addSubview(item);
    EXPECT_EQ(container->hitTest({10, 10}), scroller);
    // With the bounds' origin at y 145, the container's (10, 10) is (10, 155) in the scroller, and
    // the item covers 150 to 170.
    scroller->setBounds({0, 145, 100, 100});
    EXPECT_EQ(container->hitTest({10, 10}), item);
}

TEST_F(ViewTest, ConvertsPointsAndRectsBetweenViews) {
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 480});
    auto a = std::make_shared<View>(Rect{10, 20, 200, 200});
    auto b = std::make_shared<View>(Rect{5, 5, 50, 50});
    auto c = std::make_shared<View>(Rect{100, 0, 100, 100});
    window->addSubview(a);
    a->addSubview(b);
    a->addSubview(c);

    // Each step up adds the frame's origin: (1, 2) plus (5, 5) plus (10, 20) is (16, 27). A null
    // target stands for the window.
    EXPECT_EQ(b->convertPointToView({1, 2}, window), (Point{16, 27}));
    EXPECT_EQ(b->convertPointToView({1, 2}, nullptr), (Point{16, 27}));
    // Siblings convert through their common superview: (1, 2) is (6, 7) in `a`, and taking off the
    // origin (100, 0) of `c` gives (-94, 7).
    EXPECT_EQ(b->convertPointToView({1, 2}, c), (Point{-94, 7}));
    EXPECT_EQ(c->convertPointFromView({1, 2}, b), (Point{-94, 7}));
    EXPECT_EQ(b->convertRectToView({0, 0, 10, 10}, window), (Rect{15, 25, 10, 10}));

    // Bounds origins (scrolling) and transforms take part.
    a->setBounds({0, 30, 200, 200});
    // (0, 0) in `b` is (5, 5) in `a`; less the bounds' origin (0, 30) that is (5, -25), and the
    // frame's origin (10, 20) makes it (15, -5).
    EXPECT_EQ(b->convertPointToView({0, 0}, window), (Point{15, -5}));
    c->setTransform(AffineTransform::makeScale(2, 2));  // centre stays at (150, 50)
    // Doubled about (150, 50), `c` reaches 100 each way, so its corner lands at (50, -50).
    EXPECT_EQ(c->convertPointToView({0, 0}, a), (Point{50, -50}));
    EXPECT_EQ(c->convertRectToView({0, 0, 10, 10}, a), (Rect{50, -50, 20, 20}));
    EXPECT_EQ(a->convertPointToView(c->convertPointToView({3, 4}, a), c), (Point{3, 4}));

    // Between windows, through the screen.
    auto other = std::make_shared<Window>(Rect{-320, 0, 320, 480});
    auto d = std::make_shared<View>(Rect{10, 10, 10, 10});
    other->addSubview(d);
    // (10, 10) in a window at x -320 is (-310, 10) on the screen, and the target window starts at
    // the screen's origin.
    EXPECT_EQ(d->convertPointToView({0, 0}, window), (Point{-310, 10}));
    EXPECT_EQ(window->convertPointFromView({0, 0}, d), (Point{-310, 10}));
}

TEST_F(ViewTest, LayoutRunsOnTheNextTurnForViewsInAWindow) {
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 480});
    auto shown = std::make_shared<HookView>(Rect{0, 0, 100, 100});
    auto detached = std::make_shared<HookView>(Rect{0, 0, 100, 100});
    window->addSubview(shown);
    // Entering the window already leaves a layout pending. It has to run before the counter is
    // zeroed, or it would be counted as the one asked for below.
    runUntil([&] { return !shown->needsLayout(); });
    shown->layouts = 0;

    shown->setNeedsLayout();
    detached->setNeedsLayout();
    EXPECT_EQ(shown->layouts, 0);
    EXPECT_TRUE(runUntil([&] { return shown->layouts == 1; }));
    EXPECT_EQ(detached->layouts, 0);
    EXPECT_TRUE(detached->needsLayout());
    // The first call lays out and clears the mark, the second finds nothing to do, so the count
    // ends at 1. Outside a window this call is what gets the layout done, as the turns of the run
    // loop passed it by.
    detached->layoutIfNeeded();
    detached->layoutIfNeeded();
    EXPECT_EQ(detached->layouts, 1);

    // A size change marks the view; a move doesn't.
    detached->setCenter({10, 10});
    EXPECT_FALSE(detached->needsLayout());
    detached->setFrame({0, 0, 50, 50});
    EXPECT_TRUE(detached->needsLayout());

    // sizeToFit keeps the frame's origin.
    auto label = std::make_shared<Label>(Rect{5, 6, 0, 0});
    label->text = "abcd";
    label->font = Font::systemFontOfSize(10);
    label->sizeToFit();
    EXPECT_EQ(label->frame(), (Rect{5, 6, 20, 12}));
}

// Draws a rect in its tint-independent colour and a line.
class DrawingView : public View {
public:
    using View::View;
    int draws = 0;
    // `currentContext()` is set while the view is being drawn. On failure the assertion leaves
    // this method alone, not the test that caused the drawing.
    void drawRect(const Rect& rect) override {
        ++draws;
        auto context = currentContext();
        ASSERT_TRUE(context);
        context->setFillColor(Color::redColor());
        context->fillRect(rect);
        Path line;
        line.moveTo({0, 0});
        line.lineTo({10, 10});
        context->strokePath(line);
    }
};

TEST_F(ViewTest, DrawRectIsRecordedWhenTheViewNeedsDisplay) {
    auto v = std::make_shared<DrawingView>(Rect{0, 0, 40, 30});
    EXPECT_TRUE(v->needsDisplay());
    v->displayIfNeeded();
    ASSERT_TRUE(v->drawing());
    const auto& ops = v->drawing()->operations();
    ASSERT_EQ(ops.size(), 2u);
    EXPECT_EQ(ops[0].kind, DrawingOperation::Kind::FillRect);
    EXPECT_EQ(ops[0].rect, (Rect{0, 0, 40, 30}));
    EXPECT_EQ(ops[0].fillColor, Color::redColor());
    EXPECT_EQ(ops[1].kind, DrawingOperation::Kind::StrokePath);
    EXPECT_FALSE(currentContext());  // the recording context is gone again
    // Nothing marked the view since the last drawing, so the recording is kept and the count stays
    // at 1.
    v->displayIfNeeded();
    EXPECT_EQ(v->draws, 1);

    // In a window, a view draws when it enters and after setNeedsDisplay, on the
    // next turn; the bounds' origin shifts the drawing.
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 480});
    auto shown = std::make_shared<DrawingView>(Rect{0, 0, 40, 30});
    window->addSubview(shown);
    EXPECT_TRUE(runUntil([&] { return shown->draws == 1; }));
    // The rect handed to `drawRect` is the bounds, so it now starts at (10, 5). The recorded
    // matrix takes that origin off again, which maps (10, 5) to the drawing's corner (0, 0).
    shown->setBounds({10, 5, 40, 30});
    shown->setNeedsDisplay();
    EXPECT_EQ(shown->draws, 1);
    EXPECT_TRUE(runUntil([&] { return shown->draws == 2; }));
    const auto& fill = shown->drawing()->operations().front();
    EXPECT_EQ(fill.rect, (Rect{10, 5, 40, 30}));
    EXPECT_EQ(fill.ctm.apply(Point{10, 5}), (Point{0, 0}));
}

TEST_F(ViewTest, LayersRenderIntoAContext) {
    // A white root with a red subview (turned by its transform about its
    // centre) holding an even-odd shape: a square with a round hole.
    auto root = std::make_shared<View>(Rect{0, 0, 40, 40});
    root->setBackgroundColor(Color::whiteColor());
    auto box = std::make_shared<View>(Rect{10, 10, 20, 20});
    box->setBackgroundColor(Color::redColor());
    root->addSubview(box);
    auto mask = ShapeLayer::layer();
    mask->setFrame({0, 0, 20, 20});
    Path path = Path::withRect({0, 0, 20, 20});
    path.addEllipseInRect({5, 5, 10, 10});
    mask->path = path;
    // Points inside both the square and the circle are crossed twice and stay unfilled under this
    // rule, which makes the circle a hole.
    mask->fillRule = FillRule::EvenOdd;
    mask->fillColor = Color::blueColor();
    box->layer()->addSublayer(mask);
    auto hidden = std::make_shared<View>(Rect{0, 0, 40, 5});
    hidden->setBackgroundColor(Color::blackColor());
    hidden->setHidden(true);
    root->addSubview(hidden);

    auto context = BitmapContext::createForImage({40, 40}, false, 1);
    ASSERT_TRUE(context);
    root->layer()->renderInContext(*context);
    // (2, 2) lies in the strip of the hidden black view. (11, 11) is (1, 1) in the box, outside
    // the circle, and (20, 20) is the circle's centre, where the box's red shows.
    EXPECT_EQ(context->pixel(2, 2), (PixelRGBA8{255, 255, 255, 255}));  // root, not the hidden view
    EXPECT_EQ(context->pixel(11, 11), (PixelRGBA8{0, 0, 255, 255}));    // the shape
    EXPECT_EQ(context->pixel(20, 20), (PixelRGBA8{255, 0, 0, 255}));    // its hole shows the box

    // A half turn about the box's centre leaves the picture as it was; a move
    // of the centre moves it.
    box->setTransform(AffineTransform::makeRotation(M_PI));
    // The box now covers 15 to 35 both ways: (13, 13), once inside it, shows the root; (25, 25) is
    // the hole; (16, 16) is just inside the corner and shows the shape.
    box->setCenter({25, 25});
    auto moved = BitmapContext::createForImage({40, 40}, false, 1);
    root->layer()->renderInContext(*moved);
    EXPECT_EQ(moved->pixel(13, 13), (PixelRGBA8{255, 255, 255, 255}));
    EXPECT_EQ(moved->pixel(25, 25), (PixelRGBA8{255, 0, 0, 255}));
    EXPECT_EQ(moved->pixel(16, 16), (PixelRGBA8{0, 0, 255, 255}));
}

TEST_F(ViewTest, AnimationsSetTheEndStateAtOnceAndCompleteOnTheNextTurn) {
    auto v = std::make_shared<View>(Rect{0, 0, 10, 10});
    std::vector<std::string> events;
    double durationInside = 0;
    View::animateWithDuration(
        0.25, 0.1, kViewAnimationOptionCurveEaseOut,
        [&] {
            // The block runs before `animateWithDuration` returns, so the end values can be read
            // straight after the call; the completion waits for the run loop. The animation's
            // duration is read in here, where the surrounding transaction carries it.
            v->setAlpha(0);
            v->setCenter({100, 100});
            durationInside = Transaction::animationDuration();
            events.push_back(View::isAnimating() ? "animating" : "not animating");
        },
        [&](bool finished) { events.push_back(finished ? "finished" : "interrupted"); });
    EXPECT_EQ(v->alpha(), 0);
    EXPECT_EQ(v->center(), (Point{100, 100}));
    EXPECT_EQ(durationInside, 0.25);
    EXPECT_EQ(events, (std::vector<std::string>{"animating"}));
    EXPECT_EQ(View::animationsInFlight(), 1u);
    EXPECT_TRUE(runUntil([] { return View::animationsInFlight() == 0; }));
    EXPECT_EQ(events, (std::vector<std::string>{"animating", "finished"}));
    ASSERT_FALSE(View::recordedAnimations().empty());
    // A copy, as the test records another animation further down and the list may move its entries
    // when it grows.
    const auto record = View::recordedAnimations().back();
    EXPECT_EQ(record.duration, 0.25);
    EXPECT_EQ(record.options, kViewAnimationOptionCurveEaseOut);
    EXPECT_TRUE(record.completed);

    // The older form hands its identifier and context to the did-stop handler.
    int context = 42;
    std::string stopped;
    // The context travels as a bare pointer and is read in the handler on a later turn, so
    // `context` has to live until then; the wait below sees to that. Duration and handler are set
    // between begin and commit, so they belong to this animation.
    View::beginAnimations("moveOutOfFrame", &context);
    View::setAnimationDuration(0.3);
    View::setAnimationDidStopHandler([&](const std::string& id, bool finished, void* ctx) {
        stopped = id + (finished ? " finished " : " ") + std::to_string(*static_cast<int*>(ctx));
    });
    v->setFrame({-320, 0, 320, 480});
    View::commitAnimations();
    EXPECT_EQ(v->frame(), (Rect{-320, 0, 320, 480}));
    EXPECT_TRUE(stopped.empty());
    EXPECT_TRUE(runUntil([&] { return !stopped.empty(); }));
    EXPECT_EQ(stopped, "moveOutOfFrame finished 42");
    EXPECT_EQ(View::recordedAnimations().back().duration, 0.3);
}

// Tells an animation that ran to its end ("stop") from one ended early ("cut").
class StopLog : public AnimationDelegate {
public:
    std::vector<std::string> events;
    void animationDidStart(Animation&) override { events.push_back("start"); }
    void animationDidStop(Animation&, bool finished) override { events.push_back(finished ? "stop" : "cut"); }
};

TEST_F(ViewTest, LayerAnimationsAreRecordedAndStopOnTheNextTurn) {
    auto layer = ShapeLayer::layer();
    auto log = std::make_shared<StopLog>();
    auto spin = BasicAnimation::animationWithKeyPath("transform");
    spin->toValue = Transform3D::makeRotation(M_PI, 0, 0, 1);
    spin->delegate = log;
    Transaction::begin();
    Transaction::setAnimationDuration(0.18);
    layer->addAnimation(spin, "flip");
    Transaction::commit();
    // An animation without a duration of its own takes the transaction's, written into the object
    // when it is added.
    EXPECT_EQ(spin->duration, 0.18);
    EXPECT_EQ(layer->animationKeys(), (std::vector<std::string>{"flip"}));
    EXPECT_TRUE(log->events.empty());
    EXPECT_TRUE(runUntil([&] { return !log->events.empty(); }));
    EXPECT_EQ(log->events, (std::vector<std::string>{"start", "stop"}));
    // A finished animation leaves the layer by default, while the layer's log still holds the same
    // object.
    EXPECT_TRUE(layer->animationKeys().empty());
    EXPECT_EQ(layer->animationLog().back().second, spin);

    // Replacing or removing an animation before it ran stops it unfinished; one
    // kept on completion stays.
    auto first = BasicAnimation::animationWithKeyPath("path");
    first->delegate = log;
    auto second = BasicAnimation::animationWithKeyPath("path");
    second->removedOnCompletion = false;
    log->events.clear();
    layer->addAnimation(first, "path");
    layer->addAnimation(second, "path");
    // A key holds one animation, so adding `second` ends `first` inside the call itself. `first`
    // never got a "start", and `second` has no delegate, so "cut" is the one entry.
    EXPECT_EQ(log->events, (std::vector<std::string>{"cut"}));
    EXPECT_TRUE(runUntil([&] { return second->hasStopped(); }));
    EXPECT_EQ(layer->animationForKey("path"), second);
    layer->removeAllAnimations();
    EXPECT_TRUE(layer->animationKeys().empty());
}

TEST_F(ViewTest, WindowsJoinTheApplicationWhenShownAndOneIsKey) {
    auto app = Application::sharedApplication();
    auto first = std::make_shared<Window>(Screen::mainScreen()->bounds());
    auto second = std::make_shared<Window>(Screen::mainScreen()->bounds());
    EXPECT_TRUE(first->isHidden());
    // Creating a window doesn't list it with the application; showing it does.
    EXPECT_TRUE(app->windows().empty());
    first->makeKeyAndVisible();
    EXPECT_EQ(app->windows(), (std::vector<std::shared_ptr<Window>>{first}));
    EXPECT_TRUE(first->isKeyWindow());
    second->makeKeyAndVisible();
    EXPECT_EQ(app->keyWindow(), second);
    EXPECT_FALSE(first->isKeyWindow());
    EXPECT_EQ(app->windows().size(), 2u);
    second->setHidden(true);
    EXPECT_EQ(app->windows(), (std::vector<std::shared_ptr<Window>>{first}));
    // Hiding the key window takes it off the list and leaves no key window; the one still visible
    // isn't promoted.
    EXPECT_EQ(app->keyWindow(), nullptr);
    EXPECT_NE(first->description().find("<Window: "), std::string::npos);
}

TEST_F(ViewTest, TappingAWindowReachesTheControlOrRecognizerUnderTheFinger) {
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 480});
    EXPECT_EQ(window->tapAt({20, 20}), nullptr);  // hidden windows take no touches
    window->makeKeyAndVisible();
    auto panel = std::make_shared<View>(Rect{0, 0, 320, 240});
    auto button = Button::buttonWithType(ButtonType::Custom);
    button->setFrame({10, 10, 50, 50});
    auto picture = std::make_shared<ImageView>(Rect{100, 100, 50, 50});
    picture->userInteractionEnabled = true;
    window->addSubview(panel);
    panel->addSubview(button);
    panel->addSubview(picture);

    int buttonTaps = 0, pictureTaps = 0, panelTaps = 0;
    Point where;
    button->addTarget(nullptr, [&](Control&) { ++buttonTaps; }, kControlEventTouchUpInside);
    auto tap = std::make_shared<TapGestureRecognizer>(nullptr, [&](GestureRecognizer& r) {
        ++pictureTaps;
        where = r.locationInView(r.view());
    });
    // Picture and panel both have a recognizer, and the picture lies inside the panel. The counts
    // below show that a tap taken by the picture or the button doesn't count for the panel as
    // well.
    picture->addGestureRecognizer(tap);
    panel->addGestureRecognizer(std::make_shared<TapGestureRecognizer>(nullptr, [&](GestureRecognizer&) { ++panelTaps; }));

    EXPECT_EQ(window->tapAt({20, 20}), button);
    EXPECT_EQ(window->tapAt({110, 120}), picture);
    // The tap at (110, 120) less the picture's origin (100, 100).
    EXPECT_EQ(where, (Point{10, 20}));
    window->tapAt({200, 200});
    // y 300 is below the panel, which ends at 240, so the window itself is hit and no counter
    // moves.
    EXPECT_EQ(window->tapAt({200, 300}), window);
    EXPECT_EQ((std::vector<int>{buttonTaps, pictureTaps, panelTaps}), (std::vector<int>{1, 1, 1}));

    // A disabled control lets the tap through to the recognizers above it.
    button->setEnabled(false);
    window->tapAt({20, 20});
    EXPECT_EQ((std::vector<int>{buttonTaps, pictureTaps, panelTaps}), (std::vector<int>{1, 1, 2}));
}

}  // namespace
