/*
 * Manages view controllers: loads their views on first use, reports when those views appear and
 * disappear, nests controllers in parents, shows them modally in a window and stacks them under a
 * navigation bar. Appearance changes come as begin and end pairs that move appearance_ and are
 * passed on to children. A modal or stack change does its first half at once; the second half
 * follows immediately, or on a later main run-loop turn when animated. Since such a half may still
 * be waiting, new presentations, dismissals and stack changes finish it first. Parents own
 * children by shared pointer, and children point back with a raw one.
 */
#include "platform/ui/ViewController.h"

#include <algorithm>

#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/threads/RunLoop.h"

namespace platform {

namespace {

constexpr ViewAutoresizing kFlexibleSize = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleHeight;

// Tells whether the presenter's view is taken out of its superview while covered. Any style but
// the two listed counts, so a newly added style is full screen by default.
bool isFullScreen(ModalPresentationStyle style) {
    return style != ModalPresentationStyle::OverFullScreen && style != ModalPresentationStyle::OverCurrentContext;
}

// The second half of a presentation or dismissal, while it waits for the
// next run-loop turn. Never destroyed, like the UI's other process-wide state.
std::shared_ptr<std::function<void()>>& pendingPresentation() {
    static auto& pending = *new std::shared_ptr<std::function<void()>>;
    return pending;
}

// Empties the slot before calling the step, so a completion that presents or dismisses again finds
// nothing pending and can queue its own step. The local pointer keeps the function alive while it
// runs.
void finishPendingPresentation() {
    auto pending = std::move(pendingPresentation());
    pendingPresentation().reset();
    if (pending) (*pending)();
}

// Without animation the step runs before this returns. Otherwise it replaces whatever is in the
// slot without running it, so callers must call finishPendingPresentation first.
void runPresentationStep(std::function<void()> finish, bool animated) {
    if (!animated) {
        finish();
        return;
    }
    auto holder = std::make_shared<std::function<void()>>(std::move(finish));
    pendingPresentation() = holder;
    std::weak_ptr<std::function<void()>> weak = holder;
    // The task holds a weak reference and compares it with the slot. If a later present or dismiss
    // has already run this step, the two no longer match and the task does nothing, so the step
    // isn't run twice.
    RunLoop::main()->perform([weak] {
        auto h = weak.lock();
        if (h && pendingPresentation() == h) finishPendingPresentation();
    });
}

}  // namespace

// --- ViewController ----------------------------------------------------------------

ViewController::~ViewController() {
    if (view_) view_->viewController_.reset();
    // Children can outlive this object through other owners, and their raw parent_ would then
    // dangle. The check leaves alone a child that points to a different parent.
    for (auto& child : children_)
        if (child->parent_ == this) child->parent_ = nullptr;
}

// Loads the view on the first call and returns the same one afterwards. viewDidLoad runs with
// view_ already set, so it can call view(). An override of loadView must not do so before setView,
// because view_ is still null and loading would start again.
std::shared_ptr<View> ViewController::view() {
    if (!view_) {
        // Holds a reference during the overridable calls, in case one of them drops the last
        // outside owner.
        auto keep = weak_from_this().lock();
        loadView();
        // An override may return without setting a view; the qualified call skips it and builds
        // the plain screen-sized one.
        if (!view_) ViewController::loadView();
        viewDidLoad();
    }
    return view_;
}

void ViewController::loadView() {
    auto v = std::make_shared<View>(Screen::mainScreen()->bounds());
    v->autoresizingMask = kFlexibleSize;
    setView(std::move(v));
}

// The old view's link is cleared only if it still names this controller, as another may have taken
// the view since. Passing null unloads the view, so the next view() loads again and repeats
// viewDidLoad. In a constructor weak_from_this is empty, and the view would get no link back.
void ViewController::setView(std::shared_ptr<View> view) {
    if (view_ && view_->viewController_.lock().get() == this) view_->viewController_.reset();
    view_ = std::move(view);
    if (view_) view_->viewController_ = weak_from_this();
}

void ViewController::updateViewConstraints() {
    if (view_) view_->updateConstraints();
}

// Opens a transition that endAppearanceTransition must close. A request in the direction already
// reached or under way is ignored, but a reversal is accepted: from Appearing, a call with false
// moves to Disappearing and viewDidAppear is not sent.
void ViewController::beginAppearanceTransition(bool isAppearing, bool animated) {
    if (isAppearing && (appearance_ == AppearanceState::Appearing || appearance_ == AppearanceState::Appeared)) return;
    if (!isAppearing && (appearance_ == AppearanceState::Disappearing || appearance_ == AppearanceState::Disappeared))
        return;
    auto keep = weak_from_this().lock();
    appearanceWillChange();
    appearanceAnimated_ = animated;
    if (isAppearing) {
        // Loading comes first, so viewDidLoad runs before viewWillAppear.
        view();
        appearance_ = AppearanceState::Appearing;
        viewWillAppear(animated);
    } else {
        appearance_ = AppearanceState::Disappearing;
        viewWillDisappear(animated);
    }
    // Records which children were told, so the end call reaches the same ones even if the
    // hierarchy changes in between. Children whose view isn't loaded or isn't inside this view are
    // skipped, such as the covered controllers of a navigation stack.
    forwarded_.clear();
    // Copies, because the children's callbacks may replace the view or change children_ during the
    // loop.
    const auto v = view_;
    const auto children = children_;
    for (const auto& child : children) {
        if (!v || !child->view_ || !child->view_->isDescendantOfView(v)) continue;
        forwarded_.push_back(child);
        child->beginAppearanceTransition(isAppearing, animated);
    }
}

// Closes the open transition with the animated flag saved when it began. With none open it
// returns, so a repeated call has no effect.
void ViewController::endAppearanceTransition() {
    auto keep = weak_from_this().lock();
    if (appearance_ == AppearanceState::Appearing) {
        appearance_ = AppearanceState::Appeared;
        viewDidAppear(appearanceAnimated_);
    } else if (appearance_ == AppearanceState::Disappearing) {
        appearance_ = AppearanceState::Disappeared;
        viewDidDisappear(appearanceAnimated_);
    } else {
        return;
    }
    // The list leaves the member before the children are called, since one of their callbacks may
    // start a new transition that refills forwarded_.
    const auto forwarded = std::move(forwarded_);
    forwarded_.clear();
    for (const auto& weak : forwarded)
        if (auto child = weak.lock()) child->endAppearanceTransition();
}

// Turns entering or leaving a window into a complete, unanimated appearance pair. It acts only
// from the settled states, so a controller already Appearing or Disappearing is left to the code
// that opened that transition.
void ViewController::viewDidChangeWindow(const std::shared_ptr<Window>& window) {
    if (window && !window->isHidden()) {
        if (appearance_ != AppearanceState::Disappeared) return;
        auto parent = parentViewController();
        // A child follows its parent, while a controller without one must be the window's root. A
        // modally presented controller is neither, and gets its callbacks from
        // presentViewController.
        const bool eligible = parent ? (parent->appearance_ == AppearanceState::Appeared ||
                                        parent->appearance_ == AppearanceState::Appearing)
                                     : window->rootViewController().get() == this;
        if (!eligible) return;
        beginAppearanceTransition(true, false);
        endAppearanceTransition();
    } else if (!window && appearance_ == AppearanceState::Appeared) {
        beginAppearanceTransition(false, false);
        endAppearanceTransition();
    }
}

// Does nothing when the state already agrees. If visible is true during Appearing, the begin call
// is ignored and the end call closes the transition already open.
void ViewController::windowVisibilityDidChange(bool visible) {
    if (visible == (appearance_ == AppearanceState::Appeared)) return;
    beginAppearanceTransition(visible, false);
    endAppearanceTransition();
}

void ViewController::setTitle(std::string title) {
    title_ = std::move(title);
    navigationItem()->title = title_;
}

// Created on first request with the current title. setTitle goes through here too, so it creates
// the item if needed and updates its title.
std::shared_ptr<NavigationItem> ViewController::navigationItem() {
    if (!navigationItem_) navigationItem_ = std::make_shared<NavigationItem>(title_);
    return navigationItem_;
}

void ViewController::setToolbarItems(std::vector<std::shared_ptr<BarButtonItem>> items, bool animated) {
    (void)animated;
    toolbarItems_ = std::move(items);
    // The toolbar shows the top controller's items. Any other controller just stores its own until
    // a stack change calls updateBars.
    if (auto nav = navigationController(); nav && nav->topViewController().get() == this) nav->updateBars();
}

// Gives null for a parent that no shared pointer owns yet, such as a navigation controller still
// in its constructor, where shared_from_this would throw.
std::shared_ptr<ViewController> ViewController::parentViewController() const {
    return parent_ ? parent_->weak_from_this().lock() : nullptr;
}

// Takes the child from any earlier parent; null, this controller itself and existing children are
// ignored. It sends the "will move" callback but not the "did move" one, which pushViewController
// and setViewControllers send once their transition is over.
void ViewController::addChildViewController(const std::shared_ptr<ViewController>& child) {
    if (!child || child.get() == this || child->parent_ == this) return;
    if (child->parent_) child->removeFromParentViewController();
    auto self = shared_from_this();
    child->willMoveToParentViewController(self);
    children_.push_back(child);
    child->parent_ = this;
}

void ViewController::removeFromParentViewController() {
    ViewController* parent = parent_;
    if (!parent) return;
    // The parent's list may hold the last reference, so erasing the entry could otherwise destroy
    // this object before the lines below run.
    auto keep = shared_from_this();
    std::erase(parent->children_, keep);
    parent_ = nullptr;
    // Only the "did move" callback is sent here; the pop methods send
    // willMoveToParentViewController(nullptr) themselves before their transition.
    didMoveToParentViewController(nullptr);
}

// Finds the nearest enclosing navigation controller. The search starts at the parent, so a
// navigation controller never finds itself.
std::shared_ptr<NavigationController> ViewController::navigationController() const {
    for (ViewController* p = parent_; p; p = p->parent_)
        if (auto nav = dynamic_cast<NavigationController*>(p))
            return std::static_pointer_cast<NavigationController>(nav->weak_from_this().lock());
    return nullptr;
}

// Modal links are kept on the topmost ancestor, so presenting or dismissing from any nested child
// works on the same pair. That ancestor must be owned by a shared pointer, or shared_from_this
// throws.
std::shared_ptr<ViewController> ViewController::rootAncestor() {
    ViewController* v = this;
    while (v->parent_) v = v->parent_;
    return v->shared_from_this();
}

std::shared_ptr<ViewController> ViewController::presentingViewController() const {
    for (const ViewController* v = this; v; v = v->parent_)
        if (auto p = v->presenting_.lock()) return p;
    return nullptr;
}

std::shared_ptr<ViewController> ViewController::presentedViewController() const {
    const ViewController* v = this;
    while (v->parent_) v = v->parent_;
    return v->presented_;
}

// Shows a controller over this controller's whole hierarchy. A refused request is logged, a null
// controller is ignored silently, and in both cases completion is not called.
void ViewController::presentViewController(const std::shared_ptr<ViewController>& controller, bool animated,
                                           std::function<void()> completion) {
    if (!controller) return;
    // Must come before the checks: a dismissal that is still waiting keeps presented_ set until
    // its second half, so presenting right after an animated dismissal would be refused.
    finishPendingPresentation();
    auto presenter = rootAncestor();
    if (presenter->presented_) {
        log(kPresentOverPresentedLog);
        return;
    }
    if (controller == presenter || controller->parent_ || controller->presenting_.lock()) {
        log("ViewController: can't present a controller that is already shown");
        return;
    }
    auto presenterView = presenter->viewIfLoaded();
    auto window = presenterView ? presenterView->window() : nullptr;
    if (!window) {
        log("ViewController: can't present from a controller whose view is not in a window");
        return;
    }
    // The presenter owns the presented controller and the link back is weak, so the pair forms no
    // ownership cycle.
    presenter->presented_ = controller;
    controller->presenting_ = presenter;
    controller->beingPresented_ = true;
    const bool full = isFullScreen(controller->modalPresentationStyle);
    if (full) presenter->beginAppearanceTransition(false, animated);
    controller->beginAppearanceTransition(true, animated);
    auto v = controller->view();
    v->setFrame(window->bounds());
    v->autoresizingMask = kFlexibleSize;
    window->addSubview(v);

    runPresentationStep(
        [presenter, controller, full, completion = std::move(completion)] {
            controller->endAppearanceTransition();
            if (full) {
                presenter->endAppearanceTransition();
                auto pv = presenter->viewIfLoaded();
                if (auto sup = pv ? pv->superview() : nullptr) {
                    // Saves the view's place before removing it, so dismissal can put it back: for
                    // subviews A, pv, B the index is 1. The presenter is already Disappeared here,
                    // so losing its window triggers no second round of callbacks.
                    const auto& subs = sup->subviews();
                    presenter->restoreSuperview_ = sup;
                    presenter->restoreIndex_ = size_t(std::find(subs.begin(), subs.end(), pv) - subs.begin());
                    pv->removeFromSuperview();
                }
            }
            controller->beingPresented_ = false;
            if (completion) completion();
        },
        animated);
}

// Closes what this hierarchy presents or, if that is nothing, the hierarchy itself. If A presents
// B and B presents C, a call on B or C closes C, while a call on A closes both B and C.
void ViewController::dismissViewControllerAnimated(bool animated, std::function<void()> completion) {
    finishPendingPresentation();
    auto root = rootAncestor();
    std::shared_ptr<ViewController> presenter, target;
    if (root->presented_) {
        presenter = root;
        target = root->presented_;
    } else if (auto p = root->presenting_.lock()) {
        presenter = p;
        target = root;
    } else {
        log("ViewController: nothing to dismiss");
        return;
    }
    std::vector<std::shared_ptr<ViewController>> chain{target};
    while (chain.back()->presented_) chain.push_back(chain.back()->presented_);
    auto top = chain.back();
    // The target sits directly over the presenter, so its style, not that of the topmost
    // controller, decides whether the presenter has to come back.
    const bool full = isFullScreen(target->modalPresentationStyle);

    top->beingDismissed_ = true;
    top->beginAppearanceTransition(false, animated);
    if (full) {
        presenter->beginAppearanceTransition(true, animated);
        auto pv = presenter->view();
        // The index is capped because siblings may have gone: a saved 3 with two subviews left
        // inserts at 2. Nothing is inserted if the old superview is gone or the view already has
        // another.
        if (auto sup = presenter->restoreSuperview_.lock(); sup && !pv->superview())
            sup->insertSubview(pv, std::min(presenter->restoreIndex_, sup->subviews().size()));
        presenter->restoreSuperview_.reset();
    }

    runPresentationStep(
        [presenter, chain, top, full, completion = std::move(completion)] {
            if (full) presenter->endAppearanceTransition();
            top->endAppearanceTransition();
            // Goes from the topmost controller down, removing views and cutting both links. The
            // captured chain keeps each controller alive while the presented_ pointers that owned
            // them are reset.
            for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
                if (auto v = (*it)->viewIfLoaded()) v->removeFromSuperview();
                (*it)->presenting_.reset();
                (*it)->presented_.reset();
            }
            presenter->presented_.reset();
            top->beingDismissed_ = false;
            if (completion) completion();
        },
        animated);
}

InterfaceOrientationMask ViewController::supportedInterfaceOrientations() const {
    return Device::current()->userInterfaceIdiom() == UserInterfaceIdiom::Pad
               ? kInterfaceOrientationMaskAll
               : kInterfaceOrientationMaskAllButUpsideDown;
}

InterfaceOrientation ViewController::interfaceOrientation() const {
    switch (Device::current()->facts().orientation) {
        case DeviceOrientation::PortraitUpsideDown: return InterfaceOrientation::PortraitUpsideDown;
        // The interface turns the other way from the device.
        case DeviceOrientation::LandscapeLeft: return InterfaceOrientation::LandscapeRight;
        case DeviceOrientation::LandscapeRight: return InterfaceOrientation::LandscapeLeft;
        // Covers Portrait and any orientation not listed above.
        default: return InterfaceOrientation::Portrait;
    }
}

// --- NavigationController ------------------------------------------------------------

// The navigation controller's own view: lays out the bars and the top view.
class NavigationView : public View {
public:
    NavigationView(const Rect& frame, std::weak_ptr<NavigationController> owner) : View(frame), owner_(owner) {}
    void layoutSubviews() override {
        if (auto nav = owner_.lock()) nav->layoutContent();
    }

private:
    // Weak, because the controller owns this view and a strong pointer back would keep both alive.
    std::weak_ptr<NavigationController> owner_;
};

// Links the root by hand, since addChildViewController calls shared_from_this, which throws inside
// a constructor. The root therefore gets no callback about its new parent. A null root leaves the
// stack empty.
NavigationController::NavigationController(std::shared_ptr<ViewController> rootViewController) {
    if (!rootViewController) return;
    if (rootViewController->parent_) rootViewController->removeFromParentViewController();
    rootViewController->parent_ = this;
    children_.push_back(rootViewController);
    stack_.push_back(std::move(rootViewController));
}

NavigationController::~NavigationController() = default;

std::shared_ptr<ViewController> NavigationController::topViewController() const {
    return stack_.empty() ? nullptr : stack_.back();
}

std::shared_ptr<ViewController> NavigationController::visibleViewController() const {
    if (auto presented = presentedViewController()) return presented;
    return topViewController();
}

// May be called before the view is loaded, so the first frame comes from the screen and
// layoutContent corrects it later. The hidden flag is kept apart from the bar and applied on
// creation.
std::shared_ptr<NavigationBar> NavigationController::navigationBar() {
    if (!navigationBar_) {
        const double width = Screen::mainScreen()->bounds().size.width;
        navigationBar_ = std::make_shared<NavigationBar>(Rect{0, kStatusBarHeight, width, kNavigationBarHeight});
        navigationBar_->autoresizingMask = kViewAutoresizingFlexibleWidth;
        navigationBar_->setHidden(navigationBarHidden_);
    }
    return navigationBar_;
}

std::shared_ptr<Toolbar> NavigationController::toolbar() {
    if (!toolbar_) {
        const Rect s = Screen::mainScreen()->bounds();
        toolbar_ = std::make_shared<Toolbar>(Rect{0, s.size.height - kToolbarHeight, s.size.width, kToolbarHeight});
        toolbar_->autoresizingMask = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleTopMargin;
        toolbar_->setHidden(toolbarHidden_);
    }
    return toolbar_;
}

std::shared_ptr<PanGestureRecognizer> NavigationController::interactivePopGestureRecognizer() {
    if (!popGesture_) {
        popGesture_ = std::make_shared<PanGestureRecognizer>();
        std::weak_ptr<ViewController> weak = weak_from_this();
        // The controller owns the recognizer, so the handler captures it weakly to avoid a cycle.
        // It acts once the pan has ended, and the root controller is never popped this way.
        popGesture_->addTarget(this, [weak](GestureRecognizer& r) {
            if (r.state() != GestureRecognizerState::Ended) return;
            auto nav = std::static_pointer_cast<NavigationController>(weak.lock());
            if (nav && nav->stack_.size() > 1) nav->popViewControllerAnimated(true);
        });
    }
    return popGesture_;
}

void NavigationController::loadView() {
    std::weak_ptr<NavigationController> weak = std::static_pointer_cast<NavigationController>(shared_from_this());
    auto v = std::make_shared<NavigationView>(Screen::mainScreen()->bounds(), weak);
    v->autoresizingMask = kFlexibleSize;
    // Set before the steps below, because layoutContent and installView return early while
    // viewIfLoaded is null.
    setView(v);
    // The toolbar goes in before the navigation bar; installView inserts content just below the
    // toolbar, which puts it beneath both.
    v->addSubview(toolbar());
    v->addSubview(navigationBar());
    v->addGestureRecognizer(interactivePopGestureRecognizer());
    layoutContent();
    if (auto top = topViewController()) installView(top);
    updateBars();
}

// A visible bar takes space from the content unless it is translucent and the controller extends
// under that edge. For bounds of 320 by 480 at the origin, an opaque bar ending at 64 and an
// opaque toolbar starting at 436, the content starts at y 64 with height 372.
Rect NavigationController::contentFrameForViewController(const ViewController& controller) {
    auto v = viewIfLoaded();
    const Rect b = v ? v->bounds() : Screen::mainScreen()->bounds();
    double top = 0, bottom = b.size.height;
    auto bar = navigationBar();
    if (!navigationBarHidden_ && (!bar->translucent || !(controller.edgesForExtendedLayout & kRectEdgeTop)))
        top = bar->frame().maxY();
    auto tools = toolbar();
    if (!toolbarHidden_ && (!tools->translucent || !(controller.edgesForExtendedLayout & kRectEdgeBottom)))
        bottom = tools->frame().minY();
    // In a very short view the bars can overlap, so the height is held at zero instead of going
    // negative.
    return {b.origin.x, b.origin.y + top, b.size.width, std::max(0.0, bottom - top)};
}

// Places the bars first, because contentFrameForViewController reads their frames. The top view is
// resized only while it is directly inside this view.
void NavigationController::layoutContent() {
    auto v = viewIfLoaded();
    if (!v) return;
    const Rect b = v->bounds();
    const double statusBar = Application::sharedApplication()->statusBarHidden ? 0 : kStatusBarHeight;
    navigationBar()->setFrame({b.origin.x, b.origin.y + statusBar, b.size.width, kNavigationBarHeight});
    toolbar()->setFrame({b.origin.x, b.origin.y + b.size.height - kToolbarHeight, b.size.width, kToolbarHeight});
    if (auto top = topViewController()) {
        auto tv = top->viewIfLoaded();
        if (tv && tv->superview() == v) tv->setFrame(contentFrameForViewController(*top));
    }
}

// Does nothing until the navigation view exists; loadView then installs whichever controller is on
// top. A view already in place only gets a new frame and mask.
void NavigationController::installView(const std::shared_ptr<ViewController>& controller) {
    auto navView = viewIfLoaded();
    if (!navView || !controller) return;
    auto v = controller->view();
    v->setFrame(contentFrameForViewController(*controller));
    v->autoresizingMask = kFlexibleSize;
    if (v->superview() != navView) navView->insertSubviewBelow(v, toolbar());
}

// The bar receives one item per controller, root first, while the toolbar takes the top
// controller's items, or none for an empty stack.
void NavigationController::updateBars() {
    std::vector<std::shared_ptr<NavigationItem>> items;
    for (const auto& vc : stack_) items.push_back(vc->navigationItem());
    navigationBar()->setItems(std::move(items));
    auto top = topViewController();
    toolbar()->items = top ? top->toolbarItems() : std::vector<std::shared_ptr<BarButtonItem>>{};
}

void NavigationController::setNavigationBarHidden(bool hidden, bool animated) {
    (void)animated;
    navigationBarHidden_ = hidden;
    navigationBar()->setHidden(hidden);
    layoutContent();
}

void NavigationController::setToolbarHidden(bool hidden, bool animated) {
    (void)animated;
    toolbarHidden_ = hidden;
    toolbar()->setHidden(hidden);
    layoutContent();
}

// Clears pending_ before the call, so a callback that pushes or pops can store a new transition
// without this one being run again.
void NavigationController::finishPendingTransition() {
    auto pending = std::move(pending_);
    pending_.reset();
    if (pending) (*pending)();
}

// Swaps the shown views after the caller has changed stack_. The after function runs once the swap
// is done, and there the callers settle parent links and moving flags.
void NavigationController::transition(std::shared_ptr<ViewController> from, std::shared_ptr<ViewController> to,
                                      bool animated, std::function<void()> after) {
    updateBars();
    auto navView = viewIfLoaded();
    // Unless this controller has fully appeared, the views are swapped with no appearance or
    // delegate calls made here. When it next appears, beginAppearanceTransition passes that on to
    // the installed child.
    if (!navView || appearanceState() != AppearanceState::Appeared) {
        if (navView) {
            if (from && from != to)
                if (auto fv = from->viewIfLoaded(); fv && fv->superview() == navView) fv->removeFromSuperview();
            if (to) installView(to);
        }
        if (after) after();
        return;
    }
    auto self = std::static_pointer_cast<NavigationController>(shared_from_this());
    if (to)
        if (auto d = delegate.lock()) d->willShowViewController(*this, *to, animated);
    if (from && from != to) from->beginAppearanceTransition(false, animated);
    if (to && to != from) {
        // Begins before the view is installed. A view entering the window while its controller was
        // still Disappeared would make viewDidChangeWindow run a whole pair at once, viewDidAppear
        // included.
        to->beginAppearanceTransition(true, animated);
        installView(to);
    }
    std::weak_ptr<NavigationController> weak = self;
    // Captures this controller weakly, since pending_ may store the function inside it, but holds
    // from and to strongly so that a popped controller lives until its last callbacks.
    auto finish = [weak, from, to, animated, after = std::move(after)] {
        auto nav = weak.lock();
        if (from && from != to) {
            from->endAppearanceTransition();
            auto fv = from->viewIfLoaded();
            // Removed only after the end call, when the controller is already Disappeared, and
            // only if the view hasn't been moved elsewhere.
            if (nav && fv && fv->superview() == nav->viewIfLoaded()) fv->removeFromSuperview();
        }
        if (to && to != from) to->endAppearanceTransition();
        if (after) after();
        if (nav && to)
            if (auto d = nav->delegate.lock()) d->didShowViewController(*nav, *to, animated);
    };
    if (!animated) {
        finish();
        return;
    }
    pending_ = std::make_shared<std::function<void()>>(std::move(finish));
    std::weak_ptr<std::function<void()>> weakPending = pending_;
    RunLoop::main()->perform([weak, weakPending] {
        auto nav = weak.lock();
        auto p = weakPending.lock();
        // Skips the work if another stack change has already finished this transition, as pending_
        // is then empty or holds a newer one.
        if (nav && p && nav->pending_ == p) nav->finishPendingTransition();
    });
}

void NavigationController::pushViewController(const std::shared_ptr<ViewController>& controller, bool animated) {
    if (!controller || controller.get() == this) return;
    if (std::find(stack_.begin(), stack_.end(), controller) != stack_.end()) {
        log("NavigationController: can't push a controller that is already on the stack");
        return;
    }
    // Waiting steps run before the top is read, because their callbacks can change the stack.
    finishPendingPresentation();
    finishPendingTransition();
    auto from = topViewController();
    addChildViewController(controller);
    stack_.push_back(controller);
    // Stays set until the transition is over, so the appearance callbacks can tell a push from a
    // plain reappearance.
    controller->movingToParent_ = true;
    std::weak_ptr<ViewController> weak = weak_from_this();
    transition(from, controller, animated, [weak, controller] {
        controller->movingToParent_ = false;
        // A callback may have removed the controller again by now; it is then not told that it has
        // arrived.
        if (auto nav = weak.lock(); nav && controller->parent_ == nav.get())
            controller->didMoveToParentViewController(nav);
    });
}

// Returns the removed controller, or null when only the root is left. An animated pop returns
// while that controller is still a child; its parent link is cut when the transition ends.
std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
    if (stack_.size() < 2) return nullptr;
    finishPendingPresentation();
    finishPendingTransition();
    auto popped = stack_.back();
    stack_.pop_back();
    popped->willMoveToParentViewController(nullptr);
    popped->movingFromParent_ = true;
    transition(popped, topViewController(), animated, [popped] {
        popped->movingFromParent_ = false;
        popped->removeFromParentViewController();
    });
    return popped;
}

// Returns the removed controllers in stack order: popping A, B, C, D to B gives C, D. Only D,
// whose view was showing, goes through the transition. If the target is already on top, the result
// is empty.
std::vector<std::shared_ptr<ViewController>> NavigationController::popToViewController(
    const std::shared_ptr<ViewController>& controller, bool animated) {
    auto it = std::find(stack_.begin(), stack_.end(), controller);
    if (it == stack_.end()) {
        log("NavigationController: can't pop to a controller that is not on the stack");
        return {};
    }
    if (it + 1 == stack_.end()) return {};
    finishPendingPresentation();
    finishPendingTransition();
    // Searches again because the callbacks just run may have changed stack_, which would
    // invalidate the earlier iterator.
    it = std::find(stack_.begin(), stack_.end(), controller);
    std::vector<std::shared_ptr<ViewController>> popped(it + 1, stack_.end());
    stack_.erase(it + 1, stack_.end());
    for (const auto& p : popped) {
        p->willMoveToParentViewController(nullptr);
        p->movingFromParent_ = true;
    }
    transition(popped.back(), controller, animated, [popped] {
        for (const auto& p : popped) {
            p->movingFromParent_ = false;
            p->removeFromParentViewController();
        }
    });
    return popped;
}

std::vector<std::shared_ptr<ViewController>> NavigationController::popToRootViewControllerAnimated(bool animated) {
    if (stack_.empty()) return {};
    return popToViewController(stack_.front(), animated);
}

// Replaces the whole stack, dropping nulls, this controller and repeats: A, null, B, A becomes A,
// B. Going from A, B to A, C removes B and adds C, while A gets no parent callbacks.
void NavigationController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                              bool animated) {
    finishPendingPresentation();
    finishPendingTransition();
    std::vector<std::shared_ptr<ViewController>> list;
    for (auto& c : controllers)
        if (c && c.get() != this && std::find(list.begin(), list.end(), c) == list.end()) list.push_back(c);
    auto oldTop = topViewController();
    const auto old = stack_;
    std::vector<std::shared_ptr<ViewController>> removed, added;
    for (const auto& c : old)
        if (std::find(list.begin(), list.end(), c) == list.end()) removed.push_back(c);
    for (const auto& c : list)
        if (std::find(old.begin(), old.end(), c) == old.end()) added.push_back(c);
    for (const auto& c : added) addChildViewController(c);
    for (const auto& c : removed) c->willMoveToParentViewController(nullptr);
    stack_ = std::move(list);
    auto newTop = topViewController();
    std::weak_ptr<ViewController> weak = weak_from_this();
    auto after = [weak, removed, added] {
        for (const auto& c : removed) c->removeFromParentViewController();
        auto nav = weak.lock();
        for (const auto& c : added)
            if (nav && c->parent_ == nav.get()) c->didMoveToParentViewController(nav);
    };
    // With the same controller on top there is no view to swap, so only the bars and parent links
    // are updated.
    if (oldTop != newTop) {
        transition(oldTop, newTop, animated, std::move(after));
    } else {
        updateBars();
        after();
    }
}

}  // namespace platform
