// Feeds the input, as a URL the Otter app opens in this app, to the
// URL-to-message conversion, and checks the round trip of what this app sends:
// a text share made of the input (when it is text within the limits), its
// query read back as a "/view" request, gives the same text, title and
// description.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "OtterApi/OtterApiMessageAndUrlConverter.h"
#include "OtterApi/OtterApiObject.h"
#include "platform/core/Text.h"
#include "platform/core/URL.h"

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void roundTrip(std::string_view text) {
    if (text.empty() || !platform::isValidUTF8(text) || platform::utf16Length(text) > 1536) return;
    auto object = otter::OtterApiTextObject::objectWithText(std::string(text));
    object->title = platform::utf16Substring(text, 0, 128);
    object->description = platform::utf16SubstringFrom(text, platform::utf16Length(text) / 2);
    if (platform::utf16Length(*object->description) > 512) object->description.reset();

    const auto url = otter::OtterApiMessageAndUrlConverter::urlWithMessage(
        otter::OtterApiMessage::messageWithObject(object, 5));
    check(url != nullptr);
    const std::string& sent = url->absoluteString();
    const auto back = otter::OtterApiMessageAndUrlConverter::messageWithUrl(
        platform::URL::create("OT00000001://request_from_otter/view" + sent.substr(sent.find('?'))));
    check(back && back->type == 1);
    const auto read = std::dynamic_pointer_cast<otter::OtterApiTextObject>(back->object);
    check(read && read->text == object->text && read->title == object->title &&
          read->description == object->description);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto url = platform::URL::create(text)) {
        (void)otter::OtterApiMessageAndUrlConverter::messageWithUrl(url);
        (void)otter::OtterApiMessageAndUrlConverter::messageWithUrlUsedClipboard(url);
    }
    roundTrip(text);
    return 0;
}
