// File operations on paths: existence, folders, listing, attributes, copying,
// moving, removing and writing. Failures come back as foundation-domain errors
// carrying the path under kFilePathErrorKey and the system's reason as a
// POSIX-domain underlying error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Data.h"
#include "platform/core/Date.h"
#include "platform/core/Error.h"

namespace platform {

struct FileAttributes {
    enum class Type { Regular, Directory, SymbolicLink, Other };

    Type type = Type::Other;
    uint64_t size = 0;  // bytes of a file (of the link itself for a symbolic link)
    Date modificationDate;
    // The file system's birth time where it keeps one; never later than the
    // modification date (moving the modification date back moves it too).
    Date creationDate;
    uint32_t posixPermissions = 0;  // the mode's permission bits, e.g. 0644
};

class FileManager {
public:
    // The process-wide manager. It keeps no state, so any thread may use it.
    static FileManager& defaultManager();

    // Whether something exists at the path (following symbolic links); when
    // it does and isDirectory is given, whether it is a folder.
    bool fileExistsAtPath(const std::string& path, bool* isDirectory = nullptr) const;
    bool isReadableFileAtPath(const std::string& path) const;
    bool isWritableFileAtPath(const std::string& path) const;

    // Creates the folder. With intermediates, missing parents are made too and
    // an existing folder is success; without, the parent must exist
    // (FileNoSuchFile) and the folder must not (FileWriteFileExists). A file in
    // the way is FileWriteFileExists either way.
    bool createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                               Error* error = nullptr) const;

    // Writes the contents to a new or existing file (replacing it atomically);
    // false when it cannot be written.
    bool createFileAtPath(const std::string& path, const Data& contents) const;
    // The whole file, or nullopt.
    std::optional<Data> contentsAtPath(const std::string& path) const;
    // Writes bytes to a file, replacing what it held. Atomically: written to a
    // temporary file beside it and renamed into place. A missing folder gives
    // FileNoSuchFile.
    bool writeData(const Data& data, const std::string& path, bool atomically, Error* error = nullptr) const;

    // Removes a file, a symbolic link (not what it points to) or a whole
    // folder tree. Nothing there: FileNoSuchFile.
    bool removeItemAtPath(const std::string& path, Error* error = nullptr) const;

    // The names (not paths) of a folder's entries, hidden ones included,
    // sorted by name. Missing: FileReadNoSuchFile; not a folder: FileReadUnknown.
    std::optional<std::vector<std::string>> contentsOfDirectoryAtPath(const std::string& path,
                                                                      Error* error = nullptr) const;
    // Every entry below a folder, as paths relative to it ("a", "a/b.txt"),
    // folders before their contents, siblings sorted by name.
    std::optional<std::vector<std::string>> subpathsOfDirectoryAtPath(const std::string& path,
                                                                      Error* error = nullptr) const;

    // The item's attributes (a symbolic link's own, not its target's).
    // Missing: FileReadNoSuchFile.
    std::optional<FileAttributes> attributesOfItemAtPath(const std::string& path, Error* error = nullptr) const;
    // Sets the modification date (the access date stays as it is).
    bool setModificationDate(const std::string& path, Date date, Error* error = nullptr) const;

    // Copies a file or a whole folder tree to a destination that must not
    // exist yet (FileWriteFileExists). Missing source: FileReadNoSuchFile;
    // missing destination folder: FileNoSuchFile.
    bool copyItemAtPath(const std::string& source, const std::string& destination, Error* error = nullptr) const;
    // Moves (renames) an item to a destination that must not exist yet
    // (FileWriteFileExists), across file systems too. Missing source:
    // FileNoSuchFile.
    bool moveItemAtPath(const std::string& source, const std::string& destination, Error* error = nullptr) const;

    std::string currentDirectoryPath() const;

private:
    FileManager() = default;
};

}  // namespace platform
