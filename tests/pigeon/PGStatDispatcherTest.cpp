// The report dispatcher against a loopback server: the request's layout on
// both sides of the gzip threshold, empty batches, every kind of reply (and
// what reaches the online configuration), events too long to report, the
// report URL, and the two text helpers. A captured body is also decoded by
// Python as an independent reader of the format.
#include "pigeon/stat/PGStatDispatcher.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "pigeon/internal/PGStatReply.h"
#include "pigeon/stat/PGStatConfig.h"
#include "pigeon/stat/PGStatDataConfig.h"
#include "pigeon/stat/PGStatEvent.h"
#include "pigeon/stat/PGStatHelper.h"
#include "platform/core/Clock.h"
#include "platform/core/Log.h"
#include "platform/device/Device.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "platform/threads/Dispatch.h"
#include "tests/pigeon/PigeonTestSupport.h"
#include "tests/support/AppOnDevice.h"
#include "tests/support/PythonPlist.h"
#include "tests/support/Subprocess.h"
#include "tests/support/TestServer.h"
#include "tests/support/TestSupport.h"

namespace {

using pigeon::PGStatConfig;
using pigeon::PGStatDispatcher;
using testsupport::TestServer;

// RC4 is a symmetric stream cipher, so this one call both deciphers what the dispatcher sent and
// enciphers the replies the tests serve. The bytes are changed in place and keep their length.
std::string rc4WithStatKey(std::string data) {
    platform::Data bytes(data.begin(), data.end());
    pigeon::PGStatHelper::ChiperRC4(bytes);
    return platform::stringFromData(bytes);
}

// The plain text of a sent body, undone here with zlib directly.
std::string plainOfSent(const std::string& sent, bool gzip) {
    // The cipher is undone first because it covers the whole body, length prefix included; the
    // gzip stream lies beneath it.
    std::string body = rc4WithStatKey(sent);
    if (!gzip) return body;
    // The output is sized from the four-byte big-endian length in front of the gzip stream: 00 00
    // 01 00 gives 256 bytes. Going through uint8_t keeps a byte of 0x80 or more from being
    // sign-extended into the upper bits.
    std::string out(size_t(uint8_t(body[0])) << 24 | size_t(uint8_t(body[1])) << 16 | size_t(uint8_t(body[2])) << 8 |
                        size_t(uint8_t(body[3])),
                    '\0');
    z_stream z{};
    // 31 is 15 + 16 in zlib's terms: the largest window, and a gzip wrapper required, so a bare
    // zlib stream is refused.
    inflateInit2(&z, 31);
    z.next_in = reinterpret_cast<Bytef*>(body.data() + 4);
    z.avail_in = uInt(body.size() - 4);
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    // With Z_FINISH a single call has to complete the stream, so a length prefix that is too small
    // ends in something other than Z_STREAM_END. One that is too large leaves zero bytes at the
    // end of the text, which the caller's comparison catches.
    const int status = inflate(&z, Z_FINISH);
    inflateEnd(&z);
    // Input left over after the stream's end also counts as broken, so the body must be exactly
    // the prefix and one gzip member.
    return status == Z_STREAM_END && z.avail_in == 0 ? out : "(broken gzip)";
}

// An event whose JSON text is about `size` long, of the given type.
class SizedEvent : public pigeon::PGStatEvent {
public:
    SizedEvent(int32_t type, size_t size) : type_(type), size_(size) {}
    int32_t getType() const override { return type_; }
    // The padding alone is size_ bytes and the rest of the event's JSON comes on top, so the text
    // is somewhat longer than the size asked for.
    void encode(platform::Value::Dictionary& dictionary) override {
        dictionary["pad"] = platform::Value(std::string(size_, 'p'));
    }

private:
    int32_t type_;
    size_t size_;
};

class PGStatDispatcherTest : public ::testing::Test {
protected:
    // The configuration is a shared instance that other cases alter, for example by clearing the
    // URL or switching debugging off, so both settings are made anew here. The URL is taken after
    // start(), once the server is running.
    void SetUp() override {
        server.route("POST", pigeon::kPGStatReportPath, TestServer::Response{.status = 200});
        server.start();
        config->statReportURL = server.url(pigeon::kPGStatReportPath);
        config->debugEnable = true;
        // The sink holds a plain pointer to this fixture, so it must be removed before the fixture
        // goes. Lines may arrive from the dispatcher's queue while the test thread reads them,
        // hence the mutex.
        platform::setLogSink([this](std::string_view line) {
            std::lock_guard lock(logMutex);
            logLines.emplace_back(line);
        });
    }
    void TearDown() override {
        // A configuration in a reply is stored on the store's queue: the
        // sandbox's folder is removed after that write, not during it.
        pigeontest::settleStatistics();
        platform::setLogSink(nullptr);
        server.stop();
    }

    // Sends a batch and waits for its completion; nullopt when none came.
    std::optional<bool> sendAndWait(std::vector<std::string> events) {
        // -1 means no completion yet, 0 not arrived, 1 arrived. The flag is shared with the
        // callback, so a completion that comes after the wait was given up still writes to live
        // memory.
        auto done = std::make_shared<std::atomic<int>>(-1);
        PGStatDispatcher::getInstance()->send(std::move(events), [done](bool arrived) { *done = arrived ? 1 : 0; });
        // No completion gives nullopt, which equals neither true nor false, so a comparison with
        // either one fails instead of passing as "not arrived".
        if (!testsupport::runUntil([&] { return *done >= 0; })) return std::nullopt;
        // The reply is read after the completion: let the queue finish it.
        PGStatDispatcher::getInstance()->taskQueue()->sync([] {});
        return *done == 1;
    }

    // Returns a copy made under the lock, so callers can walk the lines while the sink goes on
    // appending.
    std::vector<std::string> log() {
        std::lock_guard lock(logMutex);
        return logLines;
    }
    std::string joinedLog() {
        std::string text;
        for (const auto& line : log()) text += line + "\n";
        return text;
    }
    // Searching backwards from position 0 can match only at the start of the line, which makes
    // rfind a starts-with test.
    bool logged(const std::string& prefix) {
        for (const auto& line : log()) {
            if (line.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }

    // Members are built in the order of declaration and destroyed in reverse: the app is in place
    // before the configuration instance is asked for, and outlives the server.
    testsupport::AppOnDevice app{"com.tovaran.seller", {}};
    std::shared_ptr<PGStatConfig> config = PGStatConfig::getInstance();
    TestServer server;
    std::mutex logMutex;
    std::vector<std::string> logLines;
};

TEST_F(PGStatDispatcherTest, RequestLayoutOnBothSidesOfTheGzipThreshold) {
    struct Case {
        size_t plainSize;
        bool gzip;
    };
    // The smallest case is two brackets around a quoted single letter, 2 + 3 = 5 bytes. 255 and
    // 256 are neighbours across the threshold: 255 still goes out without gzip, 256 is the first
    // size that is compressed.
    for (const Case c : {Case{2 + 3, false}, Case{255, false}, Case{256, true}, Case{30000, true}}) {
        SCOPED_TRACE(c.plainSize);
        server.clearLog();
        // One event text that makes "[" + text + "]" exactly plainSize bytes.
        const std::string event = "\"" + std::string(c.plainSize - 4, 'e') + "\"";
        ASSERT_EQ(sendAndWait({event}), true);
        // The server's log was cleared at the top of the loop, so the count covers this case
        // alone.
        ASSERT_EQ(server.requestCount(), 1u);
        const auto request = server.requests()[0];
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.path, pigeon::kPGStatReportPath);
        EXPECT_EQ(request.header("Content-Type"), "json");
        EXPECT_EQ(request.header("Connection"), "keep-alive");
        EXPECT_EQ(request.header("Content-Encoding"), c.gzip ? "rc4,gzip" : "rc4");
        EXPECT_EQ(plainOfSent(request.body, c.gzip), "[" + event + "]");
        if (c.gzip) {
            // Only the start of the deciphered body is compared here: the plain length, highest
            // byte first. For 256 that is 00 00 01 00, for 30000 (0x7530) it is 00 00 75 30. Each
            // char cast keeps the low eight bits of its shifted value.
            const std::string head = rc4WithStatKey(request.body).substr(0, 4);
            const std::string expected{char(c.plainSize >> 24), char(c.plainSize >> 16), char(c.plainSize >> 8),
                                       char(c.plainSize)};
            EXPECT_EQ(head, expected);
            platform::Data zipped;
            ASSERT_EQ(pigeon::PGStatHelper::GZip(platform::dataFromString("[" + event + "]"), &zipped), 0);
            // RC4 does not change the length, so the body must be the four prefix bytes plus the
            // gzip stream, with nothing between or after.
            EXPECT_EQ(request.body.size(), 4 + zipped.size());
        } else {
            // Without gzip there is no length prefix either: the body is as long as the plain
            // text.
            EXPECT_EQ(request.body.size(), c.plainSize);
            EXPECT_NE(request.body, "[" + event + "]") << "enciphered";
        }
    }
    EXPECT_TRUE(logged("Send stat events to access server."));
    EXPECT_TRUE(logged("Send stat request success"));
}

TEST_F(PGStatDispatcherTest, BatchBodyJoinsTheTextsAndAnEmptyBatchSendsNothing) {
    std::atomic<bool> emptyCalled{false};
    PGStatDispatcher::getInstance()->send({}, [&](bool) { emptyCalled = true; });
    // The text holds characters outside ASCII, which must come out byte for byte as given, neither
    // escaped nor encoded again.
    ASSERT_EQ(sendAndWait({R"({"type":1,"n":"首页"})"}), true);
    ASSERT_EQ(sendAndWait({R"({"a":1})", R"({"b":[2]})", "{}"}), true);
    // The queue is serial: had the empty batch queued anything, it would have run first.
    EXPECT_FALSE(emptyCalled);
    const auto requests = server.requests();
    // Two requests for three calls of send: the empty batch made none, not even one carrying an
    // empty array.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(plainOfSent(requests[0].body, false), R"([{"type":1,"n":"首页"}])");
    EXPECT_EQ(plainOfSent(requests[1].body, false), R"([{"a":1},{"b":[2]},{}])");
}

TEST_F(PGStatDispatcherTest, ReplyDecidesArrivalAndWhatIsRead) {
    // Arrival and reading are separate results: a 200 whose body cannot be decoded still counts as
    // arrived, and only the log tells the difference. That is why a case names lines that must
    // appear as well as lines that must not.
    struct Case {
        const char* what;
        TestServer::Response response;
        bool arrived;
        std::vector<std::string> expectedLog;  // line prefixes
        std::vector<std::string> absentLog;
    };
    const std::string cfg = R"({"rc":0})";
    // The bodies at the bound and one byte past it are plain spaces, so size is what separates
    // them. The chunked case sends no length up front, so the bound has to hold while the bytes
    // are being received too.
    const size_t bound = size_t(pigeon::kPGStatReportMaxReplySize);
    const std::vector<Case> cases = {
        {"200 without a body", {.status = 200}, true, {"Send stat request success"},
         {"Report response content", "online cfg", "Decode JSON error"}},
        {"no Content-Encoding: read as it came", {.status = 200, .body = cfg}, true,
         {"Report response content is {\"rc\":0} with length:8", "online cfg is "}, {}},
        {"enciphered reply without the header stays unread",
         {.status = 200, .body = rc4WithStatKey(cfg)}, true, {"Decode JSON error :"}, {"online cfg"}},
        {"a JSON array is no configuration", {.status = 200, .body = "[1,2]"}, true, {"Report response content"},
         {"online cfg", "Decode JSON error"}},
        {"404 is not arrived; its text is logged", {.status = 404, .body = "no such service"}, false,
         {"Receive invalid response:404", "[ERROR]no such service"}, {"Send stat request success"}},
        {"500 without a body", {.status = 500}, false, {"Receive invalid response:500"}, {"[ERROR]"}},
        {"closed without a reply", {.closeWithoutAnswer = true}, false, {"Failed to send request for reason:"},
         {"Send stat request success"}},
        {"a reply of the bound is read", {.status = 200, .body = std::string(bound, ' ')}, true,
         {"Report response content"}, {"Failed to send request for reason:"}},
        {"a reply a byte past the bound is not arrived", {.status = 200, .body = std::string(bound + 1, ' ')}, false,
         {"Failed to send request for reason:"}, {"Report response content"}},
        {"a reply a byte past the bound without a length",
         {.status = 200, .body = std::string(bound + 1, ' '), .framing = TestServer::Framing::chunked}, false,
         {"Failed to send request for reason:"}, {"Report response content"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        server.route("POST", pigeon::kPGStatReportPath, c.response);
        {
            // The lock is confined to this block. Were it still held during the send, the log sink
            // would block on the same mutex and the completion might not come.
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        // sendAndWait also drains the dispatcher's queue, so the lines about the reply's content
        // are already in the log. Without that, the checks for absent lines could pass merely by
        // being early.
        EXPECT_EQ(sendAndWait({"{}"}), c.arrived) << joinedLog();
        for (const auto& line : c.expectedLog) EXPECT_TRUE(logged(line)) << line;
        for (const auto& line : c.absentLog) EXPECT_FALSE(logged(line)) << line;
    }
}

// A service trickling its reply holds a report no longer than its total
// time-out, by the device clock: the batch then has not arrived.
TEST_F(PGStatDispatcherTest, ATricklingReplyEndsAtTheReportsDeadline) {
    // One byte every 20 ms: never idle, done in some 80 seconds.
    server.route("POST", pigeon::kPGStatReportPath,
                 TestServer::Response{.body = std::string(4000, ' '),
                                      .framing = TestServer::Framing::chunked,
                                      .chunkSize = 1,
                                      .chunkDelay = 0.02});
    // This clock moves only when advanced, so the time-out can be reached without waiting for it.
    // It is installed before the send, so that the report's deadline is counted from it.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1394063998));
    platform::Clock::setCurrent(clock);
    auto done = std::make_shared<std::atomic<int>>(-1);
    PGStatDispatcher::getInstance()->send({"{}"}, [done](bool arrived) { *done = arrived ? 1 : 0; });
    // The request must have reached the server before the clock jumps; otherwise the time would
    // pass before there was a trickling reply to cut short. The result is kept and asserted later,
    // because a failed ASSERT returns at once and would leave the manual clock installed for the
    // cases that follow.
    const bool asked = server.waitForRequests(1, std::chrono::seconds(30));
    // One second past the total time-out, so the outcome does not hang on how the exact limit is
    // treated.
    clock->advance(pigeon::kPGStatReportTotalTimeout + 1);
    const bool ended = testsupport::runUntil([&] { return *done >= 0; });
    platform::Clock::setCurrent(nullptr);
    ASSERT_TRUE(asked);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*done, 0);
    EXPECT_TRUE(logged("Failed to send request for reason:")) << joinedLog();
}

// An enciphered reply comes through the URL loading as it was sent (the
// loading undoes only gzip and deflate) and is deciphered whatever the case
// of its coding's name.
TEST_F(PGStatDispatcherTest, EncipheredRepliesOverTheWire) {
    for (const char* encoding : {"rc4", "RC4", "Rc4"}) {
        SCOPED_TRACE(encoding);
        server.route("POST", pigeon::kPGStatReportPath,
                     TestServer::Response{.headers = {{"Content-Encoding", encoding}}, .body = rc4WithStatKey(R"({"rc":0})")});
        {
            std::lock_guard lock(logMutex);
            logLines.clear();
        }
        EXPECT_EQ(sendAndWait({"{}"}), true) << joinedLog();
        // The log shows the deciphered text, eight bytes long, so the coding's name was recognised
        // in this spelling. A reply left enciphered would have given a decoding error instead.
        EXPECT_TRUE(logged("Report response content is {\"rc\":0} with length:8"));
        EXPECT_TRUE(logged("online cfg is "));
    }
}

// The name is looked for anywhere in the header's value, ignoring case: "gzip, Rc4" and even
// "x-rc4-y" match, while "rc" and "r c4" do not, since the three characters must stand together. A
// missing header and an empty one both mean not enciphered.
TEST(PGStatReplyTest, EncipheredWhenTheEncodingNamesRC4InAnyCase) {
    const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
        {std::nullopt, false}, {"", false},     {"rc4", true},  {"RC4", true},  {"rC4", true},
        {"gzip", false},       {"rc", false},   {"x-rc4-y", true}, {"gzip, Rc4", true}, {"r c4", false},
    };
    for (const auto& [encoding, expected] : cases) {
        EXPECT_EQ(pigeon::PGStatReply::isEnciphered(encoding), expected) << encoding.value_or("(none)");
    }
}

TEST_F(PGStatDispatcherTest, NothingListeningIsNotArrivedAndQuietWithoutDebugging) {
    const std::string url = server.url(pigeon::kPGStatReportPath);
    server.stop();
    // Debugging governs the log and not the result: with it off the failed send still completes
    // with false, but leaves no line behind.
    config->debugEnable = false;
    EXPECT_EQ(sendAndWait({"{}"}), false);
    EXPECT_TRUE(log().empty());
    config->debugEnable = true;
    EXPECT_EQ(sendAndWait({"{}"}), false);
    EXPECT_TRUE(logged("Failed to send request for reason:"));
}

TEST_F(PGStatDispatcherTest, ConfigurationInTheReplyReachesTheHolder) {
    // This is the holder that the reply handling writes to, so the configuration can be checked
    // here without going through the dispatcher.
    auto holder = pigeon::PGStatDataConfigHolder::initSingleton([] {});
    ASSERT_TRUE(holder);
    // The holder is one per process and keeps what it was given before (by
    // an earlier run of this case, say): start from no app configuration.
    holder->setAppCfg(nullptr);
    holder->setAppProperties(std::nullopt);
    // A reply with "mid" is not read for configuration.
    server.route("POST", pigeon::kPGStatReportPath,
                 TestServer::Response{.body = R"({"mid":"x","cfg":{"2":{"c":{"color":"red"},"v":4,"m":"d"}}})"});
    // Apart from "mid" this reply is the same as the next one, so "mid" alone explains why no
    // configuration is stored.
    ASSERT_EQ(sendAndWait({"{}"}), true);
    EXPECT_FALSE(holder->appCfg());
    server.route("POST", pigeon::kPGStatReportPath,
                 TestServer::Response{.body = R"({"cfg":{"2":{"c":{"color":"red"},"v":4,"m":"d"}}})"});
    ASSERT_EQ(sendAndWait({"{}"}), true);
    ASSERT_TRUE(holder->appCfg()) << joinedLog();
    // The entry's "v" becomes the version, and the members of its "c" become the app's properties.
    EXPECT_EQ(holder->appCfg()->version, 4u);
    EXPECT_EQ(holder->getAppProperty("color"), platform::Value("red"));

    // An enciphered reply is deciphered before it is read; garbage, arrays and
    // texts in it change nothing.
    for (const std::string& junk : {std::string("\xff\x00{"), std::string("[]"), std::string("\"cfg\""),
                                     std::string(R"({"cfg":[1]})"), std::string(R"({"cfg":{"2":7}})")}) {
        // The handler is called directly, with true marking the reply as enciphered, so no request
        // is involved and the result can be checked as soon as the call returns.
        pigeon::PGStatReply::handleReply(platform::dataFromString(rc4WithStatKey(junk)), true);
    }
    // Still version 4: none of these replies replaced or cleared the configuration already held.
    EXPECT_EQ(holder->appCfg()->version, 4u);
    pigeon::PGStatReply::handleReply(
        platform::dataFromString(rc4WithStatKey(R"({"cfg":{"2":{"c":{"color":"blue"},"v":5,"m":"d"}}})")), true);
    // A proper reply after the unreadable ones is taken as usual, replacing both the version and
    // the property.
    EXPECT_EQ(holder->appCfg()->version, 5u);
    EXPECT_EQ(holder->getAppProperty("color"), platform::Value("blue"));
}

TEST_F(PGStatDispatcherTest, EventTooLongToReportCountsAsSentUnlessItIsAnError) {
    // With a limit of 300, the events padded with 400 letters are too long and the one padded with
    // 10 fits.
    config->maxReportEventLength = 300;
    auto dispatcher = PGStatDispatcher::getInstance();
    // Plain variables captured by reference are enough here, because this completion runs before
    // sendEvent returns.
    bool called = false, result = false;
    dispatcher->sendEvent(std::make_shared<SizedEvent>(pigeon::kPGStatEventTypeCustom, 400), [&](bool arrived) {
        called = true;
        result = arrived;
    });
    // Told at once, on the caller's thread.
    EXPECT_TRUE(called);
    EXPECT_TRUE(result);
    EXPECT_TRUE(logged("[ERROR]Too large event content length to report:"));

    // One number records both results: the error event stores 1 or 2, then the short event adds 10
    // or 20. Only 1 + 10 = 11 means that both arrived; 12, 21 and 22 show which one failed. This
    // relies on the error event completing first, since its completion overwrites the number where
    // the second adds to it.
    auto done = std::make_shared<std::atomic<int>>(0);
    dispatcher->sendEvent(std::make_shared<SizedEvent>(pigeon::kPGStatEventTypeError, 400),
                          [done](bool arrived) { *done = arrived ? 1 : 2; });
    dispatcher->sendEvent(std::make_shared<SizedEvent>(pigeon::kPGStatEventTypeCustom, 10),
                          [done](bool arrived) { *done += arrived ? 10 : 20; });
    ASSERT_TRUE(testsupport::runUntil([&] { return *done >= 11; }));
    EXPECT_EQ(*done, 11);
    const auto requests = server.requests();
    // The overlong custom event reported success without any request, so just the other two
    // reached the server.
    ASSERT_EQ(requests.size(), 2u) << "the long error event and the short one";
    // 400 bytes of padding also put this body past the gzip threshold, so it has to be unpacked
    // before the padding can be looked for.
    EXPECT_EQ(requests[0].header("Content-Encoding"), "rc4,gzip");
    EXPECT_NE(plainOfSent(requests[0].body, true).find(std::string(400, 'p')), std::string::npos);
}

TEST_F(PGStatDispatcherTest, ReportURLFromTheSettingTheBundleOrBuiltIn) {
    EXPECT_EQ(PGStatDispatcher::reportURL(), server.url(pigeon::kPGStatReportPath));
    // With the setting gone the bundle is asked next. This app's bundle was written without a host
    // key, so the built-in host is what remains.
    config->statReportURL = std::nullopt;
    EXPECT_EQ(PGStatDispatcher::reportURL(), std::string("http://") + pigeon::kPGStatBuiltInServiceHost + "/hstat/report");
    auto sandbox = platform::Sandbox::create((app.folder() / "withHost").string());
    ASSERT_TRUE(sandbox);
    auto info = testsupport::appBundleInfo("com.tovaran.seller", {});
    // The bundle's value is a host and port only; the scheme and the report path are added by
    // reportURL().
    info.extraKeys[pigeon::kPGStatServiceHostInfoKey] = platform::Value("127.0.0.1:" + std::to_string(server.port()));
    ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
    // The bundle is consulted at the time of the call, so switching the current sandbox is enough
    // to change the address.
    platform::Sandbox::setCurrent(sandbox);
    EXPECT_EQ(PGStatDispatcher::reportURL(), server.url(pigeon::kPGStatReportPath));
    // A real send shows that the dispatcher posts to the address reportURL() gives, with the
    // setting still unset.
    EXPECT_EQ(sendAndWait({"{}"}), true);
    EXPECT_EQ(server.requestCount(pigeon::kPGStatReportPath), 1u);
}

TEST_F(PGStatDispatcherTest, CurrentTimeTextIsTheDevicesLocalTime) {
    // 2014-03-05 23:59:58.125 UTC, on a device eight hours east of GMT.
    auto clock = std::make_shared<platform::ManualClock>(platform::Date::fromUnixTime(1394063998.125));
    platform::Clock::setCurrent(clock);
    // Eight hours on from 23:59:58 is 07:59:58 of the next day, so the date has to roll over
    // together with the hour. The milliseconds follow a colon, not a point.
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.timeZoneSecondsFromGMT = 8 * 3600; });
    EXPECT_EQ(PGStatDispatcher::GetCurTime(), "2014/03/06 07:59:58:125");
    // The offset is changed between two calls, so it must be read afresh for each text and not
    // remembered from the first.
    app.device()->updateFacts([](platform::DeviceFacts& f) { f.timeZoneSecondsFromGMT = 0; });
    // 58.125 + 1.5 = 59.625 seconds. These fractions are exact in binary, so the milliseconds do
    // not depend on rounding.
    clock->advance(1.5);
    EXPECT_EQ(PGStatDispatcher::GetCurTime(), "2014/03/05 23:59:59:625");
    platform::Clock::setCurrent(nullptr);
}

TEST(PGStatDispatcherTextTest, SplitSpeedString) {
    using List = std::vector<std::string>;
    const std::vector<std::pair<std::string, List>> cases = {
        {"", {}},
        {";;", {}},
        {"a.example,80", {"http://a.example:80"}},
        {";1.2.3.4,8080;;b,1,2;", {"http://1.2.3.4:8080", "http://b:1:2"}},
        {"x;y", {"http://x", "http://y"}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(PGStatDispatcher::splitSpeedString(text), expected) << text;
}

// Python's gzip and json and the cryptography package's ARC4 read a body as
// the service would.
TEST_F(PGStatDispatcherTest, PythonReadsACapturedBody) {
    // ARC4 lives in different modules depending on the package's version, so both places are
    // tried. The same text opens the real script below, so what the probe could import the script
    // can import too.
    const char* probe =
        "try:\n"
        "    from cryptography.hazmat.decrepit.ciphers.algorithms import ARC4\n"
        "except ImportError:\n"
        "    from cryptography.hazmat.primitives.ciphers.algorithms import ARC4\n";
    if (testsupport::runProcess({testsupport::kPython, "-c", probe}).exitCode != 0) {
        GTEST_SKIP() << "python3-cryptography is not installed";
    }
    std::vector<std::string> events;
    // Each text is 32 or 33 bytes, so twenty of them with commas and brackets make 671 bytes, well
    // past the gzip threshold the script relies on.
    for (int i = 0; i < 20; ++i) events.push_back(R"({"type":1000,"i":)" + std::to_string(i) + R"(,"n":"事件"})");
    ASSERT_EQ(sendAndWait(events), true);
    const auto request = server.lastRequest();
    ASSERT_TRUE(request);
    ASSERT_EQ(request->header("Content-Encoding"), "rc4,gzip");
    const auto file = app.folder() / "body.bin";
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before Python opens it. Binary mode keeps the enciphered bytes unaltered.
    std::ofstream(file, std::ios::binary) << request->body;
    // The script undoes the layers in the same order as plainOfSent: RC4 over everything, then
    // gzip from the fifth byte, then the big-endian prefix checked against the unpacked length. A
    // failed step raises, which shows as a non-zero exit code.
    const std::string script = std::string(probe) +
                               "import sys, gzip, json, struct, warnings\n"
                               "from cryptography.hazmat.primitives.ciphers import Cipher\n"
                               "warnings.simplefilter('ignore')\n"
                               "data = open(sys.argv[1], 'rb').read()\n"
                               "d = Cipher(ARC4(b'" + pigeon::kPGStatRC4Key + "'), mode=None).decryptor()\n"
                               "plain = d.update(data) + d.finalize()\n"
                               "text = gzip.decompress(plain[4:])\n"
                               "assert struct.unpack('>I', plain[:4])[0] == len(text)\n"
                               "for e in json.loads(text.decode('utf-8')): print(e['i'], e['n'])\n";
    const auto result = testsupport::runProcess({testsupport::kPython, "-c", script, file.string()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::string expected;
    // The lines are compared in sequence, so the events' order within the batch is checked along
    // with their text.
    for (int i = 0; i < 20; ++i) expected += std::to_string(i) + " 事件\n";
    EXPECT_EQ(result.out, expected);
}

}  // namespace
