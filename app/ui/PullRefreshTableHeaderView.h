// A header above a scroll view's content that turns a pull past a threshold
// into a refresh request. It shows an arrow, a status text and the time of the
// last refresh; the arrow flips when the pull is deep enough (state pulling),
// and while the owner loads (state loading) the header keeps the scroll view's
// top inset open and shows a spinner.
//
// The owner places the header above the content (frame (0, -h, w, h)), makes
// itself the delegate and forwards its scroll view's events:
// scrollViewDidScroll to pullRefreshScrollViewDidScroll, the end of a drag to
// pullRefreshScrollViewDidEndDragging, and the end of its load to
// pullRefreshScrollViewDataSourceDidFinishedLoading.
//
// The last-updated text is also stored, as last shown, in the settings store
// under kPullRefreshLastRefreshKey (written, never read). Dates are shown in
// the device's time zone. Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/Date.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Layer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"

namespace tovaran {

class PullRefreshTableHeaderView;

enum class PullRefreshState : int32_t {
    Pulling = 0,  // pulled past the threshold: releasing starts a refresh
    Normal = 1,
    Loading = 2,
};

// The owner of a header; every operation optional.
class PullRefreshTableHeaderDelegate {
public:
    virtual ~PullRefreshTableHeaderDelegate() = default;
    // The user released past the threshold (or used the refresh button):
    // start loading.
    virtual void pullRefreshTableHeaderDidTriggerRefresh(PullRefreshTableHeaderView& view) { (void)view; }
    // Whether a load runs now.
    virtual bool pullRefreshTableHeaderDataSourceIsLoading(PullRefreshTableHeaderView& view) {
        (void)view;
        return false;
    }
    // The date of the last refresh; nullopt when there is none to show.
    virtual std::optional<platform::Date> pullRefreshTableHeaderDataSourceLastUpdated(PullRefreshTableHeaderView& view) {
        (void)view;
        return std::nullopt;
    }
};

// The settings key of the last-updated text.
inline constexpr const char* kPullRefreshLastRefreshKey = "PullRefreshTableView_LastRefresh";
// A content offset of minus this many points is the pull threshold.
inline constexpr double kPullRefreshThreshold = 65;
// The top inset kept open while loading.
inline constexpr double kPullRefreshLoadingInset = 60;
inline constexpr double kPullRefreshFlipDuration = 0.18;
inline constexpr double kPullRefreshOpenDuration = 0.2;
inline constexpr double kPullRefreshCloseDuration = 0.3;

// The status texts (keys of the main string table, shown as they are when
// the table has none).
inline constexpr const char* kPullRefreshReleaseText = "松手更新...";
inline constexpr const char* kPullRefreshPullText = "下拉更新...";
inline constexpr const char* kPullRefreshLoadingText = "正在更新...";

// The last-updated text's format and the pattern of its date.
inline constexpr const char* kPullRefreshLastUpdatedFormat = "最后一次更新: %@";
inline constexpr const char* kPullRefreshDatePattern = "MM/dd/yyyy hh:mm:a";

// A date as the header shows it: "MM/dd/yyyy hh:mm:a" with "AM"/"PM", in the
// device's time zone.
std::string pullRefreshDateText(platform::Date date);

class PullRefreshTableHeaderView : public platform::View {
    struct Private {
        explicit Private() = default;
    };

public:
    // initWithFrame: the labels, the arrow and the spinner laid out in the
    // frame's bottom part, then state normal. (Made here rather than by the
    // constructor alone: the header takes its subviews through its shared
    // pointer.)
    static std::shared_ptr<PullRefreshTableHeaderView> create(const platform::Rect& frame);
    PullRefreshTableHeaderView(Private, const platform::Rect& frame);
    ~PullRefreshTableHeaderView() override;

    std::weak_ptr<PullRefreshTableHeaderDelegate> delegate;

    // Shows the delegate's last-refresh date and stores the text; clears the
    // text (and stores nothing) when the delegate gives no date.
    void refreshLastUpdatedDate();
    void setState(PullRefreshState state);
    PullRefreshState state() const { return state_; }

    // The owner's scroll events.
    void pullRefreshScrollViewDidScroll(platform::ScrollView& scrollView);
    void pullRefreshScrollViewDidEndDragging(platform::ScrollView& scrollView);
    // A refresh started by a button: no offset or loading condition.
    void pullRefreshScrollViewDidEndDraggingWithRefreshButton(platform::ScrollView& scrollView);
    // The owner's load ended: the insets close and the state is normal again.
    void pullRefreshScrollViewDataSourceDidFinishedLoading(platform::ScrollView& scrollView);

    const std::shared_ptr<platform::Label>& lastUpdatedLabel() const { return lastUpdatedLabel_; }
    const std::shared_ptr<platform::Label>& statusLabel() const { return statusLabel_; }
    const std::shared_ptr<platform::Layer>& arrowImage() const { return arrowImage_; }
    const std::shared_ptr<platform::ActivityIndicatorView>& activityView() const { return activityView_; }

private:
    void setUp();
    bool delegateIsLoading();
    void startLoading(platform::ScrollView& scrollView);

    // The state starts at 0 (pulling), so set-up's setState(Normal) also
    // turns the arrow back, without effect.
    PullRefreshState state_ = PullRefreshState::Pulling;
    std::shared_ptr<platform::Label> lastUpdatedLabel_;
    std::shared_ptr<platform::Label> statusLabel_;
    std::shared_ptr<platform::Layer> arrowImage_;
    std::shared_ptr<platform::ActivityIndicatorView> activityView_;
};

}  // namespace tovaran
