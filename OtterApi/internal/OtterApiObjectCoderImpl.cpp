/*
 * Writes one shareable object to a keyed archive and builds it again, driven by a table with one
 * row per class. Encoding takes the first row whose class test passes and stores that row's type
 * name, a version, the common texts and then the row's own fields. Decoding finds the row by the
 * stored name, makes a fresh object and reads the same keys back. The key and type names are
 * therefore the archive format: changing one on a single side, or on both while older archives
 * exist, loses data.
 */
#include "OtterApi/internal/OtterApiObjectCoderImpl.h"

#include <string_view>

#include "OtterApi/internal/OtterApiArchiveFields.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Value;

namespace {

// The initializer runs for its side effect, registering the class under this name; nothing reads
// the bool.
[[maybe_unused]] const bool coderImplRegistered =
    platform::ClassRegistry::registerClass<OtterApiObjectCoderImpl>("OtterApiObjectCoderImpl");

// The fields each kind of row carries beyond title and description.
void encodeText(const OtterApiObject& object, KeyedArchiver& coder) {
    // The casts in these functions are unchecked. They hold because encoding runs only after the
    // row's isKind passed, and decoding only on what the row's make built.
    coder.encodeObject(textObject(static_cast<const OtterApiTextObject&>(object).text), "text");
}
void decodeText(OtterApiObject& object, KeyedUnarchiver& coder) {
    static_cast<OtterApiTextObject&>(object).text = coder.decodeStringForKey("text");
}

// Serves the image row as well as the extend row, so the image class has to derive from
// OtterApiExtendObject.
void encodeExtend(const OtterApiObject& object, KeyedArchiver& coder) {
    const auto& extend = static_cast<const OtterApiExtendObject&>(object);
    coder.encodeObject(dataObject(extend.data), "data");
    coder.encodeObject(dataObject(extend.previewImageData), "previewImageData");
}
void decodeExtend(OtterApiObject& object, KeyedUnarchiver& coder) {
    auto& extend = static_cast<OtterApiExtendObject&>(object);
    extend.data = decodeData(coder, "data");
    extend.previewImageData = decodeData(coder, "previewImageData");
}

// Shared by the audio, video, news and URL rows, whose classes all have to be OtterApiURLObject or
// derive from it.
void encodeLink(const OtterApiObject& object, KeyedArchiver& coder) {
    const auto& link = static_cast<const OtterApiURLObject&>(object);
    coder.encodeInt32(link.targetContentType, "targetContentType");
    // URLs travel as their absolute text.
    coder.encodeObject(link.url ? Object(link.url->absoluteString()) : Object(), "url");
    coder.encodeObject(dataObject(link.previewImageData), "previewImageData");
}
void decodeLink(OtterApiObject& object, KeyedUnarchiver& coder) {
    auto& link = static_cast<OtterApiURLObject&>(object);
    link.targetContentType = coder.decodeInt32ForKey("targetContentType");
    // Without stored text the url stays as the new object had it.
    if (auto text = coder.decodeStringForKey("url")) link.url = platform::URL::create(*text);
    link.previewImageData = decodeData(coder, "previewImageData");
}

void encodeResult(const OtterApiObject& object, KeyedArchiver& coder) {
    const auto& result = static_cast<const OtterApiResultObject&>(object);
    coder.encodeObject(textObject(result.error), "error");
    coder.encodeObject(textObject(result.errorDescription), "errorDescription");
}
void decodeResult(OtterApiObject& object, KeyedUnarchiver& coder) {
    auto& result = static_cast<OtterApiResultObject&>(object);
    result.error = coder.decodeStringForKey("error");
    result.errorDescription = coder.decodeStringForKey("errorDescription");
}

// The base row has no further fields; these empty functions let the callers use the row's pointers
// without a null test.
void encodeNothing(const OtterApiObject&, KeyedArchiver&) {}
void decodeNothing(OtterApiObject&, KeyedUnarchiver&) {}

// One archivable class. Since isKind accepts subclasses but make builds the listed class itself,
// an object of an unlisted subclass comes back as the class of the row that matched.
struct Row {
    const char* objectType;
    bool (*isKind)(const OtterApiObject&);        // class or subclass
    std::shared_ptr<OtterApiObject> (*make)();  // exactly the class
    void (*encode)(const OtterApiObject&, KeyedArchiver&);
    void (*decode)(OtterApiObject&, KeyedUnarchiver&);
};

// A subclass passes its bases' tests too, so its row has to stand before theirs in kRows. An image
// object passes the image, extend and base rows; with the extend row first, it would come back as
// a plain OtterApiExtendObject.
template <class T>
bool isKind(const OtterApiObject& object) {
    return dynamic_cast<const T*>(&object) != nullptr;
}

template <class T>
std::shared_ptr<OtterApiObject> make() {
    return std::make_shared<T>();
}

// Takes the test and the maker from the same T so that they cannot disagree; the name and the
// field functions are the caller's to match.
template <class T>
constexpr Row row(const char* objectType, void (*encode)(const OtterApiObject&, KeyedArchiver&),
                  void (*decode)(OtterApiObject&, KeyedUnarchiver&)) {
    return {objectType, &isKind<T>, &make<T>, encode, decode};
}

// In the order of the tests: the first row an object is a kind of wins.
constexpr Row kRows[] = {
    row<OtterApiTextObject>("OtterApiTextObject", encodeText, decodeText),
    row<OtterApiImageObject>("OtterApiImageObject", encodeExtend, decodeExtend),
    row<OtterApiExtendObject>("OtterApiExtendObject", encodeExtend, decodeExtend),
    row<OtterApiAudioObject>("OtterApiAudioObject", encodeLink, decodeLink),
    row<OtterApiVideoObject>("OtterApiVideoObject", encodeLink, decodeLink),
    row<OtterApiNewsObject>("OtterApiNewsObject", encodeLink, decodeLink),
    row<OtterApiURLObject>("OtterApiURLObject", encodeLink, decodeLink),
    row<OtterApiResultObject>("OtterApiResultObject", encodeResult, decodeResult),
    row<OtterApiObject>("OtterApiObject", encodeNothing, decodeNothing),
};

}  // namespace

void OtterApiObjectCoderImpl::encodeWithCoder(KeyedArchiver& coder) const {
    // Nothing is written for an empty wrapper, not even a type name.
    if (!obj) return;
    for (const Row& r : kRows) {
        if (!r.isKind(*obj)) continue;
        coder.encodeObject(Object(r.objectType), "objectType");
        coder.encodeInt32(1, "ApiVersion");
        coder.encodeObject(textObject(obj->title), "title");
        coder.encodeObject(textObject(obj->description), "description");
        r.encode(*obj, coder);
        // The base row at the end would match as well, so going on would write the common keys a
        // second time.
        return;
    }
}

// A missing or unknown type name is no failure: the caller gets a wrapper whose obj is unset and
// has to test for that.
std::shared_ptr<OtterApiObjectCoderImpl> OtterApiObjectCoderImpl::createWithCoder(KeyedUnarchiver& coder) {
    auto impl = std::make_shared<OtterApiObjectCoderImpl>();
    const auto objectType = coder.decodeStringForKey("objectType");
    const int32_t apiVersion = coder.decodeInt32ForKey("ApiVersion");
    if (objectType) {
        for (const Row& r : kRows) {
            if (*objectType != r.objectType) continue;
            auto object = r.make();
            // With a version below 1 the object still has the right class, but its fields stay as
            // make left them.
            if (apiVersion >= 1) {
                object->title = coder.decodeStringForKey("title");
                object->description = coder.decodeStringForKey("description");
                r.decode(*object, coder);
            }
            impl->obj = std::move(object);
            break;
        }
    }
    // Tested once after the reads, so an error in one field discards the whole object rather than
    // returning it half filled.
    if (coder.error()) return nullptr;
    return impl;
}

}  // namespace otter
