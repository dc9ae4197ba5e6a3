// Feeds the input to the web sign-in's reading of the sign-in page's token
// redirect ("auth://<redirect>" with the token in its fragment or query, as
// the kit's navigation decision reads it) and to the unscrambling of a
// browser's token with a key. Checks: the decision never lets the redirect
// load; a token scrambled with a key unscrambles to itself; unscrambling
// gives one character (UTF-16 unit) per two hex digits.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/Common/HrApiTool.h"
#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/net/URLRequest.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using otter::HrApiTool;

    auto kit = std::make_shared<otter::HRLoginViewKit>("1187430265", std::string("portal.example/"), std::nullopt,
                                                       nullptr);
    for (const std::string& redirect : {"auth://portal.example/#access_token=" + std::string(text),
                                        "auth://portal.example/?access_token=" + std::string(text),
                                        "auth://portal.example/" + std::string(text)}) {
        auto url = platform::URL::create(redirect);
        if (!url) continue;
        const bool allowed = kit->shouldStartLoadWithRequest(std::static_pointer_cast<otter::HRWebViewKit>(kit),
                                                             platform::URLRequest(url),
                                                             platform::WebViewNavigationType::Other);
        check(!allowed || url->absoluteString().find("auth://portal.example/") == std::string::npos);
    }

    // The first bytes are the key (up to 16), the rest the token.
    const size_t keyLength = size == 0 ? 0 : 1 + data[0] % 16;
    if (size < 1 + keyLength) return 0;
    const std::string key(text.substr(1, keyLength));
    const std::string rest(text.substr(1 + keyLength));
    if (auto decoded = HrApiTool::decodeAccessToken(rest, key))
        check(platform::utf16Length(*decoded) * 2 == platform::utf16Length(rest));
    if (auto scrambled = HrApiTool::encryAccessToken(rest, key); scrambled && platform::isValidUTF8(rest)) {
        bool narrow = true;
        for (const unsigned char c : rest) narrow = narrow && c < 0x80;
        for (const unsigned char c : key) narrow = narrow && c < 0x80;
        if (narrow) check(HrApiTool::decodeAccessToken(*scrambled, key) == rest);
    }
    return 0;
}
