/*
 * Sorts the device into a screen class: the idiom splits phones from tablets, then phones go by
 * pixel height and tablets by whether the screen has a scale.
 */
#include "app/UIDeviceResolutions.h"

#include "platform/device/Device.h"

using namespace platform;

namespace tovaran {

bool isRunningOniPhone() {
    const DeviceFacts facts = Device::current()->facts();
    return !facts.answersUserInterfaceIdiom || facts.userInterfaceIdiom == UserInterfaceIdiom::Phone;
}

UIDeviceResolution currentResolution() {
    const DeviceFacts facts = Device::current()->facts();
    if (isRunningOniPhone()) {
        if (!facts.screenAnswersScale) return UIDeviceResolution_iPhoneRetina4;
        // Each test below relies on the ones before it having failed: a height of 568 at scale 2
        // gives 1136, not below 1136, so it becomes iPhoneRetina4.
        const double pixels = facts.screenBounds.height * facts.screenScale;
        if (pixels < 960) return UIDeviceResolution_iPhoneStandard;
        if (pixels < 1136) return UIDeviceResolution_iPhoneRetina35;
        if (pixels < 1334) return UIDeviceResolution_iPhoneRetina4;
        if (pixels < 2208) return UIDeviceResolution_iPhoneRetina47;
        return UIDeviceResolution_iPhoneRetina55;
    }
    return facts.screenAnswersScale ? UIDeviceResolution_iPadRetina : UIDeviceResolution_iPadStandard;
}

bool isRunningOniPhone5() { return currentResolution() == UIDeviceResolution_iPhoneRetina4; }

}  // namespace tovaran
