// Feeds the input to the web share page's parsers: the bridge query of an
// "openjsbridge://" command URL and the pairs of a result URL after "?#",
// with the reading of a result URL into a message. Round trips: pairs built
// from the input with escaped values come back whole from both parsers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OtterApi/internal/OtterWebViewKit.h"
#include "OtterApi/internal/URLEncodingAdditions.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using otter::OtterWebViewKit;

    const auto url = platform::URL::create(text);
    for (const auto& [key, value] : OtterWebViewKit::parseJSURLParamter(url)) check(platform::isValidUTF8(key));
    for (const auto& [key, value] : OtterWebViewKit::dictionaryByParseUrlFromSeparator(text, "?#"))
        check(!key.empty() && platform::isValidUTF8(value));
    (void)OtterWebViewKit::canHanleOpenUrlFromSafari(url);
    (void)OtterWebViewKit::messageWithSafariUrl(url);
    (void)OtterWebViewKit::JSONValue(std::string(text));

    if (!platform::isValidUTF8(text)) return 0;
    const std::string escaped = otter::URLEncodedString(text);
    const auto command = platform::URL::create("openjsbridge://uploadImage?openid=" + escaped + "&context=" + escaped);
    check(command != nullptr);
    const auto query = OtterWebViewKit::parseJSURLParamter(command);
    check(query.size() == 2 && query.at("openid") == text && query.at("context") == text);

    const auto pairs = OtterWebViewKit::dictionaryByParseUrlFromSeparator(
        "heron1://h/?#action=share&response=" + escaped, "?#");
    check(pairs.size() == 2 && pairs.at("response") == text);
    return 0;
}
