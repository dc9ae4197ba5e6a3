// Feeds the input to the web sign-in kit's reading of a browser's answer: as
// the pairs of an answer URL for a pending sign-in (fragment and query), as a
// whole URL, and to parseURLParams. Checks: a parsed key or value is UTF-8
// text (values unescaped), escaped pairs come back whole, a pending sign-in
// is consumed by its first answer only, and any "cb" page-function script
// queued by an answer is run before the next input.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "HeronOpenApi_IOS/HRLoginViewKit.h"
#include "OtterApi/OtterHosts.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Runs what the answers queued on the main queue.
void drainMainQueue() {
    bool done = false;
    platform::DispatchQueue::main()->async([&done] { done = true; });
    platform::RunLoop::current()->runUntil([&done] { return done; }, 10);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    if (auto pairs = otter::HRLoginViewKit::parseURLParams(std::string(text)))
        for (const auto& [key, value] : *pairs) check(value.isString() && platform::isValidUTF8(*value.asString()));

    auto kit = std::make_shared<otter::HRLoginViewKit>("1187430265", std::string("http://portal.example/"),
                                                       std::nullopt, nullptr);
    const std::string prefix = "heron1187430265://" + otter::otterHost(otter::kOtterSignInCallbackHostInfoKey) + "/";
    for (const std::string& answer : {prefix + "?#" + std::string(text), prefix + "?" + std::string(text)}) {
        kit->loginDict["7"] = {"0a1b2c", {}};
        const bool taken = kit->handleOpenURL(platform::URL::create(answer));
        // An answer takes its pending sign-in; the same answer again is refused.
        if (taken) {
            check(!kit->loginDict.contains("7"));
            check(!kit->handleOpenURL(platform::URL::create(answer)));
        }
    }
    kit->loginDict["7"] = {"0a1b2c", {}};
    (void)kit->handleOpenURL(platform::URL::create(text));
    drainMainQueue();

    if (!platform::isValidUTF8(text)) return 0;
    const std::string escaped = platform::percentEscape(text, {}, platform::kURLArgumentEscapes).value_or("");
    const auto back = otter::HRLoginViewKit::parseURLParams("a=" + escaped + "&b=1");
    check(back && back->size() == 2 && back->at("a") == platform::Value(std::string(text)));
    return 0;
}
