/*
 * Sorts taps, answers whether there is a network, and prepares pages for the screens. Nothing is
 * kept between calls: each network question builds a new Reachability object.
 */
#include "app/PageOpening.h"

#include "app/CommonViewController.h"
#include "app/Endpoints.h"
#include "app/Reachability.h"
#include "platform/core/Log.h"

using namespace platform;

namespace tovaran {

bool logTap(GestureRecognizer& sender, bool twoFingers) {
    auto* tap = dynamic_cast<TapGestureRecognizer*>(&sender);
    // A recogniser that isn't a tap recogniser leaves tap null, so it counts as a single tap.
    const bool twice = tap && tap->numberOfTapsRequired == 2;
    if (twoFingers) log(twice ? "双指双击" : "双指单击");
    else log(twice ? "单指双击" : "单指单击");
    return !twoFingers && !twice;
}

bool internetReachable() {
    auto reachability = Reachability::reachabilityForInternetConnection();
    const NetworkStatus status = reachability ? reachability->currentReachabilityStatus() : NotReachable;
    return status == ReachableViaWiFi || status == ReachableViaWWAN;
}

void openPage(const std::shared_ptr<NavigationController>& navigation, const std::shared_ptr<CommonViewController>& page,
              const std::string& address, const std::string& title) {
    // Everything is set before the push, so page must not be null. Without a navigation controller
    // the page is filled in but not shown.
    page->url = urlForAddress(address);
    page->navigationItem()->title = title;
    page->isShowTopBar = true;
    page->isShowBackButton = true;
    if (navigation) navigation->pushViewController(page, true);
}

}  // namespace tovaran
