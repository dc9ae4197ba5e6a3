// Feeds the input to the readers of a single sign-on reply, as the Otter app
// (or any app) may have written it. The first byte chooses the reader:
//   '0'  the reply URL: its text, its path components and its query pairs;
//   '1'  a pasteboard item holding the reply dictionary;
//   '2'  the archived answer record of "response_data".
// Whatever decodes must be what the reader allows, and must archive again
// and read back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "HeronOpenApi_IOS/APIResponse.h"
#include "HeronOpenApi_IOS/OpenApi.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/Log.h"
#include "platform/core/URL.h"

using namespace otter;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void readURL(const std::string& text) {
    const auto pairs = OpenApi::dictionaryByParseUrlFromSeparator(text, "?");
    for (const auto& [key, value] : pairs) check(!key.empty());
    if (auto url = platform::URL::create(text)) {
        (void)url->scheme();
        (void)url->host();
        for (const auto& component : url->pathComponents()) check(!component.empty());
    }
}

void readDictionary(const platform::Data& bytes) {
    auto dictionary = OpenApi::dictionaryFromArchive(bytes);
    if (!dictionary) return;
    auto again = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(platform::Value(*dictionary)));
    check(again.has_value());
    check(OpenApi::dictionaryFromArchive(*again) == dictionary);
}

void readRecord(const platform::Data& bytes) {
    auto record = OpenApi::responseFromArchive(bytes);
    if (!record) return;
    auto again = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(record));
    check(again.has_value());
    auto back = OpenApi::responseFromArchive(*again);
    check(back != nullptr);
    check(back->detailRetCode == record->detailRetCode && back->retCode == record->retCode &&
          back->seq == record->seq && back->errorMsg == record->errorMsg &&
          back->jsonResponse == record->jsonResponse && back->message == record->message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (platform::setLogSink([](std::string_view) {}), true);
    (void)quiet;
    if (size == 0) return 0;
    const platform::Data rest(data + 1, data + size);
    switch (data[0]) {
        case '0':
            readURL(std::string(rest.begin(), rest.end()));
            break;
        case '1':
            readDictionary(rest);
            break;
        case '2':
            readRecord(rest);
            break;
        default:
            break;
    }
    return 0;
}
