/*
 * Builds 4 × 4 transforms, keeps the transaction settings, and gives a layer its geometry, its
 * tree, its animations and its drawing. addAnimation takes missing settings from the open
 * transaction frames and queues a main run-loop task that ends the animation through
 * stopAnimation, as replacing and removing do. Tree changes come down to insertSublayer and
 * removeFromSuperlayer, which keep the parent's list and the child's weak link to it in step.
 * renderInContext walks that tree and the view's subviews recursively. The transaction stack is
 * shared by the whole process and nothing here locks. Layers must be held by a shared_ptr, since
 * the tree, animation and drawing code take pointers from this.
 */
#include "platform/ui/Layer.h"

#include <algorithm>
#include <cstdio>

#include "platform/graphics/DrawingRecord.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/View.h"

namespace platform {

// --- Transform3D -----------------------------------------------------------------

Transform3D Transform3D::makeTranslation(double tx, double ty, double tz) {
    Transform3D t;
    // Points are row vectors (x, y, z, 1), so the offsets sit in the fourth row, where the 1 picks
    // them up.
    t.m41 = tx, t.m42 = ty, t.m43 = tz;
    return t;
}

Transform3D Transform3D::makeScale(double sx, double sy, double sz) {
    Transform3D t;
    t.m11 = sx, t.m22 = sy, t.m33 = sz;
    return t;
}

// Axis-angle rotation matrix. The axis is scaled to unit length first, so (0, 0, 5) turns just
// like (0, 0, 1). A quarter turn about z gives m11 = 0, m12 = 1, m21 = -1, m22 = 0 (up to
// rounding), which takes (1, 0) to (0, 1).
Transform3D Transform3D::makeRotation(double angle, double x, double y, double z) {
    const double len = std::sqrt(x * x + y * y + z * z);
    // Dividing by a zero, infinite or NaN length would spread NaN or zeros through the matrix.
    if (len == 0 || !std::isfinite(len)) return identity();
    x /= len, y /= len, z /= len;
    const double s = std::sin(angle), c = std::cos(angle), k = 1 - c;
    Transform3D t;
    t.m11 = c + x * x * k, t.m12 = x * y * k + z * s, t.m13 = x * z * k - y * s;
    t.m21 = x * y * k - z * s, t.m22 = c + y * y * k, t.m23 = y * z * k + x * s;
    t.m31 = x * z * k + y * s, t.m32 = y * z * k - x * s, t.m33 = c + z * z * k;
    return t;
}

Transform3D Transform3D::makeAffineTransform(const AffineTransform& a) {
    Transform3D t;
    t.m11 = a.a, t.m12 = a.b, t.m21 = a.c, t.m22 = a.d, t.m41 = a.tx, t.m42 = a.ty;
    return t;
}

// The product A × B: with row vectors the left factor acts first. Scaling by 2 and then moving by
// 10 takes x = 3 to 16; the other order takes it to 26.
Transform3D Transform3D::concat(const Transform3D& a, const Transform3D& b) {
    const double A[4][4] = {{a.m11, a.m12, a.m13, a.m14},
                            {a.m21, a.m22, a.m23, a.m24},
                            {a.m31, a.m32, a.m33, a.m34},
                            {a.m41, a.m42, a.m43, a.m44}};
    const double B[4][4] = {{b.m11, b.m12, b.m13, b.m14},
                            {b.m21, b.m22, b.m23, b.m24},
                            {b.m31, b.m32, b.m33, b.m34},
                            {b.m41, b.m42, b.m43, b.m44}};
    double R[4][4] = {};
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k = 0; k < 4; ++k) R[i][j] += A[i][k] * B[k][j];
    return {R[0][0], R[0][1], R[0][2], R[0][3], R[1][0], R[1][1], R[1][2], R[1][3],
            R[2][0], R[2][1], R[2][2], R[2][3], R[3][0], R[3][1], R[3][2], R[3][3]};
}

// The step goes on the left, so this transform acts on the step as well: a scale by 2 translated
// by 10 ends with m41 = 20, not 10.
Transform3D Transform3D::translatedBy(double tx, double ty, double tz) const {
    return concat(makeTranslation(tx, ty, tz), *this);
}
Transform3D Transform3D::scaledBy(double sx, double sy, double sz) const {
    return concat(makeScale(sx, sy, sz), *this);
}
Transform3D Transform3D::rotatedBy(double angle, double x, double y, double z) const {
    return concat(makeRotation(angle, x, y, z), *this);
}

// Compared exactly, without tolerance. A scale with sz = 2 is not affine, because m33 must be 1,
// even though x and y would map the same.
bool Transform3D::isAffine() const {
    return m13 == 0 && m14 == 0 && m23 == 0 && m24 == 0 && m31 == 0 && m32 == 0 && m33 == 1 && m34 == 0 &&
           m43 == 0 && m44 == 1;
}

// --- Transaction -------------------------------------------------------------------

namespace {

// The settings of one begin/commit pair. An empty optional means the frame doesn't set the value
// and the getters look further out.
struct TransactionFrame {
    std::optional<double> duration;
    std::optional<std::string> timing;
    std::optional<bool> disableActions;
    std::function<void()> completion;
};

// Never destroyed: completions it holds stay until the process has ended.
std::vector<TransactionFrame>& transactionStack() {
    static auto& stack = *new std::vector<TransactionFrame>;
    return stack;
}

}  // namespace

void Transaction::begin() { transactionStack().push_back({}); }

void Transaction::commit() {
    auto& stack = transactionStack();
    if (stack.empty()) return;
    // Moved out before pop_back destroys the frame. It is queued only now, behind the tasks
    // addAnimation queued while the frame was open.
    auto completion = std::move(stack.back().completion);
    stack.pop_back();
    if (completion) RunLoop::main()->perform(std::move(completion));
}

// Searches from the innermost frame outwards. With 1.0 set outside and nothing inside the answer
// is 1.0; if the inner frame sets 0.1, that holds until it is committed. The other two getters
// search the same way.
double Transaction::animationDuration() {
    const auto& stack = transactionStack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->duration) return *it->duration;
    return kDefaultAnimationDuration;
}

void Transaction::setAnimationDuration(double duration) {
    auto& stack = transactionStack();
    // back() on an empty vector is undefined, so a frame is pushed to hold the setting when none
    // is open.
    if (stack.empty()) stack.push_back({});
    stack.back().duration = duration;
}

std::string Transaction::animationTimingFunction() {
    const auto& stack = transactionStack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->timing) return *it->timing;
    return kMediaTimingFunctionDefault;
}

void Transaction::setAnimationTimingFunction(std::string name) {
    auto& stack = transactionStack();
    if (stack.empty()) stack.push_back({});
    stack.back().timing = std::move(name);
}

bool Transaction::disableActions() {
    const auto& stack = transactionStack();
    for (auto it = stack.rbegin(); it != stack.rend(); ++it)
        if (it->disableActions) return *it->disableActions;
    return false;
}

void Transaction::setDisableActions(bool disable) {
    auto& stack = transactionStack();
    if (stack.empty()) stack.push_back({});
    stack.back().disableActions = disable;
}

void Transaction::setCompletionBlock(std::function<void()> completion) {
    auto& stack = transactionStack();
    if (stack.empty()) {
        // Outside any frame the completion belongs to the implicit one, which
        // commits at the end of this run-loop turn.
        if (completion) RunLoop::main()->perform(std::move(completion));
        return;
    }
    // A frame holds one closure: a later call replaces the earlier one, and commit queues the last
    // one set.
    stack.back().completion = std::move(completion);
}

// --- Layer ---------------------------------------------------------------------------

Layer::~Layer() {
    for (auto& sub : sublayers_) sub->superlayer_.reset();
}

// The new bounds are stored before the view is told, so the view reads the new value and gets the
// old one as argument. Setting equal bounds doesn't reach the view.
void Layer::setBounds(const Rect& bounds) {
    const Rect old = bounds_;
    bounds_ = bounds;
    if (old == bounds) return;
    if (owner_) owner_->layerBoundsDidChange(old);
}

// The owner is a plain pointer; locking its weak pointer gives nullptr while no shared_ptr holds
// the view, such as during its destruction.
std::shared_ptr<View> Layer::view() const { return owner_ ? owner_->weak_from_this().lock() : nullptr; }

void Layer::setPosition(Point position) { position_ = position; }

void Layer::setAnchorPoint(Point anchorPoint) { anchorPoint_ = anchorPoint; }

Rect Layer::frame() const {
    // The bounds' rectangle with the anchor point at (0, 0), which is where the transform applies.
    // For a 100 × 50 layer anchored at its centre this is (-50, -25, 100, 50); at position (200,
    // 100) the frame is (150, 75, 100, 50). The bounds' origin plays no part.
    const Rect local{-anchorPoint_.x * bounds_.size.width, -anchorPoint_.y * bounds_.size.height, bounds_.size.width,
                     bounds_.size.height};
    const Rect r = transform_.isIdentity() ? local : transform_.affineTransform().apply(local);
    return r.offsetBy(position_.x, position_.y);
}

void Layer::setFrame(const Rect& frame) {
    const Rect f = frame.standardized();
    if (f.isNull()) return;
    Rect b = bounds_;
    if (transform_.isIdentity()) b.size = f.size;
    // Uses the size the layer will have, not the current one: frame (10, 20, 100, 50) with a
    // centred anchor gives position (60, 45). It is written before setBounds, whose call to the
    // view must find the position already updated. A pure move leaves the bounds equal, so the
    // view isn't called.
    position_ = {f.origin.x + anchorPoint_.x * b.size.width, f.origin.y + anchorPoint_.y * b.size.height};
    setBounds(b);
}

void Layer::setTransform(const Transform3D& transform) { transform_ = transform; }

// Measures the point from the anchor, applies the transform, then adds the position. With bounds
// (0, 30, 100, 100), a centred anchor and position (50, 50), the point (0, 30) becomes (-50, -50)
// and then (0, 0).
Point Layer::convertToSuperlayer(Point p) const {
    const Point local{p.x - bounds_.origin.x - anchorPoint_.x * bounds_.size.width,
                      p.y - bounds_.origin.y - anchorPoint_.y * bounds_.size.height};
    const Point q = transform_.isIdentity() ? local : transform_.affineTransform().apply(local);
    return {q.x + position_.x, q.y + position_.y};
}

// Undoes the steps of convertToSuperlayer in reverse order: position, transform, then anchor and
// bounds' origin.
Point Layer::convertFromSuperlayer(Point p) const {
    Point local{p.x - position_.x, p.y - position_.y};
    if (!transform_.isIdentity()) local = transform_.affineTransform().inverted().apply(local);
    return {local.x + bounds_.origin.x + anchorPoint_.x * bounds_.size.width,
            local.y + bounds_.origin.y + anchorPoint_.y * bounds_.size.height};
}

void Layer::addSublayer(const std::shared_ptr<Layer>& layer) { insertSublayer(layer, sublayers_.size()); }

void Layer::insertSublayer(const std::shared_ptr<Layer>& layer, size_t index) {
    if (!layer || layer.get() == this) return;
    // The argument may refer to a slot of a sublayer list, which the removal below erases or
    // shifts; the copy also keeps the layer alive between its two parents.
    auto keep = layer;
    keep->removeFromSuperlayer();
    keep->superlayer_ = weak_from_this();
    // Limited only after the removal, which may have shortened this very list. Re-adding one of
    // three sublayers asks for index 3, but two are left, so it goes in at 2. The index therefore
    // counts positions without the moved layer.
    index = std::min(index, sublayers_.size());
    sublayers_.insert(sublayers_.begin() + ptrdiff_t(index), std::move(keep));
}

void Layer::insertSublayerAbove(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling) {
    auto it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
    // An unknown sibling puts the layer on top of the others.
    if (it == sublayers_.end()) return addSublayer(layer);
    // Removing the layer first may shift the sibling.
    auto keep = layer;
    if (keep) keep->removeFromSuperlayer();
    // With [A, B, C], putting A above C first leaves [B, C]; C is now at 1, so A goes in at 2.
    it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
    insertSublayer(keep, size_t(it - sublayers_.begin()) + 1);
}

void Layer::insertSublayerBelow(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling) {
    auto keep = layer;
    if (keep) keep->removeFromSuperlayer();
    auto it = std::find(sublayers_.begin(), sublayers_.end(), sibling);
    // When the sibling isn't in the list the layer goes to the very back.
    insertSublayer(keep, it == sublayers_.end() ? 0 : size_t(it - sublayers_.begin()));
}

void Layer::replaceSublayer(const std::shared_ptr<Layer>& oldLayer, const std::shared_ptr<Layer>& newLayer) {
    auto it = std::find(sublayers_.begin(), sublayers_.end(), oldLayer);
    if (it == sublayers_.end() || !newLayer) return;
    const size_t index = size_t(it - sublayers_.begin());
    auto keepOld = oldLayer;
    // Taking the old layer out first frees its index, so the new one lands in the same place in
    // the drawing order.
    keepOld->removeFromSuperlayer();
    insertSublayer(newLayer, index);
}

void Layer::removeFromSuperlayer() {
    auto parent = superlayer_.lock();
    // The link is cleared even when the parent is already gone, so superlayer() and the parent's
    // list agree.
    superlayer_.reset();
    if (!parent) return;
    auto self = shared_from_this();
    std::erase(parent->sublayers_, self);
}

void Layer::addAnimation(const std::shared_ptr<Animation>& animation, const std::string& key) {
    if (!animation) return;
    static uint64_t hiddenKeys = 0;
    // The leading \x01 marks keys made here, and animationKeys leaves those out. The counter makes
    // each one different, so animations added without a key don't replace one another.
    const std::string k = key.empty() ? "\x01" + std::to_string(++hiddenKeys) : key;
    // The replaced animation ends before the new one takes its key, and its delegate hears
    // finished = false unless it had already stopped.
    if (animations_.count(k)) stopAnimation(k, false);
    // Settled now because the transaction frame may be committed before the task runs. The values
    // are written into the animation itself, so adding the same object again later keeps them.
    if (animation->duration <= 0) animation->duration = Transaction::animationDuration();
    if (animation->timingFunction.empty()) animation->timingFunction = Transaction::animationTimingFunction();
    animation->started_ = animation->stopped_ = animation->finished_ = false;
    animations_[k] = animation;
    animationOrder_.push_back(k);
    // The log keeps the caller's key, so an animation added without one is logged under an empty
    // key.
    log_.emplace_back(key, animation);
    if (log_.size() > 64) log_.erase(log_.begin());

    // The task holds the layer weakly, so a waiting animation doesn't keep it alive, but it holds
    // the animation itself to compare below.
    std::weak_ptr<Layer> weak = weak_from_this();
    RunLoop::main()->perform([weak, k, animation] {
        auto layer = weak.lock();
        if (!layer) return;
        auto it = layer->animations_.find(k);
        // By the time this runs the key may have been removed or given to another animation, or
        // the same object may have been added twice and already stopped by the first task.
        if (it == layer->animations_.end() || it->second != animation || animation->stopped_) return;
        layer->stopAnimation(k, true);
    });
}

// The one place where an animation ends. A finished animation with removedOnCompletion false stays
// on the layer; a later removal takes it off without telling the delegate again.
void Layer::stopAnimation(const std::string& key, bool finished) {
    auto it = animations_.find(key);
    if (it == animations_.end()) return;
    auto animation = it->second;
    // Taken off the layer before the delegate is called, so a delegate that looks up the key or
    // adds under it finds it free. The local pointer keeps the animation alive after the erase.
    if (!finished || animation->removedOnCompletion) {
        animations_.erase(it);
        std::erase(animationOrder_, key);
    }
    if (animation->stopped_) return;
    // A delegate may let go of the last other reference to the layer.
    auto keepAlive = shared_from_this();
    if (!animation->started_) {
        animation->started_ = true;
        // An animation ended before its turn is marked as started, but its delegate hears only
        // animationDidStop with false.
        if (finished && animation->delegate) animation->delegate->animationDidStart(*animation);
    }
    // The flags are set before the call, so the delegate reads the final state from the animation.
    animation->stopped_ = true;
    animation->finished_ = finished;
    if (animation->delegate) animation->delegate->animationDidStop(*animation, finished);
}

std::shared_ptr<Animation> Layer::animationForKey(const std::string& key) const {
    auto it = animations_.find(key);
    return it == animations_.end() ? nullptr : it->second;
}

std::vector<std::string> Layer::animationKeys() const {
    std::vector<std::string> keys;
    for (const auto& k : animationOrder_)
        if (!k.empty() && k[0] != '\x01') keys.push_back(k);
    return keys;
}

void Layer::removeAnimationForKey(const std::string& key) { stopAnimation(key, false); }

void Layer::removeAllAnimations() {
    // A copy, because stopAnimation erases from animationOrder_ and delegates may add animations
    // meanwhile. One added during the loop under a key not in the copy stays.
    const auto keys = animationOrder_;
    for (const auto& k : keys) stopAnimation(k, false);
}

void Layer::setNeedsDisplay() {
    needsDisplay_ = true;
    if (owner_) owner_->setNeedsDisplay();
}

namespace {

// From a layer's coordinates to its superlayer's.
AffineTransform toSuperlayer(const Layer& layer) {
    const Rect b = layer.bounds();
    const Point a = layer.anchorPoint();
    const Point p = layer.position();
    // The mapping of convertToSuperlayer as a single matrix: anchor to the origin, then the
    // transform, then out to the position. The order matters, since the transform turns and scales
    // about the anchor.
    return AffineTransform::concat(
        AffineTransform::concat(
            AffineTransform::makeTranslation(-b.origin.x - a.x * b.size.width, -b.origin.y - a.y * b.size.height),
            layer.affineTransform()),
        AffineTransform::makeTranslation(p.x, p.y));
}

Path boundsPath(const Rect& bounds, double cornerRadius) {
    return cornerRadius > 0 ? Path::withRoundedRect(bounds, cornerRadius) : Path::withRect(bounds);
}

}  // namespace

void Layer::renderInContext(GraphicsContext& context) {
    if (hidden) return;
    auto self = shared_from_this();
    auto owner = view();
    // Runs view code that may drop references or change the bounds. Hence the layer and view are
    // held strongly above, and the bounds are read only afterwards.
    if (owner) owner->displayIfNeeded();
    const Rect b = bounds_;
    context.saveGState();
    // Multiplied into the current alpha, which the children inherit: a child at 0.5 inside a layer
    // at 0.5 starts from 0.25.
    context.setAlpha(context.state().alpha * opacity);
    // The clip lasts until the final restoreGState, so it also cuts the sublayers and subviews.
    if (masksToBounds) context.clipToPath(boundsPath(b, cornerRadius));
    if (backgroundColor) {
        context.setFillColor(*backgroundColor);
        context.fillPath(boundsPath(b, cornerRadius));
    }
    if (contents) context.drawImageUpright(b, contents);
    if (owner && owner->drawing()) {
        // Shifts the recorded drawing so that its (0, 0) falls on the bounds' origin. The inner
        // save and restore keep the shift and whatever state the replay sets away from the border
        // and the children.
        context.saveGState();
        context.translateCTM(b.origin.x, b.origin.y);
        owner->drawing()->replay(context);
        context.restoreGState();
    }
    drawOwnContent(context);
    if (borderWidth > 0 && borderColor) {
        context.setStrokeColor(*borderColor);
        context.setLineWidth(borderWidth);
        // A stroke is centred on its path, so moving the path in by half the width keeps the
        // border inside the bounds. A width of 4 with radius 10 strokes a path inset by 2 with
        // radius 8; a radius smaller than the inset becomes 0, giving square corners.
        const double inset = borderWidth / 2;
        context.strokePath(boundsPath(b.insetBy(inset, inset), std::max(0.0, cornerRadius - inset)));
    }
    // A separate list, as drawing a child can run view code that changes the sublayers. The view's
    // subviews come after the sublayers and so are painted over them.
    std::vector<std::shared_ptr<Layer>> children = sublayers_;
    if (owner)
        for (const auto& sub : owner->subviews()) children.push_back(sub->layer());
    for (const auto& child : children) {
        context.saveGState();
        // Each child draws in its own coordinates; the save and restore around it stop its matrix,
        // alpha and clip from reaching the next one.
        context.concatCTM(toSuperlayer(*child));
        child->renderInContext(context);
        context.restoreGState();
    }
    context.restoreGState();
}

void ShapeLayer::drawOwnContent(GraphicsContext& context) {
    if (!path) return;
    if (fillColor) {
        context.setFillColor(*fillColor);
        context.fillPath(*path, fillRule);
    }
    // Stroked after the fill, so the inner half of the line covers the fill's edge.
    if (strokeColor && lineWidth > 0) {
        context.setStrokeColor(*strokeColor);
        context.setLineWidth(lineWidth);
        context.setLineCap(lineCap);
        context.strokePath(*path);
    }
}

std::string Layer::description() const {
    char buf[160];
    const Rect f = frame();
    // %g leaves off trailing zeros, so a frame reads like (0 0; 100 50.5); snprintf cuts the text
    // at the buffer's size and still ends it with a null.
    std::snprintf(buf, sizeof buf, "<Layer: %p; frame = (%g %g; %g %g)>", static_cast<const void*>(this), f.origin.x,
                  f.origin.y, f.size.width, f.size.height);
    return buf;
}

std::string ShapeLayer::description() const {
    char buf[160];
    const Rect f = frame();
    std::snprintf(buf, sizeof buf, "<ShapeLayer: %p; frame = (%g %g; %g %g)>", static_cast<const void*>(this),
                  f.origin.x, f.origin.y, f.size.width, f.size.height);
    return buf;
}

}  // namespace platform
