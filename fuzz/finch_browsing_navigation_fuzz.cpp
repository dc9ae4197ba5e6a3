// Navigations as the Finch SDK's browsing page watches them: each line of the
// input is a URL text the page is asked about, in order. The SDK's addresses
// ("finchapp://browser/datatransfer", "finchapp://browser/close", any case)
// are refused and their query's values added over the collected ones (a
// repeated key takes the later value, nothing else changes); a close ends the
// page, after which every navigation is refused and nothing more is
// collected; any other address that carries "X-User-Agent" loads. The
// success rule of the result's "code" (a decimal integer equal to 0) is
// checked against a reading of its own.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "FinchSDK/FNSDKNormalWebViewController.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKWebPageResults.h"
#include "fuzz/SameValue.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/TextConversion.h"
#include "platform/core/URL.h"

namespace {

using finch::FinchSDK;
using platform::Value;

bool startsWithIgnoringCase(const std::string& text, const std::string& prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

// "code" as an optional sign and one or more digits, all zeros.
bool zeroCode(const Value::Dictionary& info) {
    auto it = info.find("code");
    if (it == info.end() || !it->second.isString()) return false;
    std::string code = *it->second.asString();
    if (!code.empty() && (code[0] == '+' || code[0] == '-')) code.erase(0, 1);
    return !code.empty() && code.find_first_not_of('0') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    const std::string input(reinterpret_cast<const char*>(data), size);
    auto request = finch::FNSDKNormalWebRequest::request();
    auto page = std::make_shared<finch::FNSDKNormalWebViewController>(request);

    size_t start = 0;
    int lines = 0;
    while (start <= input.size() && lines++ < 16) {
        size_t end = input.find('\n', start);
        if (end == std::string::npos) end = input.size();
        const std::string text = input.substr(start, end - start);
        start = end + 1;

        auto url = platform::URL::create(text);
        platform::URLRequest navigation(url);
        navigation.setValue("fuzz", "X-User-Agent");
        const std::string seen = url ? url->absoluteString() : std::string();
        const bool closes = startsWithIgnoringCase(seen, finch::kFNSDKBrowserCloseURL);
        const bool transfers = startsWithIgnoringCase(seen, finch::kFNSDKBrowserDataTransferURL);
        const bool wasClosing = page->isClosing();
        const Value::Dictionary before = page->resultResponseInfo();

        const bool loads =
            page->fnsdk_shouldStartLoadWithRequest(nullptr, navigation, platform::WebViewNavigationType::Other);

        const Value::Dictionary& after = page->resultResponseInfo();
        if (wasClosing) {
            fuzzcheck::check(!loads);
            fuzzcheck::check(Value(after) == Value(before));
            continue;
        }
        fuzzcheck::check(loads == !(closes || transfers));
        fuzzcheck::check(page->isClosing() == closes);
        if (!closes && !transfers) {
            fuzzcheck::check(Value(after) == Value(before));
            continue;
        }
        // The query's values over the earlier ones; every earlier key stays.
        const auto values =
            FinchSDK::queryDictionaryOfURLQuery(url->query().value_or(""), platform::StringEncoding::UTF8);
        for (const auto& [key, value] : values) {
            auto it = after.find(key);
            fuzzcheck::check(it != after.end() && it->second == value);
        }
        for (const auto& [key, value] : before) {
            auto it = after.find(key);
            fuzzcheck::check(it != after.end());
            if (!values.count(key)) fuzzcheck::check(it->second == value);
        }
        fuzzcheck::check(after.size() <= before.size() + values.size());
        fuzzcheck::check(finch::fnsdk_isSuccessCode(after) == zeroCode(after));
    }
    // Closing by the button ends the page too, once.
    page->closeBtnClicked();
    fuzzcheck::check(page->isClosing());
    return 0;
}
