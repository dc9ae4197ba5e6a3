// TLANUtil's device facts: fixed values, and forwards to TLANProtocolData.
#include <cstdint>

#include "analytics/internal/TLANProtocolData.h"
#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TallyApp.h"
#include "platform/core/Crypto.h"
#include "platform/core/Date.h"
#include "platform/core/Format.h"
#include "platform/device/Device.h"

namespace analytics {

namespace {

// A pixel count truncated to an unsigned 32-bit integer; what lies outside
// (negative, too large, not a number) is cut to the nearest end.
uint32_t truncatedUnsignedPixels(double value) {
    // Written as a negated comparison so that NaN, for which each ordered comparison is false,
    // also gives 0.
    if (!(value > 0)) return 0;
    // Must come before the cast: converting a double that does not fit the integer type is
    // undefined. The bound is exact in a double. A value such as 1170.9 passes both tests and
    // becomes 1170.
    if (value >= 4294967295.0) return UINT32_MAX;
    return static_cast<uint32_t>(value);
}

}  // namespace

std::string TLANUtil::sdkVersionString() { return "3.4.8"; }

std::string TLANUtil::sdkTypeString() { return "iOS"; }

std::string TLANUtil::deviceMacAddressString() { return "02:00:00:00:00:00"; }

std::string TLANUtil::countryString() { return TLANProtocolData::countryString(); }
std::string TLANUtil::languageString() { return TLANProtocolData::languageString(); }
std::string TLANUtil::deviceModelString() { return TLANProtocolData::deviceModelString(); }
std::string TLANUtil::appShortVersionString() { return TLANProtocolData::appShortVersionString(); }
std::string TLANUtil::osString() { return TLANProtocolData::osString(); }
std::string TLANUtil::osVersionString() { return TLANProtocolData::osVersionString(); }
std::string TLANUtil::timezoneString() { return TLANProtocolData::timezoneString(); }
std::string TLANUtil::resolutionString() { return TLANProtocolData::resolutionString(); }
std::string TLANUtil::accessString() { return TLANProtocolData::accessString(); }
std::string TLANUtil::carrierString() { return TLANProtocolData::carrierString(); }
std::string TLANUtil::timeString() { return TLANProtocolData::timeString(); }
std::string TLANUtil::dateString() { return TLANProtocolData::dateString(); }
bool TLANUtil::isDeviceJailBreak() { return TLANProtocolData::isDeviceJailBreak(); }
std::string TLANUtil::deviceJailBreakString() { return TLANProtocolData::deviceJailBreakString(); }
std::string TLANUtil::appPackageNameString() { return TLANProtocolData::appPackageNameString(); }
std::string TLANUtil::appDisplayNameString() { return TLANProtocolData::appDisplayNameString(); }
bool TLANUtil::isPad() { return TLANProtocolData::isPad(); }
std::string TLANUtil::slotUDIDString() { return TLANProtocolData::slotUDIDString(); }
std::string TLANUtil::idfv() { return TLANProtocolData::deviceIDVendorString(); }

std::string TLANUtil::appVersionString() {
    // One call to get() serves the emptiness test and the returned text, so both look at the same
    // result even when another thread sets the version meanwhile.
    const auto version = TallyApp::sharedInstance()->appVersion.get();
    if (version && !version->empty()) return *version;
    return TLANProtocolData::appBundleVersionString();
}

int32_t TLANUtil::timezone() {
    // The part of an hour is lost: 19800 seconds (5:30 ahead) gives 5, and -12600 (3:30 behind)
    // gives -3, not -4.
    return static_cast<int32_t>(platform::Device::current()->facts().timeZoneSecondsFromGMT / 3600);
}

uint32_t TLANUtil::resolutionWidth() {
    // Width and height are each read with a call of their own, so a change of the screen between
    // the two calls can give a pair that never existed together.
    return truncatedUnsignedPixels(platform::Device::current()->screenPixelSize().width);
}

uint32_t TLANUtil::resolutionHeight() {
    return truncatedUnsignedPixels(platform::Device::current()->screenPixelSize().height);
}

std::string TLANUtil::idfa() {
    auto identifier = platform::Device::current()->advertisingIdentifier();
    // A missing identifier turns into the empty text, so callers test for emptiness and not for an
    // absent value.
    return identifier ? identifier->UUIDString() : std::string();
}

// A constant: no state of the process is looked at.
bool TLANUtil::isDebugging() { return false; }

std::string TLANUtil::sessionId() {
    // The time alone could repeat for two calls close together, as "%f" keeps six decimals; the
    // two random numbers add 64 random bits to tell them apart. C++ leaves the order in which the
    // arguments are evaluated open, which does no harm because the two draws are interchangeable.
    const std::string text = platform::stringWithFormat(
        "%f%@%u%u", platform::Date::now().timeIntervalSince1970(), TallyApp::sharedInstance()->appid.get(),
        platform::SecureRandom::uint32(), platform::SecureRandom::uint32());
    return TLANProtocolData::md5Value(text);
}

}  // namespace analytics
