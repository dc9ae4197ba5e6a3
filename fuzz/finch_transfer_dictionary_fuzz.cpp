// A dictionary another app left for the Finch SDK, read as the SDK reads a
// transfer object's dictionary: the bytes as a property list whose root is a
// dictionary, mapped back to a transfer object (or to a message, media or
// order object). Whatever maps to an object is checked as the SDK checks
// one, stored again, and must map back to the same class and dictionary.
// One pass may drop what reads as absent: a nested message whose contents
// all read as absent (an image without "imageData", media of no known
// class) is a message without contents, which stores as a dictionary that
// maps to no message. So the check starts from the object mapped from the
// stored form, which must be stable from there on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <typeinfo>

#include "FinchSDK/FNDataTransferObject.h"
#include "FinchSDK/FNMessageObject.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"

namespace {

using platform::Value;

// Equal, or (a NaN real or date is unequal to itself) printing the same.
void expectSame(const Value::Dictionary& before, const Value::Dictionary& after) {
    const Value a(before), b(after);
    if (!(a == b) && a.description() != b.description()) std::abort();
}

template <class T, class Store, class Map>
void roundTrip(const std::shared_ptr<T>& read, Store store, Map map) {
    // The object as stored and mapped back once.
    auto object = map(store(read));
    if (!object) return;
    const Value::Dictionary stored = store(object);
    auto again = map(stored);
    if (!again) std::abort();
    const T& original = *read;
    const T& first = *object;
    const T& second = *again;
    if (typeid(original) != typeid(first) || typeid(first) != typeid(second)) std::abort();
    expectSame(stored, store(again));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto root = platform::PropertyList::read(platform::Data(data, data + size));
    if (!root || !root->isDictionary()) return 0;
    const Value::Dictionary& dictionary = *root->asDictionary();

    if (auto object = finch::FNDataTransferObject::mappedObjectWithDictionary(dictionary)) {
        (void)object->validateBeforeSend();
        (void)object->validateAfterReceive();
        roundTrip(
            object, [](const auto& o) { return o->dictionary(); },
            [](const Value::Dictionary& d) { return finch::FNDataTransferObject::mappedObjectWithDictionary(d); });
    }
    if (auto message = finch::FNMessageObject::messageWithDictionary(dictionary)) {
        (void)message->validate();
        // A message whose contents were all dropped (an image dictionary
        // without data, media of no known class) stores as one without
        // contents, which maps to nothing.
        if (message->text || message->imageObject || message->mediaObject)
            roundTrip(
                message, [](const auto& m) { return finch::FNMessageObject::dictionaryWithMessage(m); },
                [](const Value::Dictionary& d) { return finch::FNMessageObject::messageWithDictionary(d); });
    }
    if (auto media = finch::FNBaseMediaObject::mappedMediaObjectWithDictionary(dictionary)) {
        (void)media->validate();
        roundTrip(
            media, [](const auto& m) { return finch::FNBaseMediaObject::dictionaryWithMediaObject(m); },
            [](const Value::Dictionary& d) { return finch::FNBaseMediaObject::mappedMediaObjectWithDictionary(d); });
    }
    if (auto order = finch::FNOrderObject::orderWithDictionary(dictionary)) {
        (void)order->validate();
        roundTrip(
            order, [](const auto& o) { return finch::FNOrderObject::dictionaryWithOrder(o); },
            [](const Value::Dictionary& d) { return finch::FNOrderObject::orderWithDictionary(d); });
    }
    return 0;
}
