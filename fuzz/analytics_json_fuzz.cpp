// The analytics SDK's JSON reader on any bytes: it never crashes, and what
// it reads, written again (compact or indented, keys in order or sorted: the
// input's length chooses), reads back as the same value, and is written the
// same way every time after that.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/TLANJsonParser.h"
#include "analytics/TLANJsonWriter.h"

using namespace analytics;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    TLANJsonParser parser;
    const auto value = parser.fragmentWithString(text);
    if (!value) {
        // A failure always says why.
        if (!parser.errorTrace() || parser.errorTrace()->empty()) std::abort();
        return 0;
    }
    if (parser.errorTrace()) std::abort();
    TLANJsonWriter writer;
    writer.setHumanReadable(size & 1);
    writer.setSortKeys(size & 2);
    const auto written = writer.stringWithFragment(*value);
    if (!written) std::abort();  // whatever the reader makes, the writer takes
    const auto again = parser.fragmentWithString(*written);
    if (!again || !(*again == *value)) std::abort();
    const auto rewritten = writer.stringWithFragment(*again);
    if (!rewritten || *rewritten != *written) std::abort();
    return 0;
}
