// The pull-to-refresh header: the threshold when dragging and releasing, the
// loading state's inset and spinner, pulls ignored while the owner loads, the
// last-updated text and its settings entry under a manual clock (read back
// with Python's plistlib), and the page container's header wiring.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/PullRefreshTableHeaderView.h"
#include "platform/core/Text.h"
#include "platform/files/Sandbox.h"
#include "platform/files/UserDefaults.h"
#include "platform/ui/ScrollView.h"
#include "tests/app/ShellTestSupport.h"
#include "tests/support/PythonPlist.h"

using namespace platform;
using namespace tovaran;
using namespace shelltest;

namespace {

// The header's owner: answers as the test says and forwards the scroll
// view's drag events to the header, noting the states it passes through.
struct Owner : PullRefreshTableHeaderDelegate, ScrollViewDelegate {
    // Weak, since the fixture holds both objects and the header points back here as its delegate.
    // Scroll events without a living header are ignored.
    std::weak_ptr<PullRefreshTableHeaderView> header;
    int triggers = 0;
    bool loading = false;
    std::optional<Date> lastUpdated;
    std::vector<PullRefreshState> statesWhileDragging;
    // Runs as a drag begins (the scroll view counts as dragging then).
    std::function<void(ScrollView&)> onDragStart;

    // Only counts. It does not set loading, so a test that wants a busy owner has to do so itself.
    void pullRefreshTableHeaderDidTriggerRefresh(PullRefreshTableHeaderView&) override { ++triggers; }
    bool pullRefreshTableHeaderDataSourceIsLoading(PullRefreshTableHeaderView&) override { return loading; }
    std::optional<Date> pullRefreshTableHeaderDataSourceLastUpdated(PullRefreshTableHeaderView&) override {
        return lastUpdated;
    }
    void scrollViewWillBeginDragging(ScrollView& scrollView) override {
        if (onDragStart) onDragStart(scrollView);
    }
    void scrollViewDidScroll(ScrollView& scrollView) override {
        auto h = header.lock();
        if (!h) return;
        // The header handles the event before its state is noted, so each entry is the state that
        // this scroll step led to. Steps outside a drag, such as the bounce after release, are
        // forwarded but not noted.
        h->pullRefreshScrollViewDidScroll(scrollView);
        if (scrollView.isDragging()) statesWhileDragging.push_back(h->state());
    }
    void scrollViewDidEndDragging(ScrollView& scrollView, bool) override {
        if (auto h = header.lock()) h->pullRefreshScrollViewDidEndDragging(scrollView);
    }
};

// A local date of the device's time zone (UTC+8 unless a test changes it).
Date shanghai(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // timegm reads the fields as UTC, so the result does not depend on the host's time zone;
    // taking off 8 hours turns them into UTC+8 time. For example, 14:07:09 becomes 06:07:09 UTC.
    // The offset stays 8 hours even when a test changes the device's zone.
    return Date::fromUnixTime(static_cast<double>(timegm(&t)) - 8 * 3600);
}

class PullRefreshHeaderTest : public ShellTest {
protected:
    void SetUp() override {
        ShellTest::SetUp();
        // A fatal failure in the base SetUp returns only from that function, so it is checked here
        // before anything is built on it.
        if (HasFatalFailure()) return;
        owner = std::make_shared<Owner>();
        // With y at -460 and a height of 460, the bottom edge meets the top of the content at 0,
        // so a pull uncovers the header from its bottom upwards.
        header = PullRefreshTableHeaderView::create({0, -460, 320, 460});
        header->delegate = owner;
        // The two need each other: the header asks its delegate for loading state and date, and
        // the owner passes the scroll view's events on to the header.
        owner->header = header;
        scroll = std::make_shared<ScrollView>(Rect{0, 0, 320, 460});
        scroll->contentSize = Size{320, 2000};
        scroll->delegate = owner;
        scroll->addSubview(header);
    }

    // The settings file's entry for the key, as Python's plistlib reads it
    // (nullopt when there is none).
    static std::optional<std::string> storedOnDisk(const std::string& key) {
        // Reading the file in another process shows that the entry reached the disk and not just
        // the defaults in memory.
        const std::string path = UserDefaults::preferencesPath(*Sandbox::current());
        // A missing file counts as an empty dictionary. The script imports only os, so sys and
        // plistlib have to come from runPython.
        auto result = testsupport::runPython(
            "import os\n"
            "p, k = sys.argv[1], sys.argv[2]\n"
            "d = plistlib.load(open(p, 'rb')) if os.path.exists(p) else {}\n"
            "sys.stdout.write(d[k] if k in d else '<none>')\n",
            {path, key});
        EXPECT_EQ(result.exitCode, 0) << result.err;
        if (result.out == "<none>") return std::nullopt;
        return result.out;
    }

    std::shared_ptr<Owner> owner;
    std::shared_ptr<PullRefreshTableHeaderView> header;
    std::shared_ptr<ScrollView> scroll;
};

TEST_F(PullRefreshHeaderTest, BuildsItsPartsAtTheBottomInTheNormalState) {
    EXPECT_EQ(header->state(), PullRefreshState::Normal);
    EXPECT_EQ(header->autoresizingMask, kViewAutoresizingFlexibleWidth);
    EXPECT_EQ(header->backgroundColor(), Color::fromRGBA8(226, 231, 237));
    // The parts are placed from the bottom edge: with a height of 460, 430 is 30 points above it,
    // the status line's 412 is 48, the arrow's 395 is 65 and the spinner's 422 is 38.
    EXPECT_EQ(header->lastUpdatedLabel()->frame(), (Rect{0, 430, 320, 20}));
    EXPECT_EQ(header->statusLabel()->frame(), (Rect{0, 412, 320, 20}));
    EXPECT_EQ(header->statusLabel()->text, "下拉更新...");
    EXPECT_EQ(header->statusLabel()->font, Font::boldSystemFontOfSize(13));
    EXPECT_EQ(header->lastUpdatedLabel()->textColor, Color::fromRGBA8(87, 108, 137));
    EXPECT_EQ(header->arrowImage()->frame(), (Rect{25, 395, 30, 55}));
    EXPECT_TRUE(header->arrowImage()->contents);
    EXPECT_EQ(header->arrowImage()->contentsGravity, kGravityResizeAspect);
    EXPECT_FALSE(header->arrowImage()->hidden);
    EXPECT_TRUE(header->arrowImage()->transform().isIdentity());
    EXPECT_EQ(header->activityView()->frame(), (Rect{25, 422, 20, 20}));
    EXPECT_FALSE(header->activityView()->isAnimating());
}

// Dragging and releasing treat the limit differently: at exactly 65 the header does not flip, yet
// letting go refreshes. So the drag test is strict and the release test includes 65, which is why
// the table keeps flips and refresh apart.
TEST_F(PullRefreshHeaderTest, TheThresholdIsSixtyFivePoints) {
    struct Case {
        double pull;
        bool flips;     // passes "pulling" while dragging
        bool refresh;   // releasing there starts a refresh
    } cases[] = {
        {40, false, false},
        {64.9, false, false},
        {65, false, true},
        {65.5, true, true},
        {120, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pull);
        // Header, scroll view and owner are shared by the rows, and a refreshing row leaves the
        // header loading with its inset open, so each row starts from a full reset.
        header->setState(PullRefreshState::Normal);
        scroll->contentInset = EdgeInsets{};
        scroll->setContentOffset({0, 0});
        owner->triggers = 0;
        owner->statesWhileDragging.clear();

        ASSERT_TRUE(scroll->simulateDrag({0, c.pull}));
        // Pulling down moves the offset below zero: a pull of 65.5 gives -65.5.
        EXPECT_NEAR(scroll->contentOffset().y, -c.pull, 1e-9);
        const bool flipped = std::find(owner->statesWhileDragging.begin(), owner->statesWhileDragging.end(),
                                       PullRefreshState::Pulling) != owner->statesWhileDragging.end();
        EXPECT_EQ(flipped, c.flips);
        EXPECT_EQ(owner->triggers, c.refresh ? 1 : 0);
        if (c.refresh) {
            EXPECT_EQ(header->state(), PullRefreshState::Loading);
            EXPECT_EQ(header->statusLabel()->text, "正在更新...");
            EXPECT_TRUE(header->activityView()->isAnimating());
            EXPECT_TRUE(header->arrowImage()->hidden);
            EXPECT_EQ(scroll->contentInset.top, 60);
            // The content comes to rest with the header's 60 points open.
            ASSERT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
            // The open inset moves the resting position from 0 to -60, so the bounce ends there
            // and the header stays in view.
            EXPECT_EQ(scroll->contentOffset().y, -60);
            EXPECT_EQ(scroll->contentInset.top, 60);
        } else {
            // In the rows above each flip also refreshes, so this expects Normal; Pulling would
            // count only for a row that flips without refreshing.
            EXPECT_EQ(header->state(), flipped ? PullRefreshState::Pulling : PullRefreshState::Normal);
            EXPECT_EQ(scroll->contentInset.top, 0);
        }
        // Lets the bounce end, so that its scroll events do not run into the next row's reset.
        ASSERT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
    }
}

TEST_F(PullRefreshHeaderTest, TheArrowFlipsPastTheThresholdAndBackAboveIt) {
    // One drag that goes past the threshold and back above it before the
    // finger leaves.
    owner->onDragStart = [&](ScrollView& s) {
        // The scroll view already counts as dragging here, so the header treats the new offset as
        // the finger's movement and changes state before the call returns. -80 is past the limit
        // of 65, and -50 below is back inside it.
        s.setContentOffset({0, -80});
        EXPECT_EQ(header->state(), PullRefreshState::Pulling);
        EXPECT_EQ(header->statusLabel()->text, "松手更新...");
        EXPECT_EQ(header->arrowImage()->transform(), Transform3D::makeRotation(M_PI, 0, 0, 1));
        s.setContentOffset({0, -50});
    };
    // The translation is zero, so the pull comes from onDragStart alone.
    ASSERT_TRUE(scroll->simulateDrag({0, 0}, {}, 1));
    ASSERT_GE(owner->statesWhileDragging.size(), 2u);
    // The first entry comes from the offset -80 and the second from -50; whatever the drag adds
    // after them must stay Normal, or the header has flipped twice.
    EXPECT_EQ(owner->statesWhileDragging[0], PullRefreshState::Pulling);
    for (size_t i = 1; i < owner->statesWhileDragging.size(); ++i) {
        EXPECT_EQ(owner->statesWhileDragging[i], PullRefreshState::Normal);
    }
    EXPECT_EQ(header->state(), PullRefreshState::Normal);
    EXPECT_EQ(header->statusLabel()->text, "下拉更新...");
    EXPECT_TRUE(header->arrowImage()->transform().isIdentity());
    EXPECT_EQ(owner->triggers, 0);
    ASSERT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
}

TEST_F(PullRefreshHeaderTest, WhileTheOwnerLoadsPullsNeitherFlipNorRefresh) {
    owner->loading = true;
    // 120 points is far past the limit and refreshes in the threshold test, so only the owner's
    // loading flag can hold it back here.
    ASSERT_TRUE(scroll->simulateDrag({0, 120}));
    EXPECT_EQ(owner->triggers, 0);
    EXPECT_EQ(header->state(), PullRefreshState::Normal);
    for (auto state : owner->statesWhileDragging) EXPECT_EQ(state, PullRefreshState::Normal);
    EXPECT_TRUE(header->arrowImage()->transform().isIdentity());
    EXPECT_EQ(scroll->contentInset.top, 0);
    ASSERT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));

    // The refresh button starts one whatever the owner says.
    header->pullRefreshScrollViewDidEndDraggingWithRefreshButton(*scroll);
    // owner->loading is still true, so this path must not ask the delegate. It also opens the
    // inset without a drag.
    EXPECT_EQ(owner->triggers, 1);
    EXPECT_EQ(header->state(), PullRefreshState::Loading);
    EXPECT_EQ(scroll->contentInset.top, 60);
}

TEST_F(PullRefreshHeaderTest, LoadingKeepsTheInsetOpenUntilTheOwnerFinishes) {
    ASSERT_TRUE(scroll->simulateDrag({0, 100}));
    ASSERT_EQ(header->state(), PullRefreshState::Loading);
    ASSERT_TRUE(runUntil([&] { return !scroll->isDecelerating(); }));
    // Scrolled while loading: the top inset follows the offset, at most 60.
    for (auto [y, top] : std::vector<std::pair<double, double>>{{-30, 30}, {-90, 60}, {40, 0}}) {
        // The inset is the negated offset kept between 0 and 60: -30 gives 30, -90 would give 90
        // and is cut to 60, and 40 gives 0. owner->loading is false all the while, so this depends
        // on the header's own state.
        scroll->setContentOffset({0, y});
        EXPECT_EQ(scroll->contentInset.top, top) << y;
    }
    // Set before the finishing call, because that call also asks for the date and rewrites the
    // label checked below.
    owner->lastUpdated = shanghai(2024, 3, 5, 14, 7, 9);
    header->pullRefreshScrollViewDataSourceDidFinishedLoading(*scroll);
    EXPECT_EQ(scroll->contentInset.top, 0);
    EXPECT_EQ(header->state(), PullRefreshState::Normal);
    EXPECT_FALSE(header->activityView()->isAnimating());
    EXPECT_FALSE(header->arrowImage()->hidden);
    EXPECT_EQ(header->lastUpdatedLabel()->text, "最后一次更新: 03/05/2024 02:07:PM");
    // The inset already reads 0 above; any animation still running is waited for, so that it does
    // not outlast the test.
    ASSERT_TRUE(runUntil([] { return View::animationsInFlight() == 0; }));
}

// The rows cover the edges of the 12-hour clock: 00:05 shows as 12:05 AM and 12:00 as 12:00 PM.
// Seconds are dropped, not rounded, so 12:00:59 remains 12:00.
TEST_F(PullRefreshHeaderTest, TheLastUpdatedTextIsShownAndStored) {
    struct Case {
        Date date;
        int64_t zone;
        const char* text;
    } cases[] = {
        {shanghai(2024, 3, 5, 14, 7, 9), 8 * 3600, "03/05/2024 02:07:PM"},
        {shanghai(2024, 3, 5, 0, 5, 0), 8 * 3600, "03/05/2024 12:05:AM"},
        {shanghai(2024, 3, 5, 12, 0, 59), 8 * 3600, "03/05/2024 12:00:PM"},
        {shanghai(2024, 12, 31, 23, 59, 0), 8 * 3600, "12/31/2024 11:59:PM"},
        {shanghai(2025, 1, 1, 4, 0, 0), 8 * 3600, "01/01/2025 04:00:AM"},
        // The same moment seen from UTC-5 is the previous evening.
        {shanghai(2025, 1, 1, 4, 0, 0), -5 * 3600, "12/31/2024 03:00:PM"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The zone must be set before the refresh, since the text is formatted in it. In the last
        // row 04:00 at UTC+8 is 20:00 UTC the day before, which at UTC-5 is 15:00, hence
        // 12/31/2024 03:00 PM.
        device->updateFacts([&](DeviceFacts& f) { f.timeZoneSecondsFromGMT = c.zone; });
        owner->lastUpdated = c.date;
        header->refreshLastUpdatedDate();
        const std::string expected = std::string("最后一次更新: ") + c.text;
        EXPECT_EQ(header->lastUpdatedLabel()->text, expected);
        // The stored entry is the whole label text with its prefix, not a date, so it keeps the
        // zone in which it was formatted.
        EXPECT_EQ(storedOnDisk(kPullRefreshLastRefreshKey), expected);
    }
}

TEST_F(PullRefreshHeaderTest, WithoutADateTheTextIsEmptyAndNothingIsStored) {
    // Without an old text the label might be empty from the start, and the check would not show
    // that the refresh clears it.
    header->lastUpdatedLabel()->text = "old";
    owner->lastUpdated.reset();
    header->refreshLastUpdatedDate();
    EXPECT_EQ(header->lastUpdatedLabel()->text, "");
    EXPECT_EQ(storedOnDisk(kPullRefreshLastRefreshKey), std::nullopt);
    // Checked in memory as well as on disk, so an entry that was set but not yet written out would
    // be noticed.
    EXPECT_FALSE(UserDefaults::standardUserDefaults()->objectForKey(kPullRefreshLastRefreshKey));

    // No delegate at all: the same.
    header->delegate.reset();
    header->refreshLastUpdatedDate();
    EXPECT_EQ(header->lastUpdatedLabel()->text, "");
    EXPECT_EQ(storedOnDisk(kPullRefreshLastRefreshKey), std::nullopt);
}

TEST_F(PullRefreshHeaderTest, ThePageContainerInstallsTheHeaderAndForwardsItsScrolling) {
    // The account is set up before launch, and the test then waits for the store creation page to
    // appear.
    signedIn("13800000002", "tovaran2", "0");
    launch();
    auto page = waitForPage(kCreateStorePath);
    ASSERT_TRUE(page);
    auto webScroll = page->webView->scrollView();

    // Without a header, scrolling does nothing.
    webScroll->bounces = true;
    // Bouncing was switched on so that the content can be pulled past its top edge. The same 100
    // points start a reload further down, once a header exists.
    ASSERT_TRUE(webScroll->simulateDrag({0, 100}));
    EXPECT_FALSE(page->reloading);
    ASSERT_TRUE(runUntil([&] { return !webScroll->isDecelerating(); }));

    // The clock goes first because createHeaderView fills in and stores the last-updated text
    // right away, with 09:30 from this clock.
    clock->set(shanghai(2024, 3, 5, 9, 30, 0));
    page->createHeaderView();
    // Holding the first header keeps it alive after it is replaced, so the later comparison of
    // pointers cannot meet a reused address.
    auto first = page->refreshHeaderView;
    ASSERT_TRUE(first);
    const Rect bounds = page->view()->bounds();
    EXPECT_EQ(first->frame(), (Rect{0, -bounds.size.height, bounds.size.width, bounds.size.height}));
    EXPECT_EQ(first->superview(), page->webView);
    // The page is cast to the delegate interface so that both sides are pointers of the same type
    // and to the same base part of the object.
    EXPECT_EQ(first->delegate.lock(), std::dynamic_pointer_cast<PullRefreshTableHeaderDelegate>(page));
    EXPECT_EQ(first->lastUpdatedLabel()->text, "最后一次更新: 03/05/2024 09:30:AM");
    EXPECT_EQ(storedOnDisk(kPullRefreshLastRefreshKey), "最后一次更新: 03/05/2024 09:30:AM");

    // A second call replaces the header.
    page->createHeaderView();
    EXPECT_NE(page->refreshHeaderView, first);
    // The old header must leave the view tree, or two headers would lie on top of each other.
    EXPECT_FALSE(first->superview());
    auto header = page->refreshHeaderView;

    // A pull past the threshold reloads the page; the finished load clears
    // `reloading` and closes the header again.
    const size_t loadsBefore = server.hitCount(kCreateStorePath);
    ASSERT_TRUE(webScroll->simulateDrag({0, 100}));
    EXPECT_EQ(header->state(), PullRefreshState::Loading);
    // Checked without waiting: the release itself has to set the flag, before the load has come
    // back.
    EXPECT_TRUE(page->reloading);
    EXPECT_EQ(webScroll->contentInset.top, 60);
    ASSERT_TRUE(runUntil([&] { return !page->reloading; }));
    // Asks for more hits than before, not for exactly one, so that only the fact of a reload
    // counts.
    EXPECT_GT(server.hitCount(kCreateStorePath), loadsBefore);
    // Waited for separately, so the test does not require the header to close at the same moment
    // as the flag is cleared.
    ASSERT_TRUE(runUntil([&] { return header->state() == PullRefreshState::Normal; }));
    EXPECT_EQ(webScroll->contentInset.top, 0);
}

}  // namespace
