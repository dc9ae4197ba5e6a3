// The share-count reply handler on any bytes as the service's reply: it never
// crashes, the post's completion is called exactly once on the main queue,
// with no error, and with the answer the SDK's JSON reader makes of the text
// (absent when it is not JSON).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string_view>

#include "analytics/TallySocialAnalytics.h"
#include "analytics/internal/TLANUtil.h"
#include "platform/threads/Dispatch.h"
#include "platform/threads/RunLoop.h"

using namespace analytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool marked = platform::RunLoop::markMainThread();
    (void)marked;
    const platform::Data reply(data, data + size);
    const auto expected = TLANUtil::JSONValue(std::string_view(reinterpret_cast<const char*>(data), size));

    const auto social = TallySocialAnalytics::sharedInstance();
    TallySocialOperation operation("http://127.0.0.1:1/share/api/k/?", std::nullopt, social);
    int calls = 0;
    operation.completion = [&](std::optional<TLANJsonValue> answer, std::optional<platform::Error> error) {
        ++calls;
        if (error) std::abort();
        if (answer.has_value() != expected.has_value()) std::abort();
        if (answer && !(*answer == *expected)) std::abort();
    };
    social->TallyOperate_Finish(operation, reply, std::nullopt);
    // A second report of the same request reaches nobody.
    social->TallyOperate_Finish(operation, reply, std::nullopt);
    if (!platform::RunLoop::current()->runUntil([&] { return calls > 0; }, 10)) std::abort();
    bool drained = false;
    platform::DispatchQueue::main()->async([&] { drained = true; });
    if (!platform::RunLoop::current()->runUntil([&] { return drained; }, 10)) std::abort();
    if (calls != 1) std::abort();
    return 0;
}
