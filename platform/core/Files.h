// Whole-file reads and atomic writes. The app's folders and the rest of the
// file operations are in FileManager.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/Data.h"
#include "platform/core/Error.h"

namespace platform {

// What tells one state of a file from another without reading it: its device
// and inode, its size and its modification time to the nanosecond. A file
// replaced by a rename, or written again, has another stamp.
struct FileStamp {
    dev_t device = 0;
    ino_t inode = 0;
    int64_t size = 0;
    int64_t modifiedSeconds = 0;
    int64_t modifiedNanoseconds = 0;
    bool operator==(const FileStamp&) const = default;
};

// The stamp of the file at the path; nullopt when it can't be examined.
std::optional<FileStamp> fileStamp(const std::string& path);

// The whole file, or nullopt with a foundation-domain error (FileReadNoSuchFile,
// FileReadUnknown) when it cannot be read.
std::optional<Data> readFile(const std::string& path, Error* error = nullptr);
// As readFile, and the stamp of the file that was read (taken from the open
// file, so it describes those bytes or an earlier state, never a later one).
std::optional<Data> readFileWithStamp(const std::string& path, FileStamp* stamp, Error* error = nullptr);
// Writes to a temporary file in the same folder, flushes it and renames it over
// the target, so readers see either the old or the new contents, never a part.
bool writeFileAtomically(const std::string& path, const Data& data, Error* error = nullptr);
// As writeFileAtomically, and the stamp of the file written (taken before it is
// renamed into place, so a file put there by someone else afterwards has
// another stamp).
bool writeFileAtomicallyWithStamp(const std::string& path, const Data& data, FileStamp* written,
                                  Error* error = nullptr);
// Makes a new, empty folder "<prefix>-XXXXXX" in the system's temporary folder
// (/tmp when it has none) and answers its path; nullopt with a foundation-domain
// error (FileWriteUnknown, "The <what> folder couldn't be made.") when it can't.
std::optional<std::string> makeTemporaryFolder(const std::string& prefix, const std::string& what,
                                               Error* error = nullptr);

}  // namespace platform
