/*
 * Guards one property list file with an advisory flock on a separate file beside it: reads take
 * the lock shared, updates take it exclusive for the whole read, change and write. The lock has
 * its own file because the data file can be deleted, which would leave a waiter holding a lock on
 * something no longer at the path. Parsed contents are cached with a stamp of the file's identity,
 * size and times, so an unchanged file isn't parsed again; cacheMutex_ guards that pair between
 * threads.
 */
#include "platform/files/LockedFile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/core/Files.h"
#include "platform/files/FileManager.h"

namespace platform {

namespace {

Error posixFileError(int64_t code, const std::string& path, int err) {
    Error e = Error::make(kFoundationErrorDomain, code,
                          "The file \u201c" + std::filesystem::path(path).filename().string() +
                              "\u201d couldn\u2019t be locked: " + std::strerror(err));
    e.userInfo[kFilePathErrorKey] = Value(path);
    e.underlyingError = std::make_shared<Error>(kPOSIXErrorDomain, err);
    return e;
}

}  // namespace

FileLock::FileLock(const std::string& path, Mode mode, Error* error) {
    int fd = -1;
    do {
        // O_CREAT makes the lock file on first use but not its folder, so ENOENT here points to a
        // missing folder. O_CLOEXEC keeps a program started by exec from inheriting the descriptor
        // and with it the lock.
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        if (error)
            *error = posixFileError(err == ENOENT ? FoundationError::FileNoSuchFile : FoundationError::FileWriteUnknown,
                                    path, err);
        return;
    }
    const int operation = mode == Mode::Shared ? LOCK_SH : LOCK_EX;
    int rc;
    do {
        rc = ::flock(fd, operation);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        int err = errno;
        ::close(fd);
        if (error) *error = posixFileError(FoundationError::FileWriteUnknown, path, err);
        return;
    }
    fd_ = fd;
}

FileLock::~FileLock() {
    // Closing the descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

// lockPath_ is built from path_, as path has been moved from by then, so path_ must be declared
// before it in the class. "a.plist" is locked through "a.plist.lock".
LockedPropertyListFile::LockedPropertyListFile(std::string path, PropertyListFormat format, std::string root)
    : path_(std::move(path)), lockPath_(path_ + ".lock"), format_(format), root_(std::move(root)) {}

std::optional<Value> LockedPropertyListFile::readLocked(Error* error) const {
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0) {
        // A missing file returns nullopt with error untouched, which is how a caller can tell it
        // from a failed read.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        if (error) *error = posixFileError(FoundationError::FileReadUnknown, path_, errno);
        return std::nullopt;
    }
    // Times are joined into nanoseconds, 2 s and 5 ns giving 2000000005, so that changes within
    // the same second can still be told apart.
    const Stamp stamp{st.st_dev,
                      st.st_ino,
                      st.st_size,
                      (long long)st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                      (long long)st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
    {
        std::lock_guard lock(cacheMutex_);
        if (cachedStamp_ && *cachedStamp_ == stamp) return cached_;
    }
    Error readError;
    auto bytes = readFile(path_, &readError);
    if (!bytes) {
        if (readError.is(kFoundationErrorDomain, FoundationError::FileReadNoSuchFile)) return std::nullopt;
        if (error) *error = std::move(readError);
        return std::nullopt;
    }
    auto value = PropertyList::read(*bytes, nullptr, error);
    if (!value) return std::nullopt;
    std::lock_guard lock(cacheMutex_);
    cachedStamp_ = stamp;
    cached_ = *value;
    return value;
}

std::optional<Value> LockedPropertyListFile::read(Error* error) const {
    // No file: nothing to lock or read (and no lock file left behind by
    // looking). Had it been written just now, this read simply came first.
    struct stat st {};
    if (::stat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return std::nullopt;
    FileLock lock(lockPath_, FileLock::Mode::Shared, error);
    if (!lock.locked()) return std::nullopt;
    return readLocked(error);
}

bool LockedPropertyListFile::update(const std::function<bool(Value&)>& change, Error* error, bool* wrote) {
    if (wrote) *wrote = false;
    const std::string folder = std::filesystem::path(path_).parent_path().string();
    if (!root_.empty()) {
        // For root "/r" and folder "/r/a/b" this gives "a/b"; for the root itself it gives ".",
        // which is passed on as an empty string.
        const std::string below = std::filesystem::path(folder).lexically_relative(root_).string();
        if (!makeFoldersBelow(root_, below == "." ? std::string() : below)) {
            if (error) *error = posixFileError(FoundationError::FileWriteUnknown, path_, errno);
            return false;
        }
    } else if (!folder.empty() && !FileManager::defaultManager().createDirectoryAtPath(folder, true, error)) {
        return false;
    }
    // Taken after the folders exist, since the lock file lies in the same folder as the data file.
    FileLock lock(lockPath_, FileLock::Mode::Exclusive, error);
    if (!lock.locked()) return false;
    // An unreadable file is replaced by what the change makes of nothing.
    Value value = readLocked(nullptr).value_or(Value());
    // The change runs with the exclusive lock held, so it must not call read or update on the same
    // file: flock treats a second open as another holder, and the call would wait for itself.
    // Returning false leaves the file as it was, without setting error.
    if (!change(value)) return false;
    if (value.isNull()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
            if (error) *error = posixFileError(FoundationError::FileWriteUnknown, path_, errno);
            return false;
        }
    } else if (!PropertyList::writeFile(value, path_, format_, error)) {
        return false;
    }
    {
        std::lock_guard cacheLock(cacheMutex_);
        // Dropped rather than refilled, so the next read takes a fresh stamp and parses what is on
        // disk.
        cachedStamp_.reset();
    }
    if (wrote) *wrote = true;
    return true;
}

bool LockedPropertyListFile::remove(Error* error) {
    bool existed = false;
    bool ok = update(
        [&](Value& value) {
            // Tested while the lock is held. For a missing file the false result stops update
            // before it changes anything; otherwise the null value makes it unlink the file.
            existed = ::access(path_.c_str(), F_OK) == 0;
            value = Value();
            return existed;
        },
        error);
    if (ok) return true;
    if (!existed && error) {
        *error = Error::make(kFoundationErrorDomain, FoundationError::FileNoSuchFile, "There is no such file.");
        error->userInfo[kFilePathErrorKey] = Value(path_);
    }
    return false;
}

}  // namespace platform
