// What the screens share when they open pages.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"

namespace tovaran {

class CommonViewController;

// Logs the kind of tap ("单指单击", "单指双击", or with two fingers "双指单击",
// "双指双击") and answers whether it was a one-tap recogniser's, the kind
// the screens act on.
bool logTap(platform::GestureRecognizer& sender, bool twoFingers = false);

// Whether the internet connection is reachable (Wi-Fi or mobile network).
bool internetReachable();

// Gives the container the page address and title, shows its top bar and back
// arrow, and pushes it (animated) onto the navigation controller.
void openPage(const std::shared_ptr<platform::NavigationController>& navigation,
              const std::shared_ptr<CommonViewController>& page, const std::string& address, const std::string& title);

}  // namespace tovaran
