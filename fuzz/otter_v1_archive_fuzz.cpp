// Feeds the input to the reader of the older app-to-app messages, as another
// app may have put it on the general pasteboard. Whatever decodes must be a
// V1 record, and archiving it, reading that back and archiving again must give
// the same bytes.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "HeronOpenApi_IOS/HeronApiObject.h"
#include "HeronOpenApi_IOS/internal/HeronMessagePack.h"
#include "platform/core/KeyedArchive.h"

using namespace otter;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::optional<platform::Data> archive(const std::shared_ptr<platform::Coding>& object) {
    platform::KeyedArchiver archiver;
    archiver.encodeObject(platform::Object(object), "object");
    return archiver.encodedData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const platform::Data bytes(data, data + size);
    auto root = HeronMessageParse::unarchive(bytes);
    if (!root) return 0;
    check(std::dynamic_pointer_cast<HeronApiReq>(root) || std::dynamic_pointer_cast<HeronApiResp>(root) ||
          std::dynamic_pointer_cast<HeronBaseMessageObj>(root));
    if (std::dynamic_pointer_cast<HeronApiReq>(root) || std::dynamic_pointer_cast<HeronApiResp>(root))
        check(HeronMessagePack::dataWithHeronReqMessage(root) == archive(root));
    // Re-archiving may fail only for what the archiver refuses (a cycle).
    auto first = archive(root);
    if (!first) return 0;
    auto back = HeronMessageParse::unarchive(*first);
    check(back != nullptr);
    const platform::Coding& a = *back;
    const platform::Coding& b = *root;
    check(typeid(a) == typeid(b));
    check(archive(back) == first);
    (void)HeronMessagePack::messageVaild(root);
    return 0;
}
