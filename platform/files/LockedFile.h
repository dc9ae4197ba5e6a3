// Files that several threads and processes share: advisory whole-file locks,
// and a property-list file read under a shared lock and changed under an
// exclusive one.
//
// The lock is taken on a companion file "<path>.lock", not on the data file:
// writers replace the data file by renaming a new one over it, which a lock on
// the old file would not keep out. Lock files are left in place.
#pragma once

#include <sys/types.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Error.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"

namespace platform {

// An advisory lock on a file (made when missing), held while the object lives.
// Locks taken through separate FileLock objects exclude one another whether
// they are in one process or in several.
class FileLock {
public:
    enum class Mode { Shared, Exclusive };

    // Waits for the lock. locked() is false when the lock file cannot be
    // opened (its folder is missing, say); the error says why.
    FileLock(const std::string& path, Mode mode, Error* error = nullptr);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    bool locked() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// A property-list file shared between processes. Reads return what the last
// complete write left; concurrent read-modify-write cycles never lose one
// another's changes. The parsed contents are kept and re-used while the
// file's identity, size and times stay the same.
class LockedPropertyListFile {
public:
    // With a `root` (a folder above the file), an update makes the missing
    // folders below it but never the root itself: a file of a device or an
    // app whose folder was removed is not written, and nothing of it is made
    // again. Without one, it makes every missing folder.
    explicit LockedPropertyListFile(std::string path, PropertyListFormat format = PropertyListFormat::Binary,
                                    std::string root = {});

    const std::string& path() const { return path_; }

    // The file's value; nullopt when there is no file (no error) or when it
    // cannot be read or parsed (with the error).
    std::optional<Value> read(Error* error = nullptr) const;

    // Changes the file under the exclusive lock: `change` gets the current
    // value (null when there is no file or it is unreadable) and answers
    // whether to write it back. A null value left by `change` removes the
    // file. False when the folder cannot be made or the file written, or when
    // `change` answered false; `wrote`, when given, tells which.
    bool update(const std::function<bool(Value&)>& change, Error* error = nullptr, bool* wrote = nullptr);

    // Removes the file under the exclusive lock; false when there was none.
    bool remove(Error* error = nullptr);

private:
    struct Stamp {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        long long modified = 0;  // nanoseconds
        long long changed = 0;   // nanoseconds
        bool operator==(const Stamp&) const = default;
    };
    std::optional<Value> readLocked(Error* error) const;

    std::string path_;
    std::string lockPath_;
    PropertyListFormat format_;
    std::string root_;
    mutable std::mutex cacheMutex_;
    mutable std::optional<Stamp> cachedStamp_;
    mutable Value cached_;
};

}  // namespace platform
