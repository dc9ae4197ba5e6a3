/*
 * Checks the order in which view controllers hear life-cycle calls, and the state they are left
 * in, through navigation stacks, modal presentation, containment and the navigation bar. Recording
 * controllers write each call into one log shared by the fixture, and the tests compare that log
 * with the exact sequence expected. An animated change splits the sequence in two: the calls made
 * inside the triggering call, and those that arrive once the run loop has turned. Tests clear the
 * log after their setup, so that an expected list holds just the calls of the step under test.
 */
#include "platform/ui/ViewController.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/device/Application.h"
#include "platform/threads/RunLoop.h"
#include "tests/platform/ui/UITestSupport.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

using uitest::Log;

using testsupport::runUntil;

// Takes the first list by value and appends to that copy, so the expected lists passed in stay
// unchanged.
Log operator+(Log a, const Log& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Writes down the life-cycle calls it hears.
class RecordingViewController : public ViewController {
public:
    // Keeps a plain pointer, so the log must outlive the controller.
    RecordingViewController(std::string name, Log* log) : name_(std::move(name)), log_(log) {}
    // Off by default, so the tests about appearance order need not list the parent moves as well.
    bool logMoves = false;

    void viewDidLoad() override { note("load"); }
    void viewWillAppear(bool animated) override { note("willAppear", animated); }
    void viewDidAppear(bool animated) override { note("didAppear", animated); }
    void viewWillDisappear(bool animated) override { note("willDisappear", animated); }
    void viewDidDisappear(bool animated) override { note("didDisappear", animated); }
    void willMoveToParentViewController(const std::shared_ptr<ViewController>& p) override {
        // A null parent means the controller is leaving its container, which is logged under a
        // different name.
        if (logMoves) note(p ? "willMoveToParent" : "willMoveToNil");
    }
    void didMoveToParentViewController(const std::shared_ptr<ViewController>& p) override {
        if (logMoves) note(p ? "didMoveToParent" : "didMoveToNil");
    }

private:
    // Builds entries such as "B.willAppear", or "B.willAppear*" when animated. Loading and parent
    // moves pass no flag, so their entries carry no star even during an animated change.
    void note(const std::string& what, bool animated = false) { log_->push_back(name_ + "." + what + (animated ? "*" : "")); }
    std::string name_;
    Log* log_;
};

class ViewControllerTest : public ::testing::Test {
protected:
    void SetUp() override { window = std::make_shared<Window>(Screen::mainScreen()->bounds()); }
    void TearDown() override {
        // Lets running transitions end while the log and the controllers they report to still
        // exist.
        runUntil([] { return View::animationsInFlight() == 0; });
        Application::resetSharedApplication();
    }

    std::shared_ptr<RecordingViewController> make(const std::string& name) {
        auto r = std::make_shared<RecordingViewController>(name, &log);
        // Lets tests and names() find the controller by its name; making another with the same
        // name replaces the entry.
        controllers[name] = r;
        return r;
    }

    // A navigation stack of the named controllers, shown in the window.
    std::shared_ptr<NavigationController> showStack(const std::vector<std::string>& names) {
        // The list must not be empty, since its first name becomes the root.
        auto nav = std::make_shared<NavigationController>(make(names.front()));
        // Pushed before the window shows the stack, so the controllers under the top have not
        // loaded their views when the test begins.
        for (size_t i = 1; i < names.size(); ++i) nav->pushViewController(make(names[i]), false);
        window->setRootViewController(nav);
        window->makeKeyAndVisible();
        // Drops the load and appearance of the top controller, so a test's log begins with its own
        // action.
        log.clear();
        return nav;
    }

    // Runs the action; animated, the calls in `before` come at once and those
    // in `after` on the next turn; not animated, all at once.
    void expectSteps(bool animated, const std::function<void()>& action, const Log& before, const Log& after) {
        log.clear();
        action();
        if (animated) {
            // Compared before the run loop turns, so a later call that came too early fails here.
            EXPECT_EQ(log, before);
            // Waits by count rather than content, so that a wrong order fails in the comparison
            // below with both lists printed.
            runUntil([&] { return log.size() >= before.size() + after.size(); });
        }
        EXPECT_EQ(log, before + after);
    }

    // Turns controllers back into names by pointer, keeping the order of the list. A null or
    // unregistered controller adds nothing, so a refused pop would show up as an empty result.
    std::vector<std::string> names(const std::vector<std::shared_ptr<ViewController>>& list) {
        std::vector<std::string> out;
        for (const auto& vc : list)
            for (const auto& [n, r] : controllers)
                if (r == vc) out.push_back(n);
        return out;
    }

    // Declared before the controllers and the window, so it is destroyed after them and their
    // pointers to it stay valid until they are gone.
    Log log;
    std::map<std::string, std::shared_ptr<RecordingViewController>> controllers;
    std::shared_ptr<Window> window;
};

TEST_F(ViewControllerTest, ViewLoadsLazily) {
    auto vc = make("A");
    EXPECT_FALSE(vc->isViewLoaded());
    EXPECT_EQ(vc->viewIfLoaded(), nullptr);
    // The first request creates the view and runs viewDidLoad; the second returns the same view,
    // which is why the log holds a single load.
    auto v = vc->view();
    EXPECT_TRUE(vc->isViewLoaded());
    EXPECT_EQ(vc->view(), v);
    EXPECT_EQ(log, (Log{"A.load"}));
    EXPECT_EQ(v->frame(), Screen::mainScreen()->bounds());
    EXPECT_EQ(v->viewController(), vc);

    // A loadView of its own decides the view.
    class Custom : public ViewController {
    public:
        void loadView() override { setView(std::make_shared<Label>(Rect{0, 0, 10, 10})); }
    };
    auto custom = std::make_shared<Custom>();
    // Asking for the view runs the overridden loadView, and the label it set is what comes back.
    EXPECT_NE(std::dynamic_pointer_cast<Label>(custom->view()), nullptr);
}

TEST_F(ViewControllerTest, TheStackAppearsWhenTheWindowShows) {
    // As at launch: a push on a navigation controller that isn't shown yet.
    auto nav = std::make_shared<NavigationController>();
    auto a = make("A");
    // With nothing on screen there is nothing to animate: the controller joins the stack at once,
    // without loading, and no transition begins.
    nav->pushViewController(a, true);
    EXPECT_TRUE(log.empty());
    EXPECT_FALSE(nav->isTransitioning());
    EXPECT_EQ(a->navigationController(), nav);
    window->setRootViewController(nav);
    // Becoming the window's root loads the top view and places it, but appearance waits until the
    // window is visible.
    EXPECT_EQ(log, (Log{"A.load"}));
    EXPECT_EQ(a->view()->superview(), nav->view());
    window->makeKeyAndVisible();
    EXPECT_EQ(log, (Log{"A.load", "A.willAppear", "A.didAppear"}));
    EXPECT_EQ(a->appearanceState(), AppearanceState::Appeared);

    log.clear();
    // Hiding and showing the window repeats the appearance calls but not the load, as the view is
    // kept.
    window->setHidden(true);
    window->setHidden(false);
    EXPECT_EQ(log, (Log{"A.willDisappear", "A.didDisappear", "A.willAppear", "A.didAppear"}));
}

// One row of the navigation table: a starting stack, an action on it, and what must follow. The
// expected calls are written without stars, so the same row serves the plain and the animated run.
struct StackCase {
    const char* name;
    std::vector<std::string> start;
    // Gets the live navigation controller, the fixture's controllers by name and the animation
    // flag, so one action covers both runs.
    std::function<std::vector<std::string>(NavigationController&,
                                           std::map<std::string, std::shared_ptr<RecordingViewController>>&,
                                           bool animated)>
        action;  // answers the names of what it popped
    Log before, after;
    // The stack from root to top, and the popped controllers in the order the call returned them.
    std::vector<std::string> stack, popped;
};

TEST_F(ViewControllerTest, NavigationCallsComeInThePlatformOrder) {
    const StackCase cases[] = {
        {"push",
         {"A", "B"},
         [this](NavigationController& nav, auto&, bool animated) {
             // Made inside the action, after the log was cleared. Making it logs nothing; "C.load"
             // appears when the push first needs its view.
             nav.pushViewController(make("C"), animated);
             return std::vector<std::string>{};
         },
         {"B.willDisappear", "C.load", "C.willAppear"},
         {"B.didDisappear", "C.didAppear"},
         {"A", "B", "C"},
         {}},
        {"pop",
         {"A", "B", "C"},
         [this](NavigationController& nav, auto&, bool animated) {
             return names({nav.popViewControllerAnimated(animated)});
         },
         // Controllers pushed under the top before the stack showed load when first shown.
         {"C.willDisappear", "B.load", "B.willAppear"},
         {"C.didDisappear", "B.didAppear"},
         {"A", "B"},
         {"C"}},
        {"pop to a controller",
         {"A", "B", "C"},
         [this](NavigationController& nav, auto& vcs, bool animated) {
             // The target itself stays. B lies between it and the old top and is never shown, so
             // it is popped without a load or an appearance call.
             return names(nav.popToViewController(vcs["A"], animated));
         },
         {"C.willDisappear", "A.load", "A.willAppear"},
         {"C.didDisappear", "A.didAppear"},
         {"A"},
         {"B", "C"}},
        {"pop to root",
         {"A", "B", "C"},
         [this](NavigationController& nav, auto&, bool animated) {
             return names(nav.popToRootViewControllerAnimated(animated));
         },
         {"C.willDisappear", "A.load", "A.willAppear"},
         {"C.didDisappear", "A.didAppear"},
         {"A"},
         {"B", "C"}},
        {"set controllers with a new top",
         {"A", "B", "C"},
         [this](NavigationController& nav, auto& vcs, bool animated) {
             // C gives way to D directly; B, which was hidden, leaves without a call.
             nav.setViewControllers({vcs["A"], make("D")}, animated);
             return std::vector<std::string>{};
         },
         {"C.willDisappear", "D.load", "D.willAppear"},
         {"C.didDisappear", "D.didAppear"},
         {"A", "D"},
         {}},
        {"set controllers keeping the top",
         {"A", "B", "C"},
         [](NavigationController& nav, auto& vcs, bool animated) {
             // A leaves from the bottom while C stays on top, so nothing on screen changes and no
             // appearance call is expected, even when animated.
             nav.setViewControllers({vcs["B"], vcs["C"]}, animated);
             return std::vector<std::string>{};
         },
         {},
         {},
         {"B", "C"},
         {}},
        {"pop with only the root",
         {"A"},
         [](NavigationController& nav, auto&, bool animated) {
             // The root can't be popped: the call returns null and the stack keeps its one
             // controller.
             EXPECT_EQ(nav.popViewControllerAnimated(animated), nullptr);
             return std::vector<std::string>{};
         },
         {},
         {},
         {"A"},
         {}},
    };
    for (const auto& c : cases) {
        for (bool animated : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (animated ? ", animated" : ""));
            // Each run makes its own controllers, so the map holds none from the run before.
            controllers.clear();
            auto nav = showStack(c.start);
            std::vector<std::string> popped;
            Log before = c.before, after = c.after;
            if (animated) {
                // Stars the expected entries for the animated run: "B.willDisappear" becomes
                // "B.willDisappear*", while "C.load" stays as it is because loading has no
                // animation flag.
                for (auto& e : before)
                    if (e.find("load") == std::string::npos) e += "*";
                for (auto& e : after) e += "*";
            }
            expectSteps(animated, [&] { popped = c.action(*nav, controllers, animated); }, before, after);
            EXPECT_EQ(names(nav->viewControllers()), c.stack);
            EXPECT_EQ(popped, c.popped);
            EXPECT_FALSE(nav->isTransitioning());
            // The top view alone is in the navigation controller's view.
            for (const auto& vc : nav->viewControllers()) {
                const bool top = vc == nav->topViewController();
                // Asks through viewIfLoaded, because view() would load the controllers under the
                // top and change what is being checked.
                EXPECT_EQ(vc->viewIfLoaded() && vc->viewIfLoaded()->superview() == nav->view(), top);
                EXPECT_EQ(vc->appearanceState(), top ? AppearanceState::Appeared : AppearanceState::Disappeared);
            }
        }
    }
}

TEST_F(ViewControllerTest, PushAndPopMoveControllersInAndOutOfTheStack) {
    auto nav = showStack({"A"});
    auto b = make("B");
    b->logMoves = true;
    nav->pushViewController(b, true);
    // The parent is told first, then the old top, and B loads just before it appears. B already
    // has its parent here, but didMoveToParent is held back until the transition ends.
    EXPECT_EQ(log, (Log{"B.willMoveToParent", "A.willDisappear*", "B.load", "B.willAppear*"}));
    EXPECT_TRUE(nav->isTransitioning());
    EXPECT_TRUE(b->isMovingToParentViewController());
    EXPECT_EQ(b->parentViewController(), nav);

    // A second push finishes the pending one first; pushing a controller twice is refused.
    auto c = make("C");
    log.clear();
    nav->pushViewController(c, false);
    // The finished push keeps its stars, as it was animated; the new one has none. C doesn't log
    // its moves, so only B's show up.
    EXPECT_EQ(log, (Log{"A.didDisappear*", "B.didAppear*", "B.didMoveToParent", "B.willDisappear", "C.load",
                        "C.willAppear", "B.didDisappear", "C.didAppear"}));
    nav->pushViewController(b, false);
    // A, B and C: the repeated push of B added nothing.
    EXPECT_EQ(nav->viewControllers().size(), 3u);

    nav->popToRootViewControllerAnimated(false);
    log.clear();
    EXPECT_EQ(b->parentViewController(), nullptr);
    EXPECT_EQ(b->navigationController(), nullptr);
    // B can be pushed again once it has left the stack. Its view is already loaded, and the log of
    // this push is dropped so that the pop starts clean.
    nav->pushViewController(b, false);
    log.clear();
    nav->popViewControllerAnimated(true);
    // Neither view loads again, and B hears that it is leaving before any appearance call.
    EXPECT_EQ(log, (Log{"B.willMoveToNil", "B.willDisappear*", "A.willAppear*"}));
    EXPECT_EQ(b->parentViewController(), nav);  // until the pop has finished
    EXPECT_TRUE(runUntil([&] { return !nav->isTransitioning(); }));
    // The last call of the pop, and the point after which B has no parent.
    EXPECT_EQ(log.back(), "B.didMoveToNil");
    EXPECT_EQ(b->parentViewController(), nullptr);
}

TEST_F(ViewControllerTest, PresentationAndDismissalOrder) {
    for (bool animated : {false, true}) {
        SCOPED_TRACE(animated ? "animated" : "not animated");
        controllers.clear();
        auto nav = showStack({"A"});
        auto a = controllers["A"];
        auto presented = make("P");
        const std::string s = animated ? "*" : "";
        // The arriving controller's didAppear comes before the covered one's didDisappear, and the
        // completion runs after both.
        expectSteps(
            animated, [&] { a->presentViewController(presented, animated, [&] { log.push_back("completion"); }); },
            {"A.willDisappear" + s, "P.load", "P.willAppear" + s},
            {"P.didAppear" + s, "A.didDisappear" + s, "completion"});
        // Though A asked for the presentation, its container, the navigation controller, does the
        // presenting. A still reports the presented controller as its own.
        EXPECT_EQ(nav->presentedViewController(), presented);
        EXPECT_EQ(a->presentedViewController(), presented);
        EXPECT_EQ(presented->presentingViewController(), nav);
        EXPECT_EQ(nav->visibleViewController(), presented);
        EXPECT_EQ(presented->view()->window(), window);
        EXPECT_EQ(presented->view()->frame(), window->bounds());
        // A full-screen presentation takes the presenter's view out of the window.
        EXPECT_EQ(nav->view()->superview(), nullptr);

        // Presenting again from the same chain is refused.
        log.clear();
        // A refusal has no trace: Q isn't loaded and its completion isn't called. It asks without
        // animation, so any call would already be in the log.
        a->presentViewController(make("Q"), false, [&] { log.push_back("refused completion"); });
        EXPECT_TRUE(log.empty());

        // The presented controller dismisses itself. Again the one coming back gets didAppear
        // before the one leaving gets didDisappear.
        expectSteps(
            animated, [&] { presented->dismissViewControllerAnimated(animated, [&] { log.push_back("completion"); }); },
            {"P.willDisappear" + s, "A.willAppear" + s}, {"A.didAppear" + s, "P.didDisappear" + s, "completion"});
        EXPECT_EQ(nav->presentedViewController(), nullptr);
        EXPECT_EQ(presented->presentingViewController(), nullptr);
        EXPECT_EQ(nav->view()->superview(), window);
        // The navigation view is put back as the first of the window's subviews.
        EXPECT_EQ(window->subviews().front(), nav->view());
        EXPECT_EQ(presented->view()->superview(), nullptr);
    }
}

TEST_F(ViewControllerTest, DismissingTakesControllersPresentedAboveAlong) {
    auto nav = showStack({"A"});
    auto a = controllers["A"];
    auto p = make("P"), q = make("Q");
    a->presentViewController(p, false);
    p->presentViewController(q, false);
    EXPECT_EQ(q->presentingViewController(), p);
    log.clear();
    a->dismissViewController(false, [&] { log.push_back("completion"); });
    // Both P and Q go in one step. P hears nothing, since Q already covered it and it doesn't come
    // back on screen in between; only the top controller disappears.
    EXPECT_EQ(log, (Log{"Q.willDisappear", "A.willAppear", "A.didAppear", "Q.didDisappear", "completion"}));
    EXPECT_EQ(nav->presentedViewController(), nullptr);
    EXPECT_EQ(p->presentedViewController(), nullptr);
    EXPECT_EQ(q->view()->superview(), nullptr);

    // Nothing presented: a dismissal is refused.
    log.clear();
    // The completion is dropped along with the refused dismissal, not run at once.
    a->dismissViewControllerAnimated(false, [&] { log.push_back("completion"); });
    EXPECT_TRUE(log.empty());

    // An "over" presentation leaves the presenter on screen.
    auto over = make("O");
    over->modalPresentationStyle = ModalPresentationStyle::OverFullScreen;
    a->presentViewController(over, false);
    // A hears nothing, because its view stays in the window and it still counts as appeared.
    EXPECT_EQ(log, (Log{"O.load", "O.willAppear", "O.didAppear"}));
    EXPECT_EQ(nav->view()->superview(), window);
    EXPECT_EQ(a->appearanceState(), AppearanceState::Appeared);
}

TEST_F(ViewControllerTest, PushRightAfterAnAnimatedDismissalFindsTheStackOnScreen) {
    // As a picker's delegate does: dismiss the picker, then push the next screen.
    auto nav = showStack({"A"});
    auto a = controllers["A"];
    auto picker = make("P");
    a->presentViewController(picker, false);
    log.clear();
    picker->dismissViewControllerAnimated(true);
    nav->pushViewController(make("C"), true);
    // The push first finishes the pending dismissal, so A gets its didAppear and P its
    // didDisappear before A begins to disappear again. All of this is in the log before the run
    // loop turns; just the end of the push is left for later.
    EXPECT_EQ(log, (Log{"P.willDisappear*", "A.willAppear*", "A.didAppear*", "P.didDisappear*", "A.willDisappear*",
                        "C.load", "C.willAppear*"}));
    EXPECT_TRUE(runUntil([&] { return !nav->isTransitioning(); }));
    EXPECT_EQ(log.back(), "C.didAppear*");
    EXPECT_EQ(controllers["C"]->appearanceState(), AppearanceState::Appeared);
    EXPECT_EQ(a->appearanceState(), AppearanceState::Disappeared);
}

TEST_F(ViewControllerTest, ChildrenAppearWithTheirParent) {
    auto parent = make("P");
    window->setRootViewController(parent);
    window->makeKeyAndVisible();
    auto child = make("C");
    child->logMoves = true;
    log.clear();

    parent->addChildViewController(child);
    // The argument loads the child's view, and adding it under a visible parent makes the child
    // appear without a call by hand.
    parent->view()->addSubview(child->view());
    // addChildViewController sends willMoveToParent itself, but leaves this second half to the
    // caller.
    child->didMoveToParentViewController(parent);
    EXPECT_EQ(log, (Log{"C.willMoveToParent", "C.load", "C.willAppear", "C.didAppear", "C.didMoveToParent"}));
    EXPECT_EQ(parent->childViewControllers(), (std::vector<std::shared_ptr<ViewController>>{child}));

    // The parent's appearance reaches the child after the parent's own.
    log.clear();
    window->setHidden(true);
    // Parent and child alternate: both get the "will" call before either gets the "did" call.
    EXPECT_EQ(log, (Log{"P.willDisappear", "C.willDisappear", "P.didDisappear", "C.didDisappear"}));
    window->setHidden(false);
    log.clear();

    // Removal mirrors adding: here the caller sends the "will" half, and
    // removeFromParentViewController sends the "did" half.
    child->willMoveToParentViewController(nullptr);
    child->view()->removeFromSuperview();
    child->removeFromParentViewController();
    EXPECT_EQ(log, (Log{"C.willMoveToNil", "C.willDisappear", "C.didDisappear", "C.didMoveToNil"}));
    EXPECT_TRUE(parent->childViewControllers().empty());

    // A controller's view added without containment hears nothing.
    log.clear();
    auto loose = make("L");
    parent->view()->addSubview(loose->view());
    // The load comes from asking for the view; without a parent link, no appearance call follows.
    EXPECT_EQ(log, (Log{"L.load"}));
}

TEST_F(ViewControllerTest, NavigationBarFollowsTheStack) {
    auto nav = showStack({"A", "B"});
    auto a = controllers["A"], b = controllers["B"];
    a->setTitle("首页");
    b->navigationItem()->title = "店铺";
    auto back = std::make_shared<BarButtonItem>(" ", BarButtonItemStyle::Plain);
    // Set on A, the controller below the top, since the bar's back item is the item of the
    // controller one goes back to.
    a->navigationItem()->backBarButtonItem = back;
    int taps = 0;
    b->navigationItem()->setRightBarButtonItem(
        std::make_shared<BarButtonItem>("分类", BarButtonItemStyle::Bordered, nullptr, [&](BarButtonItem&) { ++taps; }));

    auto bar = nav->navigationBar();
    EXPECT_EQ(a->navigationItem()->title, "首页");
    ASSERT_EQ(bar->items().size(), 2u);
    EXPECT_EQ(bar->topItem()->title, "店铺");
    EXPECT_EQ(bar->backItem()->backBarButtonItem, back);
    // tap() runs the handler before it returns, so the count can be read straight after.
    EXPECT_TRUE(bar->topItem()->rightBarButtonItem()->tap());
    EXPECT_EQ(taps, 1);

    // The top view fills the view under a translucent bar, and starts below an
    // opaque one or when its extended edges leave the top out.
    const Rect screen = Screen::mainScreen()->bounds();
    nav->view()->layoutIfNeeded();
    // The bar begins at y = 20 and is 44 high, so it ends at 64, the offset an opaque layout would
    // use.
    EXPECT_EQ(bar->frame(), (Rect{0, 20, screen.size.width, 44}));
    EXPECT_EQ(b->view()->frame(), screen);
    b->edgesForExtendedLayout = kRectEdgeNone;
    nav->view()->setNeedsLayout();
    nav->view()->layoutIfNeeded();
    // With no extended edges the view starts where the bar ends, 20 + 44 = 64, and loses the same
    // 64 from its height.
    EXPECT_EQ(b->view()->frame(), (Rect{0, 64, screen.size.width, screen.size.height - 64}));
    nav->setNavigationBarHidden(true, true);
    EXPECT_TRUE(bar->isHidden());
    // Hiding the bar gives the view the whole screen back, with no layout request from the test.
    EXPECT_EQ(b->view()->frame(), screen);

    nav->popViewControllerAnimated(false);
    // Popping B takes its item off the bar and leaves A's.
    EXPECT_EQ(bar->items().size(), 1u);
}

TEST_F(ViewControllerTest, InteractivePopGesturePopsWhenEnabled) {
    auto nav = showStack({"A", "B"});
    auto gesture = nav->interactivePopGestureRecognizer();
    EXPECT_EQ(gesture->view(), nav->view());
    gesture->setEnabled(false);
    // A disabled recognizer reports that it did not fire, and the stack keeps both controllers.
    EXPECT_FALSE(gesture->fire({200, 0}));
    EXPECT_EQ(nav->viewControllers().size(), 2u);
    gesture->setEnabled(true);
    EXPECT_TRUE(gesture->fire({200, 0}));
    // The stack shrinks as soon as the gesture fires, while the transition is still running.
    EXPECT_EQ(nav->viewControllers().size(), 1u);
    EXPECT_TRUE(nav->isTransitioning());  // popped animated
    EXPECT_TRUE(runUntil([&] { return !nav->isTransitioning(); }));
    gesture->fire({200, 0});  // only the root is left: nothing to pop
    EXPECT_EQ(nav->viewControllers().size(), 1u);
}

}  // namespace
