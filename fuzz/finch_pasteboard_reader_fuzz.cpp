// Items another app left on the pasteboard of a Finch transfer object, read
// as the SDK's receiving engine reads them: the first byte chooses the system
// version (odd: below 7, named pasteboards; even: from 7, the general one);
// the rest is a property list whose root is the array of items, or else the
// bytes of a "transferObject" item. Every identity the items name is read as
// a request and as a response: the answer is nothing or an object of the
// class asked for with that identity, whatever the items hold. An object that
// reads back is written again and must read back as the same class and
// dictionary.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FinchSDK.h"
#include "fuzz/SameValue.h"
#include "fuzz/TemporaryDevice.h"
#include "platform/core/KeyedArchive.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"

namespace {

using platform::Value;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

template <class T>
void readAs(const std::string& id) {
    auto object = finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id);
    if (!object) return;
    check(object->objectID() == id);
    (void)object->validateAfterReceive();
    (void)object->userInfo();
    // Written again (on its own pasteboard) and read twice: the second
    // reading is stable.
    object->writeToPasteboard();
    auto first = finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id);
    check(first != nullptr);
    first->writeToPasteboard();
    auto second = finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id);
    check(second != nullptr);
    const T& a = *first;
    const T& b = *second;
    check(typeid(a) == typeid(b));
    check(fuzzcheck::same(Value(first->dictionary()), Value(second->dictionary()),
                          {.dates = fuzzcheck::Dates::Microseconds}));
    second->removeFromPasteboard();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzcheck::useTemporaryDevice();
    if (size == 0) return 0;
    const bool below7 = data[0] & 1;
    platform::Device::current()->updateFacts(
        [below7](platform::DeviceFacts& f) { f.systemVersion = below7 ? "6.1" : "7.0"; });
    const platform::Data rest(data + 1, data + size);

    std::vector<platform::Pasteboard::Item> items;
    auto root = platform::PropertyList::read(rest);
    if (root && root->isArray()) {
        for (const Value& item : *root->asArray())
            if (const Value::Dictionary* dictionary = item.asDictionary()) items.push_back(*dictionary);
    } else {
        items.push_back({{"transferObject", Value(rest)}});
    }

    // The identities the items name, and one they do not.
    std::set<std::string> ids = {"fuzz"};
    for (const auto& item : items) {
        auto found = item.find("transferObject");
        if (found == item.end() || !found->second.asData()) continue;
        auto value = platform::KeyedUnarchiver::unarchivedValue(*found->second.asData());
        if (!value || !value->isDictionary()) continue;
        if (auto object = finch::FNDataTransferObject::mappedObjectWithDictionary(*value->asDictionary()))
            if (auto id = object->objectID()) ids.insert(*id);
    }
    for (const std::string& id : ids) {
        for (const std::string& name :
             {finch::FNBaseRequest::pasteboardNameWithID(id), finch::FNBaseResponse::pasteboardNameWithID(id)}) {
            auto board = finch::FinchSDK::pasteboardWithName(name, true);
            if (board) board->setItems(items);
        }
        readAs<finch::FNBaseRequest>(id);
        readAs<finch::FNBaseResponse>(id);
    }
    return 0;
}
