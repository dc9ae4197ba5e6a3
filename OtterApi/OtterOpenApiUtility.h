// The one place where the Otter messaging half asks the device about other
// apps' URLs and opens them, with its Base64 conversions and the request and
// reply of the Otter online-status query. Class operations only, no state;
// safe on any thread (opening a URL is the application's, which is
// thread-safe).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "OtterApi/OtterHosts.h"
#include "platform/core/Data.h"
#include "platform/core/URL.h"
#include "platform/core/Value.h"

namespace otter {

class OtterOpenApiUtility {
public:
    OtterOpenApiUtility() = delete;

    // False for no URL; else whether some app of the device can open it.
    static bool canOpenURL(const std::shared_ptr<const platform::URL>& url);
    // 0 when the URL was handed to its app; -1 for no URL, for a URL no app
    // can open (logged "unable to open url:<URL>") and for a failed open.
    static int32_t openURL(const std::shared_ptr<const platform::URL>& url);

    // Base64 (standard alphabet, "=" padding, one line), by the SDK's own
    // routines. Nothing for no input.
    static std::optional<std::string> base64EncodedStringWithData(const std::optional<platform::Data>& data);
    static std::optional<std::string> base64EncodedStringWithUTF8String(const std::optional<std::string>& string);
    // Characters outside the alphabet are skipped; nothing when no alphabet
    // character (padding included) remains or when their number is not a
    // multiple of four. An "=" inside the text decodes as six zero bits; the
    // length is cut by the padding of the last group of four.
    static std::optional<platform::Data> dataWithBase64EncodedString(const std::optional<std::string>& string);
    // The decoded bytes as text; nothing when they are not valid UTF-8.
    static std::optional<std::string> UTF8StringWithBase64String(const std::optional<std::string>& string);

    // "http://<host>/getonline?Type=1&" followed by each Otter number and ":".
    static std::string urlStringWithOtterUinsArray(const std::vector<std::string>& OtterUins);
    // Reads the reply's ";"-separated parts: the i-th part (all but the last)
    // maps the i-th Otter number to "NO" when its text from the eleventh
    // character on is "0", to "YES" when it is "1"; anything else, and a part
    // with no Otter number of its index, adds nothing.
    static platform::Value::Dictionary dictionaryWithReturnString(std::string_view returnString,
                                                                  const std::vector<std::string>& OtterUins);
};

}  // namespace otter
