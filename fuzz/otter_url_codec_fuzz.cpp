// Feeds the input to the Otter URL decoder and the URL string helpers, and
// checks the round trips: escaping then decoding gives the text back, escaping
// an argument twice changes nothing, and base64 values built into an Otter URL
// come out of the decoder whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "OtterApi/internal/OtterApiURLDecoder.h"
#include "OtterApi/internal/OtterApiURLEncoder.h"
#include "OtterApi/internal/URLEncodingAdditions.h"
#include "OtterApi/internal/URLExtend.h"
#include "OtterApi/internal/URLTools.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto decoder = otter::OtterApiURLDecoder::decoderWithUrl(platform::URL::create(text)))
        for (const auto& [key, value] : decoder->queryItem()) check(key.find('&') == std::string::npos);

    (void)otter::dictionaryByParseUrlFromSeparator(text, "?");
    (void)otter::trim(text);
    (void)otter::URLTools::GetURLWithParam(std::string(text), {{"k", std::string(text)}});

    const std::string escaped = otter::URLEncodedString(text);
    if (platform::isValidUTF8(text)) check(otter::URLDecodedString(escaped) == text);

    const std::string argument = otter::stringByEncodeUrl(text);
    if (platform::isValidUTF8(text)) {
        check(otter::stringByEncodeUrl(argument) == argument);
        check(otter::URLDecodedString(argument).has_value());
    }

    const std::string value = platform::base64Encode(text);
    auto url = otter::OtterApiURLEncoder::urlWithScheme("motterapi", "share", "/to_fri", {{"d", value}, {"v", "1"}});
    check(url != nullptr);
    auto back = otter::OtterApiURLDecoder::decoderWithUrl(url);
    check(back && back->queryItem().size() == 2 && back->queryItem().at("d") == value);
    return 0;
}
