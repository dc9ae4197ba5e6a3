/*
 * Tests the static file, clock and cipher helpers of TallyUtility against a real directory tree.
 * The fixture installs the process-wide sandbox as the current one before a test body runs, so the
 * paths that TallyUtility works out land inside it and can be checked on disk. The file tests
 * write envelope files there, then look at listing, ordering, saving and removal. The cipher tests
 * work on byte buffers in memory, first against the SDK's own inverse and then against the openssl
 * program as an independent judge of the format.
 */
#include "analytics/internal/TallyUtility.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Text.h"
#include "platform/files/Bundle.h"
#include "platform/files/FileManager.h"
#include "platform/files/Sandbox.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestSupport.h"
#include "tests/analytics/TallyTestSandbox.h"

using namespace analytics;

using platform::Data;

namespace {

// The analytics directory is worked out once per process, so every test of
// this file shares one sandbox, made on first use and kept to the end of the
// process; each test starts with an empty analytics directory.
class TallyUtilityTest : public ::testing::Test {
protected:
    // Only the .tally folder is emptied; whatever a test leaves elsewhere in the caches directory
    // is still there for the next one. The folder is made again here because TallyUtility makes it
    // just once per process, so later tests would otherwise have nowhere to write.
    void SetUp() override {
        sandbox = tallytest::processSandbox();
        ASSERT_TRUE(sandbox);
        platform::Sandbox::setCurrent(sandbox);
        std::filesystem::remove_all(sandbox->cachesDirectory() + "/.tally");
        std::filesystem::create_directories(sandbox->cachesDirectory() + "/.tally");
    }
    // Runs after a failed ASSERT too, so a manual clock set by one test cannot leak into the next.
    void TearDown() override {
        platform::Clock::setCurrent(nullptr);
        platform::Sandbox::setCurrent(nullptr);
    }

    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line runs.
    static void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
    // A missing file reads as a marker text rather than as an empty string, so a comparison with
    // "" passes only for a file that exists and is empty.
    static std::string read(const std::string& path) {
        auto bytes = platform::readFile(path);
        return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<missing>");
    }

    std::shared_ptr<platform::Sandbox> sandbox;
};

TEST_F(TallyUtilityTest, Paths) {
    const std::string caches = sandbox->cachesDirectory();
    // The two cache files and the envelope log sit directly in the caches directory, while
    // timestamped envelope files go into .tally. The name generator returns a full path, not a
    // bare file name.
    const struct {
        const char* name;
        std::string path, expected;
    } cases[] = {
        {"caches", TallyUtility::cacheDirectory(), caches},
        {"analytics directory", TallyUtility::tallyDirectory(), caches + "/.tally"},
        {"cache file", TallyUtility::cacheFilePath(), caches + "/.com.tovaran.seller_tallyCache.plist"},
        {"background cache file", TallyUtility::bgCacheFilePath(), caches + "/.com.tovaran.seller_tallybgCache.plist"},
        {"envelope log", TallyUtility::envelopeFilePath(), caches + "/.com.tovaran.seller_tally_envelope.log"},
        {"envelope file", TallyUtility::generateEnvelopeFileNameWithTS("1700000000123"),
         caches + "/.tally/1700000000123_envelope.log"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.path, c.expected) << c.name;
}

// The analytics directory is made on first use when it is missing. Only the
// process's first use makes it: each case of this suite runs in a process of
// its own, so this is that use.
class TallyUtilityFirstUseTest : public TallyUtilityTest {};
TOVARAN_EACH_CASE_APART(TallyUtilityFirstUseTest);

TEST_F(TallyUtilityFirstUseTest, AnalyticsDirectoryIsMadeOnFirstUse) {
    // SetUp has just made this directory, so it has to go again before the call under test has
    // anything to make.
    std::filesystem::remove_all(sandbox->cachesDirectory() + "/.tally");
    const std::string dir = TallyUtility::tallyDirectory();
    EXPECT_EQ(dir, sandbox->cachesDirectory() + "/.tally");
    EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST_F(TallyUtilityTest, EnvelopeFilesAreTheVisibleEnvelopeNames) {
    // The names probe the filter from both sides: a leading dot hides a file, and the name must
    // end in exactly "_envelope.log", so ".log.bak" and ".logx" drop out. A timestamp is not
    // required, since the bare "_envelope.log" is listed.
    const std::string dir = TallyUtility::tallyDirectory();
    for (const char* name :
         {"1700000000200_envelope.log", "1700000000100_envelope.log", ".1700000000300_envelope.log",
          "1700000000400_envelope.log.bak", "1700000000500_envelope.logx", "notes.txt", "_envelope.log"})
        write(dir + "/" + name, "x");
    std::filesystem::create_directory(dir + "/sub");

    // In listing order, which is by name.
    EXPECT_EQ(TallyUtility::envelopeFiles(),
              (std::vector<std::string>{dir + "/1700000000100_envelope.log", dir + "/1700000000200_envelope.log",
                                        dir + "/_envelope.log"}));
    // The plain listing skips the dot file too but keeps other files and directories. The order is
    // by byte value: digits come before '_', and '_' before lowercase letters, which puts
    // "_envelope.log" ahead of "notes.txt".
    EXPECT_EQ(TallyUtility::itemsInAbsDir(dir),
              (std::vector<std::string>{dir + "/1700000000100_envelope.log", dir + "/1700000000200_envelope.log",
                                        dir + "/1700000000400_envelope.log.bak", dir + "/1700000000500_envelope.logx",
                                        dir + "/_envelope.log", dir + "/notes.txt", dir + "/sub"}));
    // A missing directory and a path that is a regular file both give an empty list, not an error.
    EXPECT_TRUE(TallyUtility::itemsInAbsDir(dir + "/missing").empty());
    EXPECT_TRUE(TallyUtility::itemsInAbsDir(dir + "/notes.txt").empty());
}

TEST_F(TallyUtilityTest, SortsOldestFirst) {
    const std::string dir = TallyUtility::tallyDirectory();
    // One reading of the time serves all the files, so their dates differ by exactly the ages in
    // the table, in seconds.
    const auto now = platform::Date::now();
    // Made in one order, aged in another (moving the modification date back
    // moves the creation date too).
    const struct {
        const char* name;
        double age;
    } files[] = {{"a_envelope.log", 60}, {"b_envelope.log", 3600}, {"c_envelope.log", 5}, {"d_envelope.log", 600}};
    std::vector<std::string> paths;
    for (const auto& f : files) {
        paths.push_back(dir + "/" + f.name);
        write(paths.back(), f.name);
        // The date is set after the write, because writing would move it back to the present.
        ASSERT_TRUE(
            platform::FileManager::defaultManager().setModificationDate(paths.back(), now.addingTimeInterval(-f.age)));
    }
    // Sorts the vector in place. The ages 3600, 600, 60 and 5 give b, d, a, c, which matches
    // neither the name order nor the order of creation.
    TallyUtility::sortFileWithCreatedTime(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{dir + "/b_envelope.log", dir + "/d_envelope.log",
                                               dir + "/a_envelope.log", dir + "/c_envelope.log"}));

    // A file that is gone counts as made now: last.
    std::vector<std::string> withMissing = {dir + "/gone_envelope.log", dir + "/a_envelope.log"};
    // The missing file starts in front, so a sort that left the vector alone would fail here.
    TallyUtility::sortFileWithCreatedTime(withMissing);
    EXPECT_EQ(withMissing, (std::vector<std::string>{dir + "/a_envelope.log", dir + "/gone_envelope.log"}));
}

TEST_F(TallyUtilityTest, SaveDataNeverReplaces) {
    const std::string path = TallyUtility::generateEnvelopeFileNameWithTS("1700000000123");
    // No data and empty data differ: nullopt is refused and makes no file, while an empty Data,
    // further down, is saved as a file of zero bytes.
    EXPECT_FALSE(TallyUtility::saveData(std::nullopt, path));
    EXPECT_FALSE(TallyUtility::isExistAtPath(path));

    EXPECT_TRUE(TallyUtility::saveData(Data{'o', 'l', 'd'}, path));
    EXPECT_EQ(read(path), "old");
    EXPECT_FALSE(TallyUtility::saveData(Data{'n', 'e', 'w'}, path));
    EXPECT_EQ(read(path), "old");

    EXPECT_TRUE(TallyUtility::saveData(Data{}, path + ".empty"));
    EXPECT_EQ(read(path + ".empty"), "");

    // saveData does not make missing parent directories; it reports failure.
    EXPECT_FALSE(TallyUtility::saveData(Data{'x'}, TallyUtility::tallyDirectory() + "/missing/1_envelope.log"));
    // Nothing but the two files is left behind.
    EXPECT_EQ(platform::FileManager::defaultManager().contentsOfDirectoryAtPath(TallyUtility::tallyDirectory())->size(),
              2u);
}

// A write that fails part-way (here the file-size limit stops it) leaves no
// file: an envelope file cut short would be uploaded as if it were whole.
TEST_F(TallyUtilityTest, FailedWriteLeavesNoFile) {
    const std::string path = TallyUtility::generateEnvelopeFileNameWithTS("1700000000123");
    // 64 KiB is sixteen times the 4096-byte limit set below, so the write is sure to run into it.
    const Data body(64 * 1024, 0x5a);

    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {
    }, previous{};
    // By default SIGXFSZ ends the process. With the signal ignored, a write past the limit fails
    // with an error that saveData can handle.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    struct rlimit small = saved;
    // Only the soft limit drops. The hard limit keeps its value, so an unprivileged process may
    // raise the soft one again afterwards.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    // The result is kept and checked later, since the limit holds for the whole process and would
    // also hit a test report written to a file. No ASSERT belongs between here and the restore: it
    // would return with the limit still in place.
    const bool written = TallyUtility::saveData(body, path);
    // The limit goes back before the signal action, so there is no moment when a large write could
    // end the process.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);

    EXPECT_FALSE(written);
    EXPECT_FALSE(TallyUtility::isExistAtPath(path));
    EXPECT_TRUE(TallyUtility::envelopeFiles().empty());
    // No half-written file is left under another name either.
    EXPECT_TRUE(
        platform::FileManager::defaultManager().contentsOfDirectoryAtPath(TallyUtility::tallyDirectory())->empty());

    // With room again, the same write succeeds whole.
    EXPECT_TRUE(TallyUtility::saveData(body, path));
    EXPECT_EQ(platform::readFile(path), body);
}

TEST_F(TallyUtilityTest, DirectoriesAndRemoval) {
    const std::string dir = TallyUtility::tallyDirectory();
    // Missing parents are made along the way: neither a nor a/b exists before this call.
    EXPECT_TRUE(TallyUtility::makeAbsDir(dir + "/a/b/c"));
    EXPECT_TRUE(TallyUtility::isExistAtPath(dir + "/a/b/c"));
    EXPECT_TRUE(TallyUtility::makeAbsDir(dir + "/a/b/c"));  // already there
    write(dir + "/file", "x");
    // Success means that a directory is there; a regular file of that name gives false.
    EXPECT_FALSE(TallyUtility::makeAbsDir(dir + "/file"));

    TallyUtility::removeFile(dir + "/file");
    EXPECT_FALSE(TallyUtility::isExistAtPath(dir + "/file"));
    TallyUtility::removeFile(dir + "/file");  // missing: nothing happens
    EXPECT_FALSE(TallyUtility::isExistAtPath(dir + "/never"));
}

TEST_F(TallyUtilityTest, DurationSinceAMoment) {
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1700000100.0));
    platform::Clock::setCurrent(clock);
    // The result is the clock's now minus the given moment, in seconds: 1700000100.0 -
    // 1700000000.5 = 99.5. It is signed, so the moment 100 seconds ahead of the start gives -90
    // once the clock has advanced by 10.
    EXPECT_DOUBLE_EQ(TallyUtility::durationNowWith1970TimeInterval(1700000000.5), 99.5);
    clock->advance(10);
    EXPECT_DOUBLE_EQ(TallyUtility::durationNowWith1970TimeInterval(1700000000.5), 109.5);
    EXPECT_DOUBLE_EQ(TallyUtility::durationNowWith1970TimeInterval(1700000200.0), -90.0);
}

// --- Cipher ------------------------------------------------------------------

const Data kKey = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff};
// The cipher calls take no initialisation vector, so openssl is given this one; it has to equal
// the vector the SDK uses, or the comparison with openssl fails.
constexpr const char* kIVHex = "5e2b7d90c4a13f68b1d07e5a92c6f834";

// A repeatable pattern of 3, 10, 17 and so on, wrapping at 256. It repeats only after 256 bytes,
// so the 16-byte blocks within such a run all differ.
Data bytes(size_t count) {
    Data out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(i * 7 + 3);
    return out;
}

TEST_F(TallyUtilityTest, CipherRoundTrips) {
    // Padding adds 1 to 16 bytes, so the sealed size is (plain / 16 + 1) * 16: 15 bytes become 16,
    // but 16 become 32 because a full block of padding is added, and 1000 become 1008.
    const struct {
        size_t plain, cipher;
    } cases[] = {{0, 16}, {1, 16}, {15, 16}, {16, 32}, {17, 32}, {31, 32}, {32, 48}, {1000, 1008}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.plain);
        const Data plain = bytes(c.plain);
        const auto sealed = TallyUtility::AES128EncryptData(plain, kKey);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), c.cipher);
        // For the empty plain text the expected result is an optional holding empty Data, which is
        // not equal to nullopt.
        EXPECT_EQ(TallyUtility::AES128DecryptData(sealed, kKey), plain);
    }
}

// Every cipher error gives nothing, never the bytes made so far.
TEST_F(TallyUtilityTest, CipherErrorsGiveNothing) {
    // 40 bytes seal to 48, so the last block holds 8 bytes of text and 8 of padding.
    const Data plain = bytes(40);
    const auto sealed = TallyUtility::AES128EncryptData(plain, kKey);
    ASSERT_TRUE(sealed);
    Data otherKey = kKey;
    // A wrong key is noticed only through the padding it produces, and scrambled bytes can form
    // valid padding by chance. The inputs are fixed, so the outcome is repeatable, but changing
    // the key or the plain text may change it.
    otherKey[0] ^= 0x01;
    Data damaged = *sealed;
    // Changing a byte of the last cipher block scrambles that whole block when it is deciphered,
    // padding included.
    damaged.back() ^= 0x01;
    // 47 bytes, which is not a multiple of the 16-byte block.
    Data cut(sealed->begin(), sealed->end() - 1);
    Data longKey = kKey;
    longKey.push_back(0x00);
    const Data shortKey(kKey.begin(), kKey.end() - 1);

    const struct {
        const char* name;
        std::optional<Data> result;
    } cases[] = {
        {"encipher nothing", TallyUtility::AES128EncryptData(std::nullopt, kKey)},
        {"decipher nothing", TallyUtility::AES128DecryptData(std::nullopt, kKey)},
        {"encipher, 15-byte key", TallyUtility::AES128EncryptData(plain, shortKey)},
        {"encipher, 17-byte key", TallyUtility::AES128EncryptData(plain, longKey)},
        {"encipher, no key", TallyUtility::AES128EncryptData(plain, Data{})},
        {"decipher, 15-byte key", TallyUtility::AES128DecryptData(sealed, shortKey)},
        {"decipher, 17-byte key", TallyUtility::AES128DecryptData(sealed, longKey)},
        {"decipher, not whole blocks", TallyUtility::AES128DecryptData(cut, kKey)},
        {"decipher, damaged padding", TallyUtility::AES128DecryptData(damaged, kKey)},
        {"decipher, wrong key", TallyUtility::AES128DecryptData(sealed, otherKey)},
    };
    // On failure the message gives the number of bytes that came back.
    for (const auto& c : cases) EXPECT_FALSE(c.result) << c.name << ": " << (c.result ? c.result->size() : 0);
}

// openssl's enc, given the cipher, the key and the fixed initialisation
// vector, reads what the SDK enciphers, and the SDK reads what it enciphers.
TEST_F(TallyUtilityTest, OpensslAgreesWithTheCipher) {
    if (access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl";
    const std::string keyHex = platform::hexEncode(kKey);
    const std::string dir = sandbox->temporaryDirectory();
    // The lengths cover padding alone, a part block, one whole block, several blocks, and 4099
    // bytes, which is 3 past a multiple of 16.
    for (size_t length : {size_t(0), size_t(5), size_t(16), size_t(100), size_t(4099)}) {
        SCOPED_TRACE(length);
        const Data plain = bytes(length);
        const auto sealed = TallyUtility::AES128EncryptData(plain, kKey);
        ASSERT_TRUE(sealed);
        const std::string sealedPath = dir + "sealed.bin";
        ASSERT_TRUE(platform::writeFileAtomically(sealedPath, *sealed));
        // No output file is named, so openssl writes the plain text to its standard output. It
        // checks and strips the padding itself, and exits with an error when the padding is wrong.
        const auto opened = testsupport::runProcess(
            {"/usr/bin/openssl", "enc", "-d", "-aes-128-cbc", "-K", keyHex, "-iv", kIVHex, "-in", sealedPath});
        ASSERT_EQ(opened.exitCode, 0) << opened.err;
        EXPECT_EQ(Data(opened.out.begin(), opened.out.end()), plain);

        const std::string plainPath = dir + "plain.bin";
        ASSERT_TRUE(platform::writeFileAtomically(plainPath, plain));
        const auto theirs = testsupport::runProcess(
            {"/usr/bin/openssl", "enc", "-e", "-aes-128-cbc", "-K", keyHex, "-iv", kIVHex, "-in", plainPath});
        ASSERT_EQ(theirs.exitCode, 0) << theirs.err;
        const Data theirBytes(theirs.out.begin(), theirs.out.end());
        // The same key, vector and padding give the same bytes, so the cipher texts can be
        // compared directly, which a round trip alone would not show.
        EXPECT_EQ(theirBytes, *sealed);
        EXPECT_EQ(TallyUtility::AES128DecryptData(theirBytes, kKey), plain);
    }
}

}  // namespace
