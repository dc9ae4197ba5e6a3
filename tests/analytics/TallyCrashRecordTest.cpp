// Crash texts handed to the SDK while the process lives (`error`, and the
// "TallyCrashCatch" handler saveCrashInfo), the crash note's reading, and the
// image record shared between the loader's thread and the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>

#include "analytics/internal/TLANUtil.h"
#include "analytics/internal/TLCrashNote.h"
#include "analytics/internal/TallyUncaughtExceptionHandler.h"
#include "platform/core/process/Signals.h"
#include "tests/analytics/TallyRecordingFixture.h"

namespace analytics::testing {
namespace {

const platform::Value::Dictionary kImageRecord = {
    {"image_name", platform::Value(std::string("Seller"))},
    {"image_base_address", platform::Value(std::string("0x0000555555554000"))},
    {"slide_address", platform::Value(std::string("0x0000000000000000"))},
    {"binary_uuid", platform::Value(std::string("0123ABCD-4567-89EF-0123-456789ABCDEF"))},
    {"cpu_arch", platform::Value(std::string("x86_64"))},
};

constexpr const char* kLabelledLines =
    "\n\ndSYM UUID: 0123ABCD-4567-89EF-0123-456789ABCDEF\nCPU Type: x86_64\nSlide Address: 0x0000000000000000\n"
    "Binary Image: Seller\nBase Address: 0x0000555555554000\n";

class TallyCrashRecordTest : public TallyRecordingTest {
protected:
    void SetUp() override {
        TallyRecordingTest::SetUp();
        TallyApp::sharedInstance()->logEnabled = true;
        TallyInternal::setErrorSupportInfo({});
        // The cache file's errors are read back for this version.
        TallyConfig::setConfigure(platform::Value(TLANUtil::appVersionString()), kTallyAppVersionKey);
    }
    void TearDown() override {
        TallyInternal::setErrorSupportInfo({});
        TallyRecordingTest::TearDown();
    }

    // The records the crashed session's end saved, read back from the cache.
    void readBack() {
        auto internal = TallyInternal::sharedInstance();
        internal->loadCache();
    }
};

// `error`: nothing without a text; with crash reporting on, no error without
// an image record (logged), else an error of the current session with the
// labelled lines; the session ends as crashed unless the image record was
// missing.
TEST_F(TallyCrashRecordTest, ErrorRecordsTheCrashTextAndEndsTheSession) {
    const struct {
        const char* name;
        std::optional<std::string> text;
        bool reporting;
        bool imageRecord;
        std::optional<std::string> context;  // of the one error recorded
        bool sessionEnded;
        bool loggedNoImage;
    } cases[] = {
        {"no text", std::nullopt, true, true, std::nullopt, false, false},
        {"no image record", std::string("boom\n(null)\n()"), true, false, std::nullopt, false, true},
        {"recorded", std::string("boom\n(null)\n()"), true, true, std::string("boom\n(null)\n()") + kLabelledLines,
         true, false},
        {"reporting off", std::string("boom\n(null)\n()"), false, true, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetState();
        activeSession();
        auto internal = TallyInternal::sharedInstance();
        internal->sessionID = "crashing-session";
        TallyApp::sharedInstance()->crashReportEnabled = c.reporting;
        TallyApp::sharedInstance()->logEnabled = true;
        TallyInternal::setErrorSupportInfo(c.imageRecord ? kImageRecord : platform::Value::Dictionary{});
        lines.clear();

        internal->error(c.text);
        EXPECT_EQ(TallySession::sharedInstance()->appCrashed.load(), c.sessionEnded);
        EXPECT_EQ(countLines("TLLOG: Read binary image info failed!"), c.loggedNoImage ? 1u : 0u);
        readBack();
        if (c.context) {
            ASSERT_EQ(internal->errors.size(), 1u);
            auto error = std::dynamic_pointer_cast<TLANError>(internal->errors.front());
            ASSERT_TRUE(error);
            EXPECT_EQ(error->context, c.context);
            EXPECT_EQ(error->session_id, std::optional<std::string>("crashing-session"));
        } else {
            EXPECT_TRUE(internal->errors.empty());
        }
        EXPECT_EQ(internal->terminates.size(), c.sessionEnded ? 1u : 0u);
        internal->removeCacheData();
    }
}

// "TallyCrashCatch" with an exception: its reason, the missing addresses and
// the stack (this program's frames), then the labelled lines; "TLAppVersion"
// stored. Without an exception nothing happens.
TEST_F(TallyCrashRecordTest, SaveCrashInfoRecordsTheExceptionWithTheStack) {
    activeSession();
    auto internal = TallyInternal::sharedInstance();
    TallyInternal::setErrorSupportInfo(kImageRecord);
    TallyConfig::removeConfigureWithKey(kTallyAppVersionKey);

    platform::Notification empty;
    empty.name = "TallyCrashCatch";
    internal->saveCrashInfo(empty);
    EXPECT_FALSE(TallySession::sharedInstance()->appCrashed.load());
    EXPECT_FALSE(TallyConfig::configureWithKey(kTallyAppVersionKey));

    platform::Notification notification;
    notification.name = "TallyCrashCatch";
    notification.payload = std::make_exception_ptr(std::runtime_error("shelf collapsed"));
    internal->saveCrashInfo(notification);
    EXPECT_TRUE(TallySession::sharedInstance()->appCrashed.load());
    auto stored = TallyConfig::configureWithKey(kTallyAppVersionKey);
    ASSERT_TRUE(stored && stored->isString());
    EXPECT_EQ(*stored->asString(), TLANUtil::appVersionString());
    readBack();
    ASSERT_EQ(internal->errors.size(), 1u);
    auto error = std::dynamic_pointer_cast<TLANError>(internal->errors.front());
    ASSERT_TRUE(error && error->context);
    const std::string& context = *error->context;
    EXPECT_TRUE(context.starts_with("shelf collapsed\n(null)\n(\n")) << context;
    EXPECT_NE(context.find("analytics_tests("), std::string::npos) << context;
    EXPECT_TRUE(context.ends_with(std::string(")") + kLabelledLines)) << context;
}

// The crash switch installs the five handlers; switching reporting off
// leaves them installed.
TEST_F(TallyCrashRecordTest, SwitchingReportingOffKeepsTheHandlers) {
    TallyApp::setCrashReportEnabled(true);
    for (int signal : kTallyCrashSignals) EXPECT_TRUE(platform::signalHandlerInstalled(signal)) << signal;
    TallyApp::setCrashReportEnabled(false);
    for (int signal : kTallyCrashSignals) EXPECT_TRUE(platform::signalHandlerInstalled(signal)) << signal;
    EXPECT_FALSE(TallyApp::sharedInstance()->crashReportEnabled.load());
}

// The reasons of exceptions and the signals' names.
TEST_F(TallyCrashRecordTest, ReasonsAndSignalNames) {
    EXPECT_EQ(TallyUncaughtExceptionHandler::reasonOf(std::make_exception_ptr(std::logic_error("bad order"))),
              "bad order");
    EXPECT_EQ(TallyUncaughtExceptionHandler::reasonOf(std::make_exception_ptr(42)), kTallyUnknownExceptionReason);
    EXPECT_EQ(TallyUncaughtExceptionHandler::reasonOf(nullptr), kTallyNoExceptionReason);
    const auto& names = TallyUncaughtExceptionHandler::signals();
    EXPECT_EQ(names.at(SIGABRT), "SIGABRT");
    EXPECT_EQ(names.at(SIGBUS), "SIGBUS");
    EXPECT_EQ(names.at(SIGFPE), "SIGFPE");
    EXPECT_EQ(names.at(SIGILL), "SIGILL");
    EXPECT_EQ(names.at(SIGSEGV), "SIGSEGV");
    EXPECT_EQ(names.at(SIGTRAP), "SIGTRAP");
    EXPECT_EQ(names.size(), 6u);
}

// A note is read as far as it is whole: a torn stack keeps its whole lines;
// without the magic or the reason it is no note; a field running past the
// end stops the reading.
TEST_F(TallyCrashRecordTest, CrashNotesAreReadAsFarAsTheyAreWhole) {
    const std::string head = std::string(kTLCrashNoteMagic) + TLCrashNoteField("session", "s-1") +
                             TLCrashNoteField("version", "2.1") + TLCrashNoteField("start", "1700000000000") +
                             TLCrashNoteField("active", "1") + TLCrashNoteField("crash", "1700000005250") +
                             TLCrashNoteField("image_name", "Seller") + TLCrashNoteField("cpu_arch", "x86_64");
    const struct {
        const char* name;
        std::string bytes;
        bool read;
        std::string reason;
        std::vector<std::string> stack;
    } cases[] = {
        {"whole", head + TLCrashNoteField("reason", "r\nwith lines") + "stack\nframe 1\nframe 2\nTLCRASHNOTE END\n",
         true, "r\nwith lines", {"frame 1", "frame 2"}},
        {"torn stack", head + TLCrashNoteField("reason", "r") + "stack\nframe 1\nfra", true, "r", {"frame 1"}},
        {"no stack", head + TLCrashNoteField("reason", "r"), true, "r", {}},
        {"unknown field skipped", head + TLCrashNoteField("later", "x") + TLCrashNoteField("reason", "r") + "stack\n",
         true, "r", {}},
        {"no reason", head + "stack\nframe 1\n", false, "", {}},
        {"reason cut short", head + "reason 10\nabc", false, "", {}},
        {"bad length", head + "reason x\nabc\n", false, "", {}},
        {"no magic", TLCrashNoteField("reason", "r"), false, "", {}},
        {"empty", "", false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto note = TLCrashNoteParse(platform::Data(c.bytes.begin(), c.bytes.end()));
        ASSERT_EQ(note.has_value(), c.read);
        if (!note) continue;
        EXPECT_EQ(note->reason, c.reason);
        EXPECT_EQ(note->stack, c.stack);
        EXPECT_EQ(note->sessionID, "s-1");
        EXPECT_EQ(note->appVersion, "2.1");
        EXPECT_EQ(note->sessionStartMs, 1700000000000);
        EXPECT_TRUE(note->sessionActive);
        EXPECT_EQ(note->crashMs, 1700000005250);
        EXPECT_EQ(note->image, (platform::Value::Dictionary{{"image_name", platform::Value(std::string("Seller"))},
                                                           {"cpu_arch", platform::Value(std::string("x86_64"))}}));
    }
    EXPECT_TRUE(TLIsCrashNoteName(".crash-1700000005250-42.note"));
    EXPECT_FALSE(TLIsCrashNoteName(std::string(kTLCrashNotePartialName)));
    EXPECT_FALSE(TLIsCrashNoteName(".crash-.note"));
}

// The loader's thread stores image records while the main thread reads the
// record (the thread checker sees any unguarded access).
TEST_F(TallyCrashRecordTest, ImageRecordIsStoredAndReadFromTwoThreads) {
    std::atomic<bool> done{false};
    std::thread loader([&] {
        for (int i = 0; i < 200; ++i) {
            auto record = kImageRecord;
            record["image_name"] = platform::Value("Seller" + std::to_string(i));
            TallyInternal::setErrorSupportInfo(record);
        }
        done = true;
    });
    size_t reads = 0;
    while (!done) {
        auto record = TallyInternal::errorSupportInfo();
        if (!record.empty()) EXPECT_EQ(record.size(), kImageRecord.size());
        ++reads;
    }
    loader.join();
    EXPECT_EQ(*TallyInternal::errorSupportInfo().at("image_name").asString(), "Seller199");
    EXPECT_GT(reads, 0u);
}

}  // namespace
}  // namespace analytics::testing
