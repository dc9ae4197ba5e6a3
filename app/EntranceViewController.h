// The entrance: the first screen of a seller without stored credentials, and
// where signing out returns to. A full-screen picture chosen by the screen's
// class and two picture buttons at its foot: sign in, and the invite code.
#pragma once

#include <memory>
#include <string>

#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/ViewController.h"

namespace platform {
class Image;
}

namespace tovaran {

class EntranceViewController : public platform::ViewController,
                               public platform::ScrollViewDelegate,
                               public platform::GestureRecognizerDelegate {
public:
    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewWillDisappear(bool animated) override;

    // The entrance picture's resource name for the screen's class.
    static std::string backgroundImageName();
    std::shared_ptr<platform::Image> getBackgroundImage();

    // Sign in.
    void handleSingleFingerBt1Event(platform::GestureRecognizer& sender);
    // Invite code.
    void handleSingleFingerBt2Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt1Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt2Event(platform::GestureRecognizer& sender);

    // The two buttons (for tests and the console), made in viewDidLoad.
    std::shared_ptr<platform::View> signInButton;
    std::shared_ptr<platform::View> inviteCodeButton;

    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const override {
        return orientation == platform::InterfaceOrientation::Portrait;
    }
    bool shouldAutorotate() const override { return false; }
    platform::InterfaceOrientationMask supportedInterfaceOrientations() const override {
        return platform::kInterfaceOrientationMaskPortrait;
    }

private:
    void openPage(const char* logLine, const char* path, const char* title);
};

}  // namespace tovaran
