#include "platform/ui/Controls.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/graphics/Image.h"
#include "platform/threads/RunLoop.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ScrollView.h"
#include "tests/platform/ui/UITestSupport.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

using uitest::Log;

using testsupport::runUntil;

// An opaque white image of four bytes per pixel, so 25 by 25 takes 2500 bytes. The casts come
// before the multiplication so that it isn't done in 32 bits.
std::shared_ptr<Image> solidImage(int32_t width, int32_t height) {
    return Image::create(width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4, 0xff));
}

// --- Controls ------------------------------------------------------------------------------

TEST(ControlsTest, ActionsRunPerEventInTheOrderAdded) {
    auto control = std::make_shared<Control>(Rect{0, 0, 10, 10});
    Log log;
    // Only the addresses matter: they tell the targets apart for allTargets and removeTarget, and
    // the values are never read.
    int t1 = 0, t2 = 0, t3 = 0;
    control->addTarget(&t1, [&](Control&) { log.push_back("t1"); }, kControlEventTouchUpInside);
    control->addTarget(&t2, [&](Control& c) { log.push_back(c.isHighlighted() ? "t2 highlighted" : "t2"); },
                       kControlEventTouchDown | kControlEventTouchUpInside);
    control->addTarget(&t3, [&](Control&) { log.push_back("t3"); }, kControlEventValueChanged);
    EXPECT_EQ(control->allTargets(), (std::vector<const void*>{&t1, &t2, &t3}));

    EXPECT_TRUE(control->tap());
    // A tap sends touch down first, while the control is highlighted, and only t2 listens to that.
    // Touch up inside follows with the highlight gone and runs t1 and t2 in the order they were
    // added.
    EXPECT_EQ(log, (Log{"t2 highlighted", "t1", "t2"}));
    EXPECT_FALSE(control->isHighlighted());

    log.clear();
    // Takes away one event of the two that t2 was added for; its touch-up action stays, as the
    // next log shows. Sending actions by code doesn't highlight the control, so the line is plain
    // "t2".
    control->removeTarget(&t2, kControlEventTouchDown);
    control->sendActionsForControlEvents(kControlEventTouchDown | kControlEventTouchUpInside | kControlEventValueChanged);
    EXPECT_EQ(log, (Log{"t1", "t2", "t3"}));

    // A disabled or hidden control takes no taps; code can still send its actions.
    log.clear();
    control->setEnabled(false);
    EXPECT_EQ(control->state(), kControlStateDisabled);
    EXPECT_FALSE(control->tap());
    EXPECT_TRUE(log.empty());
    control->sendActionsForControlEvents(kControlEventValueChanged);
    EXPECT_EQ(log, (Log{"t3"}));
    // Enabled again first, so that only being hidden can be what refuses the next tap.
    control->setEnabled(true);
    control->setHidden(true);
    EXPECT_FALSE(control->tap());

    // A null target stands for every target, so with all events this empties the control.
    control->removeTarget(nullptr, kControlEventAllEvents);
    EXPECT_TRUE(control->allTargets().empty());
}

// A target owned by a shared pointer. Its two methods cover both forms an action may take, without
// arguments and with the sender.
class Screen1 : public std::enable_shared_from_this<Screen1> {
public:
    int backs = 0;
    // Kept only to compare addresses; it doesn't keep the control alive.
    Control* sender = nullptr;
    void back() { ++backs; }
    void clicked(Control& c) { sender = &c; }
};

TEST(ControlsTest, SharedTargetsAreHeldWeakly) {
    auto button = Button::buttonWithType(ButtonType::Custom);
    auto screen = std::make_shared<Screen1>();
    button->addTarget(screen, &Screen1::back, kControlEventTouchUpInside);
    button->addTarget(screen, &Screen1::clicked, kControlEventTouchUpInside);
    button->tap();
    EXPECT_EQ(screen->backs, 1);
    EXPECT_EQ(screen->sender, button.get());
    // Drops the only owner. Had the button held its target strongly, the screen would live on and
    // its actions would still run; the tap itself still succeeds.
    screen.reset();
    EXPECT_TRUE(button->tap());  // the gone target's actions are skipped
}

TEST(ControlsTest, ButtonShowsTheValuesOfItsState) {
    auto button = Button::buttonWithType(ButtonType::Custom);
    button->setTitle("选择", kControlStateNormal);
    button->setTitle("已选", kControlStateSelected);
    button->setTitleColor(Color::fromWhite(192 / 255.0), kControlStateNormal);
    EXPECT_EQ(button->titleForState(kControlStateHighlighted), "选择");  // falls back to normal
    EXPECT_EQ(button->currentTitle(), "选择");
    EXPECT_EQ(button->titleLabel()->text, "选择");
    EXPECT_EQ(button->titleLabel()->superview(), button);
    button->setSelected(true);
    EXPECT_EQ(button->titleLabel()->text, "已选");
    // No title was set for this combination, and the selected title wins over the normal one.
    EXPECT_EQ(button->titleForState(kControlStateSelected | kControlStateHighlighted), "已选");
    EXPECT_EQ(button->currentTitleColor(), Color::fromWhite(192 / 255.0));
    button->setSelected(false);

    auto plain = Button::buttonWithType(ButtonType::Custom);
    // With no title set for any state there is none to fall back to, whereas the colour has a
    // default: white for a custom button, the tint colour for a system one.
    EXPECT_FALSE(plain->currentTitle());
    EXPECT_EQ(plain->currentTitleColor(), Color::whiteColor());
    EXPECT_EQ(Button::buttonWithType(ButtonType::System)->currentTitleColor(), plain->tintColor());

    // Size: image and title side by side, plus the content insets.
    auto icon = solidImage(25, 25);
    button->setImage(icon, kControlStateNormal);
    EXPECT_EQ(button->imageView()->image, icon);
    button->setTitle("ab", kControlStateNormal);
    button->contentEdgeInsets = {1, 2, 3, 4};
    // Insets are top, left, bottom, right. Width: image 25, title 15 (two letters of 7.5 at 15
    // points), insets 2 + 4. Height: the taller of image 25 and title 18, plus 1 + 3.
    EXPECT_EQ(button->sizeThatFits({}), (Size{25 + 15 + 6, 25 + 4}));
    button->setFrame({0, 0, 100, 50});
    button->layoutIfNeeded();
    // Content rect (2, 1, 94, 46): centred at (49, 24).
    EXPECT_EQ(button->imageView()->frame(), (Rect{29, 11.5, 25, 25}));
    EXPECT_EQ(button->titleLabel()->frame(), (Rect{54, 15, 15, 18}));
}

TEST(ControlsTest, LabelMeasuresTextByTheModel) {
    struct Case {
        const char* text;
        double pointSize;
        // Zero sets no limit on the width, and zero lines below sets none on their number.
        double width;
        int64_t lines;
        Size expected;
    };
    // Traced at 10 points: "a中" is 5 + 10 = 15 wide and 12 high. "hello " with its space is 30 and
    // just fits a width of 30, so "world" goes to a second line and the height is 24. Of
    // "abcdefgh" four letters (20) fit into 22 and a fifth (25) doesn't, which gives two lines of
    // 20. A limit of one line cuts the height to 12, also where the text holds a line break.
    const Case cases[] = {
        {"", 10, 0, 1, {0, 0}},
        {"abc", 10, 0, 1, {15, 12}},
        {"中文", 20, 0, 1, {40, 24}},
        {"a中", 10, 0, 1, {15, 12}},
        {"hello world", 10, 30, 0, {30, 24}},  // wraps after the space
        {"hello world", 10, 30, 1, {30, 12}},
        {"abcdefgh", 10, 22, 0, {20, 24}},     // no space: breaks where it doesn't fit
        {"line1\nline2", 10, 0, 0, {25, 24}},
        {"line1\nline2", 10, 0, 1, {25, 12}},
    };
    for (const auto& c : cases) {
        Label label;
        label.text = c.text;
        label.font = Font::systemFontOfSize(c.pointSize);
        label.numberOfLines = c.lines;
        label.lineBreakMode = LineBreakMode::WordWrap;
        // The height of 0 passed here doesn't limit the result either: the cases of two lines
        // still give 24.
        EXPECT_EQ(label.sizeThatFits({c.width, 0}), c.expected) << c.text << " in " << c.width;
    }
    // A tail-truncating label doesn't wrap: its line stops at the width.
    EXPECT_EQ(textSize("hello world", Font::systemFontOfSize(10), {30, 100}, LineBreakMode::TruncateTail),
              (Size{30, 12}));
}

TEST(ControlsTest, BarButtonItemTaps) {
    Log log;
    BarButtonItem done(BarButtonSystemItem::Done, nullptr, [&](BarButtonItem& item) {
        // systemItem() is optional and can be dereferenced here because the item was made from a
        // system item. Done has the value 0, hence "done 0" below.
        log.push_back("done " + std::to_string(int(*item.systemItem())));
    });
    EXPECT_TRUE(done.tap());
    done.enabled = false;
    EXPECT_FALSE(done.tap());

    // A custom view that is a button is tapped through the item.
    auto back = Button::buttonWithType(ButtonType::Custom);
    back->setFrame({0, 0, 25, 25});
    // The item has no action of its own; its tap reaches the button and runs what the button was
    // given.
    back->addTarget(nullptr, [&](Control&) { log.push_back("back"); }, kControlEventTouchUpInside);
    auto item = std::make_shared<BarButtonItem>(back);
    EXPECT_TRUE(item->tap());
    EXPECT_FALSE(BarButtonItem("关闭", BarButtonItemStyle::Bordered).tap());  // no action
    EXPECT_EQ(log, (Log{"done 0", "back"}));

    auto screen = std::make_shared<Screen1>();
    // A shared target with a member function works as it does for controls, and target() gives
    // back the plain address.
    BarButtonItem category("分类", BarButtonItemStyle::Plain, screen, &Screen1::back);
    EXPECT_EQ(category.target(), screen.get());
    category.tap();
    EXPECT_EQ(screen->backs, 1);
}

TEST(ControlsTest, ImageViewAndActivityIndicatorStates) {
    auto picture = solidImage(40, 20);
    auto view = std::make_shared<ImageView>(picture);
    // The view takes its size from the image, and unlike a plain control it starts with user
    // interaction off.
    EXPECT_EQ(view->frame(), (Rect{0, 0, 40, 20}));
    EXPECT_FALSE(view->userInteractionEnabled);
    view->startAnimating();
    EXPECT_FALSE(view->isAnimating());  // no animation images
    view->animationImages = {picture, solidImage(40, 20)};
    view->animationDuration = 0.01;
    // One round of 0.01 seconds ends by itself on the run loop, which the wait below relies on.
    // The second run, with a count of 0, is ended by stopAnimating, and the flag drops within that
    // call.
    view->animationRepeatCount = 1;
    view->startAnimating();
    EXPECT_TRUE(view->isAnimating());
    EXPECT_TRUE(runUntil([&] { return !view->isAnimating(); }));
    view->animationRepeatCount = 0;
    view->startAnimating();
    view->stopAnimating();
    EXPECT_FALSE(view->isAnimating());

    ActivityIndicatorView spinner(ActivityIndicatorViewStyle::WhiteLarge);
    EXPECT_EQ(spinner.frame().size, (Size{37, 37}));
    // It starts out hidden because it isn't animating and hides when stopped by default. Turning
    // that off below shows it at once, without starting it.
    EXPECT_TRUE(spinner.isHidden());
    spinner.startAnimating();
    EXPECT_FALSE(spinner.isHidden());
    spinner.stopAnimating();
    EXPECT_TRUE(spinner.isHidden());
    spinner.setHidesWhenStopped(false);
    EXPECT_FALSE(spinner.isHidden());
}

class FieldDelegate : public TextFieldDelegate {
public:
    // The answer given to each proposed change; a test sets it to false to have typing refused.
    bool allowChange = true;
    Log log;
    void textFieldDidBeginEditing(TextField&) override { log.push_back("begin"); }
    void textFieldDidEndEditing(TextField&) override { log.push_back("end"); }
    bool shouldChangeCharactersInRange(TextField&, size_t location, size_t length, const std::string& s) override {
        // Logged before answering, so a refused change shows up in the log as well.
        log.push_back("change " + std::to_string(location) + "," + std::to_string(length) + " " + s);
        return allowChange;
    }
};

TEST(ControlsTest, TextFieldTyping) {
    auto field = std::make_shared<TextField>(), other = std::make_shared<TextField>();
    auto delegate = std::make_shared<FieldDelegate>();
    field->delegate = delegate;
    int changes = 0;
    field->addTarget(nullptr, [&](Control&) { ++changes; }, kControlEventEditingChanged);
    // Typing makes the field first responder, so "begin" comes before the first change and isn't
    // repeated for the second.
    EXPECT_TRUE(field->typeText("店"));
    EXPECT_TRUE(field->typeText("铺"));
    delegate->allowChange = false;
    EXPECT_FALSE(field->typeText("x"));
    EXPECT_EQ(field->text, "店铺");
    // The refused "x" neither alters the text nor sends the editing-changed event.
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(field->isFirstResponder());
    // Another field taking over as first responder ends the editing of this one, which logs "end".
    EXPECT_TRUE(other->becomeFirstResponder());
    EXPECT_FALSE(field->isEditing());
    // Locations don't count UTF-8 bytes: the second character goes in at 1, although the first
    // takes three bytes.
    EXPECT_EQ(delegate->log, (Log{"begin", "change 0,0 店", "change 1,0 铺", "change 2,0 x", "end"}));
}

// --- Scroll views --------------------------------------------------------------------------

class ScrollLog : public ScrollViewDelegate {
public:
    Log log;
    // While this is null the scroll view has nothing to zoom and refuses a pinch.
    std::shared_ptr<View> zoomView;
    // Runs inside the callback, after its line is logged, so a test can change the scroll view
    // between the finger leaving and the content coming to rest.
    std::function<void(ScrollView&)> onEndDragging;
    Point velocitySeen;

    // Offsets are rounded to whole points to keep the lines readable: 72.5 is logged as 73.
    std::string y(ScrollView& s) { return std::to_string(int(std::lround(s.contentOffset().y))); }
    void scrollViewDidScroll(ScrollView& s) override {
        log.push_back("scroll " + std::to_string(int(std::lround(s.contentOffset().x))) + "," + y(s));
    }
    // A "?" in the log would mean that the view didn't yet count as dragging when it made this
    // call.
    void scrollViewWillBeginDragging(ScrollView& s) override { log.push_back(s.isDragging() ? "begin drag" : "?"); }
    // The target is passed by reference and could be changed here; this delegate only records it
    // and leaves the resting place to the scroll view.
    void scrollViewWillEndDragging(ScrollView&, Point velocity, Point& target) override {
        velocitySeen = velocity;
        log.push_back("will end drag " + std::to_string(int(std::lround(target.x))) + "," +
                      std::to_string(int(std::lround(target.y))));
    }
    void scrollViewDidEndDragging(ScrollView& s, bool decelerate) override {
        log.push_back(decelerate ? "end drag, decelerate" : "end drag");
        if (onEndDragging) onEndDragging(s);
    }
    void scrollViewWillBeginDecelerating(ScrollView&) override { log.push_back("begin decelerating"); }
    void scrollViewDidEndDecelerating(ScrollView&) override { log.push_back("end decelerating"); }
    std::shared_ptr<View> viewForZoomingInScrollView(ScrollView&) override { return zoomView; }
    void scrollViewWillBeginZooming(ScrollView&, const std::shared_ptr<View>&) override { log.push_back("begin zoom"); }
    void scrollViewDidZoom(ScrollView& s) override {
        // Scales are logged in percent, so 0.75 reads "zoom 75".
        log.push_back("zoom " + std::to_string(int(std::lround(s.zoomScale() * 100))));
    }
    void scrollViewDidEndZooming(ScrollView&, const std::shared_ptr<View>&, double scale) override {
        log.push_back("end zoom " + std::to_string(int(std::lround(scale * 100))));
    }
};

TEST(ControlsTest, ScrollViewDragSequences) {
    auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 320, 480});
    auto delegate = std::make_shared<ScrollLog>();
    scroll->delegate = delegate;
    // The offset can rest anywhere from 0 to 1000 - 480 = 520.
    scroll->contentSize = {320, 1000};

    // Within the content: no deceleration.
    EXPECT_TRUE(scroll->simulateDrag({0, -100}, {}, 2));
    // The content moves against the finger: 100 points up in two steps gives offsets of 50 and
    // 100. Both lie within the range and there is no velocity, so the drag ends where it is.
    EXPECT_EQ(delegate->log,
              (Log{"begin drag", "scroll 0,50", "scroll 0,100", "will end drag 0,100", "end drag"}));
    EXPECT_FALSE(scroll->isDragging());

    // Pulled past the top it bounces back, to the inset set when the finger left.
    scroll->setContentOffset({0, 0});
    delegate->log.clear();
    // The inset changes only after the target has been reported, so the log still says 0,0 while
    // the content comes to rest at -60. This is how a pull-to-refresh header stays open.
    delegate->onEndDragging = [](ScrollView& s) { s.contentInset.top = 60; };
    scroll->simulateDrag({0, 80}, {}, 2);
    EXPECT_EQ(delegate->log, (Log{"begin drag", "scroll 0,-40", "scroll 0,-80", "will end drag 0,0",
                                  "end drag, decelerate", "begin decelerating"}));
    EXPECT_TRUE(scroll->isDecelerating());
    EXPECT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
    EXPECT_EQ(delegate->log.back(), "end decelerating");
    EXPECT_EQ(scroll->contentOffset(), (Point{0, -60}));
    delegate->onEndDragging = nullptr;

    // Without bouncing the content stops at its edge.
    scroll->contentInset = {};
    scroll->setContentOffset({0, 0});
    scroll->bounces = false;
    delegate->log.clear();
    scroll->simulateDrag({0, 80}, {}, 2);
    // No scroll lines at all: the offset is held at 0 and never changes, so there is nothing to
    // report.
    EXPECT_EQ(delegate->log, (Log{"begin drag", "will end drag 0,0", "end drag"}));
    scroll->bounces = true;

    // A fling travels on: v / 1000 × rate / (1 − rate), within the content.
    delegate->log.clear();
    // 400 points per second reach the delegate as 0.4 per millisecond. The drag itself moves the
    // content by 10 and the fling adds 0.4 × 0.998 / 0.002 = 199.6, so it rests at 209.6.
    scroll->simulateDrag({0, -10}, {0, 400}, 1);
    EXPECT_NEAR(delegate->velocitySeen.y, 0.4, 1e-12);
    EXPECT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
    EXPECT_NEAR(scroll->contentOffset().y, 10 + 0.4 * 0.998 / 0.002, 1e-6);
    // This fling alone would travel 5 × 499 = 2495 points, far past the end, so the content stops
    // exactly at the last offset and can be compared without a tolerance.
    scroll->simulateDrag({0, -10}, {0, 5000}, 1);
    EXPECT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
    EXPECT_EQ(scroll->contentOffset().y, 520);  // 1000 − 480

    // Paging rests on a whole page.
    auto pages = std::make_shared<ScrollView>(Rect{0, 0, 320, 480});
    pages->contentSize = {960, 480};
    pages->pagingEnabled = true;
    // The content holds three pages of 320. A drag of 200 passes the middle of the first page, so
    // the view settles on the second, at 320.
    pages->simulateDrag({-200, 0});
    EXPECT_TRUE(runUntil([&] { return !pages->isDecelerating(); }));
    EXPECT_EQ(pages->contentOffset(), (Point{320, 0}));
    pages->scrollEnabled = false;
    EXPECT_FALSE(pages->simulateDrag({-200, 0}));
}

TEST(ControlsTest, ScrollViewZooming) {
    auto scroll = std::make_shared<ScrollView>(Rect{0, 0, 290, 290});
    auto delegate = std::make_shared<ScrollLog>();
    scroll->delegate = delegate;
    auto picture = std::make_shared<ImageView>(solidImage(1000, 500));
    scroll->addSubview(picture);
    EXPECT_FALSE(scroll->simulatePinch(2));  // nothing zooms yet
    delegate->zoomView = picture;
    EXPECT_FALSE(scroll->simulatePinch(2));  // minimum and maximum are both 1

    scroll->minimumZoomScale = 0.29;
    scroll->maximumZoomScale = 2;
    // 1000 × 0.58 = 580 and 500 × 0.58 = 290. Zooming scales the frame and the content size, while
    // the bounds of the zoomed view keep their unscaled size.
    scroll->setZoomScale(0.58);
    EXPECT_EQ(scroll->zoomScale(), 0.58);
    EXPECT_EQ(scroll->contentSize, (Size{580, 290}));
    EXPECT_EQ(picture->frame(), (Rect{0, 0, 580, 290}));
    EXPECT_EQ(picture->bounds().size, (Size{1000, 500}));
    // A scale set by code is held to the limits at once, unlike a pinch, which may pass them for a
    // while.
    scroll->setZoomScale(5);
    EXPECT_EQ(scroll->zoomScale(), 2);
    scroll->setZoomScale(0.5);

    delegate->log.clear();
    // The argument is the scale to reach, not a factor: two steps lead from 0.5 over 0.75 to 1.
    // The centre, at 145, shows the unscaled point 145 / 0.5 = 290. At 0.75 that point lies at
    // 217.5, so the offset becomes 72.5, logged as 73; at 1 it becomes 290 - 145 = 145.
    EXPECT_TRUE(scroll->simulatePinch(1, 2));
    // Each step keeps the point at the centre of the bounds in place.
    EXPECT_EQ(delegate->log, (Log{"begin zoom", "scroll 73,73", "zoom 75", "scroll 145,145", "zoom 100",
                                  "end zoom 100"}));

    // Beyond the maximum it bounces back on the next turn before it ends.
    delegate->log.clear();
    scroll->simulatePinch(3, 1);
    EXPECT_TRUE(scroll->isZoomBouncing());
    // The last line is still a zoom: the end is held back until the scale has returned to 2, and
    // then reports 200 and not 300.
    EXPECT_EQ(delegate->log.back(), "zoom 300");
    EXPECT_TRUE(runUntil([&] { return !scroll->isZoomBouncing(); }));
    EXPECT_EQ(delegate->log.back(), "end zoom 200");
    EXPECT_EQ(scroll->zoomScale(), 2);
}

// --- Gesture recognizers -----------------------------------------------------------------

class Refuser : public GestureRecognizerDelegate {
public:
    // Refusing here makes fire() return false, and the recognizer's action doesn't run.
    bool gestureRecognizerShouldBegin(GestureRecognizer&) override { return false; }
};

TEST(ControlsTest, GestureRecognizersPlayTheirStates) {
    auto window = std::make_shared<Window>(Rect{0, 0, 320, 480});
    auto view = std::make_shared<View>(Rect{100, 100, 50, 50});
    window->addSubview(view);
    Log log;
    // The names are looked up by the number of the state, so their order must match that of
    // GestureRecognizerState.
    auto note = [&](GestureRecognizer& r) {
        const char* names[] = {"possible", "began", "changed", "ended", "cancelled", "failed"};
        log.push_back(names[int(r.state())]);
    };

    auto tap = std::make_shared<TapGestureRecognizer>(nullptr, note);
    // One fire() plays the whole gesture, so a double tap needs no second call.
    tap->numberOfTapsRequired = 2;
    EXPECT_FALSE(tap->fire());  // on no view
    view->addGestureRecognizer(tap);
    EXPECT_TRUE(tap->fire(Point{5, 6}));
    EXPECT_EQ(log, (Log{"ended"}));
    // The action sees "ended", but by the time fire() returns the recognizer is ready for the next
    // gesture.
    EXPECT_EQ(tap->state(), GestureRecognizerState::Possible);
    // The point (5, 6) is given in the view, which sits at (100, 100) in the window. A null view
    // asks for window coordinates, so both calls give the same point.
    EXPECT_EQ(tap->locationInView(window), (Point{105, 106}));
    EXPECT_EQ(tap->locationInView(nullptr), (Point{105, 106}));
    tap->setEnabled(false);
    EXPECT_FALSE(tap->fire());
    // Enabled again so that the next refusal can only come from the delegate.
    tap->setEnabled(true);
    auto refuser = std::make_shared<Refuser>();
    tap->delegate = refuser;
    EXPECT_FALSE(tap->fire());
    EXPECT_EQ(log.size(), 1u);

    log.clear();
    auto swipe = std::make_shared<SwipeGestureRecognizer>(nullptr, note);
    swipe->direction = kSwipeGestureRecognizerDirectionDown;
    view->addGestureRecognizer(swipe);
    // A swipe in another direction than the one set is refused and runs no action, which is why
    // the log holds a single "ended".
    EXPECT_FALSE(swipe->fire(kSwipeGestureRecognizerDirectionLeft));
    EXPECT_TRUE(swipe->fire(kSwipeGestureRecognizerDirectionDown));
    EXPECT_EQ(log, (Log{"ended"}));

    // A pan reports its translation as it goes; code may reset it.
    log.clear();
    std::vector<double> seen;
    auto pan = std::make_shared<PanGestureRecognizer>(nullptr, [&](GestureRecognizer& r) {
        // The cast is valid because this action is given to the pan recognizer alone.
        auto& p = static_cast<PanGestureRecognizer&>(r);
        note(r);
        seen.push_back(p.translationInView(nullptr).y);
        // The third call sees 60 and resets the translation, so later calls count from there.
        if (seen.size() == 3) p.setTranslation({0, 0}, nullptr);
    });
    view->addGestureRecognizer(pan);
    // The 90 points come in three steps of 30. The action would see 0, 30, 60, 90 and 90; after
    // the reset at 60 the last two become 30.
    EXPECT_TRUE(pan->fire({0, 90}, {0, 300}, Point{10, 10}, 3));
    EXPECT_EQ(log, (Log{"began", "changed", "changed", "changed", "ended"}));
    EXPECT_EQ(seen, (std::vector<double>{0, 30, 60, 30, 30}));
    EXPECT_EQ(pan->velocityInView(view), (Point{0, 300}));

    log.clear();
    std::vector<double> scales;
    auto pinch = std::make_shared<PinchGestureRecognizer>(nullptr, [&](GestureRecognizer& r) {
        scales.push_back(static_cast<PinchGestureRecognizer&>(r).scale);
    });
    view->addGestureRecognizer(pinch);
    EXPECT_TRUE(pinch->fire(2, 0, std::nullopt, 2));
    // Began reports 1, the two steps 1.5 and 2, and the end repeats the final 2. Afterwards no
    // touches are left on the recognizer.
    EXPECT_EQ(scales, (std::vector<double>{1, 1.5, 2, 2}));
    EXPECT_EQ(pinch->numberOfTouches(), 0u);

    view->removeGestureRecognizer(pinch);
    EXPECT_EQ(pinch->view(), nullptr);
    // The tap, swipe and pan recognizers stay on the view, in spite of the tap's refusing
    // delegate.
    EXPECT_EQ(view->gestureRecognizers().size(), 3u);
}

}  // namespace
