/*
 * Wraps POSIX calls and std::filesystem in path-based operations that report failure as a false or
 * empty result plus an optional Error. Private helpers do the system work and hand back an errno
 * or a flag; the public methods check their arguments first, then turn that errno into a
 * foundation code and build the error from the path, the errno and a verb for the message. Copying
 * and moving across file systems share one recursive tree copy, and both listing methods share one
 * folder reader.
 */
#include "platform/files/FileManager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>

#include "platform/core/Files.h"

namespace platform {

namespace {

std::string fileName(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Works on the text alone, without touching the disk: "/a/b/" gives "/a", "/a" gives "/", and a
// bare "a" gives "." so that a relative name is checked against the current folder.
std::string parentPath(const std::string& path) {
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return p.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
}

// A foundation-domain error about one file. The description names the file
// by its last component, as the platform's messages do.
Error fileError(int64_t code, const std::string& path, int err, const char* verb) {
    const std::string quoted = "\u201c" + fileName(path) + "\u201d";
    // The code picks the sentence and the verb fills it: FileNoSuchFile for "/tmp/a.txt" with
    // "saved" says that “a.txt” couldn’t be saved because there is no such file. The verb must
    // therefore be a past participle.
    std::string text;
    if (code == FoundationError::FileNoSuchFile || code == FoundationError::FileReadNoSuchFile)
        text = "The file " + quoted + " couldn\u2019t be " + verb + " because there is no such file.";
    else if (code == FoundationError::FileWriteFileExists)
        text = "The file " + quoted + " couldn\u2019t be " + verb + " because an item with the same name already exists.";
    else
        text = "The file " + quoted + " couldn\u2019t be " + verb + ".";
    Error e = Error::make(kFoundationErrorDomain, code, std::move(text));
    e.userInfo[kFilePathErrorKey] = Value(path);
    if (err != 0) e.underlyingError = std::make_shared<Error>(kPOSIXErrorDomain, err);
    return e;
}

// Returns false in every case, so a caller can fill the optional error and leave in one return
// statement.
bool fail(Error* error, int64_t code, const std::string& path, int err, const char* verb) {
    if (error) *error = fileError(code, path, err, verb);
    return false;
}

// Write-side codes: a missing parent is FileNoSuchFile, an item in the way
// FileWriteFileExists, anything else FileWriteUnknown.
int64_t writeCode(int err) {
    switch (err) {
        case ENOENT: return FoundationError::FileNoSuchFile;
        case EEXIST: return FoundationError::FileWriteFileExists;
        default: return FoundationError::FileWriteUnknown;
    }
}

int64_t readCode(int err) {
    return err == ENOENT ? FoundationError::FileReadNoSuchFile : FoundationError::FileReadUnknown;
}

Date dateFromTimespec(int64_t sec, int64_t nsec) { return Date::fromUnixTime(double(sec) + double(nsec) / 1e9); }

struct timespec timespecFromDate(Date date) {
    double t = date.timeIntervalSince1970();
    // Rounding down rather than towards zero keeps tv_nsec from going negative for dates before
    // 1970: -0.25 becomes -1 s plus 750000000 ns.
    double whole = std::floor(t);
    struct timespec ts {};
    ts.tv_sec = time_t(whole);
    ts.tv_nsec = long(std::lround((t - whole) * 1e9));
    // Rounding can reach a full second: 5.9999999999 gives 5 s and 1000000000 ns, which a timespec
    // doesn't allow, so it is carried to 6 s and 0 ns.
    if (ts.tv_nsec >= 1000000000L) {
        ts.tv_sec += 1;
        ts.tv_nsec -= 1000000000L;
    }
    return ts;
}

// Uses lstat, so a symbolic link counts as existing even when its target is gone; fileExistsAtPath
// follows the link and would say no.
bool lexists(const std::string& path, struct stat* st = nullptr) {
    struct stat local {};
    return ::lstat(path.c_str(), st ? st : &local) == 0;
}

// Entry names of a folder, sorted; errno on failure.
std::optional<std::vector<std::string>> listFolder(const std::string& path, int* err) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) {
        *err = errno;
        return std::nullopt;
    }
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool writeAll(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    // A write may take fewer bytes than asked: with 100000 bytes and 65536 taken, the next round
    // starts at offset 65536 for the remaining 34464. An interrupted call is repeated; on other
    // failures errno is left for the caller to read at once.
    while (done < size) {
        ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(n);
    }
    return true;
}

// Copies one regular file, keeping its permissions and dates; errno on failure.
int copyFile(const std::string& source, const std::string& destination, const struct stat& st) {
    int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return errno;
    int out = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
    if (out < 0) {
        int err = errno;
        ::close(in);
        return err;
    }
    int err = 0;
    Data buf(65536);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        if (n == 0) break;
        if (!writeAll(out, buf.data(), size_t(n))) {
            err = errno;
            break;
        }
    }
    ::close(in);
    // The dates go on after the last write, since a later write would change the modification time
    // again, and before close, because futimens needs the open descriptor. After an error they
    // don't matter: both public callers of copyTree remove what was copied.
    if (err == 0) {
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::futimens(out, times);
    }
    // Some file systems report a delayed write error at close, so its result counts too, unless an
    // earlier error is already held.
    if (::close(out) != 0 && err == 0) err = errno;
    return err;
}

// Copies a file, a symbolic link or a folder tree; errno and the failing path
// on failure.
int copyTree(const std::string& source, const std::string& destination, std::string* failedPath) {
    // With lstat, links are recreated as links and not followed, so a link that points back up the
    // tree can't send the recursion round in circles.
    struct stat st {};
    if (::lstat(source.c_str(), &st) != 0) {
        *failedPath = source;
        return errno;
    }
    if (S_ISLNK(st.st_mode)) {
        // For a link, st_size is the length of its target; some file systems such as procfs report
        // 0, and then PATH_MAX is used. readlink writes no terminator, so the string is cut to the
        // count it returns.
        std::string target(size_t(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
        ssize_t n = ::readlink(source.c_str(), target.data(), target.size());
        if (n < 0) {
            *failedPath = source;
            return errno;
        }
        target.resize(size_t(n));
        if (::symlink(target.c_str(), destination.c_str()) != 0) {
            *failedPath = destination;
            return errno;
        }
        return 0;
    }
    if (S_ISDIR(st.st_mode)) {
        // The owner's read, write and search bits are added while the folder is being filled: a
        // 0555 folder is requested as 0755, as otherwise an ordinary user couldn't create its
        // entries. The source's mode is set after the loop.
        if (::mkdir(destination.c_str(), (st.st_mode & 07777) | S_IRWXU) != 0) {
            *failedPath = destination;
            return errno;
        }
        int err = 0;
        auto names = listFolder(source, &err);
        if (!names) {
            *failedPath = source;
            return err;
        }
        for (const std::string& name : *names) {
            if (int e = copyTree(joinPath(source, name), joinPath(destination, name), failedPath)) return e;
        }
        ::chmod(destination.c_str(), st.st_mode & 07777);
        // Set after the children exist, because adding entries to a folder changes its
        // modification time.
        struct timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, destination.c_str(), times, 0);
        return 0;
    }
    if (S_ISREG(st.st_mode)) {
        int err = copyFile(source, destination, st);
        if (err) *failedPath = destination;
        return err;
    }
    *failedPath = source;
    return ENOTSUP;  // devices, sockets and pipes are not copied
}

// Whether path lies inside folder (a copy of a folder into itself would never end).
bool isInside(const std::string& path, const std::string& folder) {
    std::error_code ec;
    // weakly_canonical resolves links and ".." in the part that exists and keeps the rest, so it
    // works for a destination that isn't there yet.
    std::string p = std::filesystem::weakly_canonical(path, ec).string();
    if (ec) return false;
    std::string f = std::filesystem::weakly_canonical(folder, ec).string();
    if (ec) return false;
    // The added slash makes the prefix end at a folder boundary: "/a/bc" isn't inside "/a/b",
    // since it doesn't start with "/a/b/". A path equal to the folder isn't inside it either.
    if (!f.empty() && f.back() != '/') f += '/';
    return p.rfind(f, 0) == 0;
}

void removeTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// Walks depth first, with relative as the path so far, empty at the root. An entry is added before
// its own contents, and a link to a folder is listed but not entered, because lstat sees the link
// itself.
void collectSubpaths(const std::string& root, const std::string& relative, std::vector<std::string>& out) {
    int err = 0;
    auto names = listFolder(relative.empty() ? root : joinPath(root, relative), &err);
    // A subfolder that can't be listed keeps its own entry but adds nothing below it;
    // subpathsOfDirectoryAtPath has already tested the root and reported its error.
    if (!names) return;
    for (const std::string& name : *names) {
        std::string sub = relative.empty() ? name : relative + "/" + name;
        out.push_back(sub);
        struct stat st {};
        if (::lstat(joinPath(root, sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) collectSubpaths(root, sub, out);
    }
}

}  // namespace

FileManager& FileManager::defaultManager() {
    static FileManager manager;
    return manager;
}

// isDirectory is written only on success, so a caller must give it a starting value or test the
// result first.
bool FileManager::fileExistsAtPath(const std::string& path, bool* isDirectory) const {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0) return false;
    if (isDirectory) *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

bool FileManager::isReadableFileAtPath(const std::string& path) const {
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

bool FileManager::isWritableFileAtPath(const std::string& path) const {
    return !path.empty() && ::access(path.c_str(), W_OK) == 0;
}

bool FileManager::createDirectoryAtPath(const std::string& path, bool withIntermediateDirectories,
                                        Error* error) const {
    const char* verb = "saved";
    if (path.empty()) return fail(error, FoundationError::FileNoSuchFile, path, ENOENT, verb);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode) && withIntermediateDirectories) return true;
        return fail(error, FoundationError::FileWriteFileExists, path, EEXIST, verb);
    }
    if (!withIntermediateDirectories) {
        if (::mkdir(path.c_str(), 0755) == 0) return true;
        int err = errno;
        return fail(error, writeCode(err), path, err, verb);
    }
    // Make each missing folder from the top down; one made meanwhile by
    // someone else counts as made.
    std::string prefix;
    size_t pos = 0;
    // Each round takes the prefix up to the next slash: "a/b" yields "a", then "a/b". The last
    // prefix ends at path.size(), which puts pos past the end and stops the loop.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        prefix = path.substr(0, slash);
        pos = slash + 1;
        // Skips the empty prefix before a leading slash and the repeats that doubled or trailing
        // slashes make, such as "a/" in "a//b".
        if (prefix.empty() || prefix.back() == '/') continue;
        if (::mkdir(prefix.c_str(), 0755) == 0) continue;
        int err = errno;
        if (err == EEXIST) {
            if (::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
            return fail(error, FoundationError::FileWriteFileExists, prefix, EEXIST, verb);
        }
        return fail(error, writeCode(err), prefix, err, verb);
    }
    return true;
}

bool FileManager::createFileAtPath(const std::string& path, const Data& contents) const {
    return writeData(contents, path, true);
}

std::optional<Data> FileManager::contentsAtPath(const std::string& path) const { return readFile(path); }

bool FileManager::writeData(const Data& data, const std::string& path, bool atomically, Error* error) const {
    const char* verb = "saved";
    if (path.empty()) return fail(error, FoundationError::FileNoSuchFile, path, ENOENT, verb);
    bool isDir = false;
    // Checked up front so that a missing folder, or a file standing in its place, gives the same
    // FileNoSuchFile in both modes.
    if (!fileExistsAtPath(parentPath(path), &isDir) || !isDir)
        return fail(error, FoundationError::FileNoSuchFile, path, ENOENT, verb);
    if (atomically) {
        Error inner;
        if (writeFileAtomically(path, data, &inner)) return true;
        if (error) {
            int err = inner.underlyingError ? int(inner.underlyingError->code) : 0;
            *error = fileError(writeCode(err), path, err, verb);
        }
        return false;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int err = errno;
        return fail(error, writeCode(err), path, err, verb);
    }
    if (!writeAll(fd, data.data(), data.size())) {
        int err = errno;
        ::close(fd);
        return fail(error, FoundationError::FileWriteUnknown, path, err, verb);
    }
    if (::close(fd) != 0) {
        int err = errno;
        return fail(error, FoundationError::FileWriteUnknown, path, err, verb);
    }
    return true;
}

bool FileManager::removeItemAtPath(const std::string& path, Error* error) const {
    const char* verb = "removed";
    // remove_all treats a missing path as success, so this check is what yields FileNoSuchFile.
    // Using lexists lets a dangling link be removed.
    if (path.empty() || !lexists(path)) return fail(error, FoundationError::FileNoSuchFile, path, ENOENT, verb);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return fail(error, FoundationError::FileWriteUnknown, path, ec.value(), verb);
    return true;
}

std::optional<std::vector<std::string>> FileManager::contentsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
    int err = ENOENT;
    auto names = path.empty() ? std::nullopt : listFolder(path, &err);
    if (!names && error) *error = fileError(readCode(err), path, err, "opened");
    return names;
}

std::optional<std::vector<std::string>> FileManager::subpathsOfDirectoryAtPath(const std::string& path,
                                                                               Error* error) const {
    if (!contentsOfDirectoryAtPath(path, error)) return std::nullopt;
    std::vector<std::string> out;
    collectSubpaths(path, "", out);
    return out;
}

std::optional<FileAttributes> FileManager::attributesOfItemAtPath(const std::string& path, Error* error) const {
    struct statx stx {};
    if (path.empty() ||
        ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &stx) != 0) {
        int err = path.empty() ? ENOENT : errno;
        if (error) *error = fileError(readCode(err), path, err, "opened");
        return std::nullopt;
    }
    FileAttributes attrs;
    const mode_t mode = stx.stx_mode;
    attrs.type = S_ISREG(mode)   ? FileAttributes::Type::Regular
                 : S_ISDIR(mode) ? FileAttributes::Type::Directory
                 : S_ISLNK(mode) ? FileAttributes::Type::SymbolicLink
                                 : FileAttributes::Type::Other;
    attrs.size = stx.stx_size;
    attrs.posixPermissions = mode & 07777;
    attrs.modificationDate = dateFromTimespec(stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec);
    // Without a birth time, the earlier of the change and modification times
    // is the best estimate.
    Date created = (stx.stx_mask & STATX_BTIME) ? dateFromTimespec(stx.stx_btime.tv_sec, stx.stx_btime.tv_nsec)
                                                : dateFromTimespec(stx.stx_ctime.tv_sec, stx.stx_ctime.tv_nsec);
    // A file born on day 10 whose modification date was set back to day 3 reports day 3 for both.
    attrs.creationDate = std::min(created, attrs.modificationDate);
    return attrs;
}

bool FileManager::setModificationDate(const std::string& path, Date date, Error* error) const {
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = timespecFromDate(date);
    // With flags of 0 a symbolic link is followed and its target changed, unlike
    // attributesOfItemAtPath, which reports on the link itself.
    if (!path.empty() && ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0) return true;
    int err = path.empty() ? ENOENT : errno;
    return fail(error, writeCode(err), path, err, "saved");
}

bool FileManager::copyItemAtPath(const std::string& source, const std::string& destination, Error* error) const {
    const char* verb = "copied";
    if (source.empty() || !lexists(source))
        return fail(error, FoundationError::FileReadNoSuchFile, source, ENOENT, verb);
    if (destination.empty()) return fail(error, FoundationError::FileNoSuchFile, destination, ENOENT, verb);
    // A dangling link counts as in the way too. The test must come before the copy, because the
    // cleanup after a failure deletes whatever stands at the destination.
    if (lexists(destination)) return fail(error, FoundationError::FileWriteFileExists, destination, EEXIST, verb);
    if (isInside(destination, source)) return fail(error, FoundationError::FileWriteUnknown, destination, EINVAL, verb);
    std::string failedPath;
    if (int err = copyTree(source, destination, &failedPath)) {
        // Leave nothing half-copied behind.
        if (lexists(destination)) removeTree(destination);
        // A failure on the source path itself gets a read code and one on another path a write
        // code, so ENOENT for the destination becomes FileNoSuchFile.
        int64_t code = failedPath == source ? readCode(err) : writeCode(err);
        return fail(error, code, failedPath, err, verb);
    }
    return true;
}

bool FileManager::moveItemAtPath(const std::string& source, const std::string& destination, Error* error) const {
    const char* verb = "moved";
    if (source.empty() || !lexists(source)) return fail(error, FoundationError::FileNoSuchFile, source, ENOENT, verb);
    if (destination.empty()) return fail(error, FoundationError::FileNoSuchFile, destination, ENOENT, verb);
    // rename would silently replace an existing file, so this check is what keeps the rule that
    // the destination must be free.
    if (lexists(destination)) return fail(error, FoundationError::FileWriteFileExists, destination, EEXIST, verb);
    if (::rename(source.c_str(), destination.c_str()) == 0) return true;
    int err = errno;
    if (err != EXDEV) return fail(error, writeCode(err), destination, err, verb);
    // Another file system: copy, then remove the original.
    std::string failedPath;
    if (int e = copyTree(source, destination, &failedPath)) {
        if (lexists(destination)) removeTree(destination);
        return fail(error, writeCode(e), failedPath, e, verb);
    }
    // Reached only after the whole tree was copied, so a failed copy leaves the source complete.
    removeTree(source);
    return true;
}

// An empty string means the folder couldn't be determined, for example because it was deleted.
std::string FileManager::currentDirectoryPath() const {
    std::error_code ec;
    auto p = std::filesystem::current_path(ec);
    return ec ? std::string() : p.string();
}

}  // namespace platform
