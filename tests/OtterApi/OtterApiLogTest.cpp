/*
 * Checks the log function that writes each line both to standard output and to a file in the app's
 * documents folder. A manual clock and a fixed time zone make every stamp predictable, so tests
 * compare whole files byte for byte. The file is opened at the first line logged on a device,
 * which is when an overlong log is cut and the banner written; later lines only append. Other
 * tests cover an unopenable file, which is tried again at the next line, and several threads
 * logging at once.
 */
#include "OtterApi/OtterApiLog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Date.h"
#include "platform/device/Device.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

namespace {

// The banner gives the time to the second with a blank after the date; the line stamp joins all
// parts with colons and adds milliseconds.
const std::string kBanner = "\n\n\n\n\n********** BEGIN LOG ON 2015-06-01 12:30:45 **********\n";
const std::string kStamp = "2015-06-01:12:30:45:123";

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps the bytes as written. A file that does not exist reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class OtterApiLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // 2015-06-01 04:30:45.123 UTC, 12:30:45.123 on a device at GMT+8.
        clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1433133045.123));
        platform::Clock::setCurrent(clock);
        // Eight hours are added to the UTC time: 04:30:45 becomes the 12:30:45 in the expected
        // strings.
        app.device()->updateFacts([](platform::DeviceFacts& f) { f.timeZoneSecondsFromGMT = 8 * 3600; });
    }
    void TearDown() override { platform::Clock::setCurrent(nullptr); }

    std::filesystem::path logPath() const {
        return std::filesystem::path(app.sandbox()->documentsDirectory()) / kOtterApiLogFileName;
    }

    testsupport::AppOnDevice app{"com.tovaran.seller", {"OT46C6BF79"}};
    std::shared_ptr<platform::ManualClock> clock;
};

TEST_F(OtterApiLogTest, LinesCarryTheLocalStampAndTheSourceBaseName) {
    const std::string longName(100, 'n');
    const std::string longPath = "/src/" + longName;
    struct Case {
        const char* file;
        std::string expectedSource;
    };
    const std::vector<Case> cases = {
        {"/src/OtterApi/OtterApiMessageAndUrlConverter.mm", "OtterApiMessageAndUrlConverter.mm:42 "},
        {"NoSlash.mm", "NoSlash.mm:42 "},
        {"", ""},
        {nullptr, ""},
        {"/src/folder/", ""},
        {longPath.c_str(), longName.substr(0, 63) + ":42 "},
    };

    // The banner is expected once for all six lines, since only the opening of the file writes it.
    std::string expected = kBanner;
    for (const auto& c : cases) {
        OtterApiLog(c.file, 42, "param error: %s %d", "nil object", 5);
        // With no base name the line number goes too: null, "" and a path ending in a slash leave
        // nothing between the tag and the text. The 100-character name is cut to 63 but keeps its
        // ":42".
        expected += kStamp + "-OTTERAPI- " + c.expectedSource + "param error: nil object 5\n";
    }
    EXPECT_EQ(readFile(logPath()), expected);
}

TEST_F(OtterApiLogTest, StandardOutputHasABlankAfterTheStamp) {
    testing::internal::CaptureStdout();
    OtterApiLog("/x/File.m", 7, "hello");
    // Standard output has " -OTTERAPI-" where the file has "-OTTERAPI-"; the two forms differ by
    // that one blank.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kStamp + " -OTTERAPI- File.m:7 hello\n");
}

TEST_F(OtterApiLogTest, TheStampFollowsTheDevicesTimeZoneAndTheClock) {
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.timeZoneSecondsFromGMT = -5 * 3600; });
    // 45.123 and 0.877 make 46.000, so the milliseconds must print as three zeros. Five hours back
    // from 04:30:46 crosses midnight, which moves the date to 31 May.
    clock->advance(0.877);  // 04:30:46.000 UTC
    OtterApiLog(nullptr, 0, "a");
    const std::string log = readFile(logPath());
    EXPECT_NE(log.find("BEGIN LOG ON 2015-05-31 23:30:46 *"), std::string::npos) << log;
    EXPECT_NE(log.find("2015-05-31:23:30:46:000-OTTERAPI- a\n"), std::string::npos) << log;
}

TEST_F(OtterApiLogTest, SourceBasenameIsCutTo63Bytes) {
    struct Case {
        std::string path;
        size_t length;
    } cases[] = {{"/a/b/c.m", 3}, {"c.m", 3}, {"", 0}, {"/a/", 0}, {"/" + std::string(63, 'x'), 63},
                 {"/" + std::string(64, 'x'), 63}, {std::string(100, 'y'), 63}};
    // The result is a length, not a pointer. A name of 63 bytes passes whole; one of 64 already
    // loses its last byte.
    for (const auto& c : cases) EXPECT_EQ(OtterApiLogSourceBasename(c.path.c_str()), c.length) << c.path;
    EXPECT_EQ(OtterApiLogSourceBasename(nullptr), 0u);
}

// The size check at opening: at the limit the file is kept whole, one byte
// above it only its last 512 KiB are kept, then the banner follows.
TEST_F(OtterApiLogTest, AnOverlongLogIsCutToItsTailWhenOpened) {
    struct Case {
        size_t size;
        size_t kept;
    } cases[] = {{1048576, 1048576}, {1048577, 524288}, {3000000, 524288}, {10, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // Each size needs a device of its own: a fresh sandbox makes the log open anew, and the
        // size check runs only then.
        testsupport::AppOnDevice device{"com.tovaran.seller", {"OT46C6BF79"}};
        const auto path = std::filesystem::path(device.sandbox()->documentsDirectory()) / kOtterApiLogFileName;
        std::string old(c.size, '\0');
        // The letters repeat every 23 bytes, so a tail cut at the wrong place shows up unless it
        // is off by a multiple of 23.
        for (size_t i = 0; i < old.size(); ++i) old[i] = static_cast<char>('a' + i % 23);
        // The stream is a temporary that closes at the end of this statement, so the old content
        // is in the file before the first line is logged.
        std::ofstream(path, std::ios::binary) << old;

        OtterApiLog(nullptr, 0, "after");
        const std::string log = readFile(path);
        const std::string tail = kBanner + kStamp + "-OTTERAPI- after\n";
        ASSERT_EQ(log.size(), c.kept + tail.size());
        // For 1048577 bytes the kept part starts at 1048577 - 524288 = 524289 in the old content;
        // where nothing is cut it starts at 0.
        EXPECT_EQ(log.compare(0, c.kept, old, c.size - c.kept, c.kept), 0);
        EXPECT_EQ(log.substr(c.kept), tail);
        EXPECT_FALSE(std::filesystem::exists(path.parent_path() / kOtterApiLogTempFileName));
    }
}

TEST_F(OtterApiLogTest, AnUnwritableLogLeavesStandardOutputAndIsTriedAgain) {
    // A folder in the log's place cannot be opened as a file.
    std::filesystem::create_directory(logPath());
    testing::internal::CaptureStdout();
    OtterApiLog(nullptr, 0, "first");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kStamp + " -OTTERAPI- first\n");

    std::filesystem::remove(logPath());
    OtterApiLog(nullptr, 0, "second");
    // The banner comes with the second line because that is the first successful opening. The
    // first line is not written later.
    EXPECT_EQ(readFile(logPath()), kBanner + kStamp + "-OTTERAPI- second\n");
}

TEST_F(OtterApiLogTest, LinesFromManyThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread logs under a file name holding its own number, so every line tells which
        // thread and which step wrote it.
        threads.emplace_back([t] {
            const std::string file = "/t/Thread" + std::to_string(t) + ".m";
            for (int i = 0; i < kLines; ++i) OtterApiLog(file.c_str(), i, "line %d of %d", i, t);
        });
    }
    for (auto& thread : threads) thread.join();

    std::istringstream log(readFile(logPath()).substr(kBanner.size()));
    std::string line;
    int count = 0;
    while (std::getline(log, line)) {
        ++count;
        const auto source = line.find("-OTTERAPI- Thread");
        // The clock stands still, so every line begins with the same 23-character stamp. A tag
        // found elsewhere means that two lines ran into each other.
        ASSERT_EQ(source, kStamp.size()) << line;
        // "-OTTERAPI- Thread" has 17 characters, so the next one is the thread's number. Reading a
        // single digit holds for up to ten threads.
        const int t = line[source + 17] - '0';
        // The search starts after the stamp, whose own colons would otherwise be found first; stoi
        // stops at the blank after the line number.
        const int i = std::stoi(line.substr(line.find(':', source) + 1));
        EXPECT_EQ(line.substr(source + 11), "Thread" + std::to_string(t) + ".m:" + std::to_string(i) + " line " +
                                                std::to_string(i) + " of " + std::to_string(t));
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
