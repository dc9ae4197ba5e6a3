/*
 * Runs a pull-to-refresh header from the scroll events passed to it. During a drag the offset
 * switches it between Normal and Pulling; a release far enough down tells the delegate to refresh
 * and enters Loading, which opens a top inset on the scroll view; the finished call closes the
 * inset and goes back to Normal. setState brings the labels, arrow and spinner in line with the
 * state. The delegate is held weakly, and when it is gone the header counts as not loading and
 * shows no date.
 */
#include "app/ui/PullRefreshTableHeaderView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "platform/core/Format.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/UserDefaults.h"
#include "platform/graphics/Color.h"
#include "platform/graphics/Font.h"
#include "platform/graphics/Image.h"

using namespace platform;

namespace tovaran {

namespace {

constexpr Color kBackground = Color::fromRGBA8(226, 231, 237);
constexpr Color kTextColour = Color::fromRGBA8(87, 108, 137);
constexpr Color kTextShadow = Color::fromWhite(0.9);

// Shared look of the two text lines; the flexible width lets them follow the header when it is
// resized.
std::shared_ptr<Label> headerLabel(const Rect& frame, Font font) {
    auto label = std::make_shared<Label>(frame);
    label->autoresizingMask = kViewAutoresizingFlexibleWidth;
    label->font = std::move(font);
    label->textColor = kTextColour;
    label->shadowColor = kTextShadow;
    label->shadowOffset = Size{0, 1};
    label->setBackgroundColor(Color::clearColor());
    label->textAlignment = TextAlignment::Center;
    return label;
}

// Sets layer properties in a transaction of the duration, or without
// animation when the duration is 0.
template <class F>
void inTransaction(double duration, F&& change) {
    Transaction::begin();
    if (duration > 0) Transaction::setAnimationDuration(duration);
    else Transaction::setDisableActions(true);
    change();
    Transaction::commit();
}

}  // namespace

std::string pullRefreshDateText(Date date) {
    // "MM/dd/yyyy hh:mm:a": the hour on the 12-hour clock (12, 1 ... 11), the
    // day half after the minutes.
    const double seconds = std::floor(date.timeIntervalSince1970());
    const int64_t offset = Device::current()->facts().timeZoneSecondsFromGMT;
    // Shifting by the zone's offset first makes gmtime_r, which works in UTC, yield local fields:
    // 0 seconds with an offset of 3600 reads 01:00 on 01/01/1970.
    const time_t local = static_cast<time_t>(seconds + static_cast<double>(offset));
    std::tm t{};
    // Fails when the year doesn't fit the struct; the text is then empty.
    if (!gmtime_r(&local, &t)) return {};
    // Hours 0 and 12 both show as 12, and 15 as 3, so 15:05 ends in "03:05:PM" and 0:05 in
    // "12:05:AM".
    const int hour12 = t.tm_hour % 12 == 0 ? 12 : t.tm_hour % 12;
    char text[64];
    // The year is widened before 1900 is added, so a very large tm_year can't overflow int.
    std::snprintf(text, sizeof text, "%02d/%02d/%04lld %02d:%02d:%s", t.tm_mon + 1, t.tm_mday,
                  static_cast<long long>(t.tm_year) + 1900, hour12, t.tm_min, t.tm_hour < 12 ? "AM" : "PM");
    return text;
}

PullRefreshTableHeaderView::PullRefreshTableHeaderView(Private, const Rect& frame) : View(frame) {}

PullRefreshTableHeaderView::~PullRefreshTableHeaderView() = default;

std::shared_ptr<PullRefreshTableHeaderView> PullRefreshTableHeaderView::create(const Rect& frame) {
    auto view = std::make_shared<PullRefreshTableHeaderView>(Private(), frame);
    view->setUp();
    return view;
}

void PullRefreshTableHeaderView::setUp() {
    const double w = frame().size.width;
    const double h = frame().size.height;
    autoresizingMask = kViewAutoresizingFlexibleWidth;
    setBackgroundColor(kBackground);
    opaque = true;

    lastUpdatedLabel_ = headerLabel({0, h - 30, w, 20}, Font::systemFontOfSize(12));
    addSubview(lastUpdatedLabel_);
    statusLabel_ = headerLabel({0, h - 48, w, 20}, Font::boldSystemFontOfSize(13));
    addSubview(statusLabel_);

    arrowImage_ = Layer::layer();
    arrowImage_->setFrame({25, h - 65, 30, 55});
    arrowImage_->contentsGravity = kGravityResizeAspect;
    arrowImage_->contents = Image::imageNamed("blueArrow.png");
    auto screen = Screen::mainScreen();
    if (screen->answersScale()) arrowImage_->contentsScale = screen->scale();
    layer()->addSublayer(arrowImage_);

    activityView_ = std::make_shared<ActivityIndicatorView>(ActivityIndicatorViewStyle::Gray);
    // Lies over the arrow's area; setState hides the arrow while this spins.
    activityView_->setFrame({25, h - 38, 20, 20});
    addSubview(activityView_);

    // The caller can't have set a delegate yet, so this leaves the date empty. Call
    // refreshLastUpdatedDate once the delegate is assigned.
    setState(PullRefreshState::Normal);
}

void PullRefreshTableHeaderView::refreshLastUpdatedDate() {
    auto owner = delegate.lock();
    const std::optional<Date> date = owner ? owner->pullRefreshTableHeaderDataSourceLastUpdated(*this) : std::nullopt;
    if (!date) {
        // Only the label is cleared; the text saved by an earlier refresh stays in the defaults.
        lastUpdatedLabel_->text.clear();
        return;
    }
    lastUpdatedLabel_->text = stringWithFormat(kPullRefreshLastUpdatedFormat, pullRefreshDateText(*date));
    auto defaults = UserDefaults::standardUserDefaults();
    // Saves the whole formatted label text, not the date itself.
    defaults->setObject(Value(lastUpdatedLabel_->text), kPullRefreshLastRefreshKey);
    defaults->synchronize();
}

void PullRefreshTableHeaderView::setState(PullRefreshState state) {
    switch (state) {
        case PullRefreshState::Pulling:
            statusLabel_->text = localizedString(kPullRefreshReleaseText);
            inTransaction(kPullRefreshFlipDuration,
                          [&] { arrowImage_->setTransform(Transform3D::makeRotation(M_PI, 0, 0, 1)); });
            break;
        case PullRefreshState::Normal:
            // Only a pull that is let back turns the arrow with an animation.
            if (state_ == PullRefreshState::Pulling) {
                inTransaction(kPullRefreshFlipDuration, [&] { arrowImage_->setTransform(Transform3D::identity()); });
            }
            statusLabel_->text = localizedString(kPullRefreshPullText);
            activityView_->stopAnimating();
            // Needed after Loading, which hides the arrow and leaves it turned from the pull; both
            // are undone at once, without animation.
            inTransaction(0, [&] {
                arrowImage_->hidden = false;
                arrowImage_->setTransform(Transform3D::identity());
            });
            // Each change to Normal asks the delegate for its date again, so a new date must be
            // ready before the state changes.
            refreshLastUpdatedDate();
            break;
        case PullRefreshState::Loading:
            statusLabel_->text = localizedString(kPullRefreshLoadingText);
            activityView_->startAnimating();
            inTransaction(0, [&] { arrowImage_->hidden = true; });
            break;
    }
    // Stored last, because the Normal case above tests the state being left.
    state_ = state;
}

bool PullRefreshTableHeaderView::delegateIsLoading() {
    auto owner = delegate.lock();
    return owner && owner->pullRefreshTableHeaderDataSourceIsLoading(*this);
}

void PullRefreshTableHeaderView::pullRefreshScrollViewDidScroll(ScrollView& scrollView) {
    const double y = scrollView.contentOffset().y;
    if (state_ == PullRefreshState::Loading) {
        // The inset follows the pull, held between 0 and the loading inset: an offset of 50 gives
        // 0, and one of -20 gives 20 if the constant is at least that.
        const double top = std::min(std::max(-y, 0.0), kPullRefreshLoadingInset);
        scrollView.contentInset = EdgeInsets{top, 0, 0, 0};
        return;
    }
    // Past this point only a finger's drag counts; scrolling by code or by momentum changes
    // neither state nor inset.
    if (!scrollView.isDragging()) return;
    const bool loading = delegateIsLoading();
    // Both tests are strict, so at exactly the threshold the state stays as it is.
    if (state_ == PullRefreshState::Pulling && y > -kPullRefreshThreshold && y < 0 && !loading) {
        setState(PullRefreshState::Normal);
    } else if (state_ == PullRefreshState::Normal && y < -kPullRefreshThreshold && !loading) {
        setState(PullRefreshState::Pulling);
    }
    // Checked first so that an inset already at 0 isn't assigned again on every scroll event.
    if (scrollView.contentInset.top != 0) scrollView.contentInset = EdgeInsets{};
}

void PullRefreshTableHeaderView::startLoading(ScrollView& scrollView) {
    // The delegate is told before the state becomes Loading, so the finished call has to come
    // after this method returns.
    if (auto owner = delegate.lock()) owner->pullRefreshTableHeaderDidTriggerRefresh(*this);
    setState(PullRefreshState::Loading);
    // Weak, so that the animation block doesn't keep the scroll view alive. The pointer is typed
    // as View, but it came from a ScrollView, which makes the static cast below valid.
    std::weak_ptr<View> weak = scrollView.weak_from_this();
    View::animateWithDuration(kPullRefreshOpenDuration, [weak] {
        if (auto view = std::static_pointer_cast<ScrollView>(weak.lock())) {
            view->contentInset = EdgeInsets{kPullRefreshLoadingInset, 0, 0, 0};
        }
    });
}

void PullRefreshTableHeaderView::pullRefreshScrollViewDidEndDragging(ScrollView& scrollView) {
    // Goes by the offset and not by state_, and includes the threshold itself; a load already
    // running is not started twice.
    if (scrollView.contentOffset().y <= -kPullRefreshThreshold && !delegateIsLoading()) startLoading(scrollView);
}

void PullRefreshTableHeaderView::pullRefreshScrollViewDidEndDraggingWithRefreshButton(ScrollView& scrollView) {
    (void)delegateIsLoading();
    // Starts at any offset, and whatever the delegate answered about loading.
    startLoading(scrollView);
}

void PullRefreshTableHeaderView::pullRefreshScrollViewDataSourceDidFinishedLoading(ScrollView& scrollView) {
    std::weak_ptr<View> weak = scrollView.weak_from_this();
    View::animateWithDuration(kPullRefreshCloseDuration, [weak] {
        if (auto view = std::static_pointer_cast<ScrollView>(weak.lock())) view->contentInset = EdgeInsets{};
    });
    // Takes effect at once, while the inset is still closing, so a new drag is handled as Normal
    // straight away.
    setState(PullRefreshState::Normal);
}

}  // namespace tovaran
