// The page bridge's decoding of what pages send: command URLs, escaped free
// text, and the string literals answers are written into. A literal must
// never let a quote or a line break through unescaped.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/CommonWebviewController.h"
#include "platform/core/Log.h"

using namespace tovaran;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The bridge logs what it decodes; the fuzzer's output stays readable.
    static const bool quiet = [] {
        platform::setLogSink([](std::string_view) {});
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(data), size);
    (void)CommonWebviewController::decodeCommand("tovaranapp://" + text);
    (void)CommonWebviewController::decodeCommand(text);
    (void)CommonWebviewController::replaceUnicode(text);
    (void)CommonWebviewController::isCallbackName(text);

    const std::string literal = CommonWebviewController::javaScriptString(text);
    bool escaped = false;
    for (char c : literal) {
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == '\\') escaped = true;
        else if (c == '\'' || c == '"' || c == '\n' || c == '\r') __builtin_trap();
    }
    return 0;
}
