// The keyed-archive forms of the optional text and data fields of the SDK's
// archived objects: a missing field is encoded as nil, and a data field is
// read back only when the archive holds data under its key. Any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Data.h"
#include "platform/core/KeyedArchive.h"

namespace otter {

inline platform::Object textObject(const std::optional<std::string>& text) {
    return text ? platform::Object(*text) : platform::Object();
}

inline platform::Object dataObject(const std::optional<platform::Data>& data) {
    return data ? platform::Object(platform::Value(*data)) : platform::Object();
}

// The data under the key; nullopt when there is none, or something else.
inline std::optional<platform::Data> decodeData(platform::KeyedUnarchiver& coder, std::string_view key) {
    platform::Object o = coder.decodeObjectOfClassesForKey({platform::ArchiveClass::Data}, key);
    if (const platform::Value* v = o.value(); v && v->isData()) return *v->asData();
    return std::nullopt;
}

}  // namespace otter
