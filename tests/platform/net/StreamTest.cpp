// Output streams: memory and files.
#include "platform/net/Stream.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "tests/support/TestSupport.h"

using namespace platform;

namespace {

TEST(StreamTest, AStreamToMemoryHandsItsBytesOverOnce) {
    auto stream = OutputStream::createToMemory();
    EXPECT_EQ(stream->write(reinterpret_cast<const uint8_t*>("x"), 1), 0) << "not open yet";
    stream->open();
    stream->reserveCapacity(uint64_t(1) << 40);  // a declared length is only a hint: no such reservation
    const Data bytes{1, 2, 3, 4};
    EXPECT_EQ(stream->write(bytes.data(), bytes.size()), 4);
    EXPECT_EQ(stream->write(bytes.data(), 2), 2);
    EXPECT_EQ(stream->propertyForKey(kStreamDataWrittenToMemoryStreamKey), Value(Data{1, 2, 3, 4, 1, 2}));
    EXPECT_EQ(stream->takeDataWrittenToMemory(), (Data{1, 2, 3, 4, 1, 2}));
    EXPECT_EQ(stream->takeDataWrittenToMemory(), Data{}) << "moved out";

    testsupport::TempDir tmp;
    auto file = OutputStream::createToFileAtPath((tmp.path() / "f").string(), false);
    file->open();
    file->reserveCapacity(100);
    EXPECT_EQ(file->write(bytes.data(), bytes.size()), 4);
    EXPECT_EQ(file->takeDataWrittenToMemory(), std::nullopt);
    EXPECT_EQ(file->propertyForKey(kStreamFileCurrentOffsetKey), Value(int64_t(4)));
}

// A declared length is only a hint: a stream to memory makes room for at most
// a little up front, and grows with the bytes written.
TEST(StreamTest, AStreamToMemoryReservesLittleForADeclaredLength) {
    for (uint64_t declared : {uint64_t(1) << 40, uint64_t(200) << 20, uint64_t(3) << 20}) {
        SCOPED_TRACE(declared);
        auto stream = OutputStream::createToMemory();
        stream->open();
        stream->reserveCapacity(declared);
        const Data few{1, 2, 3};
        EXPECT_EQ(stream->write(few.data(), few.size()), 3);
        auto taken = stream->takeDataWrittenToMemory();
        ASSERT_TRUE(taken);
        EXPECT_EQ(*taken, few);
        EXPECT_LE(taken->capacity(), size_t(1) << 20);
    }
    // Beyond the room made, the bytes still all arrive.
    auto stream = OutputStream::createToMemory();
    stream->open();
    stream->reserveCapacity(uint64_t(3) << 20);
    const Data chunk(64 * 1024, 0x5a);
    for (int i = 0; i < 48; ++i) ASSERT_EQ(stream->write(chunk.data(), chunk.size()), int64_t(chunk.size()));
    EXPECT_EQ(stream->takeDataWrittenToMemory()->size(), size_t(3) << 20);
}

// Closing a stream to a file writes out what it buffers: when the disk cannot
// take it (the full device takes nothing), the stream ends in the error state
// with the system's error, not closed.
TEST(StreamTest, ClosingAFileStreamReportsBytesTheFileCouldNotTake) {
    testsupport::TempDir tmp;
    struct Case {
        std::string path;
        StreamStatus afterClose;
        std::optional<int64_t> errorCode;
    };
    const Case cases[] = {
        {(tmp.path() / "f").string(), StreamStatus::Closed, std::nullopt},
        {"/dev/full", StreamStatus::Error, ENOSPC},
    };
    const Data bytes{1, 2, 3, 4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto file = OutputStream::createToFileAtPath(c.path, false);
        file->open();
        ASSERT_EQ(file->streamStatus(), StreamStatus::Open);
        // The bytes go into the file's buffer: the write itself succeeds.
        EXPECT_EQ(file->write(bytes.data(), bytes.size()), 4);
        file->close();
        EXPECT_EQ(file->streamStatus(), c.afterClose);
        EXPECT_EQ(file->streamError().has_value(), c.errorCode.has_value());
        if (c.errorCode) {
            EXPECT_TRUE(file->streamError()->is(kPOSIXErrorDomain, *c.errorCode)) << file->streamError()->description();
            EXPECT_EQ(file->streamError()->userInfo[kFilePathErrorKey], Value(c.path));
        }
        // Closing again changes nothing; writing gives the failure or nothing.
        file->close();
        EXPECT_EQ(file->streamStatus(), c.afterClose);
        EXPECT_EQ(file->write(bytes.data(), bytes.size()), c.errorCode ? -1 : 0);
    }
}

}  // namespace
