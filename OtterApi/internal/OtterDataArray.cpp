/*
 * Keeps a list of objects as separate keyed archives and carries that list in and out of one outer
 * archive. Objects are archived as they enter and opened again only in objectArray, so bytes that
 * hold no readable object show up there and not while the list itself is decoded. encodeWithCoder
 * and createWithCoder must agree on the key and on how the placeholder is written.
 */
#include "OtterApi/internal/OtterDataArray.h"

#include <string>

#include "platform/core/Error.h"

namespace otter {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Value;

namespace {

// The constant exists for its initializer, which registers the class during static initialization.
[[maybe_unused]] const bool dataArrayRegistered =
    platform::ClassRegistry::registerClass<OtterDataArray>("OtterDataArray");

std::optional<platform::Data> archive(const Object& object) {
    return KeyedArchiver::archivedDataWithRootObject(object);
}

}  // namespace

OtterDataArray::OtterDataArray(const std::vector<Object>& objects) {
    dataArray.reserve(objects.size());
    // There is no nil check here, unlike addObject: each input takes one slot, so indexes match
    // those of objects.
    for (const Object& object : objects) dataArray.push_back(archive(object));
}

std::shared_ptr<OtterDataArray> OtterDataArray::arrayWithObjectArray(const std::vector<Object>& objects) {
    return std::make_shared<OtterDataArray>(objects);
}

std::vector<Object> OtterDataArray::objectArray(const platform::ClassList& allowedClasses) const {
    std::vector<Object> out;
    out.reserve(dataArray.size());
    for (const auto& bytes : dataArray)
        out.push_back(bytes ? KeyedUnarchiver::unarchivedObjectOfClasses(allowedClasses, *bytes) : Object());
    return out;
}

int32_t OtterDataArray::count() const { return static_cast<int32_t>(dataArray.size()); }

void OtterDataArray::addObject(const Object& object) {
    if (object.isNil()) return;
    dataArray.push_back(archive(object));
}

bool OtterDataArray::replaceObjectAtIndex(int32_t index, const Object& object) {
    // The range is checked before the cast, which would turn -1 into a huge position. When
    // archiving gives nothing, the placeholder still replaces the old element and the result is
    // true.
    if (object.isNil() || index < 0 || index >= count()) return false;
    dataArray[static_cast<size_t>(index)] = archive(object);
    return true;
}

bool OtterDataArray::removeObjectAtIndex(int32_t index) {
    if (index < 0 || index >= count()) return false;
    dataArray.erase(dataArray.begin() + index);
    return true;
}

void OtterDataArray::removeAllObjects() { dataArray.clear(); }

void OtterDataArray::encodeWithCoder(KeyedArchiver& coder) const {
    Value::Array items;
    items.reserve(dataArray.size());
    // A placeholder is written as a null and not left out: three entries with an empty middle come
    // back as three.
    for (const auto& bytes : dataArray) items.push_back(bytes ? Value(*bytes) : Value());
    Value list(std::move(items));
    list.setMutableContainer(true);
    coder.encodeObject(Object(std::move(list)), "array");
}

std::shared_ptr<OtterDataArray> OtterDataArray::createWithCoder(KeyedUnarchiver& coder) {
    auto list = std::make_shared<OtterDataArray>();
    Object stored = coder.decodeObjectOfClassesForKey(
        {platform::ArchiveClass::Array, platform::ArchiveClass::Data, platform::ArchiveClass::Null}, "array");
    // Tested before nil, so that a failed decode does not pass for a missing key and yield an
    // empty list.
    if (coder.error()) return nullptr;
    if (stored.isNil()) return list;
    const Value* items = stored.value();
    if (!items || !items->isArray()) {
        coder.failWithError(platform::Error::make(platform::kFoundationErrorDomain,
                                                  platform::FoundationError::CoderReadCorrupt,
                                                  "the 'array' of an OtterDataArray is not a list"));
        return nullptr;
    }
    list->dataArray.reserve(items->count());
    for (const Value& item : *items->asArray()) {
        if (item.isData())
            list->dataArray.push_back(*item.asData());
        else if (item.isNull())
            list->dataArray.push_back(std::nullopt);
        else {
            // One wrong element fails the whole list; dropping it would shift the indexes behind
            // it.
            coder.failWithError(platform::Error::make(platform::kFoundationErrorDomain,
                                                      platform::FoundationError::CoderReadCorrupt,
                                                      "an element of an OtterDataArray is not data"));
            return nullptr;
        }
    }
    return list;
}

}  // namespace otter
