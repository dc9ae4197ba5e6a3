// The facts the analytics SDK reports about the device, the application and
// the network, read from the platform afresh at every call (nothing is
// cached). Every text falls back to the empty text, never to an absent value,
// so record builders can use a fact without a test. Stateless: any thread.
//
// Sources: the current device's facts (platform::Device::current(): model,
// system version, screen, orientation, identifiers, carrier, jailbreak, time
// zone, locale), the system control value of the hardware machine name and
// the system's interface-address list (platform::systemControl,
// platform::interfaceAddresses), the main bundle's information and the
// user's preferred languages. Times are the replaceable clock's, shown in the
// device's time zone.
#pragma once

#include <string>
#include <string_view>

namespace analytics {

class TLANProtocolData {
public:
    TLANProtocolData() = delete;

    // Now in the device's time zone: "yyyy-MM-dd", "HH:mm:ss", "HH:mm:ss.SSS".
    static std::string dateString();
    static std::string timeString();
    static std::string timeMSString();
    // The date and time texts ("yyyy-MM-dd", "HH:mm:ss") of one instant
    // (seconds since 1970, as the clock gives them) in the device's time
    // zone: what dateString() and timeString() answer while the clock stands
    // at that instant.
    struct DateAndTime {
        std::string date;
        std::string time;
    };
    static DateAndTime dateAndTimeStrings(double secondsSince1970);

    // No location source: always the empty text.
    static std::string latString();
    static std::string lngString();

    // The vendor identifier's UUID text; empty when the device has none.
    static std::string deviceIDVendorString();
    // The shared device identifier (TLANSlotUDID::value); empty when it
    // cannot be had.
    static std::string slotUDIDString();
    // A fresh UUID text (upper case, with hyphens) and its md5Value.
    static std::string UUIDString();
    static std::string UUIDMD5String();

    // The hardware machine name from the system control value "hw.machine"
    // ("x86_64" or "i386" on a simulator); empty when it cannot be read.
    static std::string deviceModelString();
    // "%d x %d": the screen's height, then its width, in pixels (the bounds
    // times the scale when the screen answers the scale, else the bounds),
    // each truncated to an integer.
    static std::string resolutionString();
    // "iOS", the system version text, and an always empty CPU text.
    static std::string osString();
    static std::string osVersionString();
    static std::string cpuString();
    // "0" for portrait and portrait upside down, "1" for anything else.
    static std::string orientationString();

    // The device fact "jailbroken", and "YES" or "NO" after it.
    static bool isDeviceJailBreak();
    static std::string deviceJailBreakString();
    // The device's interface idiom is the tablet's; NO when it offers none.
    static bool isPad();

    // "WiFi" on a simulator or when "en0" holds an IPv4 address,
    // "CellNetwork" when only other non-loop-back interfaces hold one, else
    // the empty text.
    static std::string accessString();
    // The mobile carrier's name; empty without telephony or a carrier.
    static std::string carrierString();

    // Main bundle information: "CFBundleIdentifier", "CFBundleDisplayName",
    // "CFBundleVersion", "CFBundleShortVersionString"; empty when absent or
    // not a text.
    static std::string appPackageNameString();
    static std::string appDisplayNameString();
    static std::string appBundleVersionString();
    static std::string appShortVersionString();

    // The current locale's country code ("CN" of "zh_CN"); empty when the
    // locale names none.
    static std::string countryString();
    // The first of the user's preferred languages; empty when there is none.
    static std::string languageString();
    // "%ld" of the time zone's offset from GMT in whole hours, truncated
    // toward zero ("5" for GMT+5:30, "-3" for GMT-3:30).
    static std::string timezoneString();

    // MD5 of the text's UTF-8 bytes up to the first zero byte, as 32
    // upper-case hexadecimal digits.
    static std::string md5Value(std::string_view text);
};

}  // namespace analytics
