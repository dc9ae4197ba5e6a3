// Feeds the input to the online-status reply reader as the service's reply,
// for a few numbers, and checks what it answers: only numbers that were asked
// appear, each mapped to "YES" or "NO", and a reply written from such an
// answer reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "OtterApi/OtterOpenApiUtility.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view reply(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string> numbers = {"10001", "20002", "30003"};

    const auto answer = otter::OtterOpenApiUtility::dictionaryWithReturnString(reply, numbers);
    check(answer.size() <= numbers.size());
    std::string rewritten;
    for (const auto& number : numbers) {
        const auto it = answer.find(number);
        // A part of ten characters, then the status digit.
        std::string status = "2";
        if (it != answer.end()) {
            check(it->second.isString());
            const std::string& text = *it->second.asString();
            check(text == "YES" || text == "NO");
            status = text == "YES" ? "1" : "0";
        }
        rewritten += "st_online=" + status + ";";
    }
    for (const auto& [number, value] : answer) {
        bool asked = false;
        for (const auto& n : numbers) asked = asked || n == number;
        check(asked);
    }
    check(otter::OtterOpenApiUtility::dictionaryWithReturnString(rewritten, numbers) == answer);
    return 0;
}
