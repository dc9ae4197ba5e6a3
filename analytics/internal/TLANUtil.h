// Small text helpers of the analytics SDK, and the face through which the
// rest of the SDK reads the device facts (most forward to TLANProtocolData;
// read afresh at every call, any thread).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace analytics {

class TLANUtil {
public:
    TLANUtil() = delete;

    // True for a missing text or one that is empty once white space and line
    // ends are trimmed.
    static bool isEmptyString(const std::optional<std::string>& text);

    // --- Device facts (TLANUtilFacts.cpp) ------------------------------------

    // The SDK's identity: "3.4.8" and "iOS".
    static std::string sdkVersionString();
    static std::string sdkTypeString();
    // Always "02:00:00:00:00:00": the hardware is never read.
    static std::string deviceMacAddressString();

    // The TLANProtocolData facts of the same names.
    static std::string countryString();
    static std::string languageString();
    static std::string deviceModelString();
    static std::string appShortVersionString();
    static std::string osString();
    static std::string osVersionString();
    static std::string timezoneString();
    static std::string resolutionString();
    static std::string accessString();
    static std::string carrierString();
    static std::string timeString();
    static std::string dateString();
    static bool isDeviceJailBreak();
    static std::string deviceJailBreakString();
    static std::string appPackageNameString();
    static std::string appDisplayNameString();
    static bool isPad();
    // TLANProtocolData::deviceIDVendorString.
    static std::string idfv();

    // The version set on the SDK (TallyApp's appVersion) when it is not
    // empty, else the main bundle's "CFBundleVersion".
    static std::string appVersionString();
    // The time zone's offset from GMT in whole hours, truncated toward zero.
    static int32_t timezone();
    // The screen's pixels (bounds times scale when the screen answers the
    // scale, else the bounds), truncated.
    static uint32_t resolutionWidth();
    static uint32_t resolutionHeight();
    // The advertising identifier's UUID text; empty without the advertising
    // framework. Tracking being limited does not change it.
    static std::string idfa();
    static bool isDebugging();
    // A new session identifier: md5Value of "%f%@%u%u" of now (seconds since
    // 1970), the application key and two secure random 32-bit numbers.
    static std::string sessionId();
};

}  // namespace analytics
