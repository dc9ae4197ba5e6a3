// View controllers: a lazily loaded view, the appearance calls, containment,
// modal presentation; and the navigation controller with its bar, toolbar and
// stack.
//
// Loading. view() loads the view the first time it is asked for: loadView
// (which makes a plain view of the main screen's bounds, flexible in width
// and height, unless overridden), then viewDidLoad.
//
// Appearance. A controller is disappeared, appearing, appeared or
// disappearing. beginAppearanceTransition calls viewWillAppear or
// viewWillDisappear (and loads the view first when it appears);
// endAppearanceTransition calls viewDidAppear or viewDidDisappear. A call that
// doesn't change the state does nothing, so no controller hears the same call
// twice in a row. A controller passes each call on to its children whose
// views are in its view's tree, after hearing it itself. Controllers appear:
//   - the window's root controller, when the window shows or when the
//     controller's view enters the shown window; it disappears when the window
//     hides or its view leaves;
//   - a child whose view enters the shown window while its parent has appeared
//     (and disappears when its view leaves it);
//   - through the navigation controller and presentation, in this order:
//
//   push B over A     A will disappear, B will appear | A did disappear, B did appear
//   pop B back to A   B will disappear, A will appear | B did disappear, A did appear
//   present B from A  A will disappear, B will appear | B did appear, A did disappear, completion
//   dismiss B to A    B will disappear, A will appear | A did appear, B did disappear, completion
//
// What follows "|" happens on the next turn of the main run loop when the
// change is animated, at once when not. A navigation controller that isn't on
// screen (not appeared) changes its stack without appearance calls. A new
// change (of any navigation controller, or a presentation) finishes a
// presentation or a change of the same navigation controller still pending
// first, so a push right after an animated dismissal (as a picker's delegate
// does) sees the stack on screen. popTo and setViewControllers
// work like pop and push between the old and the new top; controllers in
// between hear nothing.
//
// Containment. addChildViewController calls the child's
// willMoveToParentViewController(parent); the caller calls
// didMoveToParentViewController. removeFromParentViewController calls
// didMoveToParentViewController(nullptr); the caller calls
// willMoveToParentViewController(nullptr) before. The navigation controller
// does both for the controllers it pushes and pops (the popped hear
// didMoveToParentViewController(nullptr) when the pop has finished).
//
// Presentation. A controller presents from the root of its parent chain (its
// navigation controller, say), which must be in a window and present nothing
// yet; the presented view fills that window. Full-screen styles take the
// presenter's view out of the window until the dismissal (the "over" styles
// leave it, and the presenter does not disappear). dismissViewController on
// the presenter dismisses what it presents; on the presented controller (or
// a child of it) it asks the presenter; controllers presented above it go
// along (only the topmost hears the disappearance). A refused presentation or
// dismissal is logged and calls no completion. Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/View.h"

namespace platform {

class NavigationController;

enum class InterfaceOrientation : int64_t {
    Unknown = 0,
    Portrait = 1,
    PortraitUpsideDown = 2,
    LandscapeLeft = 4,
    LandscapeRight = 3,
};

using InterfaceOrientationMask = uint64_t;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskPortrait = 1 << 1;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskPortraitUpsideDown = 1 << 2;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskLandscapeRight = 1 << 3;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskLandscapeLeft = 1 << 4;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskLandscape = (1 << 3) | (1 << 4);
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskAll = 30;
inline constexpr InterfaceOrientationMask kInterfaceOrientationMaskAllButUpsideDown = 26;

using RectEdge = uint64_t;
// The log line of a presentation refused because the presenter already
// presents another controller (presentViewController).
inline constexpr const char* kPresentOverPresentedLog =
    "ViewController: can't present a controller from one that already presents another";

inline constexpr RectEdge kRectEdgeNone = 0;
inline constexpr RectEdge kRectEdgeTop = 1 << 0;
inline constexpr RectEdge kRectEdgeLeft = 1 << 1;
inline constexpr RectEdge kRectEdgeBottom = 1 << 2;
inline constexpr RectEdge kRectEdgeRight = 1 << 3;
inline constexpr RectEdge kRectEdgeAll = 15;

enum class ModalPresentationStyle : int64_t {
    FullScreen = 0,
    PageSheet = 1,
    FormSheet = 2,
    CurrentContext = 3,
    Custom = 4,
    OverFullScreen = 5,
    OverCurrentContext = 6,
    Popover = 7,
    None = -1,
};

enum class ModalTransitionStyle : int64_t { CoverVertical = 0, FlipHorizontal = 1, CrossDissolve = 2, PartialCurl = 3 };

enum class AppearanceState { Disappeared, Appearing, Appeared, Disappearing };

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    ViewController() = default;
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // --- The view -------------------------------------------------------------------
    std::shared_ptr<View> view();
    std::shared_ptr<View> viewIfLoaded() const { return view_; }
    void setView(std::shared_ptr<View> view);
    bool isViewLoaded() const { return view_ != nullptr; }
    void loadViewIfNeeded() { view(); }

    virtual void loadView();
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool animated) { (void)animated; }
    virtual void viewDidAppear(bool animated) { (void)animated; }
    virtual void viewWillDisappear(bool animated) { (void)animated; }
    virtual void viewDidDisappear(bool animated) { (void)animated; }
    // Around the view's layoutSubviews.
    virtual void viewWillLayoutSubviews() {}
    virtual void viewDidLayoutSubviews() {}
    // When the view's constraints are updated: the view's updateConstraints here.
    virtual void updateViewConstraints();
    virtual void didReceiveMemoryWarning() {}

    // --- Appearance -------------------------------------------------------------------
    AppearanceState appearanceState() const { return appearance_; }
    void beginAppearanceTransition(bool isAppearing, bool animated);
    void endAppearanceTransition();
    bool isBeingPresented() const { return beingPresented_; }
    bool isBeingDismissed() const { return beingDismissed_; }
    bool isMovingToParentViewController() const { return movingToParent_; }
    bool isMovingFromParentViewController() const { return movingFromParent_; }

    // --- Title and items ------------------------------------------------------------
    const std::string& title() const { return title_; }
    // Also the navigation item's title.
    void setTitle(std::string title);
    // Made on first use, with the controller's title.
    std::shared_ptr<NavigationItem> navigationItem();
    std::vector<std::shared_ptr<BarButtonItem>> toolbarItems() const { return toolbarItems_; }
    void setToolbarItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated = false);
    bool hidesBottomBarWhenPushed = false;

    // --- Containment ----------------------------------------------------------------
    std::shared_ptr<ViewController> parentViewController() const;
    const std::vector<std::shared_ptr<ViewController>>& childViewControllers() const { return children_; }
    // Takes the child from its current parent first.
    void addChildViewController(const std::shared_ptr<ViewController>& child);
    void removeFromParentViewController();
    virtual void willMoveToParentViewController(const std::shared_ptr<ViewController>& parent) { (void)parent; }
    virtual void didMoveToParentViewController(const std::shared_ptr<ViewController>& parent) { (void)parent; }
    // The nearest navigation controller among the parents.
    std::shared_ptr<NavigationController> navigationController() const;

    // --- Presentation -----------------------------------------------------------------
    void presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                               std::function<void()> completion = {});
    void dismissViewControllerAnimated(bool animated, std::function<void()> completion = {});
    // The same as dismissViewControllerAnimated.
    void dismissViewController(bool animated, std::function<void()> completion = {}) {
        dismissViewControllerAnimated(animated, std::move(completion));
    }
    // The older forms.
    void presentModalViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
        presentViewController(controller, animated);
    }
    void dismissModalViewControllerAnimated(bool animated) { dismissViewControllerAnimated(animated); }
    // Who presented this controller (or the nearest presented parent).
    std::shared_ptr<ViewController> presentingViewController() const;
    // What the root of this controller's parent chain presents.
    std::shared_ptr<ViewController> presentedViewController() const;
    ModalPresentationStyle modalPresentationStyle = ModalPresentationStyle::FullScreen;
    ModalTransitionStyle modalTransitionStyle = ModalTransitionStyle::CoverVertical;
    bool definesPresentationContext = false;
    bool providesPresentationContextTransitionStyle = false;

    // --- Layout flags (stored) -----------------------------------------------------------
    RectEdge edgesForExtendedLayout = kRectEdgeAll;
    bool extendedLayoutIncludesOpaqueBars = false;
    bool automaticallyAdjustsScrollViewInsets = true;
    bool wantsFullScreenLayout = false;
    Size preferredContentSize;

    // --- Orientation and status bar ----------------------------------------------------
    virtual bool shouldAutorotate() const { return true; }
    // All but upside down on a phone, all on other devices.
    virtual InterfaceOrientationMask supportedInterfaceOrientations() const;
    // The older query: portrait only.
    virtual bool shouldAutorotateToInterfaceOrientation(InterfaceOrientation orientation) const {
        return orientation == InterfaceOrientation::Portrait;
    }
    // From the device's orientation (portrait when it is flat or unknown).
    InterfaceOrientation interfaceOrientation() const;
    virtual bool prefersStatusBarHidden() const { return false; }
    void setNeedsStatusBarAppearanceUpdate() {}

    bool editing = false;
    virtual void setEditing(bool value, bool animated) {
        (void)animated;
        editing = value;
    }

protected:
    // Before this controller's appearance changes (a container finishes its
    // own pending transition here).
    virtual void appearanceWillChange() {}

private:
    friend class View;
    friend class Window;
    friend class NavigationController;

    void viewDidChangeWindow(const std::shared_ptr<Window>& window);
    void windowVisibilityDidChange(bool visible);
    std::shared_ptr<ViewController> rootAncestor();

    std::shared_ptr<View> view_;
    AppearanceState appearance_ = AppearanceState::Disappeared;
    bool appearanceAnimated_ = false;
    std::vector<std::weak_ptr<ViewController>> forwarded_;
    bool beingPresented_ = false;
    bool beingDismissed_ = false;
    bool movingToParent_ = false;
    bool movingFromParent_ = false;

    std::string title_;
    std::shared_ptr<NavigationItem> navigationItem_;
    std::vector<std::shared_ptr<BarButtonItem>> toolbarItems_;

    // Not owned: a parent clears it in its children when it goes.
    ViewController* parent_ = nullptr;
    std::vector<std::shared_ptr<ViewController>> children_;

    std::shared_ptr<ViewController> presented_;
    std::weak_ptr<ViewController> presenting_;
    // Where the presenter's view was when a full-screen presentation took it
    // out of the window.
    std::weak_ptr<View> restoreSuperview_;
    size_t restoreIndex_ = 0;
};

class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void willShowViewController(NavigationController& navigationController, ViewController& viewController,
                                        bool animated) {
        (void)navigationController, (void)viewController, (void)animated;
    }
    virtual void didShowViewController(NavigationController& navigationController, ViewController& viewController,
                                       bool animated) {
        (void)navigationController, (void)viewController, (void)animated;
    }
};

// A stack of controllers, the top one's view shown under a navigation bar
// (at the top, below the status bar) and above a toolbar (at the bottom,
// hidden by default). The top controller's view fills the rest: the whole
// view, or, where a bar shows and is opaque or the controller's extended
// edges leave that side out, the space beside the bar. The bar's items are
// the navigation items of the stack; the toolbar's items the top controller's
// toolbar items.
class NavigationController : public ViewController {
public:
    NavigationController() = default;
    // The root becomes the first child without the move calls (the
    // navigation controller can't be named by a shared pointer yet).
    explicit NavigationController(std::shared_ptr<ViewController> rootViewController);
    ~NavigationController() override;

    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers, bool animated = false);
    std::shared_ptr<ViewController> topViewController() const;
    // What the top controller presents, when it does; else the top controller.
    std::shared_ptr<ViewController> visibleViewController() const;

    // A controller already on the stack is refused (logged).
    void pushViewController(const std::shared_ptr<ViewController>& controller, bool animated);
    // nullptr (and nothing happens) when only the root is left.
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated);
    // The controllers popped, bottom first; none when the controller isn't on
    // the stack (logged) or is the top.
    std::vector<std::shared_ptr<ViewController>> popToViewController(const std::shared_ptr<ViewController>& controller,
                                                                     bool animated);
    std::vector<std::shared_ptr<ViewController>> popToRootViewControllerAnimated(bool animated);
    // Whether a change is still waiting for its second half.
    bool isTransitioning() const { return pending_ != nullptr; }

    bool isNavigationBarHidden() const { return navigationBarHidden_; }
    void setNavigationBarHidden(bool hidden, bool animated = false);
    std::shared_ptr<NavigationBar> navigationBar();
    bool isToolbarHidden() const { return toolbarHidden_; }
    void setToolbarHidden(bool hidden, bool animated = false);
    std::shared_ptr<Toolbar> toolbar();
    // A pan recognizer on the controller's view; when it ends (enabled, with
    // more than the root on the stack) the top controller is popped, animated.
    std::shared_ptr<PanGestureRecognizer> interactivePopGestureRecognizer();

    std::weak_ptr<NavigationControllerDelegate> delegate;

    void loadView() override;

    // The frame the controller's view gets in this controller's view.
    Rect contentFrameForViewController(const ViewController& controller);

protected:
    void appearanceWillChange() override { finishPendingTransition(); }

private:
    friend class NavigationView;
    friend class ViewController;
    void transition(std::shared_ptr<ViewController> from, std::shared_ptr<ViewController> to, bool animated,
                    std::function<void()> after);
    void finishPendingTransition();
    void installView(const std::shared_ptr<ViewController>& controller);
    void updateBars();
    void layoutContent();

    std::vector<std::shared_ptr<ViewController>> stack_;
    std::shared_ptr<NavigationBar> navigationBar_;
    std::shared_ptr<Toolbar> toolbar_;
    std::shared_ptr<PanGestureRecognizer> popGesture_;
    bool navigationBarHidden_ = false;
    bool toolbarHidden_ = true;
    std::shared_ptr<std::function<void()>> pending_;
};

}  // namespace platform
