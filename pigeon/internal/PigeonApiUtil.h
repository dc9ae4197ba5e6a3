// PigeonApiUtil: the helpers of the app-to-app transport with the Pigeon app:
// its URLs, install probes, the system-version switch, property-list
// conversion and Base64.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

namespace pigeon {

// The type of the item that the pasteboards shared with Pigeon carry.
inline constexpr const char kPGPasteboardContentType[] = "content";

class PigeonApiUtil {
public:
    PigeonApiUtil() = delete;

    // Whether the device's system version (its leading decimal number) is
    // greater than 6.9. Such systems carry messages on the general pasteboard;
    // older ones on Pigeon's named pasteboards.
    static bool isiOS7plus();
    // Whether the main screen's scale is exactly 2 (false when the screen does
    // not answer the scale query).
    static bool is2xScreen();

    // The property list read from the bytes (any format); nullopt for nil or
    // unreadable bytes.
    static std::optional<platform::Value> propertyListFromData(const std::optional<platform::Data>& data);
    // The value as a binary property list; nullopt for nil or a value that
    // cannot be written.
    static std::optional<platform::Data> dataFromPropertyList(const std::optional<platform::Value>& plist);

    // "pigeon://app/<appid>/"; nullptr for a nil id.
    static std::shared_ptr<const platform::URL> getPigeonUrl(const std::optional<std::string>& appid);
    // The same followed by the tail when it is non-empty.
    static std::shared_ptr<const platform::URL> getPigeonUrl(const std::optional<std::string>& appid,
                                                             const std::optional<std::string>& extraUrl);
    // The app's own URL: the id followed by "://"; nullopt for a nil id.
    static std::optional<std::string> getAppUrl(const std::optional<std::string>& appid);
    // Whether the URL's absolute string begins with the id followed by "://";
    // false for a nil id or URL.
    static bool isAppOpenUrl(const std::shared_ptr<const platform::URL>& url,
                             const std::optional<std::string>& appID);
    // Whether the device can open the app's own URL; false for a nil id.
    static bool isAppInstalledWithCatchException(const std::optional<std::string>& appid);
    static bool isAppInstalledWithoutCatchException(const std::optional<std::string>& appid);
    // Opens the app's own URL.
    static bool launchApp(const std::optional<std::string>& appid);
    // "<appid>://platformId=pigeon", followed by "/" and the args when they are
    // non-empty; nullopt for a nil id.
    static std::optional<std::string> getAppUrlWithPlatformId(const std::optional<std::string>& appid);
    static std::optional<std::string> getAppUrlWithPlatformId(const std::optional<std::string>& appid,
                                                              const std::optional<std::string>& withOtherArgs);
    // Whether the device can open "pigeonapp://".
    static bool isPGAppSupportApi();
    // The "version" entry that Pigeon publishes on the "pigeon_sdk_infomation"
    // pasteboard, or nullopt.
    static std::optional<std::string> _internal_getSDKVersion();
    // _internal_getSDKVersion(); without it "1.0" when Pigeon takes API
    // requests, else "".
    static std::string getSDKVersion();

    // Standard Base64 ("=" padding) of the UTF-8 text / the bytes; nullopt for
    // nil or empty input.
    static std::optional<std::string> EncodeBase64(const std::optional<std::string>& text);
    static std::optional<std::string> NsDataEncodeBase64(const std::optional<platform::Data>& data);
    // Base64 decoding; nullopt for nil, empty or undecodable input and for an
    // empty result.
    static std::optional<platform::Data> DecodeWithBase64(const std::optional<std::string>& text);
    static std::optional<std::string> DecodeBase64(const std::optional<std::string>& text);
};

}  // namespace pigeon
