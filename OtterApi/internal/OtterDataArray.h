// The list stored on the Otter array pasteboards (OtterPasteboard.h): every
// element is kept as its own keyed archive, or as the null placeholder when
// archiving it gave nothing. Registered for keyed archiving as
// "OtterDataArray": key "array", the list of byte buffers (the placeholder as
// the archive's null object); a missing key is an empty list, an element that
// is neither bytes nor null fails the archive (CoderReadCorrupt).
//
// Elements come out of their archives only as the classes the reader allows
// (objectArray's list): another app on the device may have written them. An
// element that does not decode reads as the null placeholder (nil), so that
// indexes keep matching the stored list. Not locked: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"

namespace otter {

class OtterDataArray : public platform::Coding {
public:
    OtterDataArray() = default;
    // Each object archived in order (initWithObjectArray:).
    explicit OtterDataArray(const std::vector<platform::Object>& objects);
    static std::shared_ptr<OtterDataArray> arrayWithObjectArray(const std::vector<platform::Object>& objects);

    // The elements, each unarchived with these classes allowed; nil for the
    // placeholder and for an element that does not decode.
    std::vector<platform::Object> objectArray(const platform::ClassList& allowedClasses) const;
    int32_t count() const;
    // Appends the object's archive (the placeholder when it gives none); a nil
    // object adds nothing.
    void addObject(const platform::Object& object);
    // False for a nil object or an index outside 0 ..< count.
    bool replaceObjectAtIndex(int32_t index, const platform::Object& object);
    // False for an index outside 0 ..< count.
    bool removeObjectAtIndex(int32_t index);
    void removeAllObjects();

    void encodeWithCoder(platform::KeyedArchiver& coder) const override;
    static std::shared_ptr<OtterDataArray> createWithCoder(platform::KeyedUnarchiver& coder);
    static bool supportsSecureCoding() { return true; }

    // nullopt is the null placeholder.
    std::vector<std::optional<platform::Data>> dataArray;
};

}  // namespace otter
