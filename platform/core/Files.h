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
// Makes each missing folder of `relative` below `root`, one level at a time,
// never `root` itself: below a root that is gone (removed with its device or
// app, or at the exit) nothing is made again. True when the folder is there.
bool makeFoldersBelow(const std::string& root, const std::string& relative);
// Removes the folder and all it holds, also while threads or processes still
// write into it: it is first moved aside under a fresh name (their paths then
// lead nowhere, and below a folder that is gone nothing is made again), then
// removed, again while what was under way as it moved still lands in it.
// False when something of it stays.
bool removeFolderTree(const std::string& path);
// A path in the system's temporary folder that names nothing and that nothing
// of this process makes: where a current object made after the exit's steps
// keeps its (missing) folder.
std::string goneTemporaryFolder(const std::string& prefix);

}  // namespace platform
