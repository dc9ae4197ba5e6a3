// Feeds the input to the readers of the Otter pasteboards' items, as another
// app on the device may have written them. The first byte chooses the board
// (registration, advertisement, message, large data), the rest is the item.
// Whatever decodes must be what the board allows, and must archive again and
// read back the same (records, items and messages field by field, property
// lists as values).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <typeinfo>

#include "OtterApi/OtterApiObject.h"
#include "OtterApi/internal/OtterApiObjectCoderImpl.h"
#include "OtterApi/internal/OtterDataArray.h"
#include "OtterApi/internal/OtterPasteboard.h"
#include "OtterApi/internal/OtterPluginMetadata.h"
#include "platform/core/KeyedArchive.h"

using namespace otter;

namespace {

void check(bool condition) {
    if (!condition) __builtin_trap();
}

template <class T>
std::shared_ptr<T> again(const std::shared_ptr<T>& object) {
    auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(platform::Object(object));
    check(bytes.has_value());
    auto back = platform::KeyedUnarchiver::unarchivedObjectOfClass<T>(*bytes);
    check(back != nullptr);
    return back;
}

void checkElement(const platform::Object& element) {
    if (auto record = element.as<OtterPluginMetadata>()) {
        (void)record->description();
        auto back = again(record);
        check(back->ApiVersion == record->ApiVersion);
        if (record->ApiVersion > 0)
            check(back->scheme == record->scheme && back->bundleIdentifier == record->bundleIdentifier &&
                  back->iconFiles == record->iconFiles);
    } else if (auto item = element.as<OtterApiAdItem>()) {
        auto back = again(item);
        check(back->title == item->title && back->description == item->description &&
              back->imageData == item->imageData);
    } else {
        // Property-list values, or collections of them and allowed objects.
        check(element.isNil() || element.value() || element.array() || element.dictionary());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const platform::Data item(data + 1, data + size);
    auto& boards = OtterPasteboardMgr::instance();

    switch (data[0] % 4) {
        case 0:
        case 1: {
            auto board = boards.getArrayPasteboardByName(data[0] % 4 == 0 ? kOtterRegisterAppPluginBoard
                                                                          : kOtterAdItemsBoard);
            platform::Error error;
            auto list = board->decodeList(item, &error);
            if (!list) {
                check(!error.domain.empty());
                break;
            }
            // As the board reads them (a failure read again is nil at once).
            for (const auto& element : list->dataArray)
                checkElement(element ? board->decodeElement(*element) : platform::Object());
            check(again(list)->dataArray == list->dataArray);
            break;
        }
        case 2: {
            auto board = boards.getObjectPasteboardByName(kOtterApiMessageBoard);
            platform::Object root = board->decodeItem(item);
            check(root.isNil() || root.value() || root.array() || root.dictionary() || root.as<OtterApiMessage>() ||
                  root.as<OtterApiObjectCoderImpl>());
            if (auto message = root.as<OtterApiMessage>()) {
                auto back = again(message);
                check(back->type == (message->type & 0xFFFFFFFFu));
                check(!back->object == !message->object);
                if (message->object) {
                    const OtterApiObject& a = *message->object;
                    const OtterApiObject& b = *back->object;
                    check(typeid(a) == typeid(b) && a.title == b.title && a.description == b.description);
                }
            }
            break;
        }
        case 3: {
            auto board = boards.getObjectPasteboardByName(kOtterApiLargeDataBoard);
            platform::Object root = board->decodeItem(item);
            check(root.isNil() || root.value() != nullptr);
            // Archiving what was read and reading it again is stable (bytes
            // compare, so that NaN reals count as equal), unless its copies
            // outgrow the decoding budget of the new archive, which stores
            // equal strings once and can be far smaller than the item.
            if (root.value()) {
                auto bytes = platform::KeyedArchiver::archivedDataWithRootObject(root);
                check(bytes.has_value());
                platform::Error error;
                if (platform::KeyedUnarchiver::unarchivedValue(*bytes, &error) ||
                    error.localizedDescription().find("expands to too") == std::string::npos) {
                    platform::Object back = board->decodeItem(*bytes);
                    check(back.value() != nullptr);
                    check(platform::KeyedArchiver::archivedDataWithRootObject(back) == bytes);
                }
            }
            break;
        }
    }
    return 0;
}
