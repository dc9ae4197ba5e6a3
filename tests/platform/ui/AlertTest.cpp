/*
 * Shows, taps and dismisses alert views and action sheets from code and checks what their
 * delegates hear and which of them count as visible. Listener turns callbacks into lines of text,
 * so the order of calls is compared as a plain list. Some callbacks come inside the call that
 * causes them, others only once the run loop turns, so the tests wait with runUntil before reading
 * the later ones.
 */
#include "platform/ui/Alert.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/threads/RunLoop.h"
#include "tests/platform/ui/UITestSupport.h"
#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

using uitest::Log;

using testsupport::runUntil;

// The lists of visible alerts and sheets are reached through static functions and so don't belong
// to a single test. DismissalByCodeSkipsTheClick ends with an alert still shown; without this
// clearing, a later test in the same process would find it in its own list.
class AlertTest : public ::testing::Test {
protected:
    void TearDown() override {
        AlertView::dismissAllVisible();
        ActionSheet::dismissAllVisible();
    }
};

// Hears both kinds, as the shell's delegates do.
class Listener : public AlertViewDelegate, public ActionSheetDelegate {
public:
    // Tests clear it between phases, after which the sizes they wait for count only the new lines.
    Log log;
    void clickedButtonAtIndex(AlertView& a, int64_t i) override { note("clicked", a.title, i); }
    void willPresentAlertView(AlertView& a) override { note("willPresent", a.title); }
    void didPresentAlertView(AlertView& a) override { note("didPresent", a.title); }
    void willDismissWithButtonIndex(AlertView& a, int64_t i) override {
        // Records whether the alert still counts as visible during the call: it does at this
        // point, though isVisible() is false once the tap has returned.
        note(a.isVisible() ? "willDismiss (visible)" : "willDismiss", a.title, i);
    }
    void didDismissWithButtonIndex(AlertView& a, int64_t i) override { note("didDismiss", a.title, i); }

    // The sheet overloads differ from the alert ones only in their first parameter and write to
    // the same log, so a line doesn't tell which kind it came from.
    void clickedButtonAtIndex(ActionSheet& s, int64_t i) override { note("clicked", s.title, i); }
    void willDismissWithButtonIndex(ActionSheet& s, int64_t i) override { note("willDismiss", s.title, i); }
    void didDismissWithButtonIndex(ActionSheet& s, int64_t i) override { note("didDismiss", s.title, i); }

private:
    // An index of -2 marks a callback that has none; -1 wouldn't do, as it is the index of a
    // missing button. With an empty title two spaces meet, as in "willDismiss (visible)  0".
    void note(const std::string& what, const std::string& title, int64_t index = -2) {
        log.push_back(what + " " + title + (index == -2 ? "" : " " + std::to_string(index)));
    }
};

TEST_F(AlertTest, ButtonIndexesAreThoseThePlatformGives) {
    struct Case {
        const char* name;
        std::optional<std::string> cancel;
        std::optional<std::string> destructive;  // sheets only
        std::vector<std::string> others;
        bool sheet;
        std::vector<std::string> titles;
        // An index of -1 means that there is no such button.
        int64_t cancelIndex, destructiveIndex, firstOther;
    };
    // An alert puts its cancel button first, a sheet puts it last, with the destructive button at
    // the front. In the upload sheet the two others take 0 and 1, so cancel gets 2; a destructive
    // button would push the first other to 1.
    const Case cases[] = {
        {"push alert", "取消", std::nullopt, {"确认"}, false, {"取消", "确认"}, 0, -1, 1},
        {"network alert", "OK", std::nullopt, {}, false, {"OK"}, 0, -1, -1},
        {"alert without cancel", std::nullopt, std::nullopt, {"a", "b"}, false, {"a", "b"}, -1, -1, 0},
        {"toast", std::nullopt, std::nullopt, {}, false, {}, -1, -1, -1},
        {"upload sheet", "取消", std::nullopt, {"拍照", "从相册选择"}, true, {"拍照", "从相册选择", "取消"}, 2, -1, 0},
        {"sheet with destructive", "取消", "删除", {"a"}, true, {"删除", "a", "取消"}, 2, 0, 1},
        {"sheet with cancel only", "取消", std::nullopt, {}, true, {"取消"}, 0, -1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.sheet) {
            ActionSheet sheet("", nullptr, c.cancel, c.destructive, c.others);
            EXPECT_EQ(sheet.buttonTitles(), c.titles);
            EXPECT_EQ(sheet.cancelButtonIndex, c.cancelIndex);
            EXPECT_EQ(sheet.destructiveButtonIndex, c.destructiveIndex);
            EXPECT_EQ(sheet.firstOtherButtonIndex(), c.firstOther);
        } else {
            AlertView alert("", "", nullptr, c.cancel, c.others);
            EXPECT_EQ(alert.buttonTitles(), c.titles);
            EXPECT_EQ(alert.cancelButtonIndex, c.cancelIndex);
            EXPECT_EQ(alert.firstOtherButtonIndex(), c.firstOther);
        }
    }
    // The new button goes after the existing ones and its index is returned: cancel holds 0, so
    // this one gets 1. Indexes past the end or below zero give no title instead of failing.
    AlertView alert("", "", nullptr, "取消");
    EXPECT_EQ(alert.addButtonWithTitle("现在下载"), 1);
    EXPECT_EQ(alert.numberOfButtons(), 2);
    EXPECT_EQ(alert.buttonTitleAtIndex(1), "现在下载");
    EXPECT_FALSE(alert.buttonTitleAtIndex(2));
    EXPECT_FALSE(alert.buttonTitleAtIndex(-1));
}

TEST_F(AlertTest, TappingAButtonTellsTheDelegateThenDismisses) {
    auto listener = std::make_shared<Listener>();
    auto alert = std::make_shared<AlertView>("提示", "新订单", listener, "取消", std::vector<std::string>{"确认"});
    EXPECT_FALSE(alert->tapButtonAtIndex(1));  // not shown yet
    alert->show();
    // A second show() of a visible alert changes nothing: the list holds it once and willPresent
    // is heard once.
    alert->show();
    EXPECT_TRUE(alert->isVisible());
    EXPECT_EQ(AlertView::visibleAlertViews(), (std::vector<std::shared_ptr<AlertView>>{alert}));
    EXPECT_EQ(listener->log, (Log{"willPresent 提示"}));
    // willPresent came within show(), but didPresent needs a turn of the run loop.
    EXPECT_TRUE(runUntil([&] { return listener->log.size() == 2; }));
    EXPECT_EQ(listener->log.back(), "didPresent 提示");

    listener->log.clear();
    // With two buttons, index 2 is out of range; the tap is refused and leaves no line in the log
    // checked below.
    EXPECT_FALSE(alert->tapButtonAtIndex(2));
    EXPECT_TRUE(alert->tapButtonAtIndex(1));
    // Both calls arrive before the tap returns, and by then the alert has left the list; only
    // didDismiss is still to come.
    EXPECT_EQ(listener->log, (Log{"clicked 提示 1", "willDismiss (visible) 提示 1"}));
    EXPECT_FALSE(alert->isVisible());
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());
    EXPECT_TRUE(runUntil([&] { return listener->log.size() == 3; }));
    EXPECT_EQ(listener->log.back(), "didDismiss 提示 1");

    // The list keeps a shown alert alive; a delegate that went away hears nothing.
    std::weak_ptr<AlertView> weakAlert;
    {
        auto transient = std::make_shared<Listener>();
        auto other = std::make_shared<AlertView>("消息", "请检查网络连接", transient, "OK");
        // A weak pointer, so that the test itself doesn't keep the alert alive after the block.
        weakAlert = other;
        other->show();
    }
    // Must be an ASSERT: were the alert gone, lock() would give null and the next line would call
    // through it.
    ASSERT_FALSE(weakAlert.expired());
    EXPECT_TRUE(weakAlert.lock()->tapButtonAtIndex(0));
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());
}

TEST_F(AlertTest, DismissalByCodeSkipsTheClick) {
    auto listener = std::make_shared<Listener>();
    // A toast: no buttons, dismissed by code with index 0, not animated.
    auto toast = std::make_shared<AlertView>("", "复制成功", listener, std::nullopt);
    toast->show();
    // Index 0 can't be tapped on an alert without buttons, yet dismissal by code accepts the same
    // index and passes it on to the delegate.
    EXPECT_FALSE(toast->tapButtonAtIndex(0));
    listener->log.clear();
    toast->dismissWithClickedButtonIndex(0, false);
    // Without animation didDismiss comes within the call too, so there is nothing to wait for.
    EXPECT_EQ(listener->log, (Log{"willDismiss (visible)  0", "didDismiss  0"}));
    toast->dismissWithClickedButtonIndex(0, false);  // not visible any more: nothing
    EXPECT_EQ(listener->log.size(), 2u);

    // Alerts are listed in the order they were shown.
    auto first = std::make_shared<AlertView>("1", "", nullptr, "OK");
    auto second = std::make_shared<AlertView>("2", "", nullptr, "OK");
    first->show();
    second->show();
    EXPECT_EQ(AlertView::visibleAlertViews(), (std::vector<std::shared_ptr<AlertView>>{first, second}));
    // Even an animated dismissal takes the alert off the list at once, before any turn of the run
    // loop.
    first->dismissWithClickedButtonIndex(first->cancelButtonIndex, true);
    EXPECT_EQ(AlertView::visibleAlertViews(), (std::vector<std::shared_ptr<AlertView>>{second}));
}

TEST_F(AlertTest, ActionSheetTapsReachItsDelegate) {
    auto listener = std::make_shared<Listener>();
    auto host = std::make_shared<View>(Rect{0, 0, 320, 568});
    auto sheet = std::make_shared<ActionSheet>("上传头像", listener, "取消", std::nullopt,
                                               std::vector<std::string>{"拍照", "从相册选择"});
    sheet->actionSheetStyle = ActionSheetStyle::BlackTranslucent;
    sheet->showInView(host);
    EXPECT_EQ(sheet->shownInView(), host);
    EXPECT_EQ(ActionSheet::visibleActionSheets(), (std::vector<std::shared_ptr<ActionSheet>>{sheet}));
    EXPECT_TRUE(AlertView::visibleAlertViews().empty());

    // The cancel button comes after the two others, hence the 2 in the log below. Listener
    // overrides no presentation callbacks for sheets, so the three lines are all from the tap.
    EXPECT_TRUE(sheet->tapButtonAtIndex(sheet->cancelButtonIndex));
    EXPECT_TRUE(runUntil([&] { return listener->log.size() == 3; }));
    EXPECT_EQ(listener->log, (Log{"clicked 上传头像 2", "willDismiss 上传头像 2", "didDismiss 上传头像 2"}));
    EXPECT_TRUE(ActionSheet::visibleActionSheets().empty());
}

}  // namespace
