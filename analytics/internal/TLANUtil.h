// Small text helpers of the analytics SDK: digests, hexadecimal text,
// byte-limited cutting, blank checks and escaping; the compression of the
// log body; and the face through which the rest of the SDK reads the device
// facts (most forward to TLANProtocolData; read afresh at every call, any
// thread).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "analytics/TLANJsonValue.h"
#include "platform/core/Data.h"

namespace analytics {

class TLANUtil {
public:
    TLANUtil() = delete;

    // The 16 raw MD5 bytes of the text's UTF-8 bytes.
    static std::array<uint8_t, 16> md5BytesWithString(std::string_view text);
    // The 16-byte MD5 of the data.
    static platform::Data md5DataWithData(const platform::Data& data);
    // "%02x" per byte; the empty text for a length below 1 or no bytes.
    static std::string bytesToHexString(const uint8_t* bytes, int64_t length);
    // TLANUtils::md5Value: 32 upper-case hexadecimal digits.
    static std::string md5(std::string_view text);
    // SHA-1 of all of the text's UTF-8 bytes, as 40 lower-case hexadecimal
    // digits.
    static std::string sha1WithString(std::string_view text);
    // SHA-1 of the data as 40 lower-case hexadecimal digits.
    static std::string sha1WithData(const platform::Data& data);

    // The longest leading part of the text whose UTF-8 form fits in
    // bytesLength bytes without splitting a character (possibly the empty
    // text); the text itself when it fits or the limit is negative.
    static std::string getString(const std::string& text, int64_t bytesLength);

    // True for a missing text or one that is empty once white space and line
    // ends are trimmed.
    static bool isEmptyString(const std::optional<std::string>& text);
    // The text, or the empty text when it is missing.
    static std::string returnCheck(const std::optional<std::string>& text);
    // TLANUtils::urlEncode.
    static std::string urlEncode(std::string_view text);
    // TLANUtils::JSONFragment and TLANUtils::JSONValue.
    static std::optional<std::string> JSONFragment(const TLANJsonValue& value);
    static std::optional<TLANJsonValue> JSONValue(std::optional<std::string_view> text);
    // Every UTF-16 unit of the text lowered by one (modulo 65536); a unit
    // that comes out a lone surrogate reads as U+FFFD.
    static std::string tlStringDecode(std::string_view text);

    // TLANDeflated's compression of the log body.
    static std::optional<platform::Data> deflatedData(const std::optional<platform::Data>& data);
    static std::optional<platform::Data> deflatedDataPrefixedWith(const std::optional<platform::Data>& prefix,
                                                                   int level,
                                                                   const std::optional<platform::Data>& source);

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
    static std::string slotUDIDString();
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
