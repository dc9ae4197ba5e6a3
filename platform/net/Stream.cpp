/*
 * Implements input streams over memory or a file and output streams into memory or a file, behind
 * factories that return the abstract types. A stream starts in NotOpen, moves data just while
 * Open, and ends in AtEnd, Closed or Error; opening it again does not restart it. The two file
 * streams share a template base that owns the FILE pointer and records the first failure, which a
 * later close() does not erase. The base classes' defaults at the end answer for streams that lack
 * an optional feature.
 */
#include "platform/net/Stream.h"

#include <algorithm>
#include <utility>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "platform/core/URL.h"
#include "platform/net/internal/BodyBuffer.h"

namespace platform {

namespace {

// The code is an errno value; the path is added to the details when there is one.
Error posixError(int code, const std::string& path) {
    Error e(kPOSIXErrorDomain, code);
    e.userInfo[kLocalizedDescriptionKey] = Value(std::string(std::strerror(code)));
    if (!path.empty()) e.userInfo[kFilePathErrorKey] = Value(path);
    return e;
}

// Reads from shared, immutable bytes, so copies cost no duplication and each keeps its own offset.
class DataInputStream final : public InputStream {
public:
    explicit DataInputStream(std::shared_ptr<const Data> data) : data_(std::move(data)) {}

    void open() override {
        if (status_ == StreamStatus::NotOpen) status_ = StreamStatus::Open;
    }
    void close() override { status_ = StreamStatus::Closed; }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return std::nullopt; }

    int64_t read(uint8_t* buffer, uint64_t maxLength) override {
        if (status_ != StreamStatus::Open) return 0;
        // offset_ stays at or below the size, so the subtraction cannot wrap. With 10 bytes,
        // offset 8 and maxLength 4, n is 2, the offset becomes 10 and the status AtEnd.
        uint64_t n = std::min<uint64_t>(maxLength, data_->size() - offset_);
        // Empty data may have a null pointer, which memcpy must not be given even for zero bytes.
        if (n) std::memcpy(buffer, data_->data() + offset_, n);
        offset_ += n;
        // The end is noted along with the last bytes, so hasBytesAvailable() turns false without a
        // further read that returns 0.
        if (offset_ == data_->size()) status_ = StreamStatus::AtEnd;
        return int64_t(n);
    }
    bool hasBytesAvailable() const override {
        return status_ == StreamStatus::NotOpen || (status_ == StreamStatus::Open && offset_ < data_->size());
    }
    std::shared_ptr<InputStream> copy() const override { return std::make_shared<DataInputStream>(data_); }
    // The full size, whatever has been read already.
    std::optional<uint64_t> knownLength() const override { return data_->size(); }

private:
    std::shared_ptr<const Data> data_;
    size_t offset_ = 0;
    StreamStatus status_ = StreamStatus::NotOpen;
};

// What the file streams share: the file, its status and error, and the
// current-offset property.
template <class Base>
class FileStream : public Base {
public:
    // For a stream dropped without close(): the file is released, but a failure to write out the
    // buffer goes unreported here.
    ~FileStream() override {
        if (file_) std::fclose(file_);
    }
    // Closing writes out what the file's buffer holds: when that fails (a
    // full disk), the stream ends in the error state, so that whoever wrote
    // to it learns that the file is cut short.
    void close() override {
        // file_ is emptied before fclose, so that fail() below does not close the same file twice.
        // errno is cleared first to tell whether fclose set it; if not, EIO stands in.
        if (std::FILE* file = std::exchange(file_, nullptr)) {
            errno = 0;
            if (std::fclose(file) != 0 && status_ != StreamStatus::Error) {
                fail(errno ? errno : EIO);
                return;
            }
        }
        // An earlier failure outlives closing, so a writer can check the status once, after
        // close().
        if (status_ != StreamStatus::Error) status_ = StreamStatus::Closed;
    }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return error_; }
    Value propertyForKey(const std::string& key) const override {
        // Available while the file is open; otherwise the value is null.
        if (key == kStreamFileCurrentOffsetKey && file_) return Value(int64_t(std::ftell(file_)));
        return {};
    }

protected:
    explicit FileStream(std::string path) : path_(std::move(path)) {}

    // Opens the file once, in the given mode; false (with the error set) when it can't.
    bool openFile(const char* mode) {
        // A second call, even after closing, changes nothing and sets no error.
        if (status_ != StreamStatus::NotOpen) return false;
        file_ = std::fopen(path_.c_str(), mode);
        if (!file_) {
            fail(errno);
            return false;
        }
        status_ = StreamStatus::Open;
        return true;
    }
    // The code arrives by value, so the fclose here cannot overwrite the errno that is being
    // reported. Afterwards file_ is null, and later reads or writes return -1 on the status alone.
    void fail(int code) {
        if (file_) std::fclose(file_);
        file_ = nullptr;
        error_ = posixError(code, path_);
        status_ = StreamStatus::Error;
    }

    std::string path_;
    std::FILE* file_ = nullptr;
    StreamStatus status_ = StreamStatus::NotOpen;
    std::optional<Error> error_;
};

class FileInputStream final : public FileStream<InputStream> {
public:
    explicit FileInputStream(std::string path) : FileStream(std::move(path)) {}

    void open() override {
        if (!openFile("rb")) return;
        struct stat st {};
        // fopen can succeed on a directory in read mode, and the failure would then show up at the
        // first read. Checking here puts the stream in the error state on opening.
        if (fstat(fileno(file_), &st) == 0 && S_ISDIR(st.st_mode)) fail(EISDIR);
    }

    int64_t read(uint8_t* buffer, uint64_t maxLength) override {
        if (status_ == StreamStatus::Error) return -1;
        if (status_ != StreamStatus::Open) return 0;
        size_t n = std::fread(buffer, 1, size_t(maxLength), file_);
        // An error after some bytes does not discard them: they are returned first, and the
        // failure is reported by a read that gets none.
        if (n == 0 && std::ferror(file_)) {
            fail(errno ? errno : EIO);
            return -1;
        }
        // The end shows when fread comes up short. Read in chunks of 4, a file of 10 bytes gives
        // 4, 4 and 2, ending with the 2; one of 8 bytes gives 4, 4 and 0, so hasBytesAvailable()
        // is still true after the second read.
        if (n < maxLength && std::feof(file_)) status_ = StreamStatus::AtEnd;
        return int64_t(n);
    }
    bool hasBytesAvailable() const override {
        return status_ == StreamStatus::NotOpen || status_ == StreamStatus::Open;
    }
    // The copy opens the path itself, so it reads what the file holds at that time.
    std::shared_ptr<InputStream> copy() const override { return std::make_shared<FileInputStream>(path_); }
    std::optional<uint64_t> knownLength() const override {
        struct stat st {};
        // Asks by path, so it works before opening. For pipes, devices and directories the size
        // does not tell how many bytes a read gives, hence nullopt.
        if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return uint64_t(st.st_size);
    }
};

class MemoryOutputStream final : public OutputStream {
public:
    void open() override {
        if (status_ == StreamStatus::NotOpen) status_ = StreamStatus::Open;
    }
    // The collected bytes stay, so they can be taken after closing.
    void close() override { status_ = StreamStatus::Closed; }
    StreamStatus streamStatus() const override { return status_; }
    std::optional<Error> streamError() const override { return std::nullopt; }
    Value propertyForKey(const std::string& key) const override {
        if (key == kStreamDataWrittenToMemoryStreamKey) return Value(data_);
        return {};
    }
    int64_t write(const uint8_t* buffer, uint64_t length) override {
        if (status_ != StreamStatus::Open) return 0;
        detail::appendToDeclaredBody(data_, buffer, size_t(length), declared_);
        return int64_t(length);
    }
    bool hasSpaceAvailable() const override { return status_ == StreamStatus::Open; }
    std::optional<Data> takeDataWrittenToMemory() override {
        Data out;
        // The swap hands over the buffer without copying and leaves data_ empty. The status is
        // unchanged, and the old length hint is cleared so that it does not steer the growth of a
        // next body.
        out.swap(data_);
        declared_ = 0;
        return out;
    }
    void reserveCapacity(uint64_t bytes) override {
        // The full length is remembered even where the reservation is capped: for 5242880 declared
        // bytes, 1048576 are reserved now and declared_ keeps 5242880 for the writes to consult.
        declared_ = bytes;
        data_.reserve(size_t(std::min(bytes, kMemoryStreamReserveLimit)));
    }

private:
    Data data_;
    uint64_t declared_ = 0;  // the length reserved for, a hint for growing
    StreamStatus status_ = StreamStatus::NotOpen;
};

class FileOutputStream final : public FileStream<OutputStream> {
public:
    FileOutputStream(std::string path, bool append) : FileStream(std::move(path)), append_(append) {}
    // "ab" keeps the contents and writes at the end; "wb" empties an existing file as soon as it
    // is opened.
    void open() override { openFile(append_ ? "ab" : "wb"); }
    int64_t write(const uint8_t* buffer, uint64_t length) override {
        if (status_ == StreamStatus::Error) return -1;
        if (status_ != StreamStatus::Open) return 0;
        // The count covers bytes accepted into the file's buffer; a full disk may show up as late
        // as close().
        size_t n = std::fwrite(buffer, 1, size_t(length), file_);
        // A short write counts as a failure of the whole call. The file is closed, though part of
        // the bytes may already be in it.
        if (n < length) {
            fail(errno ? errno : EIO);
            return -1;
        }
        return int64_t(n);
    }
    bool hasSpaceAvailable() const override { return status_ == StreamStatus::Open; }

private:
    bool append_;
};

}  // namespace

Value Stream::propertyForKey(const std::string&) const { return {}; }
bool Stream::setProperty(const Value&, const std::string&) { return false; }
void Stream::scheduleInRunLoop(const std::shared_ptr<RunLoop>&, const std::string&) {}
void Stream::removeFromRunLoop(const std::shared_ptr<RunLoop>&, const std::string&) {}

std::shared_ptr<InputStream> InputStream::createWithData(Data data) {
    return std::make_shared<DataInputStream>(std::make_shared<const Data>(std::move(data)));
}

std::shared_ptr<InputStream> InputStream::createWithFileAtPath(const std::string& path) {
    return std::make_shared<FileInputStream>(path);
}

std::shared_ptr<InputStream> InputStream::createWithURL(const std::shared_ptr<const URL>& url) {
    // Checks the URL alone; a missing file shows up when the stream is opened.
    if (!url || !url->isFileURL()) return nullptr;
    auto path = url->path();
    if (!path) return nullptr;
    return createWithFileAtPath(*path);
}

bool InputStream::getBuffer(uint8_t**, uint64_t*) { return false; }
// A subclass that can produce its bytes again must override this, or its body cannot be sent a
// second time.
std::shared_ptr<InputStream> InputStream::copy() const { return nullptr; }
std::optional<uint64_t> InputStream::knownLength() const { return std::nullopt; }

std::optional<Data> OutputStream::takeDataWrittenToMemory() { return std::nullopt; }

void OutputStream::reserveCapacity(uint64_t) {}

std::shared_ptr<OutputStream> OutputStream::createToMemory() { return std::make_shared<MemoryOutputStream>(); }

std::shared_ptr<OutputStream> OutputStream::createToFileAtPath(const std::string& path, bool append) {
    return std::make_shared<FileOutputStream>(path, append);
}

}  // namespace platform
