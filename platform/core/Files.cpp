/*
 * Does POSIX file work with raw descriptors and reports failures through an optional Error instead
 * of throwing. Reads and writes loop over partial transfers and interrupted calls, and a failed
 * call's errno is saved before cleanup can change it. Replacement and removal both lean on rename:
 * new contents are prepared under a temporary name and moved over the target, while a doomed
 * folder is moved aside before its tree is deleted. Temporary names come from mkstemp and mkdtemp,
 * which create the entry as they choose the name.
 */
#include "platform/core/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace platform {

namespace {

// Takes err as a parameter because errno may have changed by the time this runs. The message shows
// only the last path component; the full path goes under kFilePathErrorKey and the errno value
// into the underlying POSIX error.
Error fileError(int64_t code, const std::string& path, int err) {
    Error e = Error::make(kFoundationErrorDomain, code, std::string("The file \u201c") +
                                                          std::filesystem::path(path).filename().string() +
                                                          "\u201d couldn\u2019t be accessed: " + std::strerror(err));
    e.userInfo[kFilePathErrorKey] = Value(path);
    e.underlyingError = std::make_shared<Error>(kPOSIXErrorDomain, err);
    return e;
}

}  // namespace

std::optional<Data> readFile(const std::string& path, Error* error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        if (error)
            *error = fileError(err == ENOENT ? FoundationError::FileReadNoSuchFile : FoundationError::FileReadUnknown,
                               path, err);
        return std::nullopt;
    }
    struct stat st {};
    // Opening a folder read-only succeeds, so it is turned away here and reported as EISDIR. If
    // fstat itself fails, st stays zeroed and reading is still tried.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (error) *error = fileError(FoundationError::FileReadUnknown, path, EISDIR);
        return std::nullopt;
    }
    Data out;
    // The size is only a hint for the allocation. The loop below reads until end of file, so a
    // file that grows, shrinks or reports size 0 is still read to its end.
    if (st.st_size > 0) out.reserve(size_t(st.st_size));
    uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            if (error) *error = fileError(FoundationError::FileReadUnknown, path, err);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

bool writeFileAtomically(const std::string& path, const Data& data, Error* error) {
    std::filesystem::path target(path);
    // The temporary file sits in the target's own folder because rename can't cross file systems.
    // A bare "notes.txt" gives "./.notes.txt.XXXXXX".
    std::string tmpl = (target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path()).string() +
                       "/." + target.filename().string() + ".XXXXXX";
    // mkstemp replaces the X's inside tmpl, so the later unlink and rename use the name really
    // created.
    int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        if (error) *error = fileError(FoundationError::FileWriteUnknown, path, errno);
        return false;
    }
    size_t done = 0;
    // write may take fewer bytes than asked; done moves the start forward until the rest is out.
    // Empty data skips the loop and yields an empty file.
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            ::unlink(tmpl.c_str());
            if (error) *error = fileError(FoundationError::FileWriteUnknown, path, err);
            return false;
        }
        done += size_t(n);
    }
    ::fchmod(fd, 0644);
    // The order matters: the data is flushed before the rename makes it visible under the target's
    // name, and a failing step stops the ones after it, so the old file stays in place.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(tmpl.c_str(), path.c_str()) != 0) {
        int err = errno;
        ::unlink(tmpl.c_str());
        if (error) *error = fileError(FoundationError::FileWriteUnknown, path, err);
        return false;
    }
    return true;
}

std::optional<std::string> makeTemporaryFolder(const std::string& prefix, const std::string& what, Error* error) {
    std::error_code ec;
    // The error_code overload keeps a missing temporary folder from throwing.
    std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
    if (ec) tmp = "/tmp";
    std::string folder = (tmp / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(folder.data())) return folder;
    const int err = errno;
    if (error) {
        *error = Error::make(kFoundationErrorDomain, FoundationError::FileWriteUnknown,
                             "The " + what + " folder couldn\u2019t be made.");
        error->userInfo[kFilePathErrorKey] = Value(folder);
        error->underlyingError = std::make_shared<Error>(kPOSIXErrorDomain, err);
    }
    return std::nullopt;
}

bool makeFoldersBelow(const std::string& root, const std::string& relative) {
    // With nothing to make, the answer is just whether root exists.
    if (relative.empty()) return ::access(root.c_str(), F_OK) == 0;
    const std::string path = root + "/" + relative;
    // The search starts past root, so root itself is never passed to mkdir. For root "/a" and
    // relative "b/c" the levels are "/a/b" and "/a/b/c". If "/a" is gone, the first mkdir fails
    // and the result is false.
    for (size_t slash = root.size() + 1;; ++slash) {
        slash = path.find('/', slash);
        const std::string level = path.substr(0, slash);
        // EEXIST counts as success, so another thread or process making the same level at the same
        // time does no harm.
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST) return false;
        if (slash == std::string::npos) return true;
    }
}

bool removeFolderTree(const std::string& path) {
    std::string doomed = path;
    // An empty folder of a fresh name beside it, which the rename replaces.
    std::string aside = path + ".removing-XXXXXX";
    if (::mkdtemp(aside.data())) {
        // rename may replace an empty folder, which is why aside is created first: it reserves the
        // name. If the move fails for a reason other than a missing path, doomed remains the
        // original path and is removed where it stands.
        if (::rename(path.c_str(), aside.c_str()) == 0) {
            doomed = aside;
        } else {
            ::rmdir(aside.c_str());
            if (errno == ENOENT) return true;
        }
    }
    // A write that had found its folder before the move ends soon after it;
    // a few rounds take what it left.
    constexpr int kRounds = 100;
    std::error_code ec;
    for (int round = 0; round < kRounds; ++round) {
        std::filesystem::remove_all(doomed, ec);
        // symlink_status doesn't follow links, so a dangling link still counts as something left
        // over.
        if (!ec || !std::filesystem::exists(std::filesystem::symlink_status(doomed, ec))) return true;
        ::sched_yield();
    }
    return false;
}

std::string goneTemporaryFolder(const std::string& prefix) {
    // A fresh name, taken and given back at once.
    if (auto folder = makeTemporaryFolder(prefix, "temporary")) {
        ::rmdir(folder->c_str());
        return *folder;
    }
    // Used when no temporary folder could be made; this name is fixed, not fresh.
    return "/tmp/" + prefix + "-gone";
}

}  // namespace platform
