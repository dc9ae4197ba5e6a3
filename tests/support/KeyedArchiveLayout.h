// Keyed archives written object by object, for tests that need layouts an
// honest archiver does not produce (shared values, references to anything).
#pragma once

#include <cstddef>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Value.h"

namespace testsupport {

// A binary keyed archive with these objects after "$null" (so the first one is
// UID 1) and the root reference.
platform::Data keyedArchiveWithObjects(platform::Value::Array objects,
                                       platform::Value root = platform::Value(platform::Uid{1}));

// An archive whose root, an object of the class `className` with these fields,
// holds under `key` a dictionary of `count` entries that all refer to one data
// value of `size` bytes: small as bytes, large once every reference is made a
// value of its own.
platform::Data keyedArchiveSharingOneValue(const std::string& className, platform::Value::Dictionary fields,
                                           const std::string& key, size_t size, size_t count);

}  // namespace testsupport
