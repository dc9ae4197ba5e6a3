/*
 * Answers hit tests inside its bounds with the receiver, locked per call.
 */
#include "app/ui/ICKTouchView.h"

using namespace platform;

namespace tovaran {

std::shared_ptr<View> ICKTouchView::hitTest(Point point, const Event* event) {
    if (!pointInside(point, event)) return nullptr;
    return receiver.lock();
}

}  // namespace tovaran
