// Whole-file reads and atomic writes. The app's folders and the rest of the
// file operations are in FileManager.h.
#pragma once

#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace platform {

// The whole file, or nullopt with a foundation-domain error (FileReadNoSuchFile,
// FileReadUnknown) when it cannot be read.
std::optional<Data> readFile(const std::string& path, Error* error = nullptr);
// Writes to a temporary file in the same folder, flushes it and renames it over
// the target, so readers see either the old or the new contents, never a part.
bool writeFileAtomically(const std::string& path, const Data& data, Error* error = nullptr);
// Makes a new, empty folder "<prefix>-XXXXXX" in the system's temporary folder
// (/tmp when it has none) and answers its path; nullopt with a foundation-domain
// error (FileWriteUnknown, "The <what> folder couldn't be made.") when it can't.
std::optional<std::string> makeTemporaryFolder(const std::string& prefix, const std::string& what,
                                               Error* error = nullptr);

}  // namespace platform
