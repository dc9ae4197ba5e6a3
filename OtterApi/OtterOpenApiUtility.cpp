/*
 * Stateless helpers around the device's application object, the SDK's Base64 routines and the
 * online-status query. An open runs through the same check that callers can ask for on its own,
 * and the text decoder builds on the data decoder. The last two methods are the two ends of one
 * exchange: the reply is matched to the numbers by position alone, so both need the same list in
 * the same order.
 */
#include "OtterApi/OtterOpenApiUtility.h"

#include <cstdint>
#include <span>

#include "OtterApi/OtterApiLog.h"
#include "OtterApi/internal/OtterBase64.h"
#include "platform/core/Text.h"
#include "platform/device/Application.h"

namespace otter {

bool OtterOpenApiUtility::canOpenURL(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return false;
    return platform::Application::sharedApplication()->canOpenURL(url);
}

int32_t OtterOpenApiUtility::openURL(const std::shared_ptr<const platform::URL>& url) {
    if (!url) return -1;
    // Asking first lets an unopenable URL be logged; an open that fails afterwards gives the same
    // -1 without a log line.
    if (!canOpenURL(url)) {
        OtterApiLog(__FILE__, __LINE__, "unable to open url:%s", url->absoluteString().c_str());
        return -1;
    }
    return platform::Application::sharedApplication()->openURL(url) ? 0 : -1;
}

std::optional<std::string> OtterOpenApiUtility::base64EncodedStringWithData(const std::optional<platform::Data>& data) {
    if (!data) return std::nullopt;
    return OtterBase64Encode(*data);
}

std::optional<std::string> OtterOpenApiUtility::base64EncodedStringWithUTF8String(
    const std::optional<std::string>& string) {
    if (!string) return std::nullopt;
    return OtterBase64Encode(std::span(reinterpret_cast<const uint8_t*>(string->data()), string->size()));
}

std::optional<platform::Data> OtterOpenApiUtility::dataWithBase64EncodedString(const std::optional<std::string>& string) {
    if (!string) return std::nullopt;
    return OtterBase64Decode(*string);
}

std::optional<std::string> OtterOpenApiUtility::UTF8StringWithBase64String(const std::optional<std::string>& string) {
    auto data = dataWithBase64EncodedString(string);
    if (!data) return std::nullopt;
    std::string text(data->begin(), data->end());
    // Base64 can carry arbitrary bytes, so the check stops anything that is not text here.
    if (!platform::isValidUTF8(text)) return std::nullopt;
    return text;
}

std::string OtterOpenApiUtility::urlStringWithOtterUinsArray(const std::vector<std::string>& OtterUins) {
    std::string url = "http://" + otterHost(kOtterOnlineStatusHostInfoKey) + "/getonline?Type=1&";
    for (const auto& uin : OtterUins) {
        // The numbers "12" and "34" end the address with "12:34:"; an empty list leaves it ending
        // at "&".
        url += uin;
        url += ':';
    }
    return url;
}

platform::Value::Dictionary OtterOpenApiUtility::dictionaryWithReturnString(
    std::string_view returnString, const std::vector<std::string>& OtterUins) {
    std::vector<std::string_view> parts;
    // The loop adds a part even for an empty reply, and "a;b;" gives "a", "b" and an empty last
    // part. The parts are views into returnString, not copies.
    for (size_t start = 0;;) {
        const size_t end = returnString.find(';', start);
        if (end == std::string_view::npos) {
            parts.push_back(returnString.substr(start));
            break;
        }
        parts.push_back(returnString.substr(start, end - start));
        start = end + 1;
    }

    platform::Value::Dictionary result;
    // The last part follows the last ";" and carries no status.
    for (size_t i = 0; i + 1 < parts.size() && i < OtterUins.size(); ++i) {
        // The service's first ten characters are not read; a shorter part
        // carries no status.
        if (platform::utf16Length(parts[i]) < 10) continue;
        // A part of exactly ten characters leaves an empty status and adds nothing. "abcdefghij1"
        // leaves "1", while "abcdefghij10" leaves "10", which matches neither case.
        const std::string status = platform::utf16SubstringFrom(parts[i], 10);
        if (status == "0") {
            result[OtterUins[i]] = platform::Value("NO");
        } else if (status == "1") {
            result[OtterUins[i]] = platform::Value("YES");
        }
    }
    return result;
}

}  // namespace otter
