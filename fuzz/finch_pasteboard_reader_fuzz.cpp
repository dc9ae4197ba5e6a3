// Items another app left on the pasteboard of a Finch transfer object, read
// as the SDK's receiving engine reads them: the first byte chooses the system
// version (odd: below 7, named pasteboards; even: from 7, the general one);
// the rest is a property list whose root is the array of items, or else the
// bytes of a "transferObject" item. Every identity the items name is read as
// a request and as a response, and what the read answers is checked against
// a reading of the items of the harness's own:
//   - the last "transferObject" item decides: none, or one that names
//     another identity, gives nothing; one that maps to an object of the
//     kind asked for gives that object (same class, same dictionary); any
//     other (undecodable, no transfer class, another kind) gives a bare
//     object of the kind asked for, which validation refuses;
//   - userInfo is the last "userInfo" item when it decodes to a dictionary,
//     else none; validation passes only for a kind this app takes;
//   - the app record and the version come from the last "app" and
//     "sdkVersion" items (an item is read for the first of "transferObject",
//     "app", "sdkVersion" it holds).
// An object that reads back is written again and must read back as the same
// class and dictionary, with the same validation result; once removed, its
// identity reads as nothing.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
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
#include "platform/core/Text.h"
#include "platform/core/Value.h"
#include "platform/device/Device.h"
#include "platform/device/Pasteboard.h"

namespace {

using platform::Value;
using fuzzcheck::check;

// The last value of the type among the items, of items that hold none of
// the types read before it ("transferObject", then "app", then "sdkVersion":
// an item is read for the first of them it holds).
std::optional<Value> lastOfType(const std::vector<platform::Pasteboard::Item>& items, const char* type,
                                std::initializer_list<const char*> before = {}) {
    std::optional<Value> last;
    for (const auto& item : items) {
        bool taken = false;
        for (const char* other : before) taken = taken || item.contains(other);
        if (taken) continue;
        if (auto found = item.find(type); found != item.end()) last = found->second;
    }
    return last;
}

// A keyed-archive item decoded as any application reads it.
std::optional<Value> decoded(const std::optional<Value>& item) {
    if (!item || !item->asData()) return std::nullopt;
    return platform::KeyedUnarchiver::unarchivedValue(*item->asData());
}

// The object the items hold, as the harness reads them.
std::shared_ptr<finch::FNDataTransferObject> mapped(const std::vector<platform::Pasteboard::Item>& items) {
    auto dictionary = decoded(lastOfType(items, "transferObject"));
    if (!dictionary || !dictionary->isDictionary()) return nullptr;
    return finch::FNDataTransferObject::mappedObjectWithDictionary(*dictionary->asDictionary());
}

template <class T>
void readAs(const std::string& id, const std::vector<platform::Pasteboard::Item>& items) {
    auto object = finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id);
    const auto transferItem = lastOfType(items, "transferObject");
    const auto expected = mapped(items);
    if (!transferItem || (expected && expected->objectID() != id)) {
        check(object == nullptr);
        return;
    }
    check(object != nullptr);
    check(object->objectID() == id);
    const auto error = object->validateAfterReceive();
    if (expected && std::dynamic_pointer_cast<T>(expected)) {
        const auto& a = *object;
        const auto& b = *expected;
        check(typeid(a) == typeid(b));
        check(fuzzcheck::same(Value(object->dictionary()), Value(expected->dictionary()),
                              {.dates = fuzzcheck::Dates::Microseconds}));
    } else {
        // A bare object of the kind asked for, refused on receipt.
        const auto& a = *object;
        check(typeid(a) == typeid(T));
        check(error.has_value());
    }
    if (!error) check(object->canBeReceived());

    // userInfo: the last item's dictionary, or none.
    const auto info = decoded(lastOfType(items, "userInfo"));
    const auto userInfo = object->userInfo();
    if (info && info->isDictionary()) {
        check(userInfo.has_value());
        check(fuzzcheck::same(Value(*userInfo), *info));
    } else {
        check(!userInfo.has_value());
    }
    // The app record and the version beside the object.
    const auto app = decoded(lastOfType(items, "app", {"transferObject"}));
    check((object->app != nullptr) == (app && app->isDictionary()));
    if (object->app)
        check(fuzzcheck::same(Value(finch::FinchSDK3rdApp::dictionaryWithApp(object->app)),
                              Value(finch::FinchSDK3rdApp::dictionaryWithApp(
                                  finch::FinchSDK3rdApp::appWithDictionary(*app->asDictionary())))));
    const auto version = lastOfType(items, "sdkVersion", {"transferObject", "app"});
    if (!version) check(!object->sdkVersion.has_value());
    if (version && version->isString()) check(object->sdkVersion == *version->asString());

    // Written again (on its own pasteboard) and read twice: the second
    // reading is stable, and so is the validation's answer.
    object->writeToPasteboard();
    auto first = finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id);
    check(first != nullptr);
    check(first->validateAfterReceive() == error);
    first->writeToPasteboard();
    auto second = finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id);
    check(second != nullptr);
    check(second->validateAfterReceive() == error);
    const T& a = *first;
    const T& b = *second;
    check(typeid(a) == typeid(b));
    check(fuzzcheck::same(Value(first->dictionary()), Value(second->dictionary()),
                          {.dates = fuzzcheck::Dates::Microseconds}));
    second->removeFromPasteboard();
    check(finch::FNDataTransferObject::objectFromPasteboardWithID<T>(id) == nullptr);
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
        if (found == item.end()) continue;
        auto value = decoded(found->second);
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
        // What the pasteboard kept (values it cannot hold are left out).
        auto board = finch::FinchSDK::pasteboardWithName(finch::FNBaseRequest::pasteboardNameWithID(id), false);
        const auto stored = board ? board->items() : std::vector<platform::Pasteboard::Item>{};
        readAs<finch::FNBaseRequest>(id, stored);
        board = finch::FinchSDK::pasteboardWithName(finch::FNBaseResponse::pasteboardNameWithID(id), true);
        if (board) board->setItems(items);
        readAs<finch::FNBaseResponse>(id, stored);
    }
    return 0;
}
