// A transparent view that passes every touch inside it on to another view:
// the crop screen's overlay, which carries the dimming mask above the
// picture while the picture's scroll view takes the drags, pinches and taps.
// Main thread only.
#pragma once

#include <memory>

#include "platform/ui/View.h"

namespace tovaran {

class ICKTouchView : public platform::View {
public:
    using View::View;

    // The view that gets the touches (not retained).
    std::weak_ptr<platform::View> receiver;

    // The receiver for any point inside this view (nullptr when the receiver
    // is gone); nothing for points outside.
    std::shared_ptr<platform::View> hitTest(platform::Point point, const platform::Event* event = nullptr) override;
};

}  // namespace tovaran
