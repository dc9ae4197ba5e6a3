// Views and windows of the headless application framework: no pixels, but
// every view keeps the state the app sets and reads, lays itself out,
// records what it draws, and answers hit tests, so tests can act as the user.
//
// Ownership. Views are always held by std::shared_ptr. A view holds its
// subviews strongly and its superview weakly; a window (a view without a
// superview) is held by whoever shows it (the application lists its visible
// windows weakly). Everything here runs on the main thread.
//
// Geometry. A view's geometry is its layer's (Layer.h): frame, bounds,
// centre and transform. Changing the bounds' size resizes the subviews by
// their autoresizing masks (when autoresizesSubviews is on) and marks the view
// for layout. Autoresizing, per axis: the change of the superview's size is
// shared among the flexible parts of the subview (left margin, width, right
// margin on x; top margin, height, bottom margin on y) in proportion to their
// sizes before the change; when those sizes add up to zero it is shared
// equally. Without a flexible part on an axis the subview keeps its place and
// size on that axis.
//
// The run loop. Like the platform, views are laid out and drawn at the end of
// the run-loop turn in which they were marked: setNeedsLayout and
// setNeedsDisplay of a view in a window queue one pass on the main run loop
// that runs layoutIfNeeded and then displayIfNeeded on the windows' views
// that need it. Views outside a window are laid out or drawn only when asked
// (layoutIfNeeded, displayIfNeeded). A view needs display when it is made, so
// it draws once when it first enters a window.
//
// Drawing. displayIfNeeded calls drawRect(bounds) with a recording graphics
// context current (BitmapContext.h); what was drawn is kept as the view's
// drawing (a DrawingRecord) until the next display.
//
// Animations. No time passes on screen: View::animateWithDuration (and the
// older begin/commitAnimations) run the animation closure at once, so the end
// state is set, and call the completion, with finished true, on the next turn
// of the main run loop (after any delay has been ignored). Layer animations
// added inside take the animation's duration. animationsInFlight() counts the
// animations whose completion has not run yet; tests wait for it to reach 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/Color.h"
#include "platform/graphics/Geometry.h"
#include "platform/ui/Layer.h"

namespace platform {

class DrawingRecord;
class GestureRecognizer;
class ViewController;
class Window;
class View;

// --- Screen ---------------------------------------------------------------------

// The device's main screen (facts of Device::current()).
class Screen {
public:
    static std::shared_ptr<Screen> mainScreen();
    // (0, 0, width, height) in points.
    Rect bounds() const;
    // The bounds less the status bar (20 points at the top) when it shows.
    Rect applicationFrame() const;
    double scale() const;
    // Whether the screen answers the scale query (old systems don't).
    bool answersScale() const;
};

// Height of the status bar and of the navigation and tool bars, in points.
inline constexpr double kStatusBarHeight = 20;
inline constexpr double kNavigationBarHeight = 44;
inline constexpr double kToolbarHeight = 44;

// --- Events and touches --------------------------------------------------------

class Event {
public:
    enum class Type : int64_t { Touches = 0, Motion = 1, RemoteControl = 2 };
    Type type = Type::Touches;
    double timestamp = 0;
};

struct Touch {
    enum class Phase : int64_t { Began = 0, Moved = 1, Stationary = 2, Ended = 3, Cancelled = 4 };
    Phase phase = Phase::Began;
    int64_t tapCount = 1;
    Point locationInWindow;
    std::weak_ptr<View> view;
};

// --- Constants -------------------------------------------------------------------

using ViewAutoresizing = uint64_t;
inline constexpr ViewAutoresizing kViewAutoresizingNone = 0;
inline constexpr ViewAutoresizing kViewAutoresizingFlexibleLeftMargin = 1 << 0;
inline constexpr ViewAutoresizing kViewAutoresizingFlexibleWidth = 1 << 1;
inline constexpr ViewAutoresizing kViewAutoresizingFlexibleRightMargin = 1 << 2;
inline constexpr ViewAutoresizing kViewAutoresizingFlexibleTopMargin = 1 << 3;
inline constexpr ViewAutoresizing kViewAutoresizingFlexibleHeight = 1 << 4;
inline constexpr ViewAutoresizing kViewAutoresizingFlexibleBottomMargin = 1 << 5;

enum class ViewContentMode : int64_t {
    ScaleToFill = 0,
    ScaleAspectFit = 1,
    ScaleAspectFill = 2,
    Redraw = 3,
    Center = 4,
    Top = 5,
    Bottom = 6,
    Left = 7,
    Right = 8,
    TopLeft = 9,
    TopRight = 10,
    BottomLeft = 11,
    BottomRight = 12,
};

using ViewAnimationOptions = uint64_t;
inline constexpr ViewAnimationOptions kViewAnimationOptionLayoutSubviews = 1 << 0;
inline constexpr ViewAnimationOptions kViewAnimationOptionAllowUserInteraction = 1 << 1;
inline constexpr ViewAnimationOptions kViewAnimationOptionBeginFromCurrentState = 1 << 2;
inline constexpr ViewAnimationOptions kViewAnimationOptionRepeat = 1 << 3;
inline constexpr ViewAnimationOptions kViewAnimationOptionAutoreverse = 1 << 4;
inline constexpr ViewAnimationOptions kViewAnimationOptionOverrideInheritedDuration = 1 << 5;
inline constexpr ViewAnimationOptions kViewAnimationOptionOverrideInheritedCurve = 1 << 6;
inline constexpr ViewAnimationOptions kViewAnimationOptionAllowAnimatedContent = 1 << 7;
inline constexpr ViewAnimationOptions kViewAnimationOptionShowHideTransitionViews = 1 << 8;
inline constexpr ViewAnimationOptions kViewAnimationOptionCurveEaseInOut = 0 << 16;
inline constexpr ViewAnimationOptions kViewAnimationOptionCurveEaseIn = 1 << 16;
inline constexpr ViewAnimationOptions kViewAnimationOptionCurveEaseOut = 2 << 16;
inline constexpr ViewAnimationOptions kViewAnimationOptionCurveLinear = 3 << 16;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionNone = 0 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionFlipFromLeft = 1 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionFlipFromRight = 2 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionCurlUp = 3 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionCurlDown = 4 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionCrossDissolve = 5 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionFlipFromTop = 6 << 20;
inline constexpr ViewAnimationOptions kViewAnimationOptionTransitionFlipFromBottom = 7 << 20;

enum class ViewAnimationCurve : int64_t { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };

// What the views recorded of an animation (View::recordedAnimations()).
struct ViewAnimationRecord {
    enum class Kind { Block, Keyframes, Transition, Committed };
    Kind kind = Kind::Block;
    std::string name;  // the identifier of beginAnimations
    double duration = 0;
    double delay = 0;
    ViewAnimationOptions options = 0;
    bool completed = false;
};

// "No intrinsic size" on an axis.
inline constexpr double kViewNoIntrinsicMetric = -1;

// --- Layout constraints (kept, not solved) ----------------------------------------

enum class LayoutAttribute : int64_t {
    NotAnAttribute = 0,
    Left = 1,
    Right = 2,
    Top = 3,
    Bottom = 4,
    Leading = 5,
    Trailing = 6,
    Width = 7,
    Height = 8,
    CenterX = 9,
    CenterY = 10,
    Baseline = 11,
};
enum class LayoutRelation : int64_t { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

inline constexpr float kLayoutPriorityRequired = 1000;
inline constexpr float kLayoutPriorityDefaultHigh = 750;
inline constexpr float kLayoutPriorityDefaultLow = 250;

// A relation between two views' attributes:
// first.attribute (relation) second.attribute × multiplier + constant.
// This stand-in keeps constraints for the code that reads them back; it does
// not solve them: views keep the frames code gives them.
class LayoutConstraint {
public:
    static std::shared_ptr<LayoutConstraint> constraintWithItem(const std::shared_ptr<View>& firstItem,
                                                                LayoutAttribute firstAttribute,
                                                                LayoutRelation relation,
                                                                const std::shared_ptr<View>& secondItem,
                                                                LayoutAttribute secondAttribute, double multiplier,
                                                                double constant);
    std::weak_ptr<View> firstItem;
    LayoutAttribute firstAttribute = LayoutAttribute::NotAnAttribute;
    LayoutRelation relation = LayoutRelation::Equal;
    std::weak_ptr<View> secondItem;
    LayoutAttribute secondAttribute = LayoutAttribute::NotAnAttribute;
    double multiplier = 1;
    double constant = 0;
    float priority = kLayoutPriorityRequired;
    std::string identifier;
};

// --- View ---------------------------------------------------------------------------

class View : public std::enable_shared_from_this<View> {
public:
    explicit View(const Rect& frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // --- Geometry ----------------------------------------------------------------
    Rect frame() const;
    virtual void setFrame(const Rect& frame);
    Rect bounds() const;
    virtual void setBounds(const Rect& bounds);
    Point center() const;
    virtual void setCenter(Point center);
    AffineTransform transform() const;
    void setTransform(const AffineTransform& transform);
    const std::shared_ptr<Layer>& layer() const { return layer_; }

    int64_t tag = 0;
    // This view when its tag matches, else the first descendant that matches,
    // depth first in subview order.
    std::shared_ptr<View> viewWithTag(int64_t tag);

    // --- Hierarchy ---------------------------------------------------------------
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    // The window at the root of this view's tree (a window is its own).
    std::shared_ptr<Window> window() const;
    // Adding a view takes it from its current superview first. Adding a view
    // to itself or to one of its descendants is refused (logged). Indexes past
    // the end append; a sibling that isn't a subview adds at the end (above)
    // or the start (below).
    void addSubview(const std::shared_ptr<View>& view);
    void insertSubview(const std::shared_ptr<View>& view, size_t index);
    void insertSubviewAbove(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
    void insertSubviewBelow(const std::shared_ptr<View>& view, const std::shared_ptr<View>& sibling);
    void removeFromSuperview();
    void bringSubviewToFront(const std::shared_ptr<View>& view);
    void sendSubviewToBack(const std::shared_ptr<View>& view);
    // Out-of-range indexes do nothing.
    void exchangeSubviewAtIndex(size_t index1, size_t index2);
    // Whether this view is the view or one of its descendants.
    bool isDescendantOfView(const std::shared_ptr<const View>& view) const;

    // Hooks, in the order they come when a view moves: willMoveToSuperview,
    // willMoveToWindow (this view and its subtree, when the window changes),
    // the old superview's willRemoveSubview, didMoveToWindow (subtree),
    // didMoveToSuperview, the new superview's didAddSubview.
    virtual void willMoveToSuperview(const std::shared_ptr<View>& newSuperview) { (void)newSuperview; }
    virtual void didMoveToSuperview() {}
    virtual void willMoveToWindow(const std::shared_ptr<Window>& newWindow) { (void)newWindow; }
    virtual void didMoveToWindow() {}
    virtual void didAddSubview(const std::shared_ptr<View>& subview) { (void)subview; }
    virtual void willRemoveSubview(const std::shared_ptr<View>& subview) { (void)subview; }

    // The controller whose view this is (the next responder on the
    // platform); nullptr for other views.
    std::shared_ptr<ViewController> viewController() const { return viewController_.lock(); }

    // --- Look ------------------------------------------------------------------------
    bool isHidden() const { return layer_->hidden; }
    virtual void setHidden(bool hidden);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    bool opaque = true;
    std::optional<Color> backgroundColor() const { return layer_->backgroundColor; }
    virtual void setBackgroundColor(std::optional<Color> color);
    // The colour set on this view, else its superview's tint, else the
    // default tint.
    Color tintColor() const;
    void setTintColor(std::optional<Color> color);
    virtual void tintColorDidChange() {}
    bool clipsToBounds() const { return layer_->masksToBounds; }
    void setClipsToBounds(bool clips) { layer_->masksToBounds = clips; }
    bool userInteractionEnabled = true;
    bool multipleTouchEnabled = false;
    bool exclusiveTouch = false;
    ViewAutoresizing autoresizingMask = kViewAutoresizingNone;
    bool autoresizesSubviews = true;
    ViewContentMode contentMode = ViewContentMode::ScaleToFill;
    std::string accessibilityLabel;
    bool isAccessibilityElement = false;
    bool translatesAutoresizingMaskIntoConstraints = true;

    // --- Layout --------------------------------------------------------------------------
    // Lays out the subviews; called by layoutIfNeeded. Does nothing here.
    virtual void layoutSubviews() {}
    void setNeedsLayout();
    bool needsLayout() const { return needsLayout_; }
    // Lays out this view when marked (its controller hears
    // viewWillLayoutSubviews before and viewDidLayoutSubviews after), then its
    // subviews that are marked, top down.
    void layoutIfNeeded();
    // The size that fits the view, given the space offered; the current size here.
    virtual Size sizeThatFits(Size size) const;
    // Resizes the view to sizeThatFits(its size), keeping its frame's origin.
    void sizeToFit();
    // (kViewNoIntrinsicMetric, kViewNoIntrinsicMetric) here.
    virtual Size intrinsicContentSize() const;

    void addConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    void addConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    void removeConstraint(const std::shared_ptr<LayoutConstraint>& constraint);
    void removeConstraints(const std::vector<std::shared_ptr<LayoutConstraint>>& constraints);
    const std::vector<std::shared_ptr<LayoutConstraint>>& constraints() const { return constraints_; }
    virtual void updateConstraints() {}
    void setNeedsUpdateConstraints() { needsUpdateConstraints_ = true; }
    bool needsUpdateConstraints() const { return needsUpdateConstraints_; }
    // Calls updateConstraints on the subviews (first) and this view when marked.
    void updateConstraintsIfNeeded();

    // --- Hit testing -----------------------------------------------------------------------
    // The deepest view that contains the point (in this view's coordinates)
    // and takes touches: nothing when this view is hidden, takes no user
    // interaction, has alpha below 0.01 or doesn't contain the point; else
    // the first hit of the subviews from front to back, else this view.
    virtual std::shared_ptr<View> hitTest(Point point, const Event* event = nullptr);
    // Whether the point lies in the bounds.
    virtual bool pointInside(Point point, const Event* event = nullptr) const;

    // --- Coordinates ------------------------------------------------------------------------
    // Between this view and another one of the same tree or of another window
    // (through the screen); nullptr stands for this view's window (or the root
    // of its tree when it is in none).
    Point convertPointToView(Point point, const std::shared_ptr<const View>& view) const;
    Point convertPointFromView(Point point, const std::shared_ptr<const View>& view) const;
    Rect convertRectToView(const Rect& rect, const std::shared_ptr<const View>& view) const;
    Rect convertRectFromView(const Rect& rect, const std::shared_ptr<const View>& view) const;

    // --- Drawing --------------------------------------------------------------------------------
    // Draws the view into the current graphics context. Nothing here.
    virtual void drawRect(const Rect& rect) { (void)rect; }
    void setNeedsDisplay();
    void setNeedsDisplayInRect(const Rect& rect);
    bool needsDisplay() const { return needsDisplay_; }
    // Draws now when marked (drawRect into a recording context).
    void displayIfNeeded();
    // What the last display recorded; nullptr before the first one.
    std::shared_ptr<const DrawingRecord> drawing() const { return drawing_; }

    // --- Gestures and touches --------------------------------------------------------------------
    void addGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    void removeGestureRecognizer(const std::shared_ptr<GestureRecognizer>& recognizer);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return gestureRecognizers_; }
    virtual void touchesBegan(const std::vector<Touch>& touches, const Event* event);
    virtual void touchesMoved(const std::vector<Touch>& touches, const Event* event);
    virtual void touchesEnded(const std::vector<Touch>& touches, const Event* event);
    virtual void touchesCancelled(const std::vector<Touch>& touches, const Event* event);

    // --- Animations -------------------------------------------------------------------------------
    static void animateWithDuration(double duration, double delay, ViewAnimationOptions options,
                                    std::function<void()> animations, std::function<void(bool)> completion = {});
    static void animateWithDuration(double duration, std::function<void()> animations,
                                    std::function<void(bool)> completion = {});
    // The same as the first form.
    static void animate(double duration, double delay, ViewAnimationOptions options, std::function<void()> animations,
                        std::function<void(bool)> completion = {}) {
        animateWithDuration(duration, delay, options, std::move(animations), std::move(completion));
    }
    // Keyframes: the closure adds its keyframes, each of which runs at once.
    static void animateKeyframesWithDuration(double duration, double delay, ViewAnimationOptions options,
                                             std::function<void()> animations,
                                             std::function<void(bool)> completion = {});
    static void addKeyframeWithRelativeStartTime(double frameStartTime, double relativeDuration,
                                                 std::function<void()> animations);
    static void transitionWithView(const std::shared_ptr<View>& view, double duration, ViewAnimationOptions options,
                                   std::function<void()> animations, std::function<void(bool)> completion = {});
    // Puts toView in fromView's place (or, with ShowHideTransitionViews,
    // hides fromView and shows toView).
    static void transitionFromView(const std::shared_ptr<View>& fromView, const std::shared_ptr<View>& toView,
                                   double duration, ViewAnimationOptions options,
                                   std::function<void(bool)> completion = {});
    static void performWithoutAnimation(const std::function<void()>& actions);
    static void setAnimationsEnabled(bool enabled);
    static bool areAnimationsEnabled();
    // Whether code runs inside an animation closure now.
    static bool isAnimating();

    // The older form: settings between beginAnimations and commitAnimations
    // apply to that animation; the did-stop handler gets its identifier,
    // finished and context on the next run-loop turn.
    static void beginAnimations(std::string animationID, void* context = nullptr);
    static void commitAnimations();
    static void setAnimationDuration(double duration);
    static void setAnimationDelay(double delay);
    static void setAnimationCurve(ViewAnimationCurve curve);
    static void setAnimationRepeatCount(float repeatCount);
    static void setAnimationBeginsFromCurrentState(bool fromCurrentState);
    static void setAnimationDidStopHandler(
        std::function<void(const std::string& animationID, bool finished, void* context)> handler);

    // Animations whose completion has not run yet.
    static size_t animationsInFlight();
    // The animations begun, latest last (the last 64).
    static std::vector<ViewAnimationRecord> recordedAnimations();
    static void clearRecordedAnimations();

    // "<ClassName: 0x...; frame = (x y; w h)[; hidden][; tag = n]>"
    virtual std::string description() const;

protected:
    // Called after the bounds changed (size or origin), before autoresizing
    // and layout marks. ScrollView hears scrolling here.
    virtual void boundsDidChange(const Rect& oldBounds) { (void)oldBounds; }

private:
    friend class Layer;
    friend class ViewController;
    friend class Window;

    void layerBoundsDidChange(const Rect& oldBounds);
    void resizeSubviews(Size oldSize);
    void autoresize(Size oldSuperSize, Size newSuperSize);
    void notifyWillMoveToWindow(const std::shared_ptr<Window>& window);
    void notifyDidMoveToWindow(const std::shared_ptr<Window>& window);
    void notifyControllersOfWindow(const std::shared_ptr<Window>& window);
    void layoutSubtreeIfNeeded();
    void displaySubtreeIfNeeded();
    // Converting to and from the outermost space of the tree (the root's
    // superview space: the screen for windows).
    Point pointToRootSpace(Point p, const View* stopAt) const;
    Point pointFromRootSpace(Point p, const View* stopAt) const;
    std::vector<const View*> ancestry() const;

    std::shared_ptr<Layer> layer_;
    std::weak_ptr<View> superview_;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<ViewController> viewController_;
    double alpha_ = 1;
    std::optional<Color> tintColor_;
    bool needsLayout_ = false;
    bool needsDisplay_ = true;
    bool needsUpdateConstraints_ = false;
    std::shared_ptr<const DrawingRecord> drawing_;
    std::vector<std::shared_ptr<GestureRecognizer>> gestureRecognizers_;
    std::vector<std::shared_ptr<LayoutConstraint>> constraints_;
};

// --- Window ------------------------------------------------------------------------------

using WindowLevel = double;
inline constexpr WindowLevel kWindowLevelNormal = 0;
inline constexpr WindowLevel kWindowLevelStatusBar = 1000;
inline constexpr WindowLevel kWindowLevelAlert = 2000;

// A window: the root of a view tree, hidden until shown. Shown windows are in
// the application's window list (Application::windows()); one of them is the
// key window. The root view controller's view fills the window; the
// controller appears when the window shows (and whenever its view enters the
// shown window) and disappears when it is hidden.
class Window : public View {
public:
    explicit Window(const Rect& frame = {});
    ~Window() override;

    std::shared_ptr<ViewController> rootViewController() const { return rootViewController_; }
    void setRootViewController(const std::shared_ptr<ViewController>& controller);

    // Shows the window and makes it the key window.
    void makeKeyAndVisible();
    // Makes it the key window (the previous one resigns).
    void makeKeyWindow();
    bool isKeyWindow() const;
    virtual void becomeKeyWindow() {}
    virtual void resignKeyWindow() {}
    WindowLevel windowLevel = kWindowLevelNormal;

    // Showing adds the window to the application's list, hiding removes it
    // (a hidden key window stops being key).
    void setHidden(bool hidden) override;

    // The user taps at a point of the window: the view hit there is found;
    // from it up to the window, the first control that is enabled is tapped
    // (Control::tap), or else the first enabled one-tap recognizer fires.
    // Answers the view that was hit (nullptr when none).
    std::shared_ptr<View> tapAt(Point point);

private:
    std::shared_ptr<ViewController> rootViewController_;
};

}  // namespace platform
