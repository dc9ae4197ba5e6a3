/*
 * Runs the Otter utility inside a test app that is built anew for each test, with its own sandbox
 * and bundle. URL opening is checked from three sides: the returned code, the platform's list of
 * opened URLs and the log file in the sandbox. The host tests write a bundle with extra info keys
 * and make its sandbox the current one before they ask for a host. The Base64 and status reply
 * tests only compare inputs with results and need no further setup.
 */
#include "OtterApi/OtterOpenApiUtility.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "OtterApi/OtterApiLog.h"
#include "platform/device/Application.h"
#include "platform/files/Bundle.h"
#include "platform/files/Sandbox.h"
#include "tests/support/AppOnDevice.h"

using namespace otter;

using platform::Data;
using platform::URL;
using platform::Value;

namespace {

class OtterOpenApiUtilityTest : public ::testing::Test {
protected:
    // Reads the whole log in binary, so line ends are compared as written. A log file that does
    // not exist yet reads as an empty string, which lets a test check that nothing was logged.
    std::string log() const {
        std::ifstream in(std::filesystem::path(app.sandbox()->documentsDirectory()) / kOtterApiLogFileName,
                         std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    // GoogleTest constructs the fixture again for each test, so no log line or changed bundle is
    // carried over through this member.
    testsupport::AppOnDevice app{"com.tovaran.seller", {"OT46C6BF79"}};
};

TEST_F(OtterOpenApiUtilityTest, OpensOnlyWhatAnInstalledAppOwns) {
    ASSERT_TRUE(app.installApp("com.heron.motter", {"motterapi", "motteropensdkapiV2"}));
    // The list of opened URLs belongs to the platform class and not to the fixture, so it is
    // emptied before the counts below can mean anything.
    platform::Application::clearOpenedURLs();

    EXPECT_FALSE(OtterOpenApiUtility::canOpenURL(nullptr));
    EXPECT_EQ(OtterOpenApiUtility::openURL(nullptr), -1);
    EXPECT_EQ(log(), "") << "no URL is refused without a log line";

    const auto share = URL::create("motterapi://share/to_fri?version=1");
    // The scheme alone decides: a URL with nothing after "://" can be opened once an installed app
    // has registered its scheme.
    EXPECT_TRUE(OtterOpenApiUtility::canOpenURL(URL::create("motteropensdkapiV2://")));
    EXPECT_TRUE(OtterOpenApiUtility::canOpenURL(share));
    EXPECT_EQ(OtterOpenApiUtility::openURL(share), 0);
    const auto opened = platform::Application::openedURLs();
    // Stops the test if the list is empty, because the next lines read its first element.
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].url->absoluteString(), share->absoluteString());
    EXPECT_EQ(opened[0].application, "com.heron.motter");

    // No installed app registered this scheme; sharing the prefix "motter" with a registered one
    // is not enough.
    const auto other = URL::create("motterwallet://pay?x=1");
    EXPECT_FALSE(OtterOpenApiUtility::canOpenURL(other));
    EXPECT_EQ(OtterOpenApiUtility::openURL(other), -1);
    // The line is searched in two parts, so the test does not depend on what stands between the
    // file name and the message.
    EXPECT_NE(log().find("-OTTERAPI- OtterOpenApiUtility.cpp:"), std::string::npos) << log();
    EXPECT_NE(log().find(" unable to open url:motterwallet://pay?x=1\n"), std::string::npos) << log();
    // Still the one entry from the share URL: a refused URL must not reach the list.
    EXPECT_EQ(platform::Application::openedURLs().size(), 1u);
}

TEST_F(OtterOpenApiUtilityTest, Base64RoundTrips) {
    // The lengths from zero to four cover each padding form, and the last text carries a zero
    // byte, kept by its explicit length.
    const std::vector<std::string> texts = {"", "f", "fo", "foo", "foob", "中文标题 + /?", std::string("a\0b", 3)};
    for (const auto& text : texts) {
        const auto encoded = OtterOpenApiUtility::base64EncodedStringWithUTF8String(text);
        ASSERT_TRUE(encoded);
        EXPECT_EQ(OtterOpenApiUtility::base64EncodedStringWithData(Data(text.begin(), text.end())), encoded);
        if (text.empty()) continue;  // no alphabet character decodes to nothing
        EXPECT_EQ(OtterOpenApiUtility::UTF8StringWithBase64String(encoded), text);
        EXPECT_EQ(OtterOpenApiUtility::dataWithBase64EncodedString(encoded), Data(text.begin(), text.end()));
    }
    // The bytes E4 B8 AD regroup as 57, 11, 34, 45, which are "5", "L", "i" and "t".
    EXPECT_EQ(OtterOpenApiUtility::base64EncodedStringWithUTF8String("中"), "5Lit");
    // FB FF gives 62, 63 and, with two zero bits added, 60: "+", "/" and "8", then one "=" for the
    // missing byte.
    EXPECT_EQ(OtterOpenApiUtility::base64EncodedStringWithData(Data{0xfb, 0xff}), "+/8=");
    // Absent input gives an absent result, while the empty text above still encodes to a present,
    // empty one.
    EXPECT_FALSE(OtterOpenApiUtility::base64EncodedStringWithUTF8String(std::nullopt));
    EXPECT_FALSE(OtterOpenApiUtility::base64EncodedStringWithData(std::nullopt));
}

TEST_F(OtterOpenApiUtilityTest, Base64DecodingSkipsForeignCharactersAndRefusesBadCounts) {
    struct Case {
        std::optional<std::string> text;
        std::optional<Data> bytes;
    } cases[] = {
        {"Zm9v", Data{'f', 'o', 'o'}},
        {"Zm\r\n9v Zg==", Data{'f', 'o', 'o', 'f'}},
        {"Zm9v!Zg", std::nullopt},  // six alphabet characters
        {"Zm9vZ", std::nullopt},
        {"", std::nullopt},
        {"!!\n", std::nullopt},  // no alphabet character
        {"Zg==Zm9v", Data{'f', 0, 0, 'f', 'o', 'o'}},  // "=" inside is six zero bits
        {std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OtterOpenApiUtility::dataWithBase64EncodedString(c.text), c.bytes) << c.text.value_or("(none)");
    }
    // Bytes that are not UTF-8 give no text.
    EXPECT_FALSE(OtterOpenApiUtility::UTF8StringWithBase64String("/w=="));
}

TEST_F(OtterOpenApiUtilityTest, OnlineStatusURLUsesTheConfiguredHost) {
    // Each number is followed by a colon, the last one too, so an empty list leaves the URL ending
    // at "&".
    EXPECT_EQ(OtterOpenApiUtility::urlStringWithOtterUinsArray({"10001", "20002"}),
              "http://127.0.0.1:8086/getonline?Type=1&10001:20002:");
    EXPECT_EQ(OtterOpenApiUtility::urlStringWithOtterUinsArray({}), "http://127.0.0.1:8086/getonline?Type=1&");

    auto info = testsupport::appBundleInfo("com.tovaran.seller", {"OT46C6BF79"});
    info.extraKeys[kOtterOnlineStatusHostInfoKey] = Value("127.0.0.1:8086");
    auto sandbox = platform::Sandbox::create((app.folder() / "configured").string());
    ASSERT_TRUE(sandbox);
    // The bundle has to be on disk before the lookup below, which reads the host from the current
    // sandbox's bundle.
    ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
    platform::Sandbox::setCurrent(sandbox);
    EXPECT_EQ(OtterOpenApiUtility::urlStringWithOtterUinsArray({"7"}), "http://127.0.0.1:8086/getonline?Type=1&7:");
}

TEST_F(OtterOpenApiUtilityTest, HostNamesLoseTheirPort) {
    // Brackets go together with the port, so "[::1]:8443" becomes "::1". A bare "::1" has several
    // colons and no brackets, so none of them is taken for a port separator, and "[::1" without
    // its closing bracket is returned unchanged.
    const struct {
        const char* value;
        const char* name;
    } cases[] = {
        {"127.0.0.1:8086", "127.0.0.1"},
        {"open.example", "open.example"},
        {"[::1]:8443", "::1"},
        {"::1", "::1"},
        {"[::1", "[::1"},
    };
    auto info = testsupport::appBundleInfo("com.tovaran.seller", {"OT46C6BF79"});
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        info.extraKeys[kOtterOpenApiHostInfoKey] = Value(c.value);
        // Each case gets a folder of its own, hosts0, hosts1 and so on, so no bundle is written
        // over an earlier one.
        auto sandbox = platform::Sandbox::create((app.folder() / ("hosts" + std::to_string(n++))).string());
        ASSERT_TRUE(sandbox);
        ASSERT_TRUE(platform::Bundle::writeAppBundle(sandbox->bundlePath(), info));
        platform::Sandbox::setCurrent(sandbox);
        // The plain lookup keeps the value as configured; only otherHostName takes the port off.
        EXPECT_EQ(otterHost(kOtterOpenApiHostInfoKey), c.value);
        EXPECT_EQ(otterHostName(kOtterOpenApiHostInfoKey), c.name);
    }
}

TEST_F(OtterOpenApiUtilityTest, OnlineStatusReplies) {
    const std::vector<std::string> two = {"10001", "20002"};
    struct Case {
        const char* name;
        std::string reply;
        std::vector<std::string> uins;
        // Parts are matched to numbers by position, and the names inside the reply are ignored.
        // The status is all that follows the first ten characters: "online_aa=1" leaves "1" for
        // YES, while "10" or nothing leaves the number out of the result. Ten means characters,
        // not bytes, as the Chinese prefix takes thirty bytes. A reply without any ";" gives
        // nothing, and parts beyond the last number are dropped.
        Value::Dictionary expected;
    } cases[] = {
        {"both", "online_aa=1;online_bb=0;", two, {{"10001", Value("YES")}, {"20002", Value("NO")}}},
        {"one part", "online_aa=1", two, {}},
        {"short first part", "x;", {"123"}, {}},
        {"other status", "online_aa=2;online_bb=10;", two, {}},
        {"exactly ten characters", "online_aa=;online_bb=1;", two, {{"20002", Value("YES")}}},
        {"more parts than numbers", "online_aa=1;online_bb=1;online_cc=0;", {"10001"}, {{"10001", Value("YES")}}},
        {"counted in characters", "在线状态在线状态在线0;", {"3"}, {{"3", Value("NO")}}},
        {"empty", "", two, {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OtterOpenApiUtility::dictionaryWithReturnString(c.reply, c.uins), c.expected) << c.name;
    }
}

}  // namespace
