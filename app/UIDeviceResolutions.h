// The screen classes the entrance picks its picture by.
#pragma once

namespace tovaran {

enum UIDeviceResolution {
    UIDeviceResolution_Unknown = 0,
    // Phones, by the screen's height in pixels.
    UIDeviceResolution_iPhoneStandard = 1,    // below 960
    UIDeviceResolution_iPhoneRetina35 = 2,    // 960 to below 1136
    UIDeviceResolution_iPhoneRetina4 = 3,     // 1136 to below 1334, or a screen without a scale
    UIDeviceResolution_iPhoneRetina47 = 4,    // 1334 to below 2208
    UIDeviceResolution_iPhoneRetina55 = 5,    // 2208 and more
    UIDeviceResolution_iPadStandard = 6,      // a tablet whose screen has no scale
    UIDeviceResolution_iPadRetina = 7,        // a tablet whose screen has a scale
};

// The class of the current device's main screen.
UIDeviceResolution currentResolution();
// Whether the device is a phone (or doesn't say what it is).
bool isRunningOniPhone();
// Whether the screen is of class 3.
bool isRunningOniPhone5();

}  // namespace tovaran
