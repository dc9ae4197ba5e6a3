// The personal centre: the first screen of a seller with a shop. A header
// picture and six picture tiles in two rows of three, each opening one
// platform page in a page container.
#pragma once

#include <memory>

#include "platform/ui/Controls.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ViewController.h"
#include "platform/web/WebView.h"

namespace tovaran {

class CenterPageContentViewController : public platform::ViewController, public platform::GestureRecognizerDelegate {
public:
    std::shared_ptr<platform::ImageView> bgImageView;
    std::shared_ptr<platform::ImageView> topImageView;
    std::shared_ptr<platform::ImageView> bt1ImageView;
    std::shared_ptr<platform::ImageView> bt2ImageView;
    std::shared_ptr<platform::ImageView> bt3ImageView;
    std::shared_ptr<platform::ImageView> bt4ImageView;
    std::shared_ptr<platform::ImageView> bt5ImageView;
    std::shared_ptr<platform::ImageView> bt6ImageView;

    void viewDidLoad() override;
    void viewWillAppear(bool animated) override;
    void viewDidAppear(bool animated) override;

    // The tiles: shop, orders, income, feedback, about, settings.
    void handleSingleFingerBt1Event(platform::GestureRecognizer& sender);
    void handleSingleFingerBt2Event(platform::GestureRecognizer& sender);
    void handleSingleFingerBt3Event(platform::GestureRecognizer& sender);
    void handleSingleFingerBt4Event(platform::GestureRecognizer& sender);
    void handleSingleFingerBt5Event(platform::GestureRecognizer& sender);
    void handleSingleFingerBt6Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt1Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt2Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt3Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt4Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt5Event(platform::GestureRecognizer& sender);
    void handleDoubleFingerBt6Event(platform::GestureRecognizer& sender);
};

// A navigation controller that keeps to portrait; no screen uses it.
class CenterNavigationController : public platform::NavigationController {
public:
    using platform::NavigationController::NavigationController;
    bool shouldAutorotateToInterfaceOrientation(platform::InterfaceOrientation orientation) const override {
        return orientation == platform::InterfaceOrientation::Portrait;
    }
    bool shouldAutorotate() const override { return false; }
    platform::InterfaceOrientationMask supportedInterfaceOrientations() const override {
        return platform::kInterfaceOrientationMaskPortrait;
    }
};

// A web view that swallows touches; no screen uses it.
class PelloraWebview : public platform::WebView {
public:
    using platform::WebView::WebView;
    void touchesBegan(const std::vector<platform::Touch>&, const platform::Event*) override {}
    void touchesMoved(const std::vector<platform::Touch>&, const platform::Event*) override {}
    void touchesEnded(const std::vector<platform::Touch>&, const platform::Event*) override {}
};

}  // namespace tovaran
