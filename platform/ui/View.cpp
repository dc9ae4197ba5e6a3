/*
 * Keeps a tree of views, each with a layer that holds its geometry, and carries changes through
 * it. Marking a view for layout or display inside a window queues a pass on the main run loop,
 * which updates constraints, lays out and then draws the windows concerned. Moving a view tells
 * its subtree about the new window before and after the tree changes. Animations apply their
 * changes at once inside a transaction, and only the completion waits for the run loop;
 * process-wide state counts and records them. Windows add visibility, key status and simulated
 * taps.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <typeinfo>

#include "platform/core/ClassName.h"
#include "platform/core/Log.h"
#include "platform/device/Application.h"
#include "platform/device/Device.h"
#include "platform/graphics/DrawingRecord.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"

namespace platform {

// --- Screen -------------------------------------------------------------------------

std::shared_ptr<Screen> Screen::mainScreen() {
    // Never destroyed, like the UI's other process-wide state.
    static const auto& screen = *new std::shared_ptr<Screen>(std::make_shared<Screen>());
    return screen;
}

Rect Screen::bounds() const {
    const auto size = Device::current()->facts().screenBounds;
    return {0, 0, size.width, size.height};
}

Rect Screen::applicationFrame() const {
    Rect r = bounds();
    if (!Application::sharedApplication()->statusBarHidden) {
        // The top moves down and the height shrinks by the same amount, so the bottom edge stays
        // where the screen ends.
        r.origin.y += kStatusBarHeight;
        r.size.height -= kStatusBarHeight;
    }
    return r;
}

double Screen::scale() const {
    const auto facts = Device::current()->facts();
    // A device that does not answer the scale question counts as 1.0, whatever its screenScale
    // says.
    return facts.screenAnswersScale ? facts.screenScale : 1.0;
}

bool Screen::answersScale() const { return Device::current()->facts().screenAnswersScale; }

// --- Layout constraints ------------------------------------------------------------------

std::shared_ptr<LayoutConstraint> LayoutConstraint::constraintWithItem(const std::shared_ptr<View>& firstItem,
                                                                       LayoutAttribute firstAttribute,
                                                                       LayoutRelation relation,
                                                                       const std::shared_ptr<View>& secondItem,
                                                                       LayoutAttribute secondAttribute,
                                                                       double multiplier, double constant) {
    auto c = std::make_shared<LayoutConstraint>();
    c->firstItem = firstItem;
    c->firstAttribute = firstAttribute;
    c->relation = relation;
    c->secondItem = secondItem;
    c->secondAttribute = secondAttribute;
    c->multiplier = multiplier;
    c->constant = constant;
    return c;
}

// --- The end-of-turn pass: layout, then display ---------------------------------------------

namespace {

// The requests gathered for the next pass. The flag is true from the first request until the pass
// starts. A view may be listed more than once; runDisplayPass reduces the list to distinct
// windows.
struct DisplayPass {
    bool scheduled = false;
    std::vector<std::weak_ptr<View>> views;
};

// Never destroyed: the views it holds stay until the process has ended.
DisplayPass& displayPass() {
    static auto& pass = *new DisplayPass;
    return pass;
}

void runDisplayPass() {
    auto& pass = displayPass();
    // The list is taken and the flag cleared before any work, so a mark set during layout or
    // drawing queues a further pass and does not disturb this loop.
    auto views = std::move(pass.views);
    pass.views.clear();
    pass.scheduled = false;
    std::vector<std::shared_ptr<View>> roots;
    for (const auto& weak : views) {
        auto view = weak.lock();
        if (!view) continue;
        auto window = view->window();
        // A view that has left its window is dropped here but keeps its marks;
        // notifyDidMoveToWindow queues it again when it enters a window.
        if (!window) continue;
        std::shared_ptr<View> root = window;
        if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
    // Constraints come before layout in each window, and all windows are laid out before the first
    // one draws, so drawRect sees the settled geometry.
    for (const auto& root : roots) {
        root->updateConstraintsIfNeeded();
        root->layoutIfNeeded();
    }
    for (const auto& root : roots) {
        // Displaying walks the whole tree; marks below unmarked views count too.
        std::vector<std::shared_ptr<View>> stack{root};
        while (!stack.empty()) {
            auto v = std::move(stack.back());
            stack.pop_back();
            v->displayIfNeeded();
            // Pushed in reverse, so the first subview is popped first: parents draw before
            // children, and siblings from back to front. The stack holds strong references, which
            // keep a waiting view alive if a drawRect removes it.
            for (auto it = v->subviews().rbegin(); it != v->subviews().rend(); ++it) stack.push_back(*it);
        }
    }
}

void scheduleDisplayPass(const std::shared_ptr<View>& view) {
    auto& pass = displayPass();
    pass.views.push_back(view);
    // Marks made while a pass is waiting join it: ten marked views still cost one run-loop call.
    if (pass.scheduled) return;
    pass.scheduled = true;
    RunLoop::main()->perform(runDisplayPass);
}

// --- Animation bookkeeping -------------------------------------------------------------------

struct CommittedAnimation {
    std::string identifier;
    void* context = nullptr;
    double duration = 0.2;
    double delay = 0;
    ViewAnimationOptions options = 0;
    std::function<void(const std::string&, bool, void*)> didStop;
};

// State shared by all animations. depth counts the block closures running right now, inFlight the
// animations whose completion has not yet run, and committing is a stack of open begin/commit
// blocks with the innermost at the back.
struct AnimationState {
    bool enabled = true;
    int depth = 0;
    size_t inFlight = 0;
    uint64_t nextRecord = 1;
    std::deque<std::pair<uint64_t, ViewAnimationRecord>> records;
    std::vector<CommittedAnimation> committing;
};

// Never destroyed, like the display pass.
AnimationState& animationState() {
    static auto& state = *new AnimationState;
    return state;
}

// Stores the record under a rising number and answers that number, which the completion uses to
// find it again. Only the newest 64 stay: a 65th drops the oldest, and a completion whose record
// was dropped simply finds none.
uint64_t recordAnimation(ViewAnimationRecord record) {
    auto& s = animationState();
    const uint64_t id = s.nextRecord++;
    s.records.emplace_back(id, std::move(record));
    while (s.records.size() > 64) s.records.pop_front();
    return id;
}

// Runs the closure now and finishes the animation on the next turn.
void runAnimation(ViewAnimationRecord record, const std::function<void()>& animations,
                  std::function<void(bool)> completion) {
    auto& s = animationState();
    const double duration = record.duration;
    const uint64_t id = recordAnimation(std::move(record));
    ++s.inFlight;
    // Raised only while the closure runs, which is what isAnimating looks at. It is a count, not a
    // flag, because a closure may start another animation.
    ++s.depth;
    Transaction::begin();
    // A duration of zero or less gives the transaction the default duration, while the record
    // keeps the value that was passed in.
    Transaction::setAnimationDuration(duration > 0 ? duration : kDefaultAnimationDuration);
    if (animations) animations();
    Transaction::commit();
    --s.depth;
    // Queued even when there is no completion, since this closure also marks the record completed
    // and lowers the in-flight count.
    RunLoop::main()->perform([id, completion = std::move(completion)] {
        auto& st = animationState();
        for (auto& [rid, r] : st.records)
            if (rid == id) r.completed = true;
        if (st.inFlight > 0) --st.inFlight;
        if (completion) completion(true);
    });
}

}  // namespace

// --- View ---------------------------------------------------------------------------------------

View::View(const Rect& frame) : layer_(std::make_shared<Layer>()) {
    // The frame is set before the layer knows its owner, so the layer can't reach a view that is
    // still being built.
    layer_->setFrame(frame);
    layer_->owner_ = this;
}

View::~View() {
    // The layer is shared and may outlive the view, while its owner link is a plain pointer that
    // would be left dangling.
    layer_->owner_ = nullptr;
    for (auto& sub : subviews_) sub->superview_.reset();
    for (auto& r : gestureRecognizers_) r->view_.reset();
}

// Frame, bounds, centre and transform live only in the layer; these accessors pass through, so the
// view has no copy to keep in step.
Rect View::frame() const { return layer_->frame(); }

void View::setFrame(const Rect& frame) { layer_->setFrame(frame); }

Rect View::bounds() const { return layer_->bounds(); }

void View::setBounds(const Rect& bounds) { layer_->setBounds(bounds); }

Point View::center() const { return layer_->position(); }

void View::setCenter(Point center) { layer_->setPosition(center); }

AffineTransform View::transform() const { return layer_->affineTransform(); }

void View::setTransform(const AffineTransform& transform) { layer_->setAffineTransform(transform); }

void View::layerBoundsDidChange(const Rect& oldBounds) {
    const Rect b = bounds();
    // The hook hears about every change passed in here, origin or size, and runs before the
    // subviews are resized.
    boundsDidChange(oldBounds);
    // When only the origin moved, as in scrolling, the subviews keep their frames and no redraw is
    // asked for.
    if (b.size == oldBounds.size) return;
    if (autoresizesSubviews) resizeSubviews(oldBounds.size);
    setNeedsLayout();
    if (contentMode == ViewContentMode::Redraw) setNeedsDisplay();
}

void View::resizeSubviews(Size oldSize) {
    const Size newSize = bounds().size;
    const auto subs = subviews_;
    for (const auto& sub : subs) sub->autoresize(oldSize, newSize);
}

namespace {

// Shares delta among the flexible parts of one axis; answers the new start
// and length.
std::pair<double, double> autoresizeAxis(double start, double length, double oldSuper, double delta, bool flexStart,
                                         bool flexLength, bool flexEnd) {
    // The margin after the view, which together with start and length makes up the old superview
    // length.
    const double end = oldSuper - (start + length);
    const int count = int(flexStart) + int(flexLength) + int(flexEnd);
    if (count == 0 || delta == 0) return {start, length};
    // Each flexible part takes a share in proportion to its size. With start 20, length 60 and old
    // superview 100, the end is 20; if all three flex and the superview grows by 50, they gain 10,
    // 30 and 10, giving 30, 90 and 30.
    const double sum = (flexStart ? start : 0) + (flexLength ? length : 0) + (flexEnd ? end : 0);
    auto share = [&](bool flexible, double value) {
        if (!flexible) return 0.0;
        // When the flexible parts add up to zero there is no proportion to follow, and they share
        // delta equally.
        return sum != 0 ? delta * value / sum : delta / count;
    };
    const double newStart = start + share(flexStart, start);
    // A shrinking superview can't push the length below zero.
    const double newLength = std::max(0.0, length + share(flexLength, length));
    return {newStart, newLength};
}

}  // namespace

void View::autoresize(Size oldSuperSize, Size newSuperSize) {
    const ViewAutoresizing m = autoresizingMask;
    if (m == kViewAutoresizingNone) return;
    const Rect f = frame();
    const auto [x, w] = autoresizeAxis(f.minX(), f.width(), oldSuperSize.width, newSuperSize.width - oldSuperSize.width,
                                       m & kViewAutoresizingFlexibleLeftMargin, m & kViewAutoresizingFlexibleWidth,
                                       m & kViewAutoresizingFlexibleRightMargin);
    const auto [y, h] = autoresizeAxis(f.minY(), f.height(), oldSuperSize.height,
                                       newSuperSize.height - oldSuperSize.height, m & kViewAutoresizingFlexibleTopMargin,
                                       m & kViewAutoresizingFlexibleHeight, m & kViewAutoresizingFlexibleBottomMargin);
    const Rect r{x, y, w, h};
    if (r != f) setFrame(r);
}

// Searches depth first, starting with the view itself, so when tags repeat the first match in
// subview order wins.
std::shared_ptr<View> View::viewWithTag(int64_t t) {
    if (tag == t) return shared_from_this();
    for (const auto& sub : subviews_)
        if (auto found = sub->viewWithTag(t)) return found;
    return nullptr;
}

std::shared_ptr<Window> View::window() const {
    const View* v = this;
    while (auto s = v->superview_.lock()) v = s.get();
    // Only a Window at the top of the chain counts; a detached tree answers null, which is how
    // other methods tell that there is nothing to schedule.
    if (auto w = dynamic_cast<const Window*>(v))
        return std::static_pointer_cast<Window>(std::const_pointer_cast<View>(w->shared_from_this()));
    return nullptr;
}

// A view counts as its own descendant, and a null view has none.
bool View::isDescendantOfView(const std::shared_ptr<const View>& view) const {
    if (!view) return false;
    for (const View* v = this; v;) {
        if (v == view.get()) return true;
        auto s = v->superview_.lock();
        v = s.get();
    }
    return false;
}

void View::addSubview(const std::shared_ptr<View>& view) { insertSubview(view, subviews_.size()); }

void View::insertSubview(const std::shared_ptr<View>& view, size_t index) {
    if (!view) return;
    // Either case would make the view its own ancestor, and the loops that climb through
    // superviews would never end.
    if (view.get() == this || isDescendantOfView(view)) {
        log("View: can't add a view to itself or to one of its descendants");
        return;
    }
    auto self = shared_from_this();
    // A strong reference of its own: erasing from the old parent may drop the last other owner,
    // and the argument may refer to an element of the very list being changed.
    auto keep = view;
    auto oldSuper = keep->superview();
    if (oldSuper.get() == this) {
        auto it = std::find(subviews_.begin(), subviews_.end(), keep);
        subviews_.erase(it);
        // The index counts after the removal: in A, B, C, moving A to index 2 gives B, C, A. A
        // move within the same parent sends no move callbacks.
        subviews_.insert(subviews_.begin() + ptrdiff_t(std::min(index, subviews_.size())), keep);
        setNeedsLayout();
        return;
    }
    // Both windows are read before the tree changes, because window() follows the superview links.
    // Window callbacks are sent only when the two differ.
    const auto oldWindow = keep->window();
    const auto newWindow = window();
    // The "will" callbacks run while the old tree still stands, and the "did" callbacks below once
    // the new one is complete.
    keep->willMoveToSuperview(self);
    if (oldWindow != newWindow) keep->notifyWillMoveToWindow(newWindow);
    if (oldSuper) {
        oldSuper->willRemoveSubview(keep);
        std::erase(oldSuper->subviews_, keep);
        oldSuper->setNeedsLayout();
    }
    keep->superview_ = self;
    // The index is limited here, not at the start, because the callbacks above may have changed
    // the number of subviews.
    subviews_.insert(subviews_.begin() + ptrdiff_t(std::min(index, subviews_.size())), keep);
    if (oldWindow != newWindow) {
        keep->notifyDidMoveToWindow(newWindow);
        // A second walk, so controllers hear of the new window only after every view in the
        // subtree has had didMoveToWindow.
        keep->notifyControllersOfWindow(newWindow);
    }
    keep->didMoveToSuperview();
    didAddSubview(keep);
    setNeedsLayout();
}

void View::insertSubviewAbove(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
    if (!view) return;
    if (view->superview().get() == this) {
        auto keep = view;
        std::erase(subviews_, keep);
        // Looked up after the erase, which shifts positions. A sibling that isn't found puts the
        // view on top.
        auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
        subviews_.insert(it == subviews_.end() ? it : it + 1, keep);
        return;
    }
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    // One past the sibling: above the view at index 2 means index 3. The full insertion then sends
    // the move callbacks.
    insertSubview(view, it == subviews_.end() ? subviews_.size() : size_t(it - subviews_.begin()) + 1);
}

void View::insertSubviewBelow(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling) {
    if (!view) return;
    if (view->superview().get() == this) {
        auto keep = view;
        std::erase(subviews_, keep);
        auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
        // The opposite default to insertSubviewAbove: without the sibling, the view goes to the
        // very back.
        subviews_.insert(it == subviews_.end() ? subviews_.begin() : it, keep);
        return;
    }
    auto it = std::find(subviews_.begin(), subviews_.end(), sibling);
    insertSubview(view, it == subviews_.end() ? 0 : size_t(it - subviews_.begin()));
}

void View::removeFromSuperview() {
    auto oldSuper = superview();
    if (!oldSuper) return;
    // The parent's list may hold the last reference, so this one keeps the view alive for the
    // callbacks after the erase.
    auto self = shared_from_this();
    const auto oldWindow = window();
    willMoveToSuperview(nullptr);
    if (oldWindow) notifyWillMoveToWindow(nullptr);
    oldSuper->willRemoveSubview(self);
    std::erase(oldSuper->subviews_, self);
    superview_.reset();
    if (oldWindow) {
        notifyDidMoveToWindow(nullptr);
        notifyControllersOfWindow(nullptr);
    }
    didMoveToSuperview();
    // The former parent is marked for layout so that it can close the gap; the removed view itself
    // is not marked.
    oldSuper->setNeedsLayout();
}

void View::bringSubviewToFront(const std::shared_ptr<View>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // The end of the list is the front. Bringing B forward in A, B, C, D gives A, C, D, B, and the
    // others keep their order.
    std::rotate(it, it + 1, subviews_.end());
}

void View::sendSubviewToBack(const std::shared_ptr<View>& view) {
    auto it = std::find(subviews_.begin(), subviews_.end(), view);
    if (it == subviews_.end()) return;
    // Sending C back in A, B, C gives C, A, B.
    std::rotate(subviews_.begin(), it, it + 1);
}

void View::exchangeSubviewAtIndex(size_t index1, size_t index2) {
    // Does nothing when either index is out of range.
    if (index1 >= subviews_.size() || index2 >= subviews_.size()) return;
    std::swap(subviews_[index1], subviews_[index2]);
}

void View::notifyWillMoveToWindow(const std::shared_ptr<Window>& window) {
    willMoveToWindow(window);
    // Copied after the view's own callback, so subviews added there are told as well, and changes
    // made by their callbacks can't upset the loop.
    const auto subs = subviews_;
    for (const auto& sub : subs) sub->notifyWillMoveToWindow(window);
}

void View::notifyDidMoveToWindow(const std::shared_ptr<Window>& window) {
    didMoveToWindow();
    // Marks set outside a window queued no pass, so a view that enters one with marks pending asks
    // for it here. Leaving a window asks for nothing.
    if (window && (needsLayout_ || needsDisplay_ || needsUpdateConstraints_)) scheduleDisplayPass(shared_from_this());
    const auto subs = subviews_;
    for (const auto& sub : subs) sub->notifyDidMoveToWindow(window);
}

void View::notifyControllersOfWindow(const std::shared_ptr<Window>& window) {
    // A view without a controller is passed over, but the walk still goes on into its subviews.
    if (auto vc = viewController()) vc->viewDidChangeWindow(window);
    const auto subs = subviews_;
    for (const auto& sub : subs) sub->notifyControllersOfWindow(window);
}

void View::setHidden(bool hidden) { layer_->hidden = hidden; }

void View::setAlpha(double alpha) {
    // The full double is kept beside the layer's float, and hitTest compares against the double.
    alpha_ = alpha;
    layer_->opacity = float(alpha);
}

void View::setBackgroundColor(std::optional<Color> color) { layer_->backgroundColor = color; }

// The nearest colour set on the view or an ancestor wins; with none set anywhere the answer is the
// default blue.
Color View::tintColor() const {
    for (const View* v = this; v;) {
        if (v->tintColor_) return *v->tintColor_;
        auto s = v->superview_.lock();
        v = s.get();
    }
    return Color(0, 122 / 255.0, 1);
}

void View::setTintColor(std::optional<Color> color) {
    tintColor_ = color;
    std::vector<View*> stack{this};
    while (!stack.empty()) {
        View* v = stack.back();
        stack.pop_back();
        v->tintColorDidChange();
        // A subview with a colour of its own does not inherit this one, so it and everything below
        // it are left out.
        for (const auto& sub : v->subviews_)
            if (!sub->tintColor_) stack.push_back(sub.get());
    }
}

// --- Layout -----------------------------------------------------------------------------------

void View::setNeedsLayout() {
    needsLayout_ = true;
    // Outside a window only the flag is set, and notifyDidMoveToWindow queues the pass later.
    if (window()) scheduleDisplayPass(shared_from_this());
}

void View::layoutIfNeeded() {
    auto keep = shared_from_this();
    layoutSubtreeIfNeeded();
}

void View::layoutSubtreeIfNeeded() {
    if (needsLayout_) {
        // Cleared before the callbacks, so a setNeedsLayout made during layoutSubviews is kept for
        // another round instead of being wiped out.
        needsLayout_ = false;
        auto vc = viewController();
        if (vc) vc->viewWillLayoutSubviews();
        layoutSubviews();
        if (vc) vc->viewDidLayoutSubviews();
    }
    // Taken after layoutSubviews, so subviews created there are laid out in the same walk. Parents
    // go first, as they set the frames their children lay out in.
    const auto subs = subviews_;
    for (const auto& sub : subs) sub->layoutSubtreeIfNeeded();
}

Size View::sizeThatFits(Size size) const {
    (void)size;
    // The default ignores the proposed size, so sizeToFit changes something only where a subclass
    // overrides this.
    return bounds().size;
}

void View::sizeToFit() {
    const Rect f = frame();
    const Size s = sizeThatFits(bounds().size);
    // The frame's origin is kept, so the view grows or shrinks at its right and bottom edges.
    setFrame({f.origin, s});
}

Size View::intrinsicContentSize() const { return {kViewNoIntrinsicMetric, kViewNoIntrinsicMetric}; }

void View::addConstraint(const std::shared_ptr<LayoutConstraint>& constraint) {
    // Null is ignored, and a constraint already in the list is not added twice.
    if (constraint && std::find(constraints_.begin(), constraints_.end(), constraint) == constraints_.end())
        constraints_.push_back(constraint);
}

void View::addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints) addConstraint(c);
}

void View::removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint) { std::erase(constraints_, constraint); }

void View::removeConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints) {
    for (const auto& c : constraints) removeConstraint(c);
}

void View::updateConstraintsIfNeeded() {
    auto keep = shared_from_this();
    const auto subs = subviews_;
    // Subviews go first here, the reverse of layout, so a parent updates its constraints after its
    // children have settled theirs.
    for (const auto& sub : subs) sub->updateConstraintsIfNeeded();
    if (!needsUpdateConstraints_) return;
    needsUpdateConstraints_ = false;
    // With a controller, the update goes to the controller instead of the view's own
    // updateConstraints.
    if (auto vc = viewController())
        vc->updateViewConstraints();
    else
        updateConstraints();
}

// --- Hit testing and coordinates ----------------------------------------------------------------

std::shared_ptr<View> View::hitTest(Point point, const Event* event) {
    // Any of these rules out the whole subtree, not only this view.
    if (isHidden() || !userInteractionEnabled || alpha_ < 0.01) return nullptr;
    // A subview that reaches beyond these bounds can't be hit in the part outside, because the
    // search stops here.
    if (!pointInside(point, event)) return nullptr;
    const auto subs = subviews_;
    // Walks from the last subview, which is the frontmost, so the topmost view under the point
    // wins. When no subview takes the point, this view does.
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        const Point p = (*it)->layer_->convertFromSuperlayer(point);
        if (auto hit = (*it)->hitTest(p, event)) return hit;
    }
    return shared_from_this();
}

bool View::pointInside(Point point, const Event* event) const {
    (void)event;
    // The bounds origin counts: a view scrolled to y = 100 and 480 high accepts y from 100 up to
    // 580.
    return bounds().containsPoint(point);
}

// From the view itself out to the root, so the list is never empty and back() is the root.
std::vector<const View*> View::ancestry() const {
    std::vector<const View*> chain;
    for (const View* v = this; v;) {
        chain.push_back(v);
        auto s = v->superview_.lock();
        v = s.get();
    }
    return chain;
}

// Climbs until it reaches stopAt and answers in that view's coordinates. With a null stopAt the
// root's own conversion is applied too, which leads to the space outside the root.
Point View::pointToRootSpace(Point p, const View* stopAt) const {
    for (const View* v = this; v && v != stopAt;) {
        p = v->layer_->convertToSuperlayer(p);
        auto s = v->superview_.lock();
        v = s.get();
    }
    return p;
}

Point View::pointFromRootSpace(Point p, const View* stopAt) const {
    std::vector<const View*> path;
    for (const View* v : ancestry()) {
        if (v == stopAt) break;
        path.push_back(v);
    }
    // The way down must start with the outermost view, while ancestry() lists the innermost first;
    // hence the reverse walk.
    for (auto it = path.rbegin(); it != path.rend(); ++it) p = (*it)->layer_->convertFromSuperlayer(p);
    return p;
}

namespace {

// Searches the first chain from the inside out, so the match is the nearest shared ancestor. Views
// in separate trees have none, and their points then meet in the space outside both roots.
const View* commonAncestor(const std::vector<const View*>& a, const std::vector<const View*>& b) {
    for (const View* v : a)
        if (std::find(b.begin(), b.end(), v) != b.end()) return v;
    return nullptr;
}

}  // namespace

Point View::convertPointToView(Point point, const std::shared_ptr<const View>& view) const {
    const View* target = view.get();
    // A null view means the root of this view's own tree.
    if (!target) target = ancestry().back();
    const auto mine = ancestry();
    const auto theirs = target->ancestry();
    const View* common = commonAncestor(mine, theirs);
    // Up to the shared ancestor, then down to the target. For plain siblings at x = 10 and x = 50,
    // x = 5 in the first is 15 in the parent and −35 in the second.
    const Point p = pointToRootSpace(point, common);
    return target->pointFromRootSpace(p, common);
}

Point View::convertPointFromView(Point point, const std::shared_ptr<const View>& view) const {
    const View* source = view.get();
    if (!source) source = ancestry().back();
    const auto mine = ancestry();
    const auto theirs = source->ancestry();
    const View* common = commonAncestor(mine, theirs);
    // The same route as convertPointToView in the other direction: up from the source, then down
    // to this view.
    const Point p = source->pointToRootSpace(point, common);
    return pointFromRootSpace(p, common);
}

namespace {

// The smallest upright rect around four points. It is needed because a transform may rotate a
// rect: 10 × 20 after a quarter turn becomes 20 × 10.
Rect boundingBox(const Point (&p)[4]) {
    double x0 = p[0].x, x1 = p[0].x, y0 = p[0].y, y1 = p[0].y;
    for (const Point& q : p) {
        x0 = std::min(x0, q.x), x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y), y1 = std::max(y1, q.y);
    }
    return {x0, y0, x1 - x0, y1 - y0};
}

}  // namespace

Rect View::convertRectToView(const Rect& rect, const std::shared_ptr<const View>& view) const {
    // A null rect has no corners to convert and is passed on as null.
    if (rect.isNull()) return Rect::null();
    const Point p[4] = {convertPointToView({rect.minX(), rect.minY()}, view),
                        convertPointToView({rect.maxX(), rect.minY()}, view),
                        convertPointToView({rect.minX(), rect.maxY()}, view),
                        convertPointToView({rect.maxX(), rect.maxY()}, view)};
    return boundingBox(p);
}

Rect View::convertRectFromView(const Rect& rect, const std::shared_ptr<const View>& view) const {
    if (rect.isNull()) return Rect::null();
    const Point p[4] = {convertPointFromView({rect.minX(), rect.minY()}, view),
                        convertPointFromView({rect.maxX(), rect.minY()}, view),
                        convertPointFromView({rect.minX(), rect.maxY()}, view),
                        convertPointFromView({rect.maxX(), rect.maxY()}, view)};
    return boundingBox(p);
}

// --- Drawing ------------------------------------------------------------------------------------

void View::setNeedsDisplay() {
    needsDisplay_ = true;
    // View and layer each carry a mark; displayIfNeeded clears both together.
    layer_->needsDisplay_ = true;
    if (window()) scheduleDisplayPass(shared_from_this());
}

void View::setNeedsDisplayInRect(const Rect& rect) {
    (void)rect;
    // The rect is not kept: the whole view is drawn again.
    setNeedsDisplay();
}

void View::displayIfNeeded() {
    if (!needsDisplay_) return;
    auto keep = shared_from_this();
    // Cleared before drawRect, so a setNeedsDisplay made while drawing stays set for the next
    // pass.
    needsDisplay_ = false;
    layer_->needsDisplay_ = false;
    const Rect b = bounds();
    auto record = DrawingRecord::create(b.size);
    // Moves the bounds' origin to the record's corner: in a view scrolled to y = 100, something
    // drawn at y = 100 lands at 0.
    record->translateCTM(-b.origin.x, -b.origin.y);
    pushContext(record);
    drawRect(b);
    popContext();
    // The previous drawing stays in place until the new one is finished.
    drawing_ = std::move(record);
}

// --- Gestures and touches -------------------------------------------------------------------------

void View::addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
    if (!recognizer) return;
    // A recognizer belongs to one view at a time, so it is taken from its old view first. Adding
    // it again to the same view changes nothing.
    if (auto old = recognizer->view(); old && old.get() != this) old->removeGestureRecognizer(recognizer);
    if (std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer) != gestureRecognizers_.end())
        return;
    gestureRecognizers_.push_back(recognizer);
    recognizer->view_ = weak_from_this();
}

void View::removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer) {
    auto it = std::find(gestureRecognizers_.begin(), gestureRecognizers_.end(), recognizer);
    if (it == gestureRecognizers_.end()) return;
    (*it)->view_.reset();
    gestureRecognizers_.erase(it);
}

// Touches go up the view tree until a view takes them.
void View::touchesBegan(const std::vector<Touch>& touches, const Event* event) {
    if (auto s = superview()) s->touchesBegan(touches, event);
}
void View::touchesMoved(const std::vector<Touch>& touches, const Event* event) {
    if (auto s = superview()) s->touchesMoved(touches, event);
}
void View::touchesEnded(const std::vector<Touch>& touches, const Event* event) {
    if (auto s = superview()) s->touchesEnded(touches, event);
}
void View::touchesCancelled(const std::vector<Touch>& touches, const Event* event) {
    if (auto s = superview()) s->touchesCancelled(touches, event);
}

// --- Animations -------------------------------------------------------------------------------------

void View::animateWithDuration(double duration, double delay, ViewAnimationOptions options,
                               std::function<void()> animations, std::function<void(bool)> completion) {
    ViewAnimationRecord r;
    r.kind = ViewAnimationRecord::Kind::Block;
    r.duration = duration;
    // The delay is only recorded; runAnimation runs the closure before this call returns.
    r.delay = delay;
    r.options = options;
    runAnimation(std::move(r), animations, std::move(completion));
}

void View::animateWithDuration(double duration, std::function<void()> animations,
                               std::function<void(bool)> completion) {
    animateWithDuration(duration, 0, 0, std::move(animations), std::move(completion));
}

void View::animateKeyframesWithDuration(double duration, double delay, ViewAnimationOptions options,
                                        std::function<void()> animations, std::function<void(bool)> completion) {
    ViewAnimationRecord r;
    r.kind = ViewAnimationRecord::Kind::Keyframes;
    r.duration = duration;
    r.delay = delay;
    r.options = options;
    runAnimation(std::move(r), animations, std::move(completion));
}

void View::addKeyframeWithRelativeStartTime(double frameStartTime, double relativeDuration,
                                            std::function<void()> animations) {
    (void)frameStartTime;
    (void)relativeDuration;
    // Keyframes run at once in the order they are added, so when two set the same property the
    // later call decides the result.
    if (animations) animations();
}

void View::transitionWithView(const std::shared_ptr<View>& view, double duration, ViewAnimationOptions options,
                              std::function<void()> animations, std::function<void(bool)> completion) {
    (void)view;
    ViewAnimationRecord r;
    r.kind = ViewAnimationRecord::Kind::Transition;
    r.duration = duration;
    r.options = options;
    runAnimation(std::move(r), animations, std::move(completion));
}

void View::transitionFromView(const std::shared_ptr<View>& fromView, const std::shared_ptr<View>& toView,
                              double duration, ViewAnimationOptions options, std::function<void(bool)> completion) {
    ViewAnimationRecord r;
    r.kind = ViewAnimationRecord::Kind::Transition;
    r.duration = duration;
    r.options = options;
    runAnimation(
        std::move(r),
        [fromView, toView, options] {
            if (!fromView || !toView) return;
            // With this option both views stay in the tree and only their visibility is swapped.
            if (options & kViewAnimationOptionShowHideTransitionViews) {
                fromView->setHidden(true);
                toView->setHidden(false);
                return;
            }
            if (auto s = fromView->superview()) {
                // The new view goes in before the old one is removed, because the old one marks
                // the place. If the old view has no superview nothing is swapped, but the
                // completion still runs.
                s->insertSubviewAbove(toView, fromView);
                fromView->removeFromSuperview();
            }
        },
        std::move(completion));
}

void View::performWithoutAnimation(const std::function<void()>& actions) {
    auto& s = animationState();
    // The earlier value is put back, not simply true, so nested calls don't switch animations on
    // too soon.
    const bool was = s.enabled;
    s.enabled = false;
    if (actions) actions();
    s.enabled = was;
}

void View::setAnimationsEnabled(bool enabled) { animationState().enabled = enabled; }

bool View::areAnimationsEnabled() { return animationState().enabled; }

bool View::isAnimating() {
    const auto& s = animationState();
    // True inside a block's closure and between beginAnimations and commitAnimations; an animation
    // that only waits for its completion does not count.
    return s.depth > 0 || !s.committing.empty();
}

void View::beginAnimations(std::string animationID, void* context) {
    auto& s = animationState();
    CommittedAnimation c;
    c.identifier = std::move(animationID);
    c.context = context;
    s.committing.push_back(std::move(c));
    Transaction::begin();
    // The same 0.2 a CommittedAnimation starts with, so record and transaction agree until
    // setAnimationDuration changes both.
    Transaction::setAnimationDuration(0.2);
}

void View::commitAnimations() {
    auto& s = animationState();
    // A commit without an open block stops here, which keeps the transaction calls paired.
    if (s.committing.empty()) return;
    // Blocks nest: the commit closes the one opened last, and the setters then act on the one
    // around it.
    auto c = std::move(s.committing.back());
    s.committing.pop_back();
    Transaction::commit();
    ViewAnimationRecord r;
    r.kind = ViewAnimationRecord::Kind::Committed;
    r.name = c.identifier;
    r.duration = c.duration;
    r.delay = c.delay;
    r.options = c.options;
    const uint64_t id = recordAnimation(std::move(r));
    ++s.inFlight;
    RunLoop::main()->perform([id, c = std::move(c)] {
        auto& st = animationState();
        for (auto& [rid, rec] : st.records)
            if (rid == id) rec.completed = true;
        if (st.inFlight > 0) --st.inFlight;
        // Runs from the run loop after the commit, so whatever the context points to must still be
        // valid then.
        if (c.didStop) c.didStop(c.identifier, true, c.context);
    });
}

void View::setAnimationDuration(double duration) {
    auto& s = animationState();
    // Like the other setters here, this acts on the innermost open block and does nothing outside
    // one.
    if (s.committing.empty()) return;
    s.committing.back().duration = duration;
    Transaction::setAnimationDuration(duration);
}

void View::setAnimationDelay(double delay) {
    auto& s = animationState();
    if (!s.committing.empty()) s.committing.back().delay = delay;
}

void View::setAnimationCurve(ViewAnimationCurve curve) {
    auto& s = animationState();
    if (s.committing.empty()) return;
    auto& o = s.committing.back().options;
    // The curve fills bits 16 and 17. They are cleared first, so a second call replaces the curve
    // instead of mixing with it, and the other options stay: curve 2 sets 0x20000.
    o = (o & ~(ViewAnimationOptions(3) << 16)) | (ViewAnimationOptions(curve) << 16);
}

void View::setAnimationRepeatCount(float repeatCount) {
    auto& s = animationState();
    // Any positive count sets the same repeat flag; the number itself is not stored.
    if (!s.committing.empty() && repeatCount > 0) s.committing.back().options |= kViewAnimationOptionRepeat;
}

void View::setAnimationBeginsFromCurrentState(bool fromCurrentState) {
    auto& s = animationState();
    if (s.committing.empty()) return;
    if (fromCurrentState)
        s.committing.back().options |= kViewAnimationOptionBeginFromCurrentState;
    else
        s.committing.back().options &= ~kViewAnimationOptionBeginFromCurrentState;
}

void View::setAnimationDidStopHandler(std::function<void(const std::string&, bool, void*)> handler) {
    auto& s = animationState();
    if (!s.committing.empty()) s.committing.back().didStop = std::move(handler);
}

size_t View::animationsInFlight() { return animationState().inFlight; }

std::vector<ViewAnimationRecord> View::recordedAnimations() {
    std::vector<ViewAnimationRecord> out;
    // Copies, oldest first, including animations that have not completed yet.
    for (const auto& [id, r] : animationState().records) out.push_back(r);
    return out;
}

// Only the history goes: waiting completions still run, and the in-flight count is unchanged.
void View::clearRecordedAnimations() { animationState().records.clear(); }

std::string View::description() const {
    const Rect f = frame();
    char buf[200];
    // snprintf cuts the text off at the buffer's size, so a very long class name shortens the
    // description.
    std::snprintf(buf, sizeof buf, "<%s: %p; frame = (%g %g; %g %g)", classNameOf(*this).c_str(),
                  static_cast<const void*>(this), f.origin.x, f.origin.y, f.size.width, f.size.height);
    std::string out = buf;
    if (isHidden()) out += "; hidden = YES";
    if (tag != 0) out += "; tag = " + std::to_string(tag);
    return out + ">";
}

// --- Window -----------------------------------------------------------------------------------------

Window::Window(const Rect& frame) : View(frame) { layer()->hidden = true; }

Window::~Window() = default;

void Window::setRootViewController(const std::shared_ptr<ViewController>& controller) {
    if (controller == rootViewController_) return;
    auto old = rootViewController_;
    // Stored before the old view is removed, so callbacks set off by the removal already find the
    // new controller.
    rootViewController_ = controller;
    if (old) {
        // The old view is removed only if it still sits directly in this window; it may have been
        // moved elsewhere.
        if (auto v = old->viewIfLoaded(); v && v->superview().get() == this) v->removeFromSuperview();
    }
    if (controller) {
        auto v = controller->view();
        v->setFrame(bounds());
        v->autoresizingMask = kViewAutoresizingFlexibleWidth | kViewAutoresizingFlexibleHeight;
        // Index 0 puts the controller's view behind the other subviews of the window.
        insertSubview(v, 0);
    }
}

void Window::makeKeyAndVisible() {
    // Shown first, so the window is registered with the application before it becomes key.
    setHidden(false);
    makeKeyWindow();
}

void Window::makeKeyWindow() {
    auto app = Application::sharedApplication();
    auto old = app->keyWindow();
    if (old.get() == this) return;
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    // The old window resigns first, then the application is told, and only then does this window
    // hear that it is key.
    if (old) old->resignKeyWindow();
    app->setKeyWindow(self);
    becomeKeyWindow();
}

bool Window::isKeyWindow() const { return Application::sharedApplication()->keyWindow().get() == this; }

void Window::setHidden(bool hidden) {
    const bool was = isHidden();
    View::setHidden(hidden);
    // Setting the same state again must not register or remove the window twice.
    if (was == hidden) return;
    auto self = std::static_pointer_cast<Window>(shared_from_this());
    auto app = Application::sharedApplication();
    if (!hidden) {
        app->addWindow(self);
        if (rootViewController_) rootViewController_->windowVisibilityDidChange(true);
        scheduleDisplayPass(self);
    } else {
        // Key status is given up before the window leaves the application's list.
        if (isKeyWindow()) resignKeyWindow();
        app->removeWindow(self);
        if (rootViewController_) rootViewController_->windowVisibilityDidChange(false);
    }
}

std::shared_ptr<View> Window::tapAt(Point point) {
    auto hit = hitTest(point);
    if (!hit) return nullptr;
    auto self = shared_from_this();
    // Climbs from the view that was hit until an enabled control or a fitting tap recognizer takes
    // the tap. Only the first taker fires.
    for (auto v = hit; v; v = v->superview()) {
        if (auto control = std::dynamic_pointer_cast<Control>(v)) {
            if (control->isEnabled()) {
                control->tap();
                return hit;
            }
            // A disabled control lets the tap pass to its superview, and its own recognizers are
            // not tried.
            continue;
        }
        for (const auto& r : v->gestureRecognizers()) {
            auto tap = std::dynamic_pointer_cast<TapGestureRecognizer>(r);
            if (tap && tap->isEnabled() && tap->numberOfTapsRequired == 1 && tap->numberOfTouchesRequired == 1) {
                // The point came in window coordinates, and the recognizer gets it in those of the
                // view it is attached to.
                tap->fire(v->convertPointFromView(point, self));
                return hit;
            }
        }
    }
    // The answer is the deepest view hit, even when an ancestor took the tap or nothing did.
    return hit;
}

}  // namespace platform
