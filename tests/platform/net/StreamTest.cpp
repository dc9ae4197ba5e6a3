// Output streams: memory and files.
#include "platform/net/Stream.h"

#include <gtest/gtest.h>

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

}  // namespace
