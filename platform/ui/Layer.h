// Layers: the geometry and the look of every view (each view has one), and
// standalone layers added to them (shape layers, image layers), with
// animations that are recorded and complete at once.
//
// Geometry. A layer has bounds, a position in its superlayer and an anchor
// point (unit coordinates of the bounds, (0.5, 0.5) by default) that the
// position and the transform refer to. A point p of the layer is, in the
// superlayer, position + T(p − bounds.origin − anchor × bounds.size), with T
// the affine part of the transform (the z parts take no part in the headless
// geometry). The frame is the bounding box of the transformed bounds. Setting
// the frame sets the position from the frame's origin and, when the transform
// is the identity, the bounds' size (with another transform the size stays:
// the frame of a transformed layer is not meant to be set).
//
// A view's layer is its geometry: the view's frame, bounds, centre and
// transform read and write its layer, and a change of the layer's bounds
// reaches the view (layout, autoresizing) however it is made. The subviews'
// layers are not listed among a layer's sublayers; sublayers are the
// standalone layers code adds.
//
// Animations. Nothing is drawn over time: the model values are what the code
// sets, and an added animation is only recorded. It starts and stops (finished)
// on the next turn of the main run loop, when its delegate hears
// animationDidStart and animationDidStop(true); it is then removed from the
// layer unless removedOnCompletion is false. An animation removed (or replaced
// under its key) before that stops with finished false. Main thread only.
#pragma once

#include <any>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/BitmapContext.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/graphics/Path.h"

namespace platform {

class Image;
class View;
class Animation;

// A 4 × 4 transform in the platform's row-vector form: a point (x, y, z, 1)
// times the matrix. The affine part is m11, m12, m21, m22, m41, m42.
struct Transform3D {
    double m11 = 1, m12 = 0, m13 = 0, m14 = 0;
    double m21 = 0, m22 = 1, m23 = 0, m24 = 0;
    double m31 = 0, m32 = 0, m33 = 1, m34 = 0;
    double m41 = 0, m42 = 0, m43 = 0, m44 = 1;

    static constexpr Transform3D identity() { return {}; }
    static Transform3D makeTranslation(double tx, double ty, double tz);
    static Transform3D makeScale(double sx, double sy, double sz);
    // Turns by angle (radians) about the vector (x, y, z); a zero vector
    // gives the identity. About (0, 0, 1) it equals the affine rotation.
    static Transform3D makeRotation(double angle, double x, double y, double z);
    static Transform3D makeAffineTransform(const AffineTransform& t);
    // a, then b.
    static Transform3D concat(const Transform3D& a, const Transform3D& b);

    // The step first, then this transform (as the platform's functions).
    Transform3D translatedBy(double tx, double ty, double tz) const;
    Transform3D scaledBy(double sx, double sy, double sz) const;
    Transform3D rotatedBy(double angle, double x, double y, double z) const;

    bool isIdentity() const { return *this == identity(); }
    // Whether the transform is an affine transform of the plane.
    bool isAffine() const;
    AffineTransform affineTransform() const { return {m11, m12, m21, m22, m41, m42}; }

    bool operator==(const Transform3D&) const = default;
};

// Timing functions and fill modes are known by name.
inline constexpr const char* kMediaTimingFunctionLinear = "linear";
inline constexpr const char* kMediaTimingFunctionEaseIn = "easeIn";
inline constexpr const char* kMediaTimingFunctionEaseOut = "easeOut";
inline constexpr const char* kMediaTimingFunctionEaseInEaseOut = "easeInEaseOut";
inline constexpr const char* kMediaTimingFunctionDefault = "default";
inline constexpr const char* kFillModeRemoved = "removed";
inline constexpr const char* kFillModeForwards = "forwards";
inline constexpr const char* kFillModeBackwards = "backwards";
inline constexpr const char* kFillModeBoth = "both";
// How a layer's contents fill its bounds.
inline constexpr const char* kGravityResize = "resize";
inline constexpr const char* kGravityResizeAspect = "resizeAspect";
inline constexpr const char* kGravityResizeAspectFill = "resizeAspectFill";
inline constexpr const char* kGravityCenter = "center";

// The duration of an animation that names none (and of a transaction that
// sets none).
inline constexpr double kDefaultAnimationDuration = 0.25;

// Told when an animation starts and stops. Held strongly by its animation, as
// the platform does.
class AnimationDelegate {
public:
    virtual ~AnimationDelegate() = default;
    virtual void animationDidStart(Animation& animation) { (void)animation; }
    virtual void animationDidStop(Animation& animation, bool finished) {
        (void)animation;
        (void)finished;
    }
};

class Animation : public std::enable_shared_from_this<Animation> {
public:
    Animation() = default;
    virtual ~Animation() = default;
    Animation(const Animation&) = delete;
    Animation& operator=(const Animation&) = delete;

    // 0 takes the duration of the transaction in which it is added.
    double duration = 0;
    double beginTime = 0;
    double speed = 1;
    float repeatCount = 0;
    bool autoreverses = false;
    std::string fillMode = kFillModeRemoved;
    bool removedOnCompletion = true;
    // Empty takes the transaction's.
    std::string timingFunction;
    std::shared_ptr<AnimationDelegate> delegate;

    // What happened to it: added to a layer, started, stopped (and how).
    bool hasStarted() const { return started_; }
    bool hasStopped() const { return stopped_; }
    bool finished() const { return finished_; }

private:
    friend class Layer;
    bool started_ = false;
    bool stopped_ = false;
    bool finished_ = false;
};

// An animation of one property, named by its key path ("transform",
// "opacity", "path", "position", "bounds", ...).
class PropertyAnimation : public Animation {
public:
    explicit PropertyAnimation(std::string keyPath = {}) : keyPath(std::move(keyPath)) {}
    std::string keyPath;
    bool additive = false;
    bool cumulative = false;
};

// From, to and by values are the property's type: double, Point, Size, Rect,
// Transform3D, Color, Path, ...
class BasicAnimation : public PropertyAnimation {
public:
    using PropertyAnimation::PropertyAnimation;
    static std::shared_ptr<BasicAnimation> animationWithKeyPath(std::string keyPath) {
        return std::make_shared<BasicAnimation>(std::move(keyPath));
    }
    std::any fromValue;
    std::any toValue;
    std::any byValue;
};

class KeyframeAnimation : public PropertyAnimation {
public:
    using PropertyAnimation::PropertyAnimation;
    static std::shared_ptr<KeyframeAnimation> animationWithKeyPath(std::string keyPath) {
        return std::make_shared<KeyframeAnimation>(std::move(keyPath));
    }
    std::vector<std::any> values;
    std::vector<double> keyTimes;
    std::vector<std::string> timingFunctions;
    std::optional<Path> path;
    std::string calculationMode = "linear";
};

class AnimationGroup : public Animation {
public:
    std::vector<std::shared_ptr<Animation>> animations;
};

// The animation settings of the code that runs now: nested begin/commit
// frames over an outermost implicit one (duration kDefaultAnimationDuration,
// default timing, actions enabled). A frame's completion closure runs on the
// next main run-loop turn after the frame is committed, once the animations
// added within it have stopped (which is then). Main thread only.
class Transaction {
public:
    static void begin();
    static void commit();
    // Nothing is pending in the headless layer tree: does nothing.
    static void flush() {}
    static double animationDuration();
    static void setAnimationDuration(double duration);
    static std::string animationTimingFunction();
    static void setAnimationTimingFunction(std::string name);
    static bool disableActions();
    static void setDisableActions(bool disable);
    static void setCompletionBlock(std::function<void()> completion);
};

class Layer : public std::enable_shared_from_this<Layer> {
public:
    Layer() = default;
    virtual ~Layer();
    Layer(const Layer&) = delete;
    Layer& operator=(const Layer&) = delete;

    static std::shared_ptr<Layer> layer() { return std::make_shared<Layer>(); }

    // --- Geometry ---------------------------------------------------------------
    Rect bounds() const { return bounds_; }
    void setBounds(const Rect& bounds);
    Point position() const { return position_; }
    void setPosition(Point position);
    Point anchorPoint() const { return anchorPoint_; }
    void setAnchorPoint(Point anchorPoint);
    Rect frame() const;
    void setFrame(const Rect& frame);
    Transform3D transform() const { return transform_; }
    void setTransform(const Transform3D& transform);
    AffineTransform affineTransform() const { return transform_.affineTransform(); }
    void setAffineTransform(const AffineTransform& t) { setTransform(Transform3D::makeAffineTransform(t)); }
    double zPosition = 0;

    // A point of this layer in the superlayer's coordinates, and back.
    Point convertToSuperlayer(Point p) const;
    Point convertFromSuperlayer(Point p) const;

    // --- Look (plain values) -------------------------------------------------
    float opacity = 1;
    bool hidden = false;
    std::optional<Color> backgroundColor;
    double cornerRadius = 0;
    double borderWidth = 0;
    std::optional<Color> borderColor = Color::blackColor();
    bool masksToBounds = false;
    std::optional<Color> shadowColor = Color::blackColor();
    float shadowOpacity = 0;
    Size shadowOffset{0, -3};
    double shadowRadius = 3;
    std::optional<Path> shadowPath;
    // An image shown in the bounds as the gravity says.
    std::shared_ptr<const Image> contents;
    std::string contentsGravity = kGravityResize;
    double contentsScale = 1;
    Rect contentsRect{0, 0, 1, 1};
    std::shared_ptr<Layer> mask;
    std::string name;
    bool doubleSided = true;
    bool geometryFlipped = false;
    bool opaque = false;

    // --- Tree ---------------------------------------------------------------------
    std::shared_ptr<Layer> superlayer() const { return superlayer_.lock(); }
    const std::vector<std::shared_ptr<Layer>>& sublayers() const { return sublayers_; }
    void addSublayer(const std::shared_ptr<Layer>& layer);
    // Index past the end appends.
    void insertSublayer(const std::shared_ptr<Layer>& layer, size_t index);
    void insertSublayerAbove(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling);
    void insertSublayerBelow(const std::shared_ptr<Layer>& layer, const std::shared_ptr<Layer>& sibling);
    void replaceSublayer(const std::shared_ptr<Layer>& oldLayer, const std::shared_ptr<Layer>& newLayer);
    void removeFromSuperlayer();

    // The view whose layer this is; nullptr for a standalone layer.
    std::shared_ptr<View> view() const;

    // --- Animations ----------------------------------------------------------------
    // Adds under the key (an empty key gets a unique hidden one), replacing
    // an animation under the same key (it stops, not finished).
    void addAnimation(const std::shared_ptr<Animation>& animation, const std::string& key = {});
    std::shared_ptr<Animation> animationForKey(const std::string& key) const;
    std::vector<std::string> animationKeys() const;
    void removeAnimationForKey(const std::string& key);
    void removeAllAnimations();
    // The animations added to this layer, latest last (at most the last 64),
    // whether or not they are still on it.
    const std::vector<std::pair<std::string, std::shared_ptr<Animation>>>& animationLog() const { return log_; }

    // --- Display ---------------------------------------------------------------------
    // Marks the layer for redrawing; a view's layer passes it to its view.
    virtual void setNeedsDisplay();
    bool needsDisplay() const { return needsDisplay_; }

    // Draws the layer and what it contains into the context, in the layer's
    // own coordinates (its bounds as they are): nothing when hidden; the
    // opacity multiplies the context's alpha; clipped to the bounds (rounded
    // by the corner radius) when masksToBounds; then the background colour,
    // the contents image (stretched over the bounds), a view's drawing (the
    // view displays first when it needs to), a shape layer's path (fill, then
    // stroke), the border, the sublayers and, for a view's layer, its
    // subviews' layers, each in order. Shadows and masks are not drawn.
    virtual void renderInContext(GraphicsContext& context);

    virtual std::string description() const;

protected:
    // What a layer kind draws of its own (after the background, contents and
    // a view's drawing, before the border).
    virtual void drawOwnContent(GraphicsContext& context) { (void)context; }

private:
    friend class View;
    void stopAnimation(const std::string& key, bool finished);

    Rect bounds_;
    Point position_;
    Point anchorPoint_{0.5, 0.5};
    Transform3D transform_;
    std::weak_ptr<Layer> superlayer_;
    std::vector<std::shared_ptr<Layer>> sublayers_;
    View* owner_ = nullptr;  // the view whose layer this is; it clears this when it goes
    bool needsDisplay_ = false;
    std::map<std::string, std::shared_ptr<Animation>> animations_;
    std::vector<std::string> animationOrder_;
    std::vector<std::pair<std::string, std::shared_ptr<Animation>>> log_;
};

// A layer that shows a path: filled by the fill rule (no fill without a
// colour), stroked when it has a stroke colour.
class ShapeLayer : public Layer {
public:
    static std::shared_ptr<ShapeLayer> layer() { return std::make_shared<ShapeLayer>(); }

    std::optional<Path> path;
    std::optional<Color> fillColor = Color::blackColor();
    FillRule fillRule = FillRule::NonZero;
    std::optional<Color> strokeColor;
    double lineWidth = 1;
    LineCap lineCap = LineCap::Butt;
    std::string lineJoin = "miter";
    double miterLimit = 10;
    std::vector<double> lineDashPattern;
    double lineDashPhase = 0;
    double strokeStart = 0;
    double strokeEnd = 1;

    std::string description() const override;

protected:
    void drawOwnContent(GraphicsContext& context) override;
};

}  // namespace platform
