// The Finch SDK's URL utilities on texts from anywhere (returning URLs, web
// pages): the input is split at its first NUL byte into a name and a text.
// queryValueWithName, serializeURLString and queryDictionaryOfURLQuery (in
// UTF-8 and GBK) must not fail on any of it; a value serialized under a plain
// key reads back the same through both readers.
#include <cstddef>
#include <cstdint>
#include <string>

#include "FinchSDK/FinchSDK.h"
#include "platform/core/Text.h"
#include "platform/core/TextConversion.h"
#include "platform/core/Value.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string name = input.substr(0, nul);
    const std::string text = nul == std::string::npos ? input : input.substr(nul + 1);

    (void)finch::FinchSDK::queryValueWithName(name, text);
    for (uint64_t encoding : {platform::StringEncoding::UTF8, platform::StringEncoding::GBK})
        for (const auto& [key, value] : finch::FinchSDK::queryDictionaryOfURLQuery(text, encoding))
            check(value.isString() && platform::isValidUTF8(key) && platform::isValidUTF8(*value.asString()));
    (void)finch::FinchSDK::serializeURLString(text, {{name, platform::Value(text)}});

    // Round trip: a valid text under a plain key after a plain base.
    if (!platform::isValidUTF8(text)) return 0;
    auto url = finch::FinchSDK::serializeURLString(std::string("fn1://response"), {{"v", platform::Value(text)}});
    check(url.has_value());
    check(finch::FinchSDK::queryValueWithName("v", *url) == text);
    const std::string query = url->substr(url->find('?') + 1);
    auto pairs = finch::FinchSDK::queryDictionaryOfURLQuery(query);
    check(pairs.size() == 1 && pairs.begin()->first == "v" && pairs.begin()->second == platform::Value(text));
    return 0;
}
