// A navigation's URL text as the Finch SDK's web sign-in page reads it: cut
// at the last "#" (else the last "?") and read for an error pair or a token
// pair. The cut keeps exactly what followed the last marker; a result is -3
// only with error and error_code readable from its cut, 0 only with
// access_token and expires_in and without the error pair; its parameters are
// texts, and the expiry made of them is a real date.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

#include "FinchSDK/FNSDKAuthorizeWebViewController.h"
#include "FinchSDK/FinchSDK.h"
#include "FinchSDK/internal/FNSDKWebPageResults.h"
#include "fuzz/SameValue.h"

namespace {

using finch::FinchSDK;
using finch::FNSDKAuthorizeWebViewController;

const std::string kPrefix = finch::kFNSDKRedirectCutPrefix;

bool has(const std::string& cut, const char* name) { return FinchSDK::queryValueWithName(name, cut).has_value(); }

// The cut of the text at its last marker, checked against the text.
std::optional<std::string> checkedCut(const std::string& text, const std::string& marker) {
    auto cut = FNSDKAuthorizeWebViewController::fixedUrlStringFromURL(text, marker);
    const size_t last = text.rfind(marker);
    fuzzcheck::check(cut.has_value() == (last != std::string::npos));
    if (!cut) return cut;
    fuzzcheck::check(cut->compare(0, kPrefix.size(), kPrefix) == 0);
    const std::string rest = cut->substr(kPrefix.size());
    fuzzcheck::check(rest == text.substr(last + marker.size()));
    fuzzcheck::check(rest.find(marker) == std::string::npos);
    return cut;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto fragmentCut = checkedCut(text, "#");
    const auto queryCut = checkedCut(text, "?");

    const auto result = FNSDKAuthorizeWebViewController::redirectResultFromURLString(text);
    if (!result) return 0;
    fuzzcheck::check(result->statusCode == 0 || result->statusCode == -3);

    // The cut that decided: the fragment's when it holds either pair.
    auto pairs = [](const std::optional<std::string>& cut) {
        const bool error = cut && has(*cut, "error") && has(*cut, "error_code");
        const bool token = cut && has(*cut, "access_token") && has(*cut, "expires_in");
        return std::pair{error, token};
    };
    const auto [fragmentError, fragmentToken] = pairs(fragmentCut);
    const auto [error, token] =
        fragmentError || fragmentToken ? std::pair{fragmentError, fragmentToken} : pairs(queryCut);
    fuzzcheck::check(result->statusCode == -3 ? error : (token && !error));

    for (const auto& [key, value] : result->info) fuzzcheck::check(value.isString());
    const auto expiry = finch::fnsdk_expirationDateFromNow(result->info);
    fuzzcheck::check(std::isfinite(expiry.timeIntervalSinceReferenceDate));
    return 0;
}
