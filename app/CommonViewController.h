// The page container: one platform page in a web view on the application's
// navigation stack, with the styled top bar, the back arrow, the network check
// before loading, the tap-to-retry picture and the page-view reports.
//
// A page opener makes a container, sets `url`, the navigation item's title,
// `isShowBackButton` and `isShowTopBar`, and pushes it, animated.
#pragma once

#include <memory>
#include <optional>

#include "HeronOpenApi_IOS/HeronOAuth.h"
#include "app/ui/PullRefreshTableHeaderView.h"
#include "platform/core/URL.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"

namespace tovaran {

class CommonWebviewController;

// The tag of the load-error picture inside the web view.
inline constexpr int64_t kLoadErrorViewTag = 109;
// The Otter application id every container signs in with.
inline constexpr const char* kOtterAppId = "1187430265";
// The page name every page of the shell reports its views under.
inline constexpr const char* kPageViewName = "PageOne";

class CommonViewController : public platform::ViewController,
                             public platform::ScrollViewDelegate,
                             public platform::GestureRecognizerDelegate,
                             public otter::HeronSessionDelegate,
                             public PullRefreshTableHeaderDelegate {
public:
    CommonViewController() = default;
    ~CommonViewController() override;

    // Navigation bar shown while this page is on top.
    bool isShowTopBar = false;
    // Back arrow shown in the top bar (only with the top bar).
    bool isShowBackButton = false;
    // A pull-to-refresh reload is under way.
    bool reloading = false;
    // The page to load.
    std::shared_ptr<const platform::URL> url;
    // The page web view; made in viewDidLoad unless an opener set one.
    std::shared_ptr<CommonWebviewController> webView;
    // The pull-to-refresh header; no screen installs one.
    std::shared_ptr<PullRefreshTableHeaderView> refreshHeaderView;
    // The Otter sign-in object made for every container.
    std::shared_ptr<otter::HeronOAuth> heronOAuth;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // Loads `url` when the network is there, else shows the load-error picture.
    void loadPage();
    void loadErrorPage();
    // The tap on the load-error picture: removes it and loads again.
    void handleSingleFingerErrorViewEvent(platform::GestureRecognizer& sender);
    // The back arrow.
    void Back();
    // A hook for subclasses, called before the page loads.
    virtual void additionalInitiliaze() {}

    // Installs a pull-to-refresh header (replacing one already shown) above
    // the web view, with this container as its delegate, and shows its
    // last-updated date. No screen calls it.
    void createHeaderView();
    // The header's delegate: a refresh sets `reloading` and reloads the web
    // view (the web view clears `reloading` when a load finishes); a load runs
    // while `reloading` is set; the last update is now.
    void pullRefreshTableHeaderDidTriggerRefresh(PullRefreshTableHeaderView& view) override;
    bool pullRefreshTableHeaderDataSourceIsLoading(PullRefreshTableHeaderView& view) override;
    std::optional<platform::Date> pullRefreshTableHeaderDataSourceLastUpdated(PullRefreshTableHeaderView& view) override;

    // The web view's scrolling, forwarded to the refresh header; nothing
    // without one.
    void scrollViewDidScroll(platform::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(platform::ScrollView& scrollView, bool willDecelerate) override;

    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const override;
    bool shouldAutorotate() const override { return false; }
    platform::InterfaceOrientationMask supportedInterfaceOrientations() const override {
        return platform::kInterfaceOrientationMaskPortrait;
    }

    // HeronSessionDelegate: the shell never signs in with Otter; all empty.
    void heronDidLogin() override {}
    void heronDidNotLogin(bool cancelled) override { (void)cancelled; }
    void heronDidNotNetWork() override {}
    void heronDidLogout() override {}

private:
    void setInteractivePopEnabled(bool enabled);
};

// The shop page's container: a category button on the right of the bar.
class ShopViewController : public CommonViewController {
public:
    void additionalInitiliaze() override;
    // Opens the product categories page.
    void GotoCategory();
};

}  // namespace tovaran
